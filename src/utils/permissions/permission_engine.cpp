#include "utils/permissions/permission_engine.h"

#include <QUrl>

#include "feature_flags.h"
#include "utils/fs_paths.h"
#include "utils/permissions/permission_rule_parser.h"
#include "utils/tool_arguments.h"

namespace tl {

namespace {

QString contentSuffix(const std::optional<QString> &content) {
    return content ? QStringLiteral(":") + *content : QString();
}

PermissionOutcome allowOutcome(const QString &reason) { return outcomeOf(PermissionAllow{}, reason); }

PermissionOutcome ask(const PermissionTool &tool, const Json &input, const QString &message, const QString &reason) {
    return askOutcome(tool.buildPermissionTitle(input), llmDescription(tool.name(), input), message, reason);
}

PermissionOutcome ruleDeny(const PermissionRuleMatch &match, const QString &toolName,
                           const std::optional<QString> &content) {
    PermissionDeny deny;
    deny.message = QStringLiteral("A ") + match.layer + QStringLiteral(" permission rule denies ") + toolName +
                   (content ? QStringLiteral(" (") + *content + QStringLiteral(")") : QString()) + QStringLiteral(".");
    deny.suggestion = PermissionTexts::ruleDenySuggestion();
    return outcomeOf(deny, QStringLiteral("deny rule (") + match.layer + QStringLiteral(") matched ") + toolName +
                             contentSuffix(content));
}

PermissionOutcome ruleAsk(const PermissionTool &tool, const Json &input, const PermissionRuleMatch &match,
                          const QString &toolName, const std::optional<QString> &content) {
    return ask(tool, input,
               QStringLiteral("A ") + match.layer + QStringLiteral(" rule routes ") + toolName +
                   QStringLiteral(" to ask (") + content.value_or(QStringLiteral("no content")) +
                   QStringLiteral("). Approve once or always?"),
               QStringLiteral("ask rule (") + match.layer + QStringLiteral(") matched ") + toolName +
                   contentSuffix(content));
}

/// The deny/ask/allow rule hit of a call; deny rules see every canonical form of a path.
std::optional<PermissionRuleMatch> matchRules(const TlPermissionContext &context, const QString &toolName,
                                              const std::optional<QString> &content, bool hasPath) {
    std::optional<QStringList> forms;
    if (hasPath) forms = FsPaths::canonForms(*content);
    return context.rules.match(content, toolName, forms, hasPath);
}

}  // namespace

std::optional<QString> ruleContentFor(const PermissionTool &tool, const Json &input) {
    if (auto path = tool.getPath(input); path && !path->isEmpty()) return path;
    const QString name = tool.name();
    if (name == QStringLiteral("Bash")) {
        if (auto it = input.find("command"); it != input.end() && it->is_string()) {
            QString command = it->get<QString>().trimmed();
            if (!command.isEmpty()) return command;
        }
    }
    if (name == QStringLiteral("WebFetch")) {
        if (auto it = input.find("url"); it != input.end() && it->is_string()) {
            QUrl url(it->get<QString>(), QUrl::StrictMode);
            if (url.isValid() && !url.host().isEmpty()) return QStringLiteral("domain:") + url.host();
        }
    }
    if (name == QStringLiteral("Skill")) {
        if (auto it = input.find("skill"); it != input.end() && it->is_string()) {
            QString skill = it->get<QString>().trimmed();
            if (skill.startsWith(QLatin1Char('/'))) skill.remove(0, 1);
            if (!skill.isEmpty()) return skill;
        }
    }
    return std::nullopt;
}

PermissionExplanation explainAsk(const Json &input, const TlPermissionContext &, const PermissionTool &tool,
                                 const std::optional<QString> &) {
    PermissionExplanation explanation;
    const bool readOnly = tool.isReadOnlyCall(input);
    explanation.level = readOnly ? RiskLevel::low : RiskLevel::medium;
    explanation.reason = readOnly ? QString() : QStringLiteral("This action changes files or runs commands.");
    AddRulesUpdate update;
    update.source = SessionSource{};
    update.bucket = QStringLiteral("allow");
    update.rules.append(PermissionRule{tool.name(), ruleContentFor(tool, input)});
    explanation.suggestions.append(update);
    return explanation;
}

PermissionEngine::PermissionEngine(std::shared_ptr<const PermissionToolCatalog> registry) : _registry(std::move(registry)) {}

PermissionOutcome PermissionEngine::decideInner(const TlPermissionContext &context, const DecodedToolArguments &arguments,
                                                const QString &toolName) const {
    const auto tool = _registry ? _registry->permissionTool(toolName) : nullptr;
    if (!tool) return allowOutcome(QStringLiteral("unknown tool (") + toolName + QStringLiteral(") — dispatch will error"));
    if (!arguments.input) return allowOutcome(QStringLiteral("invalid JSON args — dispatch will surface"));
    const Json &input = *arguments.input;

    if (tool->requiresUserInteraction()) {
        PermissionDecision own = _registry->checkPermissions(arguments, toolName);
        if (isAsk(own)) return outcomeOf(own, QStringLiteral("tool requires user interaction (bypass-immune)"));
    }
    if (context.mode == PermissionMode::bypassPermissions && isDesktopPlatform(context.capability.platform) &&
        isBypassPermissionsEnabled()) {
        return allowOutcome(QStringLiteral("bypassPermissions mode"));
    }

    const std::optional<QString> content = ruleContentFor(*tool, input);
    const std::optional<QString> path = tool->getPath(input);
    const bool hasPath = path && !path->isEmpty();
    const bool readOnly = tool->isReadOnlyCall(input);

    const std::optional<PermissionRuleMatch> hit = matchRules(context, toolName, content, hasPath);
    if (hit && hit->behavior == QStringLiteral("deny")) return ruleDeny(*hit, toolName, content);

    for (const QString &entry : context.alwaysAllowTools) {
        if (permissionRuleMatches(permissionRuleValueFromString(entry), content, toolName, hasPath)) {
            return allowOutcome(QStringLiteral("always-allow (skill allowed-tools)"));
        }
    }
    if (!readOnly && hasPath && context.internalWritableRoots.contains(*path)) {
        return allowOutcome(QStringLiteral("internal writable root (") + *path + QStringLiteral(")"));
    }

    PermissionDecision own = _registry->checkPermissions(arguments, toolName);
    if (isAsk(own)) return outcomeOf(own, QStringLiteral("tool.checkPermissions returned ask"));
    if (hit && hit->behavior == QStringLiteral("ask")) return ruleAsk(*tool, input, *hit, toolName, content);

    if (context.mode == PermissionMode::acceptEdits && !readOnly && hasPath && context.workingDirs.contains(*path)) {
        return allowOutcome(QStringLiteral("acceptEdits mode + path inside working dir (") + *path + QStringLiteral(")"));
    }
    if (auto allow = context.rules.match(content, toolName, std::nullopt, hasPath);
        allow && allow->behavior == QStringLiteral("allow")) {
        return allowOutcome(QStringLiteral("allow rule (") + allow->layer + QStringLiteral(") matched ") + toolName +
                            contentSuffix(content));
    }
    if (!readOnly) {
        return ask(*tool, input, QStringLiteral("This action needs your confirmation."),
                   QStringLiteral("default: destructive call needs confirmation"));
    }
    if (isDesktopPlatform(context.capability.platform) && hasPath && !context.workingDirs.contains(*path)) {
        return ask(*tool, input,
                   QStringLiteral("AI wants to read outside the working directories (") + *path + QStringLiteral(")."),
                   QStringLiteral("read outside working dir (") + *path + QStringLiteral(")"));
    }
    return allowOutcome(QStringLiteral("default: read-only tool"));
}

PermissionOutcome PermissionEngine::decideNow(const TlPermissionContext &context, const QString &argumentsJson,
                                              const QString &toolName) const {
    return decideNow(context, decodeToolArguments(argumentsJson), toolName);
}

PermissionOutcome PermissionEngine::decideNow(const TlPermissionContext &context, const DecodedToolArguments &arguments,
                                              const QString &toolName) const {
    PermissionOutcome outcome = decideInner(context, arguments, toolName);
    if (!isAsk(outcome.decision)) return outcome;
    if (context.mode == PermissionMode::dontAsk) {
        return outcomeOf(PermissionDeny{dontAskRejectMessage(toolName), std::nullopt},
                       QStringLiteral("dontAsk mode: ask → deny (") + toolName + QStringLiteral(")"));
    }
    const auto tool = _registry ? _registry->permissionTool(toolName) : nullptr;
    if (context.shouldAvoidPermissionPrompts && !(tool && tool->requiresUserInteraction())) {
        return outcomeOf(
            PermissionDeny{PermissionTexts::backgroundAgentDenyMessage(), PermissionTexts::backgroundAgentDenySuggestion()},
            QStringLiteral("shouldAvoidPermissionPrompts: ask auto-denied"));
    }
    return outcome;
}

QCoro::Task<PermissionOutcome> PermissionEngine::decide(TlPermissionContext context, DecodedToolArguments arguments,
                                                        QString toolName, AbortSignalPtr) const {
    co_return decideNow(context, arguments, toolName);
}

QCoro::Task<PermissionOutcome> PermissionEngine::decide(TlPermissionContext context, QString argumentsJson,
                                                        QString toolName, AbortSignalPtr signal) const {
    return decide(std::move(context), decodeToolArguments(argumentsJson), std::move(toolName), std::move(signal));
}

QCoro::Task<std::optional<PermissionOutcome>> PermissionEngine::checkRuleBasedPermissions(
    TlPermissionContext context, QString argumentsJson, QString toolName) const {
    return checkRuleBasedPermissions(std::move(context), decodeToolArguments(argumentsJson), std::move(toolName));
}

QCoro::Task<std::optional<PermissionOutcome>> PermissionEngine::checkRuleBasedPermissions(
    TlPermissionContext context, DecodedToolArguments arguments, QString toolName) const {
    const auto tool = _registry ? _registry->permissionTool(toolName) : nullptr;
    if (!tool || !arguments.input) co_return std::nullopt;
    const Json &input = *arguments.input;
    const std::optional<QString> content = ruleContentFor(*tool, input);
    const std::optional<QString> path = tool->getPath(input);
    const bool hasPath = path && !path->isEmpty();
    const std::optional<PermissionRuleMatch> hit = matchRules(context, toolName, content, hasPath);
    if (hit && hit->behavior == QStringLiteral("deny")) co_return ruleDeny(*hit, toolName, content);
    if (hit && hit->behavior == QStringLiteral("ask")) co_return ruleAsk(*tool, input, *hit, toolName, content);
    co_return std::nullopt;
}

}  // namespace tl
