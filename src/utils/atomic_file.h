#pragma once
#include <QByteArray>
#include <QString>

#include "utils/json.h"

namespace tl {
/// Writes the bytes to a temporary file beside `path`, then renames it over `path`, so a
/// reader never sees a half-written file. Creates missing parent folders. Returns false
/// (with `error` filled when given) on any failure; the old file is then left untouched.
bool writeFileAtomic(const QString &path, const QByteArray &bytes, QString *error = nullptr);
/// Pretty-printed (2 spaces) JSON, written atomically.
bool writeJsonFileAtomic(const QString &path, const Json &value, QString *error = nullptr);
/// Reads a whole file; std::nullopt when it cannot be opened.
std::optional<QByteArray> readFileBytes(const QString &path);
}  // namespace tl
