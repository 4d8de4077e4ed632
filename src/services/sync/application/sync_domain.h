#pragma once
// The sync domains, priorities, statuses and results shared by the global sync controller, its
// domain adapters and the readers of sync status.
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>

#include <array>
#include <optional>

namespace tl {

enum class SyncDomain { durevudChat, friendChat, dictionary, memory, agentMemory, projectFiles, generic };
enum class SyncPriority { low, normal, high };

inline constexpr std::array<SyncDomain, 7> allSyncDomains{SyncDomain::durevudChat, SyncDomain::friendChat,
                                                          SyncDomain::dictionary,  SyncDomain::memory,
                                                          SyncDomain::agentMemory, SyncDomain::projectFiles,
                                                          SyncDomain::generic};

/// "SyncDomain.generic", "SyncPriority.low".
QString toString(SyncDomain domain);
QString toString(SyncPriority priority);

/// The outcome of one domain run. Skipped: nothing to do or could not run; it counts as a
/// success for back-off but does not mark the domain as synced.
struct DomainSyncResult {
    bool ok = false;
    bool skipped = false;
    std::optional<QString> error;
    bool operator==(const DomainSyncResult &) const = default;

    static DomainSyncResult done(bool ok, std::optional<QString> error = std::nullopt) { return {ok, false, std::move(error)}; }
    static DomainSyncResult skippedResult() { return {false, true, std::nullopt}; }
};

struct DomainSyncStatus {
    bool queued = false;
    bool inFlight = false;
    bool syncedOnce = false;
    int runCount = 0;
    std::optional<QDateTime> lastSuccessAt;
    std::optional<QString> lastError;
    bool operator==(const DomainSyncStatus &) const = default;
};

struct GlobalSyncState {
    QMap<SyncDomain, DomainSyncStatus> statuses;
    std::optional<QString> userId;

    DomainSyncStatus statusOf(SyncDomain domain) const { return statuses.value(domain); }
    static GlobalSyncState initial(std::optional<QString> userId);
};

/// A result delivered once to every waiter (the shared future of a queued request or of a
/// table's readiness run).
class SyncCompleter : public QObject {
    Q_OBJECT
public:
    bool isCompleted() const { return _completed; }
    const DomainSyncResult &result() const { return _result; }
    const std::optional<QString> &failure() const { return _failure; }
    void complete(DomainSyncResult result) {
        if (_completed) return;
        _completed = true;
        _result = std::move(result);
        Q_EMIT completed();
    }
    void fail(QString error) {
        if (_completed) return;
        _completed = true;
        _failure = std::move(error);
        Q_EMIT completed();
    }

Q_SIGNALS:
    void completed();

private:
    bool _completed = false;
    DomainSyncResult _result;
    std::optional<QString> _failure;
};

}  // namespace tl
