#pragma once
// The strict reading rules shared by the settings and project records: a missing key and null
// read as the default; a value of another JSON kind throws SettingsTypeError naming the key.
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

#include "utils/json.h"

namespace tl::settings_read {

/// The value under the key, or a null value when the key is missing (or the holder is no object).
const Json &valueOrNull(const Json &object, const char *key);
const Json &requireObject(const Json &value, const char *key);

bool flag(const Json &o, const char *key, bool fallback);
QString text(const Json &o, const char *key, const QString &fallback);
QString requiredText(const Json &o, const char *key);
std::optional<QString> optText(const Json &o, const char *key);
/// Any number, truncated toward zero.
qint64 integer(const Json &o, const char *key, qint64 fallback);
std::optional<qint64> optInteger(const Json &o, const char *key);
std::optional<double> optReal(const Json &o, const char *key);
QStringList textList(const Json &o, const char *key, const QStringList &fallback);
std::optional<QStringList> optTextList(const Json &o, const char *key);
/// Text-to-text map, in document order.
QList<QPair<QString, QString>> textMap(const Json &o, const char *key);
QList<QPair<QString, bool>> flagMap(const Json &o, const char *key);

}  // namespace tl::settings_read
