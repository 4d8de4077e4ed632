/*
 * Converts model settings between JSON or database texts and typed values, and picks the sub-model
 * for a task. Parsing is strict about kinds: a field of the wrong kind throws an ArgumentError
 * naming the record and the field, while absent or null optional fields keep a default. Parsing
 * does not ask whether a sub-model can be used; isUsable answers that separately. chat and vision
 * choose from `children` by the composite mode.
 */
#include "models/ai_model.h"

#include <cmath>

#include "utils/errors.h"

namespace tl {

QString dbValue(AiModelProtocol protocol) {
    return protocol == AiModelProtocol::varavavav ? QStringLiteral("varavavav") : QStringLiteral("openai_compat");
}

// Any text other than "varavavav", even an unknown or empty one, is read as openaiCompat, so this
// never fails.
AiModelProtocol aiModelProtocolFromDbValue(const QString &text) {
    return text == QLatin1String("varavavav") ? AiModelProtocol::varavavav : AiModelProtocol::openaiCompat;
}

QString dbValue(CompositeMode mode) {
    return mode == CompositeMode::multi ? QStringLiteral("multi") : QStringLiteral("single");
}

// Unlike the protocol, an unknown mode throws instead of falling back, since the mode decides
// which roles are looked up in `children`.
CompositeMode compositeModeFromDbValue(const QString &text) {
    if (text == QLatin1String("single")) return CompositeMode::single;
    if (text == QLatin1String("multi")) return CompositeMode::multi;
    throw ArgumentError(QStringLiteral("Unknown CompositeMode dbValue: ") + text);
}

namespace {

// Absent, null and non-text values all throw. An empty text is accepted, so a half-filled record
// can still be loaded and is then reported by isUsable.
QString requiredString(const Json &map, const char *key, const char *record) {
    auto it = map.find(key);
    if (it == map.end() || !it->is_string())
        throw ArgumentError(QStringLiteral("%1: \"%2\" must be a string").arg(QLatin1String(record), QLatin1String(key)));
    return fromStd(it->get<std::string>());
}

// Absent or null gives none; a value of another kind than the one asked for throws.
std::optional<double> optionalNumber(const Json &map, const char *key, const char *record) {
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return std::nullopt;
    if (!it->is_number())
        throw ArgumentError(QStringLiteral("%1: \"%2\" must be a number").arg(QLatin1String(record), QLatin1String(key)));
    return it->get<double>();
}

// A fraction is cut toward zero: 4096.7 gives 4096 and -1.5 gives -1. Infinity and NaN throw like
// a value that is not a number.
std::optional<qint64> optionalInteger(const Json &map, const char *key, const char *record) {
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) return std::nullopt;
    // Integers are taken directly, because a detour through double would lose digits above 2^53,
    // which matters for a large seed.
    if (it->is_number_integer()) return it->get<qint64>();
    if (!it->is_number() || !std::isfinite(it->get<double>()))
        throw ArgumentError(QStringLiteral("%1: \"%2\" must be a number").arg(QLatin1String(record), QLatin1String(key)));
    return qint64(std::trunc(it->get<double>()));
}

}  // namespace

// Prices play no part: a sub-model with all prices at 0 is usable as long as address, key and
// model name are filled in.
bool AiSubModel::isUsable() const { return !baseUrl.isEmpty() && !apiKey.isEmpty() && !model.isEmpty(); }

// Writes the same field names that fromJson reads, so the two must change together. The API key is
// part of the output, so whoever stores or logs the result handles the key as well.
Json AiSubModel::toJson() const {
    Json j = Json::object();
    j["protocol"] = dbValue(protocol);
    j["base_url"] = baseUrl;
    j["model"] = model;
    j["api_key"] = apiKey;
    j["input_price_per_mtok"] = double(inputPricePerMtok);
    j["output_price_per_mtok"] = double(outputPricePerMtok);
    j["cache_read_price_per_mtok"] = double(cacheReadPricePerMtok);
    j["cache_write_price_per_mtok"] = double(cacheWritePricePerMtok);
    return j;
}

// Protocol, base URL and model must be present as texts. The protocol's text itself is not
// checked, as an unknown one falls back to openaiCompat.
AiSubModel AiSubModel::fromJson(const Json &map) {
    static const char *record = "AiSubModel";
    if (!map.is_object()) throw ArgumentError(QStringLiteral("AiSubModel: not a JSON object"));
    AiSubModel sub;
    sub.protocol = aiModelProtocolFromDbValue(requiredString(map, "protocol", record));
    sub.baseUrl = requiredString(map, "base_url", record);
    sub.model = requiredString(map, "model", record);
    // A missing or null key leaves `apiKey` at its default, while a key of another kind throws.
    auto key = map.find("api_key");
    if (key != map.end() && !key->is_null()) {
        if (!key->is_string()) throw ArgumentError(QStringLiteral("AiSubModel: \"api_key\" must be a string"));
        sub.apiKey = fromStd(key->get<std::string>());
    }
    // A missing price counts as 0, so it cannot be told from a price of 0 afterwards.
    sub.inputPricePerMtok = optionalNumber(map, "input_price_per_mtok", record).value_or(0);
    sub.outputPricePerMtok = optionalNumber(map, "output_price_per_mtok", record).value_or(0);
    sub.cacheReadPricePerMtok = optionalNumber(map, "cache_read_price_per_mtok", record).value_or(0);
    sub.cacheWritePricePerMtok = optionalNumber(map, "cache_write_price_per_mtok", record).value_or(0);
    return sub;
}

// Unlike the prices of a sub-model, absent numbers are passed on as none and not as 0, so a
// temperature of 0 stays different from no temperature.
ModelTuningParams ModelTuningParams::fromJson(const Json &map) {
    static const char *record = "ModelTuningParams";
    if (!map.is_object()) throw ArgumentError(QStringLiteral("ModelTuningParams: not a JSON object"));
    ModelTuningParams p;
    p.temperature = optionalNumber(map, "temperature", record);
    p.topP = optionalNumber(map, "top_p", record);
    p.defaultMaxTokens = optionalInteger(map, "default_max_tokens", record);
    if (auto it = map.find("supports_streaming"); it != map.end() && !it->is_null()) {
        if (!it->is_boolean()) throw ArgumentError(QStringLiteral("ModelTuningParams: \"supports_streaming\" must be a boolean"));
        p.supportsStreaming = it->get<bool>();
    }
    p.frequencyPenalty = optionalNumber(map, "frequency_penalty", record);
    p.presencePenalty = optionalNumber(map, "presence_penalty", record);
    p.seed = optionalInteger(map, "seed", record);
    if (auto it = map.find("stop"); it != map.end() && !it->is_null()) {
        if (!it->is_array()) throw ArgumentError(QStringLiteral("ModelTuningParams: \"stop\" must be a list of strings"));
        // Collected in a local list and assigned only once all elements have proved to be texts.
        // An empty array is still assigned, while an absent or null "stop" leaves the field alone.
        QStringList stop;
        for (const auto &e : *it) {
            if (!e.is_string()) throw ArgumentError(QStringLiteral("ModelTuningParams: \"stop\" must be a list of strings"));
            stop.append(fromStd(e.get<std::string>()));
        }
        p.stop = stop;
    }
    return p;
}

namespace {
// In single mode the role is "chat" for whatever purpose; in multi mode it is the role the caller
// names. A vision request thus reads children["chat"] in single mode and children["vision"] in
// multi mode. The reference points into the model's own map, so it must not be used after the
// model or that entry is gone.
const AiSubModel &subFor(const AiModel &model, const char *multiRole, const char *purpose) {
    const QString role = model.mode == CompositeMode::single ? QStringLiteral("chat") : QString::fromLatin1(multiRole);
    auto it = model.children.find(role);
    // The message gives both the purpose and the role looked up, since in single mode the two can
    // differ.
    if (it == model.children.end())
        throw StateError(QStringLiteral("Composite model %1 is missing required %2 sub (%3).")
                             .arg(model.id, QLatin1String(purpose), role));
    return it->second;
}
}  // namespace

const AiSubModel &AiModel::chat() const { return subFor(*this, "chat_tools", "chat"); }
const AiSubModel &AiModel::vision() const { return subFor(*this, "vision", "vision"); }

// One incomplete child makes the whole model unusable, even if its role is not needed in the
// current mode. With no children the loop finds nothing to reject and the answer is true; a
// missing role shows up only when chat or vision throws.
bool AiModel::isUsable() const {
    for (const auto &[role, sub] : children)
        if (!sub.isUsable()) return false;
    return true;
}

}  // namespace tl
