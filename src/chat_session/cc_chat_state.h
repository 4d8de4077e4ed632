#pragma once
// The view state of one conversation. Every change makes a new value through `copyWith`; the
// views render whatever value the session controller publishes last.
#include <QString>
#include <QStringList>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "chat_session/cc_pending_permission.h"
#include "types/agent_event.h"
#include "types/message.h"
#include "utils/hooks/executors/hook_prompt.h"
#include "utils/shell/shell_progress.h"

namespace tl {

/// What the error banner shows: the text form of the failure and the kind it came from
/// ("ChatServiceUnavailableException", "UserPromptSubmitBlockedException", or a plain error).
struct ChatError {
    QString text;
    QString kind;
    bool operator==(const ChatError &) const = default;
};

/// Thinking-interval durations of the running turn, by thinking-block number.
using IterationDurations = std::map<int, std::chrono::milliseconds>;
using HookPromptPtr = std::shared_ptr<const HookPromptRequest>;

struct ChatState;

/// The arguments of ChatState::copyWith. Plain optionals keep the old value when unset; the
/// doubly optional ones store a given none (only an unset field keeps the old value).
struct ChatStateChange {
    std::optional<MessageList> messages;
    std::optional<bool> isBusy;
    std::optional<ChatError> error;
    std::optional<AgentEvent> lastEvent;
    std::optional<int> loadedLimit;
    std::optional<bool> hasMoreHistory;
    std::optional<bool> isLoadingHistory;
    PendingPermissionPtr pendingPermission;
    std::optional<IterationDurations> iterationDurations;
    std::optional<QString> bashModeInput;
    std::optional<ShellProgress> bashModeProgress;
    std::optional<QString> bashModeCwd;
    std::optional<std::optional<QString>> streamingThinking;
    std::optional<std::optional<QString>> streamingText;
    std::optional<std::optional<qint64>> liveBudgetTokens;
    std::optional<std::optional<qint64>> liveBudgetLimit;
    std::optional<QStringList> activeHookLabels;
    std::optional<HookPromptPtr> hookPrompt;
    bool clearError = false;
    bool clearPendingPermission = false;
    bool clearBashMode = false;
    bool clearStreaming = false;
    bool clearLiveBudget = false;
    bool clearHookPrompt = false;
};

struct ChatState {
    MessageList messages;
    bool isBusy = false;
    std::optional<ChatError> error;
    std::optional<AgentEvent> lastEvent;
    int loadedLimit = 50;
    bool hasMoreHistory = false;
    bool isLoadingHistory = false;
    PendingPermissionPtr pendingPermission;
    IterationDurations iterationDurations;
    std::optional<QString> bashModeInput;
    std::optional<ShellProgress> bashModeProgress;
    std::optional<QString> bashModeCwd;
    std::optional<QString> streamingThinking;
    std::optional<QString> streamingText;
    std::optional<qint64> liveBudgetTokens;
    std::optional<qint64> liveBudgetLimit;
    QStringList activeHookLabels;
    HookPromptPtr hookPrompt;

    ChatState copyWith(const ChatStateChange &change) const;
};

}  // namespace tl
