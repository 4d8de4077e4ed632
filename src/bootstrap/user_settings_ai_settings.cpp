/*
 * Answers the compositions' questions about AI settings from the settings document of a scope it
 * does not own. Each read goes through the guarded scope pointer again and falls back to a neutral
 * value while there is no document. Writes, waiting and flushing go through the scope's controller
 * instead.
 */
#include "bootstrap/user_settings_ai_settings.h"

#include <QElapsedTimer>

#include <qcoro/qcorotimer.h>

#include "services/settings_sync/user_settings_scope.h"
#include "utils/hooks/hook_config.h"

namespace tl {

QStringList UserSettingsAiSettings::enabledModelIds() const {
    const UserSettingsPtr s = _scope ? _scope->settings() : nullptr;
    return s ? s->ai.enabledModelIds : QStringList();
}

std::optional<ModelOverrides> UserSettingsAiSettings::modelOverrides() const {
    const UserSettingsPtr s = _scope ? _scope->settings() : nullptr;
    if (!s || !s->ai.modelOverrides) return std::nullopt;
    return *s->ai.modelOverrides;
}

// Nullopt means the document is not there yet; an empty HooksSettings means it is there but has no
// hooks or has them all disabled. The disable switch wins over a filled block.
std::optional<HooksSettings> UserSettingsAiSettings::hooksSettings() const {
    const UserSettingsPtr s = _scope ? _scope->settings() : nullptr;
    if (!s) return std::nullopt;
    if (s->disableAllHooks || !s->hooksBlock) return HooksSettings{};
    return *s->hooksBlock;
}

PermissionMode UserSettingsAiSettings::defaultPermissionMode() const {
    const UserSettingsPtr s = _scope ? _scope->settings() : nullptr;
    if (!s) return PermissionMode::defaultMode;
    return permissionModeFromWireName(s->permissions.defaultMode).value_or(PermissionMode::defaultMode);
}

std::optional<QString> UserSettingsAiSettings::smallFastModelId() const {
    const UserSettingsPtr s = _scope ? _scope->settings() : nullptr;
    return s ? s->ai.smallFastModelId : std::nullopt;
}

// The update copies the current document and changes one field, so the other settings survive.
bool UserSettingsAiSettings::setSmallFastModelId(const QString &id) {
    UserSettingsController *controller = _scope ? _scope->controller() : nullptr;
    if (!controller || !controller->settings()) return false;
    return bool(controller->updateValue([id](const UserSettings &current) {
        UserSettings next = current;
        next.ai.smallFastModelId = id;
        return next;
    }));
}

// Polls every 50 ms, looking up the controller afresh each time because it may appear or go away
// meanwhile. The status is tested before the clock, so a limit of 0 still succeeds if loading is
// over. A limit of 120 ms gives up at about 150.
QCoro::Task<bool> UserSettingsAiSettings::waitUntilLoaded(std::chrono::milliseconds limit) {
    QElapsedTimer waited;
    waited.start();
    while (true) {
        UserSettingsController *controller = _scope ? _scope->controller() : nullptr;
        if (controller && controller->status() != UserSettingsController::Status::loading) co_return true;
        if (waited.elapsed() >= limit.count()) co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
    }
}

QCoro::Task<void> UserSettingsAiSettings::flush() {
    UserSettingsController *controller = _scope ? _scope->controller() : nullptr;
    if (!controller) co_return;
    auto write = controller->flush();
    co_await std::move(write);
}

}  // namespace tl
