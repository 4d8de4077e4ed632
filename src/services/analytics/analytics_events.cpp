/*
 * Decides by a random draw whether a named event goes out, then inserts it as a row through the
 * backend client. logEvent asks shouldSampleEvent first, so a thinned-out event costs no session
 * lookup or request. A std::exception on the way ends in a log line instead of reaching the
 * caller.
 */
#include "services/analytics/analytics_events.h"

#include <QRandomGenerator>

#include "feature_flags.h"
#include "services/supabase/backend_client.h"
#include "services/supabase/supabase_client_provider.h"
#include "utils/log.h"

namespace tl {

std::optional<double> shouldSampleEvent(const QString &name, const std::function<double()> &random) {
    Json config = getFeatureValue(QStringLiteral("d_event_sampling_config"), Json::object());
    if (!config.is_object()) return std::nullopt;
    auto entry = config.find(name.toStdString());
    if (entry == config.end() || !entry->is_object()) return std::nullopt;
    auto rate = entry->find("sample_rate");
    if (rate == entry->end() || !rate->is_number()) return std::nullopt;
    const double value = rate->get<double>();
    if (value >= 1) return std::nullopt;
    if (value <= 0) return 0.0;
    const double r = random ? random() : QRandomGenerator::global()->generateDouble();
    // The comparison is strict: at a rate of 0.25 a draw of 0.1 returns 0.25, while a draw of 0.25
    // returns 0 and drops the event.
    return r < value ? value : 0.0;
}

QCoro::Task<void> logEvent(QString name, Json metadata, BackendClient *client) {
    try {
        const std::optional<double> sample = shouldSampleEvent(name);
        if (sample && *sample == 0) co_return;
        Json sent = metadata.is_object() ? metadata : Json::object();
        // Replaces a sample_rate the caller may have put in the metadata; a row tagged 0.25 stands
        // for about four events.
        if (sample) sent["sample_rate"] = *sample;
        if (!client) {
            // Until the process-wide client is ready, events are dropped, not queued.
            if (!isBackendClientReady()) co_return;
            client = &supabaseClientProvider();
        }
        const std::optional<AuthSession> session = client->currentSession();
        if (!session || session->user.id.isEmpty()) co_return;
        QueryBuilder query = client->from(QStringLiteral("analytics_events"));
        query.insert(Json{{"user_id", session->user.id}, {"event_name", name}, {"metadata", sent}});
        auto executeTask = query.execute();
        co_await std::move(executeTask);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[analytics] event dropped: ") + name + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    }
}

}  // namespace tl
