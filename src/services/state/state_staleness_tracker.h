#pragma once
// Which synced data the user changed between two turns of a conversation. The hub counts the
// local database's writes per channel (table key); each conversation's tracker compares the
// counts at the start of a turn with those of the previous turn and leaves out the changes
// the agent's own tools made.
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tl {

class StateStalenessHub;

class StateStalenessTracker {
public:
    explicit StateStalenessTracker(StateStalenessHub &hub) : _hub(hub) {}

    /// Display names of the channels that changed since the previous turn (none on the first
    /// turn, which only takes the baseline), sorted; also kept as `staleChannels`.
    QStringList beginTurn();
    /// Snapshot of the counters before a tool call.
    void beginToolWrite();
    /// Records the channels the call changed as the agent's own writes.
    void endToolWrite();
    const QStringList &staleChannels() const { return _staleChannels; }
    void reset();

    /// "trees", "care logs", "photos" for the three local tables; other keys unchanged.
    static QString displayName(const QString &channel);

private:
    StateStalenessHub &_hub;
    std::optional<QHash<QString, qint64>> _turnSnapshot;
    QHash<QString, qint64> _ownWrites;
    std::optional<QHash<QString, qint64>> _toolWriteSnapshot;
    QStringList _staleChannels;
};

class StateStalenessHub {
public:
    using ChangeCallback = std::function<void(const QString &channel)>;

    StateStalenessHub() = default;
    ~StateStalenessHub();
    StateStalenessHub(const StateStalenessHub &) = delete;
    StateStalenessHub &operator=(const StateStalenessHub &) = delete;

    /// Installs this hub as the process-wide change callback the local database calls.
    void install();
    /// A user's local database was opened: counters and trackers start over.
    void attachForDatabase();
    /// Removes the process-wide callback when it is this hub's, then resets like attach.
    void detach();
    /// The conversation's tracker, created on first use.
    std::shared_ptr<StateStalenessTracker> trackerFor(const QString &conversationId);
    void evict(const QString &conversationId);

    const QHash<QString, qint64> &counters() const { return _counters; }

    /// The local database calls this after each write (does nothing without a hub).
    static void notifyChange(const QString &channel);

private:
    /// Counts one write to a channel.
    void _bump(const QString &channel);

    void resetAll();

    QHash<QString, qint64> _counters;
    QMap<QString, std::shared_ptr<StateStalenessTracker>> _trackers;
};

}  // namespace tl
