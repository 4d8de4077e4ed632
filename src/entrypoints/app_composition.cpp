#include "entrypoints/app_composition.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QSslConfiguration>
#include <QThreadPool>

#include <functional>

#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/chat/cc_conversation_list_view.h"
#include "app/chat/chat_session_context.h"
#include "app/chat/chat_views.h"
#include "app/chat/session_model_lookup.h"
#include "app/components/sync_status_source.h"
#include "app/coding/coding_projects.h"
#include "app/coding/tab_actions.h"
#include "app/orchard/orchard_context.h"
#include "app/tasks/task_views.h"
#include "app/coding/coding_shortcuts.h"
#include "app/coding/coding_workspace.h"
#include "app/coding/find_bar_model.h"
#include "app/composer_docks/composer_docks_context.h"
#include "app/cooking/cooking_views.h"
#include "app/friend_chat/fc_pages.h"
#include "app/friend_chat/friend_chat_context.h"
#include "app/general/general_episodes.h"
#include "app/main_page.h"
#include "app/mcp/mcp_elicitation_context.h"
#include "app/menu/app_menus.h"
#include "app/menu/app_commands.h"
#include "app/plugins/lsp_recommendation_prompt.h"
#include "app/settings/settings_composition.h"
#include "app/settings/settings_context.h"
#include "app/shell_services.h"
#include "app/state/conversation_domain_tools.h"
#include "app/state/domain_providers.h"
#include "app/state/auth/auth_controller.h"
#include "app/state/pending_input_provider.h"
#include "app/state/preference_stores.h"
#include "app/toast.h"
#include "app/workbench/work_environment_page.h"
#include "bootstrap/ai_settings_source.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/plugin_install_composition.h"
#include "bootstrap/plugin_maintenance_composition.h"
#include "bootstrap/signed_in_scope.h"
#include "bootstrap/startup_state.h"
#include "bootstrap/user_settings_ai_source.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_remote_control_host.h"
#include "entrypoints/app_init.h"
#include "plugin_system/git_executable.h"
#include "plugin_system/lsp_recommendation_board.h"
#include "prompts/personas/prompt_attachments.h"
#include "prompts/skills/skill_usage_store.h"
#include "services/app_update/app_update_service.h"
#include "services/chat_images/cc_chat_image_store.h"
#include "services/domain_data/inventory.h"
#include "services/image_cache/image_cache.h"
#include "services/mcp/elicitation_controller.h"
#include "services/coding_workspace/find_controller.h"
#include "services/prompt_suggestion/prompt_suggestion.h"
#include "services/search/rg_binary_manager.h"
#include "services/settings_sync/local_project_states_controller.h"
#include "services/settings_sync/local_unsaved_settings.h"
#include "services/settings_sync/project_list.h"
#include "services/settings_sync/projects_controller.h"
#include "services/settings_sync/settings_store.h"
#include "services/settings_sync/table_watch_registry.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/backend_clock.h"
#include "services/supabase/current_user_id_cache.h"
#include "services/supabase/supabase_client_provider.h"
#include "services/sync/session_store/session_store.h"
#include "services/work_environment/work_environment_manager.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"
#include "utils/permissions/auto_mode_denials_store.h"
#include "utils/preferences.h"
#include "utils/settings/project_path_store.h"
#include "utils/shell/shell_discovery.h"
#include "utils/wait_for_task.h"

namespace tl {

namespace {

// Run a while after sign-in: saved chat images older than their keeping time.
QCoro::Task<void> cleanUpUserFiles(QString userId) {
    auto images = cleanupChatImages(userId);
    co_await std::move(images);
}

QCoro::Task<std::optional<QString>> resolvedGitPath(std::shared_ptr<MinGitBinaryManager> git) {
    co_await git->ensureReady();
    co_return git->gitPath();
}

// Two process-wide tables the start reads but does not change: the installed fonts (the font
// configuration read and every face listed), which the window's first texts need, and the TLS
// defaults (the TLS library loaded, its ciphers and certificates read), which the realtime
// client's socket reads as it is made. Each is made once under its own lock; made on pool
// threads beside the composition, the interface thread finds them ready, or waits for the rest,
// instead of making them itself.
void warmProcessWideTables() {
    QThreadPool::globalInstance()->start([] { QSslConfiguration::defaultConfiguration(); });
    QThreadPool::globalInstance()->start([] { QFontDatabase::families(); });
}

// Stops the embedded backend when the composition goes, whichever way: after everything that
// talks to it (it is the first part, so it goes last).
struct EmbeddedBackendStop {
    ~EmbeddedBackendStop() { shutdownBackend(); }
};

// What installing a recommended language-server plugin reads of the signed-in user's scope:
// nobody signed in, no user; plugins reload only while the scope still runs.
PluginInstalledHostInputs lspInstallInputsOf(SignedInScope *scope) {
    PluginInstalledHostInputs in;
    if (!scope || scope->isDisposed()) return in;
    const SignedInScopeConfig &config = scope->config();
    in.userId = scope->userId();
    in.settingsReader = config.settingsReader;
    in.settingsUpdater = config.settingsUpdater;
    in.store = config.settingsStore;
    in.reloadPlugins = [guard = QPointer<SignedInScope>(scope)] {
        if (!guard || guard->isDisposed() || !guard->chats()) return;
        if (const auto &reload = guard->chats()->services().reloadPlugins) reload();
    };
    return in;
}

}  // namespace

/// The parts in start-up order; they go in the reverse order.
struct AppComposition::Parts {
    EmbeddedBackendStop backendStop;
    // Moved by the domains' tools; an inventory change loads the next turn's summary again.
    DomainChangeCounters domainChanges;
    // The pages whose data the sidebar's feature summaries read tell the features' rows here;
    // declared before the pages and the shell, it outlives them.
    FeatureSummariesNotifier featureSummaries;
    // How often each skill was used, kept in the device's preferences.
    SkillUsageStore skillUsage;
    // ripgrep, found or installed once at start-up, for the search tools and the find bar.
    RgBinaryManager ripgrep;
    // The git the plugin sources clone with when the search path has none; resolved on first use.
    std::shared_ptr<MinGitBinaryManager> git = std::make_shared<MinGitBinaryManager>();
    // The work environment (its tools on the shells' path, its deployment on the workbench).
    std::unique_ptr<WorkEnvironmentManager> workEnvironment;
    std::unique_ptr<WorkEnvironmentOffer> workEnvironmentOffer;
    // The language-server plugins offered in the chat and what the user answered to them.
    LspRecommendationStore lspChoices{Preferences::instance()};
    LspRecommendationBoard lspRecommendations{lspChoices};
    // The chat area's offer of a recommended plugin, installed for the signed-in user.
    std::unique_ptr<LspRecommendationPrompt> lspPrompt;
    // The MCP servers' questions to the user, as the chat's card and the form dialog show them.
    std::unique_ptr<McpElicitationContext> mcpElicitation;
    // What the assistant guesses the user asks next, per conversation, for the composer.
    PromptSuggestionStore promptSuggestions;
    // The signed-in user's project folders on this device, for the tools and the settings pages.
    ProjectPathStore projectPaths;
    // The backend client and its signed-in user (none without a backend).
    BackendClient *client = nullptr;
    CurrentUserIdCache *users = nullptr;
    // The signed-in user's settings document feeds the compositions and the shell; without a
    // backend the defaults stand in. The settings row is watched, so that a change made on
    // another device shows at once; a change not yet saved waits in the user's local database.
    std::unique_ptr<RealtimeTableWatchRegistry> settingsWatches;
    std::unique_ptr<UserSettingsScope> userSettings;
    InMemoryAiSettings defaultAiSettings;
    std::unique_ptr<UserSettingsAiSource> userAiSettings;
    std::unique_ptr<AuthScope> authScope;
    std::unique_ptr<BackendAuthSource> backendAuth;
    DefaultUserSettingsSource defaultSettings;
    std::unique_ptr<ScopeUserSettingsSource> scopeSettings;
    std::unique_ptr<AppShell> shell;
    std::unique_ptr<CodingWorkspace> codingWorkspace;
    std::unique_ptr<CodingProjects> codingProjects;
    std::unique_ptr<UserProjects> userProjects;
    std::unique_ptr<CodingShortcuts> codingShortcuts;
    // This device's remote-control switches, for the remote page, the top bar and the host.
    std::unique_ptr<RemoteControlSwitches> remoteSwitches;
    // Signs in, signs up and out; the login page and the account page are handed it.
    std::unique_ptr<AuthController> authController;
    // Text a page hands over to the main chat's composer.
    PendingInputProvider handOvers;
    // The auto-mode denials of every conversation, listed on the permission page.
    AutoModeDenialsStore autoModeDenials;
    std::unique_ptr<SettingsContext> settingsPages;
    std::unique_ptr<ChatSessionContext> chatSession;
    std::unique_ptr<SessionModelLookup> sessionModel;
    std::unique_ptr<ConversationListContext> conversationList;
    std::unique_ptr<ComposerDocksContext> composerDocks;
    std::unique_ptr<FriendChatContext> friendChat;
    // The page contexts QML reaches as singletons, handed to the window's engine. The note and
    // cooking pages come first: the features' sidebar summaries read them.
    std::unique_ptr<GeneralEpisodes> generalEpisodes;
    std::unique_ptr<CookingViews> cookingViews;
    std::unique_ptr<orchard::OrchardContext> orchard;
    std::unique_ptr<FriendPages> friendPages;
    std::unique_ptr<ChatViews> chatViews;
    std::unique_ptr<TaskViews> taskViews;
    std::unique_ptr<TabActions> tabActions;
    InstallationIdAccess installation = InstallationIdAccess::platform();
    /// The backend's clock as this device estimates it, learned from its answers: one for the
    /// run, handed to every user's scope (the backend's clock does not change with the user).
    std::shared_ptr<BackendClock> backendClock = std::make_shared<BackendClock>();

    UserSettingsController *settingsController() const { return userSettings ? userSettings->controller() : nullptr; }
    UserSettingsSource *shellSettings() { return scopeSettings ? static_cast<UserSettingsSource *>(scopeSettings.get()) : &defaultSettings; }
    SignedInScopeConfig scopeConfig(const QString &userId);
    void followActiveProject();
};

/// The configuration of a signed-in user's scope.
SignedInScopeConfig AppComposition::Parts::scopeConfig(const QString &userId) {
    SignedInScopeConfig config;
    config.client = client;
    config.userId = userId;
    config.settings = userAiSettings ? static_cast<AiSettingsSource *>(userAiSettings.get()) : &defaultAiSettings;
    config.settingsReader = [this]() -> UserSettingsPtr {
        UserSettingsController *controller = settingsController();
        return controller ? controller->settings() : nullptr;
    };
    config.settingsUpdater = [this](const std::function<UserSettingsPtr(const UserSettingsPtr &)> &mutate) -> UserSettingsPtr {
        UserSettingsController *controller = settingsController();
        if (!controller || !controller->settings()) return nullptr;
        return controller->updateValue([&mutate](const UserSettings &current) {
            const UserSettingsPtr next = mutate(std::make_shared<const UserSettings>(current));
            return next ? *next : current;
        });
    };
    config.sessionStore = std::make_shared<SessionStore>(nullptr, userId, installation, backendClock);
    config.userSettings = userSettings.get();
    config.projectPaths = &projectPaths;
    if (client) config.settingsStore = std::make_shared<SupabaseSettingsStore>(*client);
    config.legacyPreferences = &Preferences::instance();
    config.delayedCleanup = [userId] { return cleanUpUserFiles(userId); };
    config.startSync = true;
    config.startMcp = true;
    config.afterTurnMemory = true;
    config.pluginMaintenance = true;
    // Plugins updated in the background are announced on the window's toast layer.
    config.pluginToast = [](const QString &message, int durationMs) { AppToast::show(message, AppToastType::success, durationMs); };
    config.notice = [](const QString &message) { AppToast::show(message, AppToastType::warning, 10000); };
    config.domainTools = conversationDomainTools(&domainChanges);
    config.recordSkillUsage = [this](const QString &name) { skillUsage.recordSkillUsage(name); };
    config.searchEngine = [this] { return ripgrep.createEngine(); };
    config.workEnvironmentText = [m = QPointer(workEnvironment.get())] { return m ? m->attachmentText() : std::nullopt; };
    config.lspRecommendations = &lspRecommendations;
    config.autoModeDenials = &autoModeDenials;
    config.promptSuggestions = &promptSuggestions;
    // The coding workspace's active project (the device's stored choice until the user's
    // projects are built); later switches reach the scope through `followActiveProject`.
    config.activeProjectId =
        userProjects ? userProjects->activeProjectId() : ActiveProjectIdController::storedValue(Preferences::instance());
    config.projects = [this]() -> QList<ProjectMeta> {
        QList<ProjectMeta> metas;
        if (ProjectList *list = userProjects ? userProjects->list() : nullptr)
            for (const ResolvedProject &project : list->allProjects()) metas << project.meta;
        return metas;
    };
    config.switchProject = [this](QString projectId) -> QCoro::Task<void> {
        if (ProjectsController *projects = userProjects ? userProjects->controller() : nullptr) co_await projects->setActive(projectId);
    };
    return config;
}

/// The signed-in scope follows the coding workspace's active project, also when a new scope or
/// a new user's projects come.
void AppComposition::Parts::followActiveProject() {
    const auto push = [this] {
        if (SignedInScope *scope = authScope->scope(); scope && userProjects && userProjects->userId() == scope->userId())
            scope->setActiveProjectId(userProjects->activeProjectId());
    };
    QObject::connect(userProjects.get(), &UserProjects::activeProjectChanged, authScope.get(), push);
    QObject::connect(authScope.get(), &AuthScope::scopeChanged, userProjects.get(), push);
    push();
}

AppComposition::AppComposition(AppCompositionOptions options) : _options(std::move(options)), _parts(std::make_unique<Parts>()) {}

AppComposition::~AppComposition() = default;

AppShell &AppComposition::shell() const { return *_parts->shell; }
AuthScope &AppComposition::authScope() const { return *_parts->authScope; }
UserSettingsScope *AppComposition::userSettings() const { return _parts->userSettings.get(); }
DefaultUserSettingsSource *AppComposition::defaultSettings() const {
    return _parts->scopeSettings ? nullptr : &_parts->defaultSettings;
}
AuthController &AppComposition::authController() const { return *_parts->authController; }
ChatSessionContext &AppComposition::chatSession() const { return *_parts->chatSession; }
ConversationListContext &AppComposition::conversationList() const { return *_parts->conversationList; }
CodingProjects &AppComposition::codingProjects() const { return *_parts->codingProjects; }
CodingWorkspace &AppComposition::codingWorkspace() const { return *_parts->codingWorkspace; }

void AppComposition::start() {
    warmProcessWideTables();
    registerApplication();
    initialise();
    buildUserSettings();
    buildSignedInScope();
    buildShell();
    buildPageContexts();
}

// The personas, domains, features, commands and key bindings, before anything reads them.
void AppComposition::registerApplication() {
    Parts &p = *_parts;
    if (_options.appDataRoot) FileToolsSandbox::useAppDataRoot(*_options.appDataRoot);
    if (_options.installation) p.installation = *_options.installation;
    if (!_options.offerWorkEnvironment) MainPageOnceFlags::workEnvironmentPromptDone() = true;
    p.generalEpisodes = std::make_unique<GeneralEpisodes>(nullptr, &p.featureSummaries);
    p.cookingViews = std::make_unique<CookingViews>(nullptr, &p.featureSummaries);
    p.orchard = std::make_unique<orchard::OrchardContext>(nullptr, &p.featureSummaries);
    // The shells, the agent's prompt, the workbench and its summary read the work environment;
    // the start-up initialises it.
    p.workEnvironment = std::make_unique<WorkEnvironmentManager>(WorkEnvironmentManager::Options{});
    DomainPageSummaries summaries = domainPageSummaries(p.generalEpisodes.get(), p.cookingViews.get());
    summaries.orchardViews = p.orchard->viewsReader();
    summaries.workEnvironment = workEnvironmentSummaryOf(p.workEnvironment.get());
    AppRegistrar::bootstrap(std::move(summaries));
    AppCommandRegistry::registerAll();
    AppKeybindingRegistry::registerAll();
}

// The one-time initialisation; after it the backend client is ready, or there is none.
void AppComposition::initialise() {
    Parts &p = *_parts;
    installFeatureFlagSource();
    InitSeams seams;
    if (_options.backend)
        seams.initBackendClient = [config = *_options.backend] { return initBackendClientFor(config); };
    else if (!_options.withoutBackend)
        seams.initBackendClient = initBackendClient;
    seams.preconnectBackend = preconnectBackend;
    seams.ensureRipgrep = [&p] { return p.ripgrep.ensureReady(); };
    seams.ensurePreferenceStores = ensureInterfacePreferenceStores;
    seams.ensureImageCache = TolvaneImageCacheManager::ensureInitialized;
    WorkEnvironmentManager &workEnvironment = *p.workEnvironment;
    WorkEnvironmentManager::installSeams(workEnvironment);
    seams.initWorkEnvironment = [m = &workEnvironment] { return m->initialize(); };
    waitForTask(init(std::move(seams)));
    setGitPathResolver([git = p.git] { return resolvedGitPath(git); });
    waitForTask(p.skillUsage.load());
    // Everything below is handed this one client (none: nobody signs in).
    if (isBackendClientReady()) {
        p.client = &supabaseClientProvider();
        p.users = &currentUserIdProvider();
    }
}

void AppComposition::buildUserSettings() {
    Parts &p = *_parts;
    if (!p.client) return;
    p.settingsWatches = std::make_unique<RealtimeTableWatchRegistry>(p.client->realtime());
    p.userSettings = std::make_unique<UserSettingsScope>(UserSettingsScope::supabaseRepositories(*p.client), p.users,
                                                         p.settingsWatches.get(), std::function<void()>(), FeatureListProvider(),
                                                         UserSettingsTimings(), LocalUnsavedSettings::forUser);
    p.userSettings->setSessionIdProvider([] { return startup::rawSessionId(); });
    p.userAiSettings = std::make_unique<UserSettingsAiSource>([&p] { return p.settingsController(); });
}

// The signed-in user's scope: built when a user id appears, disposed when it goes.
void AppComposition::buildSignedInScope() {
    Parts &p = *_parts;
    p.authScope = std::make_unique<AuthScope>([&p](const QString &userId) { return p.scopeConfig(userId); });
    AuthScope *authScope = p.authScope.get();
    installCapabilityTools([authScope] { return authScope->scope(); });
    installCookingToolBuilders(domainToolBuilders(), [authScope] { return authScope->scope(); });
    if (CurrentUserIdCache *users = p.users) {
        QObject::connect(users, &CurrentUserIdCache::changed, authScope,
                         [authScope](const std::optional<QString> &id) { authScope->onUserChanged(id); });
        authScope->onUserChanged(users->value());
    }
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, authScope, [authScope](Qt::ApplicationState state) {
        if (state == Qt::ApplicationSuspended || state == Qt::ApplicationHidden)
            authScope->didChangeAppLifecycleState(AppLifecycleState::paused);
        else if (state == Qt::ApplicationActive)
            authScope->didChangeAppLifecycleState(AppLifecycleState::resumed);
    });
}

// The window's shell, the coding workspace and the user's projects.
void AppComposition::buildShell() {
    Parts &p = *_parts;
    AuthSource *auth = _options.auth;
    if (!auth && p.client) {
        p.backendAuth = std::make_unique<BackendAuthSource>(p.client);
        auth = p.backendAuth.get();
    }
    if (p.userSettings) p.scopeSettings = std::make_unique<ScopeUserSettingsSource>(p.userSettings.get());
    AppShellOptions shellOptions;
    shellOptions.updateService = _options.updateService ? _options.updateService : std::make_shared<FeedAppUpdateService>();
    shellOptions.featureSummaries = &p.featureSummaries;
    p.shell = std::make_unique<AppShell>(auth, p.shellSettings(), std::move(shellOptions));
    AppShell &shell = *p.shell;
    // Files and pages opened anywhere in the window (the chat's links among them) go to the
    // coding workspace.
    p.chatViews = std::make_unique<ChatViews>(nullptr);
    p.codingWorkspace = std::make_unique<CodingWorkspace>(nullptr);
    CodingWorkspace &workspace = *p.codingWorkspace;
    wireCodingWorkspace(&workspace, shell, p.userSettings.get(), p.chatViews.get());
    workspace.find().setRgPathReader([&p] { return p.ripgrep.rgPath(); });
    // The signed-in user's projects for the coding panel, the find bar and the explorer (a new
    // set for each user, in the backend through the user's sync), and the explorer's undo keys.
    p.codingProjects = std::make_unique<CodingProjects>(nullptr);
    wireFind(workspace.find(), p.codingProjects.get());
    p.userProjects = std::make_unique<UserProjects>(p.codingProjects.get(), &workspace, &p.projectPaths, p.userSettings.get(), p.users,
                                                    p.authScope.get(),
                                                    codingChatHooks(p.authScope.get(), shell.mainState(),
                                                                    [&p] { return p.chatSession.get(); }));
    p.followActiveProject();
    p.codingShortcuts = std::make_unique<CodingShortcuts>(shell.layout(), &workspace.explorerUndo());
}

// Every page context, each following the signed-in user.
void AppComposition::buildPageContexts() {
    Parts &p = *_parts;
    AppShell &shell = *p.shell;
    AuthScope *authScope = p.authScope.get();
    p.remoteSwitches = std::make_unique<RemoteControlSwitches>(Preferences::instance());
    p.remoteSwitches->load();
    p.settingsPages = std::make_unique<SettingsContext>(nullptr);
    wireSettingsPages(*p.settingsPages, shell.router(), shell.preferences(), authScope, p.userSettings.get(),
                      p.client);
    p.settingsPages->setUpdates(shell.updates());
    p.settingsPages->remoteSwitches = p.remoteSwitches.get();
    // Signing out runs the hooks of the conversation in front.
    p.authController = std::make_unique<AuthController>(nullptr);
    p.authController->setCurrentSessionIdSource([] { return startup::rawSessionId(); });
    p.settingsPages->auth = p.authController.get();
    p.settingsPages->handOvers = &p.handOvers;
    p.settingsPages->autoModeDenials = &p.autoModeDenials;
    p.settingsPages->layout = shell.layout();
    p.settingsPages->codingWorkspace = p.codingWorkspace.get();
    p.settingsPages->workEnvironment = p.workEnvironment.get();
    // The first main page offers to deploy the work environment.
    p.workEnvironmentOffer = std::make_unique<WorkEnvironmentOffer>(nullptr);
    p.workEnvironmentOffer->setManager(p.workEnvironment.get());
    p.settingsPages->codingProjects = p.codingProjects.get();
    // The sync banner over every page follows the signed-in user's synchronisation.
    shell.syncStatus()->followAuthScope(authScope);
    // The main page's chat follows the signed-in user's chat providers.
    p.chatSession = std::make_unique<ChatSessionContext>(nullptr);
    p.chatSession->followAuthScope(authScope);
    p.chatSession->setPromptSuggestions(&p.promptSuggestions);
    p.chatSession->attachSettings(p.settingsPages.get());
    p.chatSession->setHandOvers(&p.handOvers);
    // The task pills and panel follow the chat's conversation; the tab strip's "Add to Chat"
    // adds to it.
    p.taskViews = std::make_unique<TaskViews>(p.chatSession.get());
    p.tabActions = std::make_unique<TabActions>(p.codingWorkspace.get(), nullptr);
    p.tabActions->attach(p.userSettings.get(), p.chatSession.get());
    // The chat body resolves the current conversation's model (spinner, error body or chat).
    p.sessionModel = std::make_unique<SessionModelLookup>(nullptr);
    p.sessionModel->followAuthScope(authScope);
    p.sessionModel->attachSettings(p.settingsPages.get());
    // The chat area's language-server plugin offer installs for the signed-in user.
    p.mcpElicitation = std::make_unique<McpElicitationContext>(mcpElicitationController());
    p.lspPrompt = std::make_unique<LspRecommendationPrompt>(nullptr);
    p.lspPrompt->setBoard(&p.lspRecommendations);
    p.lspPrompt->setInstaller([authScope](LspPluginRecommendation recommendation) {
        return installRecommendedLspPlugin(lspInstallInputsOf(authScope->scope()), std::move(recommendation));
    });
    // The sidebar's conversation list, the top bar and the remote-control host, kept in step
    // with the route.
    p.conversationList = std::make_unique<ConversationListContext>(nullptr);
    p.conversationList->followAuthScope(authScope);
    p.conversationList->attachShell(shell.mainState(), shell.router());
    p.conversationList->setRemoteSwitches(p.remoteSwitches.get());
    // The file menu lists the active project's most recent conversations.
    QObject::connect(p.conversationList.get(), &ConversationListContext::changed, &shell,
                     [&p] { p.shell->setRecentConversations(p.conversationList->recentMenuConversations()); });
    // The composer's model dock and sticker favourites follow the signed-in user too.
    p.composerDocks = std::make_unique<ComposerDocksContext>(nullptr);
    p.composerDocks->followAuthScope(authScope);
    p.composerDocks->setChatSession(p.chatSession.get());
    p.composerDocks->attachSettings(p.settingsPages.get());
    // An inventory tool that changed the user's items loads the counts of the next turn's
    // summary again.
    QObject::connect(&p.domainChanges, &DomainChangeCounters::inventoryChanged, authScope, [authScope] {
        if (SignedInScope *scope = authScope->scope(); scope && scope->inventory()) scope->inventory()->reload();
    });
    // The friend chat's state and its message notifications follow the signed-in user.
    p.friendChat = _options.friendMessageSinks
                       ? std::make_unique<FriendChatContext>(Preferences::instance(), _options.friendMessageSinks)
                       : std::make_unique<FriendChatContext>(Preferences::instance());
    p.friendChat->followAuthScope(authScope);
    p.friendPages = std::make_unique<FriendPages>(nullptr);
    p.friendPages->attach(p.friendChat.get(), p.shellSettings(), shell.mainState(), shell.router(), &Preferences::instance());
    // The cooking and general pages and their sidebar summaries follow the signed-in user.
    p.cookingViews->followAuthScope(authScope);
    p.generalEpisodes->followAuthScope(authScope);
    p.generalEpisodes->attachSettings(p.userSettings.get());
    // The orchard pages, the orchard's summaries and tools read the signed-in user's orchard; its
    // daily list lists the schedules of the domains the user's personas enable.
    p.orchard->followAuthScope(authScope);
    p.orchard->followScheduleDomains(p.shellSettings());
    shell.providePageContexts({p.authController.get(), p.chatSession.get(), p.sessionModel.get(), p.lspPrompt.get(), p.mcpElicitation.get(), p.workEnvironmentOffer.get(),
                               p.conversationList.get(), p.composerDocks.get(), p.taskViews.get(), p.tabActions.get(), p.chatViews.get(),
                               p.codingWorkspace.get(), p.codingProjects.get(), p.friendPages.get(), p.cookingViews.get(),
                               p.generalEpisodes.get(), p.orchard.get()});
}

bool AppComposition::load() {
    if (!_parts->shell->load()) {
        logLine(QStringLiteral("[init] the window failed to load"));
        return false;
    }
    // The exit clean-up: what the signed-in scope and the services registered for shutdown.
    _parts->shell->desktop()->setExitCleanupHook([] { return startup::runCleanups(); });
    return true;
}

void AppComposition::shutdown() {
    if (!_parts->shell) return;
    _parts->shell->unloadWindow();
    waitForTask(_parts->authScope->cleanupBeforeExit(3000));
}

}  // namespace tl
