#include "bootstrap/sign_in_housekeeping.h"

#include <qcoro/qcorotimer.h>

#include "bootstrap/startup_state.h"
#include "services/analytics/analytics_events.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_cost_store.h"
#include "services/supabase/backend_client.h"
#include "services/sync/application/session_sync_service.h"
#include "services/sync/session_store/session_cleanup.h"
#include "utils/json.h"
#include "utils/log.h"

namespace tl {

// A stored session whose account was deleted, or whose refresh token was revoked, can never work
// again: the user is signed out at once rather than meeting failures on every request.
QCoro::Task<void> validateCurrentSessionUser(QPointer<BackendClient> client) {
    if (!client || !client->currentSession()) co_return;
    QString refusal;
    bool tokenRefused = false;
    try {
        co_await client->getUser();
        co_return;
    } catch (const BackendException &error) {
        refusal = error.error().message;
        tokenRefused = error.error().status == 401 || error.error().status == 403;
    } catch (const std::exception &) {
        co_return;  // offline or the service is down: the session may still be good
    }
    // A refused access token (its session ended with the account) gets one refresh: the
    // refresh token of a deleted or revoked account is gone too, and says so.
    if (client && tokenRefused && !startup::shouldForceSignOutForAuthError(refusal)) {
        try {
            co_await client->refreshSession();
            co_return;
        } catch (const BackendException &error) {
            refusal = error.error().message;
        } catch (const std::exception &) {
            co_return;
        }
    }
    if (!client || !client->currentSession() || !startup::shouldForceSignOutForAuthError(refusal)) co_return;
    logLine(QStringLiteral("[auth] the stored session's account is gone, signing out: ") + refusal);
    try {
        co_await client->signOut();
    } catch (const std::exception &) {
    }
}

// Once per process, at the first signed-in scope: the previous session's exit figures and this
// start-up's timing (dropped by the analytics writer without a signed-in user). The last session
// is the device's: another user's is neither read nor reported under this user's account.
QCoro::Task<void> reportAnalyticsOnce(QPointer<BackendClient> client, QString userId) {
    if (!startup::takeAnalyticsReportTurn()) co_return;
    try {
        const std::optional<QString> last = startup::getLastSessionId();
        const std::optional<QString> user = startup::getLastUserId();
        if (last && user == userId) {
            auto reading = readSessionCost(*last, userId);
            if (const std::shared_ptr<SessionCostAccumulator> cost = co_await std::move(reading)) {
                Json figures = Json::object();
                figures["last_session_id"] = toStd(*last);
                figures["last_session_cost"] = cost->totalCostUSD;
                figures["last_session_api_duration"] = cost->totalAPIDuration;
                figures["last_session_duration"] = cost->totalDurationMs();
                figures["last_session_total_input_tokens"] = cost->totalInputTokens;
                figures["last_session_total_output_tokens"] = cost->totalOutputTokens;
                figures["last_session_total_cache_read_input_tokens"] = cost->totalCacheReadTokens;
                figures["last_session_total_cache_creation_input_tokens"] = cost->totalCacheCreationTokens;
                auto sending = logEvent(QStringLiteral("d_exit"), std::move(figures), client.data());
                co_await std::move(sending);
            }
        }
        auto sending = logEvent(QStringLiteral("d_startup_perf"), startup::startupPerfPayload(startup::profileReport()), client.data());
        co_await std::move(sending);
    } catch (const std::exception &error) {
        logLine(QStringLiteral("[analytics] start-up reports failed: ") + QString::fromUtf8(error.what()));
    }
}

QCoro::Task<void> migrateLegacyPreferences(std::function<bool()> signedIn, QPointer<UserSettingsScope> settings,
                                           Preferences *preferences) {
    for (int attempt = 0; attempt < 20 && settings && !settings->settings(); ++attempt)
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    if (!signedIn() || !settings || !settings->settings() || !settings->controller()) co_return;
    try {
        co_await UserSettingsMigrator::migrateLocalPrefs(*preferences, *settings->controller());
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[user-settings] moving the legacy preferences failed: ") + QString::fromUtf8(e.what()));
    }
}


QCoro::Task<void> runSessionCleanup(QString userId, std::shared_ptr<SessionMetadataCache> cache,
                                    QPointer<SessionSyncService> sessionSync, std::function<QCoro::Task<void>()> more) {
    // Transcripts untouched for 30 days go, with their tombstones, statistics files and the
    // cache rows of the user's database.
    auto cleanup = std::make_shared<SessionCleanup>(userId, cache);
    // Only what the backend holds may go: without the sync service nothing is known to be there.
    cleanup->setReachedBackend([sync = sessionSync](QSet<QString> ids) -> QCoro::Task<QSet<QString>> {
        if (!sync) co_return QSet<QString>();
        co_return co_await sync->sessionsOnBackend(std::move(ids));
    });
    try {
        const SessionCleanupResult result = co_await cleanup->run();
        logLine(QStringLiteral("[auth-scope] session clean-up: ") + result.toString());
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[auth-scope] session clean-up failed: ") + QString::fromUtf8(e.what()));
    }
    if (!more) co_return;
    try {
        co_await more();
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[auth-scope] delayed clean-up failed: ") + QString::fromUtf8(e.what()));
    }
}

}  // namespace tl
