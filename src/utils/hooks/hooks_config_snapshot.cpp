/*
 * Remembers, by session id, the hooks settings each session was given, and hands the same value to
 * the hook registry. A session is captured directly, or marked pending and served once settings
 * have loaded; both paths drop the pending mark, store the value, then push it. A later update
 * rewrites the stored values only. The state is one function-local static with no lock around it.
 */
#include "utils/hooks/hooks_config_snapshot.h"

#include <QStringList>

#include "utils/hooks/hook_registry.h"
#include "utils/log.h"

namespace tl {

namespace {
struct SnapshotState {
    std::vector<std::pair<QString, HooksSettings>> snapshots;  // in capture order
    QStringList pending;                                       // insertion-ordered set
};

SnapshotState &snapshotState() {
    static SnapshotState s;
    return s;
}

// Replaces the value in place on a repeat capture, so an id has at most one entry and keeps its
// position.
void storeSnapshot(const QString &sessionId, const HooksSettings &settings) {
    for (auto &[id, value] : snapshotState().snapshots) {
        if (id == sessionId) {
            value = settings;
            return;
        }
    }
    snapshotState().snapshots.emplace_back(sessionId, settings);
}

// Logs a standard exception instead of passing it on, so one failed push does not stop the loops
// below from serving the remaining sessions. The snapshot stays stored either way.
void _pushToRegistry(const QString &sessionId, const HooksSettings &settings) {
    try {
        globalHookRegistry().updateUserHooks(sessionId, settings);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[hooks] user hooks update failed: ") + QString::fromUtf8(e.what()));
    }
}
}  // namespace

void markHooksSnapshotPending(const QString &sessionId) {
    if (!snapshotState().pending.contains(sessionId)) snapshotState().pending << sessionId;
}

void captureHooksConfigSnapshot(const QString &sessionId, const HooksSettings &hooksSettings) {
    snapshotState().pending.removeAll(sessionId);
    storeSnapshot(sessionId, hooksSettings);
    _pushToRegistry(sessionId, hooksSettings);
}

void capturePendingHooksConfigSnapshots(const HooksSettings &hooksSettings) {
    if (snapshotState().pending.isEmpty()) return;
    // Loops over a copy, because the body removes ids from the live list.
    const QStringList pending = snapshotState().pending;
    for (const auto &id : pending) {
        snapshotState().pending.removeAll(id);
        storeSnapshot(id, hooksSettings);
        _pushToRegistry(id, hooksSettings);
    }
    snapshotState().pending.clear();
}

void updateHooksConfigSnapshot(const HooksSettings &hooksSettings) {
    for (auto &[id, value] : snapshotState().snapshots) {
        value = hooksSettings;
        _pushToRegistry(id, hooksSettings);
    }
}

// Leaves the registry's user hooks in place; evictSessionHooks clears those itself.
void evictHooksConfigSnapshot(const QString &sessionId) {
    snapshotState().pending.removeAll(sessionId);
    auto &snaps = snapshotState().snapshots;
    snaps.erase(std::remove_if(snaps.begin(), snaps.end(), [&](const auto &p) { return p.first == sessionId; }),
                snaps.end());
}

std::optional<HooksSettings> hooksConfigSnapshotFor(const QString &sessionId) {
    for (const auto &[id, value] : snapshotState().snapshots) {
        if (id == sessionId) return value;
    }
    return std::nullopt;
}

bool isHooksSnapshotPending(const QString &sessionId) { return snapshotState().pending.contains(sessionId); }

void resetHooksConfigSnapshotsForTesting() { snapshotState() = {}; }

}  // namespace tl
