#pragma once
// The "dream": every so often a nested agent makes a reflective pass over the project's memory
// folder, merging what recent conversations taught into durable notes. The consolidator decides
// whether one is due (flags, time since the last one, a scan throttle, enough other sessions
// touched), takes a lock on the backend so that only one of the user's machines dreams at a
// time, runs the agent as a background "dream" task, and finishes or rolls back the lock.
// Throttling state is process-wide per memory folder, because a consolidator is built anew for
// every turn.
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "memdir/application/dream_digest.h"
#include "tasks/dream/dream_task.h"
#include "utils/json.h"

namespace tl {

class BackendClient;

enum class ConsolidationResult {
    skippedFlagOff,
    skippedThrottle,
    skippedTimeGate,
    skippedLocked,
    skippedVolumeGate,
    aborted,
    failed,
    completed,
};
QString toString(ConsolidationResult result);

struct ConsolidationLock {
    bool acquired = false;
    std::optional<QDateTime> prior;  // the last consolidation time the backend held before
    bool operator==(const ConsolidationLock &) const = default;
};

/// The cross-device lock and the last consolidation time. Calls throw on failure.
class ConsolidationGateway {
public:
    virtual ~ConsolidationGateway() = default;
    virtual QCoro::Task<std::optional<QDateTime>> readLastConsolidatedAt() = 0;
    virtual QCoro::Task<ConsolidationLock> tryAcquireLock(QString holderId, qint64 minHours, int lifetimeMinutes) = 0;
    virtual QCoro::Task<void> completeSuccess(QString holderId) = 0;
    virtual QCoro::Task<void> rollbackLock(QString holderId, std::optional<QDateTime> prior) = 0;
};

/// The lock table "cc_memory_consolidation_lock" and its three procedures on the backend.
class SupabaseConsolidationGateway final : public ConsolidationGateway {
public:
    explicit SupabaseConsolidationGateway(BackendClient *client) : _client(client) {}
    QCoro::Task<std::optional<QDateTime>> readLastConsolidatedAt() override;
    QCoro::Task<ConsolidationLock> tryAcquireLock(QString holderId, qint64 minHours, int lifetimeMinutes) override;
    QCoro::Task<void> completeSuccess(QString holderId) override;
    QCoro::Task<void> rollbackLock(QString holderId, std::optional<QDateTime> prior) override;

private:
    BackendClient *_client;
};

/// Token totals of the dream's own cost accumulator.
struct ConsolidationUsage {
    qint64 input = 0;
    qint64 output = 0;
    qint64 cacheRead = 0;
    qint64 cacheCreated = 0;
};

/// One nested dream run: no history, one user message.
struct DreamRunRequest {
    QString systemPrompt;
    QString userPrompt;
    std::optional<int> maxTurns;
    std::shared_ptr<TurnCancelToken> cancelToken;
    /// Per assistant message: its trimmed text, its tool-use count, its Write/Edit paths.
    std::function<void(const QString &text, int toolUseCount, const QStringList &writtenPaths)> onProgress;
};
using DreamAgentRunner = std::function<QCoro::Task<void>(DreamRunRequest request)>;

struct MemoryConsolidatorConfig {
    std::function<QCoro::Task<QStringList>()> systemPromptBuilder;
    DreamAgentRunner agentRunner;
    std::shared_ptr<ConsolidationGateway> gateway;
    QString lockHolderId;
    QString memoryDir;
    QString sessionsDir;
    /// Default: `listSessionsTouchedSince` over the sessions folder.
    std::function<QStringList(const QDateTime &since)> sessionLister;
    QString currentConversationId;
    DreamDigestBuilder digestBuilder;
    std::function<QCoro::Task<void>()> legacyClassifier;
    qint64 minHours = 24;
    qint64 minSessions = 5;
    int lockLifetimeMinutes = 60;
    std::optional<int> maxTurns;
    int scanThrottleMinutes = 10;
    int failureBackoffMinutes = 60;
    bool enabled = true;
    DreamTaskHooks taskHooks;
    std::function<ConsolidationUsage()> usageSnapshot;
    std::function<void(const QString &event, Json properties)> analytics;
    /// Tests: the current time (default: the clock).
    std::function<QDateTime()> now;
};

class MemoryConsolidator {
public:
    explicit MemoryConsolidator(MemoryConsolidatorConfig config);
    /// Never fails outward.
    QCoro::Task<ConsolidationResult> maybeConsolidate(QString systemPrompt);
    const MemoryConsolidatorConfig &config() const { return _config; }

private:
    QCoro::Task<void> runOnce(QStringList sessions, QDateTime since, QString taskId,
                              std::shared_ptr<TurnCancelToken> cancelToken, QString systemPrompt);
    QDateTime now() const;
    void log(const QString &event, Json properties) const;

    MemoryConsolidatorConfig _config;
};

/// The dream prompt; `addendum` (when not empty) follows it after a line break.
QString buildConsolidationPrompt(const QString &addendum, bool hasDigest, const QString &memoryDir,
                                 const QString &sessionsDir);

/// The type name of an error, as analytics reports it.
QString consolidationErrorTypeName(const std::exception &error);

/// Tests only: forget every memory folder's throttle, time gate and back-off.
void resetConsolidationStateForTesting();

}  // namespace tl
