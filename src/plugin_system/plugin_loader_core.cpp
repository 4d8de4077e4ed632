/*
 * Builds the loaded plugins of a user from the installation records and the enabled map. For each
 * recorded id it picks one installation for the current project, resolves its folder and reads
 * manifest, component paths and hooks from there. Plugins are sorted into enabled and disabled,
 * then a dependency check over both lists can move enabled ones to disabled. Problems are
 * collected as errors beside the result instead of stopping the load. Reading a plugin's own
 * settings is a separate step that loading does not call.
 */
#include "plugin_system/plugin_loader_core.h"

#include <QFile>

#include <algorithm>
#include <QFileInfo>

#include "plugin_system/plugin_dependency_resolver.h"
#include "plugin_system/plugin_hooks_loader.h"
#include "plugin_system/plugin_identifier.h"
#include "plugin_system/plugin_manifest_loader.h"
#include "utils/errors.h"
#include "utils/fs_paths.h"
#include "utils/log.h"

namespace tl {
namespace {

// An id missing from the map counts as disabled, so a plugin that is merely installed is still
// loaded, but into the disabled list.
bool pluginEnabledIn(const EnabledPluginsMap &map, const QString &id) {
    for (const auto &[key, value] : map)
        if (key == id) return value;
    return false;
}

// The conventional folder is a fallback: once the manifest declares the component, even as an
// empty list, the folder is not reported here.
std::optional<QString> defaultComponentFolder(const QString &root, const std::optional<Json> &declared,
                                              const char *folder) {
    if (declared) return std::nullopt;
    const QString path = FsPaths::join(root, QString::fromLatin1(folder));
    if (QFileInfo(path).isDir()) return path;
    return std::nullopt;
}

// The project's own errors carry their text as a QString; other exceptions are read as UTF-8.
QString loaderErrorText(const std::exception &e) {
    if (const auto *tl = dynamic_cast<const TlError *>(&e)) return tl->message();
    return QString::fromUtf8(e.what());
}

}  // namespace

// Bad component paths are passed to the error list and the plugin is still returned. An exception
// from a step such as reading the manifest is not caught here; the caller turns it into an error
// for this one plugin.
LoadedPluginResult PluginManager::createPluginFromPath(const QString &pluginRoot, const QString &pluginId,
                                                       bool enabled, const QString &pluginName) {
    LoadedPluginResult out;
    const PluginManifest manifest = loadPluginManifest(pluginManifestPath(pluginRoot), pluginName, pluginId);
    LoadedPlugin &p = out.plugin;
    p.name = manifest.name;
    p.manifest = manifest;
    p.path = pluginRoot;
    p.source = pluginId;
    p.sourceRef = pluginId;
    p.enabled = enabled;
    p.commandsPath = defaultComponentFolder(pluginRoot, manifest.commands, "commands");
    p.agentsPath = defaultComponentFolder(pluginRoot, manifest.agents, "agents");
    p.skillsPath = defaultComponentFolder(pluginRoot, manifest.skills, "skills");
    if (manifest.commands) {
        const _CommandsResult commands = processManifestCommands(manifest, pluginRoot, out.errors);
        p.commandsPaths = commands.commandsPaths.value_or(QStringList{});
        p.commandsMetadata = commands.commandsMetadata;
    }
    if (manifest.agents)
        p.agentsPaths = validatePluginPaths(asStringList(*manifest.agents), pluginRoot, manifest.name,
                                            PluginComponent::agents, out.errors);
    if (manifest.skills)
        p.skillsPaths = validatePluginPaths(asStringList(*manifest.skills), pluginRoot, manifest.name,
                                            PluginComponent::skills, out.errors);
    // The resulting paths are not kept; the call is made for the errors it adds.
    if (manifest.outputStyles)
        validatePluginPaths(asStringList(*manifest.outputStyles), pluginRoot, manifest.name,
                            PluginComponent::outputStyles, out.errors);
    p.hooksConfig = loadAndMergeHooks(manifest, pluginRoot, out.errors);
    return out;
}

PluginLoadOutcome PluginManager::loadAllPluginsWithErrors(const QString &userId, const EnabledPluginsMap &enabledPlugins,
                                                          const std::optional<QString> &currentProjectPath) {
    PluginLoadOutcome out;
    // Has to come before the records are read.
    migratePluginFilesIfNeeded(userId);
    // Uses the in-memory records, so an installation written to disk since they were read may not
    // show up here.
    const InstalledPluginsFileV2 store = getInMemoryInstalledPlugins(userId);
    for (const auto &[id, installations] : store.plugins) {
        if (installations.isEmpty()) continue;
        const bool enabled = pluginEnabledIn(enabledPlugins, id);
        const QString name = parsePluginIdentifier(id).name;
        // The try sits inside the loop so that one broken plugin costs only itself and the rest
        // still load.
        try {
            const PluginInstallationEntry chosen = selectInstallation(installations, currentProjectPath);
            const std::optional<QString> folder = resolveInstallPath(userId, id, chosen);
            // A record whose folder cannot be resolved is reported with its recorded path and
            // lands in neither list.
            if (!folder) {
                out.errors.append(PluginCacheMissPluginError{name, chosen.installPath});
                continue;
            }
            LoadedPluginResult loaded = createPluginFromPath(*folder, id, enabled, name);
            out.errors.append(loaded.errors);
            (enabled ? out.result.enabled : out.result.disabled).append(std::move(loaded.plugin));
        } catch (const std::exception &e) {
            out.errors.append(GenericPluginError{
                name, QStringLiteral("Failed to load plugin ") + id + QStringLiteral(": ") + loaderErrorText(e)});
        }
    }

    // A copy taken before the lists change: the enabled list is replaced below, and the demoted
    // plugins are then fetched from this copy.
    const QList<LoadedPlugin> all = out.result.enabled + out.result.disabled;
    const DependencyDemotion demotion = verifyAndDemote(all);
    if (!demotion.demoted.isEmpty()) {
        out.errors.append(demotion.errors);
        QList<LoadedPlugin> kept;
        for (const LoadedPlugin &p : std::as_const(out.result.enabled))
            if (!demotion.demoted.contains(p.source)) kept.append(p);
        out.result.enabled = kept;
        for (const LoadedPlugin &p : all) {
            if (!demotion.demoted.contains(p.source)) continue;
            // The demoted ids are matched against both lists, so a plugin that was already
            // disabled is found here too and must not be added twice.
            const bool already = std::any_of(out.result.disabled.begin(), out.result.disabled.end(),
                                             [&](const LoadedPlugin &d) { return d.source == p.source; });
            if (!already) out.result.disabled.append(p);
        }
    }
    // Logged last, so that dependency errors are included.
    for (const PluginError &e : std::as_const(out.errors))
        logLine(QStringLiteral("[plugins] ") + pluginErrorDisplayText(e));
    return out;
}

PluginLoadResult PluginManager::loadAllPlugins(const QString &userId, const EnabledPluginsMap &enabledPlugins,
                                               const std::optional<QString> &currentProjectPath) {
    return loadAllPluginsWithErrors(userId, enabledPlugins, currentProjectPath).result;
}

// Keeps "agent" and drops every other key: {"agent": {"name": "x"}, "theme": "dark"} gives
// {"agent": {"name": "x"}}. An "agent" that is empty or no object counts as no settings at all.
std::optional<Json> PluginManager::parsePluginSettings(const Json &value) {
    if (!value.is_object()) return std::nullopt;
    const auto agent = value.find("agent");
    if (agent == value.end() || !agent->is_object() || agent->empty()) return std::nullopt;
    Json out = Json::object();
    out["agent"] = *agent;
    return out;
}

// The plugin's settings.json comes first. The manifest's settings are used not only when that file
// is missing, but also when it cannot be opened or parsed or has no usable "agent". The two are
// never merged.
std::optional<Json> PluginManager::loadPluginSettings(const QString &pluginRoot, const PluginManifest &manifest) {
    const QString path = FsPaths::join(pluginRoot, QStringLiteral("settings.json"));
    QFile file(path);
    if (file.exists() && file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        const Json decoded = parseJson(bytes).value_or(Json());
        if (decoded.is_object())
            if (auto parsed = parsePluginSettings(decoded)) return parsed;
    }
    if (manifest.settings) return parsePluginSettings(*manifest.settings);
    return std::nullopt;
}

}  // namespace tl
