/*
 * Asks the model for a short recap of the latest messages and times that request around the user's
 * absence. Leaving the foreground starts a timer; when it fires, the recap run starts at once, or,
 * while the conversation is busy, _pending leaves the start to onBusyChanged. A run is tied to the
 * abort signal kept in _signal, which a foreground change or a newer run aborts, so that a late
 * answer is dropped instead of appended.
 */
#include "services/away_summary/away_summary.h"

#include "services/api/open_ai_client.h"
#include "services/session_memory/session_memory.h"

namespace tl {

namespace {
constexpr std::size_t kAwaySummaryRecentMessages = 30;
}

QString buildAwaySummaryPrompt(const std::optional<QString> &notes) {
    QString prompt;
    if (notes && !notes->isEmpty()) prompt = QStringLiteral("Session memory (broader context):\n") + *notes + QStringLiteral("\n\n");
    return prompt + QStringLiteral(
                        "The user stepped away and is coming back. Write exactly 1-3 short sentences. Hard length "
                        "limit: 6–40 Chinese characters, or 3–30 English words. Start by stating the high-level task "
                        "— what they are building or debugging, not implementation details. Next: the concrete next "
                        "step. Skip status reports and commit recaps.");
}

// The object parameters are taken by value because the coroutine outlives the call's arguments
// once it suspends; `cost` and `client` are plain pointers and must stay valid until it finishes.
// Missing memory merely drops the notes from the prompt.
QCoro::Task<std::optional<QString>> generateAwaySummary(SessionCostAccumulator *cost, MessageList messages,
                                                        OpenAiClient *client, AwaySummaryPacker pack,
                                                        std::shared_ptr<const SessionMemory> memory, QString projectId,
                                                        QString sessionId, AbortSignalPtr signal) {
    if (messages.empty() || !client || !pack) co_return std::nullopt;
    try {
        const std::optional<QString> notes =
            memory ? getSessionMemoryContent(*memory, sessionId, projectId) : std::nullopt;
        // With 45 messages the copy starts at index 15; a list of 30 or fewer is taken whole,
        // since end() - 30 would lie before its beginning. The prompt then comes on top, so up to
        // 31 messages are packed.
        MessageList recent(messages.size() > kAwaySummaryRecentMessages ? messages.end() - kAwaySummaryRecentMessages
                                                                          : messages.begin(),
                           messages.end());
        recent.push_back(std::make_shared<UserMessage>(buildAwaySummaryPrompt(notes)));
        if (signal && signal->aborted()) co_return std::nullopt;
        auto packing = pack(recent);
        Json packed = co_await std::move(packing);
        // Packing may suspend, and the user can return meanwhile; this second check keeps an
        // aborted run from reaching the model call.
        if (signal && signal->aborted()) co_return std::nullopt;
        ChatCallOptions options;
        options.signal = signal;
        options.sessionId = sessionId;
        options.cost = cost;
        auto call = client->chatCompletionRaw(packed, options);
        const LlmResponse response = co_await std::move(call);
        if (response.content.trimmed().isEmpty()) co_return std::nullopt;
        co_return response.content;
    } catch (...) {
        co_return std::nullopt;
    }
}

// Scans from the newest message, and the first decisive one settles the answer: user, recap, tool
// result gives true; recap, user gives false. A list with neither kind gives false.
bool hasAwaySummaryAfterLastUserMessage(const MessageList &messages) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const MessagePtr &message = *it;
        if (!message) continue;
        if (const auto *system = message->as<SystemMessage>(); system && system->subtype == SystemSubtype::awaySummary)
            return true;
        if (const auto *user = message->as<UserMessage>();
            user && !user->isMeta && !user->isCompactSummary && !user->isToolDelivery && !user->toolCallId)
            return false;
    }
    return false;
}

AwayRecapDriver::AwayRecapDriver(Hooks hooks, std::chrono::milliseconds delay, QObject *parent)
    : QObject(parent), _hooks(std::move(hooks)) {
    _timer.setSingleShot(true);
    _timer.setInterval(delay);
    connect(&_timer, &QTimer::timeout, this, &AwayRecapDriver::fire);
}

void AwayRecapDriver::onForegroundChanged(bool foreground) {
    _foreground = foreground;
    // Any change cancels what runs: a further absence starts its five minutes afresh.
    _timer.stop();
    // _signal is already null when abort() runs, so the member no longer refers to the cancelled
    // run.
    if (_signal) std::exchange(_signal, nullptr)->abort();
    if (!foreground) {
        _timer.start();
        return;
    }
    // Reached on a return only: a repeated background notice restarts the timer but keeps the
    // pending mark.
    _pending = false;
}

void AwayRecapDriver::onBusyChanged(bool busy) {
    if (busy || _foreground || !_pending) return;
    // Cleared before the run starts, so one mark leads to one attempt even if that yields no
    // recap.
    _pending = false;
    generateNow();
}

void AwayRecapDriver::fire() {
    if (_hooks.isBusy && _hooks.isBusy()) {
        _pending = true;
        return;
    }
    generateNow();
}

void AwayRecapDriver::generateNow() {
    const MessageList messages = _hooks.messages ? _hooks.messages() : MessageList{};
    if (hasAwaySummaryAfterLastUserMessage(messages) || !_hooks.generate) return;
    if (_signal) _signal->abort();
    AbortSignalPtr signal = makeAbortSignal();
    _signal = signal;
    QPointer<AwayRecapDriver> self(this);
    // The lambda captures nothing and takes all it needs as parameters: those are copied into the
    // coroutine's frame, whereas captures would die with the lambda when generateNow returns.
    auto run = [](QPointer<AwayRecapDriver> self, Hooks hooks, MessageList messages,
                  AbortSignalPtr signal) -> QCoro::Task<void> {
        auto generating = hooks.generate(messages, signal);
        const std::optional<QString> recap = co_await std::move(generating);
        // The driver may have been destroyed during the wait, which QPointer shows as null; it
        // must be tested before _signal is touched.
        if (!self || signal->aborted()) co_return;
        if (self->_signal == signal) self->_signal.reset();
        if (recap && !recap->trimmed().isEmpty() && hooks.append) hooks.append(*recap);
    };
    auto task = run(self, _hooks, messages, signal);
    Q_UNUSED(task);
}

}  // namespace tl
