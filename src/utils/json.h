#pragma once
// The project's JSON type: nlohmann ordered_json keeps keys in insertion order, so writers
// emit keys in the order records declare them, and integers stay distinct from floats.
#include <nlohmann/json.hpp>

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <string_view>

namespace tl {
using Json = nlohmann::ordered_json;

inline std::string toStd(const QString &s) { return s.toStdString(); }
inline QString fromStd(const std::string &s) { return QString::fromStdString(s); }

/// Compact one-line encoding (no spaces), as transcript lines and wire bodies use.
inline QByteArray jsonBytes(const Json &j) { return QByteArray::fromStdString(j.dump()); }
/// Parses text; std::nullopt on malformed or too deeply nested input (see utils/json_parse.h).
std::optional<Json> parseJson(const QByteArray &text);
std::optional<Json> parseJson(const QString &text);

/// Typed lookups that never throw: a missing key or a value of another kind gives the fallback.
QString jsonString(const Json &obj, const char *key, const QString &fallback = {});
std::optional<QString> jsonOptString(const Json &obj, const char *key);
qint64 jsonInt(const Json &obj, const char *key, qint64 fallback = 0);
double jsonNumber(const Json &obj, const char *key, double fallback = 0);
bool jsonBool(const Json &obj, const char *key, bool fallback = false);

/// Appends `text` as a JSON string, escaped exactly as `Json::dump` writes it, without building
/// a document (writers of large texts splice strings in themselves); text that is not UTF-8
/// goes through the library, which refuses it as it would in a document.
void appendJsonString(std::string &out, std::string_view text);
/// Appends the compact text of `value`, byte for byte as `value.dump()` writes it (and throwing
/// as it does), without the library's writer set up for every small value.
void appendJson(std::string &out, const Json &value);
}  // namespace tl

namespace nlohmann {
template <>
struct adl_serializer<QString> {
    static void to_json(ordered_json &j, const QString &s) { j = s.toStdString(); }
    static void to_json(json &j, const QString &s) { j = s.toStdString(); }
    template <typename BasicJson>
    static void from_json(const BasicJson &j, QString &s) {
        s = QString::fromStdString(j.template get<std::string>());
    }
};

template <>
struct adl_serializer<QStringList> {
    template <typename BasicJson>
    static void to_json(BasicJson &j, const QStringList &list) {
        j = BasicJson::array();
        for (const auto &s : list) j.push_back(s.toStdString());
    }
    template <typename BasicJson>
    static void from_json(const BasicJson &j, QStringList &list) {
        list.clear();
        for (const auto &e : j) list.push_back(QString::fromStdString(e.template get<std::string>()));
    }
};

template <typename T>
struct adl_serializer<std::optional<T>> {
    template <typename BasicJson>
    static void to_json(BasicJson &j, const std::optional<T> &v) {
        if (v) j = *v;
        else j = nullptr;
    }
    template <typename BasicJson>
    static void from_json(const BasicJson &j, std::optional<T> &v) {
        if (j.is_null()) v.reset();
        else v = j.template get<T>();
    }
};
}  // namespace nlohmann
