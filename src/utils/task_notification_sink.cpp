/*
 * Keeps one process-wide callback and forwards notification texts to it; a new installation
 * replaces the former callback, and installing an empty one stops delivery again.
 */
#include "utils/task_notification_sink.h"

namespace tl {

namespace {
TaskNotificationSink &sinkStorage() {
    static TaskNotificationSink sink;
    return sink;
}
}  // namespace

void installTaskNotificationSink(TaskNotificationSink sink) { sinkStorage() = std::move(sink); }

bool hasTaskNotificationSink() { return bool(sinkStorage()); }

bool deliverTaskNotification(const std::optional<QString> &sessionId, const QString &text) {
    const auto &sink = sinkStorage();
    if (!sink) return false;
    sink(sessionId, text);
    return true;
}

}  // namespace tl
