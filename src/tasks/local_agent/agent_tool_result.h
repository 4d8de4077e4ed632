#pragma once
// What a sub-agent run hands back and how far it has got: the final result, a snapshot of its
// counters, and one entry of its recent tool activity. Plain values shared by the runner, its
// progress tracker and the local-agent task state.
#include <QList>
#include <QString>

#include <optional>

#include "utils/json.h"

namespace tl {

/// One tool call of a sub-agent, with its arguments as the model sent them.
struct ToolActivity {
    QString toolName;
    Json input = Json::object();
    bool operator==(const ToolActivity &) const = default;
};

/// A snapshot of a run's progress; `recentActivities` is a copy, the last 5 calls, oldest first.
struct AgentProgress {
    qint64 toolUseCount = 0;
    qint64 latestInputTokens = 0;
    qint64 outputTokens = 0;
    QList<ToolActivity> recentActivities;
    bool operator==(const AgentProgress &) const = default;
};

/// The result of one sub-agent run.
struct AgentToolResult {
    QString text;
    qint64 totalTokens = 0;
    qint64 toolUses = 0;
    qint64 durationMs = 0;
    /// The latest "usage" object as the model API returned it; none when no call reported one.
    std::optional<Json> usage{};
    bool operator==(const AgentToolResult &) const = default;
};

/// The running counters of one sub-agent run.
class ProgressTracker {
public:
    static constexpr int kMaxRecentActivities = 5;

    qint64 toolUseCount = 0;
    qint64 latestInputTokens = 0;
    qint64 outputTokens = 0;
    QList<ToolActivity> recentActivities;

    qint64 totalTokens() const { return latestInputTokens + outputTokens; }
    /// Counts one call and keeps it among the last five.
    void recordToolCall(const QString &toolName, const Json &input);
    /// Reads a response's "usage" object (Messages API or OpenAI form): the input size replaces
    /// the previous one (cache tokens included), output tokens add up. Returns whether it was an
    /// object.
    bool recordUsage(const Json &usage);
    AgentProgress snapshot() const;
};

}  // namespace tl
