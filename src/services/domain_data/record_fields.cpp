/*
 * Reads typed fields from JSON rows, and writes times and new ids as text. The required readers
 * throw an ArgumentError on a missing or wrongly typed field; the optional ones return nothing for
 * a missing or null field but still throw on a wrong type. Both time readers go through parseTime,
 * which reports failure as an invalid time and leaves the throwing to them.
 */
#include "services/domain_data/record_fields.h"

#include <QTimeZone>
#include <QUuid>

#include <cmath>

#include "utils/errors.h"

namespace tl::record_fields {
namespace {
QDateTime parseTime(const QString &text) {
    QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid()) time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid()) {
        // Six fractional digits, as the backend writes them: keep the milliseconds.
        const qsizetype dot = text.indexOf(u'.', text.indexOf(u'T'));
        qsizetype end = dot + 1;
        while (dot > 0 && end < text.size() && text[end].isDigit()) ++end;
        // Cuts the fraction to three digits and keeps the offset behind it:
        // "12:30:45.123456+00:00" becomes "12:30:45.123+00:00". The rest is dropped, not rounded.
        if (dot > 0 && end - dot - 1 > 3) time = QDateTime::fromString(text.left(dot + 4) + text.mid(end), Qt::ISODateWithMs);
    }
    return time;
}
}  // namespace

QString requiredText(const Json &row, const char *key) {
    const auto it = row.is_object() ? row.find(key) : row.end();
    if (!row.is_object() || it == row.end() || !it->is_string())
        throw ArgumentError(QStringLiteral("Missing text field \"%1\"").arg(QLatin1String(key)));
    return fromStd(it->get<std::string>());
}

std::optional<QString> optionalText(const Json &row, const char *key) {
    // A row that is not an object counts as one without the field, whereas requiredText throws for
    // it.
    if (!row.is_object()) return std::nullopt;
    const auto it = row.find(key);
    if (it == row.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw ArgumentError(QStringLiteral("Field \"%1\" is not text").arg(QLatin1String(key)));
    return fromStd(it->get<std::string>());
}

QDateTime requiredTime(const Json &row, const char *key) {
    const QDateTime time = parseTime(requiredText(row, key));
    if (!time.isValid()) throw ArgumentError(QStringLiteral("Field \"%1\" is not a time").arg(QLatin1String(key)));
    return time;
}

std::optional<QDateTime> optionalTime(const Json &row, const char *key) {
    const std::optional<QString> text = optionalText(row, key);
    if (!text) return std::nullopt;
    const QDateTime time = parseTime(*text);
    if (!time.isValid()) throw ArgumentError(QStringLiteral("Field \"%1\" is not a time").arg(QLatin1String(key)));
    return time;
}

std::optional<qint64> optionalInteger(const Json &row, const char *key) {
    if (!row.is_object()) return std::nullopt;
    const auto it = row.find(key);
    if (it == row.end() || it->is_null()) return std::nullopt;
    if (it->is_number_integer()) return it->get<qint64>();
    // Fractions are cut towards zero: 2.9 gives 2 and -2.9 gives -2.
    if (it->is_number()) return qint64(std::trunc(it->get<double>()));
    throw ArgumentError(QStringLiteral("Field \"%1\" is not a number").arg(QLatin1String(key)));
}

// Converted to UTC first, so equal instants give equal text whatever zone they came in.
QString isoUtc(const QDateTime &time) { return time.toUTC().toString(Qt::ISODateWithMs); }

QString newUuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

}  // namespace tl::record_fields
