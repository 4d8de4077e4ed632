/*
 * Reads typed values out of a JSON object and throws ArgumentError when one has the wrong kind.
 * Every reader starts from one lookup that treats a missing key and an explicit null alike;
 * required readers throw on that, while the others give nullopt, false or an empty list. The time
 * readers build on the text readers, so a time that is not a string fails with the text reader's
 * message.
 */
#include "utils/json_fields.h"

#include <QTimeZone>
#include <QUuid>

#include <cmath>

#include "utils/errors.h"

namespace tl::json_fields {
namespace {
[[noreturn]] void fail(const QString &message) { throw ArgumentError(message); }

// Gives an invalid QDateTime when no form matches; the caller turns that into an error.
QDateTime parseTime(const QString &text) {
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid()) {
        // Six fractional digits, as the backend writes them: keep the milliseconds.
        const qsizetype dot = text.indexOf(u'.', text.indexOf(u'T'));
        // For "2024-05-01T10:20:30.123456Z" the dot is at 19 and `end` stops at 26, so the first
        // 23 characters plus "Z" are parsed. Keeping the tail preserves the zone.
        qsizetype end = dot + 1;
        while (dot > 0 && end < text.size() && text[end].isDigit()) ++end;
        if (dot > 0 && end - dot - 1 > 3) time = QDateTime::fromString(text.left(dot + 4) + text.mid(end), Qt::ISODateWithMs);
    }
    return time;
}
}  // namespace

// The pointer refers into `row`, so it is valid only while `row` lives unchanged.
const Json *present(const Json &row, const char *key) {
    if (!row.is_object()) fail(QStringLiteral("Expected a JSON object"));
    const auto it = row.find(key);
    return it == row.end() || it->is_null() ? nullptr : &*it;
}

QString requiredText(const Json &row, const char *key) {
    // This check makes the dereference below sound, as optionalText gives nullopt only for an
    // absent value. An empty string passes.
    if (!present(row, key)) fail(QStringLiteral("Missing required key: %1").arg(QLatin1String(key)));
    return *optionalText(row, key);
}

std::optional<QString> optionalText(const Json &row, const char *key) {
    const Json *value = present(row, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) fail(QStringLiteral("%1 must be a string").arg(QLatin1String(key)));
    return fromStd(value->get<std::string>());
}

QDateTime requiredTime(const Json &row, const char *key) {
    const QDateTime time = parseTime(requiredText(row, key));
    if (!time.isValid()) fail(QStringLiteral("%1 is not an ISO-8601 date-time").arg(QLatin1String(key)));
    return time;
}

std::optional<QDateTime> optionalTime(const Json &row, const char *key) {
    // Only absence gives nullopt; a malformed time still throws.
    if (!present(row, key)) return std::nullopt;
    return requiredTime(row, key);
}

std::optional<qint64> optionalInteger(const Json &row, const char *key) {
    const Json *value = present(row, key);
    if (!value) return std::nullopt;
    // Integers are taken directly, because a double cannot hold every value past 2^53.
    if (value->is_number_integer()) return value->get<qint64>();
    if (!value->is_number()) fail(QStringLiteral("%1 must be a number").arg(QLatin1String(key)));
    // Fractions are cut towards zero: 3.9 gives 3 and -3.9 gives -3.
    return qint64(std::trunc(value->get<double>()));
}

std::optional<double> optionalNumber(const Json &row, const char *key) {
    const Json *value = present(row, key);
    if (!value) return std::nullopt;
    if (!value->is_number()) fail(QStringLiteral("%1 must be a number").arg(QLatin1String(key)));
    return value->get<double>();
}

bool flag(const Json &row, const char *key) {
    const Json *value = present(row, key);
    if (!value) return false;
    if (!value->is_boolean()) fail(QStringLiteral("%1 must be a boolean").arg(QLatin1String(key)));
    return value->get<bool>();
}

QStringList textList(const Json &row, const char *key) {
    const Json *value = present(row, key);
    if (!value) return {};
    if (!value->is_array()) fail(QStringLiteral("%1 must be a list").arg(QLatin1String(key)));
    QStringList out;
    for (const Json &element : *value) {
        // One element of another kind, null included, fails the whole list.
        if (!element.is_string()) fail(QStringLiteral("%1 must hold strings").arg(QLatin1String(key)));
        out << fromStd(element.get<std::string>());
    }
    return out;
}

// A time of 10:20:30 at +02:00 is written as 08:20:30.000Z.
QString isoUtc(const QDateTime &time) { return time.toUTC().toString(Qt::ISODateWithMs); }

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

}  // namespace tl::json_fields
