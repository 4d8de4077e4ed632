#pragma once
// The application-wide view of authentication: the backend client the sign-in screens talk to,
// the signed-in user record (kept across a session the service dropped on its own) and the
// latest authentication event.
#include <QObject>
#include <QPointer>

#include <optional>

#include "services/supabase/backend_types.h"

namespace tl {

class BackendClient;

/// The process-wide backend client, or the one a test or harness put in its place; null before
/// start-up set one up.
BackendClient *authBackendClient();
/// The same; throws StateError "Backend client not initialised" when there is none.
BackendClient &requireAuthBackendClient();
void setAuthBackendClientForTesting(BackendClient *client);

/// The signed-in user record (the composition keeps one per backend client). Recomputed on every authentication event: a session's user is
/// remembered and yielded; without a session the remembered user stays, unless the event is the
/// user's own sign-out, which forgets it.
class CurrentUserCache : public QObject {
    Q_OBJECT
public:
    explicit CurrentUserCache(BackendClient *client, QObject *parent = nullptr);
    std::optional<AuthUser> value() const { return _remembered; }
    void recompute();

Q_SIGNALS:
    void changed();

private:
    QPointer<BackendClient> _client;
    std::optional<AuthUser> _remembered;
};

/// The latest authentication event of the process-wide client.
AuthState authStateStreamProvider();

}  // namespace tl
