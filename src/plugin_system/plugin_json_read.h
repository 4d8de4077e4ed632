#pragma once
// Strict readers shared by the plugin records: a missing or null optional key gives nothing; a
// present value of another JSON kind, or a missing required key, throws PluginTypeError
// naming the key.
#include <QString>
#include <QStringList>

#include <optional>

#include "utils/json.h"

namespace tl::plugin_json {

[[noreturn]] void typeFailure(const char *key, const char *expected);
/// The value under the key, or nullptr when it is missing or null (or the holder is no object).
const Json *present(const Json &object, const char *key);
void requireObject(const Json &value, const char *what);

QString requiredString(const Json &object, const char *key);
std::optional<QString> optString(const Json &object, const char *key);
std::optional<bool> optBool(const Json &object, const char *key);
std::optional<QStringList> optStringList(const Json &object, const char *key);
/// A present value, copied as it stands.
std::optional<Json> optAny(const Json &object, const char *key);
std::optional<Json> optObject(const Json &object, const char *key);

void putOpt(Json &out, const char *key, const std::optional<QString> &value);
void putOpt(Json &out, const char *key, const std::optional<bool> &value);
void putOpt(Json &out, const char *key, const std::optional<Json> &value);

}  // namespace tl::plugin_json
