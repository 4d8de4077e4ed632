#include "services/agents/fork_subagent.h"

#include <QFile>
#include <QFileInfo>

#include "services/sync/session_store/session_paths.h"
#include "tasks/local_agent/local_agent_task.h"
#include "utils/subagent_tool_filter.h"
#include "utils/json_parse.h"
#include "utils/model/model_selection.h"

namespace tl {

bool isInForkChild(const MessageList &messages) {
    for (const MessagePtr &message : messages) {
        const auto *user = message->as<UserMessage>();
        if (user && user->content.contains(QStringLiteral("<fork-boilerplate>"))) return true;
    }
    return false;
}

QString buildChildMessage(const QString &directive) {
    const QStringList rules = {
        QStringLiteral("STOP. READ THIS FIRST."),
        QString(),
        QStringLiteral("You are a forked worker process. You are NOT the main agent."),
        QString(),
        QStringLiteral("RULES (non-negotiable):"),
        QStringLiteral("1. Your system prompt says \"default to forking.\" IGNORE IT — that's for the parent. You ARE the fork. Do NOT spawn sub-agents; execute directly."),
        QStringLiteral("2. Do NOT converse, ask questions, or suggest next steps"),
        QStringLiteral("3. Do NOT editorialize or add meta-commentary"),
        QStringLiteral("4. USE your tools directly: Bash, Read, Write, etc."),
        QStringLiteral("5. If you modify files, commit your changes before reporting. Include the commit hash in your report."),
        QStringLiteral("6. Do NOT emit text between tool calls. Use tools silently, then report once at the end."),
        QStringLiteral("7. Stay strictly within your directive's scope. If you discover related systems outside your scope, mention them in one sentence at most — other workers cover those areas."),
        QStringLiteral("8. Keep your report under 500 words unless the directive specifies otherwise. Be factual and concise."),
        QStringLiteral("9. Your response MUST begin with \"Scope:\". No preamble, no thinking-out-loud."),
        QStringLiteral("10. REPORT structured facts, then stop"),
        QString(),
        QStringLiteral("Output format (plain text labels, not markdown headers):"),
        QStringLiteral("  Scope: <echo back your assigned scope in one sentence>"),
        QStringLiteral("  Result: <the answer or key findings, limited to the scope above>"),
        QStringLiteral("  Key files: <relevant file paths — include for research tasks>"),
        QStringLiteral("  Files changed: <list with commit hash — include only if you modified files>"),
        QStringLiteral("  Issues: <list — include only if there are issues to flag>"),
    };
    return QStringLiteral("<fork-boilerplate>\n") + rules.join(u'\n') + QStringLiteral("\n</fork-boilerplate>\n\nYour directive: ") + directive;
}

MessageList buildForkedMessages(const QString &directive, const std::shared_ptr<const AssistantMessage> &assistant) {
    MessageList out;
    std::vector<const ToolUseBlock *> uses;
    if (assistant) {
        for (const ContentBlock &block : assistant->contentBlocks)
            if (const auto *use = block.as<ToolUseBlock>()) uses.push_back(use);
    }
    if (uses.empty()) {
        out.push_back(std::make_shared<UserMessage>(buildChildMessage(directive)));
        return out;
    }
    auto copy = std::make_shared<AssistantMessage>(*assistant);
    copy->uuid = newMessageUuid();
    copy->timestamp = Timestamp::now();
    out.push_back(copy);
    for (const ToolUseBlock *use : uses) {
        auto result = std::make_shared<UserMessage>(QStringLiteral("Fork started — processing in background"));
        result->toolCallId = use->toolCallId;
        result->toolName = use->toolName;
        out.push_back(result);
    }
    out.push_back(std::make_shared<UserMessage>(buildChildMessage(directive)));
    return out;
}

namespace {

/// The built-in definition a finished agent of that type resumes as.
SubagentDefinition _resolveResumeDef(const std::shared_ptr<const LocalAgentTaskState> &state) {
    const QString type = state ? state->agentType : QString();
    QString wanted = QStringLiteral("general-purpose");
    if (type == QStringLiteral("Explore")) wanted = type;
    if (type == QStringLiteral("verification")) wanted = type;
    // A finished verification agent resumes as one whatever the flag says now.
    return *buildBuiltInSubagents(true).find(wanted);
}

}  // namespace

MessageList readSidechainMessages(const QString &agentId, const QString &userId, const QString &projectId,
                                   const QString &conversationId) {
    // The id may come from data (a tool's input, a synced transcript): it names a file only when
    // it is one this system makes.
    if (!isValidTaskId(agentId)) throw ArgumentError(QStringLiteral("Invalid agent id: ") + agentId);
    const QString path = SessionPaths::sidechainFile(userId, projectId, conversationId, agentId);
    MessageList messages;
    QFile file(path);
    if (!file.exists()) return messages;
    if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("Cannot read ") + path);
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty()) continue;
        try {
            const Json object = parseJsonOrThrow(line);
            if (!object.is_object()) continue;
            if (MessagePtr message = Message::fromJson(object)) messages.push_back(message);
        } catch (...) {
        }
    }
    return messages;
}

MessageList sanitizeHistoryForResume(const MessageList &input) {
    MessageList messages = input;
    while (!messages.empty()) {
        const MessagePtr &last = messages.back();
        if (const auto *assistant = last->as<AssistantMessage>(); assistant && assistant->hasToolCalls()) {
            messages.pop_back();
            continue;
        }
        if (const auto *user = last->as<UserMessage>(); user && user->toolCallId) {
            messages.pop_back();
            continue;
        }
        break;
    }
    MessageList kept;
    for (const MessagePtr &message : messages) {
        if (const auto *assistant = message->as<AssistantMessage>()) {
            bool substance = false;
            for (const ContentBlock &block : assistant->contentBlocks) {
                if (const auto *text = block.as<TextBlock>(); text && !text->text.trimmed().isEmpty()) substance = true;
                if (const auto *thinking = block.as<ThinkingBlock>(); thinking && !thinking->thinking.trimmed().isEmpty()) substance = true;
                if (block.as<ToolUseBlock>()) substance = true;
            }
            if (!substance) continue;
        }
        kept.push_back(message);
    }
    return kept;
}

QCoro::Task<void> resumeAgentBackground(QString agentId, AgentEventSink onEvent, QString message,
                                        std::function<LocalAgentRunnerPtr()> runnerFactory, TaskRegistryPtr registry) {
    const auto finished = std::dynamic_pointer_cast<const LocalAgentTaskState>(registry->get(agentId));
    if (finished && finished->status == TaskStatus::Running) co_return;
    const SubagentDefinition definition = _resolveResumeDef(finished);
    LocalAgentRunnerPtr runner = runnerFactory();
    MessageList history = sanitizeHistoryForResume(readSidechainMessages(agentId, runner->userId, runner->projectId, runner->sessionId));
    history.push_back(std::make_shared<UserMessage>(message));
    runner->onEvent = onEvent;
    runner->shouldAvoidPermissionPrompts = true;

    QString outputFile = finished ? finished->outputFile : QString();
    if (outputFile.isEmpty()) {
        auto pathing = taskOutputPath(runner->userId, agentId);
        outputFile = co_await std::move(pathing);
    }
    auto state = newLocalAgentTaskState(definition.agentType, finished ? finished->description : QStringLiteral("(resumed)"), true,
                                        outputFile, message, agentId, finished ? finished->model : std::nullopt);
    registry->evictTask(agentId);
    registerAsyncAgent(registry, state);
    const QStringList tools = filterToolNamesForSubagent(definition.disallowedTools, definition.tools, runner->toolRegistry->toolNames(),
                                                         true, definition.source == SubagentSource::builtIn);
    LocalAgentRunOptions options;
    options.maxTurns = definition.maxTurns;
    options.resumedHistory = history;
    // A resumed sub-agent goes on with the model it was started with.
    options.model = resolveSkillModelOverride(finished ? finished->model : std::nullopt);
    if (definition.effort) options.effort = parseEffortValue(*definition.effort);
    const auto abort = state->abortController;
    options.isAborted = [abort] { return abort && abort->aborted; };
    options.onDrainPendingMessages = [agentId, registry] { return drainPendingMessages(agentId, registry); };
    options.onMessageAppend = [agentId, registry](const QString &text) { appendMessageToLocalAgent(agentId, text, registry); };
    options.onProgressUpdate = [agentId, registry](const AgentProgress &progress) { updateAgentProgress(agentId, progress, registry); };
    try {
        auto running = runner->run(agentId, tools, message, definition.getSystemPrompt(), options);
        const AgentToolResult result = co_await std::move(running);
        completeAgentTask(registry, result, agentId);
    } catch (const SubagentAbortedException &) {
    } catch (const std::exception &error) {
        failAgentTask(exceptionText(error), registry, agentId);
    } catch (...) {
        failAgentTask(QStringLiteral("Unknown error"), registry, agentId);
    }
    enqueueAgentNotification(registry, agentId);
}

}  // namespace tl
