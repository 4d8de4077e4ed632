#pragma once
// One structured answer from a model: a system prompt and a user message in, a single JSON
// object out, extracted from plain JSON, a fenced block or JSON inside prose, with retries.
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>

#include "models/ai_model.h"
#include "utils/abort_signal.h"
#include "utils/errors.h"
#include "utils/json.h"

namespace tl {

class EdgeFunctionLlmClient;
class SessionCostAccumulator;

struct JsonCompletionOptions {
    SessionCostAccumulator *cost = nullptr;
    std::optional<qint64> maxTokens;
    int retries = 2;  // extra attempts on the Messages API path
    AbortSignalPtr signal;
    std::optional<double> temperature;
    std::optional<std::chrono::milliseconds> timeout;  // per request
};

class LlmJsonClient {
public:
    /// A built-in sub-model carries no key; its calls go through `proxy`.
    LlmJsonClient(AiSubModel subModel, double temperature, qint64 maxTokens,
                  std::shared_ptr<EdgeFunctionLlmClient> proxy = nullptr);

    /// Fails with "请先在设置中配置辅助模型" when the sub-model is not usable, and with a
    /// readable message when no attempt gave a JSON object.
    QCoro::Task<Json> completeJson(QString systemPrompt, QString userPrompt, JsonCompletionOptions options = {});

    /// The first JSON object in `text`: the whole text, a fenced block, or the span from the
    /// first "{" to the last "}". Never an array or a scalar.
    static std::optional<Json> extractJson(const QString &text);
    /// At most 120 characters, then "…".
    static QString snippet(const QString &text);

private:
    QCoro::Task<Json> _runVaravavav(QString systemPrompt, QString userPrompt, JsonCompletionOptions options,
                                    double temperature, qint64 maxTokens);
    QCoro::Task<Json> _runOpenAi(QString systemPrompt, QString userPrompt, JsonCompletionOptions options,
                                 double temperature, qint64 maxTokens);

    AiSubModel _subModel;
    double _temperature;
    qint64 _maxTokens;
    std::shared_ptr<EdgeFunctionLlmClient> _proxy;
};

/// The failure of a JSON completion that got no usable object.
class JsonCompletionError : public TlError {
public:
    using TlError::TlError;
};

}  // namespace tl
