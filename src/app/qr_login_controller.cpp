/*
 * Drives a sign-in by QR code: it creates a challenge, polls it on a timer until it is confirmed
 * or expires, and on request exchanges the received token for a session. The phase text moves from
 * loading to waiting, confirmed and exchanging, with expired and error as the other ends. Each
 * start raises a generation number; polls and exchanges carry the number they began with, and an
 * outcome from an older one is dropped.
 */
#include "app/qr_login_controller.h"

#include <QSysInfo>

#include <utility>

#include "app/state/auth/auth_providers.h"
#include "services/login_challenge_service.h"
#include "services/supabase/backend_client.h"
#include "utils/log.h"

namespace tl {

QrLoginController::QrLoginController(QObject *parent)
    : QObject(parent) {
    // Without a client the service stays null, and poll and signIn then return at once.
    if (BackendClient *client = authBackendClient()) _service = std::make_unique<LoginChallengeService>(client);
    _pollTimer.setInterval(kPollIntervalMs);
    connect(&_pollTimer, &QTimer::timeout, this, &QrLoginController::poll);
}

QrLoginController::~QrLoginController() { _pollTimer.stop(); }

QString QrLoginController::deviceName() {
#if defined(Q_OS_WIN)
    const QString platform = QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    const QString platform = QStringLiteral("macOS");
#else
    const QString platform = QStringLiteral("Linux");
#endif
    return platform + QStringLiteral(" (") + QSysInfo::machineHostName() + QStringLiteral(")");
}

void QrLoginController::setPhase(const QString &state) {
    if (_qrState == state) return;
    _qrState = state;
    Q_EMIT changed();
}

void QrLoginController::start() {
    if (_starting) return;
    runStart();
}

QCoro::Task<void> QrLoginController::runStart() {
    QPointer<QrLoginController> self(this);
    // Set before the first suspension, so start calls made while the challenge is being created
    // are ignored. Both a created challenge and a caught failure clear it at the end.
    _starting = true;
    _pollTimer.stop();
    ++_generation;  // answers of earlier challenges no longer count
    _failedPolls = 0;
    _challengeId.clear();
    _pollSecret.clear();
    _confirmedBy.clear();
    _hashedToken.clear();
    // Assigned directly, because setPhase emits nothing if the phase is already loading, while the
    // cleared fields still have to be announced.
    _qrState = QStringLiteral("loading");
    Q_EMIT changed();
    try {
        if (!_service) throw StateError(QStringLiteral("Backend client not initialised"));
        auto create = _service->createChallenge(deviceName());
        const CreatedChallenge created = co_await create;
        // The controller may be destroyed during the wait, so self is checked before any member is
        // touched.
        if (!self) co_return;
        _challengeId = created.challengeId;
        _pollSecret = created.pollSecret;
        _qrState = QStringLiteral("waiting");
        _pollTimer.start();
        Q_EMIT changed();
    } catch (const std::exception &e) {
        if (!self) co_return;
        logLine(QStringLiteral("[qr-login] creating the challenge failed: ") + QString::fromUtf8(e.what()));
        setPhase(QStringLiteral("error"));
    }
    _starting = false;
}

void QrLoginController::poll() {
    if (_challengeId.isEmpty() || !_service) return;
    // Polls are not serialised: each tick asks, whether or not the previous answer came.
    runPoll(_generation, _challengeId, _pollSecret);
}

// Counts failures in a row, as an answered poll resets the count; at the limit a new challenge
// replaces the current one.
void QrLoginController::pollFailed() {
    ++_failedPolls;
    Q_EMIT changed();
    if (_failedPolls >= kMaxFailedPolls) start();
}

// The id and secret are taken by value, so the coroutine keeps its own copies when a restart
// clears the members.
QCoro::Task<void> QrLoginController::runPoll(int generation, QString id, QString secret) {
    QPointer<QrLoginController> self(this);
    try {
        auto query = _service->getChallenge(id, secret);
        const LoginChallenge challenge = co_await query;
        if (!self || generation != _generation) co_return;
        _failedPolls = 0;
        Q_EMIT changed();
        if (challenge.isExpired()) {
            _pollTimer.stop();
            setPhase(QStringLiteral("expired"));
            co_return;
        }
        // Polls can overlap, so two answers may both report the confirmation; requiring the
        // waiting phase lets only the first one count.
        if (challenge.isConfirmed() && challenge.hashedToken && _qrState == QLatin1String("waiting")) {
            _pollTimer.stop();
            // Token and name are set before the phase, since setPhase emits at once and a listener
            // that calls signIn straight away needs the token.
            _hashedToken = *challenge.hashedToken;
            _confirmedBy = challenge.confirmedBy.value_or(QString());
            setPhase(QStringLiteral("confirmed"));
            Q_EMIT changed();
        }
    } catch (const std::exception &e) {
        if (!self || generation != _generation) co_return;
        logLine(QStringLiteral("[qr-login] status query failed: ") + QString::fromUtf8(e.what()));
        pollFailed();
    }
}

void QrLoginController::signIn() {
    if (_qrState != QLatin1String("confirmed") || _hashedToken.isEmpty() || !_service) return;
    setPhase(QStringLiteral("exchanging"));
    // Moving the token out leaves the member empty, so one confirmation leads to one exchange.
    runExchange(_generation, std::exchange(_hashedToken, QString()));
}

QCoro::Task<void> QrLoginController::runExchange(int generation, QString hashedToken) {
    QPointer<QrLoginController> self(this);
    try {
        auto exchange = _service->exchangeSession(hashedToken);
        co_await exchange;
    } catch (const std::exception &e) {
        // After a restart the failure belongs to a replaced code and must not mark the new one as
        // expired.
        if (!self || generation != _generation) co_return;
        // The token is used up (or its minute is over): the code can only be replaced, which a
        // tap does.
        logLine(QStringLiteral("[qr-login] token exchange failed: ") + QString::fromUtf8(e.what()));
        setPhase(QStringLiteral("expired"));
        pollFailed();
    }
}

}  // namespace tl
