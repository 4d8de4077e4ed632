#pragma once
// Everything that belongs to one signed-in user, created at sign-in and disposed at sign-out so
// that no state of that user survives it: the model catalogue and custom models (keys in secure
// storage), the credits, the staleness hub, the hook dispatcher, the open conversations, the
// plugins and MCP servers, the live streams, the sync and the chat.
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "bootstrap/domain_tools_input.h"
#include "bootstrap/plugin_maintenance_composition.h"
#include "bootstrap/signed_in_conversations.h"
#include "bootstrap/signed_in_plugins.h"
#include "bootstrap/signed_in_streams.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_dispatcher.h"
#include "utils/json.h"
#include "utils/settings/project_meta.h"

namespace tl {
namespace orchard {
class OrchardViews;
}

class AiService;
class SignedInScope;
class AiSettingsSource;
class AutoModeCheckingState;
class BackendClient;
class BalanceStream;
class ProfileStream;
class InventorySummary;
class ScheduleRepository;
class PhotoRepository;
class BillingLedgerRepository;
class CustomModelKeyStore;
class CustomModelRepository;
class DurevudChatProviders;
class DurevudChatsNotifier;
class DurevudChatSearchController;
class FriendAttachmentRemoteDataSource;
class FriendChatSyncService;
class LoadedPluginsProvider;
class PluginOptionSnapshots;
class SessionMemory;
class SessionStore;
class SessionSyncService;
class SettingsStore;
class UserSettingsScope;
class MemoryProviders;
class Preferences;
class AutoModeDenialsStore;
class McpManagerToolSource;
class McpProviders;
class ProjectSettingsHolder;
struct ChatScopeInputs;
class MemorySyncRegistry;
class ModelAccess;
class ModelCatalogSource;
class StateStalenessHub;
class LspRecommendationBoard;
class ProjectPathStore;
class PromptSuggestionStore;
class SearchEngine;
class SignedInChats;
class SignedInSync;
class SkillRegistryComposer;
class SyncScope;
class ToolRegistry;
struct SessionScope;
struct UserSettings;
using UserSettingsPtr = std::shared_ptr<const UserSettings>;

struct SignedInScopeConfig {
    /// The backend client (none: no backend; the catalogue must then be given).
    BackendClient *client = nullptr;
    QString userId;
    AiSettingsSource *settings = nullptr;
    /// The user's settings document and its controller's update, for the settings tool (unset:
    /// the tool answers that the settings are not loaded).
    std::function<UserSettingsPtr()> settingsReader;
    std::function<UserSettingsPtr(const std::function<UserSettingsPtr(const UserSettingsPtr &)> &)> settingsUpdater;
    /// Where "always allow" answers store their rules: the user's settings and the project
    /// layers (none: answers that need them report an error).
    UserSettingsScope *userSettings = nullptr;
    std::shared_ptr<SettingsStore> settingsStore;
    /// The device's preferences, whose legacy keys move into the user's settings once they have
    /// loaded after the sign-in (none: nothing moves).
    Preferences *legacyPreferences = nullptr;
    /// Default: the backend's catalogue and the user's custom models.
    std::shared_ptr<ModelCatalogSource> catalogue;
    /// The active project at sign-in (the coding workspace's choice); `setActiveProjectId`
    /// follows later switches. The composer's conversation and new conversations belong to it.
    QString activeProjectId = QStringLiteral("default-sandbox");
    /// The user's projects (project inference, the switch-project tool; unset: the projects
    /// this device has folders for) and the switch to another one (unset: nothing switches).
    std::function<QList<ProjectMeta>()> projects;
    std::function<QCoro::Task<void>(QString projectId)> switchProject;
    /// Each project's folders on this device, read at every use (none: no project has one).
    const ProjectPathStore *projectPaths = nullptr;
    /// A project's root folder on this device; default: `projectPaths`.
    std::function<QString(const QString &projectId)> projectRootFor;
    /// The user's chat sessions (none: the chat reads and writes nothing).
    std::shared_ptr<SessionStore> sessionStore;
    /// Their upload and pull; unset, the user's sync (`startSync`) provides it.
    SessionSyncService *sessionSync = nullptr;
    /// How long signing out or quitting waits for the changed conversations' upload.
    int exitFlushLimitMs = 1500;
    int cleanupDelayMs = 600000;
    /// Run once, `cleanupDelayMs` after sign-in, after the clean-up of the user's old
    /// transcripts (temporary chat images, for example).
    std::function<QCoro::Task<void>()> delayedCleanup;
    int maxConversations = 10;
    /// Starts the user's cloud sync (local database, sync controller, realtime watches) at
    /// sign-in; off for compositions that bring their own.
    bool startSync = false;
    /// Connects the MCP servers of the user and the active project at sign-in and offers their
    /// tools to every conversation; off for compositions that bring their own.
    bool startMcp = false;
    /// MCP servers the caller connected itself, which the conversations use in place of the
    /// scope's own MCP client (none: the scope's own, when `startMcp`).
    std::shared_ptr<McpManagerToolSource> mcpTools;
    /// An iteration cap for every turn (test tools only; user conversations have none).
    std::optional<int> maxIterations;
    /// Runs the background memory producers after each turn (memory and episode extraction,
    /// consolidation). On in the application; off for compositions whose scripted models answer
    /// only the turns they script.
    bool afterTurnMemory = false;
    /// At sign-in, after sync started: sweeps unused plugin versions and updates marketplaces
    /// and plugins in the background. On in the application.
    bool pluginMaintenance = false;
    /// The work environment's text for the agent's environment (unset: nothing deployed).
    std::function<std::optional<QString>()> workEnvironmentText;
    /// Where the conversations record their auto-mode denials (none: not recorded).
    AutoModeDenialsStore *autoModeDenials = nullptr;
    /// Where plugin maintenance announces plugins updated in the background (none: silent).
    PluginToastSink pluginToast;
    /// Where the user is told what concerns no one conversation (none: only logged).
    std::function<void(const QString &message)> notice;
    /// Counts a use of a skill or prompt command for the suggestions' ranking (unset: not counted).
    std::function<void(const QString &name)> recordSkillUsage;
    /// A new engine for each search tool (unset: the built-in search).
    std::function<std::shared_ptr<SearchEngine>()> searchEngine;
    /// Where a file the agent wrote offers a language-server plugin (none: never offered).
    LspRecommendationBoard *lspRecommendations = nullptr;
    /// Where the suggestion of what the user asks next goes after a turn (none: none is made).
    PromptSuggestionStore *promptSuggestions = nullptr;
    /// What the domains of a conversation's persona offer it (unset: no domain tools).
    std::function<DomainToolsInput(SignedInScope &)> domainTools;
};

class SignedInScope : public QObject {
    Q_OBJECT
public:
    explicit SignedInScope(SignedInScopeConfig config, QObject *parent = nullptr);
    ~SignedInScope() override;

    const QString &userId() const { return _config.userId; }
    AiSettingsSource *settings() const { return _config.settings; }
    const SignedInScopeConfig &config() const { return _config; }
    std::optional<int> maxIterations() const { return _config.maxIterations; }

    /// The sign-in steps: the feature flags for the user, the live balance, the delayed
    /// clean-up of old session files.
    void start();
    /// Saves every live conversation's cost, evicts the conversations, stops timers and
    /// channels. Later reads find nothing.
    QCoro::Task<void> dispose();
    bool isDisposed() const { return _disposed; }

    ModelAccess &models() { return *_models; }
    std::shared_ptr<CustomModelKeyStore> keyStore() const { return _keys; }
    CustomModelRepository *customModels() const { return _customModels.get(); }
    BillingLedgerRepository *ledger() const { return _ledger.get(); }
    /// The user's live balance, profile, and inventory counts and summary line (null before
    /// start and after dispose).
    BalanceStream *balance() const { return _streams->balance(); }
    ProfileStream *profile() const { return _streams->profile(); }
    InventorySummary *inventory() const { return _streams->inventory(); }
    /// Which of the user's conversations wait for the auto-mode classifier right now.
    AutoModeCheckingState &autoModeChecking() const { return *_autoModeChecking; }
    /// The schedules of a domain other than the orchard, and the photo store (none before the
    /// user's sync has started).
    std::shared_ptr<ScheduleRepository> genericSchedules();
    std::shared_ptr<PhotoRepository> photos();
    StateStalenessHub &stalenessHub() { return *_hub; }
    /// The user's sync services (none before start, without a backend, or when not asked for).
    SyncScope *sync() const;
    /// The friend chat's sync and attachments (none while the user's sync is not running).
    FriendChatSyncService *friendChatSync() const;
    FriendAttachmentRemoteDataSource *friendAttachments() const;
    /// Holds the friend chat's sync, its attachments and the database under them for as long as
    /// the holder lives: friend-chat work still waiting for the backend at sign-out ends on them
    /// (failing fast on the closed database) instead of resuming on freed objects. None while
    /// the user's sync is not running.
    std::shared_ptr<void> friendChatLifetime() const;
    /// The user's orchard repositories and shared views (none while the user's sync is not running).
    orchard::OrchardViews *orchard() const;
    HookDispatcherPtr hookDispatcher() const { return _hookDispatcher; }
    /// The session notes of the user's conversations.
    std::shared_ptr<SessionMemory> sessionMemory() const { return _sessionMemory; }
    /// The user's enabled plugins (none before start and after dispose).
    LoadedPluginsProvider *plugins() const { return _plugins->plugins(); }
    /// The option values the user entered for their plugins (none before start and after dispose).
    PluginOptionSnapshots *pluginOptions() const { return _plugins->options(); }
    /// The user's long-term memory of each project.
    MemoryProviders &memory() { return *_memory; }
    /// The user's skill registries of every conversation and the tools their skills allowed.
    SkillRegistryComposer &skills() const { return *_skills; }
    std::weak_ptr<SkillRegistryComposer> skillComposer() const { return _skills; }
    /// The user's MCP client (none before start or when not asked for).
    McpProviders *mcp() const { return _plugins->mcp(); }

    /// The effective settings and permission block of a project, computed on first use and
    /// again when the user's settings change; none without a settings store.
    ProjectSettingsHolder *projectSettings(const QString &projectId);

    /// The active project: the project of the composer's conversation and of new ones, of the
    /// project settings pages, the project's MCP servers, plugin layers and skill folders.
    QString activeProjectId() const;
    /// Another project became active: what follows the active project switches to it (open
    /// conversations keep their own project); `activeProjectChanged` tells the pages.
    void setActiveProjectId(const QString &projectId);

    QString projectIdOf(const QString &conversationId) const;
    QString projectRootOf(const QString &projectId) const;

    /// What the rest of the application asks of the user's open conversations.
    std::shared_ptr<SessionScope> sessionScope(const QString &conversationId) {
        return _conversations->sessionScope(conversationId);
    }
    std::shared_ptr<ToolRegistry> toolRegistry(const QString &conversationId) {
        return _conversations->toolRegistry(conversationId);
    }
    QCoro::Task<std::shared_ptr<AiService>> aiService(QString conversationId) {
        return _conversations->aiService(std::move(conversationId));
    }
    QCoro::Task<void> setupConversation(QString conversationId, QString source,
                                        std::function<void(const QString &sessionId)> onCrashDetected = {}) {
        return _conversations->setupConversation(std::move(conversationId), std::move(source), std::move(onCrashDetected));
    }
    QCoro::Task<void> resumeConversation(QString conversationId,
                                         std::function<void(const QString &sessionId)> onCrashDetected = {}) {
        return _conversations->resumeConversation(std::move(conversationId), std::move(onCrashDetected));
    }
    void evictConversationScope(const QString &conversationId) { _conversations->evict(conversationId); }
    void noteConversationUsed(const QString &conversationId, const QString &currentId,
                              const std::function<bool(const QString &)> &isBusy = {}) {
        _conversations->noteUsed(conversationId, currentId, isBusy);
    }
    QStringList liveConversationIds() const { return _conversations->liveIds(); }
    QCoro::Task<void> saveSessionCosts() { return _conversations->saveSessionCosts(); }

    /// The chat state of the user's conversations (controllers, current conversation, turns
    /// that run, composer attachments), built on first use.
    DurevudChatProviders *chats();
    /// The user's conversation list (loaded on first use, refreshed every 30 s) and the chat
    /// search of the sidebar.
    DurevudChatsNotifier *chatList();
    DurevudChatSearchController *chatSearch();

    /// The hooks a conversation of the project runs, per event in the order user, project, local,
    /// managed, as the layers' switches allow; none while the user's settings are not loaded.
    QCoro::Task<std::optional<HooksSettings>> conversationHooks(QString projectId);
    /// The managed settings of this machine, read once for the signed-in user.
    const Json &managedSettings();

    /// Timers and channels still running (none after dispose).
    bool hasActiveTimers() const;

    /// The conversation whose edit of an instruction file waits in the outbox: should that edit
    /// lose its race with another device once it is sent, the conversation is told.
    void noteQueuedFileEdit(const QString &projectId, const QString &ownerId, const QString &path, const QString &conversationId);

Q_SIGNALS:
    void conversationEvicted(const QString &conversationId);
    void activeProjectChanged(const QString &projectId);

private:
    void startSync();
    /// Tells the conversation that made the edit (else the window's notice) that it lost its
    /// race and where it was kept.
    void tellFileConflict(const QString &projectId, const QString &ownerId, const QString &path, const QString &copyPath);
    /// What the chat reads of this scope, as it stands now.
    ChatScopeInputs chatInputs();

    SignedInScopeConfig _config;
    std::shared_ptr<CustomModelKeyStore> _keys;
    std::shared_ptr<CustomModelRepository> _customModels;
    std::unique_ptr<BillingLedgerRepository> _ledger;
    std::unique_ptr<ModelAccess> _models;
    std::unique_ptr<StateStalenessHub> _hub;
    std::shared_ptr<MemorySyncRegistry> _memorySync;  // before _memory: its hooks reach it
    std::unique_ptr<MemoryProviders> _memory;
    std::unique_ptr<SignedInPlugins> _plugins;  // the plugins, their option values and the MCP client
    HookDispatcherPtr _hookDispatcher;
    // Shared: a notes update or a compaction waiting on one holds it until it ends.
    std::shared_ptr<SessionMemory> _sessionMemory;
    std::unique_ptr<SignedInStreams> _streams;
    std::unique_ptr<AutoModeCheckingState> _autoModeChecking;
    // Shared: what a conversation's tools hold of it is weak, so a tool that outlives the scope
    // finds it gone.
    std::shared_ptr<SkillRegistryComposer> _skills;
    std::unique_ptr<SignedInSync> _sync;  // the user's sync and what runs over the user's database
    std::unique_ptr<SignedInChats> _chats;  // built on first use, children of this scope
    QTimer _cleanupTimer;
    std::unique_ptr<SignedInConversations> _conversations;
    QHash<QString, ProjectSettingsHolder *> _projectSettings;
    QHash<QStringList, QString> _queuedFileEdits;  // (owner, project, path) -> conversation
    std::optional<Json> _managedSettings;
    bool _pendingHooksServed = false;
    bool _disposed = false;
};

}  // namespace tl
