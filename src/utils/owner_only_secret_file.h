#pragma once
// The file that keeps secrets where no keychain answers: one JSON object of key → text, readable
// and writable by its owner only, replaced whole on every change.
#include <QString>

#include <optional>

namespace tl {

/// The text under `key`, or none (no file, unreadable, or not a text there).
std::optional<QString> readOwnerOnlySecret(const QString &file, const QString &key);
/// Sets (a value) or removes (none) `key`; false when the file cannot be written.
bool writeOwnerOnlySecret(const QString &file, const QString &key, const std::optional<QString> &value);

}  // namespace tl
