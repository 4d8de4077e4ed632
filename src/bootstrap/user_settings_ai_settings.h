#pragma once
// What the compositions read of the settings, taken from the signed-in user's settings
// document: the model the user chose in the settings is the model a turn uses, and the small
// fast model picked there names new conversations.
#include <QPointer>

#include "bootstrap/ai_settings_source.h"

namespace tl {

class UserSettingsScope;

class UserSettingsAiSettings : public AiSettingsSource {
public:
    explicit UserSettingsAiSettings(UserSettingsScope *scope) : _scope(scope) {}

    QStringList enabledModelIds() const override;
    std::optional<ModelOverrides> modelOverrides() const override;
    std::optional<HooksSettings> hooksSettings() const override;
    PermissionMode defaultPermissionMode() const override;
    std::optional<QString> smallFastModelId() const override;
    bool setSmallFastModelId(const QString &id) override;
    QCoro::Task<bool> waitUntilLoaded(std::chrono::milliseconds limit) override;
    QCoro::Task<void> flush() override;

private:
    QPointer<UserSettingsScope> _scope;
};

}  // namespace tl
