#include "bootstrap/signed_in_conversations.h"

#include <QPointer>

#include "bootstrap/conversation_composition.h"
#include "bootstrap/model_access.h"
#include "bootstrap/session_setup.h"
#include "memdir/application/memory_providers.h"
#include "query/ai_service.h"
#include "services/session_memory/session_memory.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_cost_store.h"
#include "services/state/session_scope.h"
#include "services/state/state_staleness_tracker.h"
#include "services/sync/session_store/session_store.h"
#include "tasks/tasks_provider.h"
#include "tool_registry.h"
#include "utils/errors.h"
#include "utils/file_history.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/log.h"

namespace tl {

namespace {
// Holds the cost figures until they are filed: the conversation's scope may be gone by then.
// A cost never read from its file (the conversation was not opened in this scope, yet something
// ran for it) holds only what was spent since: it is added to the stored totals, which writing
// it alone would replace.
QCoro::Task<void> fileSessionCost(std::shared_ptr<SessionCostAccumulator> cost, QString conversationId, QString userId,
                                  bool loaded) {
    try {
        if (loaded) {
            co_await tl::saveSessionCost(*cost, conversationId, userId);
            co_return;
        }
        if (cost->isEmpty()) co_return;
        auto read = readSessionCost(conversationId, userId);
        const std::shared_ptr<SessionCostAccumulator> stored = co_await std::move(read);
        SessionCostAccumulator total = stored ? *stored : SessionCostAccumulator();
        const SessionCostAccumulator filed = *cost;
        total.add(filed);
        // What is filed now is in the file's totals: the scope counts on from nothing, so that
        // filing it again (the window hidden, then closed) or opening the conversation, which
        // adds the scope's figures to the file's, does not count it twice.
        cost->reset();
        try {
            co_await tl::saveSessionCost(total, conversationId, userId);
        } catch (...) {
            cost->add(filed);  // not filed after all: still to be
            throw;
        }
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[auth-scope] saving the cost of ") + conversationId + QStringLiteral(" failed: ") +
                QString::fromUtf8(e.what()));
    }
}
}  // namespace

SignedInConversations::SignedInConversations(SignedInConversationsInputs inputs, QObject *parent)
    : QObject(parent), _in(std::move(inputs)) {}

SignedInConversations::Conversation &SignedInConversations::conversation(const QString &conversationId) {
    if (!alive()) throw StateError(QStringLiteral("The signed-in scope was disposed"));
    Conversation &entry = _conversations[conversationId];
    if (!entry.scope) {
        entry.scope = createSessionScope(_in.hub->trackerFor(conversationId));
        entry.generation = ++_nextGeneration;
        // The file history names its backups after the conversation and keys files by the
        // project's root; without these no backup can be taken, so no rewind restores files.
        if (entry.scope->fileHistory) {
            entry.scope->fileHistory->sessionId = conversationId;
            const QString root = _in.projectRootOf(_in.projectIdOf(conversationId));
            if (!root.isEmpty()) entry.scope->fileHistory->projectRoot = root;
        }
    }
    return entry;
}

std::shared_ptr<SessionScope> SignedInConversations::sessionScope(const QString &conversationId) {
    return conversation(conversationId).scope;
}

std::shared_ptr<ToolRegistry> SignedInConversations::toolRegistry(const QString &conversationId) {
    Conversation &entry = conversation(conversationId);
    const ConversationInputs in = _in.inputsFor(conversationId, entry.scope);
    const QString key = in.domainTools.key ? in.domainTools.key() : QString();
    if (entry.registry && entry.registryKey == key) return entry.registry;
    // Built from scratch: the old registry stays with a turn that is still running on it.
    std::shared_ptr<ToolRegistry> registry = composeToolRegistry(in);
    Conversation &fresh = conversation(conversationId);
    fresh.registry = registry;
    fresh.registryKey = key;
    if (fresh.service) {
        installToolHooks(in, *registry);
        fresh.service->replaceToolRegistry(registry);
    }
    return registry;
}

std::shared_ptr<ToolRegistry> SignedInConversations::composedToolRegistry(const QString &conversationId) const {
    return _conversations.value(conversationId).registry;
}

std::shared_ptr<AiService> SignedInConversations::composedAiService(const QString &conversationId) const {
    return _conversations.value(conversationId).service;
}

void SignedInConversations::recompose(const QString &conversationId) {
    if (const auto it = _conversations.find(conversationId); it != _conversations.end()) {
        it->registry.reset();
        it->service.reset();
    }
}

bool SignedInConversations::stillComposing(const QString &conversationId, quint64 generation) const {
    return alive() && _conversations.contains(conversationId) && _conversations.value(conversationId).generation == generation;
}

QCoro::Task<std::shared_ptr<AiService>> SignedInConversations::aiService(QString conversationId) {
    // This coroutine keeps no reference into the conversation table across its statements.
    const quint64 generation = conversation(conversationId).generation;
    if (std::shared_ptr<AiService> existing = composedAiService(conversationId)) {
        toolRegistry(conversationId);  // each turn starts with the tools its settings offer
        co_return existing;
    }
    QPointer<SignedInConversations> guard(this);
    auto resolve = _in.models->chatEndpoint(conversationId);
    const ChatEndpointPtr endpoint = co_await std::move(resolve);
    // Evicted or signed out meanwhile: this composition no longer counts.
    if (!guard || !stillComposing(conversationId, generation)) co_return std::shared_ptr<AiService>();
    if (!endpoint) co_return std::shared_ptr<AiService>();
    if (std::shared_ptr<AiService> existing = composedAiService(conversationId)) co_return existing;
    // The conversation's project is known before its tools are: a conversation this device only
    // knows from the synced summaries is found there.
    if (const std::shared_ptr<SessionStore> store = _in.sessionStore; store && !conversationId.isEmpty()) {
        auto lookup = store->projectIdFor(conversationId);
        co_await std::move(lookup);
        if (!guard || !stillComposing(conversationId, generation)) co_return std::shared_ptr<AiService>();
    }
    // The machine is known before the prompt and tools are built, so notes are scoped to it.
    auto identify = _in.memory->ensureDeviceIdentity(_in.projectIdOf(conversationId));
    co_await std::move(identify);
    if (!guard || !stillComposing(conversationId, generation)) co_return std::shared_ptr<AiService>();
    if (std::shared_ptr<AiService> existing = composedAiService(conversationId)) co_return existing;
    std::shared_ptr<ToolRegistry> registry = toolRegistry(conversationId);
    std::shared_ptr<AiService> service =
        composeAiService(_in.inputsFor(conversationId, _conversations.value(conversationId).scope), registry);
    _conversations[conversationId].service = service;
    co_return service;
}

QCoro::Task<void> SignedInConversations::setupConversation(QString conversationId, QString source,
                                                           std::function<void(const QString &sessionId)> onCrashDetected) {
    _lastSetUp = conversationId;
    QPointer<SignedInConversations> guard(this);
    // The first turn may be sent while the hooks still load: it waits for this set-up from the
    // start, or its UserPromptSubmit hooks would find none registered for the conversation.
    expectSessionStartHooks(conversationId);
    std::optional<HooksSettings> hooks;
    try {
        auto collecting = _in.conversationHooks(_in.projectIdOf(conversationId));
        hooks = co_await std::move(collecting);
    } catch (...) {
        settleSessionStartHooks(conversationId);
        throw;
    }
    if (!guard || !alive()) {
        settleSessionStartHooks(conversationId);
        co_return;
    }
    SetupArgs args;
    Conversation &entry = conversation(conversationId);
    args.cost = entry.scope->costAccumulator;
    args.reloadCost = !entry.costLoaded;
    entry.costLoaded = true;
    args.hooks = hooks;
    args.projectId = _in.projectIdOf(conversationId);
    args.sessionId = conversationId;
    args.source = source;
    args.userId = _in.userId;
    args.hookDispatcher = _in.hookDispatcher;
    args.onCrashDetected = std::move(onCrashDetected);
    auto run = setup(std::move(args));
    co_await std::move(run);
}

QCoro::Task<void> SignedInConversations::resumeConversation(QString conversationId,
                                                            std::function<void(const QString &sessionId)> onCrashDetected) {
    if (!alive() || conversationId.isEmpty() || conversationId == _lastSetUp) co_return;
    auto run = setupConversation(conversationId, QStringLiteral("resume"), std::move(onCrashDetected));
    co_await std::move(run);
}

void SignedInConversations::evict(const QString &conversationId) {
    const auto it = _conversations.find(conversationId);
    if (it != _conversations.end()) {
        // The cost figures are filed before the scope that holds them goes.
        if (!_in.userId.isEmpty() && !conversationId.isEmpty() && it->scope && it->scope->costAccumulator)
            fileSessionCost(it->scope->costAccumulator, conversationId, _in.userId, it->costLoaded);
        if (it->scope) it->scope->dispose();
        _conversations.erase(it);
        _in.hub->evict(conversationId);
    }
    _recent.removeAll(conversationId);
    if (_lastSetUp == conversationId) _lastSetUp.clear();
    if (_in.dropChat) _in.dropChat(conversationId);
    evictSessionHooks(conversationId);
    // The notes worker registered at composition holds the conversation's model caller and files.
    _in.sessionMemory->forgetConversation(conversationId);
    // Eviction only picks conversations without running tasks: what is left are finished records.
    disposeTasksFor(conversationId);
    if (_in.evicted) _in.evicted(conversationId);
}

void SignedInConversations::noteUsed(const QString &conversationId, const QString &currentId,
                                     const std::function<bool(const QString &)> &isBusy) {
    _recent.removeAll(conversationId);
    _recent.append(conversationId);
    if (_recent.size() <= _in.maxConversations) return;
    for (const QString &candidate : QStringList(_recent)) {
        if (candidate == currentId || (isBusy && isBusy(candidate))) continue;
        evict(candidate);
        return;  // at most one per check
    }
}

QStringList SignedInConversations::liveIds() const { return _conversations.keys(); }

QCoro::Task<void> SignedInConversations::saveSessionCost(QString conversationId) {
    if (_in.userId.isEmpty() || conversationId.isEmpty()) co_return;
    const auto it = _conversations.constFind(conversationId);
    if (it == _conversations.constEnd() || !it->scope || !it->scope->costAccumulator) co_return;
    auto save = fileSessionCost(it->scope->costAccumulator, conversationId, _in.userId, it->costLoaded);
    co_await std::move(save);
}

QCoro::Task<void> SignedInConversations::saveSessionCosts() {
    const QStringList ids = liveIds();
    for (const QString &id : ids) {
        auto save = saveSessionCost(id);
        co_await std::move(save);
    }
}

}  // namespace tl
