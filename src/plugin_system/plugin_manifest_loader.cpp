/*
 * Turns a plugin's recorded installation into a folder, and that folder's manifest into checked
 * component paths. selectInstallation picks the entry, resolveInstallPath finds its folder on
 * disk, loadPluginManifest reads the JSON, and processManifestCommands or validatePluginPaths map
 * declared entries to existing paths. A corrupt manifest throws, while a bad component entry is
 * appended to the caller's list and the rest go on. The functions share no state, so each result
 * depends on the arguments and the disk.
 */
#include "plugin_system/plugin_manifest_loader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_identifier.h"
#include "plugin_system/plugin_json_read.h"
#include "utils/fs_paths.h"
#include "utils/json_parse.h"

namespace tl {
namespace {

namespace pjm = plugin_json;

bool manifestPathExists(const QString &path) { return QFileInfo::exists(path); }

}  // namespace

QString pluginManifestPath(const QString &pluginRoot) {
    return FsPaths::join(FsPaths::join(pluginRoot, QStringLiteral(".zazova-plugin")), QStringLiteral("plugin.json"));
}

// Having no manifest is a valid case: a plugin "alpha" from source "s" gets the name "alpha" and
// the description "Plugin from s". Only a file that exists but cannot be used throws.
PluginManifest loadPluginManifest(const QString &path, const QString &pluginName, const QString &source) {
    if (!manifestPathExists(path)) {
        PluginManifest m;
        m.name = pluginName;
        m.description = QStringLiteral("Plugin from ") + source;
        return m;
    }
    // Declared outside the block so that the file is closed before the decoded value is
    // interpreted.
    Json decoded;
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw PluginFormatError(QStringLiteral("Corrupt plugin manifest at ") + path + QStringLiteral(": ") +
                                    file.errorString());
        const QByteArray bytes = file.readAll();
        try {
            decoded = parseJsonOrThrow(bytes);
        } catch (const JsonParseError &e) {
            throw PluginFormatError(QStringLiteral("Corrupt plugin manifest at ") + path + QStringLiteral(": ") +
                                    QString::fromUtf8(e.what()));
        }
    }
    // Valid JSON such as [] or "text" gets this far and is refused here, before fromJson sees it.
    if (!decoded.is_object())
        throw PluginFormatError(QStringLiteral("Invalid plugin manifest at ") + path +
                                QStringLiteral(": top level must be a JSON object"));
    // The inner message is wrapped to add the manifest's path. Only PluginFormatError is caught;
    // other exception types leave unchanged.
    try {
        return PluginManifest::fromJson(decoded);
    } catch (const PluginFormatError &e) {
        throw PluginFormatError(QStringLiteral("Invalid plugin manifest at ") + path + QStringLiteral(": ") +
                                e.message());
    }
}

// Elements of another kind are dropped without a report: ["a", 3, "b"] gives a, b.
QStringList asStringList(const Json &value) {
    if (value.is_string()) return {fromStd(value.get<std::string>())};
    QStringList out;
    if (value.is_array())
        for (const Json &e : value)
            if (e.is_string()) out.append(fromStd(e.get<std::string>()));
    return out;
}

QString joinPluginRelativePath(const QString &root, const QString &path) {
    if (FsPaths::isAbsolute(path)) return FsPaths::normalize(path);
    return FsPaths::join(root, path);
}

// Order and duplicates are kept. Both the kept entries and the errors carry the joined path, not
// the text from the manifest.
QStringList validatePluginPaths(const QStringList &relativePaths, const QString &pluginRoot,
                                const QString &pluginName, PluginComponent component, QList<PluginError> &errors) {
    QStringList kept;
    for (const QString &relative : relativePaths) {
        const QString full = joinPluginRelativePath(pluginRoot, relative);
        if (QFileInfo::exists(full))
            kept.append(full);
        else
            errors.append(PathNotFoundPluginError{pluginName, full, component});
    }
    return kept;
}

CommandMetadata commandMetadataFromJson(const Json &value) {
    pjm::requireObject(value, "command");
    CommandMetadata m;
    m.source = pjm::optString(value, "source");
    m.content = pjm::optString(value, "content");
    m.description = pjm::optString(value, "description");
    m.argumentHint = pjm::optString(value, "argumentHint");
    m.model = pjm::optString(value, "model");
    m.allowedTools = pjm::optStringList(value, "allowedTools");
    // The two flags are equal when both keys are given or when neither is, so this one comparison
    // refuses both cases.
    if (m.source.has_value() == m.content.has_value())
        throw PluginFormatError(QStringLiteral(
            "Command must have either \"source\" (file path) or \"content\" (inline markdown), but not both"));
    return m;
}

Json commandMetadataToJson(const CommandMetadata &m) {
    Json j = Json::object();
    pjm::putOpt(j, "source", m.source);
    pjm::putOpt(j, "content", m.content);
    pjm::putOpt(j, "description", m.description);
    pjm::putOpt(j, "argumentHint", m.argumentHint);
    pjm::putOpt(j, "model", m.model);
    // An empty list is written as [] and an absent one leaves the key out, which keeps the two
    // states distinct in the JSON.
    if (m.allowedTools) {
        Json list = Json::array();
        for (const QString &t : *m.allowedTools) list.push_back(toStd(t));
        j["allowedTools"] = std::move(list);
    }
    return j;
}

_CommandsResult processManifestCommands(const PluginManifest &manifest, const QString &pluginRoot,
                                        QList<PluginError> &errors) {
    _CommandsResult result;
    if (!manifest.commands) return result;
    const Json &commands = *manifest.commands;
    // The form is decided by the first entry in iteration order alone: {"build": {"source":
    // "b.md"}} is the object form. The empty check must come before begin() is dereferenced. Any
    // other object falls through to asStringList, which yields nothing for it.
    const bool objectForm = commands.is_object() && !commands.empty() && commands.begin()->is_object() &&
                            (commands.begin()->contains("source") || commands.begin()->contains("content"));
    if (objectForm) {
        QStringList paths;
        QList<QPair<QString, CommandMetadata>> metadata;
        for (auto it = commands.begin(); it != commands.end(); ++it) {
            if (!it->is_object()) continue;
            const QString entryName = fromStd(it.key());
            CommandMetadata entry;
            try {
                entry = commandMetadataFromJson(*it);
            } catch (const PluginFormatError &e) {
                // The failed entry is reported under its key and skipped; the remaining commands
                // are still processed.
                errors.append(
                    ComponentLoadFailedPluginError{manifest.name, PluginComponent::commands, entryName, e.message()});
                continue;
            }
            if (entry.source) {
                const QString full = joinPluginRelativePath(pluginRoot, *entry.source);
                // A command source must be a file; a folder is refused here, although
                // validatePluginPaths accepts folders for the list form.
                if (!QFileInfo(full).isFile()) {
                    errors.append(PathNotFoundPluginError{manifest.name, full, PluginComponent::commands});
                    continue;
                }
                paths.append(full);
            }
            // Inline commands have no path, so the two lists do not run in parallel: one source
            // entry and one content entry give one path and two metadata records. The metadata
            // keeps "source" as written, not joined.
            metadata.append({entryName, entry});
        }
        // Each field stays absent rather than holding an empty list.
        if (!paths.isEmpty()) result.commandsPaths = paths;
        if (!metadata.isEmpty()) result.commandsMetadata = metadata;
        return result;
    }
    const QStringList kept =
        validatePluginPaths(asStringList(commands), pluginRoot, manifest.name, PluginComponent::commands, errors);
    if (!kept.isEmpty()) result.commandsPaths = kept;
    return result;
}

PluginInstallationEntry selectInstallation(const QList<PluginInstallationEntry> &installations,
                                           const std::optional<QString> &currentProjectPath) {
    if (currentProjectPath) {
        // The scope is the outer loop, so a local entry beats a project entry even when it stands
        // later in the list. The project path is compared exactly as text, with no normalizing.
        for (PluginScope scope : {PluginScope::local, PluginScope::project})
            for (const PluginInstallationEntry &entry : installations)
                if (entry.scope == scope && entry.projectPath == currentProjectPath) return entry;
    }
    for (const PluginInstallationEntry &entry : installations)
        if (entry.scope == PluginScope::user) return entry;
    // Reached when nothing matches and no user entry exists; the entry returned may then belong to
    // a different project.
    return installations.first();
}

std::optional<QString> resolveInstallPath(const QString &userId, const QString &pluginId,
                                          const PluginInstallationEntry &installation) {
    // A recorded folder that has since been removed is not an error; the search moves on to the
    // cache folders. A plain file at one of these places does not count.
    if (!installation.installPath.isEmpty() && QFileInfo(installation.installPath).isDir())
        return installation.installPath;
    // An installation without a version is looked up under the version text "unknown".
    const QString versioned =
        versionedCachePath(userId, pluginId, installation.version.value_or(QStringLiteral("unknown")));
    if (QFileInfo(versioned).isDir()) return versioned;
    // This folder is found by the name part of the identifier alone, so it comes last, after the
    // version-specific one.
    const QString legacy = legacyCachePath(userId, parsePluginIdentifier(pluginId).name);
    if (QFileInfo(legacy).isDir()) return legacy;
    return std::nullopt;
}

}  // namespace tl
