#pragma once
// Reading the fields of a backend row or a stored record's JSON: required ones throw an
// ArgumentError naming the key, optional ones are none when missing or null.
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

#include "utils/json.h"

namespace tl::json_fields {

/// The key's value, none when it is missing or null; a row that is no object throws.
const Json *present(const Json &row, const char *key);
QString requiredText(const Json &row, const char *key);
std::optional<QString> optionalText(const Json &row, const char *key);
/// ISO 8601 with or without fractions and offset; an unreadable time throws.
QDateTime requiredTime(const Json &row, const char *key);
std::optional<QDateTime> optionalTime(const Json &row, const char *key);
/// A number truncated toward zero.
std::optional<qint64> optionalInteger(const Json &row, const char *key);
/// A number as a double; none when missing or null, and text or any other kind throws.
std::optional<double> optionalNumber(const Json &row, const char *key);
/// False when missing or null.
bool flag(const Json &row, const char *key);
/// Empty when missing or null; every element must be text.
QStringList textList(const Json &row, const char *key);
/// The instant as UTC ISO 8601 text with milliseconds, ending "Z".
QString isoUtc(const QDateTime &time);
/// A new version-4 UUID in its plain form.
QString newUuid();

}  // namespace tl::json_fields
