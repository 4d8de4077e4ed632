#pragma once
// Prompt suggestions: after a completed turn, a guess of what the user will type next, shown
// above the input box. Cheap gates decide whether to ask the model at all, and filter rules
// throw away answers that do not look like something the user would type.
#include <QHash>
#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

#include "services/api/usage_snapshot.h"
#include "types/message.h"
#include "utils/abort_signal.h"

namespace tl {

struct PromptSuggestion {
    QString suggestionText;
    QString kind = QStringLiteral("user_intent");
    qint64 shownAt = 0;     // epoch ms when first shown, 0 until then
    qint64 acceptedAt = 0;  // epoch ms when adopted, 0 until then
    bool operator==(const PromptSuggestion &) const = default;

    PromptSuggestion copyWith(std::optional<qint64> shownAt = std::nullopt,
                              std::optional<qint64> acceptedAt = std::nullopt) const;
};

/// The current suggestion of every conversation, by conversation id.
class PromptSuggestionStore : public QObject {
    Q_OBJECT
public:
    std::optional<PromptSuggestion> suggestion(const QString &conversationId) const;
    void setSuggestion(const QString &conversationId, std::optional<PromptSuggestion> suggestion);

Q_SIGNALS:
    void suggestionChanged(const QString &conversationId);

private:
    QHash<QString, PromptSuggestion> _suggestions;
};

/// Asks the model for a suggestion: the history and the abort signal in, the trimmed text (none
/// when empty) out.
using PromptSuggestionRunner = std::function<QCoro::Task<std::optional<QString>>(MessageList history, AbortSignalPtr signal)>;

struct PromptSuggestionRequest {
    bool elicitationPending = false;
    bool enabled = true;
    MessageList history;
    bool lastResponseErrored = false;
    std::optional<UsageSnapshot> lastUsage;
    std::function<void(const QString &text)> deliver;
    bool permissionPending = false;
    bool planMode = false;
    PromptSuggestionRunner runner;
};

/// The outcome label ("early_conversation", "cache_cold", "filtered", "aborted", …), or none
/// when a suggestion was delivered.
QCoro::Task<std::optional<QString>> runPromptSuggestion(PromptSuggestionRequest request);

/// Whether a suggestion text is to be thrown away (meta text, labels, assistant voice, …).
bool shouldFilterSuggestion(const QString &text);
/// The name of the first filter rule that throws the text away, none when it passes.
std::optional<QString> suggestionFilterRule(const QString &text);

/// Aborts the running suggestion request, if any (the user is typing).
void abortPromptSuggestion();

/// The instructions of the suggestion request.
QString promptSuggestionInstructions();

}  // namespace tl
