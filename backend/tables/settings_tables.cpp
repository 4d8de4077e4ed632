// The tables of settings layers and projects: one row of layer settings per user, project and
// scope, and the user's project rows (synced, soft-deleted).
#include "tables/schema.h"

namespace tl::backend {

void registerSettingsTables(const Schema &schema) {
    TableSpec layers;
    layers.name = QStringLiteral("project_settings");
    layers.columns = {
        {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
        {QStringLiteral("project_id"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("scope"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("settings"), ColumnType::Json, ColumnDefault::EmptyObject, false},
    };
    layers.key = {QStringLiteral("user_id"), QStringLiteral("project_id"), QStringLiteral("scope")};
    layers.ownerColumn = QStringLiteral("user_id");
    layers.timestamps = true;
    layers.read = ReadRule::Owner;
    layers.write = WriteRule::Owner;
    layers.check = [](const Json &row) -> std::optional<QString> {
        const QString scope = jsonString(row, "scope");
        if (scope == QLatin1String("project") || scope == QLatin1String("local")) return std::nullopt;
        return QStringLiteral("scope must be \"project\" or \"local\"");
    };
    schema.tables.add(std::move(layers));

    TableSpec projects;
    projects.name = QStringLiteral("projects");
    projects.columns = {
        {QStringLiteral("id"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
        {QStringLiteral("name"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("kind"), ColumnType::Text, ColumnDefault::None, false},
        {QStringLiteral("visibility"), ColumnType::Text, ColumnDefault::None, false},
    };
    // Project ids are chosen by each user's devices ("default-sandbox" is everyone's sandbox):
    // a project is its owner and its id.
    projects.key = {QStringLiteral("user_id"), QStringLiteral("id")};
    projects.ownerColumn = QStringLiteral("user_id");
    projects.synced = true;
    projects.read = ReadRule::Owner;
    projects.write = WriteRule::Owner;
    schema.tables.add(std::move(projects));
}

}  // namespace tl::backend
