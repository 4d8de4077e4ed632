#pragma once
// One coarse network status derived from reports of failed and successful calls: online,
// reconnecting (one or two failures within 60 s) or offline (three or more).
#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <functional>
#include <vector>

#include "utils/network_reports.h"

namespace tl {

class NetworkStatusNotifier : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ statusName NOTIFY statusChanged)
    Q_PROPERTY(QString bannerText READ bannerText NOTIFY statusChanged)
public:
    enum class NetworkStatus { online, reconnecting, offline };
    using Clock = std::function<qint64()>;  // milliseconds

    explicit NetworkStatusNotifier(QObject *parent = nullptr);
    ~NetworkStatusNotifier() override;

    NetworkStatus status() const { return _status; }
    QString statusName() const;
    QString bannerText() const;
    void markFailure();
    void markSuccess();
    /// Tests drive time themselves.
    void setClock(Clock clock) { _clock = std::move(clock); }
    bool recoveryPending() const { return _recovery.isActive(); }
    /// Runs the recovery check now, as the 20 s timer would.
    void runRecoveryForTesting();

Q_SIGNALS:
    void statusChanged();

private:
    void prune();
    void setStatus(NetworkStatus s);
    void onRecovery();
    Clock _clock;
    NetworkStatus _status = NetworkStatus::online;
    std::vector<qint64> _failures;
    QTimer _recovery;
};

/// The notifier that reports (utils/network_reports.h) go to (set by start-up and whenever
/// the signed-in scope rebuilds).
void setNetworkReportingTarget(NetworkStatusNotifier *notifier);

}  // namespace tl
