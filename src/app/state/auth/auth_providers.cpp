/*
 * Picks the backend client that the authentication code talks to and follows its events to
 * remember who is signed in. A test override is looked at first, then the shared client once it is
 * ready. The cache listens to one client, and each event runs the same recompute step that the
 * constructor runs once.
 */
#include "app/state/auth/auth_providers.h"

#include "services/supabase/backend_client.h"
#include "services/supabase/supabase_client_provider.h"
#include "utils/errors.h"

namespace tl {
namespace {
QPointer<BackendClient> &authClientOverride() {
    static QPointer<BackendClient> client;
    return client;
}
}  // namespace

BackendClient *authBackendClient() {
    // The override is a QPointer, so once its object is destroyed this falls through to the shared
    // client.
    if (authClientOverride()) return authClientOverride();
    return isBackendClientReady() ? &supabaseClientProvider() : nullptr;
}

BackendClient &requireAuthBackendClient() {
    BackendClient *client = authBackendClient();
    if (!client) throw StateError(QStringLiteral("Backend client not initialised"));
    return *client;
}

void setAuthBackendClientForTesting(BackendClient *client) { authClientOverride() = client; }

CurrentUserCache::CurrentUserCache(BackendClient *client, QObject *parent) : QObject(parent), _client(client) {
    connect(client, &BackendClient::authStateChanged, this, [this] { recompute(); });
    recompute();
}

void CurrentUserCache::recompute() {
    if (!_client) return;
    const std::optional<AuthUser> before = _remembered;
    if (const auto session = _client->currentSession(); session && !session->user.id.isEmpty()) {
        _remembered = session->user;
    } else {
        const AuthState &last = _client->lastAuthState();
        if (last.event == AuthChangeEvent::SignedOut && last.reason == SignOutReason::UserInitiated) _remembered.reset();
    }
    // An event that leaves the same user in place emits nothing.
    if (_remembered != before) Q_EMIT changed();
}

AuthState authStateStreamProvider() { return requireAuthBackendClient().lastAuthState(); }

}  // namespace tl
