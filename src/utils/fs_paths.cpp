/*
 * Handles paths as text under the host's rules, Windows or POSIX, without touching the disk except
 * in realpathBestEffort and canonForms. Most functions go through normalize, which resolves "."
 * and ".." and gives one spelling per path. For comparison, canon goes further to a
 * slash-separated, possibly case-folded key, on which isWithin rests. The display functions at the
 * end are built on relative.
 */
#include "utils/fs_paths.h"

#include <QFileInfo>

#include "utils/ecma_regex.h"
#include "utils/errors.h"
#include "utils/host_platform.h"

namespace tl {
namespace {

bool hostWindows() { return HostPlatform::isWindows(); }

// Splits and rebuilds with "." and ".." resolved; `rootPrefix` is kept verbatim ("/", "C:\").
QString normalizeSegments(const QString &rootPrefix, const QStringList &parts, bool absolute, QChar sep) {
    QStringList out;
    for (const QString &part : parts) {
        if (part.isEmpty() || part == u".") continue;
        if (part == u"..") {
            // A ".." cancels the segment before it. With nothing left to cancel, a relative path
            // keeps it and an absolute one drops it, as the root has no parent: "a/../../b"
            // becomes "../b", and "/../b" becomes "/b".
            if (!out.isEmpty() && out.last() != u"..") out.removeLast();
            else if (!absolute) out.append(part);
            continue;
        }
        out.append(part);
    }
    QString joined = out.join(sep);
    if (absolute) return rootPrefix + joined;
    // "a/.." leaves no segments; the current folder is written "." so that the result is not
    // empty.
    return joined.isEmpty() ? QStringLiteral(".") : joined;
}

// Windows drive or UNC prefix, e.g. "C:\\" or "\\\\"; `consumed` is how many input characters
// it covers. Empty when the path has none.
QString windowsRoot(const QString &p, bool *absolute, qsizetype *consumed = nullptr) {
    qsizetype used = 0;
    QString root;
    *absolute = false;
    if (p.size() >= 2 && p.at(1) == u':' && p.at(0).isLetter()) {
        // The upper-case letter makes "c:" and "C:" the same root. A drive alone is not absolute:
        // "c:x" means x in the current folder of that drive, while "c:/x" has the root "C:\".
        root = p.left(2).toUpper();
        used = 2;
        if (p.size() >= 3 && (p.at(2) == u'\\' || p.at(2) == u'/')) {
            *absolute = true;
            root += u'\\';
            used = 3;
        }
    } else if (p.startsWith(QStringLiteral("\\\\")) || p.startsWith(QStringLiteral("//"))) {
        *absolute = true;
        // This case has to be tested before the single separator, which would also match and lose
        // the second one.
        root = QStringLiteral("\\\\");
        used = 2;
    } else if (p.startsWith(u'\\') || p.startsWith(u'/')) {
        *absolute = true;
        root = QStringLiteral("\\");
        used = 1;
    }
    if (consumed) *consumed = used;
    return root;
}

QString windowsNormalize(const QString &path) {
    bool absolute = false;
    qsizetype used = 0;
    const QString root = windowsRoot(path, &absolute, &used);
    QString rest = path.mid(used);
    rest.replace(u'/', u'\\');
    // The prefix is empty because the root is added below, where a drive without a separator also
    // needs it.
    const QString body = normalizeSegments(QString(), rest.split(u'\\'), absolute, u'\\');
    if (absolute) return root + body;
    // A drive-relative path keeps its drive: "c:a\..\b" becomes "C:b". For a bare "c:" the "." is
    // dropped, giving "C:".
    if (!root.isEmpty()) return root + (body == u"." ? QString() : body);
    return body;
}

}  // namespace

namespace {

// True when no segment is empty, "." or "..": normalising would give the path back unchanged.
// Paths that tools print are nearly always so; this spares them the split and rebuild.
bool posixAlreadyNormal(const QString &path) {
    if (path == u"/") return true;
    qsizetype start = path.startsWith(u'/') ? 1 : 0;
    for (;;) {
        qsizetype end = path.indexOf(u'/', start);
        if (end < 0) end = path.size();
        const qsizetype length = end - start;
        // Catches doubled separators and also a trailing one: in "/a/" the last segment starts at
        // the end of the text and has length 0.
        if (length == 0) return false;
        // Only whole segments count, so ".git" and "..." pass as ordinary names.
        if (path.at(start) == u'.' && (length == 1 || (length == 2 && path.at(start + 1) == u'.'))) return false;
        if (end == path.size()) return true;
        start = end + 1;
    }
}

}  // namespace

QString FsPaths::posixNormalize(const QString &path) {
    if (path.isEmpty()) return QStringLiteral(".");
    if (posixAlreadyNormal(path)) return path;
    const bool absolute = path.startsWith(u'/');
    return normalizeSegments(QStringLiteral("/"), path.split(u'/'), absolute, u'/');
}

bool FsPaths::isAbsolute(const QString &path) {
    if (!hostWindows()) return path.startsWith(u'/');
    bool absolute = false;
    windowsRoot(path, &absolute);
    return absolute;
}

QString FsPaths::normalize(const QString &path) { return hostWindows() ? windowsNormalize(path) : posixNormalize(path); }

// An absolute second part does not replace the base: "/a" and "/b" give "/a/b". Two empty parts
// give ".".
QString FsPaths::join(const QString &base, const QString &rest) {
    if (rest.isEmpty()) return normalize(base);
    if (base.isEmpty()) return normalize(rest);
    return normalize(base + HostPlatform::separator() + rest);
}

// A root is its own parent, which is how realpathBestEffort notices that it cannot climb further.
// "/a" gives "/", "C:\x" gives "C:\", and a single name gives ".".
QString FsPaths::parent(const QString &path) {
    const QString norm = normalize(path);
    const QChar sep = HostPlatform::separator();
    const qsizetype idx = hostWindows() ? std::max(norm.lastIndexOf(u'\\'), norm.lastIndexOf(u'/')) : norm.lastIndexOf(sep);
    if (idx < 0) return QStringLiteral(".");
    if (idx == 0) return norm.left(1);
    if (hostWindows() && idx == 2 && norm.at(1) == u':') return norm.left(3);
    return norm.left(idx);
}

QString FsPaths::relative(const QString &from, const QString &to) {
    const bool win = hostWindows();
    const QChar sep = HostPlatform::separator();
    const QString a = normalize(from), b = normalize(to);
    // A path below `from` (a file found in the folder searched) is what follows it: normal
    // paths have no empty, "." or ".." segment, so taking both apart would give the same.
    if (!win && b.size() > a.size() + 1 && b.startsWith(a)) {
        if (a == u"/") return b.mid(1);
        // The separator check keeps "/ab" from counting as below "/a".
        if (b.at(a.size()) == u'/' && a != u".") return b.mid(a.size() + 1);
    }
    auto split = [&](const QString &p) {
        QStringList parts = win ? QString(p).replace(u'/', u'\\').split(u'\\', Qt::SkipEmptyParts)
                                : p.split(u'/', Qt::SkipEmptyParts);
        return parts;
    };
    const QStringList pa = split(a), pb = split(b);
    const Qt::CaseSensitivity cs = win ? Qt::CaseInsensitive : Qt::CaseSensitive;
    // No relative path leads from one drive to another, so the answer is the normalised target
    // itself; relativizeForDisplay tests for that.
    if (win && !pa.isEmpty() && !pb.isEmpty() && pa.first().compare(pb.first(), cs) != 0) return b;  // other drive
    // Skips the shared leading segments, climbs once for each one left in `from`, then descends.
    // From "/a/b" to "/a/c/d" one segment is shared, giving "../c/d". Equal paths give an empty
    // string, not ".".
    qsizetype common = 0;
    while (common < pa.size() && common < pb.size() && pa[common].compare(pb[common], cs) == 0) ++common;
    QStringList out;
    for (qsizetype i = common; i < pa.size(); ++i) out << QStringLiteral("..");
    for (qsizetype i = common; i < pb.size(); ++i) out << pb[i];
    return out.join(sep);
}

// Only "~" itself and "~" before a separator are expanded; "~name" stays as it is.
QString FsPaths::expandTilde(const QString &path) {
    const QString home = HostPlatform::homeDir();
    if (home.isEmpty() && !qEnvironmentVariableIsSet("HOME") && !qEnvironmentVariableIsSet("USERPROFILE")) return path;
    if (path == u"~") return home;
    if (path.startsWith(QStringLiteral("~/")) || path.startsWith(QStringLiteral("~\\"))) return join(home, path.mid(2));
    return path;
}

QString FsPaths::toPosix(const QString &path, std::optional<bool> windows) {
    // On a POSIX host a backslash is an ordinary character in a file name and must not become a
    // separator.
    if (!windows.value_or(hostWindows())) return path;
    QString p = path;
    p.replace(u'\\', u'/');
    return p;
}

// The result is a key for comparing, not a path to open, since its case may be folded and its
// separators changed.
QString FsPaths::canon(const QString &path, std::optional<bool> windows) {
    QString p = posixNormalize(toPosix(ecmaTrim(expandTilde(path)), windows));
    return HostPlatform::foldsPathCase() ? foldCase(p) : p;
}

// Resolves the links in the part of a path that exists and appends the rest. If "/link" leads to
// "/data" and holds no "new", "/link/new/a.txt" gives "/data/new/a.txt".
std::optional<QString> FsPaths::realpathBestEffort(const QString &path) {
    QString current = path;
    // "dir/" names dir: a trailing separator must not turn into an empty last component.
    while (current.size() > 1 && (current.endsWith(u'/') || current.endsWith(u'\\'))) current.chop(1);
    QStringList trailing;
    // The bound ends a chain of links that point at each other; such a path gives none.
    for (int step = 0; step < 64; ++step) {
        const QFileInfo info(current);
        // exists() follows links and is false for a dangling one, so the link has to be asked for
        // separately.
        if (info.exists() || info.isSymLink()) {
            const QString resolved = info.canonicalFilePath();
            if (!resolved.isEmpty()) {
                QString result = resolved;
                for (const QString &component : trailing) result = join(result, component);
                return result;
            }
            // A dangling link: a write through it lands at its target, so resolve from there.
            if (info.isSymLink()) {
                const QString target = info.symLinkTarget();
                if (!target.isEmpty() && target != current) {
                    // The components collected so far stay in `trailing` and are appended to
                    // wherever the target resolves.
                    current = target;
                    continue;
                }
            }
        }
        const QString up = parent(current);
        // Reached the root, or ran out of segments in a relative path, without finding anything
        // that resolves.
        if (up == current || up == u".") return std::nullopt;
        // Prepending keeps the order from outer to inner while the walk goes outwards.
        trailing.prepend(QFileInfo(current).fileName());
        current = up;
    }
    return std::nullopt;
}

// The first form is the path as written, the second where its links lead. The second is left out
// when it is the same or cannot be resolved.
QStringList FsPaths::canonForms(const QString &path) {
    QStringList forms{canon(path)};
    // Resolve the same path the canonical form names (tilde expanded, blanks trimmed), so
    // that "~/link/x" is judged by where the link points too.
    if (auto real = realpathBestEffort(ecmaTrim(expandTilde(path)))) {
        const QString c = canon(*real);
        if (!forms.contains(c)) forms << c;
    }
    return forms;
}

bool FsPaths::isWithin(const QString &root, const QString &candidate, std::optional<bool> windows) {
    const QString r = canon(root, windows), c = canon(candidate, windows);
    if (c == r) return true;
    // The added separator makes the match end at a segment: "/ab" is not within "/a". The root "/"
    // already ends with one. Links are not followed.
    return c.startsWith(r.endsWith(u'/') ? r : r + u'/');
}

bool FsPaths::isUnc(const QString &path) {
    return path.startsWith(QStringLiteral("\\\\")) || path.startsWith(QStringLiteral("//"));
}

bool FsPaths::hasSuspiciousWindowsPattern(const QString &path) {
    static const EcmaRegex shortName(QStringLiteral("~\\d"));
    static const EcmaRegex trailingDotsSpaces(QStringLiteral("[.\\s]+$"));
    static const EcmaRegex dosDeviceSuffix(QStringLiteral("\\.(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$"), QStringLiteral("i"));
    static const EcmaRegex tripleDotComponent(QStringLiteral("(^|/|\\\\)\\.{3,}(/|\\\\|$)"));
    // Searching from index 2 passes over the colon of a drive such as "C:"; a later one, as in
    // "a.txt:s", names an alternate data stream on NTFS.
    if (path.size() >= 3 && path.indexOf(u':', 2) >= 0) return true;
    if (shortName.test(path)) return true;
    for (const char *prefix : {"\\\\?\\", "\\\\.\\", "//?/", "//./"})
        if (path.startsWith(QLatin1String(prefix))) return true;
    // Windows drops dots and spaces at the end of a name, so "a.txt." and "a.txt" can mean the
    // same file.
    if (trailingDotsSpaces.test(path)) return true;
    if (dosDeviceSuffix.test(path)) return true;
    return tripleDotComponent.test(path);
}

QString FsPaths::expandPath(const QString &path, const QString &base) {
    if (path.contains(QChar(0)) || base.contains(QChar(0))) throw ArgumentError(QStringLiteral("Path contains null bytes"));
    const QString trimmed = ecmaTrim(path);
    if (trimmed.isEmpty()) return normalize(base);
    // Must come before the isAbsolute test: "~/x" is not absolute and would otherwise be joined to
    // the base.
    if (trimmed == u"~" || trimmed.startsWith(QStringLiteral("~/")) || trimmed.startsWith(QStringLiteral("~\\")))
        return normalize(expandTilde(trimmed));
    if (hostWindows()) {
        static const EcmaRegex posixDrive(QStringLiteral("^\\/[a-z]\\/"), QStringLiteral("i"));
        // "/c/dir" becomes "C:\dir". Windows rules already treat a leading slash as absolute, so
        // without this step the result would be "\c\dir".
        if (posixDrive.test(trimmed)) {
            QString rest = trimmed.mid(3);
            rest.replace(u'/', u'\\');
            return normalize(trimmed.at(1).toUpper() + QStringLiteral(":\\") + rest);
        }
    }
    if (!isAbsolute(trimmed)) return join(base, trimmed);
    return normalize(trimmed);
}

QString FsPaths::getDisplayPath(const QString &path, const QStringList &roots) {
    for (const QString &root : roots) {
        // An empty path would expand to the root itself and be shown as if it named that folder.
        if (path.isEmpty()) continue;
        const QString rel = relative(root, expandPath(path, root));
        if (!rel.startsWith(QStringLiteral(".."))) return rel == u"." ? QString() : rel;
    }
    const QString home = HostPlatform::homeDir();
    if (home.isEmpty()) return path;
    // Matching with the separator keeps "/home/u2/x" from being shortened when the home is
    // "/home/u"; "/home/u/x" becomes "~/x".
    if (path.startsWith(home + HostPlatform::separator())) return u'~' + path.mid(home.size());
    return path;
}

QString FsPaths::relativizeForDisplay(const QString &absolute, const QString &base) {
    const QString rel = relative(base, absolute);
    if (rel.isEmpty()) return QStringLiteral(".");
    // A path outside the base is shown in full instead of as a climb through "..".
    if (rel.startsWith(QStringLiteral("..")) || isAbsolute(rel)) return toPosix(absolute);
    return toPosix(rel);
}

}  // namespace tl
