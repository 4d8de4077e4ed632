/*
 * Sorts a rule's content into prefix, wildcard or exact form and tests a command text against it.
 * shellRuleMatches parses the content on each call, compares prefix and exact rules as plain
 * strings, and hands wildcard rules to matchWildcardPattern, which translates them into an
 * anchored regular expression.
 */
#include "utils/permissions/shell_rule_matching.h"

#include "utils/ecma_regex.h"

namespace tl {
namespace {

// True when the character at `index` is preceded by an even run of backslashes (zero included).
bool isUnescapedStarAt(const QString &text, qsizetype index) {
    // In a\* the run is 1 and the star is literal; in a\\* it is 2, the backslashes pair up and
    // the star is a wildcard.
    qsizetype run = 0;
    for (qsizetype i = index - 1; i >= 0 && text.at(i) == u'\\'; --i) ++run;
    return run % 2 == 0;
}

const EcmaRegex &prefixRulePattern() {
    // "." stops at line terminators: a multi-line content is never a prefix rule.
    static const EcmaRegex re(QStringLiteral("^(.+):\\*$"));
    return re;
}

}  // namespace

std::optional<QString> permissionRuleExtractPrefix(const QString &content) {
    const QRegularExpressionMatch m = prefixRulePattern().match(content);
    if (!m.hasMatch()) return std::nullopt;
    return m.captured(1);
}

bool hasWildcards(const QString &content) {
    // Content with this ending that is no prefix rule, such as a bare ":*", therefore becomes an
    // exact rule.
    if (content.endsWith(QStringLiteral(":*"))) return false;
    for (qsizetype i = 0; i < content.size(); ++i)
        if (content.at(i) == u'*' && isUnescapedStarAt(content, i)) return true;
    return false;
}

ShellCommandRule parsePermissionRule(const QString &content) {
    // The prefix form has to be tried first; hasWildcards rejects its ending.
    if (auto prefix = permissionRuleExtractPrefix(content)) return PrefixCommandRule{*prefix};
    if (hasWildcards(content)) return WildcardCommandRule{content};
    return ExactCommandRule{content};
}

bool shellRuleMatches(const QString &ruleContent, const QString &text) {
    const ShellCommandRule rule = parsePermissionRule(ruleContent);
    if (const auto *exact = std::get_if<ExactCommandRule>(&rule)) return text == exact->command;
    if (const auto *prefix = std::get_if<PrefixCommandRule>(&rule)) {
        const QString &p = prefix->prefix;
        // A word boundary is required: "git:*" covers "git status" and "git:foo", never "gitk".
        return text == p || text.startsWith(p + u' ') || text.startsWith(p + u':');
    }
    return matchWildcardPattern(std::get<WildcardCommandRule>(rule).pattern, text, false);
}

bool matchWildcardPattern(const QString &pattern, const QString &text, bool caseInsensitive) {
    static const QString kRegexSpecials = QStringLiteral(".+?^${}()|[]\\'\"");
    const QString p = ecmaTrim(pattern);
    QString expression;
    expression.reserve(p.size() * 2 + 8);
    int stars = 0;
    for (qsizetype i = 0; i < p.size();) {
        const QChar c = p.at(i);
        // An escaped star or backslash is copied as a pair, so it stays literal and does not count
        // in stars.
        if (c == u'\\' && i + 1 < p.size() && (p.at(i + 1) == u'*' || p.at(i + 1) == u'\\')) {
            expression += u'\\';
            expression += p.at(i + 1);
            i += 2;
            continue;
        }
        if (c == u'*') {
            expression += QStringLiteral(".*");
            ++stars;
            ++i;
            continue;
        }
        if (kRegexSpecials.contains(c)) expression += u'\\';
        expression += c;
        ++i;
    }
    // "git *" should also cover the bare "git"; with more stars nothing becomes optional.
    if (stars == 1 && expression.endsWith(QStringLiteral(" .*"))) {
        // "git *" has become "git .*" and now turns into "git( .*)?", which matches "git" and "git
        // status" but not "gitk".
        expression.chop(3);
        expression += QStringLiteral("( .*)?");
    }
    EcmaRegex::Flags flags;
    flags.ignoreCase = caseInsensitive;
    // Lets a star run across line breaks in the text.
    flags.dotAll = true;
    const EcmaRegex re(u'^' + expression + u'$', flags);
    return re.test(text);
}

}  // namespace tl
