/*
 * Builds the shell's models in the AppShell constructor, ties them to menus and commands, and
 * later loads the QML window that shows them. State changes funnel into contextKeysChanged, on
 * which the menu host rebuilds from a freshly computed contextKeys(); commands act back on the
 * models through the callbacks stored in _env. QML reaches the same models through ShellContext,
 * which engine() hands to the engine it makes before any QML is loaded. The stored window layout
 * is applied when the settings finish loading, at sign-in, or when the window is installed,
 * whichever completes the picture. Teardown runs the other way: unloadWindow() drops the window
 * and engine while the models they read still exist.
 */
#include "app/app_shell.h"

#include "app/orchard/enabled_features_model.h"

#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "app/app_layout_manager.h"
#include "app/app_quit.h"
#include "app/engine_contexts.h"
#include "app/coding/code_editor_engine.h"
#include "app/coding/coding_workspace.h"
#include "app/guarded_launcher.h"
#include "services/analytics/analytics_events.h"
#include "app/main_page.h"
#include "app/menu/app_menu_host.h"
#include "app/network/network_status.h"
#include "app/components/sync_status_source.h"
#include "app/idle_memory.h"
#include "app/router.h"
#include "app/settings/update_dialog.h"
#include "app/shell_services.h"
#include "app/components/cached_image_provider.h"
#include "app/state/app_update_notice.h"
#include "app/state/preference_stores.h"
#include "app/theme.h"
#include "app/toast.h"
#include "app/workbench/work_environment_page.h"
#include "utils/log.h"

extern void qml_register_types_Tolvane();

namespace tl {

namespace {
// The controls are the Basic style's, restyled by our theme where it draws them itself. Left to
// Qt, the style would be the platform's (Fusion on Linux, another elsewhere): other sizes and
// looks per system, with the Basic style loaded beside it anyway. Set as the application object
// starts, so that every QML engine of the process (the window's, and those tests make for single
// components) imports the same controls, and a style named in the environment does not apply.
void useBasicControlsStyle() { QQuickStyle::setStyle(QStringLiteral("Basic")); }
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(useBasicControlsStyle)

class QWindowLayoutWindow : public LayoutWindow {
public:
    // The window is held weakly because the QML engine owns it and may destroy it first. After
    // that the setters do nothing and the getters return empty values. Sizes and positions arrive
    // as double and are truncated, so a width of 799.9 becomes 799.
    explicit QWindowLayoutWindow(QWindow *window) : _window(window) {}
    void setPosition(double left, double top) override {
        if (_window) _window->setPosition(int(left), int(top));
    }
    void setSize(double width, double height) override {
        if (_window) _window->resize(int(width), int(height));
    }
    void setMinimumSize(double width, double height) override {
        if (_window) _window->setMinimumSize(QSize(int(width), int(height)));
    }
    QSizeF size() const override { return _window ? QSizeF(_window->size()) : QSizeF(); }
    QPointF position() const override { return _window ? QPointF(_window->position()) : QPointF(); }
    QRectF screenBounds() const override {
        // The screen the window is on wins, and the primary screen stands in while there is no
        // window or it has no screen. The rectangle is the available area, without panels and
        // docks, and it is empty when the system reports no screen at all.
        QScreen *screen = _window && _window->screen() ? _window->screen() : QGuiApplication::primaryScreen();
        return screen ? QRectF(screen->availableGeometry()) : QRectF();
    }

private:
    QPointer<QWindow> _window;
};

namespace {
// Qt's text item classes are private, so they are matched by class name. inherits() also accepts
// subclasses, which covers the TextField and TextArea controls. A null object gives false, so the
// current focus object can be passed in unchecked.
bool isTextField(QObject *o) {
    return o && (o->inherits("QQuickTextInput") || o->inherits("QQuickTextEdit") || codeEditorOf(o));
}
}  // namespace

// ---- ShellContext ----

ShellContext::ShellContext(AppShell *shell) : QObject(shell), _shell(shell) {}

ShellContext *ShellContext::create(QQmlEngine *engine, QJSEngine *) {
    // The instance is looked up under the class name among the contexts given to this engine by
    // AppShell::engine(). An engine that was given none yields null here instead of a second
    // context.
    auto *c = qobject_cast<ShellContext *>(engineContext(engine, ShellContext::staticMetaObject.className()));
    // The QML engine would otherwise take ownership of an object returned by a singleton factory
    // and delete it with itself. This one is a child of the shell and must survive unloadWindow().
    if (c) QJSEngine::setObjectOwnership(c, QJSEngine::CppOwnership);
    return c;
}

QObject *ShellContext::theme() const { return _shell->theme(); }
QObject *ShellContext::toasts() const { return _shell->toastOverlay(); }
QObject *ShellContext::network() const { return _shell->network(); }
QObject *ShellContext::sync() const { return _shell->syncStatus(); }
QObject *ShellContext::layout() const { return _shell->layout(); }
QObject *ShellContext::mainState() const { return _shell->mainState(); }
QObject *ShellContext::updates() const { return _shell->updates(); }
QObject *ShellContext::preferences() const { return _shell->preferences(); }
QObject *ShellContext::router() const { return _shell->router(); }
QObject *ShellContext::settingsGate() const { return _shell->settingsGate(); }
QObject *ShellContext::menuHost() const { return _shell->menuHost(); }
QObject *ShellContext::closeDialog() const { return _shell->closeDialog(); }
QObject *ShellContext::features() const { return _shell->features(); }

QVariantList ShellContext::shortcuts() const {
    QVariantList out;
    if (!_shell->menuHost()->active()) return out;
    // Collects depth first, so the result keeps the menu order. The lambda is stored in a
    // std::function because it has to call itself. A submenu contributes only its children, and a
    // command counts only if its shortcut is a map: a submenu with one command that has a shortcut
    // and one without adds a single entry.
    std::function<void(const QVariantList &)> walk = [&](const QVariantList &nodes) {
        for (const auto &n : nodes) {
            const QVariantMap m = n.toMap();
            const QString kind = m.value(QStringLiteral("kind")).toString();
            if (kind == QStringLiteral("submenu")) walk(m.value(QStringLiteral("children")).toList());
            else if (kind == QStringLiteral("command") && m.value(QStringLiteral("shortcut")).typeId() == QMetaType::QVariantMap)
                out << m;
        }
    };
    walk(_shell->menuHost()->menus());
    return out;
}

QVariantMap ShellContext::markdown() const {
    return {{QStringLiteral("document"), AppMarkdown::document().toVariant()},
            {QStringLiteral("compact"), AppMarkdown::compact().toVariant()},
            {QStringLiteral("compactMuted"), AppMarkdown::compactMuted().toVariant()}};
}

QObject *ShellContext::createMainPageController(QObject *owner) {
    // Each call makes a new controller over the same shared main state and layout, so pages that
    // exist at the same time see the same conversation and panels.
    auto *c = new MainPageController(_shell->mainState(), _shell->layout(), owner);
    // An object returned from an invokable method can fall to the JavaScript garbage collector
    // when it has no parent. Marking it keeps its lifetime on the C++ side whatever owner was
    // passed.
    QJSEngine::setObjectOwnership(c, QJSEngine::CppOwnership);
    return c;
}

void ShellContext::runCommand(const QString &id, const QVariant &arguments) { _shell->menuHost()->runCommand(id, arguments); }

void ShellContext::toast(const QString &type, const QString &message) {
    // info is also the fallback: a type text that matches none of the names below, including an
    // empty one, still shows the message.
    AppToastType t = AppToastType::info;
    if (type == QStringLiteral("success")) t = AppToastType::success;
    else if (type == QStringLiteral("error")) t = AppToastType::error;
    else if (type == QStringLiteral("warning")) t = AppToastType::warning;
    AppToast::show(message, t);
}

void ShellContext::hideMainWindow() { _shell->desktop()->hideMainWindow(); }
bool ShellContext::canHideMainWindow() const { return _shell->desktop()->trayVisible(); }

// A menu closed while the pointer rests on its title (Escape) leaves the toolkit's menu bar
// opening menus on hover, with that title lit: the next hover opens a menu and the click that
// follows closes it again. The bar's own keys end that mode: Up leaves it, Escape drops the
// highlight and the focus. (Both do nothing when no title is current.)
void ShellContext::releaseMenuBar(QObject *bar) {
    if (!bar) return;
    // sendEvent() delivers before it returns, so the event may live on the stack, and Up has been
    // handled by the time Escape is sent.
    for (const int key : {Qt::Key_Up, Qt::Key_Escape}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(bar, &press);
    }
}

void ShellContext::setPageShown(bool shown) { _shell->setPageShown(shown); }

void ShellContext::mainPageShown() {
    _shell->mainState()->markPageShown();
    WorkEnvironmentOffer *offer = engineContextOrOwn<WorkEnvironmentOffer>(&_shell->engine());
    // Both start-up tasks are launched without waiting, so a slow or failing prompt does not hold
    // back the update check. Errors end in the log and not in front of the user. This method may
    // run again for a later page: the update check then returns at once because of its own flag.
    launchGuarded(this, offer->promptOnce(_shell->router()), [](const QString &error) {
        logLine(QStringLiteral("[work_environment] first prompt failed: ") + error);
    });
    launchGuarded(this, _shell->checkAppUpdateOnce(), [](const QString &error) {
        logLine(QStringLiteral("[update] start-up check failed: ") + error);
    });
}

// ---- AppShell ----

AppShell::AppShell(AuthSource *auth, UserSettingsSource *settings, AppShellOptions options, QObject *parent)
    : QObject(parent), _auth(auth), _settings(settings), _options(std::move(options)) {
    if (!_options.updateService) _options.updateService = std::make_shared<NoUpdateService>();
    _theme = AppTheme::lightTheme(this);
    _toasts = new ToastOverlay(this);
    _network = new NetworkStatusNotifier(this);
    _syncStatus = new SyncStatusSource(this);
    _layout = new LayoutState(this);
    _mainState = new MainPageState(this);
    _updates = new AppUpdateCoordinator(_options.updateService, this);
    _preferences = new InterfacePreferences(this);
    _router = new AppRouter(auth, this);
    // Once a page change has settled, what the pages left and the work of getting there read goes back.
    connect(_router, &AppRouter::changed, this, [] { releaseIdleMemorySoon(); });
    _gate = new SettingsReadyGate(this);
    _closeDialog = new CloseDialogBridge(this);
    _features = new EnabledFeaturesModel(settings, _options.featureSummaries, this);
    _context = new ShellContext(this);
    _desktop = new DesktopShell(this);
    _updateDialog = new AppUpdateDialog(this);
    // The dialog keeps this callback, so it holds the desktop shell weakly. If the desktop shell
    // is gone, the task simply completes without quitting.
    _updateDialog->quitApp = [desktop = QPointer<DesktopShell>(_desktop)]() -> QCoro::Task<void> {
        if (desktop) co_await desktop->quitApp();
    };
    _updates->setDialog(_updateDialog);
    AppToast::setRootOverlay(_toasts);
    setNetworkReportingTarget(_network);
    // The layout manager is used through static functions and can outlive this shell, so the
    // callback captures a weak pointer to the auth source and not the shell. No auth source, or
    // one already destroyed, counts as no user.
    AppLayoutManager::setCurrentUserIdSource([auth = QPointer<AuthSource>(auth)]() -> std::optional<QString> {
        return auth ? auth->userId() : std::nullopt;
    });

    // The environment is filled before the menu host is made, because the host receives a pointer
    // to it. _env is a member, so that pointer stays valid as long as the shell.
    buildEnvironment();
    _menuHost = new AppMenuHost(
        _options.nativeMenus, [this] { return contextKeys(); },
        [this] { return appMenuSnapshot(contextKeys(), _recent); }, &_env, this);
    connect(_menuHost, &AppMenuHost::menusChanged, _context, &ShellContext::shortcutsChanged);
    // Commands that ask for it are counted in the user's analytics (sent in the background).
    _menuHost->setEventLogger([](const QString &event, const QVariantMap &properties) {
        Json metadata = Json::object();
        // Property values are sent as text, so a number 3 is logged as "3".
        for (auto it = properties.cbegin(); it != properties.cend(); ++it)
            metadata[toStd(it.key())] = toStd(it.value().toString());
        launchGuarded(nullptr, logEvent(event, std::move(metadata)));
    });

    _gate->onRetry = [this] { _settings->loadFromServer(); };
    // The settings may have been loaded before the shell existed, in which case no signal would
    // follow. The gate therefore takes the current state once before it starts listening.
    syncGate();
    connect(_settings, &UserSettingsSource::loadStateChanged, this, [this] {
        // The old state is read before syncGate() overwrites it, because only the step into
        // "loaded" restores the layout. Going from loading to loaded restores it; a repeated
        // loaded signal does not, so it cannot undo what the user has resized since.
        const QString before = _gate->state();
        syncGate();
        if (before != QStringLiteral("loaded") && _gate->state() == QStringLiteral("loaded")) AppLayoutManager::restoreLayout(*_layout);
    });
    if (auth)
        connect(auth, &AuthSource::authStateChanged, this, [this] {
            // Covers the other order of events, where the settings were already loaded when the
            // user signs in. If they are still loading, the handler above restores the layout once
            // they arrive.
            if (_auth->signedIn() && _gate->state() == QStringLiteral("loaded")) AppLayoutManager::restoreLayout(*_layout);
        });

    connect(_mainState, &MainPageState::changed, this, &AppShell::contextKeysChanged);
    connect(_layout, &LayoutState::changed, this, &AppShell::contextKeysChanged);
    connect(_updates, &AppUpdateCoordinator::activityChanged, this, &AppShell::contextKeysChanged);
    connect(_updates, &AppUpdateCoordinator::noticeChanged, this, &AppShell::contextKeysChanged);
    // Signals declared on the interfaces themselves.
    if (auth) connect(auth, &AuthSource::authStateChanged, this, &AppShell::contextKeysChanged);
    // The breadcrumbs key reads the switch once the document is loaded.
    connect(_settings, &UserSettingsSource::loadStateChanged, this, &AppShell::contextKeysChanged);
    connect(_settings, &UserSettingsSource::breadcrumbsEnabledChanged, this, &AppShell::contextKeysChanged);
    // From here on a change of any connected source rebuilds the menus. The direct call that
    // follows makes the first build, since nothing emitted earlier in the constructor reached the
    // host.
    connect(this, &AppShell::contextKeysChanged, _menuHost, &AppMenuHost::rebuild);
    _menuHost->rebuild();
}

AppShell::~AppShell() { unloadWindow(); }

void AppShell::providePageContexts(QList<QObject *> contexts) {
    // Contexts are remembered as well as handed over, so this works both before and after the
    // engine is made: engine() replays the remembered ones into a new engine.
    for (QObject *context : contexts) {
        _pageContexts << QPointer<QObject>(context);
        if (_engine) provideEngineContext(_engine.get(), context);
    }
}

void AppShell::setRecentConversations(std::vector<RecentMenuConversation> recent) {
    // The comparison has to come before the move, and an unchanged list leaves the menus alone
    // instead of rebuilding them.
    if (recent == _recent) return;
    _recent = std::move(recent);
    _menuHost->rebuild();
}

void AppShell::unloadWindow() {
    // The layout manager holds a plain pointer to _layoutWindow, so it is cleared before the
    // window goes. Destroying the engine then destroys its root objects, which turns _window null.
    // A later engine() call would make a new engine.
    AppLayoutManager::setWindow(nullptr);
    _engine.reset();
}

// Turns the load state into the texts the gate exposes. The constructor and installWindow()
// compare against "loaded" literally, so a renamed text must be changed there too.
void AppShell::syncGate() {
    switch (_settings->loadState()) {
    case UserSettingsSource::LoadState::loading: _gate->setState(QStringLiteral("loading")); break;
    case UserSettingsSource::LoadState::error: _gate->setState(QStringLiteral("error")); break;
    case UserSettingsSource::LoadState::loaded: _gate->setState(QStringLiteral("loaded")); break;
    }
}

AppContextKeys AppShell::contextKeys() const {
    AppContextKeys k;
    k.signedIn = _auth && _auth->userId().has_value() && _auth->signedIn();
    k.session = _mainState->hasCurrentConversation();
    k.coding = _layout->codingPanelOpen();
    // The explorer exists only inside the coding panel, while the chat is hidden only there. With
    // the panel closed and both hidden flags set, explorer is false and chat is true; with the
    // panel open, the same flags make both false.
    k.explorer = k.coding && !_layout->explorerHidden();
    k.chat = k.coding ? !_layout->chatHidden() : true;
    // Until the settings are loaded the switch has no known value, and breadcrumbs count as on.
    k.breadcrumbs = _settings->loadState() == UserSettingsSource::LoadState::loaded ? _settings->breadcrumbsEnabled() : true;
    if (const auto notice = _updates->notice()) k.update = notice->version;
    k.updateBusy = _updates->isBusy();
    return k;
}

// The callbacks read the shell's members when they are called, not now, so they see the current
// state. They capture the shell itself and must not be used after it is destroyed; _env being its
// member ties the two together.
void AppShell::buildEnvironment() {
    _env.layout = _layout;
    _env.updates = _updates;
    _env.hasRootContext = [this] { return _pageShown; };
    _env.setCurrentConversation = [this](const std::optional<QString> &id) { _mainState->setCurrentConversation(id); };
    _env.setSidebarTab = [this](const QString &tab) { _mainState->setChatSidebarTab(tab); };
    _env.go = [this](const QString &loc) { _router->go(loc); };
    _env.pushNamed = [this](const QString &name) { _router->pushNamed(name); };
    _env.goNamed = [this](const QString &name) { _router->goNamed(name); };
    _env.currentPath = [this] { return _router->currentPath(); };
    _env.openConversation = [this](QString id) -> QCoro::Task<void> {
        // The conversation becomes current before the route changes, so a page created by the
        // navigation already finds it. An id of "42" leads to "/c/42".
        _mainState->setCurrentConversation(id);
        _router->go(QStringLiteral("/c/") + id);
        co_return;
    };
    _env.hideMainWindow = [this] { _desktop->hideMainWindow(); };
    _env.quitApp = [this] { return _desktop->quitApp(); };
    _env.breadcrumbsEnabled = [this] { return _settings->breadcrumbsEnabled(); };
    _env.toggleBreadcrumbs = [this]() -> QCoro::Task<void> {
        _settings->setBreadcrumbsEnabled(!_settings->breadcrumbsEnabled());
        co_return;
    };
    _env.nextFrame = [this]() -> QCoro::Task<void> {
        QPointer<QQuickWindow> w = _window;
        // A window that is not exposed draws no frames, so waiting for one would only run into the
        // limit. That case takes the other branch and gives up a single turn of the event loop.
        if (w && w->isExposed()) {
            w->requestUpdate();
            QTimer limit;
            limit.setSingleShot(true);
            // Upper bound for the wait: if no frame is swapped within 100 ms, the task continues
            // anyway.
            limit.start(100);
            // A swapped frame restarts the timer with 0, which ends the wait on the next turn of
            // the event loop. The signal can come from the render thread; with the timer as
            // context object the lambda runs in the timer's own thread, and the connection ends
            // when the timer is destroyed with the coroutine.
            connect(w.data(), &QQuickWindow::frameSwapped, &limit, [&limit] { limit.start(0); });
            co_await qCoro(&limit, &QTimer::timeout);
        } else {
            QTimer t;
            t.setSingleShot(true);
            t.start(0);
            co_await qCoro(&t, &QTimer::timeout);
        }
    };
    _env.updateDialogOpen = [this] { return _updateDialog->isOpen(); };
    _env.showUpdateDialog = [this](QVariant release) { return showAppUpdateDialog(appUpdateInfoFromVariant(release), _updates); };
    _env.toast = [this](const QString &type, const QString &message) { _context->toast(type, message); };
}

QCoro::Task<void> AppShell::checkAppUpdateOnce() {
    if (MainPageOnceFlags::updateCheckDone()) co_return;
    // Set before the first co_await, so a second call made while the check is still waiting
    // returns at once. The flag stays set even if the check fails.
    MainPageOnceFlags::updateCheckDone() = true;
    // The shell can be destroyed during the waits below. The coordinator is its child, so a null
    // pointer here also means that members such as _updateDialog must no longer be touched.
    QPointer<AppUpdateCoordinator> updates(_updates);
    // The shared handle keeps the service alive through the wait even if the coordinator goes
    // meanwhile.
    const std::shared_ptr<AppUpdateService> service = updates->serviceHandle();
    const std::optional<AppUpdateInfo> pending = co_await service->pendingRetry();
    std::optional<AppUpdateInfo> notice = pending;
    // The start-up check runs only when no interrupted update is pending, so a retry takes
    // precedence over looking for a newer release.
    if (!notice && updates) notice = co_await updates->check(true);
    if (!notice || !updates) co_return;
    updates->setNotice(notice);
    // Tested again because setNotice() can run connected code. The notice stays set even when an
    // open dialog keeps a second one from appearing.
    if (!updates || _updateDialog->isOpen()) co_return;
    // A pending install resumes at once; a release just found is offered with "忽略此版本".
    const bool resume = pending.has_value();
    // The two flags are opposites: a pending update passes false and true, a newly found release
    // true and false.
    co_await showAppUpdateDialog(*notice, updates, !resume, resume);
}

QQmlApplicationEngine &AppShell::engine() {
    if (!_engine) {
        _engine = std::make_unique<QQmlApplicationEngine>();
        // The engine takes ownership of the image provider, which is why it is created with a
        // plain new.
        _engine->addImageProvider(QString::fromLatin1(CachedImageProvider::kProviderId), new CachedImageProvider);
        // Contexts go in before any QML is loaded, because ShellContext::create() finds its object
        // only among those already provided.
        provideEngineContext(_engine.get(), _context);
        provideEngineContext(_engine.get(), _updateDialog);
        for (const QPointer<QObject> &context : _pageContexts) provideEngineContext(_engine.get(), context);
    }
    return *_engine;
}

QQuickWindow *AppShell::window() const { return _window; }

bool AppShell::load() {
    // Type registration belongs to the process and not to one shell, so the flag is static and a
    // further shell or a repeated load skips it.
    static bool registered = false;
    if (!registered) {
        qml_register_types_Tolvane();
        registered = true;
    }
    // Plain texts take the application's font, the controls the window's (the theme's body
    // family): two families that draw with the same faces, but every size and weight asked in
    // both made its font engines twice. The theme's family for all keeps one set per style.
    QFont font = QGuiApplication::font();
    // Only the family is replaced in the copy; size and the other attributes stay as the
    // application font had them.
    font.setFamilies({_theme->bodyFont});
    QGuiApplication::setFont(font);
    // The icon fonts join the font database before any text exists: a font added later (when the
    // coding workspace is first reached, while the first page is being made) made every text
    // item of the window lay itself out again and every font engine load a second time.
    CodingWorkspace::loadIconFonts();
    QQmlApplicationEngine &e = engine();
    e.addImportPath(QStringLiteral("qrc:/qt/qml"));
    e.load(QUrl(QStringLiteral("qrc:/qt/qml/Tolvane/app/TlApp.qml")));
    // A failed load shows only as an empty list of root objects. The first root must also be a Qt
    // Quick window; otherwise load() returns false with no window installed and no close behaviour
    // set up.
    if (e.rootObjects().isEmpty()) return false;
    auto *window = qobject_cast<QQuickWindow *>(e.rootObjects().first());
    if (!window) return false;
    installWindow(window);
    // The first page counts as a page change: start-up's reading goes back once it has settled.
    releaseIdleMemorySoon();
    return true;
}

void AppShell::installWindow(QQuickWindow *window) {
    _window = window;
    _layoutWindow = std::make_unique<QWindowLayoutWindow>(window);
    // The manager receives a plain pointer while _layoutWindow keeps the ownership, until
    // unloadWindow() clears it.
    AppLayoutManager::setWindow(_layoutWindow.get());

    // Every resize and move is remembered in the frame of the current panel state.
    connect(window, &QWindow::widthChanged, this, [this] {
        const QSize s = _window->size();
        if (_layout->codingPanelOpen()) {
            // Runs before the widths are saved, so the explorer and editor widths stored below are
            // those read after the resize was applied to the layout.
            AppLayoutManager::applyResize(*_layout, s.width());
            AppLayoutManager::saveWindowSize(s.width(), s.height());
            AppLayoutManager::saveCodingWidths(_layout->explorerWidth(), _layout->editorWidth());
        } else {
            AppLayoutManager::saveMainAreaWidth(s.width());
            AppLayoutManager::saveMainAreaHeight(s.height());
        }
    });
    connect(window, &QWindow::heightChanged, this, [this] {
        const QSize s = _window->size();
        if (_layout->codingPanelOpen()) AppLayoutManager::saveWindowSize(s.width(), s.height());
        else AppLayoutManager::saveMainAreaHeight(s.height());
    });
    // Shared by both axes and saves the full point, so a diagonal move stores the same position
    // twice, which does no harm.
    auto moved = [this] {
        const QPoint p = _window->position();
        if (_layout->codingPanelOpen()) AppLayoutManager::saveWindowPosition(p.x(), p.y());
        else AppLayoutManager::saveMainAreaPosition(p.x(), p.y());
    };
    connect(window, &QWindow::xChanged, this, moved);
    connect(window, &QWindow::yChanged, this, moved);

    // The stored layout of a user signed in at start applies to the window once it exists.
    if (_auth && _auth->signedIn() && _gate->state() == QStringLiteral("loaded")) AppLayoutManager::restoreLayout(*_layout);

    // The focus object is looked up at the moment of each question or edit, not when this is set
    // up, so the edit commands follow the focus from field to field.
    setAppEditFocusTarget({[] { return isTextField(QGuiApplication::focusObject()); },
                           [](AppEditIntent intent) {
                               QObject *focus = QGuiApplication::focusObject();
                               if (!isTextField(focus)) return false;
                               if (codeEditorOf(focus)) return invokeCodeEditorEdit(focus, int(intent));
                               // Indexed by the numeric value of the intent, so the order must
                               // match the AppEditIntent enum and a new intent needs an entry
                               // here: 0 calls undo, 3 calls copy. The call returns false when the
                               // focused item has no such method.
                               static const char *methods[] = {"undo", "redo", "cut", "copy", "paste", "selectAll"};
                               return QMetaObject::invokeMethod(focus, methods[int(intent)]);
                           }});

    if (_options.desktopCloseBehavior) {
        // Without this Qt would end the application as soon as the last window closes, past the
        // clean-up in quitApp() and with no chance to stay in the tray.
        QGuiApplication::setQuitOnLastWindowClosed(false);
        _desktop->installDesktopCloseBehavior(
            window, [desktop = QPointer<DesktopShell>(_desktop)] { if (desktop) launchGuarded(desktop, desktop->quitApp()); }, _closeDialog,
            [this] { return _pageShown; });
    }
}

}  // namespace tl
