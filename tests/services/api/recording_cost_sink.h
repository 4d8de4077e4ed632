/*
 * Adds up what is reported through UsageCostSink in public fields that a test can read back. The
 * token totals and the per-model records are fed by separate calls and do not update each other.
 * Only totalCostUsd and models change together, in addModelCallCost.
 */
#pragma once
// A cost sink for tests that keeps totals and per-model records the way the session's cost
// accumulator does.
#include <QString>

#include <map>

#include "services/api/model_cost.h"
#include "services/api/usage_snapshot.h"

namespace tl::test {

struct ModelRecord {
    qint64 inputTokens = 0, outputTokens = 0, cacheReadTokens = 0, cacheCreationTokens = 0, webSearchRequests = 0;
    double costUsd = 0;
};

class RecordingCostSink : public UsageCostSink {
public:
    qint64 input = 0, output = 0, cacheRead = 0, cacheCreation = 0;
    double apiDurationMs = 0;
    int durationCalls = 0;
    double totalCostUsd = 0;
    std::map<QString, ModelRecord> models;

    void addInputTokens(qint64 t) override { input += t; }
    void addOutputTokens(qint64 t) override { output += t; }
    void addCacheReadTokens(qint64 t) override { cacheRead += t; }
    void addCacheCreationTokens(qint64 t) override { cacheCreation += t; }
    void addApiDuration(double ms) override {
        apiDurationMs += ms;
        ++durationCalls;
    }
    void addModelCallCost(const QString &model, const UsageSnapshot &u, double cost) override {
        // Works on a copy, all zeros for a model not seen before, and stores it back below. Two
        // calls for one model costing 0.5 and 0.25 leave one record with costUsd 0.75.
        ModelRecord r = models.count(model) ? models[model] : ModelRecord{};
        r.inputTokens += u.inputTokens;
        r.outputTokens += u.outputTokens;
        r.cacheReadTokens += u.cacheReadInputTokens;
        r.cacheCreationTokens += u.cacheCreationInputTokens;
        r.webSearchRequests += u.webSearchRequests;
        r.costUsd += cost;
        models[model] = r;
        totalCostUsd += cost;
    }
};

}  // namespace tl::test
