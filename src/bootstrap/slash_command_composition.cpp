/*
 * Turns the text of a "/" command into the messages and tool grants of a chat turn.
 * makeSlashCommandRunner binds the wiring; slashRun then gathers the conversation's commands, ids,
 * memory and shell context and hands them to processSlashCommand, together with a factory for
 * shell runners. A runner from that factory puts its snippets to slashSnippetAllowed, which tries
 * the command's own rules first and falls back to slashEngineAllows. Wiring callbacks that
 * slashRun calls itself are tested first, and an unset one yields an empty value.
 */
#include "bootstrap/slash_command_composition.h"

#include "prompts/commands/built_in_commands.h"
#include "services/state/session_scope.h"
#include "tool_registry.h"
#include "tools/skill_tool.h"
#include "types/permission_rule.h"
#include "utils/json.h"
#include "utils/log.h"
#include "utils/permissions/permission_engine.h"
#include "utils/permissions/permission_rule_parser.h"
#include "utils/permissions/shell_rule_matching.h"
#include "utils/permissions/tl_permission_context.h"
#include "utils/shell/shell_cwd_store.h"
#include "utils/shell/shell_mode_runner.h"

namespace tl {

namespace {

// The parameters are values because a reference could dangle once the coroutine suspends. A
// missing registry, a thrown std::exception and an outcome other than allow all give false, so the
// snippet needs an explicit allow from the engine.
QCoro::Task<bool> slashEngineAllows(std::shared_ptr<ToolRegistry> registry, TlPermissionContext context,
                                    QString toolName, QString snippet) {
    if (!registry) co_return false;
    Json input = Json::object();
    input["command"] = snippet.toStdString();
    try {
        auto decide = PermissionEngine(registry).decide(context, QString::fromStdString(input.dump()), toolName);
        const PermissionOutcome outcome = co_await std::move(decide);
        co_return isAllow(outcome.decision);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[slash] snippet permission check failed: ") + QString::fromUtf8(e.what()));
    }
    co_return false;
}

QCoro::Task<std::optional<SlashCommandOutcome>> slashRun(SlashCommandWiring wiring, QString id, QString text,
                                                         CommandCallContext context) {
    installBuiltInCommandDefinitions();
    CommandList commands;
    for (const CommandPtr &c : builtInCommands())
        if (c->platforms.contains(QStringLiteral("desktop"))) commands.push_back(c);
    if (wiring.skillCommands) {
        const CommandList skills = wiring.skillCommands(id);
        commands.insert(commands.end(), skills.begin(), skills.end());
    }
    const std::shared_ptr<SessionScope> scope = wiring.sessionScope ? wiring.sessionScope(id) : nullptr;
    const QString projectId = wiring.projectId ? wiring.projectId(id) : QString();
    const std::optional<QString> userId = wiring.userId ? wiring.userId() : std::nullopt;
    const QString memory = wiring.sessionMemory ? wiring.sessionMemory(id) : QString();

    // One executor per shell for the snippets of this command, in the conversation's project.
    ShellModeContext shellContext;
    if (wiring.shellModeContext) shellContext = wiring.shellModeContext(id);
    // Filled in before the factory copies the context: the copies share the pointer, so the
    // runners of both shells work on one store during this command.
    if (!shellContext.cwdStore) shellContext.cwdStore = std::make_shared<ShellCwdStore>();
    if (!shellContext.sessionId) shellContext.sessionId = id;
    std::shared_ptr<ToolRegistry> registry = wiring.toolRegistry ? wiring.toolRegistry(id) : nullptr;
    auto permissionContext = wiring.permissionContext;
    ShellRunnerFactory factory = [shellContext, registry, permissionContext, id](FrontmatterShell shell,
                                                                                 const QStringList &allowedTools) {
        const bool powershell = shell == FrontmatterShell::powershell;
        auto executor = std::make_shared<ShellModeRunner>(powershell ? ShellModeShell::PowerShell : ShellModeShell::Bash,
                                                          shellContext);
        const QString toolName = powershell ? QStringLiteral("PowerShell") : QStringLiteral("Bash");
        auto decide = [registry, permissionContext, id](QString tool, QString snippet) -> QCoro::Task<bool> {
            // Without a permission context the snippet is refused. The small coroutine takes its
            // result as a parameter, which is copied into its frame; a captured value would die
            // with the temporary lambda.
            if (!permissionContext) return [](bool v) -> QCoro::Task<bool> { co_return v; }(false);
            // The context is fetched anew for each snippet that gets here, so a change the
            // callback reports applies from the next snippet on.
            return slashEngineAllows(registry, permissionContext(id), std::move(tool), std::move(snippet));
        };
        return buildPromptShellRunner(executor, [allowedTools, toolName, decide](QString command) {
            return slashSnippetAllowed(allowedTools, toolName, std::move(command), decide);
        });
    };

    // A "/" skill with `context: fork` runs in a sub-agent of the conversation's Skill tool.
    if (!context.forkSkill && registry) {
        // A forkSkill set by the caller wins. The cast gives null when the registry's "Skill"
        // entry is absent or of another type, and forkSkill then stays unset.
        if (auto skillTool = std::dynamic_pointer_cast<InvokeSkillTool>(registry->lookup(QStringLiteral("Skill")))) {
            context.forkSkill = [skillTool](const PromptCommand &command, const QString &prompt) {
                // The command is copied to shared ownership because the reference may not outlive
                // the call, while the forked run can go on after it. The captured pointer likewise
                // keeps the tool alive.
                return skillTool->runForkedSkill(std::make_shared<const PromptCommand>(command), prompt);
            };
        }
    }
    if (!context.generateInsights && wiring.generateInsights) {
        auto generate = wiring.generateInsights;
        // Copied out now, since the context is moved into processSlashCommand below; for the same
        // reason both callbacks must be set before that call.
        std::shared_ptr<SessionCostAccumulator> cost = context.costAccumulator;
        context.generateInsights = [generate, id, cost]() { return generate(id, cost); };
    }
    auto process = processSlashCommand(commands, std::move(context), text, projectId, id, memory,
                                       scope ? scope->skillState : nullptr, factory, userId, wiring.recordUsage);
    const SlashCommandResult result = co_await std::move(process);
    co_return SlashCommandOutcome{result.messages, result.sendToModel, result.allowedTools};
}

}  // namespace

QCoro::Task<bool> slashSnippetAllowed(QStringList allowedTools, QString toolName, QString snippet,
                                      std::function<QCoro::Task<bool>(QString toolName, QString snippet)> decide) {
    // Tool names are compared with case. With one rule for Bash that has no content, any Bash
    // snippet passes at once, while a PowerShell snippet skips the rule and goes to decide.
    for (const QString &text : allowedTools) {
        const PermissionRule rule = permissionRuleValueFromString(text);
        if (rule.toolName != toolName) continue;
        if (!rule.ruleContent || shellRuleMatches(*rule.ruleContent, snippet)) co_return true;
    }
    if (!decide) co_return false;
    auto ask = decide(toolName, snippet);
    co_return co_await std::move(ask);
}

SlashCommandRunner makeSlashCommandRunner(SlashCommandWiring wiring) {
    // The lambda is no coroutine itself: it copies the wiring into slashRun's frame, so a command
    // in progress survives the destruction of the runner.
    return [wiring](QString id, QString text, CommandCallContext context) {
        return slashRun(wiring, std::move(id), std::move(text), std::move(context));
    };
}

}  // namespace tl
