// The parts of the session controller that local slash commands and hooks reach: compaction of
// the conversation for "/compact", the command call context of a turn, and the questions that
// command hooks put to the user while they run.
#include <QPointer>

#include <qcoro/qcorosignal.h>

#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_hook_prompt_gate.h"
#include "query/ai_service.h"
#include "services/compact/auto_compactor.h"
#include "services/compact/compaction_result.h"
#include "services/compact/compactor.h"
#include "services/compact/context_usage.h"
#include "services/compact/microcompactor.h"
#include "services/compact/session_memory_compaction.h"
#include "services/state/read_file_state.h"
#include "services/state/session_scope.h"
#include "types/command.h"
#include "utils/log.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tl {

namespace {

/// The hook question handler installed on the agent service: asks through the controller while
/// it lives, and answers none at once when it is gone (nobody could answer).
QCoro::Task<std::optional<QString>> localAskThroughController(QPointer<DurevudChatSessionController> controller,
                                                              HookPromptRequest request) {
    if (!controller || !controller->mounted()) co_return std::nullopt;
    auto ask = controller->handleHookPrompt(std::move(request));
    co_return co_await std::move(ask);
}

QCoro::Task<std::shared_ptr<const CompactionResult>> localCompactThroughController(
    QPointer<DurevudChatSessionController> controller, MessageList messages, QString instructions) {
    if (!controller) throw ChatServiceUnavailableException(QStringLiteral("Compaction is not available for this conversation."));
    auto run = controller->compactConversation(std::move(messages), std::move(instructions));
    co_return co_await std::move(run);
}

QCoro::Task<std::shared_ptr<const ContextUsageData>> localContextUsageThroughController(
    QPointer<DurevudChatSessionController> controller, MessageList messages) {
    if (!controller) co_return std::shared_ptr<const ContextUsageData>();
    auto run = controller->analyzeContextUsage(std::move(messages));
    co_return co_await std::move(run);
}

QCoro::Task<QString> localReloadPluginsThroughController(QPointer<DurevudChatSessionController> controller) {
    if (!controller) co_return QStringLiteral("未登录，无法重载插件");
    co_return controller->reloadPlugins();
}

bool localIsCompactCommand(const Message &m) {
    const auto *u = m.as<UserMessage>();
    if (!u || u->toolCallId) return false;
    QString text = u->content;
    while (!text.isEmpty() && text.front().isSpace()) text.remove(0, 1);
    return text.startsWith(QLatin1String("/compact"));
}

}  // namespace

HookPromptCallback chatHookPromptHandler(DurevudChatSessionController *controller) {
    QPointer<DurevudChatSessionController> guard(controller);
    return [guard](HookPromptRequest request) { return localAskThroughController(guard, std::move(request)); };
}

// ---------------------------------------------------------------------------------------------
// Hook questions

QCoro::Task<std::optional<QString>> DurevudChatSessionController::handleHookPrompt(HookPromptRequest request) {
    if (_disposed) co_return std::nullopt;
    QPointer<DurevudChatSessionController> self(this);
    // Questions asked together are shown one after another, in the order they came.
    std::shared_ptr<HookPromptGate> previous = _hookPromptChainTail;
    auto link = std::make_shared<HookPromptGate>();
    _hookPromptChainTail = link;
    if (previous && !previous->isSettled()) co_await qCoro(previous.get(), &HookPromptGate::settled);
    if (!self || _disposed) {
        link->settle();
        co_return std::nullopt;
    }
    std::optional<QString> answer;
    try {
        auto ask = _askHookPromptOnce(std::move(request));
        answer = co_await std::move(ask);
    } catch (...) {
        link->settle();
        throw;
    }
    link->settle();
    co_return answer;
}

QCoro::Task<std::optional<QString>> DurevudChatSessionController::_askHookPromptOnce(HookPromptRequest request) {
    QPointer<DurevudChatSessionController> self(this);
    auto gate = std::make_shared<HookPromptGate>();
    _hookPromptGate = gate;
    publish({.hookPrompt = std::make_shared<const HookPromptRequest>(std::move(request))});
    if (!gate->isSettled()) co_await qCoro(gate.get(), &HookPromptGate::settled);
    if (self) {
        if (_hookPromptGate == gate) _hookPromptGate.reset();
        if (!_disposed) publish({.clearHookPrompt = true});
    }
    co_return gate->answer();
}

void DurevudChatSessionController::answerHookPrompt(std::optional<QString> answer) {
    if (_hookPromptGate && !_hookPromptGate->isSettled()) _hookPromptGate->settle(std::move(answer));
}

void DurevudChatSessionController::_settleHookPrompts() {
    // A disposed controller can show no question: the hooks waiting on one go on without an
    // answer rather than wait forever.
    if (_hookPromptGate) _hookPromptGate->settle();
    if (_hookPromptChainTail) _hookPromptChainTail->settle();
}

// ---------------------------------------------------------------------------------------------
// Local commands

CommandCallContext DurevudChatSessionController::commandCallContext(std::shared_ptr<MessageList> working) {
    QPointer<DurevudChatSessionController> self(this);
    CommandCallContext context;
    if (working) context.messages = *working;
    std::shared_ptr<SessionScope> scope =
        _ref->services().sessionScope ? _ref->services().sessionScope(_conversationId) : nullptr;
    std::weak_ptr<SessionScope> weakScope = scope;
    context.readFilePaths = [weakScope]() -> QStringList {
        const std::shared_ptr<SessionScope> s = weakScope.lock();
        return s && s->readFileState ? s->readFileState->keys() : QStringList();
    };
    context.compact = [self, working](const QString &instructions) {
        return localCompactThroughController(self, working ? *working : MessageList{}, instructions);
    };
    if (scope) context.costAccumulator = scope->costAccumulator;
    context.analyzeContextUsage = [self, working]() {
        return localContextUsageThroughController(self, working ? *working : MessageList{});
    };
    context.reloadPlugins = [self]() { return localReloadPluginsThroughController(self); };
    return context;
}

QCoro::Task<std::shared_ptr<const ContextUsageData>> DurevudChatSessionController::analyzeContextUsage(
    MessageList messages) {
    // Without a chat model there is no window to measure against: no report.
    std::shared_ptr<AiService> service;
    try {
        auto require = _requireService(_conversationId);
        service = co_await std::move(require);
    } catch (const ChatServiceUnavailableException &) {
        co_return std::shared_ptr<const ContextUsageData>();
    }
    if (!service) co_return std::shared_ptr<const ContextUsageData>();
    auto analyze = service->analyzeContextUsage(std::move(messages));
    co_return co_await std::move(analyze);
}

QString DurevudChatSessionController::reloadPlugins() {
    const std::optional<QString> user =
        _ref->services().signedInUserId ? _ref->services().signedInUserId() : std::optional<QString>();
    if (!user) return QStringLiteral("未登录，无法重载插件");
    if (_ref->services().reloadPlugins) _ref->services().reloadPlugins();
    return QStringLiteral("插件已重载");
}

QCoro::Task<std::shared_ptr<const CompactionResult>> DurevudChatSessionController::compactConversation(
    MessageList messages, QString instructions) {
    auto require = _requireService(_conversationId);
    std::shared_ptr<AiService> service = co_await std::move(require);
    const AiServiceConfig &config = service->config();
    if (!config.compactor)
        throw ChatServiceUnavailableException(QStringLiteral("Compaction is not available for this conversation."));

    // The command itself is not part of what is compacted.
    if (!messages.empty() && localIsCompactCommand(*messages.back())) messages.pop_back();
    const qint64 tokens = config.autoCompactor ? config.autoCompactor->estimator().estimateMessages(messages) : 0;
    const QString sessionId = _conversationId;

    if (instructions.trimmed().isEmpty()) {
        MessageList tail;
        for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
            const auto *system = (*it)->as<SystemMessage>();
            if (system && system->subtype == SystemSubtype::compactBoundary) break;
            tail.insert(tail.begin(), *it);
        }
        const QString projectId = config.projectIdProvider ? config.projectIdProvider() : QString();
        auto memory = trySessionMemoryCompaction(config.sessionMemory, config.hookDispatcher, config.hookRegistryRef, tail,
                                                 projectId.isEmpty() ? std::nullopt : std::optional<QString>(projectId),
                                                 sessionId, QStringLiteral("manual"));
        std::optional<CompactionResult> fromMemory = co_await std::move(memory);
        if (fromMemory) co_return std::make_shared<const CompactionResult>(std::move(*fromMemory));
    }

    if (service->microcompactor) service->microcompactor->clearOldToolResults(messages);
    // The summariser takes no instructions of the user's yet; the summary covers the whole
    // history either way.
    auto compact = config.compactor->compactConversation(messages, config.hookDispatcher, config.hookRegistryRef, false,
                                                         tokens, config.readFileState.get(), sessionId, config.skills.get());
    CompactionResult result = co_await std::move(compact);
    co_return std::make_shared<const CompactionResult>(std::move(result));
}

}  // namespace tl

#pragma GCC diagnostic pop
