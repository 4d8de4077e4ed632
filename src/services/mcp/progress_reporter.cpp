/*
 * Keeps one progress entry per tool call in a map that is replaced as a whole: a change copies the
 * map, edits the copy and publishes it with a signal. The cancel callbacks lie in a second map
 * that is not published, so registering one emits nothing.
 */
#include "services/mcp/progress_reporter.h"

#include "utils/log.h"

namespace tl {

McpToolProgress McpToolProgress::copyWith(std::optional<double> progressValue, std::optional<double> totalValue,
                                          std::optional<QString> messageValue, std::optional<bool> cancelValue) const {
    McpToolProgress copy = *this;
    if (progressValue) copy.progress = progressValue;
    if (totalValue) copy.total = totalValue;
    if (messageValue) copy.message = messageValue;
    if (cancelValue) copy.cancelRequested = *cancelValue;
    return copy;
}

std::optional<double> McpToolProgress::ratio() const {
    if (!progress || !total || *total <= 0) return std::nullopt;
    // A server may report more than its total; 12 of 10 gives 1.0.
    return std::clamp(*progress / *total, 0.0, 1.0);
}

void McpProgressReporter::_publish(State next) {
    // The map is in place before the signal, so a slot that calls state() sees the new one.
    _state = std::move(next);
    Q_EMIT stateChanged();
}

void McpProgressReporter::start(const QString &id) {
    // A repeated start keeps the first start time and the progress so far.
    if (_state.contains(id)) return;
    State next = _state;
    McpToolProgress entry;
    entry.startedAt = QDateTime::currentDateTime();
    next.insert(id, entry);
    _publish(std::move(next));
}

void McpProgressReporter::report(const QString &id, std::optional<QString> message, std::optional<double> progress,
                                 std::optional<double> total) {
    McpToolProgress entry;
    // A report without a start creates the entry, with the time of this report as its start.
    if (const auto it = _state.constFind(id); it != _state.constEnd()) entry = *it;
    else entry.startedAt = QDateTime::currentDateTime();
    State next = _state;
    next.insert(id, entry.copyWith(progress, total, std::move(message)));
    _publish(std::move(next));
}

void McpProgressReporter::registerCancel(const QString &id, std::function<void()> callback) {
    _cancelCallbacks.insert(id, std::move(callback));
}

void McpProgressReporter::cancel(const QString &id) {
    if (const auto it = _state.constFind(id); it != _state.constEnd()) {
        State next = _state;
        next.insert(id, it->copyWith(std::nullopt, std::nullopt, std::nullopt, true));
        _publish(std::move(next));
    }
    // The callback is copied out, so it may call clear() for its own id without destroying the
    // function that is running. The request was published before, so watchers see it first.
    const auto callback = _cancelCallbacks.value(id);
    if (!callback) return;
    try {
        callback();
    } catch (const std::exception &error) {
        logLine(QStringLiteral("[mcp/progress] cancel callback failed: ") + QString::fromUtf8(error.what()));
    } catch (...) {
        logLine(QStringLiteral("[mcp/progress] cancel callback failed: unknown error"));
    }
}

void McpProgressReporter::clear(const QString &id) {
    // Removed before the test below, since a callback can be registered for an id without an
    // entry.
    _cancelCallbacks.remove(id);
    if (!_state.contains(id)) return;
    State next = _state;
    next.remove(id);
    _publish(std::move(next));
}

McpProgressReporter &mcpProgressReporter() {
    static McpProgressReporter *reporter = new McpProgressReporter();  // lives as long as the process
    return *reporter;
}

}  // namespace tl
