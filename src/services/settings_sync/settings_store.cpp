/*
 * Keeps the settings layers in two backend tables: the user layer is one column of the user's
 * "profiles" row, while the project and local layers are rows of "project_settings" told apart by
 * their scope. Loading turns a missing row, or a value that is not a JSON object, into none, so
 * callers see one kind of absence. Saving replaces the whole layer and throws when the backend
 * reports no written row. The combined load at the end works through the SettingsStore interface,
 * so it fits other stores too.
 */
#include "services/settings_sync/settings_store.h"

#include "services/supabase/backend_client.h"
#include "utils/errors.h"

namespace tl {
namespace {
Json storeProfileRow(const QString &userId, Json document) {
    Json row = Json::object();
    row["id"] = userId;
    row["user_settings"] = std::move(document);
    return row;
}
}  // namespace

QString settingSourceScopeKey(SettingSource source) {
    switch (source) {
    case SettingSource::projectSettings: return QStringLiteral("project");
    case SettingSource::localSettings: return QStringLiteral("local");
    // The user layer has no scope; it leaves the switch and gets the empty key below.
    case SettingSource::userSettings: break;
    }
    return {};
}

QCoro::Task<std::optional<Json>> SupabaseSettingsStore::load(SettingSource source, QString projectId, QString userId) {
    Json row;
    if (source == SettingSource::userSettings) {
        row = co_await _client.from(QStringLiteral("profiles"))
                  .select(QStringLiteral("user_settings"))
                  .eq(QStringLiteral("id"), userId)
                  .timeout(std::chrono::seconds(5))
                  .maybeSingle();
        // The order of the tests matters: the row must be an object and hold the key before it is
        // indexed, since indexing a non-const Json with a missing key would insert a null.
        if (!row.is_object() || !row.contains("user_settings") || !row["user_settings"].is_object()) co_return std::nullopt;
        co_return row["user_settings"];
    }
    if (projectId.isEmpty()) co_return std::nullopt;
    row = co_await _client.from(QStringLiteral("project_settings"))
              .select(QStringLiteral("settings"))
              .eq(QStringLiteral("user_id"), userId)
              .eq(QStringLiteral("project_id"), projectId)
              .eq(QStringLiteral("scope"), settingSourceScopeKey(source))
              .timeout(std::chrono::seconds(5))
              .maybeSingle();
    if (!row.is_object() || !row.contains("settings") || !row["settings"].is_object()) co_return std::nullopt;
    co_return row["settings"];
}

QCoro::Task<void> SupabaseSettingsStore::save(SettingSource source, Json settings, QString projectId, QString userId) {
    if (source == SettingSource::userSettings) {
        const Json rows = co_await _client.from(QStringLiteral("profiles"))
                              .upsert(storeProfileRow(userId, std::move(settings)), QStringLiteral("id"))
                              .execute();
        // A request that ends without an error can still have written nothing; an empty answer is
        // therefore treated as a failed save.
        if (!rows.is_array() || rows.empty()) throw StateError(QStringLiteral("The settings were not stored: the backend wrote no row"));
        co_return;
    }
    if (projectId.isEmpty()) co_return;
    Json row = Json::object();
    row["user_id"] = userId;
    row["project_id"] = projectId;
    row["scope"] = settingSourceScopeKey(source);
    row["settings"] = std::move(settings);
    // The three columns are the conflict key, so saving the "local" scope leaves the "project" row
    // of the same user and project untouched.
    const Json rows = co_await _client.from(QStringLiteral("project_settings"))
                          .upsert(row, QStringLiteral("user_id,project_id,scope"))
                          .execute();
    if (!rows.is_array() || rows.empty()) throw StateError(QStringLiteral("The settings were not stored: the backend wrote no row"));
}

QCoro::Task<ProjectLocalLayers> loadProjectLocalLayers(SettingsStore &store, QString userId, QString projectId) {
    ProjectLocalLayers layers;
    // A load that throws here ends the task before the local layer is requested; the caller gets
    // both layers or the exception.
    layers.project = co_await store.load(SettingSource::projectSettings, projectId, userId);
    layers.local = co_await store.load(SettingSource::localSettings, projectId, userId);
    co_return layers;
}

}  // namespace tl
