#pragma once
// What the settings pages reach of the rest of the application, as the QML singleton
// "SettingsContext": the router (with the settings pages' exit rule), the services of the
// signed-in user's scope the pages read (model catalogue, custom models, credits, MCP, …), the
// user settings controller, the account's e-mail and profile, and the interface preferences.
// The composition fills it and every page model is handed it (its `context`); every getter may
// answer none (signed out, settings still loading) and the pages show that state.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/settings/settings_scope_inputs.h"
#include "services/profile_stream.h"
#include "services/settings_sync/user_settings_selectors.h"
#include "utils/settings/user_settings.h"

class QQmlEngine;
class QJSEngine;

namespace tl {

class AppRouter;
class AppUpdateCoordinator;
class AuthController;
class AutoModeDenialsStore;
class CodingProjects;
class CodingWorkspace;
class InterfacePreferences;
class LayoutState;
class PendingInputProvider;
class RemoteControlSwitches;
class UserSettingsController;
class WorkEnvironmentManager;

class SettingsContext : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(SettingsContext)
    QML_SINGLETON
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY scopeChanged)
public:
    /// Not default-constructible, so that QML takes the composition's context through create().
    explicit SettingsContext(QObject *parent);
    ~SettingsContext() override;
    static SettingsContext *create(QQmlEngine *, QJSEngine *);
    /// The current context; one with nothing wired is made on first use. Only create() calls it:
    /// pages and the contexts that read the settings are handed theirs.
    static SettingsContext *instance();

    // ---- wiring (the composition) ----
    QPointer<AppRouter> router;
    /// The signed-in user's services, read afresh on every call (empty while signed out).
    std::function<SettingsScopeInputs()> scopeInputsGetter;
    std::function<UserSettingsController *()> settingsGetter;
    std::function<std::optional<QString>()> emailGetter;
    /// Reads the signed-in user's profile (the live value the signed-in scope keeps); unset
    /// when there is no backend.
    std::function<QCoro::Task<ProfileSnapshot>()> profileReader;
    QPointer<InterfacePreferences> preferences;
    /// This device's remote-control switches (the remote page).
    QPointer<RemoteControlSwitches> remoteSwitches;
    /// Signs the user out (the account page), with the conversation in front whose hooks run.
    QPointer<AuthController> auth;
    /// Text handed over to the main chat's composer (the hooks page's request to the assistant).
    QPointer<PendingInputProvider> handOvers;
    /// The window's layout, in which the MCP page opens the coding panel.
    QPointer<LayoutState> layout;
    /// The window's coding workspace, whose editor opens the MCP page's configuration file (none:
    /// the request is only logged).
    QPointer<CodingWorkspace> codingWorkspace;
    /// The work environment the workbench's deployment page shows and deploys.
    QPointer<WorkEnvironmentManager> workEnvironment;
    /// The coding workspace's projects: the permission page writes working directories through
    /// them and names a project of this device alone by them (none: neither).
    QPointer<CodingProjects> codingProjects;
    /// The recent auto-mode denials of every conversation (the permission page; none: none shown).
    QPointer<AutoModeDenialsStore> autoModeDenials;
    /// The application update's notice and activity (the about page's update check).
    QPointer<AppUpdateCoordinator> updates;
    void setUpdates(AppUpdateCoordinator *coordinator);
    /// The user settings changed (or their controller was replaced).
    void notifySettingsChanged() { Q_EMIT userSettingsChanged(); }
    /// The signed-in user's scope was built or disposed.
    void notifyScopeChanged() { Q_EMIT scopeChanged(); }
    /// The signed-in user's profile changed (on this device or another).
    void notifyProfileChanged() { Q_EMIT profileChanged(); }

    SettingsScopeInputs scopeInputs() const { return scopeInputsGetter ? scopeInputsGetter() : SettingsScopeInputs{}; }
    UserSettingsController *settingsController() const;
    /// The loaded settings document, or null while loading, failed or signed out.
    UserSettingsPtr settings() const;
    std::optional<QString> userId() const;
    std::optional<QString> email() const { return emailGetter ? emailGetter() : std::nullopt; }
    bool signedIn() const { return scopeInputs().signedIn(); }
    /// Runs `onChange` only when the fields `pick` takes from the settings document (handed null
    /// while none is loaded) changed, so a page wakes for its own fields and no others.
    template <typename Pick, typename OnChange>
    QMetaObject::Connection followSettings(const QObject *receiver, Pick pick, OnChange onChange) {
        return followSettingsField(this, &SettingsContext::userSettingsChanged, [this] { return settings(); }, receiver,
                                   std::move(pick), std::move(onChange));
    }

    /// The leading button of a settings page: pop when something lies below, else replace the
    /// location with `fallbackRoute`.
    Q_INVOKABLE void exitPage(const QString &fallbackRoute);
    /// Opens a route by name: pushed on top, or replacing the current location.
    Q_INVOKABLE void openRoute(const QString &name, bool replace = false);
    Q_INVOKABLE void openLocation(const QString &location);
    Q_INVOKABLE void toast(const QString &type, const QString &message);
    /// The glyph that stands for a named icon of the settings pages.
    Q_INVOKABLE static QString glyph(const QString &icon);

Q_SIGNALS:
    void userSettingsChanged();
    void scopeChanged();
    void profileChanged();
};

/// The base of the settings pages' view models: the context they read, handed by the view
/// (`context: SettingsContext`) or, in C++, by the constructor. A model does nothing until it has
/// one; `bind` then follows it (its signals, the first read).
class SettingsBoundModel : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(tl::SettingsContext *context READ context WRITE setContext NOTIFY contextChanged REQUIRED)
public:
    using QObject::QObject;
    SettingsContext *context() const { return _context; }
    void setContext(SettingsContext *context);

Q_SIGNALS:
    void contextChanged();

protected:
    /// Connects to the context just handed over (the connections to an earlier one are gone).
    virtual void bind() {}
    // What the context answers, or none before one is handed over.
    SettingsScopeInputs scopeInputs() const { return _context ? _context->scopeInputs() : SettingsScopeInputs{}; }
    UserSettingsController *userSettingsController() const { return _context ? _context->settingsController() : nullptr; }
    UserSettingsPtr userSettings() const { return _context ? _context->settings() : nullptr; }
    InterfacePreferences *preferences() const;
    std::optional<QString> accountEmail() const { return _context ? _context->email() : std::nullopt; }
    AppUpdateCoordinator *appUpdates() const;

private:
    QPointer<SettingsContext> _context;
};

}  // namespace tl
