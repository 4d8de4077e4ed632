#pragma once
// The one place where the application signs a user in, creates an account and signs out. It
// keeps a small busy/error state for the login page and turns the service's failures into the
// messages the user reads. It never navigates: the router follows the authentication events.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <exception>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/errors.h"

class QQmlEngine;
class QJSEngine;

namespace tl {

struct AuthUiState {
    bool isBusy = false;
    std::optional<QString> error;

    AuthUiState copyWith(std::optional<bool> busy = std::nullopt, std::optional<QString> newError = std::nullopt,
                         bool clearError = false) const;
    bool operator==(const AuthUiState &) const = default;
};

/// The sign-in took longer than its limit.
class AuthTimeoutError : public TlError {
public:
    using TlError::TlError;
};

/// The message the login form shows for a failure of sign-in or sign-up.
QString humanizeAuthError(const std::exception_ptr &failure);

class AuthController : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AuthController)
    QML_SINGLETON
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY stateChanged)
    Q_PROPERTY(QString error READ errorText NOTIFY stateChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY stateChanged)
public:
    static constexpr int kSignInTimeoutMs = 30000;

    // Not default-constructible, so that QML takes the composition's controller through create().
    explicit AuthController(QObject *parent);
    /// The controller handed to the engine; an engine handed none makes its own.
    static AuthController *create(QQmlEngine *engine, QJSEngine *);

    const AuthUiState &state() const { return _state; }
    bool isBusy() const { return _state.isBusy; }
    QString errorText() const { return _state.error.value_or(QString()); }
    bool hasError() const { return _state.error.has_value(); }

    /// Throws the failure after recording it; a time-out stops the wait, not the request.
    QCoro::Task<void> signIn(QString email, QString password);
    /// The user name is sent trimmed and lower-cased. An account that waits for its e-mail to be
    /// confirmed ends with a message in the state and no exception.
    QCoro::Task<void> signUp(QString email, QString password, QString username);
    /// Runs the SessionEnd hooks of the conversation in front ("logout"), then signs out.
    QCoro::Task<void> signOut();
    Q_INVOKABLE void clearError();
    /// The conversation in front, whose hooks a sign-out runs (none: no hooks).
    void setCurrentSessionIdSource(std::function<std::optional<QString>()> source) { _currentSessionId = std::move(source); }
    const std::function<std::optional<QString>()> &currentSessionIdSource() const { return _currentSessionId; }

    void setSignInTimeoutMsForTesting(int ms) { _signInTimeoutMs = ms; }

Q_SIGNALS:
    void stateChanged();

private:
    void setState(AuthUiState state);
    void fail(const char *operation, const std::exception_ptr &failure);

    AuthUiState _state;
    int _signInTimeoutMs = kSignInTimeoutMs;
    std::function<std::optional<QString>()> _currentSessionId;
};

}  // namespace tl
