#pragma once
// Watches the paths hooks ask for (files, and directories recursively) and reports each changed
// path once per 200 ms settling window, with the kind of the window's first event.
#include <QString>
#include <QStringList>

#include <functional>

namespace tl {

/// Receives (path, kind) with kind "add", "unlink" or "change".
using FileChangedCallback = std::function<void(const QString &path, const QString &kind)>;

void initializeFileChangedWatcher(FileChangedCallback callback);
/// Starts watching further paths (nothing before a callback is installed; empty and already
/// watched paths are skipped; a path that cannot be watched is forgotten).
void registerHookWatchPaths(const QStringList &paths);
QStringList hookWatchRoots();
/// Stops every watch and forgets the callback (tests).
void resetFileChangedWatcherForTesting();

constexpr int kFileChangedSettleMs = 200;

}  // namespace tl
