#pragma once
// When to remind the model that it may snip old context: each time the conversation has grown
// by another step of tokens since the last reminder (or since the anchor was reset).
#include "services/compact/token_estimator.h"
#include "types/message.h"

namespace tl {

class SnipNudgeState {
public:
    static constexpr qint64 kDefaultStepTokens = 10000;
    static constexpr int kDefaultCharsPerToken = 4;

    explicit SnipNudgeState(qint64 stepTokens = kDefaultStepTokens, int charsPerToken = kDefaultCharsPerToken,
                            qint64 anchor = 0);

    /// True when the messages' estimate exceeds the anchor by at least one step; the anchor then
    /// moves to the estimate, so the next reminder waits for another step.
    bool shouldNudgeForSnips(const MessageList &messages);
    /// Sets the anchor to the messages' estimate (after a snip or a compaction).
    void resetAnchor(const MessageList &messages);

    qint64 anchor() const { return _anchor; }
    qint64 stepTokens() const { return _stepTokens; }
    qint64 estimate(const MessageList &messages) const { return _estimator.estimateMessages(messages); }

private:
    qint64 _stepTokens;
    TokenEstimator _estimator;
    qint64 _anchor;
};

}  // namespace tl
