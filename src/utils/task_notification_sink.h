#pragma once
// Where the notification of a finished background task or asynchronous hook goes: the start-up
// wiring installs a callback that queues the text on the owning conversation. Until then
// notifications are dropped.
#include <QString>

#include <functional>
#include <optional>

namespace tl {

using TaskNotificationSink = std::function<void(const std::optional<QString> &sessionId, const QString &text)>;

void installTaskNotificationSink(TaskNotificationSink sink);
bool hasTaskNotificationSink();
/// Delivers through the installed sink; returns false when none is installed.
bool deliverTaskNotification(const std::optional<QString> &sessionId, const QString &text);

}  // namespace tl
