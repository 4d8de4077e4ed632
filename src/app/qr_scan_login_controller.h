#pragma once
// The signed-in side of the QR sign-in (the scanning page's state): a detected code is looked up
// as a challenge, the user is asked to allow the named device, and the challenge is confirmed.
// Failures are told in a toast and scanning resumes 1500 ms later.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include <qcoro/qcorotask.h>

namespace tl {

class LoginChallengeService;

class QrScanLoginController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool handling READ handling NOTIFY changed)
    Q_PROPERTY(bool cameraStopped READ cameraStopped NOTIFY changed)
    Q_PROPERTY(bool cameraRunning READ cameraRunning NOTIFY changed)
    /// This build has no camera scanner: the page says so instead of a preview.
    Q_PROPERTY(bool cameraAvailable READ cameraAvailable CONSTANT)
    Q_PROPERTY(bool scanLineRunning READ scanLineRunning NOTIFY changed)
public:
    static constexpr int kRescanDelayMs = 1500;

    explicit QrScanLoginController(QObject *parent = nullptr);
    ~QrScanLoginController() override;

    bool handling() const { return _handling; }
    bool cameraStopped() const { return _cameraStopped; }
    bool cameraRunning() const { return _cameraRunning; }
    bool cameraAvailable() const { return false; }
    bool scanLineRunning() const { return _scanLineRunning; }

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

    std::unique_ptr<LoginChallengeService> _service;
    bool _handling = false;
    bool _cameraStopped = false;
    bool _cameraRunning = true;
    bool _scanLineRunning = true;
};

}  // namespace tl
