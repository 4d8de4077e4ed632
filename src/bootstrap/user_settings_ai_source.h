#pragma once
// The model settings the compositions read, taken from the signed-in user's settings document:
// the enabled models, the small fast model, the generation overrides, the hooks and the default
// permission mode. The controller is looked up on every read, because it is rebuilt whenever
// the signed-in user changes.
#include <functional>

#include "bootstrap/ai_settings_source.h"

namespace tl {

class UserSettingsController;

class UserSettingsAiSource : public AiSettingsSource {
public:
    using ControllerGetter = std::function<UserSettingsController *()>;
    explicit UserSettingsAiSource(ControllerGetter controller) : _controller(std::move(controller)) {}

    QStringList enabledModelIds() const override;
    std::optional<ModelOverrides> modelOverrides() const override;
    std::optional<HooksSettings> hooksSettings() const override;
    PermissionMode defaultPermissionMode() const override;
    std::optional<QString> activePersonaId() const override;
    std::optional<QString> customSystemPrompt() const override;
    std::optional<QString> appendSystemPrompt() const override;
    std::optional<QString> replyLanguage() const override;
    std::optional<QString> interfaceLanguage() const override;
    std::optional<QString> smallFastModelId() const override;
    bool setSmallFastModelId(const QString &id) override;
    QCoro::Task<bool> waitUntilLoaded(std::chrono::milliseconds limit) override;
    QCoro::Task<void> flush() override;

private:
    ControllerGetter _controller;
};

}  // namespace tl
