#pragma once
// The named inputs of the chat clients' calls, shared by both wire protocols.
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

#include "utils/abort_signal.h"
#include "utils/effort.h"
#include "utils/json.h"

namespace tl {

class SessionCostAccumulator;

/// A streaming call. `cost` receives usage and cost once the answer is complete; `sessionId`
/// and `usageKind` travel only to the model proxy; `tools` is a list of tool schemas in the
/// OpenAI function form (none or empty: no tools).
struct ChatStreamOptions {
    SessionCostAccumulator *cost = nullptr;
    std::optional<qint64> maxTokens;
    std::optional<QString> sessionId;
    AbortSignalPtr signal;
    Json tools;
    std::optional<QString> usageKind;
};

/// A plain call; every input optional. `model`, `temperature` and `maxTokens` override the
/// client's defaults; `timeout` bounds the whole request. `cacheableSystemBlocks` is read by the
/// Messages API client, `responseFormat` ("json_object") by the OpenAI-compatible one.
struct ChatCallOptions {
    QStringList cacheableSystemBlocks;
    SessionCostAccumulator *cost = nullptr;
    std::optional<EffortValue> effort;
    std::optional<qint64> maxTokens;
    std::optional<QString> model;
    std::optional<QString> responseFormat;
    std::optional<QString> sessionId;
    AbortSignalPtr signal;
    std::optional<double> temperature;
    std::optional<std::chrono::milliseconds> timeout;
    Json tools;
    std::optional<QString> usageKind;
};

}  // namespace tl
