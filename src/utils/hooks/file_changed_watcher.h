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
/// Whether changes of this file or directory are being watched now (a directory made below a
/// root joins a moment after it appears).
bool isHookPathWatched(const QString &path);
/// Whether a change has been seen whose report waits for its settling window to pass.
bool hasPendingHookReports();
/// Stops every watch and forgets the callback (tests).
void resetFileChangedWatcherForTesting();

constexpr int kFileChangedSettleMs = 200;

}  // namespace tl
