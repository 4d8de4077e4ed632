#pragma once
// Desktop drops on the coding panel, as the QML singleton "CodingDrops": the dropped URLs as
// local paths, and files dropped on the editor area opened as pinned tabs.
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tl {

class CodingWorkspace;

class CodingDrops : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(CodingDrops)
    QML_SINGLETON
public:
    static CodingDrops *create(QQmlEngine *, QJSEngine *);

    /// Each URL's local path, "" for one that names no local file (kept, so counts agree).
    Q_INVOKABLE static QStringList localPaths(const QList<QUrl> &urls);
    /// Opens every regular file (links followed) as a pinned tab in drop order, with the
    /// user's editor associations; empty paths, folders and anything else are skipped.
    /// Answers how many tabs were opened.
    Q_INVOKABLE int openInEditor(const QStringList &paths);

private:
    /// The drops of the workspace whose tabs they open.
    explicit CodingDrops(CodingWorkspace *workspace) : _workspace(workspace) {}
    QPointer<CodingWorkspace> _workspace;
};

}  // namespace tl
