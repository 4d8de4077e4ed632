#pragma once
// The wiring the application's composition calls: keeping the registry's plugin layer and
// pending snapshots current, and building the dispatcher with the executors of each kind.
#include <QString>

#include <optional>

#include "utils/hooks/hook_dispatcher.h"
#include "utils/hooks/hook_registry.h"

namespace tl {

/// Sign-in state or loaded plugins changed: with a user the plugin layer becomes the enabled
/// plugins' resolved hooks, without one it is emptied. Returns the process-wide registry.
HookRegistry &refreshHookRegistry(const std::optional<QString> &userId, const HookEventMap &resolvedPluginHooks);

/// A new settings value arrived (loaded, or still held by a loading or failed state): serves
/// the conversations set up before settings were available.
void onHooksSettingsAvailable(const HooksSettings &hooksSettings);

/// The executors of the signed-in user's hooks: prompt and agent hooks when their subsystem
/// provides them, command hooks in the user's projects (none: the shared command executor, which
/// runs in the current folder).
struct HookExtraExecutors {
    HookExecutorPtr prompt;
    HookExecutorPtr agent;
    HookExecutorPtr command;
};

/// Builds the dispatcher: the command executor (`extra`'s, else the shared one), the shared HTTP executor, the registry's session hooks
/// and "once" removal, the conversation's tools for conditions. Its owner binds it to the
/// sessions it sets up (bindSessionHookDispatcher) for their hooks outside a turn.
HookDispatcherPtr buildHookDispatcher(HookDispatcher::ToolRegistryFor toolRegistryFor,
                                      HookExtraExecutors extra = HookExtraExecutors());

}  // namespace tl
