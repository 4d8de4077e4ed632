#pragma once
// The root of the running application: owns the signed-in user's scope for as long as the user
// stays signed in, builds it when the user id appears and disposes it when the id goes (so no
// state of that user survives), and reacts to the application being paused, resumed and
// closed: the session costs are filed on pause and exit, an expiring session is refreshed on
// resume, and a clean exit is recorded.
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

class SignedInScope;
struct SignedInScopeConfig;

enum class AppLifecycleState { resumed, inactive, paused, detached };

class AuthScope : public QObject {
    Q_OBJECT
public:
    /// Builds the configuration of a user's scope.
    using ScopeFactory = std::function<SignedInScopeConfig(const QString &userId)>;

    explicit AuthScope(ScopeFactory factory, QObject *parent = nullptr);
    ~AuthScope() override;

    /// The scope of the signed-in user, none when nobody is.
    SignedInScope *scope() const { return _scope.get(); }

    /// The signed-in user's id changed (present: sign-in steps; none: the scope is disposed).
    QCoro::Task<void> onUserChanged(std::optional<QString> userId);
    void didChangeAppLifecycleState(AppLifecycleState state);
    /// Exit clean-up, bounded by `limitMs`: files the costs, stops the scope, records the clean
    /// exit. Failures and the limit are ignored.
    QCoro::Task<void> cleanupBeforeExit(int limitMs = 3000);

Q_SIGNALS:
    void scopeChanged(tl::SignedInScope *scope);

private:
    /// Back in the foreground: a session that expires within a minute (or names no expiry) is
    /// refreshed now, once even when resumes come quickly one after another.
    void refreshExpiringSession();

    ScopeFactory _factory;
    bool _refreshing = false;
    std::unique_ptr<SignedInScope> _scope;
    std::function<void()> _unregisterCleanup;
};

/// Hands `onScope` the live signed-in scope now and on every change: none when nobody is signed
/// in, the scope is disposed or there is no `auth`. `connection` holds the subscription for
/// `receiver` and is replaced on every call, so following another AuthScope drops the last one.
void followSignedInScope(QObject *receiver, QMetaObject::Connection &connection, AuthScope *auth,
                         const std::function<void(SignedInScope *)> &onScope);

}  // namespace tl
