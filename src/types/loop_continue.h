#pragma once
// Why the turn loop runs another iteration.
#include <QString>

namespace tl {

enum class LoopContinue {
    NextTurn,                 // tool results were appended
    ReactiveCompactRetry,     // the prompt was too long and the conversation was compacted
    MaxOutputTokensEscalate,  // a length stop, retried with the larger output cap
    MaxOutputTokensRecovery,  // a length stop, answered with a recovery message
    StopHookBlocking,         // a PostSampling or Stop hook blocked
    TokenBudgetContinuation,  // the token budget asked to go on
};

/// The kind's name ("NextTurn", ...).
QString loopContinueName(LoopContinue kind);

}  // namespace tl
