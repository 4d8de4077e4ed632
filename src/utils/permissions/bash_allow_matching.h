#pragma once
// Compound bash lines looked at segment by segment: the operator gate that asks about chains
// able to slip past the other checks (subshells, groups, many segments, cd twice, cd with git),
// and the allow step that lets a chain run only when every segment is covered by an allow
// rule or only reads. Works on the light tokenizer, not on the syntax tree.
#include <QString>
#include <QStringList>

#include <optional>

#include "types/permission_decision.h"

namespace tl {

struct TlPermissionContext;

/// The review text of a chain that needs the user's eye, else none.
std::optional<QString> checkBashOperators(const QString &command, const QString &shellCwd);
/// The segment texts of the heredoc-preprocessed command, empty segments left out; none when
/// the command cannot be tokenised. `count` receives the number of segments before that.
std::optional<QStringList> bashSegmentTexts(const QString &command, qsizetype *count = nullptr);
/// An allow when every segment is covered by an allow rule or (with its paths passing the
/// session's path checks) only reads; else none. `shellCwd` must not be empty.
std::optional<PermissionOutcome> bashAllowMatch(const TlPermissionContext &context, const QString &toolName,
                                                const QString &command, const std::optional<QString> &ruleContent,
                                                const std::optional<QStringList> &candidates, const QString &shellCwd);
/// Whether a rule typed for a Bash ask still allows the command it was asked for: a "prefix:*"
/// rule covering the whole command or one of its segments, or the exact text of one of them.
/// A wildcard, or a text that allows none of them (the command with something typed after
/// it), does not.
bool editedBashRuleAllowsCommand(const QString &ruleContent, const QString &command);

}  // namespace tl
