/*
 * Compares the conversation's estimated size with an anchor that moves only when a reminder fires
 * or resetAnchor runs: from anchor 0 with default steps, 10000 tokens fires, 19999 then does not.
 */
#include "services/compact/snip_nudge_state.h"

namespace tl {

SnipNudgeState::SnipNudgeState(qint64 stepTokens, int charsPerToken, qint64 anchor)
    : _stepTokens(stepTokens), _estimator(charsPerToken), _anchor(anchor) {}

bool SnipNudgeState::shouldNudgeForSnips(const MessageList &messages) {
    const qint64 tokens = estimate(messages);
    if (tokens - _anchor < _stepTokens) return false;
    _anchor = tokens;
    return true;
}

void SnipNudgeState::resetAnchor(const MessageList &messages) { _anchor = estimate(messages); }

}  // namespace tl
