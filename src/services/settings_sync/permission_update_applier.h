#pragma once
// Carries out permission updates (answers to permission questions, settings page edits):
// rules, modes and directories for the user settings, a project's project or local layer in
// the backend, the project's state on this device, or one conversation in memory.
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "types/permission_update.h"
#include "utils/permissions/permission_rules.h"

namespace tl {

class ProjectsController;
class SessionRulesController;
class SettingsStore;
class UserSettingsController;
class UserSettingsScope;
struct PermissionsSettings;
enum class SettingSource;

/// The in-memory permission state of conversations, by session id.
class SessionPermissionAccess {
public:
    virtual ~SessionPermissionAccess() = default;
    virtual SessionRulesController *sessionRules(const QString &sessionId) = 0;
    /// Sets the conversation's mode and its mode display.
    virtual void setSessionMode(const QString &sessionId, PermissionMode mode) = 0;
    /// Adds paths to the conversation's session directories (a path present stays once).
    virtual void addSessionDirectories(const QString &sessionId, const QStringList &paths) = 0;
};

/// Rules added to one bucket ("allow", "deny", "ask") unless an equal identity is already
/// there; any other bucket leaves the set as it is.
PermissionRuleSet addRulesToSet(const PermissionRuleSet &set, const QString &bucket, const QList<PermissionRule> &rules);
/// Rules of one bucket removed when an update rule has the same tool name and content.
PermissionRuleSet removeRulesFromSet(const PermissionRuleSet &set, const QString &bucket, const QList<PermissionRule> &rules);

class PermissionUpdateApplier {
public:
    struct Deps {
        UserSettingsScope *settings = nullptr;
        std::shared_ptr<SettingsStore> store;
        ProjectsController *projects = nullptr;
        SessionPermissionAccess *sessions = nullptr;
        std::function<std::optional<QString>()> currentUserId;
        /// The user settings controller when no settings scope is given (the settings pages
        /// reach it this way).
        std::function<UserSettingsController *()> controller{};
    };
    explicit PermissionUpdateApplier(Deps deps) : _d(std::move(deps)) {}

    /// Completes when the change is stored: user settings flushed, a layer written, the
    /// project state updated, or a conversation changed. Errors reach the caller.
    QCoro::Task<void> apply(PermissionUpdate update, QString sessionId = {});
    /// One after the other; stops at the first failure (earlier ones stay applied).
    QCoro::Task<void> applyAll(QList<PermissionUpdate> updates);

private:
    struct RuleChange {
        bool add = true;
        QString bucket;
        QList<PermissionRule> rules;
    };
    static PermissionRuleSet changeRules(const PermissionRuleSet &set, const RuleChange &change);
    UserSettingsController *userController() const;
    bool changeUserPermissions(const std::function<void(PermissionsSettings &)> &change);
    QCoro::Task<void> flushUser();
    void applyToSession(const RuleChange &change, const QString &sessionId);
    QCoro::Task<void> rewriteLayerRules(const SettingSource &layer, const QString &projectId, const RuleChange &change);
    QCoro::Task<void> rewriteLayerMode(const SettingSource &layer, const QString &projectId, const QString &mode);
    Deps _d;
};

}  // namespace tl
