/*
 * Lists folders and rebuilds the tree of open folders by recursion. buildExplorerRoots makes an
 * item for each root that is a folder and hands it to restoreExplorerNode, which looks up the
 * item's path in the expand state, lists an open folder through scanExplorerDir and goes on into
 * its children. Nothing is kept between calls, and closed folders are not listed.
 */
#include "services/coding_workspace/explorer_scan.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

#include "services/coding_workspace/explorer_file_ops.h"

namespace tl {

std::vector<ExplorerItemPtr> scanExplorerDir(const QString &path, int depth) {
    std::vector<ExplorerItemPtr> folders, files;
    // Ends the recursion: with roots at depth 0, folders at depths 0 to 11 are listed and one at
    // 12 stays empty. As links are followed, this also stops a link that leads back to its own
    // parent.
    if (depth >= kExplorerMaxDepth) return {};
    const QFileInfo folder(path);
    if (!folder.isDir()) return {};
    if (!folder.isReadable() || !folder.isExecutable()) throw ExplorerFsError(QStringLiteral("Permission denied: ") + path);
    // Without QDir::System broken links are left out; the Hidden filter is off, so dot names
    // are out too (tested again below for names the platform does not call hidden).
    const QFileInfoList entries = QDir(path).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo &entry : entries) {
        const QString name = entry.fileName();
        if (name.startsWith(QLatin1Char('.'))) continue;
        const bool isDir = entry.isDir();
        if (isDir && (name == QStringLiteral("node_modules") || name == QStringLiteral(".dart_tool"))) continue;
        auto item = std::make_unique<ExplorerItem>();
        item->path = joinPath(path, name);
        item->name = name;
        item->isDirectory = isDir;
        (isDir ? folders : files).push_back(std::move(item));
    }
    const auto byName = [](const ExplorerItemPtr &a, const ExplorerItemPtr &b) { return a->name < b->name; };
    std::sort(folders.begin(), folders.end(), byName);
    std::sort(files.begin(), files.end(), byName);
    for (auto &f : files) folders.push_back(std::move(f));
    return folders;
}

void restoreExplorerNode(ExplorerItem &item, const QHash<QString, bool> &expandState, int depth) {
    if (!item.isDirectory) return;
    // The lookup is by exact path text, so stored keys must be spelled as joinPath builds them, or
    // as configured for roots. A path that is not stored counts as closed.
    item.expanded = expandState.value(item.path, false);
    if (!item.expanded) return;
    item.children = scanExplorerDir(item.path, depth);
    for (auto &child : item.children) restoreExplorerNode(*child, expandState, depth + 1);
}

std::vector<ExplorerItemPtr> buildExplorerRoots(const QStringList &rootPaths, const QHash<QString, bool> &expandState) {
    std::vector<ExplorerItemPtr> roots;
    for (const QString &path : rootPaths) {
        if (!QFileInfo(path).isDir()) continue;
        auto root = std::make_unique<ExplorerItem>();
        root->path = path;
        root->name = baseName(path);
        root->isDirectory = true;
        restoreExplorerNode(*root, expandState, 0);
        roots.push_back(std::move(root));
    }
    return roots;
}

}  // namespace tl
