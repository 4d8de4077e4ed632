/*
 * Carries a scanned code from a camera frame to a confirmed challenge. Frames arrive at onFrame,
 * which decodes a few of them per second and passes the text to onDetect; that stops the camera
 * and starts the handle() coroutine, which looks the code up, asks the user and confirms.
 * _handling and _cameraStopped together keep further codes out meanwhile. A refusal, a code no
 * longer pending or an error leads back to resumeScan(), while success leaves scanning stopped and
 * asks the page to close. The coroutines can outlive the controller, so they check a QPointer
 * after waiting.
 */
#include "app/qr_scan_login_controller.h"

#include <QCamera>
#include <QCameraDevice>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPointer>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "app/friend_chat/fc_message_notifications.h"
#include "app/qr_frame_decoder.h"
#include "app/state/auth/auth_providers.h"
#include "app/toast.h"
#include "services/login_challenge_service.h"
#include "services/supabase/backend_client.h"
#include "utils/log.h"
#include "utils/text.h"

namespace tl {

QrScanLoginController::QrScanLoginController(QObject *parent)
    : QObject(parent), _playSound(assetSoundPlayer(this)) {
    if (BackendClient *client = authBackendClient()) _service = std::make_unique<LoginChallengeService>(client);
}

QrScanLoginController::~QrScanLoginController() {
    if (_camera) _camera->stop();
    _session.reset();
}

void QrScanLoginController::setVideoSink(QVideoSink *sink) {
    if (_sink == sink) return;
    if (_sink) disconnect(_sink, nullptr, this, nullptr);
    _sink = sink;
    if (_sink) connect(_sink, &QVideoSink::videoFrameChanged, this, &QrScanLoginController::onFrame);
    // The sink may be set before or after the camera opens: this covers the second case,
    // openCameraDevice the first.
    if (_session) _session->setVideoSink(_sink);
    Q_EMIT changed();
}

void QrScanLoginController::openCamera() { openCameraDevice(QMediaDevices::defaultVideoInput()); }

void QrScanLoginController::openCameraDevice(const QCameraDevice &device) {
    if (_camera) return;
    if (device.isNull()) {
        logLine(QStringLiteral("[qr-scan] no camera found"));
        cameraFailed();
        return;
    }
    _camera = std::make_unique<QCamera>(device);
    connect(_camera.get(), &QCamera::errorOccurred, this, [this](QCamera::Error error, const QString &text) {
        if (error == QCamera::NoError) return;
        logLine(QStringLiteral("[qr-scan] camera failed: ") + text);
        cameraFailed();
    });
    _session = std::make_unique<QMediaCaptureSession>();
    _session->setCamera(_camera.get());
    if (_sink) _session->setVideoSink(_sink);
    // Set before start(), so that an error reported while starting can still turn it back to
    // false.
    _cameraAvailable = true;
    Q_EMIT changed();
    if (_cameraRunning) _camera->start();
}

void QrScanLoginController::cameraFailed() {
    _cameraAvailable = false;
    Q_EMIT changed();
}

void QrScanLoginController::onFrame(const QVideoFrame &frame) {
    if (_handling || _cameraStopped || !_cameraRunning) return;
    // The timer is invalid until the first frame, which is thus decoded at once. At 30 frames a
    // second, about 33 ms apart, the next one read is the fifth after it, at about 167 ms.
    if (_sinceDecode.isValid() && _sinceDecode.elapsed() < kDecodeIntervalMs) return;
    _sinceDecode.start();
    const QString text = QrFrameDecoder::decode(frame);
    if (!text.trimmed().isEmpty()) onDetect(text);
}

// Without a camera this just records the wish, which openCameraDevice reads when it decides
// whether to start.
void QrScanLoginController::setCamera(bool running) {
    if (_camera) {
        // A camera that does not start again shows its error; a failure here is otherwise ignored.
        if (running) _camera->start();
        else _camera->stop();
    }
    if (_cameraRunning == running) return;
    _cameraRunning = running;
    Q_EMIT changed();
}

// Becoming active does not restart a camera that a detected code stopped; resumeScan() does that
// once the code is dealt with.
void QrScanLoginController::setApplicationActive(bool active) {
    if (!active) setCamera(false);
    else if (!_cameraStopped) setCamera(true);
}

void QrScanLoginController::onDetect(const QString &raw) {
    if (_handling || _cameraStopped) return;
    const QString id = raw.trimmed();
    if (id.isEmpty()) return;
    _handling = true;
    // Feedback: the beep (a desktop has no haptic output); the scan line stops as the camera does.
    logLine(QStringLiteral("[qr-scan] code detected"));
    _playSound(QStringLiteral("sounds/scan_beep.wav"));
    _scanLineRunning = false;
    setCamera(false);
    _cameraStopped = true;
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
            // _cameraStopped stays true until the toast's delay has passed, so no new code is
            // taken in although _handling is cleared now.
            _handling = false;
            Q_EMIT changed();
            co_return;
        }
        // The requesting device chose its name: the user reads it as one plain line.
        const QString deviceName = plainLine(challenge.deviceName.value_or(QString()));
        // The wait for the answer begins after this signal returns, so answerConfirm must be
        // called later, not from within a handler of it.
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
        // An exception skips the checks of self above, so nothing of the controller is touched
        // until the check below.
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
    // The timer lives in the coroutine, not in the controller, so the wait ends even when the
    // controller has gone.
    QTimer delay;
    delay.setSingleShot(true);
    delay.start(kRescanDelayMs);
    co_await delay;
    if (self) resumeScan();
}

// Reverses what onDetect stopped. _cameraStopped is cleared first because onFrame drops frames
// while it is set; _handling is left to the caller.
void QrScanLoginController::resumeScan() {
    _cameraStopped = false;
    _scanLineRunning = true;
    setCamera(true);  // a camera that fails to restart is ignored
    Q_EMIT changed();
}

}  // namespace tl
