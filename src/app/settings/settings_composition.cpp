#include "app/settings/settings_composition.h"

#include <QPointer>

#include "app/router.h"
#include "app/settings/settings_context.h"
#include "app/settings/settings_scope_inputs.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/preference_stores.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/signed_in_scope.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/sync/application/sync_scope.h"
#include "services/settings_sync/user_settings_selectors.h"
#include "services/supabase/backend_client.h"
#include "utils/errors.h"

namespace tl {

SettingsScopeInputs settingsScopeInputsOf(SignedInScope *scope) {
    SettingsScopeInputs in;
    if (!scope || scope->isDisposed()) return in;
    QPointer<SignedInScope> owner(scope);
    in.owner = scope;
    in.userId = scope->userId();
    in.activeProjectId = [owner] { return owner ? owner->activeProjectId() : QString(); };
    in.onActiveProjectChanged = [owner](QObject *receiver, std::function<void()> onChange) {
        if (!owner) return QMetaObject::Connection();
        return QObject::connect(owner, &SignedInScope::activeProjectChanged, receiver, [onChange] { onChange(); });
    };
    in.models = &scope->models();
    in.customModels = scope->customModels();
    in.syncEngine = scope->sync() ? scope->sync()->engine() : nullptr;
    in.ledger = scope->ledger();
    in.balance = scope->balance();
    in.mcp = scope->mcp();
    in.plugins = scope->plugins();
    in.pluginOptions = scope->pluginOptions();
    in.chats = [owner]() -> DurevudChatProviders * { return owner ? owner->chats() : nullptr; };
    in.sessionScope = [owner](const QString &conversationId) -> std::shared_ptr<SessionScope> {
        return owner ? owner->sessionScope(conversationId) : nullptr;
    };
    in.projectSettings = [owner](const QString &projectId) -> ProjectSettingsHolder * {
        return owner ? owner->projectSettings(projectId) : nullptr;
    };
    in.projectRootOf = [owner](const QString &projectId) { return owner ? owner->projectRootOf(projectId) : QString(); };
    in.projectPaths = scope->config().projectPaths;
    in.settingsStore = scope->config().settingsStore;
    in.sessionSync = scope->config().sessionSync;
    in.client = scope->config().client;
    return in;
}

void wireSettingsPages(SettingsContext &context, AppRouter *router, InterfacePreferences *preferences, AuthScope *auth,
                       UserSettingsScope *settings, BackendClient *client) {
    context.router = router;
    context.preferences = preferences;
    QPointer<AuthScope> authScope(auth);
    context.scopeInputsGetter = [authScope] { return settingsScopeInputsOf(authScope ? authScope->scope() : nullptr); };
    if (auth) QObject::connect(auth, &AuthScope::scopeChanged, &context, [&context] { context.notifyScopeChanged(); });
    QPointer<UserSettingsScope> settingsScope(settings);
    context.settingsGetter = [settingsScope]() -> UserSettingsController * { return settingsScope ? settingsScope->controller() : nullptr; };
    if (settings) {
        // Only a document that differs wakes the pages; each then looks at its own fields.
        QObject::connect(settings->selectors(), &UserSettingsSelectors::settingsChanged, &context,
                         [&context] { context.notifySettingsChanged(); });
    }
    // The account card shows the signed-in user, who stays known through a session the service
    // dropped on its own until the user signs out (the cache lives as long as its client).
    QPointer<CurrentUserCache> users(client ? new CurrentUserCache(client, client) : nullptr);
    context.emailGetter = [users]() -> std::optional<QString> {
        const std::optional<AuthUser> user = users ? users->value() : std::nullopt;
        if (!user || user->email.isEmpty()) return std::nullopt;
        return user->email;
    };
    if (users) QObject::connect(users, &CurrentUserCache::changed, &context, [&context] { context.notifyProfileChanged(); });
    if (client) {
        context.profileReader = [authScope]() -> QCoro::Task<ProfileSnapshot> {
            SignedInScope *scope = authScope ? authScope->scope() : nullptr;
            ProfileStream *stream = scope && !scope->isDisposed() ? scope->profile() : nullptr;
            if (!stream) co_return ProfileSnapshot{};
            if (!stream->value() && stream->error()) throw StateError(*stream->error());
            co_return stream->value().value_or(ProfileSnapshot{});
        };
        // Each new scope brings its own stream; the page reads again whenever it changes.
        if (auth)
            QObject::connect(auth, &AuthScope::scopeChanged, &context, [&context, authScope] {
                SignedInScope *scope = authScope ? authScope->scope() : nullptr;
                if (ProfileStream *stream = scope && !scope->isDisposed() ? scope->profile() : nullptr)
                    QObject::connect(stream, &ProfileStream::changed, &context, [&context] { context.notifyProfileChanged(); });
            });
    }
}

}  // namespace tl
