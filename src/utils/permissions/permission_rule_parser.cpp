/*
 * Turns rules into text such as "Bash(npm test)" and back. The parser takes the first unescaped
 * "(" and the last unescaped ")", and falls back to a rule named by the whole text when they do
 * not frame its end. Writing escapes the content and parsing undoes that, so both sides must
 * change together.
 */
#include "utils/permissions/permission_rule_parser.h"

namespace tl {
namespace {

// An odd run of backslashes directly before a character escapes it: one does, but two are an
// escaped backslash and leave the bracket active.
bool isUnescapedRuleChar(const QString &text, qsizetype index) {
    qsizetype run = 0;
    for (qsizetype i = index - 1; i >= 0 && text.at(i) == u'\\'; --i) ++run;
    return run % 2 == 0;
}

PermissionRule wholeTextAsTool(const QString &text) { return PermissionRule{text, std::nullopt}; }

}  // namespace

QString escapeRuleContent(const QString &content) {
    QString out = content;
    // Backslashes go first; otherwise the ones added for brackets would be doubled as well.
    out.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    out.replace(QStringLiteral("("), QStringLiteral("\\("));
    out.replace(QStringLiteral(")"), QStringLiteral("\\)"));
    return out;
}

QString unescapeRuleContent(const QString &text) {
    QString out = text;
    out.replace(QStringLiteral("\\("), QStringLiteral("("));
    out.replace(QStringLiteral("\\)"), QStringLiteral(")"));
    out.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    return out;
}

QString permissionRuleValueToString(const PermissionRule &rule) {
    if (!rule.ruleContent || rule.ruleContent->isEmpty()) return rule.toolName;
    return rule.toolName + u'(' + escapeRuleContent(*rule.ruleContent) + u')';
}

PermissionRule permissionRuleValueFromString(const QString &text) {
    qsizetype open = -1;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == u'(' && isUnescapedRuleChar(text, i)) {
            open = i;
            break;
        }
    }
    if (open < 0) return wholeTextAsTool(text);

    qsizetype close = -1;
    for (qsizetype i = text.size() - 1; i >= 0; --i) {
        if (text.at(i) == u')' && isUnescapedRuleChar(text, i)) {
            close = i;
            break;
        }
    }
    // "Bash(ls) x" has text after the bracket, so all of it becomes the tool name.
    if (close < 0 || close <= open || close != text.size() - 1) return wholeTextAsTool(text);

    const QString tool = text.left(open);
    if (tool.isEmpty()) return wholeTextAsTool(text);
    const QString content = text.mid(open + 1, close - open - 1);
    if (content.isEmpty() || content == u"*") return PermissionRule{tool, std::nullopt};
    return PermissionRule{tool, unescapeRuleContent(content)};
}

QString normalizeRuleIdentity(const PermissionRule &rule) {
    // Content "*" is written as "Bash(*)", read back without content, and ends as "Bash".
    return permissionRuleValueToString(permissionRuleValueFromString(permissionRuleValueToString(rule)));
}

}  // namespace tl
