#pragma once
// Command hooks that went on running detached: their output waits here until the turn loop of
// their conversation collects it before the next model call.
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "utils/hooks/hook_event.h"
#include "utils/hooks/hook_user_message.h"

namespace tl {

struct PendingAsyncHook {
    QString id;  // "async_hook_" + the child's process id
    QString sessionId;
    HookEvent hookEvent = HookEvent::preToolUse;
    QString command;
    bool asyncRewake = false;
    QString stdoutText;  // output received after the detach
    QString stderrText;
    std::optional<int> exitCode;  // -1 when killed
    bool killed = false;
};
using PendingAsyncHookPtr = std::shared_ptr<PendingAsyncHook>;

void registerPendingAsyncHook(PendingAsyncHookPtr record);
/// Records the end of a detached child; wakes the conversation for an asyncRewake hook that
/// ended with exit code 2 (a task notification, `deliverTaskNotification`).
void completePendingAsyncHook(const QString &id, int exitCode, bool killed = false);
/// The messages of the conversation's finished hooks (their systemMessage and additional
/// context); those hooks leave the registry.
std::vector<HookUserMessage> drainAsyncHookResponses(const QString &sessionId);
/// Forgets every record of the conversation; running children are left alone.
void clearPendingAsyncHooks(const QString &sessionId);
std::vector<PendingAsyncHookPtr> pendingAsyncHooks();

void resetAsyncHookRegistryForTesting();

}  // namespace tl
