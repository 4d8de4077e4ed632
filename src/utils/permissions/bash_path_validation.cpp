/*
 * Runs a bash command through a chain of checks and stops at the first that objects. The raw text
 * is searched for process substitution, then tokenized; redirection targets are checked for the
 * command as a whole, and after them each segment in turn. A segment is reduced to its bare
 * arguments, and if its name has an extractor, its paths are validated and, for rm and rmdir,
 * tested as removal targets. Whether any segment changes directory is worked out once beforehand,
 * because it affects how every write is judged. Nothing but constants is kept between calls.
 */
#include "utils/permissions/bash_path_validation.h"

#include "utils/bash/heredoc.h"
#include "utils/bash/redirects.h"
#include "utils/ecma_regex.h"
#include "utils/fs_paths.h"
#include "utils/host_platform.h"
#include "utils/permissions/bash_path_extractors.h"
#include "utils/permissions/bash_rule_candidates.h"
#include "utils/permissions/sed_validation.h"
#include "utils/permissions/tl_permission_context.h"

namespace tl {
namespace {

/// The removal-target part for "rm" and "rmdir": critical system directories, and a working
/// directory of the session or one of its ancestors.
BashPathResult _checkDangerousRemovalPaths(const QString &commandName, const QStringList &args, const QString &cwd,
                                           const WorkingDirSet &workingDirs = WorkingDirSet());

// The last two parts stay empty when the shape of the command is the reason for asking, since then
// no single path is to blame.
BashPathResult bashPathAsk(const QString &message, std::optional<QString> blockedPath = std::nullopt,
                         QList<PermissionUpdate> suggestions = {}) {
    return BashPathResult{BashPathVerdict::ask, message, std::move(blockedPath), std::move(suggestions)};
}

BashPathResult bashPathDeny(const QString &message) { return BashPathResult{BashPathVerdict::deny, message, std::nullopt, {}}; }

PermissionUpdate switchToAcceptEdits() { return SetModeUpdate{SessionSource{}, PermissionMode::acceptEdits}; }

// Offers the directory that belongs to the blocked path, in all the forms canonForms gives, as one
// update.
PermissionUpdate addSessionDirectoriesFor(const QString &blockedPath) {
    return AddSessionDirectoriesUpdate{FsPaths::canonForms(getDirectoryForPath(blockedPath))};
}

QString workingDirectoriesText(const TlPermissionContext &context) {
    return formatDirectoryList(context.workingDirs.roots());
}

/// Why a path the path checks did not pass needs the user: `subject` names the use ("Output
/// redirection to", "touch in"), `outsidePhrase` ends the text for a path outside the working
/// directories. A path inside them is refused only when the mode asks before writes, and
/// the text says so rather than calling it outside.
QString blockedPathText(const QString &subject, const QString &path, const QString &outsidePhrase,
                         const TlPermissionContext &context) {
    if (context.workingDirs.contains(path)) {
        return subject + QStringLiteral(" '") + path +
               QStringLiteral("' needs approval: the path is inside the allowed working directories, but the current "
                              "permission mode asks before each write.");
    }
    return subject + QStringLiteral(" '") + path + QStringLiteral("' was blocked. For security, the app may only ") +
           outsidePhrase + QStringLiteral(" the allowed working directories for this session: ") +
           workingDirectoriesText(context) + QStringLiteral(".");
}

// An override wins over the table. It is how a sed command that passes the stricter allowlist test
// is handled as a read although the table lists sed as a write.
FileOperationType commandOperationOf(const QString &name, std::optional<FileOperationType> override) {
    if (override) return *override;
    return commandOperationTypes().value(name, FileOperationType::read);
}

// Redirections must go first: in ">log rm x" the redirection stands where the wrapper step would
// look for a command name.
QStringList reduceSegmentToArgv(const ShellTokens &segment) { return stripWrappersFromArgv(stripRedirectsFromArgv(segment)); }

// Whether some form of `path` is a working directory or lies above one: removing it removes a
// working directory, which every containment check passes as a path inside itself.
bool holdsWorkingDirectory(const QString &path, const WorkingDirSet &workingDirs) {
    for (const QString &form : FsPaths::canonForms(path)) {
        // The closing slash makes the prefix test respect whole names: "/work/" is a prefix of
        // "/work/app" but not of "/workspace". A form that already ends in a slash, such as "/",
        // is left alone, because "//" would match no ordinary root.
        const QString above = form.endsWith(u'/') ? form : form + u'/';
        for (const QString &root : workingDirs.canonicalRoots())
            if (root == form || root.startsWith(above)) return true;
    }
    return false;
}

// Takes at most one quote character off each end, each end on its own. The second emptiness test
// is needed because a lone quote leaves an empty string, on which back() must not be called.
QString unquoteRemovalTarget(const QString &path) {
    QString p = path;
    if (!p.isEmpty() && (p.front() == u'\'' || p.front() == u'"')) p.remove(0, 1);
    if (!p.isEmpty() && (p.back() == u'\'' || p.back() == u'"')) p.chop(1);
    return p;
}

}  // namespace

QString bashPathVerdictDebugText(BashPathVerdict verdict) {
    switch (verdict) {
    case BashPathVerdict::passthrough: return QStringLiteral("BashPathVerdict.passthrough");
    case BashPathVerdict::ask: return QStringLiteral("BashPathVerdict.ask");
    case BashPathVerdict::deny: break;
    }
    return QStringLiteral("BashPathVerdict.deny");
}

const BashPathResult &BashPathResult::passthrough() {
    static const BashPathResult kPassthrough;
    return kPassthrough;
}

// The extractor for these two drops flags, so a path carried inside an option would go unseen:
// "--target-directory=/etc a" yields only a. Any argument with a leading dash therefore fails the
// test, even one after "--". Commands without an entry have no such test.
const QHash<QString, std::function<bool(const QStringList &)>> &commandValidators() {
    static const QHash<QString, std::function<bool(const QStringList &)>> kValidators = [] {
        const auto noOptions = [](const QStringList &args) {
            for (const QString &arg : args)
                if (arg.startsWith(u'-')) return false;
            return true;
        };
        QHash<QString, std::function<bool(const QStringList &)>> v;
        v.insert(QStringLiteral("mv"), noOptions);
        v.insert(QStringLiteral("cp"), noOptions);
        return v;
    }();
    return kValidators;
}

// The exemption compares text exactly. With cwd "/work", "cd /work" does not count, but "cd
// /work/" does, and so do a bare cd and any pushd or popd. An empty cwd turns the exemption off.
bool commandHasAnyCd(const QList<ShellTokens> &segments, const QString &cwd) {
    for (const ShellTokens &segment : segments) {
        const QStringList argv = reduceSegmentToArgv(segment);
        if (argv.isEmpty()) continue;
        const QString &name = argv.first();
        if (name != u"cd" && name != u"pushd" && name != u"popd") continue;
        if (!cwd.isEmpty() && argv.size() == 2 && name == u"cd" && argv[1] == cwd) continue;
        return true;
    }
    return false;
}

// Tests the shape of the command before its paths, because the path results mean little if an
// option hides a target or the directory changes midway. A name without an extractor has no paths
// and no validator.
BashPathResult validateCommandPaths(const QString &name, const QStringList &args, const QString &cwd,
                                    const TlPermissionContext &context, bool hasCd,
                                    std::optional<FileOperationType> override) {
    const PathExtractor extractor = pathExtractors().value(name);
    const QStringList paths = extractor ? extractor(args) : QStringList{};
    const FileOperationType operation = commandOperationOf(name, override);

    // A name with no entry yields an empty function, which tests false, so the argument test is
    // skipped for it.
    if (const auto validator = commandValidators().value(name); validator && !validator(args)) {
        return bashPathAsk(name + QStringLiteral(" with flags requires manual approval to ensure path safety. For "
                                               "security, commands like --target-directory=PATH can bypass path "
                                               "validation."));
    }
    // Relative paths are resolved against the starting directory. In "cd sub && rm x" the check
    // would look at x in cwd while the shell removes sub/x, so a write asks instead.
    if (hasCd && operation != FileOperationType::read) {
        return bashPathAsk(QStringLiteral("Commands that change directories and perform write operations require "
                                        "explicit approval to ensure paths are evaluated correctly."));
    }
    for (const QString &path : paths) {
        const PathValidation v = validatePath(path, cwd, context, operation);
        if (v.allowed) continue;
        const QString message =
            v.message ? *v.message
                      : blockedPathText(name + QStringLiteral(" in"), v.resolvedPath, commandActionPhrases().value(name),
                                         context);
        // Only a matching rule turns a refusal into a deny. Any other refusal asks and carries the
        // resolved path, from which createPathChecker builds its suggestions.
        if (v.blockReason == BlockReasonKind::rule) return bashPathDeny(message);
        return bashPathAsk(message, v.resolvedPath);
    }
    return BashPathResult::passthrough();
}

namespace {

// Looks at the removal targets again with tests that the containment check does not make. The asks
// it returns carry no blocked path and no suggestions, so no update is offered that would skip the
// question next time.
BashPathResult _checkDangerousRemovalPaths(const QString &name, const QStringList &args, const QString &cwd,
                                           const WorkingDirSet &workingDirs) {
    const PathExtractor extractor = pathExtractors().value(name);
    const QStringList paths = extractor ? extractor(args) : QStringList{};
    for (const QString &raw : paths) {
        // Quotes come off before the tilde is expanded, because a quote in front would keep the
        // tilde from being the first character.
        QString path = FsPaths::expandTilde(unquoteRemovalTarget(raw));
        // Joined without normalising, so "*" and "." stay visible to the test.
        if (!FsPaths::isAbsolute(path)) {
            const QChar sep = HostPlatform::separator();
            path = (cwd.endsWith(sep) || cwd.endsWith(u'/') ? cwd : cwd + sep) + path;
        }
        const auto dangerous = [&](const char *what) {
            return bashPathAsk(QStringLiteral("Dangerous ") + name + QStringLiteral(" operation detected: '") + path +
                               QStringLiteral("'\n\nThis command would remove ") + QLatin1String(what) +
                               QStringLiteral(". This requires explicit approval and cannot be auto-allowed by "
                                              "permission rules."));
        };
        if (isDangerousRemovalPath(path)) return dangerous("a critical system directory");
        if (holdsWorkingDirectory(path, workingDirs)) return dangerous("a working directory of this session");
    }
    return BashPathResult::passthrough();
}

}  // namespace

// Adds the removal check and the suggestions to the plain path validation. A deny is returned at
// once, so a removal warning cannot weaken it to an ask.
BashPathResult createPathChecker(const QString &name, const QStringList &args, const QString &cwd,
                                 const TlPermissionContext &context, bool hasCd,
                                 std::optional<FileOperationType> override) {
    const BashPathResult r = validateCommandPaths(name, args, cwd, context, hasCd, override);
    if (r.verdict == BashPathVerdict::deny) return r;
    // This runs even when validation passed, since a working directory lies inside itself and
    // would otherwise be removable without a question. Its ask also replaces an ordinary one, and
    // with it the suggestions built below.
    if (name == u"rm" || name == u"rmdir") {
        BashPathResult d = _checkDangerousRemovalPaths(name, args, cwd, context.workingDirs);
        if (d.verdict != BashPathVerdict::passthrough) return d;
    }
    if (r.verdict == BashPathVerdict::passthrough) return r;

    const FileOperationType operation = commandOperationOf(name, override);
    QList<PermissionUpdate> suggestions;
    // An ask about flags or a directory change has no blocked path, so no directory or rule is
    // suggested for it.
    if (r.blockedPath) {
        const QStringList forms = FsPaths::canonForms(getDirectoryForPath(*r.blockedPath));
        if (operation == FileOperationType::read) {
            AddRulesUpdate rules{SessionSource{}, QStringLiteral("allow"), {}};
            for (const QString &form : forms)
                rules.rules.append(PermissionRule{QStringLiteral("Read"), form + QStringLiteral("/**")});
            if (!rules.rules.isEmpty()) suggestions.append(rules);
        } else {
            suggestions.append(AddSessionDirectoriesUpdate{forms});
        }
    }
    // Switching mode is offered only for writes and only from the default mode.
    if (operation != FileOperationType::read && context.mode == PermissionMode::defaultMode)
        suggestions.append(switchToAcceptEdits());
    return bashPathAsk(r.message, r.blockedPath, suggestions);
}

// The order of the steps matters: the per-segment checks work on tokens and rely on substitutions
// and dangerous redirection targets having been turned away before them.
BashPathResult checkPathConstraints(const QString &command, const QString &cwd, const TlPermissionContext &context) {
    static const EcmaRegex processSubstitution(QStringLiteral(R"(>>\s*>\s*\(|>\s*>\s*\(|>\s*\(|<\s*\()"));
    // This looks at the raw text, before quotes are interpreted, so a quoted "<(" asks as well.
    if (processSubstitution.test(command)) {
        return bashPathAsk(QStringLiteral("Process substitution (>(...) or <(...)) can execute arbitrary commands and "
                                        "requires manual approval"));
    }

    ShellTokens tokens;
    try {
        tokens = tokenizeShell(preprocessShellCommand(command));
    } catch (const ShellParseException &) {
        // Text that cannot be tokenized cannot be checked, so it asks rather than passes. Other
        // exceptions go on to the caller.
        return bashPathAsk(QStringLiteral("Command could not be parsed for path validation — manual approval required"));
    }

    // Redirections are collected from the whole token list, before it is split, so those of every
    // segment are covered, including commands that have no extractor.
    const RedirectExtraction redirections = extractOutputRedirectionsFromTokens(tokens);
    if (redirections.hasDangerousTarget)
        return bashPathAsk(QStringLiteral("Shell expansion syntax in paths requires manual approval"));

    const QList<ShellTokens> segments = splitCompoundCommand(tokens);
    const bool hasCd = commandHasAnyCd(segments, cwd);
    // A target is resolved against cwd, but after "cd sub" a redirection to "out" would write
    // sub/out.
    if (hasCd && !redirections.redirects.isEmpty()) {
        return bashPathAsk(QStringLiteral("Commands that change directories and write via output redirection require "
                                        "explicit approval to ensure paths are evaluated correctly."));
    }

    for (const OutputRedirect &redirect : redirections.redirects) {
        // Output sent here is discarded, so it needs no permission. Only this exact spelling is
        // exempt.
        if (redirect.target == u"/dev/null") continue;
        const PathValidation v = validatePath(redirect.target, cwd, context, FileOperationType::create);
        if (v.allowed) continue;
        if (v.blockReason == BlockReasonKind::rule) {
            return bashPathDeny(v.message.value_or(QStringLiteral("Output redirection to '") + v.resolvedPath +
                                                 QStringLiteral("' was blocked by a deny rule.")));
        }
        // A redirection is a write, so the directory is offered for the session and not a Read
        // rule.
        QList<PermissionUpdate> suggestions{addSessionDirectoriesFor(v.resolvedPath)};
        if (context.mode == PermissionMode::defaultMode) suggestions.append(switchToAcceptEdits());
        return bashPathAsk(v.message ? *v.message
                                     : blockedPathText(QStringLiteral("Output redirection to"), v.resolvedPath,
                                                        QStringLiteral("write to files in"), context),
                           v.resolvedPath, suggestions);
    }

    for (const ShellTokens &segment : segments) {
        const QStringList argv = reduceSegmentToArgv(segment);
        if (argv.isEmpty()) continue;
        const QString name = argv.first();
        // A command without an extractor raises no objection here, and the loop goes on to the
        // next segment.
        if (!pathExtractors().contains(name)) continue;
        std::optional<FileOperationType> override;
        if (name == u"sed") {
            // The stricter form is tried first, and a match lowers the operation to a read. The
            // looser form counts only in acceptEdits mode and sets no override, so the command
            // remains a write: its paths are checked as such, and together with a directory change
            // it still asks.
            if (sedCommandIsAllowedByAllowlist(argv, false)) {
                override = FileOperationType::read;
            } else if (!(context.mode == PermissionMode::acceptEdits && sedCommandIsAllowedByAllowlist(argv, true))) {
                return bashPathAsk(QStringLiteral("sed command requires approval (contains potentially dangerous "
                                                "operations)"));
            }
        }
        BashPathResult r = createPathChecker(name, argv.mid(1), cwd, context, hasCd, override);
        // The first segment that does not pass decides for the whole command; a passing one only
        // moves the loop on.
        if (r.verdict != BashPathVerdict::passthrough) return r;
    }
    return BashPathResult::passthrough();
}

}  // namespace tl
