#pragma once
// Strict readers for stored records (transcript lines and what they carry). A missing key or
// a null takes the caller's default; a key holding another JSON kind than expected fails the
// whole read with a MessageFormatError naming the key.
#include <QString>
#include <QStringList>

#include <optional>

#include "utils/errors.h"
#include "utils/json.h"

namespace tl {

/// A stored record that breaks its format.
class MessageFormatError : public TlError {
public:
    using TlError::TlError;
};

namespace jsonread {

[[noreturn]] void fail(const QString &message);
/// The value under `key`, or nullptr when the key is absent or holds null.
const Json *present(const Json &object, const char *key);
/// Fails unless `value` is a JSON object.
void requireObject(const Json &value, const QString &what);

QString requireString(const Json &object, const char *key);
std::optional<QString> optString(const Json &object, const char *key);
QString stringOr(const Json &object, const char *key, const QString &fallback);
bool boolOr(const Json &object, const char *key, bool fallback = false);
/// A JSON integer; a number with a fraction fails.
std::optional<qint64> optInteger(const Json &object, const char *key);
/// Any JSON number, truncated towards zero.
std::optional<qint64> optTruncatedNumber(const Json &object, const char *key);
/// A JSON object, copied.
std::optional<Json> optObject(const Json &object, const char *key);
/// A JSON list, or nullptr when absent or null.
const Json *optList(const Json &object, const char *key);
/// A list whose elements are all strings; absent or null gives an empty list.
QStringList stringList(const Json &object, const char *key);

}  // namespace jsonread
}  // namespace tl
