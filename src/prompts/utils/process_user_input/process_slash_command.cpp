#include "prompts/utils/process_user_input/process_slash_command.h"

#include "prompts/skills/skill_invoke_context.h"
#include "services/compact/compaction_result.h"
#include "services/compact/context_usage.h"
#include "services/state/session_skill_state.h"
#include "utils/errors.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/log.h"
#include "prompts/utils/process_user_input/local_command_result.h"

namespace tl {

namespace {

std::shared_ptr<UserMessage> slashUserMessage(const QString &text, bool meta = false) {
    auto m = std::make_shared<UserMessage>(text);
    m->isMeta = meta;
    return m;
}

SlashCommandResult slashOneMessage(const QString &text) {
    SlashCommandResult r;
    r.messages.push_back(slashUserMessage(text));
    return r;
}

QString slashErrorText(const std::exception &e) {
    if (const auto *error = dynamic_cast<const TlError *>(&e)) return error->message();
    return QString::fromUtf8(e.what());
}

QCoro::Task<SlashCommandResult> slashExecuteLocal(std::shared_ptr<const LocalCommand> command, QString args,
                                                  CommandCallContext context) {
    SlashCommandResult out;
    try {
        if (!command->load) throw StateError(QStringLiteral("Command ") + command->name + QStringLiteral(" has no loader"));
        auto load = command->load();
        const LocalCommandModule module = co_await std::move(load);
        if (!module.call) throw StateError(QStringLiteral("Command ") + command->name + QStringLiteral(" cannot be called"));
        auto call = module.call(args, context);
        const std::shared_ptr<const LocalCommandResult> result = co_await std::move(call);
        if (!result) throw StateError(QStringLiteral("Command ") + command->name + QStringLiteral(" gave no result"));
        if (const auto *compact = std::get_if<LocalCommandCompact>(&result->value)) {
            if (compact->compaction) out.messages = compact->compaction->messagesInOrder();
            out.messages.push_back(slashUserMessage(QStringLiteral("<local-command-stdout>\n") + compact->text +
                                                    QStringLiteral("\n</local-command-stdout>")));
        } else if (const auto *usage = std::get_if<LocalCommandContextUsage>(&result->value)) {
            auto m = slashUserMessage(QStringLiteral("<local-command-stdout>") + usage->markdown +
                                      QStringLiteral("</local-command-stdout>"));
            m->renderAsMarkdown = true;
            m->contextUsageData = usage->usage;
            out.messages.push_back(m);
        } else {
            const auto &text = std::get<LocalCommandText>(result->value);
            out.messages.push_back(slashUserMessage(QStringLiteral("<local-command-stdout>") + text.text +
                                                    QStringLiteral("</local-command-stdout>")));
        }
    } catch (const std::exception &e) {
        out.messages = {slashUserMessage(QStringLiteral("<local-command-stderr>") + slashErrorText(e) +
                                         QStringLiteral("</local-command-stderr>"))};
    }
    out.sendToModel = false;
    co_return out;
}

/// The Setup hooks of /init; their additional context as one meta reminder, or none.
QCoro::Task<std::shared_ptr<UserMessage>> slashRunInitSetupHooks(QString sessionId) {
    auto input = std::make_shared<SetupInput>();
    input->sessionId = sessionId;
    input->transcriptPath = transcriptPathFor(sessionId);
    auto dispatch = dispatchOutsideLoop(input, QStringLiteral("init"));
    const std::optional<AggregatedHookResult> result = co_await std::move(dispatch);
    if (!result || result->additionalContexts.isEmpty()) co_return std::shared_ptr<UserMessage>();
    co_return slashUserMessage(QStringLiteral("<system-reminder>\nSetup hook additional context: ") +
                                   result->additionalContexts.join(u'\n') + QStringLiteral("\n</system-reminder>"),
                               true);
}

QCoro::Task<SlashCommandResult> slashExecutePrompt(std::shared_ptr<const PromptCommand> command, QString args,
                                                   CommandCallContext context, QString projectId, QString sessionId,
                                                   QString sessionMemory, std::shared_ptr<SessionSkillState> skillState,
                                                   ShellRunnerFactory shellRunnerFactory,
                                                   std::optional<QString> userId) {
    if (command->isMcp)
        co_return slashOneMessage(QStringLiteral(
            "This is an MCP prompt from an external server and can only be run by the model. Ask the model to use it, "
            "or just describe what you need."));

    if (!sessionId.isEmpty() && command->hooks)
        globalHookRegistry().registerSkillHooks(sessionId, hooksSettingsFromJson(*command->hooks), command->skillRoot);

    std::shared_ptr<UserMessage> setupReminder;
    if (command->name == u"init" && !sessionId.isEmpty()) {
        auto setup = slashRunInitSetupHooks(sessionId);
        setupReminder = co_await std::move(setup);
    }

    SkillInvokeContext invoke;
    invoke.sessionId = sessionId;
    const FrontmatterShell shell = command->shell.value_or(FrontmatterShell::bash);
    if (shellRunnerFactory) invoke.shellRunner = shellRunnerFactory(shell, command->allowedTools);
    if (!invoke.shellRunner) invoke.shellRunner = [](QString c) -> QCoro::Task<PromptShellResult> {
        denyPromptShell(c);
        co_return PromptShellResult{};
    };
    invoke.messages = context.messages;
    invoke.sessionMemory = sessionMemory;
    invoke.userId = userId;
    if (!projectId.isEmpty()) invoke.projectId = projectId;

    QString prompt;
    try {
        if (command->getPrompt) {
            auto expand = command->getPrompt(args, invoke);
            prompt = co_await std::move(expand);
        } else {
            prompt = fallbackCommandBody(command->body, args);
        }
    } catch (const PromptShellCommandError &e) {
        co_return slashOneMessage(e.message());
    }

    if (command->context == CommandContext::fork) {
        if (!context.forkSkill) throw StateError(QStringLiteral("Fork mode is not available for this conversation."));
        auto fork = context.forkSkill(*command, prompt);
        const QString text = co_await std::move(fork);
        co_return slashOneMessage(QStringLiteral("<local-command-stdout>\n") + text +
                                  QStringLiteral("\n</local-command-stdout>"));
    }

    if (skillState) skillState->addSkill(command->name, command->skillRoot.value_or(QString()), prompt);

    SlashCommandResult out;
    out.messages.push_back(slashUserMessage(slashLoadingMetadata(command->name, args), true));
    out.messages.push_back(slashUserMessage(prompt, true));
    if (setupReminder) out.messages.push_back(setupReminder);
    out.sendToModel = true;
    out.allowedTools = command->allowedTools;
    co_return out;
}

}  // namespace

QString toString(PromptInputMode mode) {
    return mode == PromptInputMode::bash ? QStringLiteral("PromptInputMode.bash") : QStringLiteral("PromptInputMode.prompt");
}

PromptInputMode getModeFromInput(const QString &text) {
    return text.startsWith(u'!') ? PromptInputMode::bash : PromptInputMode::prompt;
}

QString getValueFromInput(const QString &text) { return text.mid(1); }

std::optional<ParsedSlashCommand> parseSlashCommand(const QString &text) {
    const QString trimmed = text.trimmed();
    if (!trimmed.startsWith(u'/')) return std::nullopt;
    const QStringList words = trimmed.mid(1).split(u' ');
    if (words.isEmpty() || words.front().isEmpty()) return std::nullopt;
    ParsedSlashCommand parsed;
    parsed.commandName = words.front();
    qsizetype argsFrom = 1;
    if (words.size() >= 2 && words.at(1) == u"(MCP)") {
        parsed.commandName += QStringLiteral(" (MCP)");
        argsFrom = 2;
    }
    parsed.args = words.mid(argsFrom).join(u' ');
    return parsed;
}

bool looksLikeCommand(const QString &name) {
    for (const QChar c : name) {
        const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u':' ||
                        c == u'-' || c == u'_';
        if (!ok) return false;
    }
    return true;
}

QString fallbackCommandBody(const QString &body, const QString &args) {
    qsizetype start = 0;
    while (start < body.size() && body.at(start).isSpace()) ++start;
    QString out = body.mid(start);
    if (!args.isEmpty()) out += QStringLiteral("\n\n## User Request\n\n") + args;
    return out;
}

QCoro::Task<SlashCommandResult> processSlashCommand(CommandList commands, CommandCallContext context, QString text,
                                                    QString projectId, QString sessionId, QString sessionMemory,
                                                    std::shared_ptr<SessionSkillState> skillState,
                                                    ShellRunnerFactory shellRunnerFactory,
                                                    std::optional<QString> userId, SkillUsageRecorder recordUsage) {
    const std::optional<ParsedSlashCommand> parsed = parseSlashCommand(text);
    if (!parsed) {
        if (text.trimmed().startsWith(u'/'))
            co_return slashOneMessage(QStringLiteral("Commands are in the form `/command [args]`"));
        SlashCommandResult empty;
        empty.sendToModel = true;
        co_return empty;
    }
    const QString name = parsed->commandName;
    const QString args = parsed->args;

    if (!hasCommand(name, commands)) {
        if (!looksLikeCommand(name)) {
            SlashCommandResult empty;
            empty.sendToModel = true;
            co_return empty;
        }
        SlashCommandResult out = slashOneMessage(QStringLiteral("Unknown skill: ") + name);
        if (!args.isEmpty()) {
            auto note = std::make_shared<SystemMessage>(SystemSubtype::informational);
            note->content = QStringLiteral("Args from unknown skill: ") + args;
            note->isVisibleInTranscriptOnly = true;
            out.messages.push_back(note);
        }
        co_return out;
    }

    const CommandPtr command = getCommand(name, commands);
    if (command->isPrompt() && command->userInvocable && recordUsage) recordUsage(name);
    if (!command->userInvocable)
        co_return slashOneMessage(
            QStringLiteral("This skill can only be invoked by the model, not directly by users. Ask the model to use the \"") +
            name + QStringLiteral("\" skill for you."));

    if (!command->isPrompt()) {
        auto run = slashExecuteLocal(std::static_pointer_cast<const LocalCommand>(command), args, std::move(context));
        co_return co_await std::move(run);
    }
    auto run = slashExecutePrompt(std::static_pointer_cast<const PromptCommand>(command), args, std::move(context),
                                  projectId, sessionId, sessionMemory, std::move(skillState),
                                  std::move(shellRunnerFactory), userId);
    co_return co_await std::move(run);
}

}  // namespace tl
