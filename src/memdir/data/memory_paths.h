#pragma once
// Where memory notes live and how other code recognises one: a user's notes of a project in
// "<user root>/projects/<projectId>/memory", the machine's shared notes in "community_memory",
// one "<slug>.md" per note beside the folder's "MEMORY.md" index.
#include <QString>

#include <optional>

#include "memdir/domain/memory_type.h"

namespace tl {

class MemoryPaths {
public:
    /// The scope's folder, created with its parents when missing. ArgumentError "userId is
    /// required for MemoryScope.user" for the user scope without a user id.
    static QString ensureScopeDir(MemoryScope scope, const QString &projectId, const QString &userId);
    /// "<folder>/<slug>.md" (the folder is created).
    static QString memoryFile(MemoryScope scope, const QString &slug, const QString &projectId, const QString &userId);
    /// "<folder>/MEMORY.md" (the folder is created).
    static QString indexFile(MemoryScope scope, const QString &projectId, const QString &userId);
    /// The scope's folder without creating it.
    static QString scopeDir(MemoryScope scope, const QString &projectId, const QString &userId);
};

/// The built-in sandbox project stands in for an empty project id.
QString memoryProjectIdOrSandbox(const QString &projectId);

/// A Markdown file directly inside a project's "memory" folder ("projects/<id>/memory/x.md"),
/// other than the index "MEMORY.md" (names compared without case). With a user id, the project
/// must lie below "user_<id>". A shape test: it does not look at the disk.
bool isMemoryNotePath(const QString &path, const std::optional<QString> &userId = std::nullopt);
// isInMemoryDir (whether a path runs through a memory folder) lives with the chat's tool
// summaries, which are its only user.

/// The path as the file system will resolve it: links (the file's own included) and ".."
/// followed, for a file that may not exist yet.
QString canonicalFilePathForWrite(const QString &path);
/// Whether `path`, resolved on disk, is a note directly inside the user's own memory folder of
/// the project: the same shape elsewhere on disk, or a link out of the folder, does not count.
bool isOwnMemoryNotePath(const QString &path, const QString &userId, const QString &projectId);
/// Whether `path`, resolved on disk, lies inside the user's memory folder of the project.
bool isWithinProjectMemoryDir(const QString &path, const QString &userId, const QString &projectId);

}  // namespace tl
