#include "app/qr_scan_login_controller.h"

#include <QPointer>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "app/state/auth/auth_providers.h"
#include "app/toast.h"
#include "services/login_challenge_service.h"
#include "services/supabase/backend_client.h"
#include "utils/log.h"
#include "utils/text.h"

namespace tl {

QrScanLoginController::QrScanLoginController(QObject *parent)
    : QObject(parent) {
    if (BackendClient *client = authBackendClient()) _service = std::make_unique<LoginChallengeService>(client);
}

QrScanLoginController::~QrScanLoginController() = default;

void QrScanLoginController::setCamera(bool running) {
    if (_cameraRunning == running) return;
    _cameraRunning = running;
    Q_EMIT changed();
}

void QrScanLoginController::setApplicationActive(bool active) {
    if (!active) setCamera(false);
    else if (!_cameraStopped) setCamera(true);
}

void QrScanLoginController::onDetect(const QString &raw) {
    if (_handling || _cameraStopped) return;
    const QString id = raw.trimmed();
    if (id.isEmpty()) return;
    _handling = true;
    // Feedback: this build has no sound or haptic output; the scan line stops as the camera does.
    logLine(QStringLiteral("[qr-scan] code detected"));
    _scanLineRunning = false;
    _cameraStopped = true;
    _cameraRunning = false;
    Q_EMIT changed();
    handle(id);
}

void QrScanLoginController::answerConfirm(bool confirmed) { Q_EMIT confirmAnswered(confirmed); }

QCoro::Task<void> QrScanLoginController::handle(QString id) {
    QPointer<QrScanLoginController> self(this);
    QPointer<ToastOverlay> overlay = AppToast::captureOverlay();
    bool failed = false;
    try {
        if (!_service) throw StateError(QStringLiteral("Backend client not initialised"));
        auto query = _service->getChallenge(id);
        const LoginChallenge challenge = co_await query;
        if (!self) co_return;
        if (!challenge.isPending()) {
            toastThenRescan(QStringLiteral("二维码已失效，请让电脑刷新二维码后重试。"));
            _handling = false;
            Q_EMIT changed();
            co_return;
        }
        // The requesting device chose its name: the user reads it as one plain line.
        const QString deviceName = plainLine(challenge.deviceName.value_or(QString()));
        Q_EMIT confirmRequested(deviceName.isEmpty() ? QStringLiteral("未知设备") : deviceName);
        auto answer = qCoro(this, &QrScanLoginController::confirmAnswered);
        const bool confirmed = co_await answer;
        if (!self) co_return;
        if (!confirmed) {
            resumeScan();
            _handling = false;
            Q_EMIT changed();
            co_return;
        }
        auto confirm = _service->confirmChallenge(id);
        co_await confirm;
        if (!self) co_return;
        AppToast::showOnOverlay(overlay, QStringLiteral("已授权，请在电脑上完成登录。"), AppToastType::info);
        Q_EMIT closeRequested();
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[qr-scan] failed: ") + QString::fromUtf8(e.what()));
        failed = true;
    }
    if (!self) co_return;
    if (failed) toastThenRescan(QStringLiteral("未识别到有效的登录二维码。"));
    _handling = false;
    Q_EMIT changed();
}

QCoro::Task<void> QrScanLoginController::toastThenRescan(QString message) {
    QPointer<QrScanLoginController> self(this);
    AppToast::info(message);
    QTimer delay;
    delay.setSingleShot(true);
    delay.start(kRescanDelayMs);
    co_await delay;
    if (self) resumeScan();
}

void QrScanLoginController::resumeScan() {
    _cameraStopped = false;
    _scanLineRunning = true;
    _cameraRunning = true;  // a camera that fails to restart is ignored
    Q_EMIT changed();
}

}  // namespace tl
