#pragma once
// Temporary files of shell runs (output, final directory, snapshots, session environment
// files) live in one folder private to the user, so that no other local user can read a
// command's output or plant a file that a later command would source or trust.
#include <QString>

namespace tl {

class ShellTempDir {
public:
    /// The private folder (mode 0700, owned by us), created on first use below the system's
    /// temporary folder. A folder of that name that is not ours, not a real folder or open to
    /// others is never used: a fresh private folder with a random name takes its place.
    static QString path();
    /// Creates a new empty file (mode 0600) named `prefix` + a unique suffix in the private
    /// folder, failing rather than reusing an existing file. Throws StateError on failure.
    static QString createExclusiveFile(const QString &prefix);
    /// A fresh name `prefix` + unique suffix in the private folder, without creating a file.
    static QString uniquePath(const QString &prefix);
    /// Tests point the folder elsewhere (an empty path restores the default).
    static void setPathForTesting(const QString &path);
};

}  // namespace tl
