#pragma once
// When a conversation has grown close enough to its model's context window to be compacted.
#include "services/compact/token_estimator.h"

namespace tl {

struct AiModel;

class AutoCompactor {
public:
    /// Room kept free for the reply: the model's maximum output, at most this many tokens.
    static constexpr qint64 kMaxOutputReserve = 20000;
    /// Further room kept free below the context window.
    static constexpr qint64 kBufferTokens = 13000;
    /// Environment variable that, holding an integer above 0, replaces the computed threshold.
    static constexpr const char *kThresholdEnvVar = "TL_AUTOCOMPACT_THRESHOLD_TOKENS";

    explicit AutoCompactor(TokenEstimator estimator = TokenEstimator());

    /// The estimated context size (tokens) at which the conversation is compacted.
    qint64 autoCompactThreshold(const AiModel &model) const;

    const TokenEstimator &estimator() const { return _estimator; }

private:
    TokenEstimator _estimator;
};

}  // namespace tl
