// The shell on a real display for the Xvfb tests: the same composition as the application,
// with a fixed sign-in state instead of the backend. Commands come on standard input, one per
// line; answers and events go to standard output.
//
//   screenshot PATH      grab the window into a PNG
//   state                one JSON line with what the tests look at
//   geometry NAME        the screen rectangle of the item with that object name (a shown one
//                        first)
//   close                a close request, as the window manager sends it
//   show                 show the window again
//   sidebar open|close   the navigation sidebar's flag
//   visible NAME         "YES" when an item with that object name is shown, else "NO"
//   reveal NAME          scrolls the item's scrolling ancestor until the item is in view: "OK"
//                        or "NONE"
//   text NAME            the "text" property of the item with that object name
//   layout               one JSON line: the window's size, the menu bar's height, every shown
//                        named item as [name, x, y, w, h] in window coordinates (cut by the
//                        items that clip it; nothing of the menu bar) and the chat list's
//                        "overscroll" (how far it is scrolled past its end), "belowView"
//                        (how much of it lies below the view) and "aboveView" (above it)
//   find TEXT            the screen rectangle of the innermost shown item whose text is TEXT
//   findin NAME TEXT     the same, inside the first shown item with that object name
//   focused              the object name of the item with the keyboard focus (or of its
//                        nearest named ancestor), or "NONE"
//   defaultmodel         (with a backend) the model the signed-in scope picks for a new
//                        conversation: "<id> <display name>", or "NONE"
//   custommodel URL      (with a backend) adds a custom chat model at that endpoint: "OK"
//   chat                 one JSON line: the conversation, busy, error and the transcript's texts
//   composer             one JSON line: the composer's text (chips as ⟨kind:label⟩), pending
//                        attachments, slash rows and hint, bash ghost
//   queue TEXT           puts a prompt in the current conversation's command queue: "OK" or "NONE"
//   conversations        one JSON line: the signed-in user's conversations ([{"id", "title"}])
//   open ID              opens the conversation as the sidebar does: "OK"
//   rename ID TITLE      renames it as the sidebar does: "OK"
//   go PATH              the router goes to PATH: "OK"
//   push PATH            the router pushes PATH over the current page: "OK"
//   registertree NAME [SPECIES [DAYS]]  (signed in) registers a tree of that cultivar name (and
//                        species id, "-" for none; planted DAYS days ago, else 400) through the
//                        tree repository: its id, or "NONE"
//   caretask DAYS TREE TITLE  (signed in) a manual care task due DAYS days from today
//                        (negative: overdue) for that tree id ("-": none): "OK" or "NONE"
//   carelog TREE ACTION DAYS JSON  (signed in) a care log of that action (database text)
//                        performed DAYS days ago with those metrics: its id, or "NONE"
//   overrides KEY VALUE  sets the generation override "enabled" (true/false) or "temperature"
//                        in the user's settings as the settings page does: "OK" or "NONE"
//   personas ID,ID       the enabled personas the shell reads: "OK"
//   features ID,ID       the enabled features the shell reads: "OK"
//   settings             one JSON line: the user's settings document as this device holds it
//   post PATH            posts an open-in-editor event for a file, as the MCP page does: "OK"
//   openfile PATH        opens a file in the coding workspace as a chat link does: "OK"
//   tabs                 one JSON line: the open tabs ([{"path", "kind", "preview"}]) and "active"
//   fileicon NAME        the file icon of a base name: "<code point hex> <colour>"
//   pickfolder PATH      the folder that every later folder picker answers: "OK"
//   pickimage PATH       the image file that every later photo picker answers: "OK"
//   pref KEY VALUE       sets a device preference (a string): "OK" or "NONE"
//   editor, editorcall OP JSON, editorscript JS   the file editor host (see below)
//   pagescript NAME JS   {"result"} of a script in the page of the code editor named NAME
//
// With --backend-url URL --backend-key KEY --email E --password P the harness signs in to that
// backend as the application does and wires the user's scope and settings to the settings pages;
// with --sync also the user's cloud sync and the live settings row, and with --mcp the user's MCP
// client, as the application does. --plants turns the plant library on for the user's sync.
// --user-settings: the user's own settings document chooses the enabled personas and features, as
// in the application: the window's feature list, the sync and the chat's domain tools read it.
//
// With "--backend URL KEY" the sign-in state is a real backend client's session instead; with
// --follow-sign-in as well, the user who signs in gets the application's scope (chat, settings,
// sync) and the session is kept in the app-data folder for the next start.
#include <algorithm>

#include <QApplication>

#include "app/cooking/cooking_views.h"
#include "app/general/general_episodes.h"
#include "utils/settings/user_settings.h"
#include <QDir>
#include <QTimer>
#include <QUuid>
#include <QCloseEvent>
#include <QColor>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <iostream>

#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/app_shell.h"
#include "app/coding/cc_file_editor_host.h"
#include "app/coding/web_engine.h"
#include "app/coding/monaco_editor_controller.h"
#include "app/chat/cc_conversation_list_view.h"
#include "app/coding/coding_projects.h"
#include "app/coding/coding_shortcuts.h"
#include "app/coding/coding_workspace.h"
#include "app/guarded_launcher.h"
#include "services/coding_workspace/editor_resolver.h"
#include "services/coding_workspace/open_tabs.h"
#include "app/composer/chip_text.h"
#include "app/composer/command_bar_model.h"
#include "app/chat/chat_row_list_model.h"
#include "query/command_queue.h"
#include "services/api/model_catalog_repository.h"
#include "app/chat/chat_session_context.h"
#include "app/friend_chat/fc_pages.h"
#include "utils/preferences.h"
#include "app/friend_chat/friend_chat_context.h"
#include "app/main_page.h"
#include "app/menu/app_commands.h"
#include "app/router.h"
#include "app/shell_services.h"
#include "app/state/auth/auth_controller.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/conversation_domain_tools.h"
#include "app/state/domain_providers.h"
#include "app/settings/settings_composition.h"
#include "app/settings/settings_context.h"
#include "app/state/preference_stores.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "bootstrap/user_settings_ai_source.h"
#include "services/settings_sync/table_watch_registry.h"
#include "services/settings_sync/user_settings_scope.h"
#include "chat_session/cc_conversation_list.h"
#include "services/sync/session_store/session_store.h"
#include "services/supabase/backend_client.h"
#include "services/orchard/orchard_views.h"
#include "services/supabase/current_user_id_cache.h"
#include "bootstrap/startup_state.h"
#include "utils/file_tools_sandbox.h"
#include "utils/settings/model_params.h"
#include "utils/hooks/hook_providers.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/log.h"

using namespace tl;

namespace {

QStringList cookingFeatureIds() {
    return {QStringLiteral("general_episodes"), QStringLiteral("cooking_recipes"), QStringLiteral("kitchen_appliances"),
            QStringLiteral("condiment_inventory")};
}

struct FixedAuth : AuthSource {
    std::optional<QString> user;
    bool signedIn() const override { return user.has_value(); }
    std::optional<QString> userId() const override { return user; }
};

// Items of popups (the close dialog) live on the window's overlay, outside the content item.
QQuickItem *findInItems(QQuickItem *item, const QString &name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findInItems(child, name)) return found;
    return nullptr;
}
QQuickItem *findItem(QQuickWindow *window, const QString &name) {
    QQuickItem *root = window->contentItem();
    while (root && root->parentItem()) root = root->parentItem();
    if (QQuickItem *found = findInItems(root, name)) return found;
    return window->findChild<QQuickItem *>(name);
}

/// Whether a visible item (inside visible parents) shows a text containing `needle`.
bool showsText(QQuickItem *item, const QString &needle) {
    if (!item || !item->isVisible()) return false;
    const QVariant text = item->property("text");
    if (text.isValid() && text.toString().contains(needle)) return true;
    for (QQuickItem *child : item->childItems())
        if (showsText(child, needle)) return true;
    return false;
}

/// The shown items under `item` with an object name, as window rectangles cut by their
/// clipping ancestors; items cut away entirely are left out.
void collectShown(QQuickItem *item, const QRectF &clip, QJsonArray &out) {
    if (!item || !item->isVisible() || item->opacity() <= 0) return;
    if (item->objectName() == QLatin1String("appMenuBar")) return;
    const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QRectF shown = clip.intersected(rect);
    if (!item->objectName().isEmpty() && shown.width() >= 1 && shown.height() >= 1)
        out.append(QJsonArray{item->objectName(), qRound(shown.x()), qRound(shown.y()), qRound(shown.width()),
                              qRound(shown.height())});
    const QRectF inner = item->clip() ? shown : clip;
    if (inner.isEmpty() && item->clip()) return;
    for (QQuickItem *child : item->childItems()) collectShown(child, inner, out);
}

/// The innermost shown item whose "text" is `text` (a menu entry's may go on with a tab and its
/// shortcut).
QQuickItem *findShownText(QQuickItem *item, const QString &text) {
    if (!item || !item->isVisible() || item->opacity() <= 0) return nullptr;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findShownText(child, text)) return found;
    const QString value = item->property("text").toString();
    return value == text || value.startsWith(text + QLatin1Char('\t')) ? item : nullptr;
}

/// The first shown item with that object name.
QQuickItem *findShownNamed(QQuickItem *item, const QString &name) {
    if (!item || !item->isVisible() || item->opacity() <= 0) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findShownNamed(child, name)) return found;
    return nullptr;
}

/// Answers and events start with ">> ", so that log lines and toolkit warnings never pass for them.
void say(const QString &line) {
    std::fputs((QStringLiteral(">> ") + line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    std::fflush(stdout);
}

}  // namespace

/// The answer of "editorscript" and "pagescript": the script's value in one code editor's page
/// (a free coroutine: GCC 12 loses the parameters of coroutine lambdas).
QCoro::Task<void> sayPageScript(QPointer<tl::MonacoEditorController> c, QString script) {
    QJsonObject o;
    try {
        if (!c) throw tl::MonacoError(QStringLiteral("no editor"));
        auto running = c->runScript(script);
        const QVariant result = co_await std::move(running);
        o.insert("result", QJsonValue::fromVariant(result));
    } catch (const std::exception &e) {
        o.insert("error", QString::fromLocal8Bit(e.what()));
    }
    say(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

/// The answer of the "editor" and "editorcall" commands.
QCoro::Task<void> sayEditorState(QPointer<tl::CcFileEditorHost> host, QString command, QString arg) {
    using namespace tl;
    QPointer<MonacoEditorController> c = host->controller();
    QJsonObject o;
    try {
        if (command == QStringLiteral("editorcall")) {
            if (!c) throw MonacoError(QStringLiteral("no editor"));
            const QVariantMap args = QJsonDocument::fromJson(arg.section(u' ', 1).toUtf8()).object().toVariantMap();
            auto calling = c->call(arg.section(u' ', 0, 0), args);
            const QVariant result = co_await std::move(calling);
            o.insert("result", QJsonValue::fromVariant(result));
        } else {
            o.insert("shown", host->shown());
            o.insert("banner", host->banner());
            o.insert("ready", c && c->ready());
            if (CcTextFileEditorModel *m = host->activeModel()) {
                o.insert("path", m->filePath());
                o.insert("dirty", m->isDirty());
                o.insert("encoding", m->encoding().charset);
                o.insert("readonly", m->isReadonly());
            }
            QString text;
            if (c && c->ready()) {
                auto reading = host->shownDocumentText();
                text = co_await std::move(reading);
            }
            o.insert("text", text);
        }
    } catch (const std::exception &e) {
        o.insert("error", QString::fromLocal8Bit(e.what()));
    }
    say(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

int main(int argc, char *argv[]) {
    tl::prepareWebEngine();  // before the application object
    QApplication app(argc, argv);
    tl::releaseGraphicsEnvironment();
    QApplication::setApplicationName(QStringLiteral("TolvaneHarness"));
    const QStringList args = app.arguments();
    auto option = [&](const QString &name) -> std::optional<QString> {
        const int i = args.indexOf(name);
        if (i < 0 || i + 1 >= args.size()) return std::nullopt;
        return args.at(i + 1);
    };

    FileToolsSandbox::setAppDataRootForTesting(option(QStringLiteral("--app-data")).value_or(QDir::tempPath()));
    // The first-run offer of the work environment (a modal dialog) only where a walk asks for it.
    if (!args.contains(QStringLiteral("--work-environment-offer"))) MainPageOnceFlags::workEnvironmentPromptDone() = true;
    if (qEnvironmentVariableIsSet("TL_HARNESS_LOG")) setLogToStderr(true);
    AppRegistrar::bootstrap();
    AppCommandRegistry::registerAll();
    AppKeybindingRegistry::registerAll();
    QCoro::waitFor(ensureInterfacePreferenceStores());

    FixedAuth fixedAuth;
    fixedAuth.user = option(QStringLiteral("--signed-in"));
    AuthSource *auth = &fixedAuth;

    // A real backend account behind the settings pages.
    std::unique_ptr<BackendClient> client;
    std::unique_ptr<BackendAuthSource> backendAuth;
    std::unique_ptr<CurrentUserIdCache> userIds;
    std::unique_ptr<RealtimeTableWatchRegistry> settingsWatches;
    std::unique_ptr<UserSettingsScope> userSettings;
    UserSettingsAiSource aiSettings([&userSettings]() { return userSettings ? userSettings->controller() : nullptr; });
    std::unique_ptr<AuthScope> authScope;
    // The signed-in user's settings and scope over the client, as the application composes them;
    // with `sync` also the user's cloud sync and the live settings row.
    auto composeUserScope = [&](bool sync) {
        userIds = std::make_unique<CurrentUserIdCache>(client.get());
        const bool mcp = args.contains(QStringLiteral("--mcp"));
        if (sync) settingsWatches = std::make_unique<RealtimeTableWatchRegistry>(client->realtime());
        userSettings = std::make_unique<UserSettingsScope>(UserSettingsScope::supabaseRepositories(*client), userIds.get(),
                                                           settingsWatches.get());
        BackendClient *backend = client.get();
        const bool cooking = args.contains(QStringLiteral("--cooking"));
        const bool plants = args.contains(QStringLiteral("--plants"));
        const bool ownSettings = args.contains(QStringLiteral("--user-settings"));
        authScope = std::make_unique<AuthScope>([backend, &aiSettings, sync, mcp, cooking, plants, ownSettings,
                                                 &userSettings](const QString &userId) {
            SignedInScopeConfig config;
            if (ownSettings) {
                config.settingsReader = [&userSettings]() -> UserSettingsPtr {
                    UserSettingsController *controller = userSettings ? userSettings->controller() : nullptr;
                    return controller ? controller->settings() : nullptr;
                };
                config.settingsUpdater = [&userSettings](const std::function<UserSettingsPtr(const UserSettingsPtr &)> &mutate) -> UserSettingsPtr {
                    UserSettingsController *controller = userSettings ? userSettings->controller() : nullptr;
                    if (!controller || !controller->settings()) return nullptr;
                    return controller->updateValue([&mutate](const UserSettings &current) {
                        const UserSettingsPtr next = mutate(std::make_shared<const UserSettings>(current));
                        return next ? *next : current;
                    });
                };
                config.domainTools = conversationDomainTools;
            }
            // --cooking: the cooking features are enabled, so their table syncs; --plants: the
            // plant library is, so its groups reach the backend (their members are written there).
            if (cooking || plants)
                config.settingsReader = [cooking] {
                    auto settings = std::make_shared<UserSettings>();
                    settings->enabledFeatureIds =
                        cooking ? cookingFeatureIds() : QStringList{QStringLiteral("general_episodes"), QStringLiteral("plant_library")};
                    return UserSettingsPtr(settings);
                };
            config.client = backend;
            config.userId = userId;
            config.settings = &aiSettings;
            config.sessionStore = std::make_shared<SessionStore>(nullptr, userId);
            config.startSync = sync;
            config.startMcp = mcp;
            return config;
        });
        if (sync) DesktopShell::instance().setExitCleanupHook([] { return startup::runCleanups(); });
    };
    if (const auto url = option(QStringLiteral("--backend-url"))) {
        client = std::make_unique<BackendClient>(BackendConfig{*url, option(QStringLiteral("--backend-key")).value_or(QString())},
                                                 QDir(FileToolsSandbox::appDataRootPathSync()).filePath(QStringLiteral("session.json")));
        composeUserScope(args.contains(QStringLiteral("--sync")));
        try {
            QCoro::waitFor(client->signInWithPassword(option(QStringLiteral("--email")).value_or(QString()),
                                                      option(QStringLiteral("--password")).value_or(QString())));
        } catch (const std::exception &e) {
            std::fprintf(stderr, "sign-in failed: %s\n", e.what());
            return 3;
        }
        QCoro::waitFor(authScope->onUserChanged(userIds->value()));
        fixedAuth.user = userIds->value();
    } else if (const int at = args.indexOf(QStringLiteral("--backend")); at >= 0 && at + 2 < args.size()) {
        // The sign-in screens: a backend client that nobody has signed in to yet. With
        // --follow-sign-in the session is kept in the app-data folder and the user's scope is
        // built and torn down with the signed-in user, as in the application.
        const bool follow = args.contains(QStringLiteral("--follow-sign-in"));
        const QString sessionFile =
            follow ? QDir(FileToolsSandbox::appDataRootPathSync()).filePath(QStringLiteral("session.json")) : QString();
        client = std::make_unique<BackendClient>(BackendConfig{args.at(at + 1), args.at(at + 2)}, sessionFile);
        setAuthBackendClientForTesting(client.get());
        backendAuth = std::make_unique<BackendAuthSource>(client.get());
        auth = backendAuth.get();
        if (follow) {
            composeUserScope(true);
            QCoro::waitFor(client->initialize());  // the session kept by an earlier start
            AuthScope *scope = authScope.get();
            QObject::connect(userIds.get(), &CurrentUserIdCache::changed, scope,
                             [scope](const std::optional<QString> &id) { scope->onUserChanged(id); });
            QCoro::waitFor(scope->onUserChanged(userIds->value()));
        }
    }

    DefaultUserSettingsSource settings;
    std::unique_ptr<ScopeUserSettingsSource> ownSettings;
    if (args.contains(QStringLiteral("--user-settings")) && userSettings) {
        ownSettings = std::make_unique<ScopeUserSettingsSource>(userSettings.get());
        installCapabilityTools([&authScope] { return authScope ? authScope->scope() : nullptr; });
    }
    AppShell shell(auth, ownSettings ? static_cast<UserSettingsSource *>(ownSettings.get()) : &settings);
    wireCodingWorkspace(shell.layout(), userSettings.get());
    wireCodingProjects(userSettings.get(), userIds.get(), codingChatHooks(authScope.get(), shell.mainState()));
    CodingShortcuts codingShortcuts(shell.layout());
    SettingsContext settingsPages(nullptr);
    wireSettingsPages(settingsPages, shell.router(), shell.preferences(), authScope.get(), userSettings.get(), client.get());
    settingsPages.setUpdates(shell.updates());
    ChatSessionContext chatSession(nullptr);
    chatSession.followAuthScope(authScope.get());
    ConversationListContext conversationList(nullptr);
    conversationList.followAuthScope(authScope.get());
    conversationList.attachShell(shell.mainState(), shell.router());
    // --friends: the friend chat feature is on and follows the signed-in user, as in the application.
    std::unique_ptr<Preferences> friendPreferences;
    std::unique_ptr<FriendChatContext> friendChat;
    if (args.contains(QStringLiteral("--friends"))) {
        friendPreferences = std::make_unique<Preferences>(QDir(FileToolsSandbox::appDataRootPathSync()).filePath(QStringLiteral("friend-prefs.json")));
        friendChat = std::make_unique<FriendChatContext>(*friendPreferences);
        friendChat->followAuthScope(authScope.get());
        settings.setEnabledFeatureIds({QStringLiteral("friend_contacts")});
        FriendPages::instance()->attach(friendChat.get(), &settings, shell.mainState(), shell.router(), friendPreferences.get());
    }
    // --cooking: the cooking and general pages follow the signed-in user, as in the application.
    if (args.contains(QStringLiteral("--cooking"))) {
        settings.setEnabledFeatureIds(cookingFeatureIds());
        CookingViews::instance()->followAuthScope(authScope.get());
        GeneralEpisodes::instance()->followAuthScope(authScope.get());
    }
    if (!shell.load()) return 2;
    QQuickWindow *window = shell.window();
    if (const auto size = option(QStringLiteral("--size"))) {
        const QStringList wh = size->split(QLatin1Char('x'));
        window->resize(wh.value(0).toInt(), wh.value(1).toInt());
    }

    if (args.contains(QStringLiteral("--hanging-session-end"))) {
        // A SessionEnd hook that never ends, run by the exit clean-up without a limit of its own.
        startup::setProjectRoot(QDir::tempPath());
        buildHookDispatcher([](const QString &) { return std::nullopt; });
        captureHooksConfigSnapshot(QStringLiteral("s1"), hooksSettingsFromJson(Json::parse(
            R"({"SessionEnd":[{"hooks":[{"type":"command","command":"sleep 30"}]}]})")));
        DesktopShell::instance().setExitCleanupHook([]() -> QCoro::Task<void> {
            auto input = std::make_shared<SessionEndInput>();
            input->sessionId = QStringLiteral("s1");
            input->reason = QStringLiteral("other");
            logLine(QStringLiteral("[harness] session end hooks started"));
            co_await dispatchOutsideLoop(input, QStringLiteral("other"));
        });
    }

    QSocketNotifier input(fileno(stdin), QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string raw;
        if (!std::getline(std::cin, raw)) {
            input.setEnabled(false);
            return;
        }
        const QString line = QString::fromStdString(raw).trimmed();
        const QString command = line.section(QLatin1Char(' '), 0, 0);
        const QString arg = line.section(QLatin1Char(' '), 1);
        if (command == QStringLiteral("screenshot")) {
            const bool ok = window->grabWindow().save(arg);
            say(ok ? QStringLiteral("OK") : QStringLiteral("FAILED"));
        } else if (command == QStringLiteral("state")) {
            QJsonObject o;
            o.insert("path", shell.router()->currentPath());
            o.insert("page", shell.router()->currentPage());
            o.insert("visible", window->isVisible());
            o.insert("width", window->width());
            o.insert("height", window->height());
            o.insert("x", window->x());
            o.insert("y", window->y());
            o.insert("trayVisible", DesktopShell::instance().trayVisible());
            o.insert("dialogShown", shell.closeDialog()->timesShown());
            o.insert("dialogOpen", shell.closeDialog()->isOpen());
            o.insert("closeBehavior", closeBehaviorName(CloseBehaviorStore::value()));
            o.insert("codingPanelOpen", shell.layout()->codingPanelOpen());
            o.insert("conversation", shell.mainState()->currentConversationText());
            QQuickItem *narrow = findItem(window, QStringLiteral("narrowLayout"));
            o.insert("layout", narrow && narrow->isVisible() ? QStringLiteral("narrow") : QStringLiteral("desktop"));
            if (QQuickItem *qr = findItem(window, QStringLiteral("qrLoginView"))) {
                o.insert("qrChallenge", qr->property("challengeId").toString());
                o.insert("qrState", qr->property("qrState").toString());
            }
            o.insert("authBusy", AuthController::instance()->isBusy());
            o.insert("authError", AuthController::instance()->errorText());
            if (QQuickItem *box = findItem(window, QStringLiteral("authErrorText")))
                o.insert("authErrorShown", box->isVisible() ? box->property("text").toString() : QString());
            if (client) o.insert("userEmail", client->currentSession() ? client->currentSession()->user.email : QString());
            say(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        } else if (command == QStringLiteral("geometry")) {
            // A shown item first: a hidden copy (the closed drawer's sidebar) may come earlier.
            QQuickItem *root = window->contentItem();
            while (root && root->parentItem()) root = root->parentItem();
            QQuickItem *item = findShownNamed(root, arg);
            if (!item) item = findItem(window, arg);
            if (!item) {
                say(QStringLiteral("NONE"));
                return;
            }
            const QPointF topLeft = item->mapToGlobal(QPointF(0, 0));
            say(QStringLiteral("%1 %2 %3 %4").arg(int(topLeft.x())).arg(int(topLeft.y())).arg(int(item->width())).arg(int(item->height())));
        } else if (command == QStringLiteral("layout")) {
            QQuickItem *root = window->contentItem();
            while (root && root->parentItem()) root = root->parentItem();
            QJsonArray items;
            collectShown(root, QRectF(-1e6, -1e6, 2e6, 2e6), items);
            QQuickItem *menuBar = findItem(window, QStringLiteral("appMenuBar"));
            QJsonObject o{{"width", window->width()},
                          {"height", window->height()},
                          {"menuBar", menuBar && menuBar->isVisible() ? qRound(menuBar->height()) : 0},
                          {"items", items}};
            // A list scrolled past its end shows an empty band under its last row.
            if (QQuickItem *list = findItem(window, QStringLiteral("chatList")); list && list->isVisible()) {
                const qreal end = list->property("originY").toReal() + list->property("contentHeight").toReal() +
                                  list->property("bottomMargin").toReal();
                const qreal maxY = std::max(list->property("originY").toReal() - list->property("topMargin").toReal(),
                                            end - list->height());
                o.insert("overscroll", qRound(std::max<qreal>(0, list->property("contentY").toReal() - maxY)));
                o.insert("belowView", qRound(std::max<qreal>(0, maxY - list->property("contentY").toReal())));
                const qreal minY = list->property("originY").toReal() - list->property("topMargin").toReal();
                o.insert("aboveView", qRound(std::max<qreal>(0, list->property("contentY").toReal() - minY)));
            }
            say(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        } else if (command == QStringLiteral("find") || command == QStringLiteral("findin")) {
            QQuickItem *root = window->contentItem();
            while (root && root->parentItem()) root = root->parentItem();
            QString text = arg;
            if (command == QStringLiteral("findin")) {
                root = findShownNamed(root, arg.section(QLatin1Char(' '), 0, 0));
                text = arg.section(QLatin1Char(' '), 1);
            }
            QQuickItem *item = findShownText(root, text);
            if (!item) {
                say(QStringLiteral("NONE"));
                return;
            }
            const QPointF topLeft = item->mapToGlobal(QPointF(0, 0));
            say(QStringLiteral("%1 %2 %3 %4").arg(int(topLeft.x())).arg(int(topLeft.y())).arg(int(item->width())).arg(int(item->height())));
        } else if (command == QStringLiteral("focused")) {
            QQuickItem *item = window->activeFocusItem();
            while (item && item->objectName().isEmpty()) item = item->parentItem();
            say(item ? item->objectName() : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("reveal")) {
            // Scrolls the nearest scrolling ancestor of the named item so that the item's top
            // lies a little below the top of the view (as far as the content allows).
            QQuickItem *item = findItem(window, arg);
            QQuickItem *flick = item ? item->parentItem() : nullptr;
            while (flick && !flick->inherits("QQuickFlickable")) flick = flick->parentItem();
            QQuickItem *content = flick ? flick->property("contentItem").value<QQuickItem *>() : nullptr;
            if (!content) {
                say(QStringLiteral("NONE"));
            } else {
                const qreal top = item->mapToItem(content, QPointF(0, 0)).y();
                const qreal room = flick->property("contentHeight").toReal() - flick->height();
                flick->setProperty("contentY", std::clamp(top - 24, 0.0, std::max(0.0, room)));
                say(QStringLiteral("OK"));
            }
        } else if (command == QStringLiteral("visible")) {
            QQuickItem *root = window->contentItem();
            while (root && root->parentItem()) root = root->parentItem();
            QQuickItem *item = findShownNamed(root, arg);
            if (!item && (item = findItem(window, arg)) && !item->isVisible()) item = nullptr;
            say(item ? QStringLiteral("YES") : QStringLiteral("NO"));
        } else if (command == QStringLiteral("visibletext")) {
            say(showsText(window->contentItem(), arg) ? QStringLiteral("YES") : QStringLiteral("NO"));
        } else if (command == QStringLiteral("text")) {
            QQuickItem *item = findItem(window, arg);
            say(item ? QStringLiteral("TEXT ") + item->property("text").toString().replace(QLatin1Char('\n'), QLatin1Char(' '))
                     : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("pickfolder")) {
            // The folder the next folder pickers answer, as if the user chose it.
            CodingProjects::setFolderPicker([folder = arg] { return folder; });
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("pickimage")) {
            // The file the photo pickers answer from now on, as if the user chose it.
            PhotoCaptureController::setPlatformImagePicker([file = arg](PhotoImageSource) -> QCoro::Task<std::optional<QString>> {
                co_return std::optional<QString>(file);  // a copy: the picker answers every time
            });
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("close")) {
            QCloseEvent event;
            QCoreApplication::sendEvent(window, &event);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("sidebar")) {
            shell.mainState()->setSidebarOpen(arg == QStringLiteral("open"));
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("defaultmodel")) {
            SignedInScope *scope = authScope ? authScope->scope() : nullptr;
            if (!scope) {
                say(QStringLiteral("NONE"));
                return;
            }
            [](SignedInScope *scope) -> QCoro::Task<void> {
                try {
                    scope->models().refresh();
                    auto readDefault = scope->models().newConversationDefaultModelId();
                    const std::optional<QString> defaultId = co_await std::move(readDefault);
                    logLine(QStringLiteral("[harness] new conversation default ") + defaultId.value_or(QStringLiteral("none")));
                    auto pick = scope->models().sessionModel(QStringLiteral("harness-new-conversation"));
                    const std::optional<AiModel> model = co_await std::move(pick);
                    say(model ? model->id + QLatin1Char(' ') + model->displayName : QStringLiteral("NONE"));
                } catch (const std::exception &e) {
                    say(QStringLiteral("ERROR ") + QString::fromUtf8(e.what()));
                }
            }(scope);
        } else if (command == QStringLiteral("custommodel")) {
            SignedInScope *scope = authScope ? authScope->scope() : nullptr;
            if (!scope) {
                say(QStringLiteral("NONE"));
                return;
            }
            [](SignedInScope *scope, QString url) -> QCoro::Task<void> {
                try {
                    AiModel model;
                    AiSubModel sub;
                    sub.baseUrl = url;
                    sub.model = QStringLiteral("scripted-model");
                    sub.apiKey = QStringLiteral("sk-harness");
                    model.children[QStringLiteral("chat")] = sub;
                    auto create = scope->customModels()->create(model.children, QStringLiteral("Scripted"), CompositeMode::single);
                    co_await std::move(create);
                    scope->models().refresh();
                    say(QStringLiteral("OK"));
                } catch (const std::exception &e) {
                    say(QStringLiteral("ERROR ") + QString::fromUtf8(e.what()));
                }
            }(scope, arg);
        } else if (command == QStringLiteral("chat")) {
            QJsonObject o;
            o.insert("conversation", chatSession.conversationId());
            o.insert("busy", chatSession.busy());
            o.insert("error", chatSession.errorText());
            QJsonArray rows;
            const ChatRowListModel *model = chatSession.rowModel();
            for (int i = 0; i < model->rowCount(); ++i) {
                const QModelIndex index = model->index(i);
                QJsonObject row;
                row.insert("kind", model->data(index, ChatRowListModel::KindRole).toString());
                row.insert("text", model->data(index, ChatRowListModel::TextRole).toString());
                if (const QString output = model->data(index, ChatRowListModel::BashOutputRole).toString(); !output.isEmpty())
                    row.insert("bashOutput", output);
                rows.append(row);
            }
            o.insert("rows", rows);
            say(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        } else if (command == QStringLiteral("composer")) {
            QQuickItem *bar = findItem(window, QStringLiteral("commandBar"));
            auto *model = bar ? qobject_cast<CommandBarModel *>(bar->property("model").value<QObject *>()) : nullptr;
            if (!model) {
                say(QStringLiteral("NONE"));
                return;
            }
            QString shown;
            int chip = 0;
            const QVariantList chips = model->chips();
            for (const QChar c : model->text()) {
                if (c == kImageSentinel || c == kSlashSentinel || c == kFileSentinel) {
                    const QVariantMap m = chip < chips.size() ? chips.at(chip).toMap() : QVariantMap();
                    shown += QStringLiteral("<%1:%2>").arg(m.value("kind").toInt()).arg(m.value("label").toString());
                    ++chip;
                } else {
                    shown += c;
                }
            }
            QJsonObject o;
            o.insert("text", shown);
            o.insert("images", int(chatSession.pendingImages().size()));
            o.insert("files", int(chatSession.pendingFiles().size()));
            QJsonArray slash;
            for (const auto &s : model->slashSuggestions()) slash.append(s.displayText);
            o.insert("slash", slash);
            o.insert("slashOpen", model->slashOpen());
            o.insert("slashIndex", model->slashIndex());
            o.insert("hint", model->slashHintText());
            o.insert("ghost", model->bashGhostText());
            o.insert("pasted", int(model->pastedTextRefs().size()));
            say(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
        } else if (command == QStringLiteral("queue")) {
            SignedInScope *scope = authScope ? authScope->scope() : nullptr;
            const auto &lookup = scope && scope->chats() ? scope->chats()->services().loadedCommandQueue : nullptr;
            const std::shared_ptr<CommandQueue> queue = lookup ? lookup(chatSession.conversationId()) : nullptr;
            if (!queue) {
                say(QStringLiteral("NONE"));
                return;
            }
            QueuedCommand queued;
            queued.value = arg;
            queue->enqueue(queued);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("conversations")) {
            SignedInScope *scope = authScope ? authScope->scope() : nullptr;
            DurevudChatsNotifier *list = scope ? scope->chatList() : nullptr;
            QJsonArray rows;
            if (list && list->value())
                for (const ConversationEntity &e : *list->value()) rows.append(QJsonObject{{"id", e.id}, {"title", e.title}});
            say(QString::fromUtf8(QJsonDocument(rows).toJson(QJsonDocument::Compact)));
        } else if (command == QStringLiteral("open")) {
            conversationList.openConversation(arg);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("rename")) {
            conversationList.rename(arg.section(QLatin1Char(' '), 0, 0), arg.section(QLatin1Char(' '), 1));
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("go")) {
            shell.router()->go(arg);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("push")) {
            shell.router()->push(arg);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("pref")) {
            // A device preference of this process (addresses of services the test stubs).
            say(Preferences::instance().setString(arg.section(QLatin1Char(' '), 0, 0), arg.section(QLatin1Char(' '), 1)) ? QStringLiteral("OK")
                                                                                                                     : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("registertree")) {
            // A tree the signed-in user registered, written through the orchard's tree repository.
            orchard::OrchardViews *orchardViews = orchard::OrchardViews::current();
            const auto uid = orchardViews ? orchardViews->currentUserId() : std::nullopt;
            if (!uid) {
                say(QStringLiteral("NONE"));
            } else {
                orchard::TreeEntity tree;
                tree.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
                tree.userId = *uid;
                tree.cultivarName = arg.section(QLatin1Char(' '), 0, 0);
                if (const QString species = arg.section(QLatin1Char(' '), 1, 1); !species.isEmpty() && species != u"-")
                    tree.speciesId = species;
                const QString days = arg.section(QLatin1Char(' '), 2, 2);
                tree.plantDate = QDateTime::currentDateTimeUtc().addDays(-(days.isEmpty() ? 400 : days.toInt()));
                tree.createdAt = tree.updatedAt = QDateTime::currentDateTimeUtc();
                QCoro::waitFor(orchardViews->trees()->createTree(tree));
                say(tree.id);
            }
        } else if (command == QStringLiteral("caretask") || command == QStringLiteral("carelog")) {
            // Care rows of the signed-in user, written through the orchard's repositories.
            orchard::OrchardViews *orchardViews = orchard::OrchardViews::current();
            const auto uid = orchardViews ? orchardViews->currentUserId() : std::nullopt;
            const QStringList parts = arg.split(QLatin1Char(' '));
            if (!uid || parts.size() < (command == QStringLiteral("caretask") ? 3 : 4)) {
                say(QStringLiteral("NONE"));
            } else if (command == QStringLiteral("caretask")) {
                const QString tree = parts[1];
                QCoro::waitFor(orchardViews->careSchedule()->createManualTask(
                    QDateTime(QDate::currentDate().addDays(parts[0].toInt()), QTime(0, 0)), std::nullopt, std::nullopt,
                    parts.mid(2).join(QLatin1Char(' ')), tree == u"-" ? std::nullopt : std::optional<QString>(tree)));
                say(QStringLiteral("OK"));
            } else {
                // "carelog <tree id> <action> <days ago> <metrics JSON>": a care log the user recorded.
                orchard::CareLogEntity log;
                log.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
                log.treeId = parts[0];
                log.userId = *uid;
                log.actionType = orchard::careActionFromDbValue(parts[1]);
                log.metrics = parseJson(parts.mid(3).join(QLatin1Char(' '))).value_or(Json::object());
                log.performedAt = QDateTime::currentDateTimeUtc().addDays(-parts[2].toInt());
                log.createdAt = QDateTime::currentDateTimeUtc();
                QCoro::waitFor(orchardViews->careLogs()->createLog(log));
                say(log.id);
            }
        } else if (command == QStringLiteral("overrides")) {
            UserSettingsController *controller = userSettings ? userSettings->controller() : nullptr;
            const QString key = arg.section(QLatin1Char(' '), 0, 0);
            const QString value = arg.section(QLatin1Char(' '), 1);
            const UserSettingsPtr next = controller ? controller->updateValue([&](const UserSettings &current) {
                UserSettings s = current;
                ModelOverrides o = s.ai.modelOverrides ? *s.ai.modelOverrides : ModelOverrides{};
                if (key == QStringLiteral("enabled")) o.enabled = value == QStringLiteral("true");
                else o.temperature = value.toDouble();
                s.ai.modelOverrides = std::make_shared<const ModelOverrides>(o);
                return s;
            }) : nullptr;
            say(next ? QStringLiteral("OK") : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("personas")) {
            settings.setEnabledPersonaIds(arg.split(QLatin1Char(','), Qt::SkipEmptyParts));
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("features")) {
            settings.setEnabledFeatureIds(arg.split(QLatin1Char(','), Qt::SkipEmptyParts));
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("settings")) {
            const UserSettingsPtr doc = userSettings ? userSettings->settings() : nullptr;
            say(doc ? QString::fromStdString(doc->toJson().dump()) : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("post")) {
            OpenInEditorEvent event;
            event.filePath = arg;
            editorOpenNotifier().notify(event);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("openfile")) {
            openFileInEditor(arg);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("openurl")) {
            openUrlInEditor(arg);
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("openwith")) {
            // "openwith EDITOR_TYPE_ID PATH": the file pinned in that editor type (Markdown and
            // HTML previews are not the default for their files).
            const auto descriptor = EditorCatalog::byId(arg.section(QLatin1Char(' '), 0, 0));
            const QString path = arg.section(QLatin1Char(' '), 1);
            if (descriptor) openTabsProvider().openTab(EditorResolver::tabFor(*descriptor, QFileInfo(path).fileName(), path), true);
            say(descriptor ? QStringLiteral("OK") : QStringLiteral("NONE"));
        } else if (command == QStringLiteral("tabs")) {
            const OpenTabsState &tabs = openTabsProvider().state();
            QJsonArray list;
            for (const TabItem &t : tabs.tabs)
                list.append(QJsonObject{{"path", t.isFileBearing() ? t.filePath : t.url},
                                        {"kind", t.editorTypeId().value_or(QStringLiteral("web"))},
                                        {"preview", tabs.isPreview(t)}});
            say(QString::fromUtf8(QJsonDocument(QJsonObject{{"tabs", list}, {"active", tabs.activeIndex}})
                                      .toJson(QJsonDocument::Compact)));
        } else if (command == QStringLiteral("editor") || command == QStringLiteral("editorcall") ||
                   command == QStringLiteral("editorscript")) {
            // "editor": the file editor host's state with the shown document's text;
            // "editorcall OP JSON": one operation of the editor page, answered with its result;
            // "editorscript JS": the value of a script run in the editor's page.
            QQuickItem *view = findItem(window, QStringLiteral("fileEditorHost"));
            QPointer<CcFileEditorHost> host = view ? qobject_cast<CcFileEditorHost *>(view->property("host").value<QObject *>()) : nullptr;
            if (!host) {
                say(QStringLiteral("NONE"));
                return;
            }
            if (command == QStringLiteral("editorscript")) launchGuarded(nullptr, sayPageScript(host->controller(), arg));
            else launchGuarded(nullptr, sayEditorState(host, command, arg));
        } else if (command == QStringLiteral("pagescript")) {
            // "pagescript NAME JS": the value of a script in the page of the code editor with
            // that object name (the find results, the settings' preview).
            QQuickItem *editor = findItem(window, arg.section(QLatin1Char(' '), 0, 0));
            auto *c = editor ? qobject_cast<MonacoEditorController *>(editor->property("controller").value<QObject *>()) : nullptr;
            launchGuarded(nullptr, sayPageScript(c, arg.section(QLatin1Char(' '), 1)));
        } else if (command == QStringLiteral("fileicon")) {
            const QVariantMap icon = CodingWorkspace::instance()->fileIcon(arg);
            say(QString::number(icon.value("glyph").toString().at(0).unicode(), 16).toUpper() + u' ' +
                icon.value("color").value<QColor>().name());
        } else if (command == QStringLiteral("show")) {
            DesktopShell::instance().showWindow();
            say(QStringLiteral("OK"));
        } else if (command == QStringLiteral("quit")) {
            // Ends the event loop, as the application's quit does once its clean-up has run.
            say(QStringLiteral("OK"));
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        } else {
            say(QStringLiteral("UNKNOWN"));
        }
    });

    QObject::connect(window, &QWindow::visibleChanged, [](bool v) { say(v ? QStringLiteral("EVENT shown") : QStringLiteral("EVENT hidden")); });
    QObject::connect(&DesktopShell::instance(), &DesktopShell::exitRequested, [] { say(QStringLiteral("EVENT exit")); });
    QTimer::singleShot(0, [window] {
        if (window->isExposed()) say(QStringLiteral("READY"));
        else QObject::connect(window, &QQuickWindow::frameSwapped, window, [] {
            static bool once = false;
            if (!once) say(QStringLiteral("READY"));
            once = true;
        });
    });
    const int code = app.exec();
    shell.unloadWindow();  // the views go before the contexts they read
    return code;
}
