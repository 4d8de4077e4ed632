#pragma once
// The view model of the about, licences and release-notes pages: the version, the update
// check, and the texts shipped with the application (notices, licence texts, release notes).
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/settings/settings_context.h"

namespace tl {

/// The release notes of an asset in the order of its keys: [{ version, lines }]; empty when
/// the asset is missing, not JSON or not an object.
QVariantList readReleaseNotes(const QString &assetPath);

class AboutPagesModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    /// "检查更新", "检查中…" or "更新中…".
    Q_PROPERTY(QString checkLabel READ checkLabel NOTIFY updateStateChanged)
    Q_PROPERTY(bool canCheck READ canCheck NOTIFY updateStateChanged)
    /// The licence files in the order shown.
    Q_PROPERTY(QStringList licenseFiles READ licenseFiles CONSTANT)
    Q_PROPERTY(QVariantList releaseNotes READ releaseNotes CONSTANT)
public:
    explicit AboutPagesModel(QObject *parent = nullptr);
    explicit AboutPagesModel(SettingsContext *context, QObject *parent = nullptr);

    static QString versionText();
    QString checkLabel() const;
    bool canCheck() const;
    static QStringList licenseFiles();
    static QVariantList releaseNotes() { return readReleaseNotes(QStringLiteral(":/assets/release_notes.json")); }

    /// Checks for a newer release: "已是最新版本", or the update dialog for the release.
    Q_INVOKABLE void checkForUpdate();
    /// A shipped text ("THIRD-PARTY-NOTICES.md", "licenses/GPL-3.0.txt"): { ok, text, error }.
    Q_INVOKABLE static QVariantMap readText(const QString &asset);

Q_SIGNALS:
    void updateStateChanged();
    /// The update check ended (after its toast or dialog).
    void checkFinished();

private:
    void bind() override;
};

}  // namespace tl
