#include "connections/connection_table.h"

#include <chrono>

#include "connections/http_connection.h"
#include "connections/realtime_handover.h"

namespace tl::backend {

quint64 nextConnectionSerial() {
    static std::atomic<quint64> next{1};
    return next++;
}

qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool ConnectionLimits::closeSocketOf(const Owner &owner, bool oldest) {
    std::lock_guard guard(lock);
    SlotKeeper *chosen = nullptr;
    for (const auto &[serial, place] : sockets) {
        auto *keeper = static_cast<SlotKeeper *>(place);
        if (keeper->slot().owner().holder() != owner.holder()) continue;
        chosen = keeper;
        if (oldest) break;
    }
    if (!chosen) return false;
    // It cannot go before the call is posted: it takes this lock to leave the list. Once it has
    // gone, the posted call goes with it.
    sockets.erase(chosen->slot().serial());
    chosen->slot().release();
    QMetaObject::invokeMethod(chosen, [chosen] { chosen->makeRoom(); }, Qt::QueuedConnection);
    return true;
}

bool ConnectionLimits::closeOldestIdleElsewhere(const Owner &owner, const QThread *here) {
    std::lock_guard guard(lock);
    const qint64 most = connections.held(owner);
    HttpConnection *oldest = nullptr;
    qint64 oldestSince = 0;
    for (const auto &[serial, place] : httpConnections) {
        auto *connection = static_cast<HttpConnection *>(place);
        const qint64 since = connection->idleAsSeen();
        if (since == 0 || (oldest && since >= oldestSince) || connection->thread() == here || connection->placeGivenUp()) continue;
        if (const Owner of = connection->owner(); of.holder() == owner.holder() || connections.held(of) >= most) {
            oldest = connection;
            oldestSince = since;
        }
    }
    if (!oldest) return false;
    // As with the stalled sign-ins: it cannot go before the call is posted (it takes this lock to
    // leave the list), and once it has gone the posted call goes with it.
    oldest->givePlaceUp();
    QMetaObject::invokeMethod(oldest, [oldest] { oldest->evictIfIdle(); }, Qt::QueuedConnection);
    return true;
}

bool ConnectionLimits::closeOldestStalledSignIn(qint64 stalledMs) {
    std::lock_guard guard(lock);
    const qint64 now = steadyMs();
    HttpConnection *oldest = nullptr;
    qint64 oldestSince = 0;
    for (const auto &[serial, place] : signingInConnections) {
        auto *connection = static_cast<HttpConnection *>(place);
        const qint64 since = connection->signInBodySince();
        if (since > 0 && now - since >= stalledMs && (!oldest || since < oldestSince)) {
            oldest = connection;
            oldestSince = since;
        }
    }
    if (!oldest) return false;
    // As with the realtime sockets: it cannot go before the call is posted, and once it has gone
    // the posted call goes with it. Its place is given up now; a sign-in whose body has come
    // meanwhile is carried out all the same, without a place of its own.
    signingInConnections.erase(oldest->serial());
    oldest->givePlaceUp();
    QMetaObject::invokeMethod(oldest, [oldest] { oldest->evictIfStalled(); }, Qt::QueuedConnection);
    return true;
}

}  // namespace tl::backend
