/*
 * Reads single values out of a JSON object and converts them to Qt types under one set of rules.
 * Lookups go through valueOrNull, which folds a missing key, a stored null and a holder that is no
 * object into one null value. The readers then check the kind and either convert the value or call
 * fail, which throws. Where a plain reader and an opt form exist for the same kind, the plain one
 * calls the opt form and only adds the fallback.
 */
#include "utils/settings/settings_json_read.h"

#include <cmath>

#include "utils/settings/settings_errors.h"

namespace tl::settings_read {
namespace {
// One static null that lives as long as the program, so valueOrNull can return a reference even
// when there is nothing to point at.
const Json &nullJson() {
    static const Json n;
    return n;
}
// The multi-argument arg fills all places in one pass, so a percent sign in the key is not
// expanded again. The number 1 under lsp_enabled gives: type 'number' is not a subtype of type
// 'bool' in 'lsp_enabled'.
[[noreturn]] void fail(const char *key, const char *expected, const Json &v) {
    throw SettingsTypeError(QStringLiteral("type '%1' is not a subtype of type '%2' in '%3'")
                                .arg(QString::fromLatin1(v.type_name()), QString::fromLatin1(expected),
                                     QString::fromLatin1(key)));
}
// 2.9 gives 2 and -2.9 gives -2. Integers are read directly, because a double cannot hold every
// integer above 2^53.
qint64 truncated(const Json &v) {
    if (v.is_number_integer()) return v.get<qint64>();
    if (v.is_number_unsigned()) return static_cast<qint64>(v.get<quint64>());
    return static_cast<qint64>(std::trunc(v.get<double>()));
}
}  // namespace

// The result may point into the passed object, so that object must outlive it and stay unchanged
// while it is used.
const Json &valueOrNull(const Json &o, const char *key) {
    if (!o.is_object()) return nullJson();
    const auto it = o.find(key);
    return it == o.end() ? nullJson() : *it;
}

const Json &requireObject(const Json &v, const char *key) {
    if (!v.is_object()) fail(key, "Map<String, dynamic>", v);
    return v;
}

bool flag(const Json &o, const char *key, bool fallback) {
    const Json &v = valueOrNull(o, key);
    if (v.is_null()) return fallback;
    if (!v.is_boolean()) fail(key, "bool", v);
    return v.get<bool>();
}

QString text(const Json &o, const char *key, const QString &fallback) {
    return optText(o, key).value_or(fallback);
}

// There is no default here: a missing key or null fails as well.
QString requiredText(const Json &o, const char *key) {
    const Json &v = valueOrNull(o, key);
    if (!v.is_string()) fail(key, "String", v);
    return fromStd(v.get<std::string>());
}

std::optional<QString> optText(const Json &o, const char *key) {
    const Json &v = valueOrNull(o, key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) fail(key, "String?", v);
    return fromStd(v.get<std::string>());
}

qint64 integer(const Json &o, const char *key, qint64 fallback) { return optInteger(o, key).value_or(fallback); }

std::optional<qint64> optInteger(const Json &o, const char *key) {
    const Json &v = valueOrNull(o, key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_number()) fail(key, "num", v);
    return truncated(v);
}

std::optional<double> optReal(const Json &o, const char *key) {
    const Json &v = valueOrNull(o, key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_number()) fail(key, "num", v);
    return v.get<double>();
}

// The fallback replaces only a missing key or null; a stored empty list stays empty.
QStringList textList(const Json &o, const char *key, const QStringList &fallback) {
    return optTextList(o, key).value_or(fallback);
}

std::optional<QStringList> optTextList(const Json &o, const char *key) {
    const Json &v = valueOrNull(o, key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_array()) fail(key, "List<dynamic>", v);
    QStringList out;
    for (const Json &e : v) {
        // One bad element rejects the whole list: ["a", null] throws.
        if (!e.is_string()) fail(key, "String", e);
        out << fromStd(e.get<std::string>());
    }
    return out;
}

QList<QPair<QString, QString>> textMap(const Json &o, const char *key) {
    const Json &v = valueOrNull(o, key);
    QList<QPair<QString, QString>> out;
    if (v.is_null()) return out;
    if (!v.is_object()) fail(key, "Map<String, dynamic>", v);
    for (auto it = v.begin(); it != v.end(); ++it) {
        // A null entry fails too, and the message names the map's key, not the entry's.
        if (!it->is_string()) fail(key, "String", *it);
        out.append({fromStd(it.key()), fromStd(it->get<std::string>())});
    }
    return out;
}

QList<QPair<QString, bool>> flagMap(const Json &o, const char *key) {
    const Json &v = valueOrNull(o, key);
    QList<QPair<QString, bool>> out;
    if (v.is_null()) return out;
    if (!v.is_object()) fail(key, "Map<String, dynamic>", v);
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!it->is_boolean()) fail(key, "bool", *it);
        out.append({fromStd(it.key()), it->get<bool>()});
    }
    return out;
}

}  // namespace tl::settings_read
