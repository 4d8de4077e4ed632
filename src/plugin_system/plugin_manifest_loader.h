#pragma once
// Reading a plugin folder's manifest and turning its component entries into paths that exist:
// the manifest reader, the command metadata of the object form of "commands", and the choice
// of which installation of a plugin is loaded and from which folder. Synchronous file access;
// problems that must not stop the plugin are appended to the caller's error list.
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/plugin_directories.h"  // legacyCachePath
#include "plugin_system/plugin_records.h"
#include "plugin_system/schemas.h"
#include "utils/json.h"

namespace tl {

/// The manifest below a plugin folder: ".zazova-plugin/plugin.json".
QString pluginManifestPath(const QString &pluginRoot);

/// A default manifest (name, "Plugin from " + source) when no file exists at `path`. Throws
/// PluginFormatError "Corrupt plugin manifest at …" for unreadable or undecodable text and
/// "Invalid plugin manifest at …" for a manifest that breaks a rule; type errors pass through.
PluginManifest loadPluginManifest(const QString &path, const QString &pluginName, const QString &source);

/// A text is a list of one; an array keeps its text elements; anything else is empty.
QStringList asStringList(const Json &value);

/// Joins `root` and `path`; an absolute `path` stands for itself.
QString joinPluginRelativePath(const QString &root, const QString &path);

/// Each entry joined to the plugin root, kept when a file or folder exists there; every other
/// entry appends a PathNotFoundPluginError.
QStringList validatePluginPaths(const QStringList &relativePaths, const QString &pluginRoot,
                                const QString &pluginName, PluginComponent component, QList<PluginError> &errors);

/// Throws PluginFormatError unless exactly one of "source" and "content" is given, and
/// PluginTypeError for a key of the wrong JSON kind.
CommandMetadata commandMetadataFromJson(const Json &value);
Json commandMetadataToJson(const CommandMetadata &metadata);

struct _CommandsResult {
    std::optional<QStringList> commandsPaths;
    std::optional<QList<QPair<QString, CommandMetadata>>> commandsMetadata;
};

/// The declared commands of a manifest whose "commands" is present.
_CommandsResult processManifestCommands(const PluginManifest &manifest, const QString &pluginRoot,
                                        QList<PluginError> &errors);

/// Local, then project installation for the current project; else the first user one; else
/// the first of the list. `installations` must not be empty.
PluginInstallationEntry selectInstallation(const QList<PluginInstallationEntry> &installations,
                                           const std::optional<QString> &currentProjectPath);

/// The recorded folder, else the versioned cache folder, else the unversioned one; absent when
/// none of them exists.
std::optional<QString> resolveInstallPath(const QString &userId, const QString &pluginId,
                                          const PluginInstallationEntry &installation);

}  // namespace tl
