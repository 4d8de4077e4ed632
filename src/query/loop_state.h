#pragma once
// The state of one turn of the loop; every continuation makes the next one.
#include <QHash>
#include <QString>

#include <memory>
#include <optional>

#include "types/loop_continue.h"
#include "types/message.h"

namespace tl {

/// Changes a continuation makes besides the iteration count; an unset value keeps the old one,
/// except `stopHookActive`, which is never carried over.
struct LoopStateChanges {
    std::optional<bool> hasAttemptedEscalate;
    std::optional<bool> hasAttemptedReactiveCompact;
    std::optional<QHash<QString, int>> hookBlockCounts;
    std::optional<int> maxOutputTokensRecoveryCount;
    bool stopHookActive = false;
};

struct LoopState {
    std::shared_ptr<MessageList> messages;  // the conversation, shared with the caller
    int maxOutputTokensRecoveryCount = 0;
    bool hasAttemptedReactiveCompact = false;
    bool hasAttemptedEscalate = false;
    QHash<QString, int> hookBlockCounts;  // hook name, or "stop:" + name for Stop hooks
    int turnCount = 1;
    std::optional<LoopContinue> transition;
    bool stopHookActive = false;

    LoopState next(LoopContinue why, const LoopStateChanges &changes = LoopStateChanges()) const {
        LoopState state = *this;
        state.turnCount = turnCount + 1;
        state.transition = why;
        if (changes.hasAttemptedEscalate) state.hasAttemptedEscalate = *changes.hasAttemptedEscalate;
        if (changes.hasAttemptedReactiveCompact) state.hasAttemptedReactiveCompact = *changes.hasAttemptedReactiveCompact;
        if (changes.hookBlockCounts) state.hookBlockCounts = *changes.hookBlockCounts;
        if (changes.maxOutputTokensRecoveryCount) state.maxOutputTokensRecoveryCount = *changes.maxOutputTokensRecoveryCount;
        state.stopHookActive = changes.stopHookActive;
        return state;
    }
};

}  // namespace tl
