#include "utils/json_parse.h"

namespace tl {

namespace {

/// Whether arrays and objects nest deeper than `limit` anywhere in the text. One pass over the
/// bytes, much cheaper than parsing; exact for every text the parser accepts, since brackets
/// inside strings are skipped and a stray closing bracket fails the parse anyway.
bool nestsDeeperThan(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

QString tooDeepMessage() { return QStringLiteral("JSON nested deeper than %1 levels").arg(kMaxJsonDepth); }

}  // namespace

std::optional<Json> parseJson(std::string_view text, QString *error) {
    if (nestsDeeperThan(text, kMaxJsonDepth)) {
        if (error) *error = tooDeepMessage();
        return std::nullopt;
    }
    if (!error) {
        Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (j.is_discarded()) return std::nullopt;
        return j;
    }
    try {
        return Json::parse(text);
    } catch (const Json::exception &e) {
        *error = QString::fromUtf8(e.what());
        return std::nullopt;
    }
}

std::optional<Json> parseJson(const QByteArray &text, QString *error) {
    return parseJson(std::string_view(text.constData(), text.size()), error);
}
std::optional<Json> parseJson(const QByteArray &text) { return parseJson(text, nullptr); }

std::optional<Json> parseJson(const QString &text, QString *error) { return parseJson(text.toUtf8(), error); }
std::optional<Json> parseJson(const QString &text) { return parseJson(text.toUtf8(), nullptr); }

Json parseJsonOrThrow(std::string_view text) {
    if (nestsDeeperThan(text, kMaxJsonDepth)) throw JsonParseError(tooDeepMessage().toStdString());
    try {
        return Json::parse(text);
    } catch (const Json::exception &e) {
        throw JsonParseError(e.what());
    }
}

QString jsonString(const Json &obj, const char *key, const QString &fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return fallback;
    return QString::fromStdString(it->get<std::string>());
}

std::optional<QString> jsonOptString(const Json &obj, const char *key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

qint64 jsonInt(const Json &obj, const char *key, qint64 fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (it->is_number_integer()) return it->get<qint64>();
    if (it->is_number_float()) return static_cast<qint64>(it->get<double>());
    return fallback;
}

double jsonNumber(const Json &obj, const char *key, double fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return fallback;
    return it->get<double>();
}

bool jsonBool(const Json &obj, const char *key, bool fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_boolean()) return fallback;
    return it->get<bool>();
}

}  // namespace tl
