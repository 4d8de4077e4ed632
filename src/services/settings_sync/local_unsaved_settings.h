#pragma once
// The signed-in user's unsaved settings change, kept among the key-value values of the user's
// local database. The store opens its own connection to the file: it is written while no
// signed-in scope may exist (the user is signing out, a new user's scope is still being built).
#include <memory>

#include "services/settings_sync/user_settings_controller.h"

namespace tl {

class LocalDatabase;

class LocalUnsavedSettings : public UnsavedSettingsStore {
public:
    /// Over the user's own local database.
    static std::shared_ptr<UnsavedSettingsStore> forUser(const QString &userId);
    /// Over `db`, for the user it belongs to.
    explicit LocalUnsavedSettings(std::unique_ptr<LocalDatabase> db);
    ~LocalUnsavedSettings() override;

    QCoro::Task<std::optional<UnsavedSettingsChange>> read() override;
    QCoro::Task<void> write(std::optional<UnsavedSettingsChange> change) override;

private:
    std::unique_ptr<LocalDatabase> _db;
};

}  // namespace tl
