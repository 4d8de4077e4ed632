/*
 * Predicts the user's next input with one model call and decides whether the answer may be shown.
 * runPromptSuggestion checks the conversation's state, runs the request, and passes the text
 * through suggestionFilterRule before delivering it. The running request's abort signal sits in
 * one process-wide slot, through which abortPromptSuggestion reaches it. PromptSuggestionStore
 * separately holds at most one suggestion per conversation.
 */
#include "services/prompt_suggestion/prompt_suggestion.h"

#include <QRegularExpression>

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace tl {

namespace {

// The one request that typing can still cancel.
AbortSignalPtr &activeSuggestionSignal() {
    static AbortSignalPtr signal;
    return signal;
}

bool isCjkRune(char32_t c) {
    // CJK ideographs with Extension A, Japanese kana and Hangul syllables.
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3040 && c <= 0x30FF) ||
           (c >= 0xAC00 && c <= 0xD7AF);
}

int cjkCount(const QString &text) {
    int count = 0;
    for (char32_t c : text.toUcs4())
        if (isCjkRune(c)) ++count;
    return count;
}

// The unqualified class name of the error ("LlmHttpException").
QString suggestionErrorTypeName(const std::exception &error) {
    // Through a reference to a polymorphic class, typeid gives the thrown type, not
    // std::exception.
    const char *mangled = typeid(error).name();
    int status = 0;
    char *demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // The demangled buffer comes from malloc, so it is copied here and then freed; when demangling
    // fails, the raw name is used.
    QString name = QString::fromLatin1(status == 0 && demangled ? demangled : mangled);
    std::free(demangled);
    // For "tl::LlmHttpException" the last "::" is at 2, so the name starts at 4.
    const qsizetype colon = name.lastIndexOf(QLatin1String("::"));
    return colon >= 0 ? name.mid(colon + 2) : name;
}

}  // namespace

PromptSuggestion PromptSuggestion::copyWith(std::optional<qint64> shown, std::optional<qint64> accepted) const {
    PromptSuggestion copy = *this;
    copy.kind = QStringLiteral("user_intent");
    // An absent time keeps the old one, so a copy cannot clear a time.
    if (shown) copy.shownAt = *shown;
    if (accepted) copy.acceptedAt = *accepted;
    return copy;
}

std::optional<PromptSuggestion> PromptSuggestionStore::suggestion(const QString &conversationId) const {
    const auto it = _suggestions.constFind(conversationId);
    if (it == _suggestions.constEnd()) return std::nullopt;
    return *it;
}

void PromptSuggestionStore::setSuggestion(const QString &conversationId, std::optional<PromptSuggestion> suggestion) {
    if (suggestion) _suggestions.insert(conversationId, *suggestion);
    else _suggestions.remove(conversationId);
    // Emitted on every call, even when the suggestion is unchanged or there was none to remove.
    Q_EMIT suggestionChanged(conversationId);
}

// Gives the name of the first rule that rejects the text, or none when it passes, so the order
// decides which name is reported. Only the word count uses the trimmed text: " done" misses the
// first rule and ends as "tooFewWords".
std::optional<QString> suggestionFilterRule(const QString &text) {
    const QString lower = text.toLower();
    const QString trimmed = text.trimmed();
    static const QRegularExpression whitespace(QStringLiteral("\\s+"));
    const qsizetype words = trimmed.isEmpty() ? 0 : trimmed.split(whitespace).size();

    if (lower == QLatin1String("done")) return QStringLiteral("done");

    static const QRegularExpression silent(QStringLiteral("\\bsilence is\\b|\\bstay(s|ing)? silent\\b"));
    static const QRegularExpression onlySilence(QStringLiteral("^\\W*silence\\W*$"));
    if (lower == QLatin1String("nothing found") || lower == QLatin1String("nothing found.") ||
        lower.startsWith(QLatin1String("nothing to suggest")) || lower.startsWith(QLatin1String("no suggestion")) ||
        silent.match(lower).hasMatch() || onlySilence.match(lower).hasMatch())
        return QStringLiteral("metaText");

    static const QRegularExpression wrapped(QStringLiteral("^\\(.*\\)$|^\\[.*\\]$"));
    if (wrapped.match(text).hasMatch()) return QStringLiteral("metaWrapped");

    for (const char *prefix : {"api error:", "prompt is too long", "request timed out", "invalid api key", "image was too large"})
        if (lower.startsWith(QLatin1String(prefix))) return QStringLiteral("errorMessage");

    static const QRegularExpression label(QStringLiteral("^\\w+:\\s"));
    if (label.match(text).hasMatch()) return QStringLiteral("prefixedLabel");

    // Text written without spaces counts as one word, so "继续" passes by its two CJK characters.
    // Slash commands and the listed words pass too, but "push." does not, as the match is exact
    // apart from case.
    if (words < 2) {
        static const QStringList allowed = {"yes",  "yeah", "yep",    "yea",    "yup",      "sure",  "ok",
                                            "okay", "push", "commit", "deploy", "stop",     "continue",
                                            "check", "exit", "quit",  "no"};
        const bool ok = text.startsWith(u'/') || allowed.contains(lower) || cjkCount(text) >= 2;
        if (!ok) return QStringLiteral("tooFewWords");
    }
    // Twelve words still pass. The length limit below counts UTF-16 units, so 99 is the longest
    // accepted.
    if (words > 12) return QStringLiteral("tooManyWords");
    if (text.size() >= 100) return QStringLiteral("tooLong");

    // Needs whitespace and a capital after the mark: "Run it. Then push" is rejected, "bump to
    // v1.2 now" is not.
    static const QRegularExpression sentences(QStringLiteral("[.!?]\\s+[A-Z]"));
    if (sentences.match(text).hasMatch()) return QStringLiteral("multipleSentences");

    static const QRegularExpression formatting(QStringLiteral("[\\n*]|\\*\\*"));
    if (formatting.match(text).hasMatch()) return QStringLiteral("hasFormatting");

    // These count anywhere in the text, while the openings below count only at its start.
    for (const char *phrase : {"thanks", "thank you", "looks good", "sounds good", "that works", "that worked",
                               "that's all", "nice", "great", "perfect", "makes sense", "awesome", "excellent"})
        if (lower.contains(QLatin1String(phrase))) return QStringLiteral("evaluative");

    for (const char *opening : {"let me", "i'll", "i've", "i'm", "i can", "i would", "i think", "i notice", "here's",
                                "here is", "here are", "that's", "this is", "this will", "you can", "you should",
                                "you could", "sure,", "of course", "certainly"})
        if (lower.startsWith(QLatin1String(opening))) return QStringLiteral("zazovaVoice");

    return std::nullopt;
}

bool shouldFilterSuggestion(const QString &text) { return suggestionFilterRule(text).has_value(); }

void abortPromptSuggestion() {
    // The slot is emptied before aborting, so a second call does nothing.
    AbortSignalPtr signal = std::exchange(activeSuggestionSignal(), nullptr);
    if (signal) signal->abort();
}

// Returns none once a suggestion has passed, otherwise the reason there is none. The request is
// taken by value so that its history outlives the suspension.
QCoro::Task<std::optional<QString>> runPromptSuggestion(PromptSuggestionRequest request) {
    int assistants = 0;
    for (const MessagePtr &message : request.history)
        if (message && message->as<AssistantMessage>()) ++assistants;
    if (assistants < 2) co_return QStringLiteral("early_conversation");
    if (request.lastResponseErrored) co_return QStringLiteral("last_response_error");
    // The sum must exceed the limit: 6000 + 3000 + 1000 goes on, one token more stops. Without
    // usage figures the check is skipped.
    if (request.lastUsage && request.lastUsage->inputTokens + request.lastUsage->cacheCreationInputTokens +
                                     request.lastUsage->outputTokens >
                                 10000)
        co_return QStringLiteral("cache_cold");
    if (!request.enabled) co_return QStringLiteral("disabled");
    if (request.permissionPending) co_return QStringLiteral("pending_permission");
    if (request.elicitationPending) co_return QStringLiteral("elicitation_active");
    if (request.planMode) co_return QStringLiteral("plan_mode");
    if (!request.runner) co_return QStringLiteral("no_suggestion");

    AbortSignalPtr signal = makeAbortSignal();
    // Stored before the runner starts, so an abort can reach it during the wait; the local copy is
    // still needed for the checks afterwards.
    activeSuggestionSignal() = signal;
    std::optional<QString> text;
    std::optional<QString> failure;
    try {
        auto run = request.runner(request.history, signal);
        text = co_await std::move(run);
    } catch (const std::exception &error) {
        // Recorded instead of returned, so the slot is also released after an error.
        failure = QStringLiteral("error(") + suggestionErrorTypeName(error) + QStringLiteral(")");
    } catch (...) {
        failure = QStringLiteral("error(unknown)");
    }
    // A newer run may have put its own signal here meanwhile, and clearing that would make it
    // impossible to cancel.
    if (activeSuggestionSignal() == signal) activeSuggestionSignal().reset();
    if (failure) co_return failure;
    // Text that arrives despite an abort is dropped. A runner that throws on abort is reported as
    // an error instead, because failure is tested first.
    if (signal->aborted()) co_return QStringLiteral("aborted");
    if (!text || text->isEmpty()) co_return QStringLiteral("no_suggestion");
    if (shouldFilterSuggestion(*text)) co_return QStringLiteral("filtered");
    if (request.deliver) request.deliver(*text);
    co_return std::nullopt;
}

// The wording mirrors several filter rules, such as the 12-word limit and the ban on evaluative
// phrases, so change them together. An empty reply is a valid answer and becomes "no_suggestion".
QString promptSuggestionInstructions() {
    return QStringLiteral(
        "[SUGGESTION MODE: Suggest what the user might naturally type next into the app.]\n"
        "\n"
        "Predict what THE USER would type next in this conversation — not what you think should be done.\n"
        "\n"
        "Be specific: \"run the tests\" beats \"continue\"; name the file, command or change when the conversation "
        "makes it clear.\n"
        "\n"
        "NEVER suggest:\n"
        "- Evaluative phrases (\"looks good\", \"thanks\")\n"
        "- Questions\n"
        "- Phrases in the assistant's voice (\"Let me…\", \"I'll…\", \"Here's…\")\n"
        "- New ideas the user did not ask about\n"
        "- Several sentences\n"
        "\n"
        "If the next step is not obvious from what the user said, reply with nothing at all.\n"
        "\n"
        "Format: 2 to 12 words, matching the user's style. Reply with the suggestion only — no quotes, no "
        "explanation.");
}

}  // namespace tl
