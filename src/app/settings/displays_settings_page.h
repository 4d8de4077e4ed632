#pragma once
// The view model of the display settings page: the code editor's theme and font and the
// coding workspace's breadcrumbs, each one field of the user settings' "ui" section, written
// at once. Until the settings have loaded every field shows its default.
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/settings/settings_context.h"

namespace tl {

class DisplaysSettingsPageModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// [{ value, label }]: "system" first, then the editor theme catalogue.
    Q_PROPERTY(QVariantList themeOptions READ themeOptions CONSTANT)
    Q_PROPERTY(QVariantList fontOptions READ fontOptions CONSTANT)
    Q_PROPERTY(QVariantList fontSizeOptions READ fontSizeOptions CONSTANT)
    Q_PROPERTY(QVariantList filePathOptions READ filePathOptions CONSTANT)
    Q_PROPERTY(QString editorTheme READ editorTheme NOTIFY changed)
    Q_PROPERTY(QString editorThemeLabel READ editorThemeLabel NOTIFY changed)
    Q_PROPERTY(QString editorFont READ editorFont NOTIFY changed)
    Q_PROPERTY(QString editorFontLabel READ editorFontLabel NOTIFY changed)
    Q_PROPERTY(int editorFontSize READ editorFontSize NOTIFY changed)
    Q_PROPERTY(bool fontLigatures READ fontLigatures NOTIFY changed)
    Q_PROPERTY(bool enablePreview READ enablePreview NOTIFY changed)
    Q_PROPERTY(bool breadcrumbsEnabled READ breadcrumbsEnabled NOTIFY changed)
    Q_PROPERTY(QString breadcrumbsFilePath READ breadcrumbsFilePath NOTIFY changed)
    Q_PROPERTY(bool breadcrumbsIcons READ breadcrumbsIcons NOTIFY changed)
    Q_PROPERTY(bool breadcrumbsShowEditorType READ breadcrumbsShowEditorType NOTIFY changed)
    /// The sample the editor preview shows.
    Q_PROPERTY(QString previewSample READ previewSample CONSTANT)
public:
    explicit DisplaysSettingsPageModel(QObject *parent = nullptr);
    explicit DisplaysSettingsPageModel(SettingsContext *context, QObject *parent = nullptr);

    static QVariantList themeOptions();
    static QVariantList fontOptions();
    static QVariantList fontSizeOptions();
    static QVariantList filePathOptions();
    static QString previewSample();

    /// The stored id, also when it is not in the catalogue (the menu then marks nothing).
    QString editorTheme() const;
    /// The catalogue label of the stored id; "System" for "system" or an unknown id.
    QString editorThemeLabel() const;
    /// The stored font id, "cascadia-code" when none is stored.
    QString editorFont() const;
    QString editorFontLabel() const;
    int editorFontSize() const;
    bool fontLigatures() const;
    bool enablePreview() const;
    bool breadcrumbsEnabled() const;
    QString breadcrumbsFilePath() const;
    bool breadcrumbsIcons() const;
    bool breadcrumbsShowEditorType() const;

    Q_INVOKABLE void setEditorTheme(const QString &id);
    Q_INVOKABLE void setEditorFont(const QString &id);
    Q_INVOKABLE void setEditorFontSize(int size);
    Q_INVOKABLE void setFontLigatures(bool on);
    Q_INVOKABLE void setEnablePreview(bool on);
    Q_INVOKABLE void setBreadcrumbsEnabled(bool on);
    Q_INVOKABLE void setBreadcrumbsFilePath(const QString &value);
    Q_INVOKABLE void setBreadcrumbsIcons(bool on);
    Q_INVOKABLE void setBreadcrumbsShowEditorType(bool on);

Q_SIGNALS:
    void changed();

private:
    void bind() override;
};

}  // namespace tl
