#include "utils/gitignore_matcher.h"

#include "utils/ecma_regex.h"
#include "utils/fs_paths.h"
#include "utils/host_platform.h"

namespace tl {

struct GitIgnoreMatcher::Pattern {
    bool negated = false;
    EcmaRegex regex;
};

namespace {

bool isRegexSpecial(QChar c) {
    static const QString kSpecial = QStringLiteral("\\^$.|?*+()[]{}");
    return kSpecial.contains(c);
}

QString convertBody(const QString &body) {
    QString out;
    const qsizetype n = body.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = body.at(i);
        if (c == u'*' && i + 1 < n && body.at(i + 1) == u'*') {
            const bool slashBefore = i == 0 || body.at(i - 1) == u'/';
            const bool slashAfter = i + 2 == n || body.at(i + 2) == u'/';
            if (slashBefore && slashAfter) {
                if (i == 0 && n > 2) {  // leading "**/": any number of leading folders, or none
                    out += QStringLiteral("(?:.*/)?");
                    i += 3;
                } else {
                    out += QStringLiteral(".*");
                    i += 2;
                }
            } else {
                out += QStringLiteral("[^/]*");
                i += 2;
            }
            continue;
        }
        if (c == u'*') {
            out += QStringLiteral("[^/]*");
        } else if (c == u'?') {
            out += QStringLiteral("[^/]");
        } else if (c == u'[') {
            const qsizetype close = body.indexOf(u']', i + 1);
            if (close < 0) {
                out += QStringLiteral("\\[");
            } else {
                QString content = body.mid(i + 1, close - i - 1);
                if (content.startsWith(u'!')) content.replace(0, 1, u'^');
                else if (content.startsWith(u'^')) content.insert(0, u'\\');
                out += u'[' + content + u']';
                i = close + 1;
                continue;
            }
        } else if (isRegexSpecial(c)) {
            out += u'\\';
            out += c;
        } else {
            out += c;
        }
        ++i;
    }
    return out;
}

}  // namespace

GitIgnoreMatcher::CompiledPattern GitIgnoreMatcher::compile(const QString &pattern) {
    QString text = pattern;
    bool negated = false;
    if (text.startsWith(u'!')) {
        negated = true;
        text.remove(0, 1);
    } else if (text.startsWith(QStringLiteral("\\!"))) {
        text.remove(0, 1);
    }
    if (!negated && text.startsWith(u'#')) text.clear();
    bool directoryOnly = false;
    if (text.endsWith(u'/')) {
        text.chop(1);
        directoryOnly = true;
    }
    bool anchored = false;
    if (text.startsWith(u'/')) {
        text.remove(0, 1);
        anchored = true;
    }
    QString expression = QStringLiteral("^");
    if (!anchored && !text.contains(u'/')) expression += QStringLiteral("(?:.*/)?");
    expression += convertBody(text);
    if (directoryOnly) expression += QStringLiteral("(/.*)?");
    expression += u'$';
    return {negated, expression};
}

GitIgnoreMatcher::GitIgnoreMatcher(const QStringList &patterns) {
    _patterns.reserve(patterns.size());
    for (const QString &text : patterns) {
        const CompiledPattern compiled = compile(text);
        _patterns.push_back(Pattern{compiled.negated, EcmaRegex(compiled.expression)});
    }
}

GitIgnoreMatcher::~GitIgnoreMatcher() = default;
GitIgnoreMatcher::GitIgnoreMatcher(GitIgnoreMatcher &&) noexcept = default;
GitIgnoreMatcher &GitIgnoreMatcher::operator=(GitIgnoreMatcher &&) noexcept = default;

bool GitIgnoreMatcher::ignores(const QString &path) const {
    QString norm = path;
    norm.replace(u'\\', u'/');
    while (norm.startsWith(QStringLiteral("./"))) norm.remove(0, 2);
    if (norm.startsWith(u'/')) norm.remove(0, 1);

    QStringList candidates{norm};
    for (qsizetype cut = norm.lastIndexOf(u'/'); cut > 0; cut = norm.lastIndexOf(u'/', cut - 1))
        candidates << norm.left(cut);

    bool ignored = false;
    for (const Pattern &pattern : _patterns) {
        for (const QString &candidate : candidates) {
            if (pattern.regex.test(candidate)) {
                ignored = !pattern.negated;
                break;
            }
        }
    }
    return ignored;
}

std::optional<QString> GitIgnoreMatcher::relativeToCwd(const QString &path, const QString &cwd) {
    QString base = cwd;
    if (base.size() > 1 && base.endsWith(HostPlatform::separator())) base.chop(1);
    const QString rel = FsPaths::isAbsolute(path) ? FsPaths::relative(base, path) : path;
    if (rel.isEmpty() || rel == u".." || rel.startsWith(QStringLiteral("..") + HostPlatform::separator()) ||
        FsPaths::isAbsolute(rel))
        return std::nullopt;
    return rel;
}

}  // namespace tl
