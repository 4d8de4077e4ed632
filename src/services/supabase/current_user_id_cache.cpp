/*
 * Derives the published user id from each authentication state the client reports. rebuild
 * remembers the latest id, falls back on it when a state has none, and signals only a real
 * difference.
 */
#include "services/supabase/current_user_id_cache.h"

#include "services/supabase/backend_client.h"
#include "utils/log.h"

namespace tl {

CurrentUserIdCache::CurrentUserIdCache(BackendClient *client, QObject *parent) : QObject(parent) {
    if (!client) return;
    connect(client, &BackendClient::authStateChanged, this, &CurrentUserIdCache::rebuild);
    // Catches up with a state reported before the connection; nobody can be connected to changed
    // yet, so owners read value() first.
    rebuild(client->lastAuthState());
}

void CurrentUserIdCache::rebuild(const AuthState &state) {
    std::optional<QString> id;
    if (state.session && !state.session->user.id.isEmpty()) id = state.session->user.id;
    logLine(QStringLiteral("[auth-uid] build event=%1 currentUser.id=%2 lastKnown=%3")
                .arg(authChangeEventName(state.event), id.value_or(QStringLiteral("null")),
                     _lastKnown.value_or(QStringLiteral("null"))));
    std::optional<QString> next;
    if (id) {
        _lastKnown = id;
        next = id;
    } else {
        if (state.event == AuthChangeEvent::SignedOut && state.reason == SignOutReason::UserInitiated) _lastKnown.reset();
        next = _lastKnown;
    }
    // A token refresh for the same user stops here.
    if (next == _value) return;
    _value = next;
    Q_EMIT changed(_value);
}

}  // namespace tl
