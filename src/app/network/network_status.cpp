/*
 * Turns single reports of reached or failed calls into one status that the interface can bind to.
 * Failures are kept as timestamps in a sliding 60 s window; their number picks reconnecting or
 * offline, and a single-shot timer rechecks the window until it is empty. One success clears
 * everything at once. Reports come through a process-wide sink that looks up the current notifier
 * on each call.
 */
#include "app/network/network_status.h"

#include <QPointer>

namespace tl {
namespace {
constexpr qint64 kWindowMs = 60000;
constexpr int kRecoveryMs = 20000;
QPointer<NetworkStatusNotifier> &target() {
    static QPointer<NetworkStatusNotifier> t;
    return t;
}
}  // namespace

NetworkStatusNotifier::NetworkStatusNotifier(QObject *parent) : QObject(parent) {
    _clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
    _recovery.setSingleShot(true);
    _recovery.setInterval(kRecoveryMs);
    connect(&_recovery, &QTimer::timeout, this, &NetworkStatusNotifier::onRecovery);
}

NetworkStatusNotifier::~NetworkStatusNotifier() { _recovery.stop(); }

QString NetworkStatusNotifier::statusName() const {
    switch (_status) {
    case NetworkStatus::online: return QStringLiteral("online");
    case NetworkStatus::reconnecting: return QStringLiteral("reconnecting");
    case NetworkStatus::offline: return QStringLiteral("offline");
    }
    return {};
}

QString NetworkStatusNotifier::bannerText() const {
    switch (_status) {
    case NetworkStatus::offline: return QStringLiteral("网络连接已中断，部分功能暂不可用");
    case NetworkStatus::reconnecting: return QStringLiteral("网络不稳，正在重连…");
    case NetworkStatus::online: return {};
    }
    return {};
}

void NetworkStatusNotifier::setStatus(NetworkStatus s) {
    if (_status == s) return;
    _status = s;
    Q_EMIT statusChanged();
}

// A failure aged exactly 60000 ms still counts; at 60001 ms it is dropped.
void NetworkStatusNotifier::prune() {
    const qint64 now = _clock();
    std::erase_if(_failures, [now](qint64 t) { return now - t > kWindowMs; });
}

void NetworkStatusNotifier::markFailure() {
    _failures.push_back(_clock());
    prune();
    // Offline holds even if pruning later leaves one or two failures; it ends with a success or an
    // empty window.
    if (_failures.size() > 2) setStatus(NetworkStatus::offline);
    else if (_status == NetworkStatus::online) setStatus(NetworkStatus::reconnecting);
    _recovery.start();
}

void NetworkStatusNotifier::markSuccess() {
    // Online implies that no failures are stored, since markFailure() leaves that state at once.
    if (_status == NetworkStatus::online) return;
    _recovery.stop();
    _failures.clear();
    setStatus(NetworkStatus::online);
}

void NetworkStatusNotifier::onRecovery() {
    prune();
    if (!_failures.empty()) {
        _recovery.start();
        return;
    }
    setStatus(NetworkStatus::online);
}

void NetworkStatusNotifier::runRecoveryForTesting() {
    _recovery.stop();
    onRecovery();
}

void setNetworkReportingTarget(NetworkStatusNotifier *notifier) {
    // QPointer turns null when the notifier is destroyed, so later reports are dropped.
    target() = notifier;
    setNetworkReportSink([](bool reached) {
        NetworkStatusNotifier *t = target().data();
        if (!t) return;
        if (reached) t->markSuccess();
        else t->markFailure();
    });
}

}  // namespace tl
