#pragma once
// The desktop side of the QR sign-in (the QR login view's state): creates a challenge, shows its
// id as the code, polls it every 2 s and, once another device confirmed it, names the account
// that confirmed and exchanges the token for a session of that account when the user agrees
// (anyone who read the code could have confirmed first, with an account of their own). The view creates one controller when it opens and drops it when it closes.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

namespace tl {

class LoginChallengeService;

class QrLoginController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString challengeId READ challengeId NOTIFY changed)
    Q_PROPERTY(QString qrState READ qrState NOTIFY changed)
    Q_PROPERTY(int failedPolls READ failedPolls NOTIFY changed)
    Q_PROPERTY(QString confirmedBy READ confirmedBy NOTIFY changed)
public:
    static constexpr int kPollIntervalMs = 2000;
    static constexpr int kMaxFailedPolls = 5;

    explicit QrLoginController(QObject *parent = nullptr);
    ~QrLoginController() override;

    QString challengeId() const { return _challengeId; }
    QString qrState() const { return _qrState; }
    int failedPolls() const { return _failedPolls; }
    /// The account that confirmed the code (state "confirmed" and after), else empty.
    QString confirmedBy() const { return _confirmedBy; }
    bool polling() const { return _pollTimer.isActive(); }

    /// A new challenge (on opening, "重试", a tap on the expired code, after 5 failed polls).
    Q_INVOKABLE void start();
    /// One status query (the poll timer's tick).
    void poll();
    /// Signs in as the account that confirmed ("登录", state "confirmed" only).
    Q_INVOKABLE void signIn();

    /// "Linux (host)": the platform's name with the computer's host name.
    static QString deviceName();
    void setPollIntervalMsForTesting(int ms) { _pollTimer.setInterval(ms); }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> runStart();
    QCoro::Task<void> runPoll(int generation, QString id, QString secret);
    QCoro::Task<void> runExchange(int generation, QString hashedToken);
    void setPhase(const QString &state);
    void pollFailed();

    std::unique_ptr<LoginChallengeService> _service;
    QString _challengeId;
    QString _pollSecret;
    QString _confirmedBy;
    QString _hashedToken;  // held from the confirmation until the user signs in or starts over
    QString _qrState = QStringLiteral("loading");
    QTimer _pollTimer;
    int _failedPolls = 0;
    int _generation = 0;
    bool _starting = false;
};

}  // namespace tl
