#pragma once
// What the breadcrumbs bar shows for the active tab: its file's path cut into segments (with
// icons), the editor-type switch, the roots the picker lists, and the focus requests of the
// "focus breadcrumbs" commands (the workspace's). The bar's QML draws it and drives the picker.
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace tl {

class CodingProjects;
class CodingWorkspace;

/// Follows the tabs and projects of the engine that made it (set when QML creates it).
class BreadcrumbsBarModel : public QObject, public QQmlParserStatus {
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    /// Breadcrumbs on and a file-bearing tab active.
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool icons READ icons NOTIFY changed)
    /// Each: path, label, kind ("file", "folder", "rootFolder"), glyph and color of its icon
    /// (empty glyph for folders).
    Q_PROPERTY(QVariantList segments READ segments NOTIFY changed)
    /// The editor-type switch: id, label, selected; empty when not offered.
    Q_PROPERTY(QVariantList editorTypes READ editorTypes NOTIFY changed)
    Q_PROPERTY(QStringList roots READ roots NOTIFY changed)
    Q_PROPERTY(QString activeTabId READ activeTabId NOTIFY changed)
public:
    explicit BreadcrumbsBarModel(QObject *parent = nullptr);

    bool shown() const { return _shown; }
    bool icons() const { return _icons; }
    QVariantList segments() const { return _segments; }
    QVariantList editorTypes() const { return _editorTypes; }
    QStringList roots() const { return _roots; }
    QString activeTabId() const { return _activeTabId; }

    Q_INVOKABLE void openFile(const QString &path) const;
    Q_INVOKABLE void reopen(const QString &editorId) const;
    /// The set-default menu: title and entries { label, value, selected }, empty when not offered.
    Q_INVOKABLE QVariantMap defaultEditorMenu() const;
    Q_INVOKABLE void setDefault(const QString &editorId) const;
    /// Where the picker goes: left, width, top, maxHeight, arrowX; `pointerX` < 0 for none.
    Q_INVOKABLE QVariantMap pickerGeometry(double pointerX, double anchorX, double anchorY, double anchorWidth,
                                           double anchorHeight, double windowWidth, double windowHeight) const;

    /// "Markdown", "HTML", "SVG" or "Text": the text editor's label in the switch.
    static QString sourceLabel(const QString &fileName);

    void classBegin() override;
    void componentComplete() override {}

Q_SIGNALS:
    void changed();
    void focusRequested(bool select);

private:
    void refresh();

    QPointer<CodingWorkspace> _workspace;
    QPointer<CodingProjects> _projects;
    bool _shown = false;
    bool _icons = true;
    QVariantList _segments;
    QVariantList _editorTypes;
    QStringList _roots;
    QString _activeTabId;
};

}  // namespace tl
