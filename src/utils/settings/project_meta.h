#pragma once
// A project's shared identity: what the user's settings and the cloud know about it. The
// settings subsystem adds the JSON forms; path services need only the fields.
#include <QString>

#include <optional>

namespace tl {

enum class ProjectKind { sandbox, user };

struct ProjectMeta {
    QString id;
    QString name;
    ProjectKind kind = ProjectKind::user;
    std::optional<QString> createdAt;  // ISO-8601 creation time
    bool operator==(const ProjectMeta &) const = default;
};

}  // namespace tl
