#pragma once
// Running usage and cost of one chat session, with the JSON form of the session cost file
// ("<sessionId>.stats.json") that lets the totals survive restarts.
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

#include "utils/json.h"

namespace tl {

/// Totals of one provider model within a session.
struct ModelUsage {
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    qint64 cacheReadTokens = 0;
    qint64 cacheCreationTokens = 0;
    qint64 webSearchRequests = 0;
    double costUSD = 0;

    bool operator==(const ModelUsage &) const = default;
    /// {"inputTokens", "outputTokens", "cacheReadTokens", "cacheCreationTokens",
    /// "webSearchRequests", "costUSD"} in this order.
    Json toJson() const;
};

class SessionCostAccumulator {
public:
    SessionCostAccumulator();

    qint64 addInputTokens(qint64 tokens) { return totalInputTokens += tokens; }
    qint64 addOutputTokens(qint64 tokens) { return totalOutputTokens += tokens; }
    qint64 addCacheReadTokens(qint64 tokens) { return totalCacheReadTokens += tokens; }
    qint64 addCacheCreationTokens(qint64 tokens) { return totalCacheCreationTokens += tokens; }
    /// Adds milliseconds spent in a model API call; returns the new total.
    double addApiDuration(double ms) { return totalAPIDuration += ms; }
    /// Stores `usage` under `model` (replacing the entry) and adds `cost` to the session total.
    /// The caller has already added the call's figures to `usage`.
    void addToTotalCostState(const ModelUsage &usage, const QString &model, double cost);
    void addToTotalLinesChanged(qint64 added, qint64 removed);

    /// The usage of a model name, or none when the session has not used it.
    std::optional<ModelUsage> usageForModel(const QString &model) const;
    const std::map<QString, ModelUsage> &modelUsage() const { return _modelUsage; }
    /// The model names in the order this session first used them (a restored session: the
    /// order of its file).
    const QStringList &modelOrder() const { return _modelOrder; }

    /// Wall time of the session in milliseconds (time the session was closed not counted).
    double totalDurationMs() const;

    /// The cost-file object; "lastDuration" is taken from the clock now.
    Json toJson() const;
    /// Compact JSON text of toJson().
    QString encode() const;
    /// Reads a cost-file object. Missing or null numbers read as 0; a value of another kind
    /// than a number fails (none). Model entries that are not objects are skipped.
    static std::optional<SessionCostAccumulator> fromJson(const Json &object);
    /// None when the text is not JSON, not an object, or holds a non-number where a number is due.
    static std::optional<SessionCostAccumulator> decode(const QString &text);

    /// Sets every total and the model map; the wall time continues from `lastDurationMs`.
    void restore(double costUSD, double apiDurationMs, double lastDurationMs, qint64 inputTokens, qint64 outputTokens,
                 qint64 cacheReadTokens, qint64 cacheCreationTokens, qint64 linesAdded, qint64 linesRemoved,
                 std::map<QString, ModelUsage> modelUsage);
    /// Copies every total and model record of `other`; the wall time continues from its duration.
    void restoreFrom(const SessionCostAccumulator &other);
    /// All totals to 0, no models, wall time from now.
    void reset();
    /// Adds every total and model record of `other` to this one; the wall time stays this one's.
    void add(const SessionCostAccumulator &other);
    /// Nothing counted yet: no tokens, cost, API time, changed lines or models.
    bool isEmpty() const;

    double totalCostUSD = 0;
    double totalAPIDuration = 0;
    qint64 totalInputTokens = 0;
    qint64 totalOutputTokens = 0;
    qint64 totalCacheReadTokens = 0;
    qint64 totalCacheCreationTokens = 0;
    qint64 totalLinesAdded = 0;
    qint64 totalLinesRemoved = 0;

private:
    qint64 _startTimeMs = 0;
    std::map<QString, ModelUsage> _modelUsage;
    QStringList _modelOrder;
};

}  // namespace tl
