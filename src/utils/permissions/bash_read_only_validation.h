#pragma once
// Whether a bash command only reads, so that it may run without a permission question: every
// segment passes the read-only flag tables or a fixed read-only pattern, and git is refused where
// even its read-only forms can run code or write into a repository (after a cd, in a bare
// repository, next to writes into git's internal files).
//
// Read-only is about what a command does, not about which files it reads. An `allow` from
// `checkReadOnlyConstraints` alone must never let a call run: callers go through
// `checkReadOnlyWithPathChecks`, which also applies the path checks (deny rules, secret and
// sensitive files, paths outside the working directories) to every path the command names.
#include <QString>

namespace tl {

struct TlPermissionContext;

enum class ReadOnlyVerdict { allow, ask, passthrough };
/// "ReadOnlyVerdict." followed by the value's name.
QString readOnlyVerdictDebugText(ReadOnlyVerdict verdict);

struct ReadOnlyResult {
    ReadOnlyVerdict verdict = ReadOnlyVerdict::passthrough;
    QString reason;  // "" for allow
    /// True only on results of `checkReadOnlyWithPathChecks` whose paths passed; an allow without
    /// it says nothing about which files the command may read and must not let a call run.
    bool pathsChecked = false;
    bool operator==(const ReadOnlyResult &) const = default;
};

/// The command-shape check only; `hasCd` comes from commandHasAnyCdFromString. Never fails.
ReadOnlyResult checkReadOnlyConstraints(const QString &command, bool hasCd, const QString &cwd);
/// The check callers allow on: `checkReadOnlyConstraints`, then the path checks of the session
/// for every path the command names. Anything the path checks would not pass through silently
/// turns an allow into a passthrough, so the caller's own path step asks or denies.
ReadOnlyResult checkReadOnlyWithPathChecks(const QString &command, bool hasCd, const QString &cwd,
                                           const TlPermissionContext &context);

/// Whether every path the command names passes the session's path checks: the path table's
/// commands and redirections through `checkPathConstraints`, every other word as a read path.
/// False for a command that cannot be tokenised.
bool bashCommandPathsPass(const QString &command, const QString &cwd, const TlPermissionContext &context);
/// One segment of a compound command.
bool isCommandReadOnly(const QString &command);
bool isCommandSafeViaFlagParsing(const QString &command);
bool containsUnquotedExpansion(const QString &command);
bool commandHasAnyGit(const QString &command);
bool commandWritesToGitInternalPaths(const QString &command);
/// No ".git/HEAD" but "hooks", "objects" or "refs" in `cwd`. Reads the file system.
bool isCurrentDirectoryBareGitRepo(const QString &cwd);

}  // namespace tl
