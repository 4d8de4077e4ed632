#pragma once
// Reading and writing the plugin stores ("installed_plugins.json", "known_marketplaces.json").
// A store is always replaced whole through a temporary file and a rename, so a crash never
// leaves half a store. A store that exists but cannot be decoded is never written over: the
// file stays as it is, a backup copy is kept beside it, and the write fails with
// PluginStoreCorruptError until the file is repaired or removed.
#include <QString>

#include <functional>

#include <nlohmann/json_fwd.hpp>

namespace tl {

using Json = nlohmann::ordered_json;

enum class PluginStoreFileState { missing, readable, corrupt };

struct PluginStoreFileRead {
    PluginStoreFileState state = PluginStoreFileState::missing;
    /// Why a corrupt store could not be read.
    QString error;
};

/// Reads the file at `path` as a JSON object and hands it to `decode`, which throws when the
/// content breaks the store's format.
PluginStoreFileRead readPluginStoreFile(const QString &path, const std::function<void(const Json &)> &decode);

/// Writes `document` (two-space indentation) over the store at `path`. Throws
/// PluginStoreCorruptError when the present file does not decode, PluginStoreWriteError when
/// the file cannot be written.
void writePluginStoreFile(const QString &path, const Json &document, const std::function<void(const Json &)> &decode);

/// The backup copy of a corrupt store.
QString pluginStoreBackupPath(const QString &path);

}  // namespace tl
