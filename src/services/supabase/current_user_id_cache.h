#pragma once
// The signed-in user's id as the rest of the process sees it. The id becomes null only through
// the user's own sign-out: when the service drops a session by itself (an expired or missing
// session after a failed refresh), the last user's id stays, so per-user state is not torn down
// until another user signs in.
#include <QObject>
#include <QString>

#include <optional>

#include "services/supabase/backend_types.h"

namespace tl {

class BackendClient;

class CurrentUserIdCache : public QObject {
    Q_OBJECT
public:
    explicit CurrentUserIdCache(BackendClient *client, QObject *parent = nullptr);
    std::optional<QString> value() const { return _value; }
    std::optional<QString> lastKnown() const { return _lastKnown; }

    /// Rebuilds from an authentication state (called on every event of the client).
    void rebuild(const AuthState &state);

Q_SIGNALS:
    /// Emitted only when the id changes (null counts as a value of its own).
    void changed(const std::optional<QString> &userId);

private:
    std::optional<QString> _value;
    std::optional<QString> _lastKnown;
};

}  // namespace tl
