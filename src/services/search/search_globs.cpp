/*
 * Splits lists of globs, rewrites a glob to fit the folder being searched, and compiles globs to
 * anchored regular expressions. PathExclusion builds on the compiled matchers: a glob that is only
 * fixed text and wide stars is kept as text pieces and compared without a regular expression, and
 * the others are joined into one expression for names and one for whole paths. A path counts as
 * excluded if it or a folder above it matches. A folder memo passed in by the caller carries the
 * answers for folders from one path to the next.
 */
#include "services/search/search_globs.h"

#include "utils/fs_paths.h"
#include "utils/host_platform.h"

namespace tl {

QStringList splitGlobPatterns(const QString &text) {
    QStringList out;
    QString current;
    int depth = 0;
    for (const QChar c : text) {
        if (c == u'{') {
            ++depth;
            current += c;
        } else if (c == u'}') {
            // A stray "}" must not take the depth below zero, or later separators would no longer
            // split.
            if (depth > 0) --depth;
            current += c;
        } else if (depth == 0 && (c.isSpace() || c == u',')) {
            if (!current.isEmpty()) out << current;
            current.clear();
        } else if (depth > 0 && c.isSpace()) {
            // whitespace inside a brace list is dropped
        } else {
            current += c;
        }
    }
    if (!current.isEmpty()) out << current;
    return out;
}

namespace {

bool startsWithDrive(const QString &glob) {
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:/"));
    return drive.match(glob).hasMatch();
}

QChar platformSeparator() { return HostPlatform::separator(); }

}  // namespace

std::pair<QString, QString> extractGlobBaseDirectory(const QString &pattern) {
    static const QRegularExpression special(QStringLiteral("[*?[{]"));
    const QRegularExpressionMatch m = special.match(pattern);
    if (!m.hasMatch()) {
        const qsizetype slash = std::max(pattern.lastIndexOf(u'/'), pattern.lastIndexOf(platformSeparator()));
        if (slash < 0) return {QStringLiteral("."), pattern};
        return {FsPaths::parent(pattern), pattern.mid(slash + 1)};
    }
    const QString before = pattern.left(m.capturedStart());
    const qsizetype sep = std::max(before.lastIndexOf(u'/'), before.lastIndexOf(platformSeparator()));
    // An empty base says that the pattern has no fixed folder in front.
    if (sep < 0) return {QString(), pattern};
    QString base = sep == 0 ? QStringLiteral("/") : pattern.left(sep);
    static const QRegularExpression driveOnly(QStringLiteral("^[A-Za-z]:$"));
    // On Windows "C:" alone means the current folder of that drive, not its root.
    if (driveOnly.match(base).hasMatch()) base += platformSeparator();
    return {base, pattern.mid(sep + 1)};
}

// Returns the forms of a glob to use when searching searchPath, or an empty list when nothing is
// left, as for "!" or "./". The "!" is taken off first so that the path logic sees a plain glob,
// and is put back on each form at the end.
QStringList normalizeSearchGlob(const QString &glob, const QString &cwd, const QString &searchPath) {
    QString g = glob.trimmed();
    QString prefix;
    if (g.startsWith(u'!')) {
        prefix = QStringLiteral("!");
        g = g.mid(1);
    }
    g.replace(u'\\', u'/');
    while (g.startsWith(QLatin1String("./"))) g = g.mid(2);
    if (g.isEmpty()) return {};
    if (g.startsWith(u'/') || startsWithDrive(g)) {
        const auto [base, rest] = extractGlobBaseDirectory(g);
        if (!base.isEmpty() && FsPaths::isWithin(searchPath, base)) {
            const QString rel = FsPaths::toPosix(FsPaths::relative(searchPath, base));
            const QString relText = rel.isEmpty() ? QStringLiteral(".") : rel;
            if (!relText.startsWith(QLatin1String(".."))) g = relText == QLatin1String(".") ? rest : relText + u'/' + rest;
        }
    }
    QStringList out{g};
    if (!cwd.isEmpty() && cwd != searchPath) {
        const QString rel = FsPaths::toPosix(FsPaths::relative(cwd, searchPath));
        if (!rel.isEmpty() && rel != QLatin1String(".") && !rel.startsWith(QLatin1String(".."))) {
            const QString lead = rel + u'/';
            if (g.startsWith(lead)) {
                const QString rest = g.mid(lead.size());
                if (!rest.isEmpty()) out << rest;
            }
        }
    }
    for (QString &item : out) item.prepend(prefix);
    return out;
}

// Translates character by character between "^" and "$", so the whole text has to match. Square
// brackets stand for themselves.
QRegularExpression GlobMatcher::compileGlob(const QString &glob) {
    QString re = QStringLiteral("^");
    const qsizetype n = glob.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = glob.at(i);
        if (c == u'*') {
            if (i + 1 < n && glob.at(i + 1) == u'*') {
                re += QStringLiteral(".*");
                ++i;
                if (i + 1 < n && glob.at(i + 1) == u'/') ++i;
            } else {
                re += QStringLiteral("[^/]*");
            }
        } else if (c == u'?') {
            re += u'.';
        } else if (c == u'{') {
            // The first "}" closes the list, so braces do not nest, and the alternatives are
            // escaped: a star inside them is a plain star.
            const qsizetype close = glob.indexOf(u'}', i + 1);
            if (close < 0) throw GlobFormatError(QStringLiteral("unterminated glob brace at ") + QString::number(i));
            const QStringList alts = glob.mid(i + 1, close - i - 1).split(u',');
            QStringList escaped;
            for (const QString &a : alts) escaped << QRegularExpression::escape(a);
            re += QStringLiteral("(?:") + escaped.join(u'|') + u')';
            // The loop's own increment then steps past the brace.
            i = close;
        } else if (QStringLiteral(".+^$()|\\[]").contains(c)) {
            re += u'\\';
            re += c;
        } else {
            re += c;
        }
    }
    re += u'$';
    // "." must also match a line break, as it does for "?" in the glob language.
    return QRegularExpression(re, QRegularExpression::DotMatchesEverythingOption);
}

GlobMatcher::GlobMatcher(const QString &glob) {
    // A glob without a slash is tested against the last part of a path. A leading slash makes it a
    // path glob and is then dropped, so "/build" matches the path "build" but not "x/build".
    _basenameOnly = !glob.contains(u'/');
    _regex = compileGlob(glob.startsWith(u'/') ? glob.mid(1) : glob);
}

bool GlobMatcher::matches(const QString &path) const {
    if (_basenameOnly) {
        const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
        return _regex.match(cut < 0 ? path : path.mid(cut + 1)).hasMatch();
    }
    return _regex.match(path).hasMatch();
}

std::optional<PathExclusion::Pieces> PathExclusion::Pieces::of(const QString &glob, bool basenameOnly) {
    // Read as compileGlob reads it: "**" and a "/" right after it match any text, "*" any text
    // without "/" (in a base name: any text), everything but "?" and "{" stands for itself.
    const QString text = glob.startsWith(u'/') ? glob.mid(1) : glob;
    Pieces out;
    QString literal;
    bool inStars = false;
    bool anyText = false;  // the current run of stars holds a "**"
    // Ends a run of stars: a run without "**" is any text only in a base name.
    const auto endStars = [&]() -> bool {
        if (!inStars) return true;
        if (!anyText && !basenameOnly) return false;
        out.pieces << literal;
        literal.clear();
        inStars = anyText = false;
        return true;
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'*') {
            inStars = true;
            if (i + 1 < text.size() && text.at(i + 1) == u'*') {
                anyText = true;
                ++i;
                if (i + 1 < text.size() && text.at(i + 1) == u'/') ++i;
            }
            continue;
        }
        if (c == u'?' || c == u'{') return std::nullopt;
        if (!endStars()) return std::nullopt;
        literal += c;
    }
    if (!endStars()) return std::nullopt;
    // Added even when empty, so there is at least one piece and an empty last one stands for a
    // trailing star.
    out.pieces << literal;
    return out;
}

bool PathExclusion::Pieces::matches(QStringView text) const {
    const QString &first = pieces.first();
    if (pieces.size() == 1) return text == first;
    const QString &last = pieces.last();
    // The length test keeps the first and last piece from sharing characters: "ab*ba" must not
    // match "aba".
    if (text.size() < first.size() + last.size() || !text.startsWith(first) || !text.endsWith(last)) return false;
    // The middle pieces, each at its leftmost place after the one before: if any placement
    // fits, this one does.
    qsizetype from = first.size();
    // Middle pieces have to end before the last piece begins.
    const qsizetype end = text.size() - last.size();
    for (qsizetype i = 1; i + 1 < pieces.size(); ++i) {
        const qsizetype at = text.indexOf(pieces.at(i), from);
        if (at < 0 || at + pieces.at(i).size() > end) return false;
        from = at + pieces.at(i).size();
    }
    return true;
}

// Sorts each glob by two questions: name or whole path, and pieces or regular expression. A glob
// with an unclosed brace makes the matcher throw, and the exception leaves this constructor.
PathExclusion::PathExclusion(const QStringList &globs) {
    QStringList names, paths;
    for (const QString &g : globs) {
        if (g.isEmpty()) continue;
        const GlobMatcher matcher(g);
        if (auto literal = Pieces::of(g, matcher.basenameOnly())) {
            (matcher.basenameOnly() ? _literalNames : _literalPaths).push_back(std::move(*literal));
            continue;
        }
        (matcher.basenameOnly() ? names : paths) << QStringLiteral("(?:") + matcher.regex().pattern() + u')';
    }
    const auto combined = [](const QStringList &alternatives) -> std::optional<QRegularExpression> {
        // An empty alternation would match every path, so the absence of globs is kept as no
        // expression at all.
        if (alternatives.isEmpty()) return std::nullopt;
        QRegularExpression re(alternatives.join(u'|'), QRegularExpression::DotMatchesEverythingOption);
        re.optimize();
        return re;
    };
    _names = combined(names);
    _paths = combined(paths);
}

// Tests one path without regard to its parents, the plain text comparisons before the regular
// expressions.
bool PathExclusion::matchesItself(const QString &text) const {
    const qsizetype cut = std::max(text.lastIndexOf(u'/'), text.lastIndexOf(u'\\'));
    const QStringView name = cut < 0 ? QStringView(text) : QStringView(text).mid(cut + 1);
    for (const Pieces &p : _literalNames)
        if (p.matches(name)) return true;
    for (const Pieces &p : _literalPaths)
        if (p.matches(text)) return true;
    if (_names && _names->match(name).hasMatch()) return true;
    return _paths && _paths->match(text).hasMatch();
}

// Walks upwards through the parents: for "a/b/c.txt" it tests "a/b" and then "a", so the glob
// "build" also excludes "x/build/a.o". Each folder's answer already includes those above it, so
// with a memo sibling files need one lookup.
bool PathExclusion::folderExcluded(const QString &text, FolderMemo *folders) const {
    const qsizetype cut = text.lastIndexOf(u'/');
    if (cut < 0) return false;
    const QString folder = text.left(cut);
    if (folders)
        if (auto it = folders->constFind(folder); it != folders->cend()) return *it;
    const bool excluded = matchesItself(folder) || folderExcluded(folder, folders);
    if (folders) folders->insert(folder, excluded);
    return excluded;
}

bool PathExclusion::excluded(const QString &path, FolderMemo *folders) const {
    if (empty()) return false;
    // Globs are matched against forward slashes without a leading one, so the path is brought to
    // that form first.
    QString text = FsPaths::toPosix(FsPaths::normalize(path));
    if (text.startsWith(u'/')) text = text.mid(1);
    return matchesItself(text) || folderExcluded(text, folders);
}

bool PathExclusion::isExcluded(const QString &path) const { return excluded(path, nullptr); }

// The stored answers depend on this object's globs, so a memo must not be shared between different
// exclusions.
bool PathExclusion::isExcluded(const QString &path, FolderMemo &folders) const { return excluded(path, &folders); }

}  // namespace tl
