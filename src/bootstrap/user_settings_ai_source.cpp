/*
 * Serves the AI settings from whichever controller the getter returns at the moment of the call.
 * The reads share loadedSettingsOf and give a default or nullopt when it finds no document.
 * waitUntilLoaded sleeps on the controller's signal, or on a short timer while there is no
 * controller, and tests again after each wake-up.
 */
#include "bootstrap/user_settings_ai_source.h"

#include <QDeadlineTimer>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include "services/settings_sync/user_settings_controller.h"
#include "utils/hooks/hook_config.h"

namespace tl {

namespace {
// Null stands for no controller, a disposed one, or one that holds no settings, so the readers
// have a single case to check.
UserSettingsPtr loadedSettingsOf(UserSettingsController *controller) {
    if (!controller || controller->isDisposed()) return nullptr;
    return controller->settings();
}
}  // namespace

QStringList UserSettingsAiSource::enabledModelIds() const {
    const UserSettingsPtr s = loadedSettingsOf(_controller());
    return s ? s->ai.enabledModelIds : QStringList();
}

std::optional<ModelOverrides> UserSettingsAiSource::modelOverrides() const {
    const UserSettingsPtr s = loadedSettingsOf(_controller());
    if (!s || !s->ai.modelOverrides) return std::nullopt;
    return *s->ai.modelOverrides;
}

// Nullopt is kept for a missing document; once there is one, its own hooks() decides the result.
std::optional<HooksSettings> UserSettingsAiSource::hooksSettings() const {
    const UserSettingsPtr s = loadedSettingsOf(_controller());
    if (!s) return std::nullopt;
    return s->hooks();
}

PermissionMode UserSettingsAiSource::defaultPermissionMode() const {
    const UserSettingsPtr s = loadedSettingsOf(_controller());
    if (!s) return PermissionMode::defaultMode;
    // A stored mode name that is not recognised falls back to the default mode, the same result as
    // without a document.
    return permissionModeFromWireName(s->permissions.defaultMode).value_or(PermissionMode::defaultMode);
}

// An empty id in the document is reported as nullopt, so callers need not test for an empty
// string.
std::optional<QString> UserSettingsAiSource::activePersonaId() const {
    const UserSettingsPtr s = loadedSettingsOf(_controller());
    if (!s || s->activePersonaId.isEmpty()) return std::nullopt;
    return s->activePersonaId;
}

std::optional<QString> UserSettingsAiSource::customSystemPrompt() const {
    const UserSettingsPtr s = loadedSettingsOf(_controller());
    return s ? s->customSystemPrompt : std::nullopt;
}

std::optional<QString> UserSettingsAiSource::appendSystemPrompt() const {
    const UserSettingsPtr s = loadedSettingsOf(_controller());
    return s ? s->appendSystemPrompt : std::nullopt;
}

std::optional<QString> UserSettingsAiSource::replyLanguage() const {
    const UserSettingsPtr s = loadedSettingsOf(_controller());
    return s ? s->ai.language : std::nullopt;
}

std::optional<QString> UserSettingsAiSource::interfaceLanguage() const {
    const UserSettingsPtr s = loadedSettingsOf(_controller());
    return s ? s->ui.language : std::nullopt;
}

std::optional<QString> UserSettingsAiSource::smallFastModelId() const {
    const UserSettingsPtr s = loadedSettingsOf(_controller());
    return s ? s->ai.smallFastModelId : std::nullopt;
}

// Refuses while no document is loaded, since the update starts from a copy of the current settings
// and changes one field of it.
bool UserSettingsAiSource::setSmallFastModelId(const QString &id) {
    UserSettingsController *controller = _controller();
    if (!loadedSettingsOf(controller)) return false;
    controller->updateValue([&id](const UserSettings &current) {
        UserSettings next = current;
        next.ai.smallFastModelId = id;
        return next;
    });
    return true;
}

// True means that loading has ended, not that it brought settings; a caller still has to handle
// the fallbacks above.
QCoro::Task<bool> UserSettingsAiSource::waitUntilLoaded(std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit);
    while (true) {
        // Fetched again on each pass because a new sign-in may bring another controller, and
        // guarded because this one may be destroyed while the coroutine is suspended.
        QPointer<UserSettingsController> controller = _controller();
        if (controller && !controller->isDisposed() && controller->status() != UserSettingsController::Status::loading)
            co_return true;
        const qint64 left = deadline.remainingTime();
        if (left <= 0) co_return false;
        if (!controller) {
            // No controller yet (the user's scope is being built): look again shortly.
            QTimer pause;
            pause.setSingleShot(true);
            // The pause is capped by the time left: with 250 ms to go and no controller, the waits
            // are about 100, 100 and 50 ms.
            pause.start(int(std::min<qint64>(left, 100)));
            co_await qCoro(&pause, &QTimer::timeout);
            continue;
        }
        // A state change need not mean loaded, so the loop tests the status again. The time limit
        // ends the wait if no signal comes, and the next pass then tests the status once more
        // before giving up.
        auto changed = qCoro(controller.data(), &UserSettingsController::stateChanged, std::chrono::milliseconds(left));
        co_await std::move(changed);
    }
}

QCoro::Task<void> UserSettingsAiSource::flush() {
    QPointer<UserSettingsController> controller = _controller();
    if (!controller) co_return;
    auto write = controller->flush();
    co_await std::move(write);
}

}  // namespace tl
