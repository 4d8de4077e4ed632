#include "bootstrap/conversation_hooks_composition.h"

#include <QObject>

#include "bootstrap/ai_settings_source.h"
#include "services/settings_sync/settings_layers.h"
#include "services/settings_sync/settings_store.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/settings_sync/user_settings_selectors.h"
#include "utils/hooks/hook_providers.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/log.h"
#include "utils/settings/user_settings.h"

namespace tl {

namespace {
/// No project or local layers: the user's own hooks under the managed ones.
class NoProjectLayers : public SettingsStore {
public:
    QCoro::Task<std::optional<Json>> load(SettingSource, QString, QString) override { co_return std::nullopt; }
    QCoro::Task<void> save(SettingSource, Json, QString, QString) override { co_return; }
};
}  // namespace

QCoro::Task<std::optional<HooksSettings>> loadConversationHooks(ConversationHooksInputs in, QString projectId) {
    // A composition without the user's document has only the hooks its settings give.
    if (!in.settingsReader) co_return in.settings ? in.settings->hooksSettings() : std::nullopt;
    const std::shared_ptr<const UserSettings> user = in.settingsReader();
    if (!user) co_return std::nullopt;  // not loaded yet
    const Json managed = in.managedSettings();
    std::shared_ptr<SettingsStore> store = in.settingsStore;
    if (!store) store = std::make_shared<NoProjectLayers>();
    try {
        auto loading = loadHooksBySource(*store, *user, in.userId, projectId, std::optional<Json>(managed));
        co_return co_await std::move(loading);
    } catch (const std::exception &e) {
        // The project's layers did not load: the user's and the managed hooks still hold.
        logLine(QStringLiteral("[hooks] the project's hooks did not load: ") + QString::fromUtf8(e.what()));
    }
    NoProjectLayers none;
    auto loading = loadHooksBySource(none, *user, in.userId, projectId, std::optional<Json>(managed));
    co_return co_await std::move(loading);
}

void followHooksSettings(QObject *context, UserSettingsScope *userSettings, AiSettingsSource *settings) {
    if (!userSettings || !settings) return;
    auto last = std::make_shared<std::optional<Json>>();
    const auto onSettings = [settings, last] {
        const std::optional<HooksSettings> hooks = settings->hooksSettings();
        if (!hooks) return;
        onHooksSettingsAvailable(*hooks);
        // An edit made on another device arrives as a new document; one made here was already
        // pushed by the hooks page and pushing it again changes nothing.
        const Json wire = hooksSettingsToJson(*hooks);
        if (*last && **last != wire) updateHooksConfigSnapshot(*hooks);
        *last = wire;
    };
    userSettings->selectors()->follow(
        context,
        [](const UserSettings *s) {
            return s ? std::make_tuple(true, s->hooksBlock, s->disableAllHooks) : std::make_tuple(false, std::shared_ptr<const HooksSettings>(), false);
        },
        onSettings);
    onSettings();
}

}  // namespace tl
