#pragma once
// The text form of a rule, as users type it and settings documents, skills' allowed-tools
// lists and hook matchers store it: the tool name, optionally followed by the content in
// parentheses, with "\", "(" and ")" of the content escaped by a backslash.
#include <QString>

#include "utils/permissions/permission_rules.h"

namespace tl {

/// "Tool" for a rule without (or with empty) content, else "Tool(" + escaped content + ")".
QString permissionRuleValueToString(const PermissionRule &rule);
/// Parses the text form; anything malformed becomes a content-less rule named by the whole
/// text. "Tool()" and "Tool(*)" mean the tool as a whole. Never fails, never trims.
PermissionRule permissionRuleValueFromString(const QString &text);

QString escapeRuleContent(const QString &content);
QString unescapeRuleContent(const QString &text);

/// The text form after one parse round trip: rules with equal identities are duplicates.
QString normalizeRuleIdentity(const PermissionRule &rule);

}  // namespace tl
