#include "app/settings/settings_composition.h"

#include <QPointer>

#include "app/router.h"
#include "app/settings/settings_context.h"
#include "app/state/auth/auth_providers.h"
#include "app/state/preference_stores.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/signed_in_scope.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/settings_sync/user_settings_selectors.h"
#include "services/supabase/backend_client.h"
#include "utils/errors.h"

namespace tl {

void wireSettingsPages(SettingsContext &context, AppRouter *router, InterfacePreferences *preferences, AuthScope *auth,
                       UserSettingsScope *settings, BackendClient *client) {
    context.router = router;
    context.preferences = preferences;
    QPointer<AuthScope> authScope(auth);
    context.scopeGetter = [authScope]() -> SignedInScope * {
        SignedInScope *scope = authScope ? authScope->scope() : nullptr;
        return scope && !scope->isDisposed() ? scope : nullptr;
    };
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
        context.profileReader = [scopeGetter = context.scopeGetter]() -> QCoro::Task<ProfileSnapshot> {
            SignedInScope *scope = scopeGetter ? scopeGetter() : nullptr;
            ProfileStream *stream = scope ? scope->profile() : nullptr;
            if (!stream) co_return ProfileSnapshot{};
            if (!stream->value() && stream->error()) throw StateError(*stream->error());
            co_return stream->value().value_or(ProfileSnapshot{});
        };
        // Each new scope brings its own stream; the page reads again whenever it changes.
        if (auth)
            QObject::connect(auth, &AuthScope::scopeChanged, &context, [&context] {
                SignedInScope *scope = context.scope();
                if (ProfileStream *stream = scope ? scope->profile() : nullptr)
                    QObject::connect(stream, &ProfileStream::changed, &context, [&context] { context.notifyProfileChanged(); });
            });
    }
}

}  // namespace tl
