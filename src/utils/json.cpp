#include "utils/json.h"

namespace tl {

std::optional<Json> parseJson(const QByteArray &text) {
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

std::optional<Json> parseJson(const QString &text) { return parseJson(text.toUtf8()); }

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
