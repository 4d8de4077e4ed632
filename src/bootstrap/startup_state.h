#pragma once
// Process-wide start-up state: the conversation prepared last, start-up timing, crash-recovery
// markers, the clean-up registry and the error classification used by the entry.
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

class SessionCostAccumulator;

namespace startup {

struct Checkpoint {
    qint64 elapsedMs = 0;
    QString name;
    bool operator==(const Checkpoint &) const = default;
};

/// Starts the process stopwatch on first use and records (elapsed, name); the first reads 0.
void profileCheckpoint(const QString &name);
std::vector<Checkpoint> profileReport();
/// {"supabase_init_ms", "init_total_ms"} computed from a report (a later entry of a name wins).
Json startupPerfPayload(const std::vector<Checkpoint> &report);

/// Throws StateError "Not initialized" while unset.
QString sessionId();
std::optional<QString> rawSessionId();
void setSessionId(std::optional<QString> id);
std::optional<QString> userId();
void setUserId(std::optional<QString> id);
std::optional<QString> projectRoot();
void setProjectRoot(std::optional<QString> root);
std::shared_ptr<SessionCostAccumulator> currentCost();
void setCurrentCost(std::shared_ptr<SessionCostAccumulator> cost);
/// The cost sink of one-off model calls that belong to no conversation (the domains' generators,
/// pest identification, task proposals): made on first use, never reset.
std::shared_ptr<SessionCostAccumulator> globalCost();
/// True once per process (until a reset for tests): the caller sends the start-up reports.
bool takeAnalyticsReportTurn();

// Crash-recovery markers in the preferences store.
void markSessionStart(const QString &sessionId, const std::optional<QString> &userId);
std::optional<QString> getLastSessionId();
std::optional<QString> getLastUserId();

// Clean-up registry: no duplicates (by id), insertion order kept.
using CleanupFn = std::function<QCoro::Task<void>()>;
/// Registers fn; the returned function removes it again.
std::function<void()> registerCleanup(CleanupFn fn);
std::size_t cleanupCount();
QCoro::Task<void> runCleanups();

/// Installs the shutdown error hooks once per process; later calls do nothing.
void setupGracefulShutdown();
bool gracefulShutdownRegistered();

/// Whether an error is a transient network failure (no connection, host lookup).
bool isTransientNetworkError(const std::exception *error);
bool isTransientNetworkError(std::exception_ptr error);
/// Whether an authentication error means the stored session can never work again.
bool shouldForceSignOutForAuthError(const QString &message);

void resetForTesting();
/// A millisecond clock for the stopwatch in place of the monotonic one, until the next reset.
void setClockForTesting(std::function<qint64()> clockMs);

}  // namespace startup
}  // namespace tl
