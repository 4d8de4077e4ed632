#pragma once
// Connects the settings pages to the running application: the signed-in user's scope (which
// follows sign-in and sign-out), the user settings controller, the backend account (e-mail,
// profile row) and the shell's router and interface preferences.
namespace tl {

class AppRouter;
class AuthScope;
class BackendClient;
class InterfacePreferences;
class SettingsContext;
class SignedInScope;
class UserSettingsScope;
struct SettingsScopeInputs;

/// The services of `scope` the settings pages read (all empty for none or a disposed scope).
SettingsScopeInputs settingsScopeInputsOf(SignedInScope *scope);

/// `client` and `settings` may be null (no backend: the pages show the signed-out state).
void wireSettingsPages(SettingsContext &context, AppRouter *router, InterfacePreferences *preferences, AuthScope *auth,
                       UserSettingsScope *settings, BackendClient *client);

}  // namespace tl
