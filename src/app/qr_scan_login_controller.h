#pragma once
// The signed-in side of the QR sign-in (the scanning page's state): a detected code is looked up
// as a challenge, the user is asked to allow the named device, and the challenge is confirmed.
// Failures are told in a toast and scanning resumes 1500 ms later. The camera's frames reach it
// through a video sink (the page's preview); each is read by QrFrameDecoder.
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVideoSink>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

class QCamera;
class QCameraDevice;
class QMediaCaptureSession;
class QVideoFrame;

namespace tl {

class LoginChallengeService;

class QrScanLoginController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool handling READ handling NOTIFY changed)
    Q_PROPERTY(bool cameraStopped READ cameraStopped NOTIFY changed)
    Q_PROPERTY(bool cameraRunning READ cameraRunning NOTIFY changed)
    /// A camera was found and has not failed: otherwise the page says so instead of a preview.
    Q_PROPERTY(bool cameraAvailable READ cameraAvailable NOTIFY changed)
    /// Where the camera's frames go (the page's preview); every frame is also read for a code.
    Q_PROPERTY(QVideoSink *videoSink READ videoSink WRITE setVideoSink NOTIFY changed)
    Q_PROPERTY(bool scanLineRunning READ scanLineRunning NOTIFY changed)
public:
    static constexpr int kRescanDelayMs = 1500;
    /// Frames are read at most this often: decoding every frame of a camera would load the interface.
    static constexpr int kDecodeIntervalMs = 150;

    explicit QrScanLoginController(QObject *parent = nullptr);
    ~QrScanLoginController() override;

    bool handling() const { return _handling; }
    bool cameraStopped() const { return _cameraStopped; }
    bool cameraRunning() const { return _cameraRunning; }
    bool cameraAvailable() const { return _cameraAvailable; }
    bool scanLineRunning() const { return _scanLineRunning; }
    QVideoSink *videoSink() const { return _sink; }
    void setVideoSink(QVideoSink *sink);

    /// Opens the system's default camera with default settings (the page calls it once it is shown).
    Q_INVOKABLE void openCamera();
    /// Opens `device`; a null device (no camera) leaves the camera unavailable.
    void openCameraDevice(const QCameraDevice &device);
    /// One frame of the camera: read for a code unless scanning is stopped.
    void onFrame(const QVideoFrame &frame);

    /// A code the scanner detected (its raw text).
    Q_INVOKABLE void onDetect(const QString &raw);
    /// The confirmation dialog's answer (closing it any other way answers false).
    Q_INVOKABLE void answerConfirm(bool confirmed);
    /// The application was paused or made inactive (false) or resumed (true).
    Q_INVOKABLE void setApplicationActive(bool active);

Q_SIGNALS:
    void changed();
    void confirmRequested(const QString &deviceName);
    void confirmAnswered(bool confirmed);
    /// The confirmation went through: the page closes itself.
    void closeRequested();

private:
    QCoro::Task<void> handle(QString id);
    QCoro::Task<void> toastThenRescan(QString message);
    void resumeScan();
    void setCamera(bool running);
    void cameraFailed();

    std::unique_ptr<LoginChallengeService> _service;
    std::function<void(const QString &)> _playSound;
    // The session goes before the camera it holds.
    std::unique_ptr<QCamera> _camera;
    std::unique_ptr<QMediaCaptureSession> _session;
    QPointer<QVideoSink> _sink;
    QElapsedTimer _sinceDecode;
    bool _cameraAvailable = false;
    bool _handling = false;
    bool _cameraStopped = false;
    bool _cameraRunning = true;
    bool _scanLineRunning = true;
};

}  // namespace tl
