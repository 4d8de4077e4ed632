#pragma once
// Listing folders for the explorer tree: which entries it shows and in what order, and the
// tree of open folders rebuilt from the remembered expand state.
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace tl {

/// One entry of the explorer tree; `children` hold the folder's entries from its last scan.
struct ExplorerItem {
    QString path;  // as the listing returned it (roots: as configured)
    QString name;
    bool isDirectory = false;
    bool expanded = false;
    std::vector<std::unique_ptr<ExplorerItem>> children;
};
using ExplorerItemPtr = std::unique_ptr<ExplorerItem>;

/// Folders are listed down to this depth below a root.
constexpr int kExplorerMaxDepth = 12;

/// The folder's shown entries (no names starting with ".", no "node_modules" or ".dart_tool"
/// folders), folders first, each group by name in code-unit order. Links are followed; broken
/// links are dropped. A missing folder or one at depth 12 or more lists nothing; a folder that
/// cannot be read throws ExplorerFsError.
std::vector<ExplorerItemPtr> scanExplorerDir(const QString &path, int depth);

/// Opens the item's folders as `expandState` says, listing each open one (roots have depth 0).
void restoreExplorerNode(ExplorerItem &item, const QHash<QString, bool> &expandState, int depth);

/// The root items of `rootPaths` that exist, restored from `expandState`.
std::vector<ExplorerItemPtr> buildExplorerRoots(const QStringList &rootPaths, const QHash<QString, bool> &expandState);

}  // namespace tl
