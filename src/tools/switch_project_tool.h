#pragma once
// The tool the model calls as "switch_project_tool": changes the application's active project
// when the user asks to work in another one. The first switch to a project in a conversation
// is confirmed by the user; later switches to it in the same conversation go through.
#include "tool.h"

#include "utils/settings/project_meta.h"

#include <QList>
#include <QSet>

namespace tl {

class SwitchProjectTool : public DataOnlyAiTool {
public:
    using ProjectsProvider = std::function<QList<ProjectMeta>()>;
    using CurrentProjectProvider = std::function<QString()>;
    using Switcher = std::function<QCoro::Task<void>(QString projectId)>;

    SwitchProjectTool(ProjectsProvider projects, CurrentProjectProvider currentProject, Switcher switcher);

    QString name() const override { return QStringLiteral("switch_project_tool"); }
    QString description() const override;
    Json parametersSchema() const override;
    std::optional<QString> searchHint() const override { return QStringLiteral("change the active project context"); }
    QString userFacingName(const Json &) const override { return QStringLiteral("Switch project"); }
    bool isReadOnlyTool() const override { return false; }
    bool isConcurrencySafe() const override { return false; }
    PermissionDecision checkPermissions(const Json &input) override;

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    std::optional<ProjectMeta> resolveTarget(const Json &input) const;

    ProjectsProvider _projects;
    CurrentProjectProvider _currentProject;
    Switcher _switch;
    QSet<QString> _approved;
};

}  // namespace tl
