#pragma once
// Requested changes of the permission state, each aimed at one destination. They are
// suggested with asks, produced by "always allow" answers and the settings pages, and
// applied by the settings subsystem.
#include <QList>
#include <QString>
#include <QStringList>

#include <variant>

#include "types/permission_mode.h"
#include "types/permission_rule.h"

namespace tl {

struct UserSource {
    bool operator==(const UserSource &) const = default;
};
struct ProjectSource {
    QString projectId;
    bool operator==(const ProjectSource &) const = default;
};
struct LocalSource {
    QString projectId;
    bool operator==(const LocalSource &) const = default;
};
struct SessionSource {
    bool operator==(const SessionSource &) const = default;
};

/// Where an update applies: user settings, a project's shared or local settings, the session.
using PermissionRuleSource = std::variant<UserSource, ProjectSource, LocalSource, SessionSource>;

/// "userSettings", "projectSettings", "localSettings" or "session".
QString permissionRuleSourceWireName(const PermissionRuleSource &source);

struct AddRulesUpdate {
    PermissionRuleSource source;
    QString bucket;  // "allow", "deny" or "ask"
    QList<PermissionRule> rules;
    bool operator==(const AddRulesUpdate &) const = default;
};

struct RemoveRulesUpdate {
    PermissionRuleSource source;
    QString bucket;
    QList<PermissionRule> rules;
    bool operator==(const RemoveRulesUpdate &) const = default;
};

struct SetModeUpdate {
    PermissionRuleSource source;
    PermissionMode mode = PermissionMode::defaultMode;
    bool operator==(const SetModeUpdate &) const = default;
};

struct AddDirectoriesUpdate {
    QString projectId;
    QStringList directories;
    bool operator==(const AddDirectoriesUpdate &) const = default;
};

struct RemoveDirectoriesUpdate {
    QString projectId;
    QStringList directories;
    bool operator==(const RemoveDirectoriesUpdate &) const = default;
};

/// Directories added for the current session only.
struct AddSessionDirectoriesUpdate {
    QStringList paths;
    bool operator==(const AddSessionDirectoriesUpdate &) const = default;
};

/// The auto-mode lists of the user settings: allow, soft-deny and environment lines.
struct AutoModeRuleLists {
    QStringList allow;
    QStringList softDeny;
    QStringList environment;
    bool operator==(const AutoModeRuleLists &) const = default;
};

/// Replaces the auto-mode lists of the user settings.
struct SetAutoModeRulesUpdate {
    AutoModeRuleLists autoMode;
    bool operator==(const SetAutoModeRulesUpdate &) const = default;
};

using PermissionUpdate = std::variant<AddRulesUpdate, RemoveRulesUpdate, SetModeUpdate, AddDirectoriesUpdate,
                                      RemoveDirectoriesUpdate, AddSessionDirectoriesUpdate, SetAutoModeRulesUpdate>;

}  // namespace tl
