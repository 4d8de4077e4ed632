#pragma once
// Version folders of the plugin cache that no installation uses any more: the sign-in sweep
// that marks them (".orphaned_at") and deletes them a week after marking, and the search globs
// that hide marked folders from the grep and glob tools. Synchronous file work; never fails.
#include <QString>
#include <QStringList>

namespace tl {

/// How long a marked version folder is kept: 7 days.
inline constexpr qint64 kOrphanGracePeriodMs = 604800000;

/// Unmarks folders that installations use again, marks unused ones, deletes those marked more
/// than the grace period ago and removes emptied plugin and marketplace folders. The first
/// failure ends the sweep silently.
void cleanupOrphanedPluginVersionsInBackground(const QString &userId);

/// Ripgrep globs "**/plugins/cache/<marketplace>/<plugin>/<version>/**" of the marked version
/// folders; computed once per user until the plugins are reloaded. Empty for no user.
QStringList orphanCacheExcludeGlobs(const QString &userId);

}  // namespace tl
