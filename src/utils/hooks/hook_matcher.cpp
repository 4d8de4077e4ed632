#include "utils/hooks/hook_matcher.h"

#include <QUrl>

#include "utils/ecma_regex.h"
#include "utils/log.h"
#include "utils/permissions/bash_rule_candidates.h"
#include "utils/permissions/permission_rule_parser.h"
#include "utils/permissions/shell_rule_matching.h"

namespace tl {

bool matchesHookPattern(const QString &query, const std::optional<QString> &pattern) {
    if (!pattern || pattern->isEmpty() || *pattern == QStringLiteral("*")) return true;
    static const EcmaRegex simple(QStringLiteral("^[a-zA-Z0-9_|]+$"));
    if (simple.test(*pattern)) {
        if (pattern->contains(QLatin1Char('|'))) {
            for (const auto &alternative : pattern->split(QLatin1Char('|'))) {
                if (alternative.trimmed() == query) return true;
            }
            return false;
        }
        return query == *pattern;
    }
    const EcmaRegex re(*pattern);
    if (!re.isValid()) {
        logLine(QStringLiteral("[hooks.matcher] Invalid regex in hook matcher: ") + *pattern + QStringLiteral(" (") +
                re.errorString() + QStringLiteral(")"));
        return false;
    }
    return re.test(query);
}

namespace {

/// The text a non-Bash rule content is compared with: the tool's path for the input, else
/// "domain:" + host for WebFetch, else the command for Bash; none otherwise.
std::optional<QString> _ruleContentFor(const HookToolInfo &tool, const Json &toolInput) {
    if (tool.getPath) {
        if (auto path = tool.getPath(toolInput); path && !path->isEmpty()) return path;
    }
    if (tool.name == QStringLiteral("WebFetch") && toolInput.is_object()) {
        auto it = toolInput.find("url");
        if (it != toolInput.end() && it->is_string()) {
            const QUrl url(fromStd(it->get<std::string>()), QUrl::StrictMode);
            if (url.isValid() && !url.host().isEmpty()) return QStringLiteral("domain:") + url.host();
        }
    }
    if (tool.name == QStringLiteral("Bash") && toolInput.is_object()) {
        auto it = toolInput.find("command");
        if (it != toolInput.end() && it->is_string() && !it->get<std::string>().empty())
            return fromStd(it->get<std::string>());
    }
    return std::nullopt;
}

}  // namespace

bool hookConditionHolds(const QString &condition, const HookInput &input, const std::optional<HookToolResolver> &tools) {
    if (!tools || !*tools) return false;
    switch (input.event()) {
    case HookEvent::preToolUse:
    case HookEvent::postToolUse:
    case HookEvent::postToolUseFailure:
    case HookEvent::permissionRequest: break;
    default: return false;
    }
    const auto &call = static_cast<const ToolHookInput &>(input);
    if (call.toolName.isEmpty() || call.toolInput.is_null()) return false;
    const auto tool = (*tools)(call.toolName);
    if (!tool) return false;
    const PermissionRule rule = permissionRuleValueFromString(condition);
    if (rule.toolName != call.toolName) return false;
    if (!rule.ruleContent) return true;
    if (tool->name == QStringLiteral("Bash")) {
        auto it = call.toolInput.find("command");
        if (it == call.toolInput.end() || !it->is_string() || it->get<std::string>().empty()) return false;
        for (const QString &candidate : bashRuleCandidates(fromStd(it->get<std::string>()))) {
            if (shellRuleMatches(*rule.ruleContent, candidate)) return true;
        }
        return false;
    }
    const auto text = _ruleContentFor(*tool, call.toolInput);
    return text && shellRuleMatches(*rule.ruleContent, *text);
}

}  // namespace tl
