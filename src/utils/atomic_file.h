#pragma once
#include <QByteArray>
#include <QString>

class QFileDevice;

#include "utils/json.h"

namespace tl {
/// Why a file operation failed, for the user: "磁盘空间不足" when the disk (or the user's quota)
/// is full, else the system's message.
QString fileErrorText(const QFileDevice &file);
/// Whether the file's last error says the disk (or the user's quota) is full.
bool isDiskFullError(const QFileDevice &file);
/// The same for a system error number (errno).
QString fileErrorText(int systemError);
/// Writes all of `bytes` and flushes; false when that fails. A write cut short is carried on
/// until it fails outright, so that the file's error names the system's reason.
bool writeAllBytes(QFileDevice &file, const QByteArray &bytes);

/// Writes the bytes to a temporary file beside `path`, then renames it over `path`, so a
/// reader never sees a half-written file. Creates missing parent folders. Returns false
/// (with `error` filled when given) on any failure; the old file is then left untouched.
bool writeFileAtomic(const QString &path, const QByteArray &bytes, QString *error = nullptr);
/// Pretty-printed (2 spaces) JSON, written atomically.
bool writeJsonFileAtomic(const QString &path, const Json &value, QString *error = nullptr);
/// Reads a whole file; std::nullopt when it cannot be opened.
std::optional<QByteArray> readFileBytes(const QString &path);
}  // namespace tl
