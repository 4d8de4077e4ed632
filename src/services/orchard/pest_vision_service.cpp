/*
 * Sends a photo's URL with a fixed Chinese prompt to a vision model and turns the reply into an
 * identification result. The model is checked first, so a missing or unsupported one fails before
 * any request is made. The reply then passes through two stages: one finds the JSON object in the
 * text, the other reads its keys. A reply without an object or a pest name gives none, while a key
 * of the wrong kind throws. Apart from the test time limit, calls share no changing state here.
 */
#include "services/orchard/pest_vision_service.h"

#include <QRegularExpression>
#include <QScopeGuard>

#include <cmath>

#include "services/api/llm_exceptions.h"
#include "services/api/open_ai_client.h"
#include "utils/errors.h"
#include "utils/settings/model_params.h"

namespace tl::orchard {
namespace {

const QString kNoAuxiliaryModel = QStringLiteral("请先在设置中配置辅助模型");
const QString kOnlyOpenAiVision = QStringLiteral("病虫害识别目前仅支持 OpenAI 兼容协议的视觉模型");
const QString kTimedOut = QStringLiteral("AI 识别超时，请重试或手动选择");
// Overrides the time limit for every service in the process while set; none restores kTimeLimit.
std::optional<std::chrono::milliseconds> g_timeLimit;

// Accepts objects only. A valid JSON list or bare number counts as no answer, so readAnswer can
// look up keys without checking the kind again.
std::optional<Json> objectOf(const QString &text) {
    auto json = parseJson(text);
    if (json && json->is_object()) return json;
    return std::nullopt;
}

[[noreturn]] void wrongType(const char *key, const char *kind) {
    throw ArgumentError(QStringLiteral("%1 must be %2").arg(QLatin1String(key), QLatin1String(kind)));
}

}  // namespace

// The field names asked for here are the keys readAnswer looks up, so a renamed field has to
// change in both places. The text is UTF-8, with a line feed after each line, the last included.
QString PestVisionService::systemPrompt() {
    static const char *const lines[] = {
        "你是一位果树病虫害专家。用户会上传一张植物叶/果/枝的照片。请识别最可能的",
        "病虫害，按字典 canonical_name 返回 JSON。",
        "",
        "可能的 canonical_name 包括（但不限于）：",
        "- 虫害: aphid, scale-insect, spider-mite, thrips, whitefly, fruit-fly,",
        "       caterpillar, leaf-miner, slug, snail, ants, weevil, leafhopper, stink-bug",
        "- 真菌病: anthracnose, powdery-mildew, downy-mildew, rust, gray-mold,",
        "          root-rot, leaf-spot, scab",
        "- 细菌/病毒: canker, fire-blight, mosaic-virus",
        "- 缺素: iron-deficiency, magnesium-deficiency, calcium-deficiency, boron-deficiency",
        "- 生理: sunburn, cold-injury, fruit-cracking",
        "",
        "返回 JSON 字段：",
        "- pest_canonical_name: 上述字符串（必填；如不确定请返回最接近的一项）",
        "- confidence: 0.0-1.0 的把握度",
        "- affected_parts: [\"leaf\"/\"fruit\"/\"stem\"/\"root\"] 中的几项",
        "- severity_suggestion: 1-5 的严重程度建议（整数）",
        "- explanation: 1-2 句中文解释为何判断为该项",
        "",
        "严格要求：",
        "1. 仅返回 JSON 对象，不要任何解释文字或 Markdown",
        "2. 严格使用 snake_case 字段名",
        "3. 所有数值为数字（非字符串）",
        "4. 若无法从图片判断，置 confidence < 0.3 并在 explanation 说明原因",
    };
    QString prompt;
    for (const char *line : lines) prompt += QString::fromUtf8(line) + u'\n';
    return prompt;
}

QString PestVisionService::userPrompt(const std::optional<QString> &speciesHint) {
    QString prompt = QStringLiteral("请识别这张照片中的果树病虫害，返回上述 JSON。");
    if (speciesHint) prompt += QStringLiteral("\n已知植物：") + *speciesHint + QStringLiteral("（可作为判断参考）");
    return prompt;
}

std::optional<Json> PestVisionService::extractJsonObject(const QString &answer) {
    QString text = answer.trimmed();
    if (text.startsWith(QStringLiteral("```"))) {
        // Strips a Markdown fence with or without the json label: a fenced {"a":1} is left as the
        // bare object. A fence that is never closed loses just its opening.
        static const QRegularExpression leading(QStringLiteral("^```(?:json)?\\s*"));
        static const QRegularExpression trailing(QStringLiteral("```\\s*$"));
        text = text.remove(leading).remove(trailing).trimmed();
    }
    if (auto whole = objectOf(text)) return whole;
    const qsizetype open = text.indexOf(u'{');
    const qsizetype close = text.lastIndexOf(u'}');
    // Covers a missing brace (-1) as well as a "}" that comes before the first "{". For the text:
    // Result: {"a":1} ok, open is 8 and close is 14, so 7 characters are parsed. Two separate
    // objects in one reply form a single stretch that does not parse, which gives none.
    if (open < 0 || close <= open) return std::nullopt;
    return objectOf(text.mid(open, close - open + 1));
}

std::optional<PestIdentificationResult> PestVisionService::readAnswer(const Json &answer) {
    // Treats a null value like a missing key, so a model that writes null for what it does not
    // know causes no error.
    auto value = [&](const char *key) -> const Json * {
        const auto it = answer.find(key);
        return it == answer.end() || it->is_null() ? nullptr : &*it;
    };
    PestIdentificationResult result;
    if (const Json *name = value("pest_canonical_name")) {
        if (!name->is_string()) wrongType("pest_canonical_name", "a text");
        result.pestCanonicalName = fromStd(name->get<std::string>());
    }
    // Tested before the other keys are read, so a reply with no name gives none even if its
    // confidence is of the wrong kind.
    if (result.pestCanonicalName.isEmpty()) return std::nullopt;
    if (const Json *explanation = value("explanation")) {
        if (!explanation->is_string()) wrongType("explanation", "a text");
        result.explanation = fromStd(explanation->get<std::string>());
    }
    if (const Json *parts = value("affected_parts")) {
        if (!parts->is_array()) wrongType("affected_parts", "a list");
        // An item that is not a text is kept as its JSON form instead of failing: the number 3
        // becomes "3".
        for (const Json &part : *parts) result.affectedParts << (part.is_string() ? fromStd(part.get<std::string>()) : fromStd(part.dump()));
    }
    if (const Json *confidence = value("confidence")) {
        if (!confidence->is_number()) wrongType("confidence", "a number");
        result.confidence = confidence->get<double>();
    }
    if (const Json *severity = value("severity_suggestion")) {
        if (!severity->is_number()) wrongType("severity_suggestion", "a number");
        // Drops the fraction toward zero, so 3.9 becomes 3. A number in quotes has already been
        // refused above.
        result.severitySuggestion = int(std::trunc(severity->get<double>()));
    }
    return result;
}

void PestVisionService::setTimeLimitForTesting(std::optional<std::chrono::milliseconds> limit) { g_timeLimit = limit; }

// The arguments are taken by value because the coroutine suspends, and a caller's references might
// be gone when it resumes.
QCoro::Task<std::optional<PestIdentificationResult>> PestVisionService::identifyFromImage(QString imageUrl,
                                                                                         std::optional<QString> speciesHint) const {
    std::optional<AiModel> model;
    // Without a source the model stays none and ends in the same error as a source that finds
    // nothing configured.
    if (_auxiliaryModel) model = co_await _auxiliaryModel();
    if (!model || !model->isUsable()) throw StateError(kNoAuxiliaryModel);
    const AiSubModel vision = model->vision();
    if (vision.protocol != AiModelProtocol::openaiCompat) throw StateError(kOnlyOpenAiVision);

    const Json messages = Json::array(
        {Json{{"role", "system"}, {"content", systemPrompt()}},
         Json{{"role", "user"},
              {"content",
               Json::array({Json{{"type", "text"}, {"text", userPrompt(speciesHint)}},
                            Json{{"type", "image_url"}, {"image_url", {{"url", imageUrl}, {"detail", "high"}}}}})}}});
    const EffectiveParams defaults = providerDefaults(AiModelProtocol::openaiCompat);
    // Straight to the sub-model's endpoint with its own key: no proxy, no extra headers.
    OpenAiClient client(LlmProviderConfig{vision.baseUrl, vision.apiKey, vision.model, defaults.temperature, defaults.maxTokens, {}}, vision);
    // Declared after the client, so it runs before the client is destroyed, on a normal return and
    // on an exception alike.
    const auto closeOnEveryPath = qScopeGuard([&client] { client.close(); });
    ChatCallOptions options;
    options.cost = _cost ? _cost() : nullptr;
    options.temperature = 0.1;
    options.maxTokens = 512;
    // Asks for bare JSON from the endpoint; extractJsonObject still copes with a model that adds a
    // fence or a sentence.
    options.responseFormat = QStringLiteral("json_object");
    // A model that hangs must not keep the sheet waiting, nor the photo public.
    options.timeout = g_timeLimit.value_or(kTimeLimit);
    LlmResponse response;
    try {
        response = co_await client.chatCompletionRaw(messages, options);
    } catch (const RequestTimeoutError &) {
        // Only the timeout gets a text of its own; other client errors pass to the caller
        // unchanged.
        throw StateError(kTimedOut);
    }
    const std::optional<Json> answer = extractJsonObject(response.content);
    if (!answer) co_return std::nullopt;
    co_return readAnswer(*answer);
}

}  // namespace tl::orchard
