#pragma once
// What the compositions read of the user's settings: the enabled models, the small fast model,
// the per-model generation overrides, the hooks configuration, the default permission mode and
// the languages.
// The user settings controller implements it; `InMemoryAiSettings` holds fixed values (tools
// and tests that run without a settings document).
#include <QStringList>

#include <optional>

#include "utils/settings/model_params.h"
#include "utils/hooks/hook_config.h"
#include "utils/model/model_selection.h"
#include "types/permission_mode.h"

namespace tl {

class AiSettingsSource : public SmallFastModelSettings {
public:
    /// Empty: every available model.
    virtual QStringList enabledModelIds() const = 0;
    virtual std::optional<ModelOverrides> modelOverrides() const = 0;
    /// None while the settings are not loaded.
    virtual std::optional<HooksSettings> hooksSettings() const = 0;
    virtual PermissionMode defaultPermissionMode() const = 0;
    /// The persona of new turns ("active_persona_id"); none: the general persona.
    virtual std::optional<QString> activePersonaId() const { return std::nullopt; }
    /// "custom_system_prompt" and "append_system_prompt"; none or "" leaves the persona prompt.
    virtual std::optional<QString> customSystemPrompt() const { return std::nullopt; }
    virtual std::optional<QString> appendSystemPrompt() const { return std::nullopt; }
    /// The reply language of the AI settings; none: the system locale's language.
    virtual std::optional<QString> replyLanguage() const { return std::nullopt; }
    /// The interface language of the "ui" settings; none while the settings are not loaded.
    virtual std::optional<QString> interfaceLanguage() const { return std::nullopt; }
};

class InMemoryAiSettings : public AiSettingsSource {
public:
    QStringList enabledIds;
    std::optional<QString> smallFastId;
    std::optional<ModelOverrides> overrides;
    std::optional<HooksSettings> hooks = HooksSettings{};
    PermissionMode defaultMode = PermissionMode::defaultMode;
    std::optional<QString> personaId;
    std::optional<QString> customPrompt;
    std::optional<QString> appendPrompt;
    std::optional<QString> language;
    std::optional<QString> uiLanguage;
    bool loaded = true;
    int flushes = 0;

    QStringList enabledModelIds() const override { return enabledIds; }
    std::optional<ModelOverrides> modelOverrides() const override { return overrides; }
    std::optional<HooksSettings> hooksSettings() const override { return loaded ? hooks : std::nullopt; }
    PermissionMode defaultPermissionMode() const override { return defaultMode; }
    std::optional<QString> activePersonaId() const override { return personaId; }
    std::optional<QString> customSystemPrompt() const override { return customPrompt; }
    std::optional<QString> appendSystemPrompt() const override { return appendPrompt; }
    std::optional<QString> replyLanguage() const override { return language; }
    std::optional<QString> interfaceLanguage() const override { return loaded ? uiLanguage : std::nullopt; }
    std::optional<QString> smallFastModelId() const override { return loaded ? smallFastId : std::nullopt; }
    bool setSmallFastModelId(const QString &id) override {
        if (!loaded) return false;
        smallFastId = id;
        return true;
    }
    QCoro::Task<bool> waitUntilLoaded(std::chrono::milliseconds limit) override;
    QCoro::Task<void> flush() override {
        ++flushes;
        co_return;
    }
};

}  // namespace tl
