#include "plugin_system/plugin_records.h"


namespace tl {
namespace {

QString quotedPluginText(const QString &s) { return u'"' + s + u'"'; }

struct PluginErrorMessageBuilder {
    QString operator()(const GenericPluginError &e) const { return e.error; }
    QString operator()(const PluginCacheMissPluginError &e) const {
        return QStringLiteral("Plugin ") + quotedPluginText(e.source) + QStringLiteral(" not cached at ") + e.installPath +
               QStringLiteral(" \u2014 run /plugins to refresh");
    }
    QString operator()(const DependencyUnsatisfiedPluginError &e) const {
        if (e.reason == u"not-enabled")
            return QStringLiteral("Dependency ") + quotedPluginText(e.dependency) +
                   QStringLiteral(" is disabled \u2014 enable it or remove the dependency");
        return QStringLiteral("Dependency ") + quotedPluginText(e.dependency) +
               QStringLiteral(" is not found in any configured marketplace");
    }
    QString operator()(const McpbInvalidManifestPluginError &e) const {
        return QStringLiteral("MCPB manifest invalid at ") + e.mcpbPath + QStringLiteral(": ") + e.validationError;
    }
    QString operator()(const McpbExtractFailedPluginError &e) const {
        return QStringLiteral("Failed to extract MCPB ") + e.mcpbPath + QStringLiteral(": ") + e.reason;
    }
    QString operator()(const McpbDownloadFailedPluginError &e) const {
        return QStringLiteral("Failed to download MCPB from ") + e.url + QStringLiteral(": ") + e.reason;
    }
    QString operator()(const ComponentLoadFailedPluginError &e) const {
        return pluginComponentName(e.component) + QStringLiteral(" load failed from ") + e.path + QStringLiteral(": ") +
               e.reason;
    }
    QString operator()(const HookLoadFailedPluginError &e) const { return QStringLiteral("Hook load failed: ") + e.reason; }
    QString operator()(const LspConfigInvalidPluginError &e) const {
        return QStringLiteral("Plugin ") + quotedPluginText(e.source) + QStringLiteral(" has invalid LSP server config for ") +
               quotedPluginText(e.serverName) + QStringLiteral(": ") + e.validationError;
    }
    QString operator()(const PathNotFoundPluginError &e) const {
        return QStringLiteral("Path not found: ") + e.path + QStringLiteral(" (") + pluginComponentName(e.component) + u')';
    }
};

}  // namespace

QString pluginComponentName(PluginComponent component) {
    switch (component) {
    case PluginComponent::commands: return QStringLiteral("commands");
    case PluginComponent::agents: return QStringLiteral("agents");
    case PluginComponent::skills: return QStringLiteral("skills");
    case PluginComponent::hooks: return QStringLiteral("hooks");
    case PluginComponent::outputStyles: return QStringLiteral("output-styles");
    }
    return QStringLiteral("commands");
}

QString pluginErrorSource(const PluginError &error) {
    return std::visit([](const auto &e) { return e.source; }, error);
}

QString pluginErrorMessage(const PluginError &error) { return std::visit(PluginErrorMessageBuilder{}, error); }

QString pluginErrorDisplayText(const PluginError &error) {
    return pluginErrorSource(error) + QStringLiteral(": ") + pluginErrorMessage(error);
}

}  // namespace tl
