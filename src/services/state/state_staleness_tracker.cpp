/*
 * Detects changed channels by comparing write counters. Database writes reach the installed hub
 * through notifyChange and raise its counters; trackers hold copies of those counters taken at
 * turn starts and before tool calls. A tool call must be bracketed by beginToolWrite and
 * endToolWrite for its writes to count as the agent's own. Trackers refer to their hub by
 * reference, so the hub must outlive their use.
 */
#include "services/state/state_staleness_tracker.h"

#include <algorithm>

namespace tl {

namespace {
StateStalenessHub *g_installedHub = nullptr;
}

QString StateStalenessTracker::displayName(const QString &channel) {
    if (channel == QLatin1String("local_trees")) return QStringLiteral("trees");
    if (channel == QLatin1String("local_care_logs")) return QStringLiteral("care logs");
    if (channel == QLatin1String("local_photos")) return QStringLiteral("photos");
    return channel;
}

QStringList StateStalenessTracker::beginTurn() {
    const QHash<QString, qint64> &current = _hub.counters();
    if (!_turnSnapshot) {
        _turnSnapshot = current;
        _ownWrites.clear();
        _staleChannels.clear();
        return {};
    }
    QStringList names;
    for (auto it = current.constBegin(); it != current.constEnd(); ++it) {
        const qint64 c = it.value();
        // A channel is stale when its counter passed both the last turn's value and the last own
        // write. With a snapshot of 3 and an own write recorded at 5, a counter of 5 is not
        // reported, but 6 is.
        if (_turnSnapshot->value(it.key(), 0) < c && _ownWrites.value(it.key(), 0) < c) {
            const QString name = displayName(it.key());
            if (!names.contains(name)) names << name;
        }
    }
    std::sort(names.begin(), names.end());
    // Own writes matter for one turn only, because the new snapshot already includes them.
    _ownWrites.clear();
    _turnSnapshot = current;
    _staleChannels = names;
    return names;
}

void StateStalenessTracker::beginToolWrite() { _toolWriteSnapshot = _hub.counters(); }

void StateStalenessTracker::endToolWrite() {
    // Without a matching beginToolWrite, or after a reset during the call, nothing is recorded.
    if (!_toolWriteSnapshot) return;
    const QHash<QString, qint64> before = std::move(*_toolWriteSnapshot);
    // Moving the value out leaves the optional engaged; without this reset a second endToolWrite
    // would compare against a moved-from hash.
    _toolWriteSnapshot.reset();
    const QHash<QString, qint64> &current = _hub.counters();
    for (auto it = current.constBegin(); it != current.constEnd(); ++it)
        if (it.value() > before.value(it.key(), 0)) _ownWrites.insert(it.key(), it.value());
}

void StateStalenessTracker::reset() {
    _turnSnapshot.reset();
    _toolWriteSnapshot.reset();
    _ownWrites.clear();
    _staleChannels.clear();
}

StateStalenessHub::~StateStalenessHub() {
    // A hub installed later has taken the slot and must stay there.
    if (g_installedHub == this) g_installedHub = nullptr;
}

void StateStalenessHub::_bump(const QString &channel) { _counters[channel] = _counters.value(channel, 0) + 1; }

void StateStalenessHub::install() { g_installedHub = this; }

void StateStalenessHub::attachForDatabase() { resetAll(); }

void StateStalenessHub::detach() {
    if (g_installedHub == this) g_installedHub = nullptr;
    resetAll();
}

std::shared_ptr<StateStalenessTracker> StateStalenessHub::trackerFor(const QString &conversationId) {
    auto it = _trackers.find(conversationId);
    if (it == _trackers.end()) it = _trackers.insert(conversationId, std::make_shared<StateStalenessTracker>(*this));
    return *it;
}

// A holder of the shared pointer keeps its tracker, but resetAll no longer reaches it and
// trackerFor makes a new one.
void StateStalenessHub::evict(const QString &conversationId) { _trackers.remove(conversationId); }

void StateStalenessHub::notifyChange(const QString &channel) {
    if (g_installedHub) g_installedHub->_bump(channel);
}

void StateStalenessHub::resetAll() {
    _counters.clear();
    // Trackers must restart together with the counters: a snapshot left at 7 would hide every
    // change until the restarted count passed 7. They are reset in place, so existing holders keep
    // the same object.
    for (auto &tracker : _trackers) tracker->reset();
}

}  // namespace tl
