#pragma once
// The records of a project: its shared identity (ProjectMeta), what this device knows about it
// (LocalProjectState) and the two together with the user's role in a shared project
// (ResolvedProject). JSON readers are strict: a value of the wrong kind throws SettingsTypeError.
#include <QString>
#include <QStringList>

#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace tl {

using Json = nlohmann::ordered_json;

inline const QString kDefaultSandboxId = QStringLiteral("default-sandbox");

enum class ProjectKind { sandbox, user };

struct ProjectMeta {
    QString id;
    QString name;
    ProjectKind kind = ProjectKind::user;
    std::optional<QString> createdAt{};  // ISO-8601 creation time
    bool operator==(const ProjectMeta &) const = default;

    static ProjectMeta fromJson(const Json &object);
    Json toJson() const;
};

struct LocalProjectState {
    std::optional<QString> rootPath;
    QStringList additionalWorkingDirectories{};
    std::optional<QString> lastUsedAt{};
    std::optional<QString> remoteId{};
    std::optional<QString> lastSyncedAt{};
    std::optional<ProjectMeta> meta{};  // set while the project lives on this device only
    std::optional<QString> instructionsBase{};
    bool operator==(const LocalProjectState &) const = default;

    static LocalProjectState fromJson(const Json &object);
    Json toJson() const;
};

struct ResolvedProject {
    ProjectMeta meta;
    LocalProjectState local;
    std::optional<QString> sharedRole;  // "read" or "write" for a project another user shares
    /// The user who shares it (project ids are each owner's own); none for the user's own projects.
    std::optional<QString> sharedOwnerId = std::nullopt;
    bool operator==(const ResolvedProject &) const = default;

    const QStringList &additionalWorkingDirectories() const { return local.additionalWorkingDirectories; }
    bool isReadOnlyShared() const { return sharedRole == QStringLiteral("read"); }
};

QString projectKindName(ProjectKind kind);

}  // namespace tl
