/*
 * Reads typed values out of a JSON object, with every lookup by key going through present(), which
 * folds an absent key and a null into one case. Each reader then settles that case its own way,
 * with a fallback, an empty result or, in requireString, a failure. A value of the wrong kind ends
 * in fail(), whose exception abandons the whole read.
 */
#include "types/json_read.h"

#include <cmath>

namespace tl::jsonread {

namespace {

QString keyName(const char *key) { return QStringLiteral("\"") + QString::fromUtf8(key) + QStringLiteral("\""); }

[[noreturn]] void wrongKind(const char *key, const char *expected) {
    fail(QStringLiteral("Expected ") + QString::fromUtf8(expected) + QStringLiteral(" for ") + keyName(key));
}

}  // namespace

// Callers dereference or convert right after their check with no return of their own, so this must
// not come back.
void fail(const QString &message) { throw MessageFormatError(message); }

// The pointer refers into `object` and lasts no longer than the value there. A non-object argument
// reads as if every key were absent.
const Json *present(const Json &object, const char *key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

void requireObject(const Json &value, const QString &what) {
    if (!value.is_object()) fail(QStringLiteral("Expected an object for ") + what);
}

QString requireString(const Json &object, const char *key) {
    const Json *v = present(object, key);
    if (!v) fail(QStringLiteral("Missing ") + keyName(key));
    if (!v->is_string()) wrongKind(key, "a string");
    return fromStd(v->get<std::string>());
}

std::optional<QString> optString(const Json &object, const char *key) {
    const Json *v = present(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) wrongKind(key, "a string");
    return fromStd(v->get<std::string>());
}

QString stringOr(const Json &object, const char *key, const QString &fallback) {
    auto v = optString(object, key);
    return v ? *v : fallback;
}

bool boolOr(const Json &object, const char *key, bool fallback) {
    const Json *v = present(object, key);
    if (!v) return fallback;
    if (!v->is_boolean()) wrongKind(key, "a boolean");
    return v->get<bool>();
}

std::optional<qint64> optInteger(const Json &object, const char *key) {
    const Json *v = present(object, key);
    if (!v) return std::nullopt;
    // The test is on how the number was stored: 3.0 is a float and fails here, while
    // optTruncatedNumber turns it into 3.
    if (!v->is_number_integer()) wrongKind(key, "an integer");
    return v->get<qint64>();
}

std::optional<qint64> optTruncatedNumber(const Json &object, const char *key) {
    const Json *v = present(object, key);
    if (!v) return std::nullopt;
    if (v->is_number_integer()) return v->get<qint64>();
    if (!v->is_number_float()) wrongKind(key, "a number");
    const double d = v->get<double>();
    // The cast is undefined for NaN, infinity and values outside 64 bits. The bound sits just
    // below 2^63, about 9.22e18; within it, -2.7 gives -2.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) wrongKind(key, "a number within the integer range");
    return static_cast<qint64>(std::trunc(d));
}

std::optional<Json> optObject(const Json &object, const char *key) {
    const Json *v = present(object, key);
    if (!v) return std::nullopt;
    if (!v->is_object()) wrongKind(key, "an object");
    // Building in place copies the value directly as a Json, with no part for its converting
    // constructors.
    return std::optional<Json>(std::in_place, *v);
}

const Json *optList(const Json &object, const char *key) {
    const Json *v = present(object, key);
    if (!v) return nullptr;
    if (!v->is_array()) wrongKind(key, "a list");
    return v;
}

QStringList stringList(const Json &object, const char *key) {
    QStringList out;
    if (const Json *list = optList(object, key)) {
        for (const auto &e : *list) {
            // One element of another kind fails the whole list; none is dropped silently.
            if (!e.is_string()) wrongKind(key, "a list of strings");
            out << fromStd(e.get<std::string>());
        }
    }
    return out;
}

}  // namespace tl::jsonread
