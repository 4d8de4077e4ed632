#pragma once
// Analytics events: one row in the backend table `analytics_events` per sent event, thinned
// out per event name by the sampling rates of the feature flag "d_event_sampling_config".
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

class BackendClient;

/// None: send without a rate; 0: do not send; otherwise the rate (send, tagged with it).
/// `random` draws from [0, 1); the default is the process's generator.
std::optional<double> shouldSampleEvent(const QString &name, const std::function<double()> &random = {});

/// Sends one event for the user of the client's current session; never fails (a missing user
/// or a failed insert drops the event). Uses the process-wide client when none is given.
QCoro::Task<void> logEvent(QString name, Json metadata = Json::object(), BackendClient *client = nullptr);

}  // namespace tl
