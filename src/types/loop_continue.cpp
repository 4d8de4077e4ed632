/*
 * Maps each reason for another turn-loop iteration to its enumerator's spelling.
 */
#include "types/loop_continue.h"

namespace tl {

QString loopContinueName(LoopContinue kind) {
    switch (kind) {
    case LoopContinue::NextTurn: return QStringLiteral("NextTurn");
    case LoopContinue::ReactiveCompactRetry: return QStringLiteral("ReactiveCompactRetry");
    case LoopContinue::MaxOutputTokensEscalate: return QStringLiteral("MaxOutputTokensEscalate");
    case LoopContinue::MaxOutputTokensRecovery: return QStringLiteral("MaxOutputTokensRecovery");
    case LoopContinue::StopHookBlocking: return QStringLiteral("StopHookBlocking");
    case LoopContinue::TokenBudgetContinuation: return QStringLiteral("TokenBudgetContinuation");
    }
    // Reached just for a value outside the enumeration; without a default case, compilers can warn
    // when a new enumerator lacks its name.
    return QString();
}

}  // namespace tl
