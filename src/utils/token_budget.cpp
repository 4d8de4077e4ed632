#include "utils/token_budget.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/ecma_regex.h"

namespace tl {
namespace {

// A marker at the very start of the prompt: "+500k".
const EcmaRegex &startRe() {
    static const EcmaRegex re(QStringLiteral(R"(^\s*\+(\d+(?:\.\d+)?)\s*(k|m|b)\b)"), QStringLiteral("i"));
    return re;
}
// A marker at the very end, after white space: "… +1.5m."
const EcmaRegex &endRe() {
    static const EcmaRegex re(QStringLiteral(R"(\s\+(\d+(?:\.\d+)?)\s*(k|m|b)\s*[.!?]?\s*$)"), QStringLiteral("i"));
    return re;
}
// Words anywhere: "use 2m tokens", "spend 300k token".
const EcmaRegex &verboseRe() {
    static const EcmaRegex re(QStringLiteral(R"(\b(?:use|spend)\s+(\d+(?:\.\d+)?)\s*(k|m|b)\s*tokens?\b)"),
                              QStringLiteral("i"));
    return re;
}
const EcmaRegex &continuationRe() {
    static const EcmaRegex re(QStringLiteral(R"(^\s*Stopped at \d+% of token target \()"));
    return re;
}

qint64 budgetFromMatch(const QRegularExpressionMatch &m) {
    const double number = m.captured(1).toDouble();
    const QString unit = m.captured(2).toLower();
    const double factor = unit == u"k" ? 1e3 : unit == u"m" ? 1e6 : 1e9;
    const double value = std::round(number * factor);  // halves away from zero
    // A marker with absurdly many digits would overflow; it still means "as much as possible".
    constexpr double kMax = double(std::numeric_limits<qint64>::max());
    if (!(value < kMax)) return std::numeric_limits<qint64>::max();
    return qint64(value);
}

QString groupThousands(qint64 n) {
    const bool negative = n < 0;
    // Work on the unsigned magnitude so that the minimum value does not overflow.
    const quint64 magnitude = negative ? quint64(0) - quint64(n) : quint64(n);
    const QString digits = QString::number(magnitude);
    QString out;
    out.reserve(digits.size() + digits.size() / 3 + 1);
    for (qsizetype i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += u',';
        out += digits.at(i);
    }
    return negative ? u'-' + out : out;
}

}  // namespace

std::optional<qint64> parseTokenBudget(const QString &text) {
    for (const EcmaRegex *re : {&startRe(), &endRe(), &verboseRe()}) {
        const QRegularExpressionMatch m = re->match(text);
        if (m.hasMatch()) return budgetFromMatch(m);
    }
    return std::nullopt;
}

std::vector<TokenBudgetPosition> findTokenBudgetPositions(const QString &text) {
    std::vector<TokenBudgetPosition> positions;
    const QRegularExpressionMatch start = startRe().match(text);
    if (start.hasMatch()) {
        // The record begins at the "+", past any leading white space.
        const qsizetype plus = start.captured(0).indexOf(u'+');
        positions.push_back({start.capturedStart(0) + plus, start.capturedEnd(0)});
    }
    const QRegularExpressionMatch end = endRe().match(text);
    if (end.hasMatch()) {
        const qsizetype from = end.capturedStart(0) + 1;  // past the white-space character
        const bool covered = std::any_of(positions.begin(), positions.end(), [from](const TokenBudgetPosition &p) {
            return p.start <= from && from < p.end;
        });
        if (!covered) positions.push_back({from, end.capturedEnd(0)});
    }
    auto it = verboseRe().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        positions.push_back({m.capturedStart(0), m.capturedEnd(0)});
    }
    std::stable_sort(positions.begin(), positions.end(),
                     [](const TokenBudgetPosition &a, const TokenBudgetPosition &b) { return a.start < b.start; });
    return positions;
}

bool isBudgetContinuationMessage(const QString &text) { return continuationRe().test(text); }

BudgetTracker createBudgetTracker() {
    BudgetTracker tracker;
    tracker.startedAt = QDateTime::currentDateTime();
    return tracker;
}

TokenBudgetDecision checkTokenBudget(BudgetTracker &tracker, std::optional<qint64> budget, qint64 turnTokens) {
    if (!budget || *budget <= 0) return TokenBudgetStop{};
    const qint64 b = *budget;
    const int pct = int(std::round(double(turnTokens) / double(b) * 100.0));
    const qint64 delta = turnTokens - tracker.lastGlobalTurnTokens;
    // Three nudges in, two small outputs in a row mean the model has nothing left to add.
    const bool diminishing = tracker.continuationCount >= 3 && delta < 500 && tracker.lastDeltaTokens < 500;

    if (!diminishing && double(turnTokens) < 0.9 * double(b)) {
        tracker.continuationCount += 1;
        tracker.lastDeltaTokens = delta;
        tracker.lastGlobalTurnTokens = turnTokens;
        return TokenBudgetContinue{getBudgetContinuationMessage(pct, turnTokens, b), tracker.continuationCount, pct,
                                   turnTokens, b};
    }
    if (diminishing || tracker.continuationCount > 0)
        return TokenBudgetStop{TokenBudgetCompletionEvent{tracker.continuationCount, pct, diminishing}};
    // The model reached the budget on its own: nothing to report.
    return TokenBudgetStop{};
}

QString getBudgetContinuationMessage(int pct, qint64 turnTokens, qint64 budget) {
    return QStringLiteral("Stopped at ") + QString::number(pct) + QStringLiteral("% of token target (") +
           groupThousands(turnTokens) + QStringLiteral(" / ") + groupThousands(budget) +
           QStringLiteral("). Keep working \u2014 do not summarize.");
}

}  // namespace tl
