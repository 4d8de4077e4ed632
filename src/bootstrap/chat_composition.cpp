/*
 * Turns one set of scope readers into the callbacks that the chat state, the conversation list and
 * the sidebar search run on. composeChatServices moves its inputs into one shared immutable object
 * that its closures hold, so they can outlive the call. Closures that reach into the scope ask
 * `alive` first and answer with an empty value once it is gone, and a coroutine that goes on using
 * the scope after a wait asks again, since a sign-out can fall in between. Assembly has an order:
 * the slash commands copy the shell mode context, and composeConversationListServices reads the
 * repository and user out of finished chat services.
 */
#include "bootstrap/chat_composition.h"

#include <QPointer>

#include "bootstrap/model_access.h"
#include "bootstrap/skill_registry_composition.h"
#include "bootstrap/slash_command_composition.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_conversation_titler.h"
#include "chat_session/cc_permission_updates.h"
#include "chat_session/cc_session_store_repository.h"
#include "prompts/skills/skill_registry.h"
#include "query/ai_service.h"
#include "services/api/cc_message_packer.h"
#include "services/api/open_ai_client.h"
#include "services/away_summary/away_summary.h"
#include "services/session_memory/session_memory.h"
#include "services/state/session_scope.h"
#include "services/sync/application/session_sync_service.h"
#include "services/sync/session_store/session_paths.h"
#include "services/sync/session_store/session_store.h"
#include "tasks/tasks_provider.h"
#include "tool_registry.h"
#include "utils/errors.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/log.h"
#include "utils/permissions/tl_permission_context.h"
#include "utils/settings/project_meta.h"
#include "utils/shell/shell_mode_runner.h"

namespace tl {

namespace {
using Inputs = std::shared_ptr<const ChatScopeInputs>;

/// The slash commands of a conversation, and the skills the composer offers beside them.
void addSlashCommands(const Inputs &in, ChatSessionServices &services) {
    SlashCommandWiring slash;
    slash.sessionScope = [in](const QString &id) -> std::shared_ptr<SessionScope> {
        return in->alive() ? in->sessionScope(id) : nullptr;
    };
    slash.projectId = in->projectIdOf;
    // An empty id becomes nullopt, so a command can tell "signed out" from a real user. The reader
    // itself answers with an empty id once the scope is gone, which is why `alive` is not asked
    // here.
    slash.userId = [in]() -> std::optional<QString> {
        const QString userId = in->userId();
        if (userId.isEmpty()) return std::nullopt;
        return userId;
    };
    slash.toolRegistry = [in](const QString &id) -> std::shared_ptr<ToolRegistry> {
        return in->alive() ? in->toolRegistry(id) : nullptr;
    };
    slash.permissionContext = [in](const QString &id) -> TlPermissionContext {
        if (!in->alive()) return TlPermissionContext{};
        return in->permissionContext(id);
    };
    // Copies the callback as it stands now, so composeChatServices has to set it before calling
    // this function; otherwise the runner would be given an empty function.
    slash.shellModeContext = services.shellModeContext;
    // "/name" also runs the conversation's skills (offered in the composer too), and each
    // use counts for their ranking.
    services.skillCommands = [in](QString id) -> CommandList {
        // The skill registry is looked up at each call, so skills that change later are offered
        // without composing the chat again. A conversation without a registry offers an empty
        // list.
        if (!in->alive()) return {};
        const std::shared_ptr<SkillRegistry> skills = in->skillRegistry(id);
        return skills ? skills->commands() : CommandList{};
    };
    // The composer and the runner get the same callback, so what is offered and what "/name" can
    // run come from one list.
    slash.skillCommands = services.skillCommands;
    slash.recordUsage = in->recordSkillUsage;
    slash.generateInsights = [in](QString id, std::shared_ptr<SessionCostAccumulator> cost) {
        // The insights inputs are read when the command runs, not when the runner is built, so
        // they describe the scope of that moment.
        return runInsightsForConversation(in->insights(), std::move(id), std::move(cost));
    };
    services.slashCommands = makeSlashCommandRunner(std::move(slash));
    // A command's `allowed-tools` are not asked again in this conversation.
    services.allowTools = [skills = in->skills](QString id, QStringList tools) {
        // The composer is held weakly and locked for each call: once it is gone the grant is
        // dropped without an error, and during the call the lock keeps it from being destroyed.
        if (const std::shared_ptr<SkillRegistryComposer> live = skills.lock()) live->allowTools(id, tools);
    };
}

/// The conversation's title, its away recap: one-off calls of the small fast model, counted in
/// the conversation's costs.
void addSmallModelWork(const Inputs &in, ChatSessionServices &services) {
    // The titler gets two readers instead of fixed objects: the clients are resolved anew for each
    // use, and the cost accumulator is found by conversation id. After sign-out it sees empty
    // clients and a null accumulator.
    services.titler = std::make_shared<ConversationTitler>(
        [in]() -> QCoro::Task<SmallFastChatClients> {
            if (!in->alive()) co_return SmallFastChatClients{};
            auto read = in->models()->smallFastChatClients();
            co_return co_await std::move(read);
        },
        [in](const QString &id) -> std::shared_ptr<SessionCostAccumulator> {
            if (!in->alive()) return nullptr;
            // While `alive` holds, the sessionScope reader has to give a non-null scope, because
            // the result is dereferenced at once.
            return in->sessionScope(id)->costAccumulator;
        });
    // Gives nullopt when no recap can be made: signed out, no small fast model, or no
    // OpenAI-compatible client. Only the client lookup is inside the try, so an exception from the
    // generation itself reaches the caller.
    services.awayRecap = [in](QString id, MessageList messages,
                              AbortSignalPtr signal) -> QCoro::Task<std::optional<QString>> {
        if (!in->alive()) co_return std::nullopt;
        SmallFastChatClients clients;
        try {
            auto read = in->models()->smallFastChatClients();
            clients = co_await std::move(read);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[away] no small fast model: ") + QString::fromUtf8(e.what()));
            co_return std::nullopt;
        }
        // Only the OpenAI-compatible client writes recaps.
        if (!in->alive() || !clients.openAi) co_return std::nullopt;
        auto packer = std::make_shared<DefaultMessagePacker>(false);
        // The cost and the client are kept as shared pointers in the coroutine frame because
        // generateAwaySummary takes raw pointers to both. Without these locals, a scope evicted
        // during the wait could free them while the request is still running.
        std::shared_ptr<SessionCostAccumulator> cost = in->sessionScope(id)->costAccumulator;
        std::shared_ptr<OpenAiClient> client = clients.openAi;
        auto generate = generateAwaySummary(
            cost.get(), std::move(messages), client.get(),
            [packer](MessageList m) { return packer->packOpenAi(std::move(m)); }, in->sessionMemory,
            in->projectIdOf(id), id, signal);
        co_return co_await std::move(generate);
    };
}

/// The list takes part in sending: a first message creates its conversation through it, and
/// every send touches the conversation in the list's memory bound.
void addConversationList(const Inputs &in, ChatSessionServices &services) {
    // Asks for the list at each call, so it is not built before one of the callbacks first needs
    // it. Null stands for signed out, and each callback below has its own answer to that.
    const auto list = [in]() -> DurevudChatsNotifier * { return in->alive() ? in->chatList() : nullptr; };
    services.createConversation = [list]() -> QCoro::Task<QString> {
        DurevudChatsNotifier *conversations = list();
        // Creating is the one list operation that throws without a user: the caller needs an id to
        // go on, while the other callbacks can do nothing or answer with nullopt.
        if (!conversations) throw StateError(QStringLiteral("Not authenticated — cannot create conversation."));
        auto create = conversations->createNew();
        const ConversationEntity entity = co_await std::move(create);
        co_return entity.id;
    };
    services.touchConversation = [list](QString id) {
        if (DurevudChatsNotifier *conversations = list()) conversations->touchConversation(id);
    };
    services.conversationWritten = [list](QString) {
        DurevudChatsNotifier *conversations = list();
        if (!conversations) return;
        // Started without being awaited, so the writer goes on at once and the refresh finishes on
        // its own. The list is passed as a parameter because parameters are moved into the
        // coroutine frame; a capture would live in this temporary closure, which is destroyed at
        // the end of the statement.
        [](QPointer<DurevudChatsNotifier> live) -> QCoro::Task<void> {
            if (!live) co_return;
            auto refresh = live->refreshFromStore();
            co_await std::move(refresh);
        }(conversations);
    };
    // The title as the list last read it: a new conversation reads "新对话" until the list is read
    // again. One not in that list (made since) is looked for once more in the list read again.
    services.conversationTitle = [list](QString id) -> QCoro::Task<std::optional<QString>> {
        // A QPointer, because the list can be destroyed while the refresh below is awaited;
        // `listed` then sees null and gives nullopt.
        QPointer<DurevudChatsNotifier> conversations = list();
        const auto listed = [&]() -> std::optional<QString> {
            if (conversations && conversations->value())
                for (const ConversationEntity &e : *conversations->value())
                    if (e.id == id) return e.title;
            return std::nullopt;
        };
        if (!conversations) co_return std::nullopt;
        // A listed title is answered without reading the store. Only a miss costs a refresh, and a
        // second miss ends in nullopt, not in another refresh.
        if (const auto title = listed()) co_return title;
        auto refresh = conversations->refreshFromStore();
        co_await std::move(refresh);
        co_return listed();
    };
    services.renameConversation = [list](QString id, QString title) -> QCoro::Task<void> {
        DurevudChatsNotifier *conversations = list();
        if (!conversations) co_return;
        auto rename = conversations->rename(id, title);
        co_await std::move(rename);
    };
}
}  // namespace

// Builds the chat's services once per signed-in scope. Most of the work is deferred into closures;
// what is read right here, such as the repository's user id, stays fixed for the life of the
// returned services.
ChatSessionServices composeChatServices(ChatScopeInputs inputs) {
    const Inputs in = std::make_shared<const ChatScopeInputs>(std::move(inputs));
    ChatSessionServices services;
    services.sessionStore = in->sessionStore;
    // Without a session store there is no repository either: `repository` stays unset, and
    // composeConversationListServices passes that on to the list.
    if (in->sessionStore) {
        if (in->sessionSync)
            services.repository = SessionStoreDurevudChatRepository::build(in->sessionStore, in->sessionSync, in->userId());
        else  // no local database: transcripts are written but not queued for upload
            services.repository = std::make_shared<SessionStoreDurevudChatRepository>(in->sessionStore, nullptr, in->userId());
    }
    services.aiService = [in](QString id) -> QCoro::Task<std::shared_ptr<AiService>> {
        if (!in->alive()) co_return std::shared_ptr<AiService>();
        auto compose = in->aiService(id);
        co_return co_await std::move(compose);
    };
    // Looks only at a service that is composed already, so asking for the queue does not start
    // composing one. Null means there is none yet, or the scope is gone.
    services.loadedCommandQueue = [in](QString id) -> std::shared_ptr<CommandQueue> {
        if (!in->alive()) return nullptr;
        const std::shared_ptr<AiService> service = in->loadedAiService(id);
        return service ? service->commandQueue() : nullptr;
    };
    services.chatEndpoint = [in](QString id) -> QCoro::Task<ChatEndpointPtr> {
        if (!in->alive()) co_return ChatEndpointPtr();
        auto resolve = in->models()->chatEndpoint(id);
        co_return co_await std::move(resolve);
    };
    services.sessionScope = [in](QString id) -> std::shared_ptr<SessionScope> {
        if (!in->alive()) return nullptr;
        return in->sessionScope(id);
    };
    services.toolRegistry = [in](QString id) -> std::shared_ptr<const ToolRegistry> {
        if (!in->alive()) return nullptr;
        return in->toolRegistry(id);
    };
    services.signedInUserId = in->signedInUserId;
    services.reloadPlugins = [in] {
        if (in->alive()) in->reloadPlugins();
    };
    services.activeProjectId = in->activeProjectId;
    services.permissionMode = [in](QString id) -> QCoro::Task<std::optional<PermissionMode>> {
        if (!in->alive()) co_return std::nullopt;
        co_return in->permissionContext(id).mode;
    };
    services.hydrateModel = [in](QString id, QString modelId) {
        if (in->alive()) in->models()->sessionModelId(id).hydrate(modelId);
    };
    // Carries the model picked under the null conversation id over to a new conversation. With no
    // such pick, or when the picked model is no longer enabled, nothing is selected for the new
    // id.
    services.inheritModel = [in](QString newId) -> QCoro::Task<void> {
        if (!in->alive()) co_return;
        const std::optional<QString> picked = in->models()->sessionModelId(QString()).state();
        if (!picked) co_return;
        auto read = in->models()->enabledModels();
        const std::vector<AiModel> enabled = co_await std::move(read);
        if (!in->alive()) co_return;
        for (const AiModel &model : enabled)
            if (model.id == *picked) {
                // Selecting needs the whole model entry while the pick holds only an id, hence the
                // walk through the enabled models. The first match ends the search.
                auto select = in->models()->select(newId, model);
                co_await std::move(select);
                co_return;
            }
    };
    // A std::exception from the set-up is logged and stops here, so the caller's await completes
    // normally and the conversation can go on without the set-up.
    services.setupConversation = [in](QString id, QString source) -> QCoro::Task<void> {
        if (!in->alive()) co_return;
        try {
            auto run = in->setupConversation(id, source);
            co_await std::move(run);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[chat] session set-up failed: ") + QString::fromUtf8(e.what()));
        }
    };
    services.shellModeContext = [in](QString id) -> ShellModeContext {
        ShellModeContext context;
        if (!in->alive()) return context;
        // The root is resolved once, when the context is made: rootPath keeps answering with this
        // value, or with nullopt when the project has no folder here. A caller that needs a newer
        // root has to ask for a new context.
        const QString root = in->projectRootOf(in->projectIdOf(id));
        context.rootPath = [root]() -> std::optional<QString> {
            if (root.isEmpty()) return std::nullopt;
            return root;
        };
        context.sessionId = id;
        context.onCwdChanged = cwdChangedHooks(in->hookDispatcher);
        return context;
    };
    services.toolResultsDir = [in](QString id) -> QString {
        if (!in->alive()) return QString();
        return SessionPaths::toolResultsDir(in->userId(), in->projectIdOf(id), id);
    };
    addSlashCommands(in, services);
    services.applyPermissionUpdate = makeChatPermissionUpdater(
        in->userSettings, in->settingsStore,
        [in](const QString &id) -> std::shared_ptr<SessionScope> { return in->alive() ? in->sessionScope(id) : nullptr; },
        in->userId);
    addSmallModelWork(in, services);
    addConversationList(in, services);
    return services;
}

// Call it with services that composeChatServices has already filled. `in` is only borrowed for the
// call, so the closures below copy the single readers they need and do not refer back to it.
ConversationListServices composeConversationListServices(const ChatScopeInputs &in, const ChatSessionServices &chat) {
    ConversationListServices s;
    s.repository = chat.repository;
    s.sessionStore = in.sessionStore;
    // The list reads the time from the store's own clock, so both go by one time source. Without a
    // store `nowUtc` stays unset.
    if (in.sessionStore) s.nowUtc = [clock = in.sessionStore->clock()] { return clock->now(); };
    s.signedInUserId = chat.signedInUserId;
    s.activeProjectId = [current = in.activeProjectId]() -> QCoro::Task<QString> { co_return current(); };
    s.currentProjectId = in.activeProjectId;
    s.hasProject = in.hasProject;
    // The QPointer turns null when the sync service is destroyed, and later calls then do nothing.
    // With no service at all, both callbacks stay unset, so the list can tell that nothing is
    // uploaded.
    if (QPointer<SessionSyncService> sync = in.sessionSync) {
        s.markDirty = [sync](QString id) -> QCoro::Task<void> {
            if (!sync) co_return;
            auto mark = sync->markDirty(id);
            co_await std::move(mark);
        };
        s.flushNow = [sync]() -> QCoro::Task<void> {
            if (!sync) co_return;
            auto flush = sync->flushNow();
            co_await std::move(flush);
        };
    }
    s.evictConversationScope = [alive = in.alive, evict = in.evictConversationScope](const QString &id) {
        if (alive()) evict(id);
    };
    // A conversation whose background tasks still run keeps its state: their results go into it.
    s.hasRunningTasks = hasRunningTasksFor;
    s.maxInMemory = in.maxConversations;
    return s;
}

// Without a store the returned function itself is empty, so a caller has to test it before
// calling. Otherwise the closure shares ownership of the store and keeps it alive as long as the
// search exists.
DurevudChatSearchController::Search composeChatSearch(std::shared_ptr<SessionStore> store) {
    if (!store) return {};
    return [store](QString query) -> QCoro::Task<std::vector<DurevudChatSearchHit>> {
        auto find = searchFullText(store, query);
        co_return co_await std::move(find);
    };
}

}  // namespace tl
