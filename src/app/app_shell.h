#pragma once
// The composition of the application's frame: the shared state objects, the router and the
// settings gate, commands and menus, toasts, the network banner, closing and quitting, and the
// Qt Quick window that shows them.
#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <vector>

#include "app/menu/app_commands.h"
#include "app/menu/app_menus.h"

class QQmlApplicationEngine;
class QQuickWindow;
class QQmlEngine;
class QJSEngine;

namespace tl {

class AuthSource;
class UserSettingsSource;
class AppTheme;
class ToastOverlay;
class NetworkStatusNotifier;
class SyncStatusSource;
class LayoutState;
class MainPageState;
class AppUpdateCoordinator;
class AppUpdateService;
class FeatureSummariesNotifier;
class InterfacePreferences;
class AppRouter;
class SettingsReadyGate;
class AppMenuHost;
class CloseDialogBridge;
class DesktopShell;
class AppUpdateDialog;
class QWindowLayoutWindow;

struct AppShellOptions {
    /// Draw the menu bar in the window (Linux has no global menu bar).
    bool nativeMenus = true;
    /// Intercept the close button and install the tray icon.
    bool desktopCloseBehavior = true;
    std::shared_ptr<AppUpdateService> updateService;
    /// Tells the features' rows that a summary may read differently (none: they follow the
    /// settings only). The caller keeps owning it, for longer than the shell.
    FeatureSummariesNotifier *featureSummaries = nullptr;
};

/// What QML sees of the shell, as the singleton "Shell".
class ShellContext : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Shell)
    QML_SINGLETON
    Q_PROPERTY(QObject *theme READ theme CONSTANT)
    Q_PROPERTY(QObject *toasts READ toasts CONSTANT)
    Q_PROPERTY(QObject *network READ network CONSTANT)
    Q_PROPERTY(QObject *sync READ sync CONSTANT)
    Q_PROPERTY(QObject *layout READ layout CONSTANT)
    Q_PROPERTY(QObject *mainState READ mainState CONSTANT)
    Q_PROPERTY(QObject *updates READ updates CONSTANT)
    Q_PROPERTY(QObject *preferences READ preferences CONSTANT)
    Q_PROPERTY(QObject *router READ router CONSTANT)
    Q_PROPERTY(QObject *settingsGate READ settingsGate CONSTANT)
    Q_PROPERTY(QObject *menuHost READ menuHost CONSTANT)
    Q_PROPERTY(QObject *closeDialog READ closeDialog CONSTANT)
    Q_PROPERTY(QObject *features READ features CONSTANT)
    Q_PROPERTY(QVariantList shortcuts READ shortcuts NOTIFY shortcutsChanged)
    Q_PROPERTY(QVariantMap markdown READ markdown CONSTANT)
public:
    static ShellContext *create(QQmlEngine *, QJSEngine *);

    QObject *theme() const;
    QObject *toasts() const;
    QObject *network() const;
    QObject *sync() const;
    QObject *layout() const;
    QObject *mainState() const;
    QObject *updates() const;
    QObject *preferences() const;
    QObject *router() const;
    QObject *settingsGate() const;
    QObject *menuHost() const;
    QObject *closeDialog() const;
    /// The enabled features with their summaries (the sidebar's features tab).
    QObject *features() const;
    /// The command items that carry a shortcut (edit roles excluded: text fields keep their own).
    QVariantList shortcuts() const;
    QVariantMap markdown() const;

    /// The main page's view model for one page object.
    Q_INVOKABLE QObject *createMainPageController(QObject *owner);
    Q_INVOKABLE void runCommand(const QString &id, const QVariant &arguments = {});
    Q_INVOKABLE void toast(const QString &type, const QString &message);
    Q_INVOKABLE void hideMainWindow();
    /// Whether the window can be hidden and brought back: only with a tray icon shown.
    Q_INVOKABLE bool canHideMainWindow() const;
    /// Takes the in-window menu bar out of its open-on-hover mode once no menu of it is open.
    Q_INVOKABLE void releaseMenuBar(QObject *bar);
    /// A page is shown (the root navigator's context exists).
    Q_INVOKABLE void setPageShown(bool shown);
    /// A main page was shown: the one-time start-up work of the main page.
    Q_INVOKABLE void mainPageShown();

Q_SIGNALS:
    void shortcutsChanged();

private:
    friend class AppShell;
    explicit ShellContext(class AppShell *shell);
    class AppShell *_shell;
};

class AppShell : public QObject {
    Q_OBJECT
public:
    AppShell(AuthSource *auth, UserSettingsSource *settings, AppShellOptions options = {}, QObject *parent = nullptr);
    ~AppShell() override;

    /// Loads the window; false when QML failed to load.
    bool load();
    /// Destroys the window and its QML engine; the models the views read may go after this.
    void unloadWindow();
    QQmlApplicationEngine &engine();
    QQuickWindow *window() const;

    AppContextKeys contextKeys() const;
    AppCommandEnvironment &commandEnvironment() { return _env; }
    AuthSource *auth() const { return _auth; }
    UserSettingsSource *settings() const { return _settings; }
    AppTheme *theme() const { return _theme; }
    ToastOverlay *toastOverlay() const { return _toasts; }
    NetworkStatusNotifier *network() const { return _network; }
    /// The pending synchronisation the sync banner shows (the composition makes it follow the
    /// signed-in user).
    SyncStatusSource *syncStatus() const { return _syncStatus; }
    LayoutState *layout() const { return _layout; }
    MainPageState *mainState() const { return _mainState; }
    AppUpdateCoordinator *updates() const { return _updates; }
    InterfacePreferences *preferences() const { return _preferences; }
    AppRouter *router() const { return _router; }
    SettingsReadyGate *settingsGate() const { return _gate; }
    AppMenuHost *menuHost() const { return _menuHost; }
    CloseDialogBridge *closeDialog() const { return _closeDialog; }
    QObject *features() const { return _features; }
    ShellContext *context() const { return _context; }
    /// The window's close behaviour, tray and quit.
    DesktopShell *desktop() const { return _desktop; }
    AppUpdateDialog *updateDialog() const { return _updateDialog; }
    /// The page contexts the composition owns, handed to the window's engine when it is made (QML
    /// reaches each as the singleton of its type).
    void providePageContexts(QList<QObject *> contexts);
    bool pageShown() const { return _pageShown; }
    void setPageShown(bool shown) { _pageShown = shown; }
    /// The main page's one-time update check (once per process): an interrupted update to
    /// retry, else the start-up check; a release found becomes the update notice.
    QCoro::Task<void> checkAppUpdateOnce();
    /// The file menu's recent conversations; the menus are rebuilt when they change.
    void setRecentConversations(std::vector<RecentMenuConversation> recent);

Q_SIGNALS:
    void contextKeysChanged();

private:
    void buildEnvironment();
    void syncGate();
    void installWindow(QQuickWindow *window);

    AuthSource *_auth;
    UserSettingsSource *_settings;
    AppShellOptions _options;
    AppTheme *_theme;
    ToastOverlay *_toasts;
    NetworkStatusNotifier *_network;
    SyncStatusSource *_syncStatus;
    LayoutState *_layout;
    MainPageState *_mainState;
    AppUpdateCoordinator *_updates;
    InterfacePreferences *_preferences;
    AppRouter *_router;
    SettingsReadyGate *_gate;
    AppMenuHost *_menuHost;
    CloseDialogBridge *_closeDialog;
    QObject *_features;
    ShellContext *_context;
    DesktopShell *_desktop;
    AppUpdateDialog *_updateDialog;
    QList<QPointer<QObject>> _pageContexts;
    AppCommandEnvironment _env;
    std::vector<RecentMenuConversation> _recent;
    std::unique_ptr<QQmlApplicationEngine> _engine;
    std::unique_ptr<QWindowLayoutWindow> _layoutWindow;
    QPointer<QQuickWindow> _window;
    bool _pageShown = false;
};

}  // namespace tl
