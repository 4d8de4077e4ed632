/*
 * Decides whether a PowerShell argument names a git directory or one of git's internal files. The
 * argument is first reduced to a lower-case, forward-slash path, then a path that leaves the
 * working directory and comes straight back is shortened, and the result is matched. A path that
 * still points upward or is absolute gets a second match relative to the working directory. All of
 * this is work on text; the file system is not consulted.
 */
#include "utils/powershell/ps_git_safety.h"

#include <QRegularExpression>
#include <QStringList>

#include "utils/powershell/ps_command_queries.h"

namespace tl {

namespace {

/// Forward-slash normalisation: "." and empty segments go, "x/.." cancels, leading ".." and a
/// leading "/" stay.
QString psGitNormalizeSlashPath(const QString &path) {
    const bool absolute = path.startsWith(u'/');
    QStringList out;
    for (const QString &segment : path.split(u'/')) {
        if (segment.isEmpty() || segment == QLatin1String(".")) continue;
        // Only a real name can be cancelled: "a/../b" gives "b", while "../../b" keeps both steps
        // up. For an absolute path the next test drops the surplus "..", so "/../b" gives "/b".
        if (segment == QLatin1String("..") && !out.isEmpty() && out.back() != QLatin1String("..")) {
            out.pop_back();
            continue;
        }
        if (segment == QLatin1String("..") && absolute) continue;
        out << segment;
    }
    const QString joined = out.join(u'/');
    if (absolute) return u'/' + joined;
    return joined.isEmpty() ? QStringLiteral(".") : joined;
}

// Expects a path already normalised to lower case. "git~1" is the kind of short name Windows gives
// ".git", hence the digits pattern.
bool psMatchesDotGitPrefix(const QString &p) {
    static const QRegularExpression shortName(QStringLiteral("^git~\\d+(/|$)"));
    return p == QLatin1String(".git") || p.startsWith(QLatin1String(".git/")) || shortName.match(p).hasMatch();
}

// Besides .git itself, these are the entries that make up a bare repository, where they lie
// directly in the folder.
bool psMatchesGitInternalPrefix(const QString &p) {
    if (p == QLatin1String("head") || psMatchesDotGitPrefix(p)) return true;
    for (const char *dir : {"objects", "refs", "hooks"})
        if (p == QLatin1String(dir) || p.startsWith(QLatin1String(dir) + u'/')) return true;
    return false;
}

bool psStartsWithDrive(const QString &p) { return p.size() >= 2 && p[0].isLetter() && p[0].unicode() < 128 && p[1] == u':'; }

bool psGitPathTest(const QString &argument, const QString &cwd, bool (*matches)(const QString &)) {
    const QString p = resolveCwdReentry(normalizeGitPathArg(argument), cwd);
    if (matches(p)) return true;
    if (!p.startsWith(QLatin1String("../")) && !p.startsWith(u'/') && !psStartsWithDrive(p)) return false;
    const std::optional<QString> relative = resolveEscapingPathToCwdRelative(p, cwd);
    return relative && matches(*relative);
}

}  // namespace

QString normalizeGitPathArg(const QString &argument) {
    QString a = argument;
    // Drops an attached parameter name: "-Path:.git/hooks" becomes ".git/hooks". Quotes come off
    // afterwards, since they may surround just the value.
    if (!a.isEmpty() && (isPsDashChar(a[0]) || a[0] == u'/')) {
        const qsizetype colon = a.indexOf(u':', 1);
        if (colon >= 1) a = a.mid(colon + 1);
    }
    if (!a.isEmpty() && (a.front() == u'\'' || a.front() == u'"')) a.remove(0, 1);
    if (!a.isEmpty() && (a.back() == u'\'' || a.back() == u'"')) a.chop(1);
    a.remove(u'`');
    // Must run before backslashes are replaced, because the pattern looks for them between the
    // provider's parts.
    static const QRegularExpression provider(QStringLiteral("^(?:[A-Za-z0-9_]+(?:\\.[A-Za-z0-9_]+)*\\\\){0,3}FileSystem::"),
                                             QRegularExpression::CaseInsensitiveOption);
    a.remove(provider);
    // "C:.git" is relative to the current folder of that drive, so the drive is dropped; "C:\repo"
    // keeps it.
    static const QRegularExpression driveRelative(QStringLiteral("^[A-Za-z]:(?![/\\\\])"));
    a.remove(driveRelative);
    a.replace(u'\\', u'/');
    QStringList segments = a.split(u'/');
    for (QString &segment : segments) {
        if (segment.isEmpty()) continue;
        QString trimmedSpaces = segment;
        while (trimmedSpaces.endsWith(u' ')) trimmedSpaces.chop(1);
        // Dot segments are set aside before the stripping below, which would reduce ".." to
        // nothing and lose the step up.
        if (trimmedSpaces == QLatin1String(".") || trimmedSpaces == QLatin1String("..")) {
            segment = trimmedSpaces;
            continue;
        }
        QString before;
        // Windows ignores trailing dots and spaces in a name. They can alternate, so the loop runs
        // until nothing changes: ".git. ." becomes ".git. " and then ".git".
        do {
            before = segment;
            while (segment.endsWith(u' ')) segment.chop(1);
            while (segment.endsWith(u'.')) segment.chop(1);
        } while (segment != before);
        if (segment.isEmpty()) segment = QStringLiteral(".");
    }
    QString normal = psGitNormalizeSlashPath(segments.join(u'/'));
    if (normal.startsWith(QLatin1String("./"))) normal.remove(0, 2);
    return normal.toLower();
}

// With the working directory "C:\work\repo", "../repo/.git" becomes ".git". The path must already
// be in lower case, as the folder name is lowered for the comparison.
QString resolveCwdReentry(const QString &path, const QString &cwd) {
    if (!path.startsWith(QLatin1String("../"))) return path;
    QString dir = cwd;
    dir.replace(u'\\', u'/');
    while (dir.endsWith(u'/')) dir.chop(1);
    const QString segment = dir.mid(dir.lastIndexOf(u'/') + 1).toLower();
    if (segment.isEmpty()) return path;
    const QString prefix = QStringLiteral("../") + segment + u'/';
    QString rest = path;
    while (rest.startsWith(prefix)) rest.remove(0, prefix.size());
    if (rest == QStringLiteral("../") + segment) return QStringLiteral(".");
    return rest;
}

std::optional<QString> resolveEscapingPathToCwdRelative(const QString &path, const QString &cwd) {
    // The directory is taken with forward slashes and a drive-qualified path as absolute, so a
    // Windows working directory and c:/… paths into it relate too.
    QString dir = cwd;
    dir.replace(u'\\', u'/');
    const QString joined = path.startsWith(u'/') || psStartsWithDrive(path) ? path : dir + u'/' + path;
    const QString normal = psGitNormalizeSlashPath(joined).toLower();
    QString base = psGitNormalizeSlashPath(dir).toLower();
    if (normal == base) return QStringLiteral(".");
    // The closing slash keeps a sibling out: "/work/repo2" does not start with "/work/repo/".
    if (!base.endsWith(u'/')) base += u'/';
    if (normal.startsWith(base)) return normal.mid(base.size());
    return std::nullopt;
}

bool isDotGitPathPS(const QString &argument, const QString &cwd) { return psGitPathTest(argument, cwd, psMatchesDotGitPrefix); }
bool isGitInternalPathPS(const QString &argument, const QString &cwd) {
    return psGitPathTest(argument, cwd, psMatchesGitInternalPrefix);
}

}  // namespace tl
