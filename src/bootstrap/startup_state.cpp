/*
 * Keeps the process-wide start-up and shutdown state in one State object, reached through s(), and
 * sorts errors for the entry. Checkpoints measure elapsed time from the first one and are later
 * turned into a timing payload. Clean-ups are registered with a remover and run one after another
 * by runCleanups, while setupGracefulShutdown installs a handler that logs an uncaught exception
 * before aborting. Session markers go to the preferences store instead, so the next process can
 * read them.
 */
#include "bootstrap/startup_state.h"

#include <QMap>

#include <chrono>

#include "utils/errors.h"
#include "utils/log.h"
#include "utils/preferences.h"

namespace tl::startup {
namespace {
// Default values here are the reset state: resetForTesting assigns a fresh State, so a new field
// is reset without further code. Anything that must survive a reset belongs outside, as in
// globalCost.
struct State {
    std::optional<QString> sessionId, userId, projectRoot;
    std::shared_ptr<SessionCostAccumulator> currentCost;
    std::vector<Checkpoint> checkpoints;
    std::function<qint64()> clockMs;  // none: the monotonic clock
    std::optional<qint64> stopwatchStartMs;
    std::vector<std::pair<quint64, CleanupFn>> cleanups;
    quint64 nextCleanupId = 1;
    bool shutdownRegistered = false;
    bool analyticsReported = false;
};
State &s() {
    static State state;
    return state;
}

// Both texts stay "unknown" when terminate was called with no active exception or the thrown value
// is not a std::exception. The handler must end in abort, because a terminate handler may not
// return.
void terminateHandler() {
    QString what = QStringLiteral("unknown");
    QString type = QStringLiteral("unknown");
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception &e) {
            type = QString::fromLatin1(typeid(e).name());
            what = QString::fromUtf8(e.what());
        } catch (...) {
        }
    }
    logLine(QStringLiteral("[shutdown] uncaught ") + type + QStringLiteral(" — ") + what);
    std::abort();
}
}  // namespace

void profileCheckpoint(const QString &name) {
    auto &st = s();
    const qint64 now = st.clockMs ? st.clockMs()
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch()).count();
    // With clock readings of 5000 and then 5120, the first call stores 5000 as the start and
    // records 0, and the second records 120.
    if (!st.stopwatchStartMs) st.stopwatchStartMs = now;
    st.checkpoints.push_back({now - *st.stopwatchStartMs, name});
}

std::vector<Checkpoint> profileReport() { return s().checkpoints; }

Json startupPerfPayload(const std::vector<Checkpoint> &report) {
    QMap<QString, qint64> byName;
    // For init_start at 0, supabase_ready at 120 and init_complete at 300, the payload holds
    // supabase_init_ms 120 and init_total_ms 300. A figure with either end missing is left out, so
    // an empty report gives an empty object.
    for (const auto &c : report) byName.insert(c.name, c.elapsedMs);
    Json payload = Json::object();
    if (byName.contains(QStringLiteral("supabase_ready")) && byName.contains(QStringLiteral("init_start")))
        payload["supabase_init_ms"] = byName.value(QStringLiteral("supabase_ready")) - byName.value(QStringLiteral("init_start"));
    if (byName.contains(QStringLiteral("init_complete")) && byName.contains(QStringLiteral("init_start")))
        payload["init_total_ms"] = byName.value(QStringLiteral("init_complete")) - byName.value(QStringLiteral("init_start"));
    return payload;
}

// For callers that need a session; rawSessionId reports the unset case without throwing.
QString sessionId() {
    if (!s().sessionId) throw StateError(QStringLiteral("Not initialized"));
    return *s().sessionId;
}
std::optional<QString> rawSessionId() { return s().sessionId; }
void setSessionId(std::optional<QString> id) { s().sessionId = std::move(id); }
std::optional<QString> userId() { return s().userId; }
void setUserId(std::optional<QString> id) { s().userId = std::move(id); }
std::optional<QString> projectRoot() { return s().projectRoot; }
void setProjectRoot(std::optional<QString> root) { s().projectRoot = std::move(root); }
std::shared_ptr<SessionCostAccumulator> currentCost() { return s().currentCost; }
void setCurrentCost(std::shared_ptr<SessionCostAccumulator> cost) { s().currentCost = std::move(cost); }
std::shared_ptr<SessionCostAccumulator> globalCost() {
    // Outside the resettable state: the sink lives as long as the process.
    static const std::shared_ptr<SessionCostAccumulator> cost = std::make_shared<SessionCostAccumulator>();
    return cost;
}
bool takeAnalyticsReportTurn() {
    if (s().analyticsReported) return false;
    s().analyticsReported = true;
    return true;
}

void markSessionStart(const QString &sessionId, const std::optional<QString> &userId) {
    // One write, on the window's thread while a conversation opens: a returning user's markers
    // mostly hold these values already, and then nothing waits for the disk.
    std::vector<std::pair<QString, Json>> markers{{QStringLiteral("cr_last_clean_exit"), Json(false)},
                                                  {QStringLiteral("cr_last_session_id"), Json(sessionId.toStdString())}};
    // With no user, the write carries no user marker at all, not an empty one.
    if (userId) markers.emplace_back(QStringLiteral("cr_last_user_id"), Json(userId->toStdString()));
    Preferences::instance().setValues(markers);
}

std::optional<QString> getLastSessionId() { return Preferences::instance().getString(QStringLiteral("cr_last_session_id")); }
std::optional<QString> getLastUserId() { return Preferences::instance().getString(QStringLiteral("cr_last_user_id")); }

// Removal goes by id because std::function objects can't be compared. Registering the same
// function twice gives two entries, and calling a remover again finds nothing and does no harm.
std::function<void()> registerCleanup(CleanupFn fn) {
    const quint64 id = s().nextCleanupId++;
    s().cleanups.emplace_back(id, std::move(fn));
    return [id] {
        auto &list = s().cleanups;
        std::erase_if(list, [id](const auto &entry) { return entry.first == id; });
    };
}

std::size_t cleanupCount() { return s().cleanups.size(); }

QCoro::Task<void> runCleanups() {
    // Works on a copy, since a clean-up may register or remove entries while it is awaited, which
    // would invalidate iterators into the live list. An entry removed during the run is therefore
    // still called, and one added waits for another run. The copy also keeps the callables alive
    // while their coroutines are suspended. Entries stay registered afterwards.
    auto list = s().cleanups;
    for (auto &[id, fn] : list) {
        try {
            // Awaited in turn, so a clean-up can rely on earlier ones having finished or failed.
            co_await fn();
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[shutdown] clean-up failed: ") + QString::fromUtf8(e.what()));
        }
    }
}

void setupGracefulShutdown() {
    if (s().shutdownRegistered) return;
    s().shutdownRegistered = true;
    std::set_terminate(terminateHandler);
    logLine(QStringLiteral("[shutdown] registered"));
}

bool gracefulShutdownRegistered() { return s().shutdownRegistered; }

// The known types are tested first; the case-sensitive text match catches errors that carry the
// network failure only in their message.
bool isTransientNetworkError(const std::exception *error) {
    if (!error) return false;
    if (dynamic_cast<const SocketError *>(error)) return true;
    if (dynamic_cast<const AuthRetryableFetchError *>(error)) return true;
    const QString text = QString::fromUtf8(error->what());
    return text.contains(QStringLiteral("Failed host lookup")) || text.contains(QStringLiteral("SocketException"));
}

bool isTransientNetworkError(std::exception_ptr error) {
    if (!error) return false;
    try {
        // Rethrowing is how the stored exception's type is reached; a thrown value that is not a
        // std::exception counts as not transient.
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return isTransientNetworkError(&e);
    } catch (...) {
        return false;
    }
}

bool shouldForceSignOutForAuthError(const QString &message) {
    // Lower-cased so that the phrases match in any letter case: "Invalid Refresh Token" gives
    // true. A mention of "jwt" needs "sub claim" as well, so "JWT expired" gives false and keeps
    // the session.
    const QString m = message.toLower();
    return m.contains(QStringLiteral("does not exist")) || m.contains(QStringLiteral("user not found")) ||
           (m.contains(QStringLiteral("jwt")) && m.contains(QStringLiteral("sub claim"))) ||
           m.contains(QStringLiteral("refresh token not found")) || m.contains(QStringLiteral("invalid refresh token"));
}

void resetForTesting() {
    auto &st = s();
    // Drops registered clean-ups without running them and restores the monotonic clock. An
    // installed terminate handler stays in place.
    st = State{};
}

// Set it before the first checkpoint: the stopwatch start is kept, so later readings from another
// clock would be measured against the wrong origin.
void setClockForTesting(std::function<qint64()> clockMs) { s().clockMs = std::move(clockMs); }

}  // namespace tl::startup
