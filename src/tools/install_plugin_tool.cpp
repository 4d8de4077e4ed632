#include "tools/install_plugin_tool.h"

#include <QFileInfo>

#include "plugin_system/plugin_install_manager.h"
#include "plugin_system/plugin_installer.h"

namespace tl {
namespace {

Json installPluginFailure(const QString &error) {
    Json data = Json::object();
    data["ok"] = false;
    data["error"] = toStd(error);
    return data;
}

}  // namespace

PluginInstallTool::PluginInstallTool(CurrentUser currentUser, ProjectFolder projectFolder, Installed installed)
    : _currentUser(std::move(currentUser)), _projectFolder(std::move(projectFolder)), _installed(std::move(installed)) {}

QString PluginInstallTool::description() const {
    return QStringLiteral(
        "Install a plugin or a bare skill from a local zip archive or directory. A plugin is a package of one or more "
        "skills plus a plugin.json manifest; a bare skill is a directory containing a SKILL.md (optionally with a "
        "skills/ subdirectory). Pass the absolute path to a downloaded .zip file or to the plugin/skill directory; the "
        "installer detects the layout, copies it into the plugins folder, and reloads the skill registry so its skills "
        "are available in this conversation. Use this when the user asks to \"install this skill/plugin\" and provides "
        "a file path. Only install content the user has reviewed or explicitly trusts — an installed skill's "
        "instructions enter the model context.");
}

Json PluginInstallTool::parametersSchema() const {
    Json props = Json::object();
    props["path"] = Json{{"type", "string"},
                         {"description",
                          "Absolute path to the plugin .zip archive, or to the plugin/skill directory (a directory containing "
                          "plugin.json, or a SKILL.md, or a skills/ subdirectory)."}};
    props["scope"] = Json{{"type", "string"},
                          {"enum", Json::array({"user", "project", "local"})},
                          {"description",
                           "Where to install. \"user\" = globally for all projects (default). \"project\" = this project "
                           "only. \"local\" = this project only, personal (gitignored)."}};
    return Json{{"type", "object"}, {"properties", props}, {"required", Json::array({"path"})}, {"additionalProperties", false}};
}

std::optional<QString> PluginInstallTool::renderToolUseMessage(const Json &input, bool) const {
    if (input.is_object() && input.contains("path") && input["path"].is_string()) {
        const QString path = fromStd(input["path"].get<std::string>());
        if (!path.isEmpty()) return QFileInfo(path).fileName();
    }
    return QString();
}

std::optional<ToolCardResult> PluginInstallTool::buildToolResultCard(const Json &data, bool) const {
    ToolCardResult card;
    const bool ok = data.is_object() && data.contains("ok") && data["ok"].is_boolean() && data["ok"].get<bool>();
    if (!ok) {
        card.summary = QStringLiteral("Install failed");
        card.isError = true;
        return card;
    }
    const QString name = data.contains("name") && data["name"].is_string() ? fromStd(data["name"].get<std::string>())
                                                                           : QStringLiteral("plugin");
    card.summary = QStringLiteral("Installed ") + name;
    return card;
}

QCoro::Task<Json> PluginInstallTool::executeData(Json input) {
    if (!input.is_object() || !input.contains("path") || !input["path"].is_string() ||
        fromStd(input["path"].get<std::string>()).trimmed().isEmpty())
        co_return installPluginFailure(QStringLiteral("Missing required field \"path\""));
    const QString path = fromStd(input["path"].get<std::string>()).trimmed();
    const std::optional<QString> user = _currentUser ? _currentUser() : std::nullopt;
    if (!user || user->isEmpty()) co_return installPluginFailure(QStringLiteral("Not signed in — cannot install plugins"));
    const QString scopeText = input.contains("scope") && input["scope"].is_string() ? fromStd(input["scope"].get<std::string>())
                                                                                    : QString();
    const PluginScope scope = scopeText == u"project" ? PluginScope::project
                              : scopeText == u"local" ? PluginScope::local
                                                      : PluginScope::user;
    std::optional<QString> projectFolder;
    if (scope != PluginScope::user && _projectFolder) projectFolder = _projectFolder();
    QString pluginId;
    QString failure;
    try {
        if (path.toLower().endsWith(QStringLiteral(".zip"))) {
            pluginId = PluginInstaller::installFromZip(*user, path, projectFolder, scope);
        } else {
            DirectoryInstallOptions options;
            options.scope = scope;
            options.projectPath = projectFolder;
            pluginId = PluginInstallManager::installPluginFromDirectory(*user, path, options);
        }
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (failure.isEmpty() && _installed) {
        try {
            auto enabling = _installed(pluginId, scope);
            co_await enabling;
        } catch (const std::exception &e) {
            failure = QString::fromUtf8(e.what());
        }
    }
    if (!failure.isEmpty()) co_return installPluginFailure(QStringLiteral("Plugin install failed: ") + failure);
    Json data = Json::object();
    data["ok"] = true;
    data["name"] = toStd(pluginId.section(u'@', 0, 0));
    data["pluginId"] = toStd(pluginId);
    co_return data;
}

}  // namespace tl
