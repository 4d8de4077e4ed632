#pragma once
// Whether a file path that a tool or a shell command names may be used without asking: deny
// rules, the internal writable roots, suspicious Windows forms, sensitive locations, the working
// directories and allow rules, in that order. Comparisons use canonical forms that see through
// symbolic links, so a link inside a working directory that points outside counts as outside.
// Everything here is synchronous and may block on the file system (link resolution, type probes).
#include <QString>
#include <QStringList>

#include <optional>

namespace tl {

struct TlPermissionContext;

enum class FileOperationType { read, write, create };
/// "read", "write" or "create".
QString fileOperationTypeName(FileOperationType op);
/// "FileOperationType." followed by the value name.
QString fileOperationTypeDebugText(FileOperationType op);

/// Why a path was refused: a deny rule (a hard deny), a sensitive or suspicious location (ask),
/// or syntax that cannot be validated statically (ask).
enum class BlockReasonKind { rule, safetyCheck, other };
QString blockReasonKindName(BlockReasonKind kind);
/// "BlockReasonKind." followed by the value name.
QString blockReasonKindDebugText(BlockReasonKind kind);

struct PathValidation {
    bool allowed = false;
    /// The path as it was finally judged.
    QString resolvedPath;
    /// A ready-made explanation; none when the path is simply not covered.
    std::optional<QString> message;
    /// Why the path was refused; none when allowed or simply not covered.
    std::optional<BlockReasonKind> blockReason;
    bool operator==(const PathValidation &) const = default;
};

/// Judges one raw path argument (it may still carry one pair of quotes) against `cwd`, the
/// directory relative paths are resolved against. Never throws.
PathValidation validatePath(const QString &path, const QString &cwd, const TlPermissionContext &context,
                            FileOperationType operation);
/// The decision for an absolute, normalised path.
PathValidation isPathAllowed(const QString &path, const TlPermissionContext &context, FileOperationType operation);

/// The directory part of a glob before its first glob character ("." when it has none).
QString getGlobBaseDirectory(const QString &path);
/// The path itself when it names an existing directory, otherwise its parent. UNC paths are
/// never probed.
QString getDirectoryForPath(const QString &path);
/// 'a', 'b', … quoted and joined; from six entries on, five and ", and N more".
QString formatDirectoryList(const QStringList &directories);
/// Removal targets that must never be removed without explicit approval: the root, a drive
/// root, the home directory, first-level directories and "*" patterns. A path that reaches one
/// of them through ".." or a symbolic link counts as well.
bool isDangerousRemovalPath(const QString &path);

}  // namespace tl
