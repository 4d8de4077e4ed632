#include "services/settings_sync/local_unsaved_settings.h"

#include "services/sync/local_database.h"
#include "utils/json.h"

namespace tl {
namespace {
const QString kUnsavedKey = QStringLiteral("user_settings_unsaved");
}

std::shared_ptr<UnsavedSettingsStore> LocalUnsavedSettings::forUser(const QString &userId) {
    return std::make_shared<LocalUnsavedSettings>(LocalDatabase::forUser(userId));
}

LocalUnsavedSettings::LocalUnsavedSettings(std::unique_ptr<LocalDatabase> db) : _db(std::move(db)) {}

LocalUnsavedSettings::~LocalUnsavedSettings() = default;

QCoro::Task<std::optional<UnsavedSettingsChange>> LocalUnsavedSettings::read() {
    auto reading = _db->readKv(_db->userId(), kUnsavedKey);
    const std::optional<QString> stored = co_await std::move(reading);
    // An empty value is what a saved change leaves behind.
    if (!stored || stored->isEmpty()) co_return std::nullopt;
    const std::optional<Json> value = parseJson(*stored);
    if (!value || !value->is_object() || !value->contains("base") || !value->contains("changed"))
        throw InvalidDataError(QStringLiteral("The unsaved settings change is not a base and a changed document"));
    co_return UnsavedSettingsChange{(*value)["base"], (*value)["changed"]};
}

QCoro::Task<void> LocalUnsavedSettings::write(std::optional<UnsavedSettingsChange> change) {
    QString value;
    if (change) value = QString::fromStdString(Json{{"base", change->base}, {"changed", change->changed}}.dump());
    // Cleared by an empty value rather than a deletion: the key-value writes keep their order
    // among themselves, so a clearing never overtakes the change written after it.
    auto writing = _db->writeKv(_db->userId(), kUnsavedKey, value);
    co_await std::move(writing);
}

}  // namespace tl
