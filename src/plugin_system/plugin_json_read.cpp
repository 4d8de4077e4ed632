/*
 * Reads typed values out of JSON objects and writes optional ones back. The readers look a key up
 * through one helper that treats missing and null alike, then check the kind; a mismatch ends in
 * one function that throws and never returns, which is why the code after a check can use the
 * value directly.
 */
#include "plugin_system/plugin_json_read.h"

#include "plugin_system/plugin_exceptions.h"

namespace tl::plugin_json {

void typeFailure(const char *key, const char *expected) {
    throw PluginTypeError(QStringLiteral("Expected %1 for \"%2\"").arg(QLatin1String(expected), QLatin1String(key)));
}

// The pointer leads into the object itself, so it is valid only while that object lives unchanged.
const Json *present(const Json &object, const char *key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// The name passed in takes the key's place in the error text.
void requireObject(const Json &value, const char *what) {
    if (!value.is_object()) typeFailure(what, "an object");
}

QString requiredString(const Json &object, const char *key) {
    const Json *v = present(object, key);
    // Missing, null and wrong kind share one error.
    if (!v || !v->is_string()) typeFailure(key, "a string");
    return fromStd(v->get<std::string>());
}

std::optional<QString> optString(const Json &object, const char *key) {
    const Json *v = present(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) typeFailure(key, "a string");
    return fromStd(v->get<std::string>());
}

std::optional<bool> optBool(const Json &object, const char *key) {
    const Json *v = present(object, key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) typeFailure(key, "a boolean");
    return v->get<bool>();
}

// An empty array gives an empty list, not nothing, so callers can tell "declared empty" from "not
// declared". One non-string element fails the whole list.
std::optional<QStringList> optStringList(const Json &object, const char *key) {
    const Json *v = present(object, key);
    if (!v) return std::nullopt;
    if (!v->is_array()) typeFailure(key, "an array of strings");
    QStringList out;
    for (const Json &e : *v) {
        if (!e.is_string()) typeFailure(key, "an array of strings");
        out.append(fromStd(e.get<std::string>()));
    }
    return out;
}

std::optional<Json> optAny(const Json &object, const char *key) {
    const Json *v = present(object, key);
    if (!v) return std::nullopt;
    // Building in place copies the Json directly, with no implicit conversion between Json and
    // optional involved.
    return std::optional<Json>(std::in_place, *v);
}

std::optional<Json> optObject(const Json &object, const char *key) {
    const Json *v = present(object, key);
    if (!v) return std::nullopt;
    if (!v->is_object()) typeFailure(key, "an object");
    return std::optional<Json>(std::in_place, *v);
}

// Without a value the key is left as it was: nothing is written, not even null, and nothing is
// erased.
void putOpt(Json &out, const char *key, const std::optional<QString> &value) {
    if (value) out[key] = toStd(*value);
}
void putOpt(Json &out, const char *key, const std::optional<bool> &value) {
    if (value) out[key] = *value;
}
void putOpt(Json &out, const char *key, const std::optional<Json> &value) {
    if (value) out[key] = *value;
}

}  // namespace tl::plugin_json
