#include "tools/switch_project_tool.h"

namespace tl {
namespace {

// A JSON value as a map's text form shows it: texts bare, maps as {key: value, ...}.
QString switchProjectValueText(const Json &value) {
    if (value.is_string()) return fromStd(value.get<std::string>());
    if (value.is_object()) {
        QStringList parts;
        for (auto it = value.begin(); it != value.end(); ++it)
            parts << fromStd(it.key()) + QStringLiteral(": ") + switchProjectValueText(it.value());
        return u'{' + parts.join(QStringLiteral(", ")) + u'}';
    }
    if (value.is_array()) {
        QStringList parts;
        for (const Json &item : value) parts << switchProjectValueText(item);
        return u'[' + parts.join(QStringLiteral(", ")) + u']';
    }
    return fromStd(value.dump());
}

}  // namespace

SwitchProjectTool::SwitchProjectTool(ProjectsProvider projects, CurrentProjectProvider currentProject, Switcher switcher)
    : _projects(std::move(projects)), _currentProject(std::move(currentProject)), _switch(std::move(switcher)) {}

QString SwitchProjectTool::description() const {
    return QStringLiteral(
        "Switch the active project context. Each project has its own root path, permission rules and working "
        "directories, so switching changes what the following tool calls operate on.\n\n"
        "Call this when the user clearly indicates working in a different project (e.g. \"open garden-tracker\", "
        "\"switch to docs\"). Pass either project_id (the canonical id from the list) or project_name (matched "
        "case-insensitive).\n\n"
        "The host shows a confirmation card the first time per conversation for any given project; subsequent calls in "
        "the same conversation skip the prompt.\n\n"
        "Returns the resolved project metadata so the LLM knows which rootPath / working dirs are now in scope.");
}

Json SwitchProjectTool::parametersSchema() const {
    Json props = Json::object();
    props["project_id"] = Json{{"type", "string"},
                               {"description", "Existing project id from user_settings.projects[]. Prefer this over project_name when available."}};
    props["project_name"] =
        Json{{"type", "string"}, {"description", "Project name (case-insensitive). Used when project_id isn't known to the LLM."}};
    return Json{{"type", "object"}, {"properties", props}, {"additionalProperties", false}};
}

std::optional<ProjectMeta> SwitchProjectTool::resolveTarget(const Json &input) const {
    const QList<ProjectMeta> projects = _projects ? _projects() : QList<ProjectMeta>();
    if (input.is_object() && input.contains("project_id") && input["project_id"].is_string()) {
        const QString id = fromStd(input["project_id"].get<std::string>()).trimmed();
        if (!id.isEmpty())
            for (const ProjectMeta &p : projects)
                if (p.id == id) return p;
    }
    if (input.is_object() && input.contains("project_name") && input["project_name"].is_string()) {
        const QString name = fromStd(input["project_name"].get<std::string>()).trimmed().toLower();
        if (!name.isEmpty())
            for (const ProjectMeta &p : projects)
                if (p.name.toLower() == name) return p;
    }
    return std::nullopt;
}

PermissionDecision SwitchProjectTool::checkPermissions(const Json &input) {
    const std::optional<ProjectMeta> target = resolveTarget(input);
    if (!target) return PermissionAllow{};
    if (_approved.contains(target->id) || (_currentProject && target->id == _currentProject())) return PermissionAllow{};
    PermissionAskConfirm ask;
    ask.title = QStringLiteral("切换项目");
    ask.message = QStringLiteral("切换到「") + target->name + QStringLiteral("」。本次会话内之后切换到同一项目不会再问。");
    ask.confirmLabel = QStringLiteral("切换");
    ask.cancelLabel = QStringLiteral("取消");
    ask.destructive = false;
    return ask;
}

QCoro::Task<Json> SwitchProjectTool::executeData(Json input) {
    const std::optional<ProjectMeta> target = resolveTarget(input);
    if (!target) {
        const QList<ProjectMeta> projects = _projects ? _projects() : QList<ProjectMeta>();
        QStringList known;
        for (const ProjectMeta &p : projects) known << p.id + QStringLiteral(" (") + p.name + u')';
        throw ToolArgumentError(QStringLiteral("No matching project for args=") + switchProjectValueText(input) +
                                QStringLiteral(". Known projects: ") +
                                (known.isEmpty() ? QStringLiteral("(none)") : known.join(QStringLiteral(", "))) + u'.');
    }
    Json data = Json::object();
    data["project_id"] = target->id;
    data["name"] = target->name;
    data["kind"] = projectKindName(target->kind);
    if (_currentProject && target->id == _currentProject()) {
        data["already_active"] = true;
        co_return data;
    }
    if (_switch) {
        auto switching = _switch(target->id);
        co_await switching;
    }
    _approved.insert(target->id);
    data["already_active"] = false;
    co_return data;
}

}  // namespace tl
