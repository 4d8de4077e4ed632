#pragma once
// The application composed in one place: the registrars and the one-time initialisation, the
// signed-in user's settings and scope, the shell and every page context, in start-up order.
// main() runs it inside what belongs to the process (the application object, signals, the
// single-instance lock, the event loop); the display tests' harness runs the same composition and
// changes only what a test must (AppCompositionOptions), so a feature the window leaves unwired
// fails a test. It is built into the interface library, which it composes.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "services/supabase/backend_types.h"
#include "services/sync/installation_id_resolver.h"

namespace tl {

class AppShell;
class AppUpdateService;
class AuthController;
class AuthScope;
class AuthSource;
class ChatSessionContext;
class CodingProjects;
class CodingWorkspace;
class ConversationListContext;
class DefaultUserSettingsSource;
class UserSettingsScope;
struct FriendMessageNotificationSinks;

struct AppCompositionOptions {
    /// The app-data folder; unset: the user's documents folder.
    std::optional<QString> appDataRoot;
    /// The backend; unset: the hosted one the preferences name, else the embedded one started on
    /// loopback.
    std::optional<BackendConfig> backend;
    /// No backend at all: nobody signs in, so no user's settings or scope are built; the window
    /// shows `auth`'s sign-in state.
    bool withoutBackend = false;
    /// The sign-in state the window shows; unset: the backend client's session.
    AuthSource *auth = nullptr;
    /// Where releases come from; unset: the release feed.
    std::shared_ptr<AppUpdateService> updateService;
    /// The first main page offers to deploy the work environment (a modal dialog).
    bool offerWorkEnvironment = true;
    /// Where the friend chat's sounds and desktop notifications go; unset: the sound effects and
    /// the desktop's notification service.
    std::function<FriendMessageNotificationSinks(QObject *owner)> friendMessageSinks;
    /// Where this installation's id comes from (it tells the user's devices apart); unset: the
    /// platform's machine id.
    std::optional<InstallationIdAccess> installation;
};

class AppComposition {
public:
    explicit AppComposition(AppCompositionOptions options = {});
    /// Stops the embedded backend, after everything that talks to it has gone.
    ~AppComposition();
    AppComposition(const AppComposition &) = delete;
    AppComposition &operator=(const AppComposition &) = delete;

    /// The registrars, the one-time initialisation, the user's settings and scope, the shell and
    /// the page contexts. Throws with the reason when the initialisation fails.
    void start();
    /// Loads the window; false when it did not load.
    bool load();
    /// After the event loop: the views go before the contexts they read, then the user's scope
    /// runs its exit steps (within a limit).
    void shutdown();

    AppShell &shell() const;
    AuthScope &authScope() const;
    /// The signed-in user's settings (none without a backend).
    UserSettingsScope *userSettings() const;
    /// The settings the shell reads when there is no user's document (none with a backend).
    DefaultUserSettingsSource *defaultSettings() const;
    AuthController &authController() const;
    ChatSessionContext &chatSession() const;
    ConversationListContext &conversationList() const;
    /// The coding panel's projects and workspace (built with the shell).
    CodingProjects &codingProjects() const;
    CodingWorkspace &codingWorkspace() const;

private:
    // The steps of start(), in this order.
    void registerApplication();
    void initialise();
    void buildUserSettings();
    void buildSignedInScope();
    void buildShell();
    void buildPageContexts();

    struct Parts;
    AppCompositionOptions _options;
    std::unique_ptr<Parts> _parts;
};

}  // namespace tl
