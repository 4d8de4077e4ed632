/*
 * Turns URLs dropped on the coding panel into local paths, and opens the regular files among them
 * as tabs of the workspace. The workspace is held weakly, so once it is gone a drop opens nothing
 * and answers 0.
 */
#include "app/coding/coding_drops.h"

#include <QFileInfo>
#include <QJSEngine>

#include "app/coding/coding_workspace.h"
#include "app/engine_contexts.h"
#include "services/coding_workspace/editor_resolver.h"
#include "services/coding_workspace/open_tabs.h"

namespace tl {

CodingDrops *CodingDrops::create(QQmlEngine *engine, QJSEngine *) {
    return new CodingDrops(engineContextOrOwn<CodingWorkspace>(engine));
}

QStringList CodingDrops::localPaths(const QList<QUrl> &urls) {
    QStringList out;
    // A web link between two files gives three entries with the second empty; openInEditor then
    // skips that one and opens two.
    for (const QUrl &url : urls) out << (url.isLocalFile() ? url.toLocalFile() : QString());
    return out;
}

int CodingDrops::openInEditor(const QStringList &paths) {
    if (!_workspace) return 0;
    // The settings are read once for the whole drop.
    const UserSettingsPtr settings = _workspace->settings();
    const EditorAssociations associations = settings ? settings->editorAssociations : EditorAssociations{};
    int opened = 0;
    for (const QString &path : paths) {
        if (path.isEmpty() || !QFileInfo(path).isFile()) continue;  // isFile follows links
        const QString name = QFileInfo(path).fileName();
        _workspace->openTabs().openTab(EditorResolver::tabFor(EditorResolver::resolveDescriptor(name, associations), name, path), true);
        ++opened;
    }
    return opened;
}

}  // namespace tl
