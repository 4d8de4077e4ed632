#include "app/settings/settings_composition.h"

#include <QPointer>

#include "app/router.h"
#include "app/settings/settings_context.h"
#include "app/state/preference_stores.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/signed_in_scope.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/query_builder.h"

namespace tl {

namespace {
std::optional<QString> profileColumnText(const Json &row, const char *column) {
    const auto it = row.find(column);
    if (it == row.end() || !it->is_string()) return std::nullopt;
    return fromStd(it->get<std::string>());
}
}  // namespace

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
        QObject::connect(settings, &UserSettingsScope::stateChanged, &context, [&context] { context.notifySettingsChanged(); });
        QObject::connect(settings, &UserSettingsScope::controllerRebuilt, &context, [&context] { context.notifySettingsChanged(); });
    }
    QPointer<BackendClient> backend(client);
    context.emailGetter = [backend]() -> std::optional<QString> {
        if (!backend) return std::nullopt;
        const auto session = backend->currentSession();
        if (!session || session->user.email.isEmpty()) return std::nullopt;
        return session->user.email;
    };
    if (client)
        context.profileReader = [backend]() -> QCoro::Task<ProfileSnapshot> {
            ProfileSnapshot snapshot;
            if (!backend) co_return snapshot;
            const std::optional<QString> userId = backend->currentUserId();
            if (!userId) co_return snapshot;
            auto read = QueryBuilder(backend.data(), QStringLiteral("profiles"))
                            .select(QStringLiteral("username,display_name,avatar_url"))
                            .eq(QStringLiteral("id"), toStd(*userId))
                            .maybeSingle();
            const Json row = co_await std::move(read);
            if (row.is_object()) {
                snapshot.username = profileColumnText(row, "username");
                snapshot.displayName = profileColumnText(row, "display_name");
                snapshot.avatarUrl = profileColumnText(row, "avatar_url");
            }
            co_return snapshot;
        };
}

}  // namespace tl
