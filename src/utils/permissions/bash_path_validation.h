#pragma once
// Whether the paths a bash command touches (output-redirection targets and the path arguments
// of the known file commands) lie where the session may touch them. The answer passes the
// command on to later steps, asks the user (with updates that would avoid the question next
// time), or denies it because a deny rule matched. Works on the light tokenizer, not on the
// syntax tree; commands outside the command table pass through untouched.
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

#include "utils/bash/shell_tokens.h"
#include "utils/permissions/path_validation.h"
#include "utils/permissions/working_dir_set.h"
#include "types/permission_update.h"

namespace tl {

struct TlPermissionContext;

/// In this order; the engine relies on it (after `ask` denies).
enum class BashPathVerdict { passthrough, ask, deny };
/// "BashPathVerdict." followed by the value name.
QString bashPathVerdictDebugText(BashPathVerdict verdict);

struct BashPathResult {
    BashPathVerdict verdict = BashPathVerdict::passthrough;
    /// Shown to the user or returned to the model; "" for passthrough.
    QString message;
    /// The resolved path that caused an ask, when one path did.
    std::optional<QString> blockedPath;
    /// Updates offered with an ask; empty otherwise.
    QList<PermissionUpdate> suggestions;
    bool operator==(const BashPathResult &) const = default;

    /// The one shared passthrough result.
    static const BashPathResult &passthrough();
};

/// `cwd` is the shell's current directory. Throws only what the tokenizer throws other than its
/// parse error.
BashPathResult checkPathConstraints(const QString &command, const QString &cwd, const TlPermissionContext &context);
/// One simple command; `args` excludes the command name; `hasCd` tells whether any part of the
/// whole command changes directory.
BashPathResult createPathChecker(const QString &commandName, const QStringList &args, const QString &cwd,
                                 const TlPermissionContext &context, bool hasCd,
                                 std::optional<FileOperationType> operationOverride);
BashPathResult validateCommandPaths(const QString &commandName, const QStringList &args, const QString &cwd,
                                    const TlPermissionContext &context, bool hasCd,
                                    std::optional<FileOperationType> operationOverride);
/// Whether any segment changes directory ("cd" to exactly `cwd` does not count).
bool commandHasAnyCd(const QList<ShellTokens> &segments, const QString &cwd);

/// Per-command argument tests: "mv" and "cp" pass only without options.
const QHash<QString, std::function<bool(const QStringList &args)>> &commandValidators();

}  // namespace tl
