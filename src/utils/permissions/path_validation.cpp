/*
 * Turns a raw path argument into a verdict in two stages. validatePath works on the text: it
 * strips quotes, expands the tilde, refuses syntax that a shell would still change, reduces a read
 * glob to its base folder and makes the result absolute. isPathAllowed then judges that path
 * against the context's rules, roots and working directories. A verdict that is not allowed and
 * carries no reason means that nothing covered the path. isDangerousRemovalPath needs no context
 * and judges up to three spellings of a removal target.
 */
#include "utils/permissions/path_validation.h"

#include <QFileInfo>

#include "utils/ecma_regex.h"
#include "utils/fs_paths.h"
#include "utils/host_platform.h"
#include "utils/permissions/dangerous_paths.h"
#include "utils/permissions/tl_permission_context.h"

namespace tl {
namespace {

// One of the characters * ? [ ] { } anywhere makes the path a glob, even a bracket without its
// partner.
const EcmaRegex &pathGlobPattern() {
    static const EcmaRegex re(QStringLiteral("[*?[\\]{}]"));
    return re;
}

PathValidation refusedPath(const QString &resolved, const QString &message, BlockReasonKind reason) {
    return PathValidation{false, resolved, message, reason};
}

PathValidation allowedPathValidation(const QString &resolved) { return PathValidation{true, resolved, std::nullopt, std::nullopt}; }

// Takes at most one quote character from each end. The second emptiness test is needed because an
// argument that is a single quote is already empty after the first removal.
QString stripOneQuotePairOfPath(const QString &path) {
    QString p = path;
    if (!p.isEmpty() && (p.front() == u'\'' || p.front() == u'"')) p.remove(0, 1);
    if (!p.isEmpty() && (p.back() == u'\'' || p.back() == u'"')) p.chop(1);
    return p;
}

// Steps of the dangerous-removal test on a path whose separators are already single "/".
bool isDangerousRemovalForm(QString p) {
    if (p == u"*" || p.endsWith(QStringLiteral("/*"))) return true;
    // "/usr/" becomes "/usr", so that the first-level test below sees its slash at index 0. The
    // root keeps its slash because trimming would leave an empty string. "C:/" becomes "C:", which
    // is why the drive pattern treats the slash as optional.
    if (p != u"/" && p.endsWith(u'/')) p.chop(1);
    if (p == u"/") return true;
    static const EcmaRegex driveRoot(QStringLiteral("^[A-Za-z]:/?$"));
    if (driveRoot.test(p)) return true;
    const QString home = HostPlatform::homeDir();
    if (!home.isEmpty()) {
        const QString homeForm = FsPaths::canonForms(home).first();
        // An empty home form is skipped, since it would equal the canonical form of a path that
        // also came out empty.
        if (!homeForm.isEmpty() && homeForm == FsPaths::canon(p)) return true;
    }
    // A first-level directory: /usr, /etc, C:/Windows.
    const qsizetype lastSlash = p.lastIndexOf(u'/');
    // "/usr" has its last slash at index 0 and counts; "/usr/bin" has it at index 4 and does not.
    if (lastSlash == 0 && p.size() > 1) return true;
    static const EcmaRegex driveChild(QStringLiteral("^[A-Za-z]:/[^/]+$"));
    // "C:/Windows" matches, while "C:/Windows/System32" has a further slash and does not.
    return driveChild.test(p);
}

// Treats backslashes as separators on every platform: "C:\Users\\me" becomes "C:/Users/me". The
// form tests rely on this, because they look for single forward slashes.
QString collapsePathSeparators(const QString &path) {
    static const EcmaRegex runs(QStringLiteral("[/\\\\]+"));
    return runs.replaceAll(path, QStringLiteral("/"));
}

}  // namespace

QString fileOperationTypeName(FileOperationType op) {
    switch (op) {
    case FileOperationType::read: return QStringLiteral("read");
    case FileOperationType::write: return QStringLiteral("write");
    case FileOperationType::create: break;
    }
    return QStringLiteral("create");
}

QString fileOperationTypeDebugText(FileOperationType op) {
    return QStringLiteral("FileOperationType.") + fileOperationTypeName(op);
}

QString blockReasonKindName(BlockReasonKind kind) {
    switch (kind) {
    case BlockReasonKind::rule: return QStringLiteral("rule");
    case BlockReasonKind::safetyCheck: return QStringLiteral("safetyCheck");
    case BlockReasonKind::other: break;
    }
    return QStringLiteral("other");
}

QString blockReasonKindDebugText(BlockReasonKind kind) {
    return QStringLiteral("BlockReasonKind.") + blockReasonKindName(kind);
}

PathValidation validatePath(const QString &path, const QString &cwd, const TlPermissionContext &context,
                            FileOperationType operation) {
    // Quotes go first, because a leading quote would hide the tilde from the expansion.
    QString working = FsPaths::expandTilde(stripOneQuotePairOfPath(path));
    if (FsPaths::isUnc(working))
        return refusedPath(working, QStringLiteral("UNC network paths require manual approval"), BlockReasonKind::other);
    // A tilde that is still here was not expanded. Without this refusal "~user/x" would be taken
    // as a relative name and judged as a file below cwd, while a shell would open another folder.
    if (working.startsWith(u'~'))
        return refusedPath(working,
                       QStringLiteral("Tilde expansion variants (~user, ~+, ~-) in paths require manual approval"),
                       BlockReasonKind::other);
    // A shell replaces such text after this check, so the path judged here would not be the file
    // that is used.
    if (working.contains(u'$') || working.contains(u'%') || working.startsWith(u'='))
        return refusedPath(working, QStringLiteral("Shell expansion syntax in paths requires manual approval"),
                       BlockReasonKind::other);
    if (pathGlobPattern().test(working)) {
        if (operation != FileOperationType::read)
            return refusedPath(working,
                           QStringLiteral("Glob patterns are not allowed in write operations. Please specify an "
                                          "exact file path."),
                           BlockReasonKind::other);
        working = getGlobBaseDirectory(working);
    }
    // This follows the glob step because that step can yield a relative folder: "*.txt" becomes
    // "." and is then judged as cwd itself.
    if (!FsPaths::isAbsolute(working)) working = FsPaths::join(cwd, working);
    return isPathAllowed(FsPaths::normalize(working), context, operation);
}

PathValidation isPathAllowed(const QString &path, const TlPermissionContext &context, FileOperationType operation) {
    // Writing and creating both look up "Edit" rules, so a rule for edits also governs new files.
    const QString toolName = operation == FileOperationType::read ? QStringLiteral("Read") : QStringLiteral("Edit");
    const QStringList forms = FsPaths::canonForms(path);

    // Deny rules see every form, so a rule also catches the target of a symbolic link.
    if (auto hit = context.rules.match(path, toolName, forms, true); hit && hit->behavior == u"deny") {
        return refusedPath(path,
                       fileOperationTypeName(operation) + QStringLiteral(" to '") + path +
                           QStringLiteral("' was blocked by a ") + hit->layer + QStringLiteral(" deny rule."),
                       BlockReasonKind::rule);
    }

    // Reads skip this block. Inside it the internal writable roots come first, so the two safety
    // checks do not stop the application's own writes; a deny rule above has already had its say.
    if (operation != FileOperationType::read) {
        if (context.internalWritableRoots.contains(path)) return allowedPathValidation(path);
        if (FsPaths::hasSuspiciousWindowsPattern(path)) {
            return refusedPath(path,
                           QStringLiteral("Path contains a suspicious Windows pattern (ADS, 8.3 short name, long-path "
                                          "prefix, or trailing dot/space) — this combination is commonly used to "
                                          "bypass protections."),
                           BlockReasonKind::safetyCheck);
        }
        // Each form is tested, so a link with a harmless name that points into ".git" is caught by
        // its target.
        for (const QString &form : forms) {
            if (matchesSensitiveWritePath(form)) {
                return refusedPath(path,
                               QStringLiteral("Sensitive location (") + path +
                                   QStringLiteral(" is protected by the dangerous-paths list) — review carefully "
                                                  "before approving."),
                               BlockReasonKind::safetyCheck);
            }
        }
    }

    // For a read the working directory is enough; a write also needs acceptEdits mode. Since this
    // follows the safety checks, writing ".git/config" inside a working directory is still refused
    // in that mode.
    if (context.workingDirs.contains(path) &&
        (operation == FileOperationType::read || context.mode == PermissionMode::acceptEdits)) {
        return allowedPathValidation(path);
    }

    // An allow rule must cover the link-resolved form as well as the written one: a rule for a
    // folder must not let a link inside it reach a file elsewhere.
    bool everyFormAllowed = true;
    for (const QString &form : forms) {
        // Here each form is looked up alone and all must be allowed, whereas one matching form is
        // enough for a deny. An ask rule counts as not allowed.
        const auto hit = context.rules.match(form, toolName, std::nullopt, true);
        if (!hit || hit->behavior != u"allow") {
            everyFormAllowed = false;
            break;
        }
    }
    if (everyFormAllowed) return allowedPathValidation(path);
    return PathValidation{false, path, std::nullopt, std::nullopt};
}

QString getGlobBaseDirectory(const QString &path) {
    const QRegularExpressionMatch m = pathGlobPattern().match(path);
    if (!m.hasMatch()) return path;
    const QString before = path.left(m.capturedStart());
    // Both separators count and the later one wins; lastIndexOf gives -1 for a missing one, so the
    // result is negative when there is none.
    const qsizetype sep = std::max(before.lastIndexOf(u'/'), before.lastIndexOf(u'\\'));
    if (sep < 0) return QStringLiteral(".");
    const QString dir = before.left(sep);
    return dir.isEmpty() ? QStringLiteral("/") : dir;
}

QString getDirectoryForPath(const QString &path) {
    // The UNC test must stay on the left: it short-circuits the directory probe, which could
    // otherwise contact a network server.
    if (!FsPaths::isUnc(path) && QFileInfo(path).isDir()) return path;
    return FsPaths::parent(path);
}

QString formatDirectoryList(const QStringList &directories) {
    QStringList quoted;
    for (const QString &dir : directories) quoted << u'\'' + dir + u'\'';
    // Seven folders give the first five quoted, then ", and 2 more".
    if (quoted.size() < 6) return quoted.join(QStringLiteral(", "));
    return quoted.mid(0, 5).join(QStringLiteral(", ")) + QStringLiteral(", and ") +
           QString::number(quoted.size() - 5) + QStringLiteral(" more");
}

bool isDangerousRemovalPath(const QString &path) {
    const QString written = collapsePathSeparators(path);
    if (isDangerousRemovalForm(written)) return true;
    // "/usr/.." and "~/.." name the root and /home: judge the normalised form too.
    if (written != u"*" && !written.endsWith(QStringLiteral("/*"))) {
        // "/usr/local/.." becomes "/usr" here and is caught as a first-level directory.
        const QString normalized = FsPaths::posixNormalize(written);
        if (normalized != written && isDangerousRemovalForm(normalized)) return true;
    }
    // "rm -r link/" removes what the link points at, so the link's target is judged as well.
    if (FsPaths::isAbsolute(path)) {
        // Links are followed for absolute paths only, since the function is given no directory to
        // resolve a relative one against. A path that cannot be resolved leaves the verdict to the
        // textual tests above.
        if (auto real = FsPaths::realpathBestEffort(path)) {
            const QString resolved = collapsePathSeparators(*real);
            if (resolved != written && isDangerousRemovalForm(resolved)) return true;
        }
    }
    return false;
}

}  // namespace tl
