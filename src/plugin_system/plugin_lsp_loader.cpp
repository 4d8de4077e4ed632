/*
 * Collects the language servers of each enabled plugin in three passes: load, resolve, rename.
 * loadPluginLspServers reads ".lsp.json" first and the manifest second, and putLspServer lets the
 * later definition of a name win. getPluginLspServers then fills in placeholders per server,
 * dropping the ones that throw, and only afterwards adds the scoped name.
 * extractLspServersFromPluginsNow joins the results of the plugins in list order. An absent
 * optional means "no servers" throughout, and `errors` may be null.
 */
#include "plugin_system/plugin_lsp_loader.h"

#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/plugin_path_guard.h"
#include "services/mcp/mcp_config.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {
namespace {

// Replaces the configuration in place when the name is known, so a name occurs once and keeps its
// first position. With a, b already in the list, putting a again gives a (new), b.
void putLspServer(LspServerConfigs &out, const QString &name, LspServerConfig config) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto &e) { return e.first == name; });
    if (it != out.end()) it->second = std::move(config);
    else out.emplace_back(name, std::move(config));
}

std::optional<LspServerConfigs> _loadLspServersFromFile(const QString &directory, const QString &relativePath) {
    const std::optional<Json> json = readPluginJsonObject(directory, relativePath);
    if (!json) return std::nullopt;
    LspServerConfigs out;
    for (const auto &[name, value] : json->items()) {
        if (!value.is_object()) continue;
        try {
            putLspServer(out, fromStd(name), LspServerConfig::fromJson(value));
        } catch (const std::exception &) {
            // An entry of the file that does not parse contributes nothing.
        }
    }
    // A file without one usable entry gives the same result as a missing file, so callers cannot
    // tell the two apart.
    if (out.empty()) return std::nullopt;
    return out;
}

std::optional<LspServerConfigs> _loadLspServersFromManifest(const Json &value, const QString &pluginDir, const QString &pluginName,
                                                            QList<PluginError> *errors) {
    const auto report = [&](const QString &server, const QString &text) {
        if (errors) errors->append(LspConfigInvalidPluginError{pluginName, server, text});
    };
    // A single string or object is wrapped as a list of one, so the loop below handles one shape:
    // "x.json" becomes ["x.json"].
    Json elements = value.is_array() ? value : Json::array({value});
    LspServerConfigs out;
    for (const Json &element : elements) {
        if (element.is_string()) {
            const QString relative = fromStd(element.get<std::string>());
            // The path is checked before the file is opened; a rejected path is reported under its
            // own text, in the place of a server name.
            if (!pluginPathInside(pluginDir, relative)) {
                report(relative, QStringLiteral("Invalid path: must be relative and within plugin directory"));
                continue;
            }
            const std::optional<LspServerConfigs> servers = _loadLspServersFromFile(pluginDir, relative);
            if (!servers) {
                report(relative, QStringLiteral("Failed to parse JSON file"));
                continue;
            }
            // Elements are merged in array order, so a server in a later file or inline object
            // replaces an earlier one of the same name.
            for (const auto &[name, config] : *servers) putLspServer(out, name, config);
        } else if (element.is_object()) {
            for (const auto &[name, entry] : element.items()) {
                if (!entry.is_object()) continue;
                try {
                    putLspServer(out, fromStd(name), LspServerConfig::fromJson(entry));
                } catch (...) {
                    // Inline entries that fail to parse are reported by server name, unlike
                    // entries inside a file, which _loadLspServersFromFile skips silently.
                    report(fromStd(name), exceptionText(std::current_exception()));
                }
            }
        }
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<LspServerConfigs> loadPluginLspServers(const LoadedPlugin &plugin, QList<PluginError> *errors) {
    LspServerConfigs out;
    // The file goes first because the manifest must win on equal names. No problem is reported
    // here, since a plugin need not have this file.
    if (const auto servers = _loadLspServersFromFile(plugin.path, QStringLiteral(".lsp.json")))
        for (const auto &[name, config] : *servers) putLspServer(out, name, config);
    if (plugin.manifest.lspServers)
        if (const auto servers = _loadLspServersFromManifest(*plugin.manifest.lspServers, plugin.path, plugin.name, errors))
            for (const auto &[name, config] : *servers) putLspServer(out, name, config);
    if (out.empty()) return std::nullopt;
    return out;
}

LspServerConfig resolvePluginLspEnvironment(const LspServerConfig &config, const LoadedPlugin &plugin, const QString &userId,
                                            const std::optional<Json> &optionValues) {
    QStringList missing;
    // Each step works on the output of the one before: plugin variables, then option values, then
    // environment variables. Without optionValues the middle step is skipped and its placeholders
    // reach the environment step unchanged. A missing name is recorded once, however many values
    // use it.
    const auto resolveValue = [&](const QString &value) {
        QString out = substitutePluginVariables(value, plugin.path, plugin.source, userId);
        if (optionValues) out = substituteUserConfigVariables(out, *optionValues);
        const ExpandResult expanded = expandEnvVarsInString(out);
        for (const QString &name : expanded.missing)
            if (!missing.contains(name)) missing << name;
        return expanded.value;
    };
    // Starting from a copy keeps the fields that are not reassigned below.
    LspServerConfig resolved = config;
    resolved.env = pluginServerEnvironment(config.env, plugin.path, plugin.source, userId, resolveValue);
    if (!missing.isEmpty())
        logLine(QStringLiteral("Missing environment variables in plugin LSP config: ") + missing.join(QStringLiteral(", ")));
    resolved.command = resolveValue(config.command);
    // The copy already holds the raw arguments; without clearing, ["--stdio"] would end up twice,
    // once raw and once resolved.
    resolved.args.clear();
    for (const QString &arg : config.args) resolved.args << resolveValue(arg);
    if (config.workspaceFolder) resolved.workspaceFolder = resolveValue(*config.workspaceFolder);
    // Scope and source are not taken from the plugin's own declaration; addPluginScopeToLspServers
    // sets both later.
    resolved.scope.reset();
    resolved.source.reset();
    return resolved;
}

// Server "main" of plugin "alpha" becomes "plugin:alpha:main". Names are appended without a
// duplicate check, so the input must already have unique names, as lists built through
// putLspServer do.
LspServerConfigs addPluginScopeToLspServers(const LspServerConfigs &servers, const QString &pluginName) {
    LspServerConfigs out;
    out.reserve(servers.size());
    for (const auto &[name, config] : servers) {
        LspServerConfig scoped = config;
        scoped.scope = QStringLiteral("dynamic");
        scoped.source = pluginName;
        out.emplace_back(QStringLiteral("plugin:") + pluginName + u':' + name, std::move(scoped));
    }
    return out;
}

std::optional<LspServerConfigs> getPluginLspServers(const LoadedPlugin &plugin, const QString &userId, QList<PluginError> *errors) {
    if (!plugin.enabled) return std::nullopt;
    const std::optional<LspServerConfigs> servers = loadPluginLspServers(plugin, errors);
    if (!servers) return std::nullopt;
    std::optional<Json> options;
    // Options are loaded only when the manifest declares userConfig; otherwise resolving runs
    // without the option step.
    if (plugin.manifest.userConfig) options = loadPluginOptions(plugin.optionValues, plugin.source);
    LspServerConfigs resolved;
    for (const auto &[name, config] : *servers) {
        // The try block is per server, so one that cannot be resolved is reported and left out
        // while the others remain.
        try {
            resolved.emplace_back(name, resolvePluginLspEnvironment(config, plugin, userId, options));
        } catch (...) {
            if (errors) errors->append(GenericPluginError{plugin.name, exceptionText(std::current_exception())});
        }
    }
    if (resolved.empty()) return std::nullopt;
    return addPluginScopeToLspServers(resolved, plugin.name);
}

LspServerConfigs extractLspServersFromPluginsNow(const QList<LoadedPlugin> &plugins, const QString &userId,
                                                 QList<PluginError> *errors) {
    LspServerConfigs out;
    for (const LoadedPlugin &plugin : plugins) {
        if (!plugin.enabled) continue;
        const std::optional<LspServerConfigs> servers = getPluginLspServers(plugin, userId, errors);
        if (!servers) continue;
        // Scoped names contain the plugin's name but not its source, so two plugins of equal name
        // and equal server name share one entry, and the later plugin wins.
        for (const auto &[name, config] : *servers) putLspServer(out, name, config);
        // The count is filled in before the plugin name is appended, so a "%1" in the name is not
        // taken for a placeholder. It counts resolved servers, not declared ones.
        logLine(QStringLiteral("[lsp] Loaded %1 LSP server(s) from plugin: ").arg(servers->size()) + plugin.name);
    }
    logLine(QStringLiteral("[lsp] Total LSP servers loaded: %1").arg(out.size()));
    return out;
}

// Takes the list and the user id by value so that the coroutine owns them; `errors` must stay
// valid until the task is done. There is no suspension inside, so the file reads block the calling
// thread.
QCoro::Task<LspServerConfigs> extractLspServersFromPlugins(QList<LoadedPlugin> plugins, QString userId, QList<PluginError> *errors) {
    co_return extractLspServersFromPluginsNow(plugins, userId, errors);
}

}  // namespace tl
