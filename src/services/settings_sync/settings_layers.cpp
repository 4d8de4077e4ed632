/*
 * Builds the settings in force for one user and project by merging layers and keeps them current
 * in an object. The free coroutines load the project and local layers from the store and combine
 * them into effective settings, project permissions or hooks. The holder runs the first two each
 * time the user's settings, the user's controller or the watched project row change, then
 * publishes both results through changed(). Runs can overlap, so a generation counter decides
 * whose result is kept.
 */
#include "services/settings_sync/settings_layers.h"

#include <QPointer>

#include "services/settings_sync/detached_task.h"
#include "services/settings_sync/settings_store.h"
#include "services/settings_sync/table_watch_registry.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/settings_sync/user_settings_selectors.h"
#include "utils/hooks/hook_config.h"
#include "utils/settings/managed_settings.h"
#include "utils/settings/settings_merge.h"

namespace tl {
namespace {

// Only a real boolean true counts: a missing key, the string "true" or the number 1 all give
// false.
bool jsonTrue(const Json &o, const char *key) {
    if (!o.is_object()) return false;
    const auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Merges by event name and keeps order and duplicates: {A:[g1]} plus {A:[g2], B:[g3]} becomes
// {A:[g1, g2], B:[g3]}.
void appendHooks(HooksSettings &into, const HooksSettings &more) {
    for (const auto &[event, groups] : more) {
        auto it = std::find_if(into.begin(), into.end(), [&](const auto &e) { return e.first == event; });
        if (it == into.end()) {
            into.emplace_back(event, groups);
        } else {
            it->second.insert(it->second.end(), groups.begin(), groups.end());
        }
    }
}

}  // namespace

// Layers go to the merge in the order user, project, local, managed. A null document gives the
// defaults, and without a user id the document is returned unmerged.
QCoro::Task<UserSettings> computeEffectiveSettings(SettingsStore &store, UserSettingsPtr userSettings,
                                                   std::optional<QString> userId, QString projectId, Json managed) {
    if (!userSettings) co_return UserSettings::defaults();
    if (!userId || userId->isEmpty()) co_return *userSettings;
    QList<Json> layers{userSettings->toJson()};
    if (!projectId.isEmpty()) {
        const ProjectLocalLayers pl = co_await loadProjectLocalLayers(store, *userId, projectId);
        if (pl.project) layers << *pl.project;
        if (pl.local) layers << *pl.local;
    }
    if (managed.is_object() && !managed.empty()) layers << managed;
    co_return UserSettings::fromJson(mergeSettingsJson(layers));
}

// Reads the project and local layers alone, so user and managed permissions are not part of the
// result. Without a user, a project or a "permissions" object the result is default-constructed.
QCoro::Task<PermissionsSettings> computeProjectPermissions(SettingsStore &store, std::optional<QString> userId,
                                                           QString projectId) {
    if (!userId || userId->isEmpty() || projectId.isEmpty()) co_return PermissionsSettings();
    const ProjectLocalLayers pl = co_await loadProjectLocalLayers(store, *userId, projectId);
    QList<Json> blocks;
    const std::optional<Json> *layers[] = {&pl.project, &pl.local};
    for (const std::optional<Json> *layer : layers) {
        if (!*layer) continue;
        const Json &doc = **layer;
        const auto it = doc.find("permissions");
        if (it != doc.end() && it->is_object()) blocks.append(*it);
    }
    const Json merged = mergeSettingsJson(blocks);
    if (merged.empty()) co_return PermissionsSettings();
    co_return PermissionsSettings::fromJson(merged);
}

QCoro::Task<HooksSettings> loadHooksBySource(SettingsStore &store, UserSettings settings, QString userId,
                                             QString projectId, std::optional<Json> managed) {
    // A managed value passed in replaces the file lookup, even when it is an empty object.
    const Json managedLayer = managed ? *managed : loadManagedFileSettings().value_or(Json::object());
    HooksSettings policyHooks;
    if (managedLayer.is_object() && managedLayer.contains("hooks") && managedLayer["hooks"].is_object())
        policyHooks = tagHooksWithSource(hooksSettingsFromJson(managedLayer["hooks"]));
    // The managed switches are tested before the store is read: the first drops the policy hooks
    // too, the second keeps nothing else.
    if (jsonTrue(managedLayer, "disable_all_hooks")) co_return HooksSettings();
    if (jsonTrue(managedLayer, "allow_managed_hooks_only") || isRestrictedToPluginOnly(managedLayer, QStringLiteral("hooks")))
        co_return policyHooks;

    HooksSettings result = settings.hooks();
    bool allOff = settings.disableAllHooks;
    if (!userId.isEmpty() && !projectId.isEmpty()) {
        // Local comes after project, so the last layer with a boolean "disable_all_hooks" decides.
        // With user true, project false and no local value, hooks stay on.
        for (SettingSource source : {SettingSource::projectSettings, SettingSource::localSettings}) {
            const std::optional<Json> layer = co_await store.load(source, projectId, userId);
            if (!layer) continue;
            const auto off = layer->find("disable_all_hooks");
            if (off != layer->end() && off->is_boolean()) allOff = off->get<bool>();
            const auto hooks = layer->find("hooks");
            if (hooks != layer->end() && hooks->is_object()) appendHooks(result, tagHooksWithSource(hooksSettingsFromJson(*hooks)));
        }
    }
    // A switch set outside the managed layer cannot turn the policy hooks off.
    if (allOff) co_return policyHooks;
    appendHooks(result, policyHooks);
    co_return result;
}

ProjectSettingsHolder::ProjectSettingsHolder(QString projectId, UserSettingsScope *scope,
                                             std::shared_ptr<SettingsStore> store, TableWatchRegistry *watches,
                                             Json managed, QObject *parent)
    : QObject(parent), _projectId(std::move(projectId)), _scope(scope), _store(std::move(store)), _watches(watches),
      _managed(std::move(managed)) {
    // The effective settings follow the whole document; another user's controller means another
    // project row to watch even while neither document is loaded.
    if (_scope) {
        connect(_scope->selectors(), &UserSettingsSelectors::settingsChanged, this, &ProjectSettingsHolder::recompute);
        connect(_scope, &UserSettingsScope::controllerRebuilt, this, &ProjectSettingsHolder::recompute);
    }
    recompute();
}

ProjectSettingsHolder::~ProjectSettingsHolder() {
    // The key must match the one built in recompute().
    if (_watching && _watches) _watches->unwatch(QStringLiteral("projectSettings_") + _projectId);
}

void ProjectSettingsHolder::recompute() {
    const auto userId = _scope ? _scope->userId() : std::nullopt;
    const QString key = QStringLiteral("projectSettings_") + _projectId;
    if (_watches) {
        // The old watch goes first because the user may have changed or signed out; it is renewed
        // only with both a user and a project id.
        if (_watching) _watches->unwatch(key);
        _watching = false;
        if (userId && !userId->isEmpty() && !_projectId.isEmpty()) {
            QPointer<ProjectSettingsHolder> self(this);
            _watches->watch(key, {SettingsRowWatch{QStringLiteral("project_settings"), QStringLiteral("*"), QStringLiteral("project_id"), _projectId}},
                            [self](const QString &) {
                                if (self) self->recompute();
                            });
            _watching = true;
        }
    }
    // Raising the counter outdates runs still waiting: when run 4 resumes after run 5 has started,
    // it finds 4 != 5 and drops its result.
    startDetached(run(++_generation), QStringLiteral("[settings-layers]"));
}

QCoro::Task<void> ProjectSettingsHolder::run(quint64 generation) {
    QPointer<ProjectSettingsHolder> self(this);
    // This copy keeps the store alive across the awaits, where the computations hold only a
    // reference and the holder may be destroyed.
    auto store = _store;
    const auto userId = _scope ? _scope->userId() : std::nullopt;
    const UserSettingsPtr user = _scope ? _scope->settings() : nullptr;
    std::optional<UserSettings> effective;
    std::optional<PermissionsSettings> permissions;
    QString error;
    try {
        effective = co_await computeEffectiveSettings(*store, user, userId, _projectId, _managed);
        // The next call reads _projectId, a member, so the holder must still exist after the
        // await.
        if (!self) co_return;
        permissions = co_await computeProjectPermissions(*store, userId, _projectId);
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    // Only the latest computation's value is kept.
    if (!self || generation != _generation) co_return;
    // A failure clears both values, even if the effective settings were computed before the
    // permissions threw; listeners are still notified.
    _effective = error.isEmpty() ? effective : std::nullopt;
    _permissions = error.isEmpty() ? permissions : std::nullopt;
    _error = error;
    emit changed();
}

}  // namespace tl
