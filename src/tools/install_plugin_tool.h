#pragma once
// The tool the model calls as "install_plugin": installs a plugin or a bare skill that the user
// has on disk (a zip archive or a folder), then lets the conversation's host enable it and
// reload plugins so that its skills are offered in the same conversation.
#include "tool.h"

#include <functional>
#include <optional>

#include "plugin_system/installed_plugins_manager.h"

namespace tl {

class PluginInstallTool : public DataOnlyAiTool {
public:
    using CurrentUser = std::function<std::optional<QString>()>;
    using ProjectFolder = std::function<std::optional<QString>()>;
    using Installed = std::function<QCoro::Task<void>(QString pluginId, PluginScope scope)>;

    PluginInstallTool(CurrentUser currentUser, ProjectFolder projectFolder, Installed installed);

    QString name() const override { return QStringLiteral("install_plugin"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json &) const override { return QStringLiteral("Install plugin"); }
    std::optional<QString> renderToolUseMessage(const Json &input, bool verbose) const override;
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool verbose) const override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    CurrentUser _currentUser;
    ProjectFolder _projectFolder;
    Installed _installed;
};

}  // namespace tl
