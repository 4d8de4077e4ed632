#pragma once
// Where the settings layers live: the user layer in the user's profile row, the project and
// local layers of a project in the backend table `project_settings` (one row per user,
// project and scope). Layers are loaded and saved whole.
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

class BackendClient;

enum class SettingSource { userSettings, projectSettings, localSettings };

/// "project" or "local" for the project-bound layers; empty for the user layer.
QString settingSourceScopeKey(SettingSource source);

class SettingsStore {
public:
    virtual ~SettingsStore() = default;
    /// The layer object, or none. Project-bound layers with an empty project id are none.
    virtual QCoro::Task<std::optional<Json>> load(SettingSource source, QString projectId, QString userId) = 0;
    /// Writes the whole layer; a project-bound layer with an empty project id is not written.
    virtual QCoro::Task<void> save(SettingSource source, Json settings, QString projectId, QString userId) = 0;
};

class SupabaseSettingsStore : public SettingsStore {
public:
    explicit SupabaseSettingsStore(BackendClient &client) : _client(client) {}
    QCoro::Task<std::optional<Json>> load(SettingSource source, QString projectId, QString userId) override;
    QCoro::Task<void> save(SettingSource source, Json settings, QString projectId, QString userId) override;

private:
    BackendClient &_client;
};

struct ProjectLocalLayers {
    std::optional<Json> project;
    std::optional<Json> local;
};

/// The project layer, then (after it has arrived) the local layer.
QCoro::Task<ProjectLocalLayers> loadProjectLocalLayers(SettingsStore &store, QString userId, QString projectId);

}  // namespace tl
