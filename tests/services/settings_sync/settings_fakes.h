#pragma once
// In-memory stand-ins for the settings repository and layer store, for tests of the code
// above them (the real ones are tested against the local backend).
#include <QHash>

#include "services/settings_sync/settings_store.h"
#include "services/settings_sync/user_settings_controller.h"
#include "utils/errors.h"

namespace tl::test {

class MemorySettingsRepository : public UserSettingsRepository {
public:
    bool isAuthenticated() const override { return true; }
    // A copy: GCC 12 moves a member named in co_return, which left the stored row empty.
    QCoro::Task<UserSettings> load() override { co_return UserSettings(stored); }
    QCoro::Task<void> save(UserSettings s) override {
        ++saves;
        if (failSaves) throw StateError(QStringLiteral("backend unreachable"));
        stored = std::move(s);
        co_return;
    }
    UserSettings stored;
    int saves = 0;
    bool failSaves = false;
};

class MemorySettingsStore : public SettingsStore {
public:
    QCoro::Task<std::optional<Json>> load(SettingSource source, QString projectId, QString userId) override {
        ++loads;
        const auto it = layers.constFind(key(source, projectId, userId));
        std::optional<Json> found;
        if (it != layers.constEnd()) found.emplace(it.value());
        co_return found;
    }
    QCoro::Task<void> save(SettingSource source, Json settings, QString projectId, QString userId) override {
        ++saves;
        if (source != SettingSource::userSettings && projectId.isEmpty()) co_return;
        layers.insert(key(source, projectId, userId), std::move(settings));
        co_return;
    }
    static QString key(SettingSource s, const QString &p, const QString &u) {
        return settingSourceScopeKey(s) + QLatin1Char('|') + p + QLatin1Char('|') + u;
    }
    void put(SettingSource s, const QString &p, const QString &u, const Json &doc) { layers.insert(key(s, p, u), doc); }
    QHash<QString, Json> layers;
    int loads = 0, saves = 0;
};

}  // namespace tl::test
