/*
 * Sign-in, sign-up and sign-out run as coroutines that set the busy state, await the backend
 * client and then write the outcome into one AuthUiState. Failures of the first two pass through
 * fail(), which logs the raw detail and stores the readable message, and are then thrown on to the
 * caller. Since the controller may be destroyed during a wait, a QPointer taken at the start is
 * tested before members are touched again.
 */
#include "app/state/auth/auth_controller.h"

#include <QPointer>
#include <QQmlEngine>
#include <QRegularExpression>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "app/engine_contexts.h"
#include "app/state/auth/auth_providers.h"
#include "services/account_repository.h"
#include "services/supabase/backend_client.h"
#include "utils/log.h"

namespace tl {
namespace {

/// The user-name codes and the lost-user-name case, shared by service and other auth errors.
std::optional<QString> usernameMessage(const QString &lower) {
    // The codes are matched in lower case, so callers must pass text that is already lower-cased.
    if (lower.contains(QLatin1String("username_required"))) return QStringLiteral("注册必须填写用户名。");
    if (lower.contains(QLatin1String("username_taken"))) return QStringLiteral("用户名已被占用，请换一个。");
    if (lower.contains(QLatin1String("username_invalid")))
        return QStringLiteral("用户名格式不合法：3-30 个字符，仅允许小写字母、数字、下划线。");
    return std::nullopt;
}

// The code "unexpected_failure" is too general alone and counts only when the text also mentions a
// new user.
bool savingNewUserFailed(const QString &lower) {
    return lower.contains(QLatin1String("database error saving new user")) ||
           (lower.contains(QLatin1String("unexpected_failure")) && lower.contains(QLatin1String("new user")));
}

// Matching is case-sensitive here, so this takes the original message and not the lower-cased
// copy.
std::optional<QString> credentialMessage(const QString &text) {
    if (text.contains(QLatin1String("Invalid login credentials"))) return QStringLiteral("邮箱或密码错误。");
    if (text.contains(QLatin1String("Email not confirmed"))) return QStringLiteral("邮箱尚未确认，请先完成邮件确认。");
    if (text.contains(QLatin1String("User already registered"))) return QStringLiteral("该邮箱已注册，请直接登录。");
    return std::nullopt;
}

const QString kSavingUserFailed = QStringLiteral("注册失败：用户名已被占用，请换一个。");

// Cases run from specific to general, and the first match wins: a user-name code is tried before
// the broader failure to save a new user. A message that matches nothing is shown unchanged.
QString humanizeServiceError(const BackendError &error) {
    const QString &message = error.message;
    const QString lower = message.toLower();
    if (lower.contains(QLatin1String("for security purposes")) && lower.contains(QLatin1String("you can only request this after"))) {
        // A text ending in "after 42 seconds" gives 42 in the message; without a number the
        // general wording below is used.
        static const QRegularExpression after(QStringLiteral("after\\s+(\\d+)\\s+seconds"));
        const auto m = after.match(lower);
        if (m.hasMatch()) return QStringLiteral("请求过于频繁，请在 ") + m.captured(1) + QStringLiteral(" 秒后再试。");
        return QStringLiteral("请求过于频繁，请稍后再试。");
    }
    if (error.code == QLatin1String("over_email_send_rate_limit") || lower.contains(QLatin1String("email rate limit exceeded")))
        return QStringLiteral("当前邮件发送配额已用完，请稍后重试（默认配额下可能需要约 1 小时）。");
    if (error.code == QLatin1String("user_already_exists")) return QStringLiteral("该邮箱已注册，请直接登录。");
    if (auto m = usernameMessage(lower)) return *m;
    if (savingNewUserFailed(lower)) return kSavingUserFailed;
    if (auto m = credentialMessage(message)) return *m;
    return message;
}

// Shared by the request and the waiting signIn, so whichever finishes last still finds it alive. A
// null error with done set means success.
struct SignInRace {
    QTimer wake;
    bool done = false;
    std::exception_ptr error;
};

QCoro::Task<void> runSignIn(BackendClient *client, QString email, QString password, std::shared_ptr<SignInRace> race) {
    try {
        auto signIn = client->signInWithPassword(email, password);
        co_await signIn;
    } catch (...) {
        race->error = std::current_exception();
    }
    race->done = true;
    // Restarting the timer at zero replaces the remaining limit and wakes the waiter on the next
    // event loop turn.
    race->wake.start(0);
}

}  // namespace

// An empty argument keeps the old value. clearError is applied last and so wins over newError:
// copyWith(true, nullopt, true) gives busy without an error.
AuthUiState AuthUiState::copyWith(std::optional<bool> busy, std::optional<QString> newError, bool clearError) const {
    AuthUiState next = *this;
    if (busy) next.isBusy = *busy;
    if (newError) next.error = newError;
    if (clearError) next.error.reset();
    return next;
}

// Rethrowing is how the type behind the exception_ptr is recovered; the handlers are tried in
// order, so the specific types must stay above std::exception.
QString humanizeAuthError(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const AuthTimeoutError &) {
        return QStringLiteral("登录超时，请检查网络后重试。");
    } catch (const BackendException &e) {
        const BackendError &error = e.error();
        // A service error: the authentication service answered with a machine code.
        if (error.status != 0 && !error.code.isEmpty()) return humanizeServiceError(error);
        if (auto m = credentialMessage(error.message)) return *m;
        const QString lower = error.message.toLower();
        if (auto m = usernameMessage(lower)) return *m;
        if (savingNewUserFailed(lower)) return kSavingUserFailed;
        return error.message;
    } catch (const std::exception &e) {
        const QString text = QString::fromUtf8(e.what());
        if (auto m = credentialMessage(text)) return *m;
        if (savingNewUserFailed(text.toLower())) return kSavingUserFailed;
        return text;
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

AuthController::AuthController(QObject *parent) : QObject(parent) {}

AuthController *AuthController::create(QQmlEngine *engine, QJSEngine *) { return engineContextOrOwn<AuthController>(engine); }

void AuthController::setState(AuthUiState state) {
    // An equal state emits nothing, so clearing an absent error does not wake the view.
    if (state == _state) return;
    _state = std::move(state);
    Q_EMIT stateChanged();
}

void AuthController::clearError() { setState(_state.copyWith(std::nullopt, std::nullopt, true)); }

void AuthController::fail(const char *operation, const std::exception_ptr &failure) {
    const QString op = QString::fromLatin1(operation);
    QString detail;
    try {
        std::rethrow_exception(failure);
    } catch (const BackendException &e) {
        const BackendError &error = e.error();
        if (error.status != 0 && !error.code.isEmpty())
            detail = QStringLiteral("code=%1, status=%2, message=%3").arg(error.code).arg(error.status).arg(error.message);
        else
            detail = QStringLiteral("message=") + error.message;
    } catch (const std::exception &e) {
        detail = QStringLiteral("error=") + QString::fromUtf8(e.what());
    } catch (...) {
        detail = QStringLiteral("error=unknown");
    }
    logLine(QStringLiteral("[auth][") + op + QStringLiteral("] backend error"));
    logLine(QStringLiteral("[auth][") + op + QStringLiteral("] ") + detail);
    setState(_state.copyWith(false, humanizeAuthError(failure)));
}

QCoro::Task<void> AuthController::signIn(QString email, QString password) {
    QPointer<AuthController> self(this);
    setState(_state.copyWith(true, std::nullopt, true));
    auto race = std::make_shared<SignInRace>();
    race->wake.setSingleShot(true);
    // The limit runs on the same timer that the request uses to report its end, so one await
    // covers both outcomes.
    race->wake.start(_signInTimeoutMs);
    BackendClient *client = authBackendClient();
    if (client) {
        // The task is not awaited: it runs up to its first suspension and then continues by
        // itself, keeping the race alive through its own shared pointer.
        runSignIn(client, email, password, race);
    } else {
        race->done = true;
        race->error = std::make_exception_ptr(StateError(QStringLiteral("Backend client not initialised")));
    }
    // With no client the race is already done while the timer still has its full limit, 30000 ms
    // by default; waiting would only delay the failure.
    if (!race->done) co_await race->wake;
    // With the controller gone, the call ends quietly and even a failed request is not thrown.
    if (!self) co_return;
    std::exception_ptr failure = race->error;
    // Still not done after the wake-up means the limit expired first.
    if (!race->done) failure = std::make_exception_ptr(AuthTimeoutError(QStringLiteral("Sign-in timed out")));
    if (failure) {
        fail("signIn", failure);
        std::rethrow_exception(failure);
    }
    setState(AuthUiState{});
}

QCoro::Task<void> AuthController::signUp(QString email, QString password, QString username) {
    QPointer<AuthController> self(this);
    setState(_state.copyWith(true, std::nullopt, true));
    std::exception_ptr failure;
    try {
        // Obtained inside the try, so that an exception from here is recorded and shown like one
        // from the service.
        BackendClient *client = &requireAuthBackendClient();
        const Json metadata{{"username", username.trimmed().toLower().toStdString()}};
        auto signUp = client->signUpWithMetadata(email, password, metadata);
        const SignUpResult result = co_await signUp;
        if (result.user && !result.session) {
            // The service wants the address confirmed first: try the password at once.
            try {
                auto signIn = client->signInWithPassword(email, password);
                co_await signIn;
            } catch (...) {
                // Whatever made this second request fail, the account was created, so the user
                // gets the confirmation message and the call ends normally.
                if (self) setState(AuthUiState{false, QStringLiteral("请先到邮箱完成账号确认，再回来登录。")});
                co_return;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        // Unlike signIn, a failure still reaches the caller when the controller is gone; only the
        // recording is skipped.
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    if (failure) {
        fail("signUp", failure);
        std::rethrow_exception(failure);
    }
    setState(AuthUiState{});
}

QCoro::Task<void> AuthController::signOut() {
    QPointer<AuthController> self(this);
    AccountRepository account(&requireAuthBackendClient(), _currentSessionId);  // lives while its sign-out runs
    auto out = account.signOut();
    // An exception here goes straight to the caller: nothing is recorded through fail(), and the
    // state stays as it was.
    co_await out;
    if (self) setState(AuthUiState{});
}

}  // namespace tl
