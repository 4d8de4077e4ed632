#include "chat_session/cc_chat_state.h"

namespace tl {

ChatState ChatState::copyWith(const ChatStateChange &c) const {
    ChatState next = *this;
    if (c.messages) next.messages = *c.messages;
    if (c.isBusy) next.isBusy = *c.isBusy;
    if (c.clearError)
        next.error.reset();
    else if (c.error)
        next.error = c.error;
    if (c.lastEvent) next.lastEvent = c.lastEvent;
    if (c.loadedLimit) next.loadedLimit = *c.loadedLimit;
    if (c.hasMoreHistory) next.hasMoreHistory = *c.hasMoreHistory;
    if (c.isLoadingHistory) next.isLoadingHistory = *c.isLoadingHistory;
    if (c.clearPendingPermission)
        next.pendingPermission.reset();
    else if (c.pendingPermission)
        next.pendingPermission = c.pendingPermission;
    if (c.iterationDurations) next.iterationDurations = *c.iterationDurations;
    if (c.clearBashMode) {
        next.bashModeInput.reset();
        next.bashModeProgress.reset();
        next.bashModeCwd.reset();
    } else {
        if (c.bashModeInput) next.bashModeInput = c.bashModeInput;
        if (c.bashModeProgress) next.bashModeProgress = c.bashModeProgress;
        if (c.bashModeCwd) next.bashModeCwd = c.bashModeCwd;
    }
    if (c.clearStreaming) {
        next.streamingThinking.reset();
        next.streamingText.reset();
    } else {
        if (c.streamingThinking) next.streamingThinking = *c.streamingThinking;
        if (c.streamingText) next.streamingText = *c.streamingText;
    }
    if (c.clearLiveBudget) {
        next.liveBudgetTokens.reset();
        next.liveBudgetLimit.reset();
    } else {
        if (c.liveBudgetTokens) next.liveBudgetTokens = *c.liveBudgetTokens;
        if (c.liveBudgetLimit) next.liveBudgetLimit = *c.liveBudgetLimit;
    }
    if (c.activeHookLabels) next.activeHookLabels = *c.activeHookLabels;
    if (c.clearHookPrompt)
        next.hookPrompt.reset();
    else if (c.hookPrompt)
        next.hookPrompt = *c.hookPrompt;
    return next;
}

}  // namespace tl
