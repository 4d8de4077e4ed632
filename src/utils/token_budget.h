#pragma once
// Output-token budgets a user asks for in the prompt ("+500k", "use 2m tokens"), and the rule
// that keeps the turn loop going until the model has spent most of the budget.
#include <QDateTime>
#include <QString>

#include <optional>
#include <variant>
#include <vector>

namespace tl {

/// A budget marker in a text, as UTF-16 offsets [start, end).
struct TokenBudgetPosition {
    qsizetype start = 0;
    qsizetype end = 0;
    bool operator==(const TokenBudgetPosition &) const = default;
};

/// The budget in tokens the prompt asks for, or nothing when it carries no marker.
std::optional<qint64> parseTokenBudget(const QString &text);
/// Every budget marker in the text, sorted by start.
std::vector<TokenBudgetPosition> findTokenBudgetPositions(const QString &text);
/// Whether a text is one of the nudges written by getBudgetContinuationMessage.
bool isBudgetContinuationMessage(const QString &text);

/// Continuation state of one turn.
struct BudgetTracker {
    int continuationCount = 0;
    /// Output tokens produced between the two most recent checks that granted a continuation.
    qint64 lastDeltaTokens = 0;
    /// The turn's output tokens at the most recent granted continuation.
    qint64 lastGlobalTurnTokens = 0;
    QDateTime startedAt;
    bool operator==(const BudgetTracker &) const = default;
};

BudgetTracker createBudgetTracker();

struct TokenBudgetContinue {
    QString nudgeMessage;
    int continuationCount = 0;  // the tracker's count after this continuation
    int pct = 0;
    qint64 turnTokens = 0;
    qint64 budget = 0;
    bool operator==(const TokenBudgetContinue &) const = default;
};

struct TokenBudgetCompletionEvent {
    int continuationCount = 0;  // continuations granted before the stop
    int pct = 0;
    bool diminishingReturns = false;
    bool operator==(const TokenBudgetCompletionEvent &) const = default;
};

struct TokenBudgetStop {
    /// Present when the budget shaped the turn (continuations were made or returns diminished).
    std::optional<TokenBudgetCompletionEvent> completionEvent;
    bool operator==(const TokenBudgetStop &) const = default;
};

using TokenBudgetDecision = std::variant<TokenBudgetContinue, TokenBudgetStop>;

/// Decides, when the model ended its answer, whether the loop should nudge it to go on.
/// Updates the tracker when it grants a continuation.
TokenBudgetDecision checkTokenBudget(BudgetTracker &tracker, std::optional<qint64> budget, qint64 turnTokens);

/// "Stopped at 42% of token target (42,000 / 100,000). Keep working — do not summarize."
QString getBudgetContinuationMessage(int pct, qint64 turnTokens, qint64 budget);

}  // namespace tl
