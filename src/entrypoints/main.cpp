// The program entry: registrars, one-time initialisation, then the window.
#include "services/app_update/app_update_service.h"
#include "services/image_cache/image_cache.h"
#include "services/session_memory/session_memory.h"
#include <QApplication>
#include <QMessageBox>

#include <exception>
#include <memory>
#include <optional>

#include <unistd.h>

#include <qcoro/qcorotask.h>

#include "app/cooking/cooking_views.h"
#include "app/friend_chat/fc_pages.h"
#include "app/general/general_episodes.h"
#include "app/friend_chat/friend_chat_context.h"
#include "app/app_quit.h"
#include "app/guarded_launcher.h"
#include "app/app_shell.h"
#include "app/coding/web_engine.h"
#include "app/chat/cc_conversation_list_view.h"
#include "app/coding/coding_projects.h"
#include "app/coding/coding_shortcuts.h"
#include "app/coding/coding_workspace.h"
#include "app/composer_docks/composer_docks_context.h"
#include "app/chat/chat_session_context.h"
#include "app/plugins/lsp_recommendation_prompt.h"
#include "app/menu/app_commands.h"
#include "app/shell_services.h"
#include "app/state/domain_providers.h"
#include "app/state/conversation_domain_tools.h"
#include "services/domain_data/inventory.h"
#include "app/state/preference_stores.h"
#include "bootstrap/startup_state.h"
#include "services/chat_images/cc_chat_image_store.h"
#include "services/settings_sync/user_settings_controller.h"
#include "entrypoints/app_init.h"
#include "entrypoints/single_instance.h"
#include "entrypoints/termination_signals.h"
#include "prompts/skills/skill_usage_store.h"
#include "services/search/rg_binary_manager.h"
#include "services/supabase/backend_client.h"
#include "app/settings/settings_composition.h"
#include "app/settings/settings_context.h"
#include "bootstrap/ai_settings_source.h"
#include "bootstrap/user_settings_ai_source.h"
#include "services/settings_sync/settings_store.h"
#include "services/settings_sync/table_watch_registry.h"
#include "services/settings_sync/user_settings_scope.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/signed_in_scope.h"
#include "bootstrap/plugin_install_composition.h"
#include "bootstrap/plugin_maintenance_composition.h"
#include "app/toast.h"
#include "services/sync/session_store/session_store.h"
#include "services/supabase/current_user_id_cache.h"
#include "services/supabase/supabase_client_provider.h"
#include "utils/preferences.h"
#include "services/work_environment/work_environment_manager.h"
#include "utils/file_tools_sandbox.h"
#include "utils/log.h"
#include "utils/wait_for_task.h"

namespace {

// Run a while after sign-in: saved chat images older than their keeping time.
QCoro::Task<void> cleanUpUserFiles(QString userId) {
    auto images = tl::cleanupChatImages(userId);
    co_await std::move(images);
}

// Start-up failed before the window exists (the local backend did not start, for example
// because another one holds its data folder): say why instead of ending without a word.
void showStartupFailure(const QString &reason) {
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("TolvaneEngine"), QStringLiteral("TolvaneEngine 无法启动"), QMessageBox::Ok);
    box.setInformativeText(reason);
    box.exec();
}

// Stops the embedded backend when main ends, whichever way: after everything that talks to
// it has gone (it is declared before them) and before the application object.
struct EmbeddedBackendStop {
    ~EmbeddedBackendStop() { tl::shutdownBackend(); }
};

}  // namespace

int main(int argc, char *argv[]) {
    tl::prepareWebEngine();  // before the application object
    QApplication app(argc, argv);
    tl::releaseGraphicsEnvironment();
    QApplication::setApplicationName(QStringLiteral("Tolvane"));
    QApplication::setOrganizationName(QStringLiteral("Tolvane"));

    // SIGTERM, SIGINT and SIGHUP quit like the menu's quit. Before the event loop runs there is
    // nothing to save yet and a start-up step may be waiting: the backend is stopped and the
    // process ends at once.
    tl::TerminationSignals terminationSignals;
    bool eventLoopRunning = false;
    QObject::connect(&terminationSignals, &tl::TerminationSignals::terminationRequested, &app,
                     [&eventLoopRunning](int signalNumber) {
                         tl::logLine(QStringLiteral("[quit] signal %1").arg(signalNumber));
                         if (eventLoopRunning) {
                             tl::launchGuarded(nullptr, tl::quitApp());
                             return;
                         }
                         tl::shutdownBackend();
                         ::_exit(0);
                     });

    // One application per data folder: a second start shows the first one's window and ends.
    tl::SingleInstance instance(tl::FileToolsSandbox::warmAppDataRootSync());
    if (instance.claim() == tl::SingleInstance::Claim::heldByOther) {
        const qint64 holder = instance.holderPid();
        if (tl::waitForTask(instance.askHolderToShow())) {
            tl::logLine(QStringLiteral("[init] TolvaneEngine already runs for this data folder (process %1); its window was shown").arg(holder));
            return 0;
        }
        tl::logLine(QStringLiteral("[init] TolvaneEngine already runs for this data folder (process %1) but does not answer").arg(holder));
        return 1;
    }
    QObject::connect(&instance, &tl::SingleInstance::showRequested, &app, [] { tl::DesktopShell::instance().showWindow(); });
    EmbeddedBackendStop backendStop;

    tl::AppRegistrar::bootstrap();
    tl::AppCommandRegistry::registerAll();
    tl::AppKeybindingRegistry::registerAll();

    tl::installFeatureFlagSource();
    tl::InitSeams &seams = tl::initSeams();
    seams.initBackendClient = tl::initBackendClient;
    seams.preconnectBackend = tl::preconnectBackend;
    seams.ensureRipgrep = tl::ensureRipgrepReady;
    seams.ensurePreferenceStores = tl::ensureInterfacePreferenceStores;
    seams.initSessionMemory = tl::initSessionMemory;
    seams.ensureImageCache = tl::TolvaneImageCacheManager::ensureInitialized;
    tl::WorkEnvironmentManager::installSeams(tl::WorkEnvironmentManager::instance());
    seams.initWorkEnvironment = [] { return tl::WorkEnvironmentManager::instance().initialize(); };
    try {
        tl::waitForTask(tl::init());
    } catch (const std::exception &e) {
        const QString reason = QString::fromUtf8(e.what());
        tl::logLine(QStringLiteral("[init] failed: ") + reason);
        showStartupFailure(reason);
        return 1;
    }
    tl::waitForTask(tl::SkillUsageStore::instance().load());

    // The signed-in user's settings document feeds the compositions and the shell; without a
    // backend the defaults stand in.
    // The settings row is watched, so that a change made on another device shows at once.
    std::unique_ptr<tl::RealtimeTableWatchRegistry> settingsWatches;
    std::unique_ptr<tl::UserSettingsScope> userSettings;
    if (tl::isBackendClientReady()) {
        settingsWatches = std::make_unique<tl::RealtimeTableWatchRegistry>(tl::supabaseClientProvider().realtime());
        userSettings = std::make_unique<tl::UserSettingsScope>(tl::UserSettingsScope::supabaseRepositories(tl::supabaseClientProvider()),
                                                               &tl::currentUserIdProvider(), settingsWatches.get());
        userSettings->setSessionIdProvider([] { return tl::startup::rawSessionId(); });
    }
    tl::InMemoryAiSettings defaultAiSettings;
    tl::UserSettingsAiSource userAiSettings([&userSettings]() { return userSettings ? userSettings->controller() : nullptr; });
    tl::AiSettingsSource *aiSettings = userSettings ? static_cast<tl::AiSettingsSource *>(&userAiSettings) : &defaultAiSettings;

    // The signed-in user's scope: built when a user id appears, disposed when it goes.
    auto settingsController = [&userSettings]() -> tl::UserSettingsController * {
        return userSettings ? userSettings->controller() : nullptr;
    };
    tl::UserSettingsScope *userSettingsScope = userSettings.get();
    // Plugins updated in the background are announced on the window's toast layer.
    tl::setPluginToastSink([](const QString &message, int durationMs) {
        tl::AppToast::show(message, tl::AppToastType::success, durationMs);
    });
    tl::AuthScope authScope([aiSettings, settingsController, userSettingsScope](const QString &userId) {
        tl::SignedInScopeConfig config;
        config.client = tl::isBackendClientReady() ? &tl::supabaseClientProvider() : nullptr;
        config.userId = userId;
        config.settings = aiSettings;
        config.settingsReader = [settingsController]() -> tl::UserSettingsPtr {
            tl::UserSettingsController *controller = settingsController();
            return controller ? controller->settings() : nullptr;
        };
        config.settingsUpdater = [settingsController](const std::function<tl::UserSettingsPtr(const tl::UserSettingsPtr &)> &mutate)
            -> tl::UserSettingsPtr {
            tl::UserSettingsController *controller = settingsController();
            if (!controller || !controller->settings()) return nullptr;
            return controller->updateValue([&mutate](const tl::UserSettings &current) {
                const tl::UserSettingsPtr next = mutate(std::make_shared<const tl::UserSettings>(current));
                return next ? *next : current;
            });
        };
        config.sessionStore = std::make_shared<tl::SessionStore>(nullptr, userId);
        config.userSettings = userSettingsScope;
        if (tl::isBackendClientReady())
            config.settingsStore = std::make_shared<tl::SupabaseSettingsStore>(tl::supabaseClientProvider());
        config.delayedCleanup = [userId] { return cleanUpUserFiles(userId); };
        config.startSync = true;
        config.startMcp = true;
        config.afterTurnMemory = true;
        config.pluginMaintenance = true;
        config.domainTools = tl::conversationDomainTools;
        return config;
    });
    tl::installCapabilityTools([&authScope] { return authScope.scope(); });
    tl::installCookingToolBuilders(tl::domainToolBuilders(), [&authScope] { return authScope.scope(); });
    if (tl::isBackendClientReady()) {
        auto &users = tl::currentUserIdProvider();
        QObject::connect(&users, &tl::CurrentUserIdCache::changed, &authScope,
                         [&authScope](const std::optional<QString> &id) { authScope.onUserChanged(id); });
        authScope.onUserChanged(users.value());
    }
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &authScope, [&authScope](Qt::ApplicationState state) {
        if (state == Qt::ApplicationSuspended || state == Qt::ApplicationHidden)
            authScope.didChangeAppLifecycleState(tl::AppLifecycleState::paused);
        else if (state == Qt::ApplicationActive)
            authScope.didChangeAppLifecycleState(tl::AppLifecycleState::resumed);
    });

    tl::BackendAuthSource auth(&tl::supabaseClientProvider());
    tl::DefaultUserSettingsSource defaultSettings;
    std::unique_ptr<tl::ScopeUserSettingsSource> scopeSettings;
    if (userSettings) scopeSettings = std::make_unique<tl::ScopeUserSettingsSource>(userSettings.get());
    tl::AppShellOptions shellOptions;
    shellOptions.updateService = std::make_shared<tl::FeedAppUpdateService>();
    tl::AppShell shell(&auth, scopeSettings ? static_cast<tl::UserSettingsSource *>(scopeSettings.get()) : &defaultSettings,
                       std::move(shellOptions));
    // Files and pages opened anywhere in the window go to the coding workspace.
    tl::wireCodingWorkspace(shell.layout(), userSettings.get());
    // The coding panel's projects and explorer, and the explorer's undo keys.
    tl::wireCodingProjects(userSettings.get(), tl::isBackendClientReady() ? &tl::currentUserIdProvider() : nullptr,
                           tl::codingChatHooks(&authScope, shell.mainState()));
    tl::CodingShortcuts codingShortcuts(shell.layout());
    tl::SettingsContext settingsPages(nullptr);
    tl::wireSettingsPages(settingsPages, shell.router(), shell.preferences(), &authScope, userSettings.get(),
                          tl::isBackendClientReady() ? &tl::supabaseClientProvider() : nullptr);
    settingsPages.setUpdates(shell.updates());
    // The main page's chat follows the signed-in user's chat providers.
    tl::ChatSessionContext chatSession(nullptr);
    chatSession.followAuthScope(&authScope);
    // The chat area's language-server plugin offer installs for the signed-in user.
    tl::LspRecommendationPrompt::instance()->setInstaller([&authScope](tl::LspPluginRecommendation recommendation) {
        return tl::installRecommendedLspPlugin(QPointer<tl::SignedInScope>(authScope.scope()), std::move(recommendation));
    });
    // The sidebar's conversation list, the top bar and the remote-control host, kept in step
    // with the route.
    tl::ConversationListContext conversationList(nullptr);
    conversationList.followAuthScope(&authScope);
    conversationList.attachShell(shell.mainState(), shell.router());
    // The composer's model dock and sticker favourites follow the signed-in user too.
    tl::ComposerDocksContext composerDocks(nullptr);
    composerDocks.followAuthScope(&authScope);
    // An inventory tool that changed the user's items loads the counts of the next turn's
    // summary again.
    QObject::connect(&tl::DomainChangeCounters::instance(), &tl::DomainChangeCounters::inventoryChanged, &authScope, [&authScope] {
        if (tl::SignedInScope *scope = authScope.scope(); scope && scope->inventory()) scope->inventory()->reload();
    });
    // The friend chat's state and its message notifications follow the signed-in user.
    tl::FriendChatContext friendChat(tl::Preferences::instance());
    friendChat.followAuthScope(&authScope);
    tl::FriendPages::instance()->attach(&friendChat, scopeSettings ? static_cast<tl::UserSettingsSource *>(scopeSettings.get()) : &defaultSettings,
                                        shell.mainState(), shell.router(), &tl::Preferences::instance());
    // The cooking and general pages and their sidebar summaries follow the signed-in user.
    tl::CookingViews::instance()->followAuthScope(&authScope);
    tl::GeneralEpisodes::instance()->followAuthScope(&authScope);
    tl::GeneralEpisodes::instance()->attachSettings(userSettings.get());
    if (!shell.load()) {
        tl::logLine(QStringLiteral("[init] the window failed to load"));
        return 1;
    }
    // The exit clean-up: what the signed-in scope and the services registered for shutdown.
    tl::DesktopShell::instance().setExitCleanupHook([] { return tl::startup::runCleanups(); });
    eventLoopRunning = true;
    const int code = app.exec();
    // The views go before the contexts they read, which are destroyed at the end of this scope.
    shell.unloadWindow();
    tl::waitForTask(authScope.cleanupBeforeExit(3000));
    return code;
}
