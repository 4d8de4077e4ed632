/*
 * Builds the MCP server map of the enabled plugins, awaiting one plugin at a time.
 * loadPluginMcpServers gathers raw definitions from ".mcp.json" and then from the manifest, whose
 * strings name either a bundle or a JSON file. extractMcpServersFromPlugins then works out the
 * option values for each server, resolves its placeholders and adds the plugin prefix. Server
 * names stay unprefixed until that last step, because _buildMcpUserConfig matches them against the
 * channel entries of the manifest. `errors` may be null.
 */
#include "plugin_system/plugin_mcp_loader.h"

#include <QRegularExpression>

#include "plugin_system/plugin_mcpb_handler.h"
#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/plugin_path_guard.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {
namespace {

/// Inline servers: every entry whose value is an object; entries that do not parse are skipped.
void addInlineMcpServers(McpServerMap &out, const Json &object) {
    for (const auto &[name, value] : object.items()) {
        if (!value.is_object()) continue;
        try {
            // The scope is fixed to dynamic for plugin servers, whatever the entry itself says.
            putServer(out, fromStd(name), McpServerConfig::fromJson(value, ConfigScope::dynamic));
        } catch (const std::exception &) {
            // A server entry that does not parse contributes nothing.
        }
    }
}

void mergeMcpServers(McpServerMap &out, const std::optional<McpServerMap> &servers) {
    if (!servers) return;
    for (const auto &[name, config] : *servers) putServer(out, name, config);
}

}  // namespace

// Matches a name ending in ".mcpb" or ".mcpb.dxt" in any letter case: "tools.MCPB" is a bundle,
// "tools.dxt" and "tools.json" are not. For a URL the test runs on the result of mcpbFetchUrl. The
// pattern is static, so it is built once.
bool isMcpbSource(const QString &specification) {
    static const QRegularExpression bundle(QStringLiteral("\\.mcpb(\\.dxt)?$"), QRegularExpression::CaseInsensitiveOption);
    const QString name = isUrlSource(specification) ? mcpbFetchUrl(specification) : specification;
    return bundle.match(name).hasMatch();
}

namespace {

/// The servers of an MCP JSON file inside the plugin's folder; absent when missing or unreadable.
std::optional<McpServerMap> _loadMcpServersFromFile(const QString &directory, const QString &relativePath) {
    const std::optional<Json> json = readPluginJsonObject(directory, relativePath);
    if (!json) return std::nullopt;
    const auto wrapped = json->find("mcpServers");
    // Servers may stand under "mcpServers" or directly at the top level. When "mcpServers" is
    // present but not an object, the whole file is taken as the map, and that key is then skipped
    // as a non-object entry. The reference points into `json`, which must outlive it.
    const Json &servers = wrapped != json->end() && wrapped->is_object() ? *wrapped : *json;
    McpServerMap out;
    addInlineMcpServers(out, servers);
    if (out.empty()) return std::nullopt;
    return out;
}

// Plugin and specification are taken by value because the coroutine may suspend while a bundle
// loads.
QCoro::Task<std::optional<McpServerMap>> _loadMcpSpec(LoadedPlugin plugin, QString specification, QList<PluginError> *errors) {
    // Bundles are sorted out before the folder check because a bundle may be a URL, which is not a
    // path within the plugin folder.
    if (isMcpbSource(specification)) {
        auto loading = loadMcpServersFromMcpb(plugin, specification, errors);
        co_return co_await loading;
    }
    if (!pluginPathInside(plugin.path, specification)) {
        if (errors)
            errors->append(GenericPluginError{plugin.name, QStringLiteral("Invalid MCP server path \"") + specification +
                                                               QStringLiteral("\": must be relative and within plugin directory")});
        co_return std::nullopt;
    }
    // A file that is missing or has no usable server yields an absent result with no error added
    // here, unlike an invalid path above.
    co_return _loadMcpServersFromFile(plugin.path, specification);
}

}  // namespace

QCoro::Task<std::optional<McpServerMap>> loadPluginMcpServers(LoadedPlugin plugin, QList<PluginError> *errors) {
    McpServerMap out;
    // The file in the plugin folder is merged before anything from the manifest, so manifest
    // servers reach putServer second.
    mergeMcpServers(out, _loadMcpServersFromFile(plugin.path, QStringLiteral(".mcp.json")));
    if (plugin.manifest.mcpServers) {
        const Json declared = *plugin.manifest.mcpServers;
        if (declared.is_string()) {
            auto loading = _loadMcpSpec(plugin, fromStd(declared.get<std::string>()), errors);
            mergeMcpServers(out, co_await loading);
        } else if (declared.is_array()) {
            // Elements are awaited one after another, not together, so servers are merged in array
            // order even when an earlier bundle loads slowly. Elements that are neither text nor
            // object are ignored.
            for (const Json &element : declared) {
                if (element.is_string()) {
                    auto loading = _loadMcpSpec(plugin, fromStd(element.get<std::string>()), errors);
                    mergeMcpServers(out, co_await loading);
                } else if (element.is_object()) {
                    addInlineMcpServers(out, element);
                }
            }
        } else if (declared.is_object()) {
            addInlineMcpServers(out, declared);
        }
    }
    if (out.empty()) co_return std::nullopt;
    co_return out;
}

namespace {

/// The option values that apply to one server, or absent.
std::optional<Json> _buildMcpUserConfig(const LoadedPlugin &plugin, const QString &serverName) {
    std::optional<Json> options;
    // Plugin-wide values are loaded only if the manifest declares userConfig.
    if (plugin.manifest.userConfig) options = loadPluginOptions(plugin.optionValues, plugin.source);
    std::optional<Json> serverValues;
    if (plugin.manifest.channels)
        for (const PluginManifestChannel &channel : *plugin.manifest.channels)
            if (channel.server == serverName) {
                // Only the first channel naming this server counts: the search ends there even
                // when that channel has no userConfig of its own.
                if (channel.userConfig) serverValues = loadMcpServerUserConfig(plugin.optionValues, plugin.source, serverName);
                break;
            }
    // Absent differs from an empty object: with absent, resolvePluginMcpEnvironment skips the
    // option step altogether.
    if (!options && !serverValues) return std::nullopt;
    Json merged = options.value_or(Json::object());
    // Values of the server override those of the plugin key by key: {"host": "a", "port": 1} with
    // {"port": 2} gives {"host": "a", "port": 2}.
    if (serverValues && serverValues->is_object())
        for (const auto &[key, value] : serverValues->items()) merged[key] = value;
    return merged;
}

}  // namespace

McpServerConfig resolvePluginMcpEnvironment(const McpServerConfig &config, const LoadedPlugin &plugin, const QString &userId,
                                            const std::optional<Json> &userConfig) {
    // Plugin variables come first, then option values, then environment variables, each step
    // working on the previous output. Names of unset environment variables are not collected here;
    // only the expanded text is used.
    const auto resolveValue = [&](const QString &value) {
        QString out = substitutePluginVariables(value, plugin.path, plugin.source, userId);
        if (userConfig) out = substituteUserConfigVariables(out, *userConfig);
        return expandEnvVarsInString(out).value;
    };
    // Built from an empty configuration, not a copy, so a field is carried over only when it is
    // assigned below. A new field of McpServerConfig must be added here or it gets lost for plugin
    // servers.
    McpServerConfig resolved;
    resolved.transport = config.transport;
    resolved.scope = ConfigScope::dynamic;
    resolved.oauth = config.oauth;
    resolved.timeoutMs = config.timeoutMs;
    resolved.disabled = config.disabled;
    // Remote transports take only URL and headers and return early, so command, arguments and
    // environment stay at their defaults. Header values are resolved, header names are not, and
    // headersHelper is passed on as written.
    if (config.transport != McpTransport::stdio) {
        if (config.url) resolved.url = resolveValue(*config.url);
        for (const auto &[name, value] : config.headers) resolved.headers.emplace_back(name, resolveValue(value));
        resolved.headersHelper = config.headersHelper;
        return resolved;
    }
    // The same resolveValue is handed over, so variables in the environment entries follow the
    // same substitution order as the command and its arguments.
    resolved.env = pluginServerEnvironment(config.env, plugin.path, plugin.source, userId, resolveValue);
    if (config.command) resolved.command = resolveValue(*config.command);
    for (const QString &arg : config.args) resolved.args << resolveValue(arg);
    return resolved;
}

// Server "db" of plugin "alpha" becomes "plugin:alpha:db"; the configuration itself is unchanged.
McpServerMap addPluginScopeToServers(const McpServerMap &servers, const QString &pluginName) {
    McpServerMap out;
    out.reserve(servers.size());
    for (const auto &[name, config] : servers)
        out.emplace_back(QStringLiteral("plugin:") + pluginName + u':' + name, config);
    return out;
}

// The list and user id are owned by the coroutine, but `errors` is a plain pointer and must stay
// valid until the task finishes, since loading may suspend.
QCoro::Task<McpServerMap> extractMcpServersFromPlugins(QList<LoadedPlugin> plugins, QString userId, QList<PluginError> *errors) {
    McpServerMap result;
    for (const LoadedPlugin &plugin : plugins) {
        if (!plugin.enabled) continue;
        auto loading = loadPluginMcpServers(plugin, errors);
        const std::optional<McpServerMap> servers = co_await loading;
        if (!servers) continue;
        McpServerMap resolved;
        for (const auto &[name, config] : *servers) {
            // The try block covers reading the options as well as resolving, so a failure in
            // either one costs only this server. The text is logged even when the caller passes no
            // error list.
            try {
                const std::optional<Json> userConfig = _buildMcpUserConfig(plugin, name);
                resolved.emplace_back(name, resolvePluginMcpEnvironment(config, plugin, userId, userConfig));
            } catch (...) {
                const QString text = exceptionText(std::current_exception());
                logLine(QStringLiteral("[plugins] MCP server ") + name + QStringLiteral(" of ") + plugin.name +
                        QStringLiteral(" left out: ") + text);
                if (errors) errors->append(GenericPluginError{plugin.name, text});
            }
        }
        // Prefixing happens after resolving, and only servers that resolved get this far; a plugin
        // whose servers all failed adds nothing.
        for (const auto &[name, config] : addPluginScopeToServers(resolved, plugin.name)) putServer(result, name, config);
    }
    co_return result;
}

}  // namespace tl
