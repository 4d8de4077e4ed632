#pragma once
// The one small language every rule content is matched in: an exact text, a prefix rule
// written "prefix:*", or a wildcard pattern where "*" stands for any run of characters
// (line breaks and "/" included). Pure; never fails.
#include <QString>

#include <optional>
#include <variant>

namespace tl {

struct ExactCommandRule {
    QString command;
    bool operator==(const ExactCommandRule &) const = default;
};

struct PrefixCommandRule {
    QString prefix;  // everything before the final ":*"
    bool operator==(const PrefixCommandRule &) const = default;
};

struct WildcardCommandRule {
    QString pattern;  // the whole content
    bool operator==(const WildcardCommandRule &) const = default;
};

using ShellCommandRule = std::variant<ExactCommandRule, PrefixCommandRule, WildcardCommandRule>;

/// Classifies a rule content: prefix when it is "<one line>:*", else wildcard when it has an
/// unescaped star, else exact.
ShellCommandRule parsePermissionRule(const QString &content);
/// The prefix of a "prefix:*" content; nothing for any other content.
std::optional<QString> permissionRuleExtractPrefix(const QString &content);
/// True when the content does not end with ":*" and holds a star not escaped by a backslash.
bool hasWildcards(const QString &content);
/// Whether a call's content (a command, a canonical path, a domain ...) is covered by a rule content.
bool shellRuleMatches(const QString &ruleContent, const QString &text);
/// Whole-text match of a wildcard pattern: "\*" is a literal star, "\\" a literal backslash,
/// every other character is literal; a single trailing " *" also matches nothing at all.
bool matchWildcardPattern(const QString &pattern, const QString &text, bool caseInsensitive);

}  // namespace tl
