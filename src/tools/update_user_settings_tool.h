#pragma once
// The tool the model calls as "update_user_settings": reads the user's settings document or
// deep-merges a partial document into it through the settings controller, so that every change
// is validated, saved and announced like one made in the settings pages. Changes that widen
// what the agent may do (permissions, hooks, plugins, the custom system prompt) always need the
// user's explicit confirmation: no permission mode or allow rule skips it.
#include "tool.h"

#include "utils/settings/user_settings.h"

namespace tl {

class UpdateUserSettingsTool : public DataOnlyAiTool {
public:
    using SettingsReader = std::function<UserSettingsPtr()>;
    using Mutator = std::function<UserSettingsPtr(const UserSettingsPtr &)>;
    /// Runs the mutator through the settings controller; returns the settings it then holds,
    /// or null when none are loaded.
    using SettingsUpdater = std::function<UserSettingsPtr(const Mutator &)>;

    UpdateUserSettingsTool(SettingsReader reader, SettingsUpdater updater);

    QString name() const override { return QStringLiteral("update_user_settings"); }
    QString description() const override;
    Json parametersSchema() const override;
    QString userFacingName(const Json &) const override { return QStringLiteral("Update settings"); }
    bool isReadOnlyTool() const override { return false; }
    bool isReadOnlyCall(const Json &input) const override;
    // Lets the confirmation of a sensitive change through every mode and allow rule; ordinary
    // changes are allowed by the tool and judged by the engine as usual.
    bool requiresUserInteraction() const override { return true; }
    PermissionDecision checkPermissions(const Json &input) override;

    /// Nested objects merge; every other value replaces wholesale.
    static Json deepMerge(const Json &base, const Json &patch);
    /// The settings after the update: deep-merged, with hook header values that come back as
    /// the settings pages' placeholder kept as stored.
    static Json mergeUpdates(const Json &before, const Json &updates);
    /// The top-level keys whose change needs the user's explicit confirmation.
    static const QStringList &sensitiveKeys();

protected:
    QCoro::Task<Json> executeData(Json input) override;

private:
    static bool isGet(const Json &input);

    SettingsReader _reader;
    SettingsUpdater _updater;
};

}  // namespace tl
