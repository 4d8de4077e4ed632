/*
 * Classifies a plugin store file as missing, readable or corrupt, and lets a new document replace
 * it only in the first two states. The writer runs the reader with the caller's decoder first, so
 * whatever a caller could not load it cannot overwrite either. Both functions must therefore be
 * given the same decoder for one store.
 */
#include "plugin_system/plugin_store_file.h"

#include <QFile>
#include <QFileInfo>

#include "plugin_system/plugin_exceptions.h"
#include "utils/atomic_file.h"
#include "utils/json.h"
#include "utils/log.h"

namespace tl {

QString pluginStoreBackupPath(const QString &path) { return path + QStringLiteral(".corrupt"); }

PluginStoreFileRead readPluginStoreFile(const QString &path, const std::function<void(const Json &)> &decode) {
    if (!QFileInfo::exists(path)) return {};
    const std::optional<QByteArray> bytes = readFileBytes(path);
    if (!bytes) return {PluginStoreFileState::corrupt, QStringLiteral("cannot be opened")};
    const std::optional<Json> doc = parseJson(*bytes);
    if (!doc) return {PluginStoreFileState::corrupt, QStringLiteral("is not valid JSON")};
    if (!doc->is_object()) return {PluginStoreFileState::corrupt, QStringLiteral("is not a JSON object")};
    // The decoder's result is not kept here; it matters only whether it throws. A std::exception
    // becomes the corrupt state with its text as the reason.
    try {
        decode(*doc);
    } catch (const std::exception &e) {
        return {PluginStoreFileState::corrupt, QString::fromUtf8(e.what())};
    }
    return {PluginStoreFileState::readable, {}};
}

void writePluginStoreFile(const QString &path, const Json &document, const std::function<void(const Json &)> &decode) {
    // A missing file passes this check, so the first write creates the store.
    const PluginStoreFileRead present = readPluginStoreFile(path, decode);
    if (present.state == PluginStoreFileState::corrupt) {
        const QString backup = pluginStoreBackupPath(path);
        const std::optional<QByteArray> bytes = readFileBytes(path);
        // An absent backup compares unequal to the present bytes, so the first refusal makes the
        // copy, and changed broken content replaces the earlier one.
        const std::optional<QByteArray> kept = readFileBytes(backup);
        // One backup per distinct broken content: a repeated refusal does not copy again.
        if (bytes && kept != bytes) writeFileAtomic(backup, *bytes);
        logLine(QStringLiteral("[plugins] refusing to overwrite unreadable store ") + path + QStringLiteral(": ") +
                present.error);
        throw PluginStoreCorruptError(QStringLiteral("Plugin store ") + path + QStringLiteral(" cannot be read (") +
                                      present.error + QStringLiteral("); it was left untouched and a copy kept at ") +
                                      backup + QStringLiteral(". Repair or remove it, then try again."));
    }
    QString error;
    if (!writeFileAtomic(path, QByteArray::fromStdString(document.dump(2)), &error))
        throw PluginStoreWriteError(QStringLiteral("Cannot write plugin store ") + path + QStringLiteral(": ") + error);
}

}  // namespace tl
