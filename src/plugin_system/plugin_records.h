#pragma once
// What plugin loading and every component loader share: one loaded plugin, the result of
// loading them all, and the plugin errors with their user-facing messages.
#include <QList>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "plugin_system/schemas.h"
#include "utils/hooks/hook_config.h"

namespace tl {

class PluginOptionSnapshots;

/// An inline command of a manifest's object-form "commands".
struct CommandMetadata {
    std::optional<QString> source;
    std::optional<QString> content;
    std::optional<QString> description;
    std::optional<QString> argumentHint;
    std::optional<QString> model;
    std::optional<QStringList> allowedTools;
    bool operator==(const CommandMetadata &) const = default;
};

/// Hook event wire name → matcher groups, in merge order.
using PluginHooksConfig = std::vector<std::pair<QString, std::vector<HookMatcherGroup>>>;

struct LoadedPlugin {
    QString name;
    PluginManifest manifest;
    QString path;
    /// The plugin id it is installed under.
    QString source;
    QString sourceRef;
    bool enabled = false;
    std::optional<QString> commandsPath;
    QStringList commandsPaths;
    std::optional<QList<QPair<QString, CommandMetadata>>> commandsMetadata;
    std::optional<QString> agentsPath;
    QStringList agentsPaths;
    std::optional<QString> skillsPath;
    QStringList skillsPaths;
    std::optional<PluginHooksConfig> hooksConfig;
    /// The option values of the user the plugin was loaded for; held weakly, so that work that
    /// outlives that user's sign-in reads none of them (and none of the next user's).
    QPointer<const PluginOptionSnapshots> optionValues;
};

struct PluginLoadResult {
    QList<LoadedPlugin> enabled;
    QList<LoadedPlugin> disabled;
};

enum class PluginComponent { commands, agents, skills, hooks, outputStyles };
QString pluginComponentName(PluginComponent component);

struct GenericPluginError {
    QString source;
    QString error;
    bool operator==(const GenericPluginError &) const = default;
};
struct PluginCacheMissPluginError {
    QString source;
    QString installPath;
    bool operator==(const PluginCacheMissPluginError &) const = default;
};
struct DependencyUnsatisfiedPluginError {
    QString source;
    QString dependency;
    /// "not-enabled" or "not-found".
    QString reason;
    bool operator==(const DependencyUnsatisfiedPluginError &) const = default;
};
struct McpbInvalidManifestPluginError {
    QString source;
    QString mcpbPath;
    QString validationError;
    bool operator==(const McpbInvalidManifestPluginError &) const = default;
};
struct McpbExtractFailedPluginError {
    QString source;
    QString mcpbPath;
    QString reason;
    bool operator==(const McpbExtractFailedPluginError &) const = default;
};
struct McpbDownloadFailedPluginError {
    QString source;
    QString url;
    QString reason;
    bool operator==(const McpbDownloadFailedPluginError &) const = default;
};
struct ComponentLoadFailedPluginError {
    QString source;
    PluginComponent component = PluginComponent::commands;
    QString path;
    QString reason;
    bool operator==(const ComponentLoadFailedPluginError &) const = default;
};
struct HookLoadFailedPluginError {
    QString source;
    QString reason;
    bool operator==(const HookLoadFailedPluginError &) const = default;
};
struct LspConfigInvalidPluginError {
    QString source;
    QString serverName;
    QString validationError;
    bool operator==(const LspConfigInvalidPluginError &) const = default;
};
struct PathNotFoundPluginError {
    QString source;
    QString path;
    PluginComponent component = PluginComponent::commands;
    bool operator==(const PathNotFoundPluginError &) const = default;
};

using PluginError =
    std::variant<GenericPluginError, PluginCacheMissPluginError, DependencyUnsatisfiedPluginError,
                 McpbInvalidManifestPluginError, McpbExtractFailedPluginError, McpbDownloadFailedPluginError,
                 ComponentLoadFailedPluginError, HookLoadFailedPluginError, LspConfigInvalidPluginError,
                 PathNotFoundPluginError>;

/// The plugin the error concerns (its name).
QString pluginErrorSource(const PluginError &error);
QString pluginErrorMessage(const PluginError &error);
/// As errors are shown: source, ": ", message.
QString pluginErrorDisplayText(const PluginError &error);

}  // namespace tl
