#pragma once
// Asks the vision sub-model of the user's auxiliary model what pest, disease, deficiency or
// disorder a photo of a fruit tree shows. The photo travels by URL (the caller uploads it first;
// the model fetches it), and the answer names the pest by the dictionary's canonical vocabulary,
// which the caller matches exactly. Only OpenAI-compatible vision models are supported.
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "models/ai_model.h"
#include "utils/json.h"

namespace tl {
class SessionCostAccumulator;
}

namespace tl::orchard {

struct PestIdentificationResult {
    /// As the model gave it; never empty. Not looked up here.
    QString pestCanonicalName;
    /// Not clamped; 0 when the model gave none.
    double confidence = 0;
    std::optional<QString> explanation;
    QStringList affectedParts;
    /// Truncated, not clamped.
    std::optional<int> severitySuggestion;
    bool operator==(const PestIdentificationResult &) const = default;
};

class PestVisionService {
public:
    /// The user's auxiliary model when asked (none: not configured); its own errors pass through.
    using ModelSource = std::function<QCoro::Task<std::optional<AiModel>>()>;
    /// The process-wide cost account the call is booked to (may give none).
    using CostAccount = std::function<SessionCostAccumulator *()>;

    /// How long the model may take to answer before the identification gives up.
    static constexpr std::chrono::milliseconds kTimeLimit{60000};
    static void setTimeLimitForTesting(std::optional<std::chrono::milliseconds> limit);

    explicit PestVisionService(ModelSource auxiliaryModel, CostAccount cost = {})
        : _auxiliaryModel(std::move(auxiliaryModel)), _cost(std::move(cost)) {}

    /// None when the answer holds no JSON object or no canonical name. Fails with
    /// "请先在设置中配置辅助模型" without a usable auxiliary model, with
    /// "病虫害识别目前仅支持 OpenAI 兼容协议的视觉模型" before any request for another protocol,
    /// with "AI 识别超时，请重试或手动选择" when the model does not answer in time, with the chat
    /// client's error, or with ArgumentError for a key of the wrong kind.
    QCoro::Task<std::optional<PestIdentificationResult>> identifyFromImage(QString imageUrl,
                                                                          std::optional<QString> speciesHint = std::nullopt) const;

    static QString systemPrompt();
    /// The request, plus a line naming the plant when a hint is given (an empty one too).
    static QString userPrompt(const std::optional<QString> &speciesHint);
    /// The answer's JSON object: the text itself (a fenced block unwrapped), else the stretch
    /// from its first "{" to its last "}"; none when neither is an object.
    static std::optional<Json> extractJsonObject(const QString &answer);
    /// Reads the answer's keys; none without a canonical name.
    static std::optional<PestIdentificationResult> readAnswer(const Json &answer);

private:
    ModelSource _auxiliaryModel;
    CostAccount _cost;
};

}  // namespace tl::orchard
