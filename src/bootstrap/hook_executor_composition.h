#pragma once
// The hook executors of the signed-in user: command hooks run in the project of the
// conversation they fire for, prompt hooks ask the configured (else the small fast) model, agent
// hooks run a verifying sub-agent with the conversation's tools on the small fast model.
#include <QString>

#include <functional>
#include <memory>

#include "utils/hooks/hook_providers.h"

namespace tl {

class AiSettingsSource;
class ModelAccess;
class SkillRegistryComposer;
class ToolRegistry;
struct SessionScope;

/// What the executors read of the signed-in user's scope. The prompt and agent executors ask the
/// readers only while `alive` holds: after sign-out a hook finds no model, no conversation and no
/// dispatcher. Command hooks ask the project readers, which answer nothing once the scope is gone.
struct UserHookInputs {
    std::function<bool()> alive;
    std::function<ModelAccess *()> models;
    std::function<QString()> userId;
    std::function<QString(const QString &conversationId)> projectIdOf;
    std::function<QString(const QString &projectId)> projectRootOf;
    std::function<std::shared_ptr<SessionScope>(const QString &conversationId)> sessionScope;
    std::function<std::shared_ptr<ToolRegistry>(const QString &conversationId)> toolRegistry;
    std::function<AiSettingsSource *()> settings;
    std::function<HookDispatcherPtr()> hookDispatcher;
    /// The user's skill registries: what their skills allowed holds in a hook's conversation too.
    std::weak_ptr<SkillRegistryComposer> skills;
};

HookExtraExecutors userHookExecutors(UserHookInputs inputs);

}  // namespace tl
