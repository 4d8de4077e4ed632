/*
 * Holds together what runs for one signed-in account: models, memory notes, conversations,
 * plugins, chats and sync, wired to one another through callbacks. The constructor builds and
 * connects the parts, start() sets them going with sync first, and dispose() saves what is
 * pending, sets the disposed flag and then takes the parts down. Many callbacks can outlive the
 * object, so they go through a QPointer and answer with nothing once it is gone. inputsFor()
 * gathers what one conversation's tools, permissions and agent service are composed from. The
 * destructor also covers a scope that was never disposed.
 */
#include "bootstrap/signed_in_scope.h"
#include "bootstrap/scheduled_prompts_wiring.h"
#include "bootstrap/signed_in_chats.h"
#include "bootstrap/signed_in_sync.h"

#include "bootstrap/skill_registry_composition.h"
#include "prompts/skills/skill_registry.h"

#include "utils/permissions/auto_mode_denials_store.h"
#include "bootstrap/hook_executor_composition.h"

#include <QDir>
#include <QPointer>

#include <qcoro/qcorotimer.h>

#include "bootstrap/after_turn_memory_composition.h"
#include "bootstrap/ai_settings_source.h"
#include "bootstrap/chat_composition.h"
#include "bootstrap/conversation_composition.h"
#include "bootstrap/conversation_hooks_composition.h"
#include "bootstrap/model_access.h"
#include "bootstrap/user_models_composition.h"
#include "bootstrap/user_sync_composition.h"
#include "bootstrap/sign_in_housekeeping.h"
#include "bootstrap/insights_composition.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_chat_transcript_writer.h"
#include "chat_session/cc_session_store_repository.h"
#include "chat_session/cc_conversation_titler.h"
#include "feature_flags.h"
#include "query/ai_service.h"
#include "services/api/custom_model_key_store.h"
#include "services/api/model_catalog_repository.h"
#include "services/billing/credits.h"
#include "services/mcp/mcp_manager_tool_source.h"
#include "services/mcp/mcp_providers.h"
#include "services/state/session_cost_accumulator.h"
#include "services/settings_sync/settings_layers.h"
#include "services/settings_sync/settings_store.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/settings_sync/user_settings_selectors.h"
#include "services/domain_data/inventory.h"
#include "services/image_cache/image_cache.h"
#include "services/sync/application/sync_scope.h"
#include "services/session_memory/session_memory.h"
#include "plugin_system/lsp_recommendation_board.h"
#include "services/prompt_suggestion/prompt_suggestion.h"
#include "services/state/auto_mode_checking.h"
#include "services/state/session_scope.h"
#include "services/state/state_staleness_tracker.h"
#include "services/supabase/backend_client.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "services/sync/application/session_sync_service.h"
#include "memdir/application/memory_providers.h"
#include "memdir/data/memory_local_data_source.h"
#include "memdir/sync/memory_sync_registry.h"
#include "services/sync/session_store/session_store.h"
#include "tool_registry.h"
#include "bootstrap/plugin_install_composition.h"
#include "bootstrap/plugin_maintenance_composition.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/settings/managed_settings.h"
#include "utils/settings/project_meta.h"
#include "utils/hooks/hook_providers.h"
#include "plugin_system/loaded_plugins_provider.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/json.h"
#include "services/sync/application/agent_memory_sync_service.h"
#include "services/sync/application/project_files_sync_service.h"
#include "utils/settings/user_settings.h"
#include "utils/project/instruction_paths.h"
#include "utils/log.h"
#include "utils/settings/project_path_store.h"

namespace tl {

namespace {
// The scope's enabled plugins for whoever reads them later: none once its provider is gone.
UserPluginsReader pluginsReaderOf(QPointer<SignedInScope> guard) {
    // The provider is looked up at each read and not captured, so one that is deleted at sign-out
    // or not started yet gives an empty list instead of a dangling pointer.
    return [guard](const QString &userId) {
        LoadedPluginsProvider *plugins = guard ? guard->plugins() : nullptr;
        return plugins ? plugins->pluginsOf(userId) : QList<LoadedPlugin>();
    };
}

// What the scope's sub-compositions read of it. Each reader goes through a guard: a hook, a
// scheduled prompt or an MCP configuration that runs after sign-out finds nothing.

UserHookInputs userHookInputsOf(SignedInScope &owner) {
    // In this set alive() is what looks at isDisposed(); the other readers test whether the object
    // still exists. A caller that must stop at sign-out, and not just at destruction, has to ask
    // alive() first.
    QPointer<SignedInScope> guard(&owner);
    UserHookInputs in;
    in.alive = [guard] { return guard && !guard->isDisposed(); };
    in.models = [guard]() -> ModelAccess * { return guard ? &guard->models() : nullptr; };
    in.userId = [guard] { return guard ? guard->userId() : QString(); };
    in.projectIdOf = [guard](const QString &conversationId) { return guard ? guard->projectIdOf(conversationId) : QString(); };
    in.projectRootOf = [guard](const QString &projectId) { return guard ? guard->projectRootOf(projectId) : QString(); };
    in.sessionScope = [guard](const QString &conversationId) {
        return guard ? guard->sessionScope(conversationId) : std::shared_ptr<SessionScope>();
    };
    in.toolRegistry = [guard](const QString &conversationId) {
        return guard ? guard->toolRegistry(conversationId) : std::shared_ptr<ToolRegistry>();
    };
    in.settings = [guard]() -> AiSettingsSource * { return guard ? guard->settings() : nullptr; };
    // Has to be a callback: the constructor calls this function while the dispatcher is still
    // being built, so a copy taken here would be null. The skill composer below can be copied
    // because it is already made in the initialiser list.
    in.hookDispatcher = [guard] { return guard ? guard->hookDispatcher() : HookDispatcherPtr(); };
    in.skills = owner.skillComposer();
    return in;
}

ScheduledPromptsInputs scheduledPromptsInputsOf(SignedInScope &owner) {
    QPointer<SignedInScope> guard(&owner);
    ScheduledPromptsInputs in;
    in.userId = owner.userId();
    in.chats = [guard]() -> DurevudChatProviders * { return guard && !guard->isDisposed() ? guard->chats() : nullptr; };
    return in;
}

InsightsScopeInputs insightsScopeInputsOf(QPointer<SignedInScope> guard) {
    // The session store is taken once, at this call, and stays empty when the scope is already
    // disposed. The models are looked up at each use instead, because the pointer belongs to the
    // scope and must not be kept past it.
    InsightsScopeInputs in;
    if (guard && !guard->isDisposed()) in.sessions = guard->config().sessionStore;
    in.models = [guard]() -> ModelAccess * { return guard && !guard->isDisposed() ? &guard->models() : nullptr; };
    return in;
}

// Declared ahead because the constructor's callbacks use it. The definition stands in the second
// unnamed namespace further down, which is the same namespace within this translation unit.
ConversationInputs inputsFor(SignedInScope &owner, const QString &conversationId, const std::shared_ptr<SessionScope> &scope);
}  // namespace

SignedInScope::SignedInScope(SignedInScopeConfig config, QObject *parent)
    : QObject(parent),
      _config(std::move(config)),
      _sessionMemory(std::make_shared<SessionMemory>()),
      _streams(std::make_unique<SignedInStreams>(SignedInStreamsInputs{_config.client, _config.userId}, this)),
      _autoModeChecking(std::make_unique<AutoModeCheckingState>()),
      _skills(std::make_shared<SkillRegistryComposer>(pluginsReaderOf(this))) {
    // Images under the backend (its storage's links) come from our own service, which may run on loopback.
    if (_config.client) TolvaneImageCacheManager::setTrustedBackend(QUrl(_config.client->config().url));
    UserModels models =
        composeUserModels({_config.client, _config.userId, _config.settings, _config.catalogue, _config.sessionStore});
    _keys = std::move(models.keys);
    _customModels = std::move(models.customModels);
    _ledger = std::move(models.ledger);
    // Replaces the catalogue given in the configuration, so whoever reads it through config()
    // later gets the one that came out of this composition.
    _config.catalogue = std::move(models.catalogue);
    _models = std::move(models.models);
    _hub = std::make_unique<StateStalenessHub>();
    // Held weakly by the device id callback below: the memory providers do not keep the store
    // alive, and once it is gone the device id reads as an empty string.
    std::weak_ptr<SessionStore> sessions = _config.sessionStore;
    // Memory notes sync once the user's sync has started; until then changes stay local.
    _memorySync = std::make_shared<MemorySyncRegistry>(_config.userId, _config.client,
                                                       [this](const QString &projectId) -> std::shared_ptr<MemoryRepository> {
                                                           // The registry and the memory providers need each
                                                           // other. The registry is built first and reaches
                                                           // _memory through this callback, which gives null
                                                           // until _memory is assigned below; the way back uses
                                                           // a weak pointer, so the providers do not keep the
                                                           // registry alive.
                                                           return _memory ? _memory->repository(projectId) : nullptr;
                                                       });
    std::weak_ptr<MemorySyncRegistry> memorySync = _memorySync;
    _memory = std::make_unique<MemoryProviders>(_config.userId, [sessions]() -> QCoro::Task<QString> {
        // The locked pointer lives in the coroutine's frame and keeps the store alive until the
        // read has finished, even if the scope lets go of it in the meantime.
        const std::shared_ptr<SessionStore> store = sessions.lock();
        if (!store) co_return QString();
        auto reading = store->deviceId();
        co_return co_await std::move(reading);
    }, [memorySync](const QString &projectId) -> std::shared_ptr<MemorySyncHook> {
        const auto registry = memorySync.lock();
        return registry ? registry->hookFor(projectId) : nullptr;
    });
    // The dispatcher finds a conversation's tools for hook conditions.
    // Through a guard: a turn still running at sign-out holds the dispatcher past the scope.
    _hookDispatcher = buildHookDispatcher([guard = QPointer<SignedInScope>(this)](const QString &sessionId) -> std::optional<HookToolResolver> {
        // composedToolRegistry() looks without composing, so a hook for a conversation that has no
        // registry gets no resolver and does not cause one to be built. _conversations is assigned
        // further down in this constructor, hence its own null check.
        const std::shared_ptr<ToolRegistry> registry = guard && guard->_conversations ? guard->_conversations->composedToolRegistry(sessionId) : nullptr;
        if (!registry) return std::nullopt;
        // Weak, because toolRegistry() replaces a conversation's registry when its domain tools'
        // key changes. A resolver made for the old one does not keep it alive, and finds no tools
        // once the last turn using it has let go.
        std::weak_ptr<ToolRegistry> weak = registry;
        return HookToolResolver([weak](const QString &name) -> std::optional<HookToolInfo> {
            const auto registry = weak.lock();
            const AiToolPtr tool = registry ? registry->lookup(name) : nullptr;
            if (!tool) return std::nullopt;
            return HookToolInfo{tool->name(), [tool](const Json &input) { return tool->getPath(input); }};
        });
    }, userHookExecutors(userHookInputsOf(*this)));
    QPointer<SignedInScope> guard(this);
    // Shared by the conversations and the chats. It turns false as soon as dispose() sets the
    // flag; from then on SignedInConversations refuses to create or hand out a conversation by
    // throwing a StateError, and a composition under way ends without a service.
    const auto alive = [guard] { return guard && !guard->isDisposed(); };
    SignedInConversationsInputs conversations;
    conversations.userId = _config.userId;
    conversations.maxConversations = _config.maxConversations;
    conversations.alive = alive;
    // The hub, the models and the memory providers are passed as raw pointers, so they have to be
    // built before this point and must not be replaced while _conversations is in use.
    conversations.hub = _hub.get();
    conversations.sessionStore = _config.sessionStore;
    conversations.models = _models.get();
    conversations.memory = _memory.get();
    conversations.hookDispatcher = _hookDispatcher;
    conversations.sessionMemory = _sessionMemory;
    // These callbacks capture the scope directly, since it owns _conversations and the coroutines
    // there check their own guard after a wait before they come back here. The plugin callbacks
    // below use the guarded pointer.
    conversations.projectIdOf = [this](const QString &conversationId) { return projectIdOf(conversationId); };
    conversations.projectRootOf = [this](const QString &projectId) { return projectRootOf(projectId); };
    conversations.inputsFor = [this](const QString &conversationId, const std::shared_ptr<SessionScope> &scope) {
        return inputsFor(*this, conversationId, scope);
    };
    conversations.conversationHooks = [this](QString projectId) { return conversationHooks(std::move(projectId)); };
    conversations.dropChat = [this](const QString &conversationId) {
        // Null while there are no chat providers, and then there is no chat state to drop.
        if (DurevudChatProviders *chats = _chats->builtChats()) chats->evict(conversationId);
    };
    conversations.evicted = [this](const QString &conversationId) { Q_EMIT conversationEvicted(conversationId); };
    _conversations = std::make_unique<SignedInConversations>(std::move(conversations));
    SignedInPluginsInputs plugins;
    plugins.userId = _config.userId;
    plugins.settingsReader = _config.settingsReader;
    plugins.userSettings = _config.userSettings;
    plugins.activeProjectId = [guard] { return guard ? guard->activeProjectId() : kDefaultSandboxId; };
    plugins.activeProjectSettings = [guard]() -> ProjectSettingsHolder * {
        // The holder is looked up at each call because the active project can change;
        // setActiveProjectId() makes the plugins load again, and that load then finds the new
        // project's settings.
        return guard ? guard->projectSettings(guard->activeProjectId()) : nullptr;
    };
    plugins.projectRootOf = [guard](const QString &projectId) { return guard ? guard->projectRootOf(projectId) : QString(); };
    plugins.skills = _skills;
    plugins.startMcp = _config.startMcp;
    _plugins = std::make_unique<SignedInPlugins>(std::move(plugins), this);
    _chats = std::make_unique<SignedInChats>(
        SignedInChatsInputs{[this] { return chatInputs(); }, _config.sessionStore, alive,
                            [guard](const QSet<QString> &ended) {
                                // Counterpart of turnHeld in startSync(): there sync asks whether
                                // a conversation's turn is still held, here it is told that the
                                // turn ended. Sync may be missing altogether, or be running
                                // without a session service, so both steps are checked.
                                SyncScope *sync = guard && !guard->isDisposed() ? guard->sync() : nullptr;
                                if (SessionSyncService *sessions = sync ? sync->sessionSync() : nullptr)
                                    for (const QString &id : ended) sessions->turnEnded(id);
                            }},
        this);
    // start() arms the timer and dispose() stops it, so a scope that ends before the delay is over
    // runs no cleanup.
    _cleanupTimer.setSingleShot(true);
    connect(&_cleanupTimer, &QTimer::timeout, this, [this] {
        if (_disposed || _config.userId.isEmpty()) return;
        const std::shared_ptr<SessionMetadataCache> cache = _config.sessionStore ? _config.sessionStore->metadataCache() : nullptr;
        // sessionSync is read when the timer fires and not when it is connected, because
        // startSync() may have filled it in since the constructor ran.
        runSessionCleanup(_config.userId, cache, _config.sessionSync, _config.delayedCleanup);
    });
}

// Also runs after a completed dispose(), so the steps here must bear being done twice. By then the
// plugin pointers are null, and resetting the empty _sync does nothing.
SignedInScope::~SignedInScope() {
    // Never disposed: nothing that outlives the scope reads plugin values of this account, nor
    // its device id, and no conversation may reach the MCP manager once it is gone.
    _plugins->detach();
    forgetMemoryDeviceState();
    if (_memorySync) _memorySync->detach();
    _sync.reset();
    _cleanupTimer.stop();
    _skills->updateWatchRoots(QString(), QString());  // signed out: no skill folders to watch
    _streams->dispose();
    // Hooks fired outside a turn (a "cd", a watched file) must not reach a scope that is gone.
    unbindHookDispatcher(_hookDispatcher);
}

std::shared_ptr<void> SignedInScope::friendChatLifetime() const { return _sync ? _sync->friendChatLifetime() : nullptr; }

// This and the accessors around it return null before start() has built the sync, when the
// configuration has it switched off, and after dispose(). The raw pointers end with _sync, so ask
// again at each use and do not store them.
SyncScope *SignedInScope::sync() const { return _sync ? _sync->scope() : nullptr; }

FriendChatSyncService *SignedInScope::friendChatSync() const { return _sync ? _sync->friendChatSync() : nullptr; }

FriendAttachmentRemoteDataSource *SignedInScope::friendAttachments() const {
    return _sync ? _sync->friendAttachments() : nullptr;
}

orchard::OrchardViews *SignedInScope::orchard() const { return _sync ? _sync->orchard() : nullptr; }

std::shared_ptr<ScheduleRepository> SignedInScope::genericSchedules() {
    // Looks at the flag as well as at _sync: dispose() sets the flag first and then waits for the
    // plugins to stop before it resets _sync. During that wait no repository is handed out any
    // more.
    return _disposed || !_sync ? nullptr : _sync->genericSchedules();
}

std::shared_ptr<PhotoRepository> SignedInScope::photos() { return _disposed || !_sync ? nullptr : _sync->photos(); }

void SignedInScope::start() {
    // A disposed scope cannot be started again. Nothing below is waited for, so start() may return
    // before feature flags, settings, hooks and plugins have arrived.
    if (_disposed) return;
    if (_config.client) {
        validateCurrentSessionUser(QPointer<BackendClient>(_config.client));
        reportAnalyticsOnce(QPointer<BackendClient>(_config.client), _config.userId);
    }
    startSync();  // first: the chat services built below upload through it
    followHooksSettings(this, _config.userSettings, _config.settings);
    // The user id is a parameter and not a capture: it is copied into the coroutine's frame and
    // stays valid after this temporary lambda is gone. An error from the flag update ends here and
    // does not disturb the rest of the start.
    [](QString userId) -> QCoro::Task<void> {
        try {
            co_await onFeatureFlagsAuthChanged(userId);
        } catch (...) {
        }
    }(_config.userId);
    _streams->start();
    _cleanupTimer.start(_config.cleanupDelayMs);
    startScheduledPrompts(scheduledPromptsInputsOf(*this));
    if (_config.legacyPreferences && _config.userSettings)
        migrateLegacyPreferences([guard = QPointer<SignedInScope>(this)] { return guard && !guard->isDisposed(); },
                                 _config.userSettings, _config.legacyPreferences);
    // Conversations set up before the user's settings arrived get their hooks when they do.
    if (_config.userSettings)
        _config.userSettings->selectors()->follow(this, [](const UserSettings *s) { return s != nullptr; }, [this] {
            // The notification can come more than once. The flag is set before the load begins, so
            // a second one arriving during the load does not start another, and the hooks are
            // served at most once per scope.
            if (_disposed || !_config.settingsReader || !_config.settingsReader() || _pendingHooksServed) return;
            _pendingHooksServed = true;
            [](QPointer<SignedInScope> self) -> QCoro::Task<void> {
                // An empty conversation id resolves to the active project. The scope can be signed
                // out or destroyed while the hooks load, so self is checked again after the wait
                // before anything is announced.
                auto collecting = self->conversationHooks(self->projectIdOf(QString()));
                const std::optional<HooksSettings> hooks = co_await std::move(collecting);
                if (self && !self->isDisposed() && hooks) onHooksSettingsAvailable(*hooks);
            }(this);
        });
    _plugins->start();
    if (_config.pluginMaintenance) startPluginSignInJobs({_config.userId, _config.settingsReader, _config.activeProjectId, _config.pluginToast});
}

void SignedInScope::startSync() {
    // The test for an existing _sync makes a second call harmless: replacing it would end services
    // to which others already hold pointers.
    if (!_config.startSync || !_config.client || _sync) return;
    QPointer<SignedInScope> guard(this);
    SignedInSyncInputs in;
    in.client = _config.client;
    in.userId = _config.userId;
    in.settingsReader = _config.settingsReader;
    in.userSettings = _config.userSettings;
    in.sessionStore = _config.sessionStore;
    // The scope's own upload of the conversations (one given in the configuration stays theirs).
    in.syncSessions = !_config.sessionSync;
    in.hub = _hub.get();
    in.memorySync = _memorySync;
    in.alive = [guard] { return guard && !guard->isDisposed(); };
    in.turnHeld = [guard](const QString &id) {
        DurevudChatProviders *chats = guard ? guard->_chats->builtChats() : nullptr;
        return chats && chats->holdsTurn(id);
    };
    in.sessionsPulled = [guard](const QStringList &ids) {
        if (guard && !guard->isDisposed()) guard->_chats->showPulled(ids);
    };
    in.auxiliaryModel = [guard]() -> QCoro::Task<std::optional<AiModel>> {
        if (!guard || guard->isDisposed()) co_return std::nullopt;
        co_return co_await guard->models().smallFastModel();
    };
    in.sessionCost = [guard](const QString &conversationId) -> SessionCostAccumulator * {
        if (!guard || guard->isDisposed()) return nullptr;
        // Asking about a conversation that is not open creates its scope, with costLoaded still
        // false. What sync spends on it is then added to the totals in its file and does not
        // replace them, as fileSessionCost() explains. The raw pointer must not be kept past the
        // conversation's eviction.
        return guard->sessionScope(conversationId)->costAccumulator.get();
    };
    _sync = std::make_unique<SignedInSync>(std::move(in));
    // Adopts the upload service that sync made. When the configuration gave one, syncSessions was
    // false, and a null answer here leaves the given one in place.
    if (SessionSyncService *sessions = _sync->scope()->sessionSync()) _config.sessionSync = sessions;
    if (ProjectFilesSyncService *files = _sync->scope()->projectFiles())
        connect(files, &ProjectFilesSyncService::conflictKept, this, &SignedInScope::tellFileConflict);
}

void SignedInScope::noteQueuedFileEdit(const QString &projectId, const QString &ownerId, const QString &path,
                                       const QString &conversationId) {
    // Remembers which conversation made an edit that could not be sent yet. The key is the file,
    // so a later edit replaces the earlier entry: if conversation A and then B change the same
    // file while it is queued, a conflict is reported to B. Edits without a conversation are not
    // recorded.
    if (!conversationId.isEmpty()) _queuedFileEdits.insert({ownerId, projectId, path}, conversationId);
}

void SignedInScope::tellFileConflict(const QString &projectId, const QString &ownerId, const QString &path, const QString &copyPath) {
    const QString text = conflictCopyNotice(path, copyPath);
    logLine(QStringLiteral("[sync/project-files] ") + projectId + QStringLiteral(": ") + text);
    // take() also removes the entry, so a queued edit leads to one notice in its conversation; a
    // further conflict on that file goes to the general notice unless another edit was queued. The
    // general notice is used as well when the scope is disposed or has no chat providers.
    const QString conversationId = _queuedFileEdits.take({ownerId, projectId, path});
    DurevudChatProviders *chats = _disposed || conversationId.isEmpty() ? nullptr : _chats->builtChats();
    if (!chats) {
        if (_config.notice) _config.notice(text);
        return;
    }
    auto note = std::make_shared<SystemMessage>(SystemSubtype::informational);
    note->content = text;
    // An open conversation shows it at once; a closed one finds it in its transcript when opened.
    if (chats->hasController(conversationId)) chats->controller(conversationId)->appendMessage(note);
    else if (const auto &repository = chats->services().repository)
        ChatTranscriptWriter::loggedWrite(repository->appendMessages(conversationId, {note}));
}

QCoro::Task<void> SignedInScope::dispose() {
    if (_disposed) co_return;
    // An answer still streaming is kept as the answer cut off where the quit (or sign-out) found
    // it, before the turns end with the scope.
    if (DurevudChatProviders *chats = _chats->builtChats())
        for (const QString &id : chats->activeTurns())
            if (chats->hasController(id))
                if (DurevudChatSessionController *controller = chats->controller(id)) controller->keepPartialAnswerThroughExit();
    // A settings change still waiting for its debounce is written now, beside the conversations.
    auto settingsSaved = std::make_shared<bool>(false);
    // Runs as a coroutine of its own, so the messages and uploads below go ahead beside it.
    // Completion comes back through a shared flag, because the save may still be running when this
    // function has stopped waiting for it.
    if (UserSettingsController *settings = _config.userSettings ? _config.userSettings->controller() : nullptr)
        [](QPointer<UserSettingsController> controller, std::shared_ptr<bool> done) -> QCoro::Task<void> {
            try {
                if (controller) co_await controller->flush();
            } catch (const std::exception &e) {
                // After this failure the flag is still set, so the wait further down ends at once
                // and does not run to its limit.
                logLine(QStringLiteral("[auth-scope] saving the settings before the exit failed: ") + QString::fromUtf8(e.what()));
            }
            *done = true;
        }(settings, settingsSaved);
    else
        *settingsSaved = true;
    // Messages the disk refused are tried once more before they go with the program; what it
    // still refuses is marked as not saved at the next start.
    if (const std::shared_ptr<SessionStore> store = _config.sessionStore) {
        QPointer<SignedInScope> self(this);
        auto write = store->writeUnwritten();
        if (!co_await std::move(write)) logLine(QStringLiteral("[auth-scope] some messages could not be written before the exit"));
        // During the wait the scope can be destroyed or another dispose() can get ahead. self has
        // to be tested first, since _disposed is a member and can be read only while the object
        // exists.
        if (!self || _disposed) co_return;
    }
    // Changed conversations go up before the user's services end, within a short limit; what
    // does not make it stays queued for the next start.
    if (_sync) {
        QPointer<SignedInScope> self(this);
        auto flush = _sync->scope()->flushChats(std::chrono::milliseconds(_config.exitFlushLimitMs));
        co_await std::move(flush);
        if (!self || _disposed) co_return;
    }
    {
        QPointer<SignedInScope> self(this);
        // Used as a clock: the loop looks every 10 ms whether the save is done or the time is up,
        // so a limit of 2000 means at most about 200 sleeps. The time starts here, after the
        // upload, which has a limit of the same length; if both are used up, the two waits
        // together take twice exitFlushLimitMs.
        QTimer limit;
        limit.setSingleShot(true);
        limit.start(_config.exitFlushLimitMs);
        while (!*settingsSaved && limit.isActive()) co_await QCoro::sleepFor(std::chrono::milliseconds(10));
        if (!self || _disposed) co_return;
    }
    // Waited for here because the evictions at the end file the costs again without waiting.
    // Filing twice does not count twice: a cost that was read from its file is written whole, and
    // one that was not is reset once it has been added to the stored totals.
    auto save = saveSessionCosts();
    co_await std::move(save);
    // The turning point: alive() is false from here on, projectSettings() gives null and
    // compositions still under way are dropped. What needs a working scope therefore has to be
    // done above this line.
    _disposed = true;
    _cleanupTimer.stop();
    forgetMemoryDeviceState();
    stopScheduledPrompts(_config.userId);
    auto stopping = _plugins->dispose();
    co_await std::move(stopping);
    if (_memorySync) _memorySync->detach();
    if (_sync) {
        // Cleared if it is the service adopted in startSync(), which ends with _sync. One given in
        // the configuration is a different pointer and stays.
        if (_config.sessionSync == _sync->scope()->sessionSync()) _config.sessionSync = nullptr;
        _sync->dispose();
    }
    _streams->dispose();
    // sync() gives null from here on, so callbacks that still run while the chats and
    // conversations are taken down find no service to call.
    _sync.reset();
    _chats->dispose();
    // liveIds() returns a list of its own, which the loop depends on: evict() erases from the
    // table the ids came from.
    for (const QString &id : _conversations->liveIds()) _conversations->evict(id);
}

bool SignedInScope::hasActiveTimers() const {
    // The timer that dispose() waits on is local to it and does not count here.
    return _cleanupTimer.isActive() || _streams->isActive() || _chats->listRefreshing();
}

ProjectSettingsHolder *SignedInScope::projectSettings(const QString &projectId) {
    if (_disposed || !_config.settingsStore || projectId.isEmpty()) return nullptr;
    // One holder per project, made at the first request and then reused, so callers share it along
    // with its watches. Switching to another project and back gives the same holder again.
    if (ProjectSettingsHolder *holder = _projectSettings.value(projectId)) return holder;
    // The project's rows are watched like the user's own, so a change made on another device
    // reaches the open conversations without a local edit.
    TableWatchRegistry *watches = _config.userSettings ? _config.userSettings->watches() : nullptr;
    auto *holder = new ProjectSettingsHolder(projectId, _config.userSettings, _config.settingsStore, watches, managedSettings(), this);
    _projectSettings.insert(projectId, holder);
    return holder;
}

QString SignedInScope::activeProjectId() const {
    return _config.activeProjectId.isEmpty() ? kDefaultSandboxId : _config.activeProjectId;
}

void SignedInScope::setActiveProjectId(const QString &projectId) {
    const QString id = projectId.isEmpty() ? kDefaultSandboxId : projectId;
    // Compared after an empty id has been mapped to the sandbox on both sides. With nothing
    // configured, a switch to an empty id compares equal and does nothing: no plugins load and no
    // signal is sent.
    if (_disposed || id == activeProjectId()) return;
    // Stored before the calls below, because the plugins and servers they refresh read the active
    // project through activeProjectId().
    _config.activeProjectId = id;
    // What reads the active project when it runs follows by itself; what loaded for the last
    // one loads again.
    _conversations->recompose(QString());  // the composer's conversation is composed for the new project when next asked
    _plugins->followActiveProject();
    _skills->updateWatchRoots(_config.userId, id);
    // Sent last, so listeners run when the plugins, the MCP servers and the skill folders have
    // already been told of the new project.
    Q_EMIT activeProjectChanged(id);
}

QString SignedInScope::projectIdOf(const QString &conversationId) const {
    // A conversation stays in the project it was started in, whichever project is active now.
    if (!conversationId.isEmpty() && _config.sessionStore)
        if (const std::optional<QString> known = _config.sessionStore->knownProjectOf(conversationId); known && !known->isEmpty())
            return *known;
    // Reached for the empty id of the composer's conversation, and for a conversation whose
    // project the store does not know or has recorded as empty. SignedInConversations::aiService()
    // waits for the store's lookup before it composes, so that a project known from the synced
    // summaries is used and not the active one.
    return activeProjectId();
}

QString SignedInScope::projectRootOf(const QString &projectId) const {
    // The configured function decides alone, even when it returns an empty path. After it come the
    // path stored for the project and the sandbox folder for the default project; any other
    // project has no root here and gives an empty string.
    if (_config.projectRootFor) return _config.projectRootFor(projectId);
    const auto paths = _config.projectPaths ? _config.projectPaths->lookup(projectId) : std::nullopt;
    if (paths && !paths->rootPath.isEmpty()) return paths->rootPath;
    // The sandbox every new user starts in works in the user's own sandbox folder, as the
    // project list resolves it; without it a new user's shell commands had no directory.
    if (projectId == kDefaultSandboxId) {
        const QString sandbox = FileToolsSandbox::sandboxPath(_config.userId);
        // Creates missing parent folders too and leaves an existing folder as it is, so repeating
        // it at each lookup does no harm.
        QDir().mkpath(sandbox);
        return sandbox;
    }
    return QString();
}

namespace {
// The guard is taken by value and so lives in this coroutine's own frame; the lambda that called
// it may be gone while the clients are being resolved.
QCoro::Task<SmallFastChatClients> smallFastClientsOf(QPointer<SignedInScope> owner) {
    if (!owner || owner->isDisposed()) co_return SmallFastChatClients{};
    auto resolving = owner->models().smallFastChatClients();
    co_return co_await std::move(resolving);
}

/// What the after-turn memory producers of the user's conversations use.
std::shared_ptr<const AfterTurnMemoryServices> afterTurnMemoryServicesOf(SignedInScope &owner) {
    auto services = std::make_shared<AfterTurnMemoryServices>();
    QPointer<SignedInScope> guard(&owner);
    services->client = owner.config().client;
    services->sessionStore = owner.config().sessionStore;
    // The services object is shared and can outlast the sync that dispose() resets, so the
    // database and the generic sync are looked up at each use. Client and session store are taken
    // once.
    services->database = [guard]() -> LocalDatabase * {
        return guard && !guard->isDisposed() && guard->sync() ? guard->sync()->database() : nullptr;
    };
    services->genericSync = [guard]() -> GenericSyncService * {
        return guard && !guard->isDisposed() && guard->sync() ? guard->sync()->generic() : nullptr;
    };
    services->smallFastChatClients = [guard] { return smallFastClientsOf(guard); };
    return services;
}

ConversationInputs inputsFor(SignedInScope &owner, const QString &conversationId, const std::shared_ptr<SessionScope> &scope) {
    QPointer<InventorySummary> inventory = owner.inventory();
    // Values that hold for the composition are copied, while what may change or vanish during a
    // conversation becomes a callback. chatInputs() also calls this function just to read
    // permissions or skills, so whatever is added here runs more often than once per composition.
    ConversationInputs in;
    in.conversationId = conversationId;
    in.userId = owner.userId();
    // Resolved once, and the callbacks below that capture it stay with this project when the user
    // switches. The composer's conversation has no project of its own, which is why
    // setActiveProjectId() has it composed again.
    in.projectId = owner.projectIdOf(conversationId);
    in.projectRoot = owner.projectRootOf(in.projectId);
    in.projectPaths = owner.config().projectPaths;
    in.additionalWorkingDirectories = [store = in.projectPaths, projectId = in.projectId] {
        // Read from the store at each call, so a folder added to the project counts without
        // composing the conversation again.
        const std::optional<ProjectPaths> paths = store ? store->lookup(projectId) : std::nullopt;
        return paths ? paths->additionalDirs : QStringList();
    };
    in.scope = scope;
    in.skills = owner.skillComposer();
    in.recordSkillUsage = owner.config().recordSkillUsage;
    in.searchEngine = owner.config().searchEngine;
    in.lspRecommendations = owner.config().lspRecommendations;
    in.promptSuggestions = owner.config().promptSuggestions;
    QPointer<SignedInScope> live(&owner);
    in.projects = owner.config().projects;
    in.activeProjectId = [live] { return live ? live->activeProjectId() : kDefaultSandboxId; };
    in.switchProject = owner.config().switchProject;
    ModelAccess *models = &owner.models();
    in.currentEndpoint = [models, conversationId] { return models->currentEndpoint(conversationId); };
    in.smallFastModel = [models] { return models->smallFastModel(); };
    in.inventorySummary = [inventory]() -> std::optional<QString> { return inventory ? inventory->line() : std::nullopt; };
    in.workEnvironmentText = owner.config().workEnvironmentText;
    in.onAutoModeDenial = [denials = QPointer<AutoModeDenialsStore>(owner.config().autoModeDenials)](const AutoModeDenial &denial) {
        // The store is held through a QPointer; once it is gone a denial is dropped and the turn
        // goes on.
        if (denials) denials->record(denial);
    };
    in.onAutoModeChecking = [checking = QPointer<AutoModeCheckingState>(&owner.autoModeChecking()), conversationId](bool on) {
        if (checking) checking->set(conversationId, on);
    };
    QPointer<SignedInScope> guard(&owner);
    in.policyPermissionRules = [guard] { return managedPermissionRules(guard ? guard->managedSettings() : Json::object()); };
    in.projectPermissionRules = [guard, projectId = in.projectId]() -> PermissionRuleSet {
        // The rules are read at each call, so changed project settings apply to a conversation
        // that is already composed. Without a holder, as after disposal, the project contributes
        // an empty rule set.
        ProjectSettingsHolder *holder = guard ? guard->projectSettings(projectId) : nullptr;
        const std::optional<PermissionsSettings> permissions = holder ? holder->permissions() : std::nullopt;
        return permissions ? permissions->rules() : PermissionRuleSet();
    };
    in.currentUserId = [guard]() -> QString { return guard && !guard->isDisposed() ? guard->userId() : QString(); };
    in.mcpTools = [guard, given = owner.config().mcpTools]() -> std::shared_ptr<McpManagerToolSource> {
        // A tool source from the configuration takes precedence over the scope's own MCP manager
        // and is returned without looking at the scope, so it is still offered after sign-out. The
        // scope's own is not.
        if (given) return given;
        McpProviders *mcp = guard && !guard->isDisposed() ? guard->mcp() : nullptr;
        return mcp ? mcp->toolSource() : nullptr;
    };
    in.userEmail = [client = QPointer<BackendClient>(owner.config().client)]() -> std::optional<QString> {
        // Taken from the session at the time of asking. A session that has ended and an empty
        // address both count as no address.
        const std::optional<AuthSession> session = client ? client->currentSession() : std::nullopt;
        if (!session || session->user.email.isEmpty()) return std::nullopt;
        return session->user.email;
    };
    AiSettingsSource *settings = owner.settings();
    in.defaultPermissionMode = [settings] { return settings ? settings->defaultPermissionMode() : PermissionMode::defaultMode; };
    in.hookDispatcher = owner.hookDispatcher();
    in.plugins = pluginsReaderOf(guard);
    in.settings = settings;
    in.settingsReader = owner.config().settingsReader;
    in.settingsUpdater = owner.config().settingsUpdater;
    in.maxIterations = owner.maxIterations();
    in.memoryService = owner.memory().service(in.projectId);
    in.sessionMemory = owner.sessionMemory();
    // Instruction files the agent writes or deletes reach the backend through the user's sync.
    in.pushProjectFile = [guard, conversationId](QString path, QString projectId,
                                                 QString ownerId) -> QCoro::Task<std::optional<QString>> {
        ProjectFilesSyncService *files = guard && guard->sync() ? guard->sync()->projectFiles() : nullptr;
        if (!files) co_return std::nullopt;
        // An empty owner id stands for the user's own project; any other goes through the shared
        // upload, which takes the owner before the project. The answer is the path of a conflict
        // copy if the upload made one, and none otherwise, also when no sync is running.
        auto pushing = ownerId.isEmpty() ? files->pushFile(path, projectId) : files->pushSharedFile(path, ownerId, projectId);
        const ProjectFilesSyncService::Pushed pushed = co_await std::move(pushing);
        // An edit that was not sent can meet its conflict later, when nobody waits for this result
        // any more. The note lets tellFileConflict() find the conversation then. The guard is
        // tested again because the scope may have gone during the upload.
        if (!pushed.sent && guard) guard->noteQueuedFileEdit(projectId, ownerId, path, conversationId);
        if (!pushed.conflictCopy) co_return std::nullopt;
        co_return pushed.conflictCopy->path;
    };
    in.deleteProjectFile = [guard](QString path, QString projectId, QString ownerId) -> QCoro::Task<std::optional<QString>> {
        ProjectFilesSyncService *files = guard && guard->sync() ? guard->sync()->projectFiles() : nullptr;
        if (!files) co_return std::nullopt;
        if (ownerId.isEmpty()) co_await files->deleteFile(std::move(path), std::move(projectId));
        else co_await files->deleteSharedFile(std::move(path), std::move(ownerId), std::move(projectId));
        // Same result type as the upload step, but a deletion reports no conflict copy, so the
        // answer is none whether or not a sync was running.
        co_return std::nullopt;
    };
    // So do the memory files of sub-agents.
    const auto agentMemory = [guard]() -> std::shared_ptr<AgentMemorySyncService> {
        return guard && guard->sync() ? guard->sync()->agentMemory() : nullptr;
    };
    // The flag tells the two steps apart: false for the upload, true for the deletion. Both get
    // the lookup and not the service itself, so they find none once sync has ended.
    in.pushAgentMemoryFile = agentMemoryFileStep(agentMemory, false);
    in.deleteAgentMemoryFile = agentMemoryFileStep(agentMemory, true);
    PluginInstalledHostInputs pluginHost{owner.userId(), in.projectId, owner.config().settingsReader,
                                         owner.config().settingsUpdater, owner.config().settingsStore, {}};
    // Must be set before onPluginInstalled is made below: that lambda copies pluginHost, and a
    // later assignment would not reach the copy.
    pluginHost.reloadPlugins = [guard, projectId = in.projectId] {
        if (!guard || guard->isDisposed() || !guard->chats()) return;
        // A plugin enabled in the project's layers loads once its effective settings are read again.
        if (ProjectSettingsHolder *project = guard->projectSettings(projectId)) project->recompute();
        if (const auto &reload = guard->chats()->services().reloadPlugins) reload();
    };
    in.onPluginInstalled = [pluginHost](QString pluginId, QString scope) { return enableInstalledPlugin(pluginHost, pluginId, scope); };
    if (owner.config().afterTurnMemory) in.afterTurnMemory = afterTurnMemoryServicesOf(owner);
    // toolRegistry() compares the key of these domain tools at the start of a turn and composes a
    // new registry when it differs. Without domain tools the key stays empty, so the first
    // registry is kept until recompose() or eviction.
    if (owner.config().domainTools) in.domainTools = owner.config().domainTools(owner);
    return in;
}
}  // namespace

ChatScopeInputs SignedInScope::chatInputs() {
    QPointer<SignedInScope> guard(this);
    ChatScopeInputs in;
    // SignedInChats gets this function as a callback, so the configuration is read when the chats
    // ask for it. sessionSync is by then the service adopted in startSync(), provided start() has
    // run, and that is why sync has to come first there.
    in.sessionStore = _config.sessionStore;
    in.sessionSync = _config.sessionSync;
    in.userSettings = _config.userSettings;
    in.settingsStore = _config.settingsStore;
    in.skills = _skills;
    in.sessionMemory = _sessionMemory;
    in.recordSkillUsage = _config.recordSkillUsage;
    in.hookDispatcher = _hookDispatcher;
    in.maxConversations = _config.maxConversations;
    in.alive = [guard] { return guard && !guard->isDisposed(); };
    in.userId = [guard] { return guard ? guard->userId() : QString(); };
    in.signedInUserId = [guard]() -> std::optional<QString> {
        if (!guard || guard->isDisposed()) return std::nullopt;
        // With a client its current session decides, and that may name nobody or another user than
        // the scope's. The scope's own id is used when there is no client, and an empty one counts
        // as not signed in.
        if (guard->_config.client) return guard->_config.client->currentUserId();
        if (guard->userId().isEmpty()) return std::nullopt;
        return guard->userId();
    };
    in.models = [guard]() -> ModelAccess * { return guard ? &guard->models() : nullptr; };
    in.activeProjectId = [guard]() -> QString { return guard ? guard->activeProjectId() : kDefaultSandboxId; };
    in.projectIdOf = [guard](const QString &id) { return guard ? guard->projectIdOf(id) : QString(); };
    in.projectRootOf = [guard](const QString &projectId) { return guard ? guard->projectRootOf(projectId) : QString(); };
    in.hasProject = [guard](const QString &projectId) {
        // A project without a folder on this device still counts while it is the active one; any
        // other needs a root.
        return guard && (!guard->projectRootOf(projectId).isEmpty() || projectId == guard->activeProjectId());
    };
    in.sessionScope = [guard](const QString &id) { return guard ? guard->sessionScope(id) : nullptr; };
    in.toolRegistry = [guard](const QString &id) { return guard ? guard->toolRegistry(id) : nullptr; };
    in.aiService = [guard](QString id) -> QCoro::Task<std::shared_ptr<AiService>> {
        if (!guard) co_return std::shared_ptr<AiService>();
        // A null service has several causes that the caller cannot tell apart: the scope is gone,
        // there is no chat endpoint, or the conversation was evicted or signed out while it was
        // being composed.
        auto compose = guard->aiService(id);
        co_return co_await std::move(compose);
    };
    in.loadedAiService = [guard](const QString &id) {
        return guard ? guard->_conversations->composedAiService(id) : nullptr;
    };
    in.permissionContext = [guard](const QString &id) -> TlPermissionContext {
        if (!guard) return TlPermissionContext{};
        // Built from fresh inputs at each call, so the mode and the rules are the current ones and
        // no agent service has to exist yet. Asking creates the conversation's scope if it has
        // none.
        return buildSessionPermissionContext(inputsFor(*guard, id, guard->sessionScope(id)));
    };
    in.skillRegistry = [guard](const QString &id) -> std::shared_ptr<SkillRegistry> {
        if (!guard) return nullptr;
        return guard->skills().registryFor(skillInputsOf(inputsFor(*guard, id, guard->sessionScope(id))));
    };
    in.setupConversation = [guard](QString id, QString source) -> QCoro::Task<void> {
        if (!guard) co_return;
        auto run = guard->setupConversation(id, source);
        co_await std::move(run);
    };
    in.evictConversationScope = [guard](const QString &id) {
        if (guard) guard->evictConversationScope(id);
    };
    in.reloadPlugins = [guard] {
        // The other end of pluginHost.reloadPlugins in inputsFor(), which gets here through the
        // chat services once it has had the project's settings read again.
        if (guard) guard->_plugins->reload();
    };
    in.insights = [guard] { return insightsScopeInputsOf(guard); };
    in.chatList = [guard]() -> DurevudChatsNotifier * { return guard ? guard->chatList() : nullptr; };
    return in;
}

DurevudChatProviders *SignedInScope::chats() { return _chats->chats(); }

DurevudChatsNotifier *SignedInScope::chatList() { return _chats->chatList(); }

DurevudChatSearchController *SignedInScope::chatSearch() { return _chats->chatSearch(); }

const Json &SignedInScope::managedSettings() {
    // Loaded at the first request and kept as long as the scope, so a change to the managed
    // settings counts for the next scope and not for this one. When nothing could be loaded an
    // empty object is kept, which also prevents further attempts. The returned reference stays
    // valid because the value is not assigned again.
    if (!_managedSettings) _managedSettings = loadManagedFileSettings().value_or(Json::object());
    return *_managedSettings;
}

QCoro::Task<std::optional<HooksSettings>> SignedInScope::conversationHooks(QString projectId) {
    ConversationHooksInputs in;
    in.userId = _config.userId;
    in.settingsReader = _config.settingsReader;
    in.settings = _config.settings;
    in.settingsStore = _config.settingsStore;
    in.managedSettings = [this]() -> const Json & { return managedSettings(); };
    // Not a coroutine itself: it passes on the task of loadConversationHooks(), and both arguments
    // are moved so that nothing in that task refers to this function's locals. Settings and stores
    // are taken from the configuration at the time of the call.
    return loadConversationHooks(std::move(in), std::move(projectId));
}

}  // namespace tl
