#pragma once
// The progress of running MCP tool calls by tool-use id, and the one way to stop one: the
// remote tool starts an entry, reports the server's progress notifications, registers a
// callback that aborts its call, and clears the entry on every way out. The transcript's MCP
// card watches the published map for its own id.
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace tl {

struct McpToolProgress {
    QDateTime startedAt;
    std::optional<double> progress;
    std::optional<double> total;
    std::optional<QString> message;
    bool cancelRequested = false;

    bool operator==(const McpToolProgress &) const = default;
    /// Absent arguments keep the current values; `startedAt` never changes.
    McpToolProgress copyWith(std::optional<double> progress, std::optional<double> total,
                             std::optional<QString> message, std::optional<bool> cancelRequested = std::nullopt) const;
    /// progress / total within [0, 1]; none without both or with total <= 0.
    std::optional<double> ratio() const;
};

class McpProgressReporter : public QObject {
    Q_OBJECT
public:
    using State = QHash<QString, McpToolProgress>;
    explicit McpProgressReporter(QObject *parent = nullptr) : QObject(parent) {}

    const State &state() const { return _state; }

    void start(const QString &id);
    void report(const QString &id, std::optional<QString> message, std::optional<double> progress,
                std::optional<double> total);
    void registerCancel(const QString &id, std::function<void()> callback);
    void cancel(const QString &id);
    void clear(const QString &id);

Q_SIGNALS:
    /// A new map was published.
    void stateChanged();

private:
    void _publish(State next);
    State _state;
    QHash<QString, std::function<void()>> _cancelCallbacks;
};

/// The one reporter of the application (lives as long as it does).
McpProgressReporter &mcpProgressReporter();

}  // namespace tl
