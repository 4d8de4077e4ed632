/*
 * Keeps one conversation's chat state: it reads the stored transcript, pages it backwards, folds
 * live agent events into it and hands new lines to the store. State leaves through publishState,
 * which replaces the whole ChatState and emits stateChanged. Coroutines here are mostly started
 * without being awaited, so after a suspension they check a QPointer and the disposed flag before
 * touching members. A load generation counter and the dispatching flag decide whether a finished
 * read may still be shown. During a turn, onTurnEvent routes each event, partial text is saved on
 * a timer, and durations and budget are stamped on the final answer.
 */
#include "chat_session/cc_chat_session_controller.h"

#include <QPointer>
#include <QRegularExpression>

#include <qcoro/qcorosignal.h>

#include "chat_session/cc_chat_errors.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_transcript_writer.h"
#include "chat_session/cc_conversation_titler.h"
#include "chat_session/cc_hook_prompt_gate.h"
#include "chat_session/cc_rewind.h"
#include "chat_session/cc_session_store_repository.h"
#include "chat_session/cc_unresolved_tool_uses.h"
#include "feature_flags.h"
#include "query/ai_service.h"
#include "query/command_queue.h"
#include "services/state/session_scope.h"
#include "services/state/session_skill_state.h"
#include "services/sync/session_store/session_metadata_cache.h"
#include "services/sync/session_store/session_store.h"
#include "utils/abort_signal.h"
#include "utils/log.h"
#include "utils/messages.h"

// Designated initialisers name only the fields a change touches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tl {

namespace {

/// One line written straight to the session store, not waited for; a failure is dropped.
QCoro::Task<void> chatAppendToStoreQuietly(std::shared_ptr<SessionStore> store, QString id, MessagePtr message) {
    // The parameters are taken by value, so the coroutine frame keeps store and message alive
    // after the caller has returned.
    try {
        MessageList one;
        one.push_back(std::move(message));
        auto append = store->appendEntries(id, std::move(one));
        co_await std::move(append);
    } catch (...) {
    }
}

// Compares pointers, not contents: a message replaced by a copyWith copy no longer counts as
// contained, even if its text is the same.
bool chatContainsByIdentity(const MessageList &list, const MessagePtr &m) {
    return std::find(list.begin(), list.end(), m) != list.end();
}

/// A user prompt in the counting of thinking blocks: not a tool result, not meta, not queued.
bool chatIsUserPrompt(const Message &m) {
    const auto *u = m.as<UserMessage>();
    return u && !u->toolCallId && !u->isMeta && !u->isQueuedPrompt;
}

// Flattens content blocks to plain text: a text block "a" followed by an image becomes "a", a line
// break and "[Image]". Blocks of other types add nothing.
QString chatMcpDisplayText(const Json &blocks) {
    QString out;
    for (const Json &b : blocks) {
        // value() throws on anything that is not a JSON object, so stray strings or numbers in the
        // array are passed over first.
        if (!b.is_object()) continue;
        const std::string type = b.value("type", std::string());
        if (type == "image")
            out += QStringLiteral("[Image]\n");
        else if (type == "text")
            out += QString::fromStdString(b.value("text", std::string())) + u'\n';
    }
    while (!out.isEmpty() && out.back().isSpace()) out.chop(1);
    return out;
}

// A string is shown without its JSON quotes; every other value is dumped on one line.
QString chatJsonText(const Json &value) {
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    // The replace handler puts a substitute character where the bytes are not valid UTF-8; the
    // default handler would throw.
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and state

DurevudChatSessionController::DurevudChatSessionController(DurevudChatProviders *ref, QString conversationId, QObject *parent)
    : QObject(parent), _ref(ref), _conversationId(std::move(conversationId)) {
    // An empty id means there is nothing stored to read. The tasks below are not awaited: each
    // runs at once up to its first suspension and finishes later from the event loop.
    if (!_conversationId.isEmpty()) {
        _hydrateModel(_conversationId);
        // Raising the generation before a load makes the results of all earlier loads stale.
        ++_loadGeneration;
        _loadMessages(_conversationId, _loadGeneration);
        _initImageIndex(_conversationId);
    }
}

DurevudChatSessionController::~DurevudChatSessionController() {
    // QPointers to this object are cleared only once the QObject destructor runs, so until then
    // this flag is what tells resumed code to stop.
    _disposed = true;
    _settleHookPrompts();
}

void DurevudChatSessionController::dispose() {
    if (_disposed) return;
    // Set before the tokens are cancelled, so that whatever the cancelling sets off can no longer
    // publish a state.
    _disposed = true;
    if (_turnToken) _turnToken->cancel();
    if (_bashToken) _bashToken->cancel();
    _settleHookPrompts();
    // A waiting sub-agent is refused rather than left hanging; a held answer has no turn left.
    _asks.answerSubagent(false);
    _heldResume.reset();
    _answerInFlight = false;
    // With the disposed flag set, the waiting condition is false, so this releases a hold that is
    // still registered with the providers.
    _syncAnswerHold();
    // Wakes coroutines suspended in _untilLoaded; they see the disposed flag and return false
    // rather than wait for a load that will not report.
    Q_EMIT loadingEnded();
}

void DurevudChatSessionController::publishState(ChatState next) {
    if (_disposed) return;
    _state = std::move(next);
    // The providers learn about a changed answer hold before the listeners of stateChanged run.
    _syncAnswerHold();
    Q_EMIT stateChanged(_state);
}

void DurevudChatSessionController::_syncAnswerHold() {
    // Four things hold the conversation for an answer: a card on show, queued asks, an answer
    // being processed and a held resume. Code that changes one of them without publishing has to
    // call this method itself, as dispose does.
    const bool waiting = !_disposed && (_state.pendingPermission || !_asks.empty() || _answerInFlight || _heldResume);
    // Reports changes, not states: two publishes in a row with the same card make one
    // setAwaitingAnswer call.
    if (waiting == _holdingForAnswer || _conversationId.isEmpty()) return;
    _holdingForAnswer = waiting;
    _ref->setAwaitingAnswer(_conversationId, waiting);
}

qint64 DurevudChatSessionController::nowMs() const {
    // Timings here are differences between two readings, so both must come from the same clock;
    // replacing clockMs during a turn would distort them.
    if (_ref && _ref->services().clockMs) return _ref->services().clockMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------
// Loading and paging

QCoro::Task<void> DurevudChatSessionController::_loadMessages(QString conversationId, quint64 generation) {
    // A running dispatch owns the message list. Leaving here comes before the loading flag is set,
    // so no loadingEnded follows.
    if (_dispatching) co_return;
    // The controller may be destroyed while this coroutine is suspended, so self is tested after a
    // co_await before any member is used.
    QPointer<DurevudChatSessionController> self(this);
    _loading = true;
    // Lines that arrived while this load ran may have come after it read the file: it reads
    // again once it is done.
    struct LoadingReset {
        QPointer<DurevudChatSessionController> owner;
        // Runs on every way out below, early co_return and exceptions included, so the loading
        // flag cannot stay set. The flag is cleared before the signal, because _untilLoaded tests
        // it again when the signal wakes it.
        ~LoadingReset() {
            if (!owner) return;
            owner->_loading = false;
            Q_EMIT owner->loadingEnded();
            owner->_reloadIfMissed();
        }
    } loadingReset{self};
    publishState(ChatState());
    // Read after the blank state was published, so a reload starts from the default page size and
    // not from a limit that loadOlderMessages had raised.
    const int limit = _state.loadedLimit;
    try {
        std::shared_ptr<DurevudChatRepository> repository = _ref->services().repository;
        if (!repository)
            throw StateError(QStringLiteral("durevudChatRepositoryProvider read before sign-in (no SessionStore)."));
        // An answer that a crash cut off is written first, as the interrupted answer it was.
        if (const std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
            store && !_ref->activeTurns().contains(conversationId)) {
            // Skipped while the conversation has an active turn, whose partial text is still being
            // written. It has to finish before listMessages, or the recovered answer would be
            // absent from the list read below.
            auto recover = store->recoverPartialAnswer(conversationId);
            if (co_await std::move(recover)) logLine(QStringLiteral("[chat] kept the interrupted answer of ") + conversationId);
            if (!self || _disposed) co_return;
        }
        auto list = repository->listMessages(conversationId, limit);
        const MessageList raw = co_await std::move(list);
        if (!self || _disposed) co_return;
        // While the list was being read, a newer load or a turn may have taken over; publishing
        // now would put an older transcript over its messages.
        if (generation != _loadGeneration || _dispatching || _state.isBusy) co_return;
        const MessageList shown = filterUnresolvedToolUses(filterTranscriptView(raw));
        ChatState next;
        next.messages = shown;
        next.loadedLimit = limit;
        // Counts the raw lines, since the filters may hide some. With a limit of 50, 50 raw lines
        // of which 42 are shown still mean there may be more; comparing 42 with 50 would end
        // paging too early.
        next.hasMoreHistory = int(raw.size()) >= limit;
        publishState(std::move(next));

        std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
        // Comes after the publish, so the messages appear without waiting for the metadata read.
        if (std::shared_ptr<SessionMetadataCache> cache = store ? store->metadataCache() : nullptr) {
            auto read = cache->getById(conversationId);
            const std::optional<LogOption> meta = co_await std::move(read);
            if (!self || _disposed) co_return;
            if (meta && meta->personaId && !meta->personaId->isEmpty())
                _ref->selectPersona(conversationId, *meta->personaId, false);
        }
        // Neither restore is awaited: loadingEnded may be emitted while they are still reading the
        // session.
        _restoreSnippedUuids(conversationId);
        _restoreInvokedSkills(conversationId);
    } catch (const std::exception &e) {
        // A failure of a load that has been overtaken is dropped, so it cannot put an error on the
        // newer state.
        if (!self || _disposed || generation != _loadGeneration || _dispatching) co_return;
        // The message list stays empty from the blank state above, which is the condition under
        // which refreshIfIdle tries the load again.
        publish({.isBusy = false, .error = chatErrorOf(e), .isLoadingHistory = false});
    }
}

QCoro::Task<bool> DurevudChatSessionController::_untilLoaded() {
    QPointer<DurevudChatSessionController> self(this);
    // Another read may begin as one ends (lines that arrived meanwhile): each is waited for.
    while (self && !_disposed && _loading) co_await qCoro(this, &DurevudChatSessionController::loadingEnded);
    // False means the controller is gone or disposed, and the caller must not touch its members
    // any more.
    co_return self && !_disposed;
}

QCoro::Task<void> DurevudChatSessionController::_restoreSnippedUuids(QString conversationId) {
    QPointer<DurevudChatSessionController> self(this);
    try {
        // Members are read before the first suspension; the rest works on locals held by the
        // coroutine frame, so it does not depend on the controller still existing.
        std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
        if (!store || !_ref->services().aiService) co_return;
        auto resolve = _ref->services().aiService(conversationId);
        std::shared_ptr<AiService> service = co_await std::move(resolve);
        if (!service) co_return;
        // Reads the session without the page limit, because snip boundaries may lie before the
        // part of the transcript on show.
        auto load = store->loadSession(conversationId);
        const MessageList all = co_await std::move(load);
        const QSet<QString> snipped = SessionStore::collectSnippedUuids(all);
        // With no snips found, the service keeps the set it has; otherwise its set is replaced,
        // not merged.
        if (snipped.isEmpty()) co_return;
        service->snippedUuids() = snipped;
    } catch (...) {
    }
}

QCoro::Task<void> DurevudChatSessionController::_restoreInvokedSkills(QString conversationId) {
    try {
        std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
        if (!store) co_return;
        // The scope is fetched before the read suspends, so nothing after it needs the controller.
        std::shared_ptr<SessionScope> scope =
            _ref->services().sessionScope ? _ref->services().sessionScope(conversationId) : nullptr;
        auto load = store->loadSession(conversationId);
        const MessageList all = co_await std::move(load);
        if (scope && scope->skillState) SessionSkillState::restoreInvokedSkillsFromMessages(all, *scope->skillState);
    } catch (...) {
    }
}

QCoro::Task<void> DurevudChatSessionController::_hydrateModel(QString conversationId) {
    QPointer<DurevudChatSessionController> self(this);
    try {
        std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
        std::shared_ptr<SessionMetadataCache> cache = store ? store->metadataCache() : nullptr;
        if (!cache) co_return;
        auto read = cache->getById(conversationId);
        const std::optional<LogOption> meta = co_await std::move(read);
        if (!self || _disposed) co_return;
        // A conversation without a recorded model leaves the current choice alone.
        if (meta && meta->modelId && !meta->modelId->isEmpty() && _ref->services().hydrateModel)
            _ref->services().hydrateModel(conversationId, *meta->modelId);
    } catch (...) {
    }
}

QCoro::Task<void> DurevudChatSessionController::loadOlderMessages() {
    if (_dispatching || _state.isBusy || _state.isLoadingHistory || !_state.hasMoreHistory || _conversationId.isEmpty())
        co_return;
    QPointer<DurevudChatSessionController> self(this);
    // Paging does not raise the generation itself; it notes the current one, so that a full load
    // started meanwhile makes this page stale.
    const quint64 generation = _loadGeneration;
    const int oldLimit = _state.loadedLimit;
    // Published before the first suspension, so a second call during the read is turned away by
    // the check above.
    publish({.isLoadingHistory = true, .clearError = true});
    try {
        std::shared_ptr<DurevudChatRepository> repository = _ref->services().repository;
        if (!repository)
            throw StateError(QStringLiteral("durevudChatRepositoryProvider read before sign-in (no SessionStore)."));
        // Each step reads the whole tail again with a larger limit instead of fetching a slice.
        // With 120 stored lines and a limit of 50, the next read returns 100 of 100, so more is
        // assumed; the one after returns 120 of 150 and ends paging.
        auto list = repository->listMessages(_conversationId, oldLimit + 50);
        const MessageList raw = co_await std::move(list);
        if (!self || _disposed || generation != _loadGeneration || _dispatching) co_return;
        publish({.messages = filterUnresolvedToolUses(filterTranscriptView(raw)),
                 .loadedLimit = oldLimit + 50,
                 .hasMoreHistory = int(raw.size()) >= oldLimit + 50,
                 .isLoadingHistory = false});
    } catch (const std::exception &e) {
        if (!self || _disposed || generation != _loadGeneration || _dispatching) co_return;
        // loadedLimit is left as it was, so the next attempt asks for the same page again.
        publish({.error = chatErrorOf(e), .isLoadingHistory = false});
    }
}

QCoro::Task<void> DurevudChatSessionController::refreshIfIdle() {
    // Meant for a conversation that still shows nothing; a refresh turned away here is not
    // remembered, unlike one refused by reloadIfIdle.
    if (_disposed || _conversationId.isEmpty() || _dispatching || _loading || _state.isBusy || _state.pendingPermission ||
        !_state.messages.empty())
        co_return;
    ++_loadGeneration;
    auto load = _loadMessages(_conversationId, _loadGeneration);
    co_await std::move(load);
}

QCoro::Task<void> DurevudChatSessionController::reloadIfIdle() {
    if (_disposed || _conversationId.isEmpty()) co_return;
    // A reload that comes at a bad moment is noted rather than lost; _reloadIfMissed picks the
    // flag up later.
    if (_dispatching || _loading || _queueRunning || _state.isBusy || _state.pendingPermission) {
        _reloadMissed = true;
        co_return;
    }
    // Cleared before the load starts, not after it: lines that arrive during the load set the flag
    // again, and the end of that load then starts another.
    _reloadMissed = false;
    ++_loadGeneration;
    auto load = _loadMessages(_conversationId, _loadGeneration);
    co_await std::move(load);
}

void DurevudChatSessionController::_reloadIfMissed() {
    if (!_reloadMissed || _disposed) return;
    // After the turn's own bookkeeping (the flags its callers reset on the way out).
    QTimer::singleShot(0, this, [this] {
        // Tested again because another reload may have served the request, or the controller may
        // have been disposed, before the timer fired.
        if (!_reloadMissed || _disposed) return;
        // The pointer is passed as an argument, not captured: arguments are copied into the
        // coroutine frame, while captures would die with this temporary lambda at the end of the
        // statement.
        [](QPointer<DurevudChatSessionController> open) -> QCoro::Task<void> {
            if (open) co_await open->reloadIfIdle();
        }(QPointer<DurevudChatSessionController>(this));
    });
}

void DurevudChatSessionController::_markTurnActive() {
    if (!_disposed && !_conversationId.isEmpty()) _ref->markTurnActive(_conversationId);
}

void DurevudChatSessionController::_clearTurnActive() {
    // Goes before the turn stops counting as active, because _loadMessages recovers a partial
    // answer it finds for a conversation without an active turn and would keep it as interrupted.
    _dropPartialAnswer();
    if (!_disposed && !_conversationId.isEmpty()) _ref->clearTurnActive(_conversationId);
}

void DurevudChatSessionController::_keepPartialAnswerSoon() {
    if (_disposed || _conversationId.isEmpty() || !_ref->services().sessionStore) return;
    // The timer is created on first use and belongs to this object, so it cannot fire after the
    // controller is destroyed.
    if (!_partialAnswerTimer) {
        _partialAnswerTimer = new QTimer(this);
        _partialAnswerTimer->setSingleShot(true);
        _partialAnswerTimer->setInterval(200);
        connect(_partialAnswerTimer, &QTimer::timeout, this, [this] {
            // The text is read when the timer fires, so one save covers all the deltas that
            // arrived since it was started.
            const std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
            if (!_disposed && store && _state.streamingText && !_state.streamingText->isEmpty())
                store->savePartialAnswer(_conversationId, *_state.streamingText);
        });
    }
    // A running timer is not restarted, which makes this a throttle: deltas at 0, 50 and 190 ms
    // give one save at about 200 ms. Restarting it would put off the save for as long as text
    // keeps streaming.
    if (!_partialAnswerTimer->isActive()) _partialAnswerTimer->start();
}

void DurevudChatSessionController::keepPartialAnswerThroughExit() {
    if (_disposed || _conversationId.isEmpty()) return;
    const std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
    // Text of nothing but white space is not worth recovering, so an earlier saved partial is left
    // to the normal clean-up.
    if (!store || !_state.streamingText || _state.streamingText->trimmed().isEmpty()) return;
    if (_partialAnswerTimer) _partialAnswerTimer->stop();
    store->savePartialAnswer(_conversationId, *_state.streamingText);
    // From here on _dropPartialAnswer leaves the saved text in place, so winding down the turn on
    // exit does not delete what the next load should recover.
    _partialAnswerKeptForExit = true;
}

void DurevudChatSessionController::_dropPartialAnswer() {
    // Stopped first, even when the text is kept: a save still pending would otherwise write the
    // partial answer back after it was cleared.
    if (_partialAnswerTimer) _partialAnswerTimer->stop();
    if (_conversationId.isEmpty() || _partialAnswerKeptForExit) return;
    if (const std::shared_ptr<SessionStore> store = _ref->services().sessionStore) store->clearPartialAnswer(_conversationId);
}

// Just signals the tokens; the state is not changed here, so the conversation may still look busy
// when this returns.
void DurevudChatSessionController::cancelTurn() {
    if (_turnToken) _turnToken->cancel();
    if (_bashToken) _bashToken->cancel();
}

void DurevudChatSessionController::appendMessage(MessagePtr message) {
    if (_conversationId.isEmpty() || !message) return;
    MessageList next = _state.messages;
    // The line is added to a copy and published as a new list, so the change reaches listeners
    // through stateChanged; the write is started afterwards and not waited for.
    next.push_back(message);
    publish({.messages = next});
    _persistIncremental({message});
}

void DurevudChatSessionController::_persistIncremental(MessageList messages) {
    if (messages.empty() || _conversationId.isEmpty()) return;
    std::shared_ptr<DurevudChatRepository> repository = _ref->services().repository;
    // Without a repository the lines stay on screen but are not written.
    if (!repository) return;
    ChatTranscriptWriter::loggedWrite(repository->appendMessages(_conversationId, std::move(messages)));
}

Json DurevudChatSessionController::rejectPayload(const std::optional<QString> &reason) {
    // An empty reason counts as none and gives the text that tells the model to stop. With the
    // reason "use tabs", the message ends in "the user said:", a line break and "use tabs".
    const QString head = QStringLiteral(
        "The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file edit, "
        "the new_string was NOT written to the file). ");
    const QString message = reason && !reason->isEmpty()
                                ? head + QStringLiteral("To tell you how to proceed, the user said:\n") + *reason
                                : head + QStringLiteral("STOP what you are doing and wait for the user to tell you how to proceed.");
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = "UserCancelled";
    j["message"] = toStd(message);
    return j;
}

// ---------------------------------------------------------------------------------------------
// Turn timing, budget and titles

void DurevudChatSessionController::_startTurnTiming() {
    _thinkingStartMs.reset();
    // Thinking blocks are numbered from 1 within a turn; _annotateIterationDurations counts them
    // the same way, and the two must agree.
    _thinkingCounter = 0;
    _turnStartMs = nowMs();
    _waitingMs = 0;
    _waitStartMs.reset();
}

void DurevudChatSessionController::_resetTurnTiming() {
    // Clears the turn and waiting clocks but leaves the thinking counter, which later annotation
    // may still rely on.
    _turnStartMs.reset();
    _waitingMs = 0;
    _waitStartMs.reset();
}

IterationDurations DurevudChatSessionController::_consumeIterDuration(const IterationDurations &current) {
    // With no thinking open there is nothing to measure, and the map comes back unchanged.
    if (!_thinkingStartMs || _thinkingCounter == 0) return current;
    IterationDurations next = current;
    // The first duration recorded for a number stands; a later close does not overwrite it.
    if (!next.count(_thinkingCounter)) next[_thinkingCounter] = std::chrono::milliseconds(nowMs() - *_thinkingStartMs);
    _thinkingStartMs.reset();
    return next;
}

void DurevudChatSessionController::_annotateIterationDurations(MessageList &list, const MessageList &before) {
    // Rebuilds the numbering from the list itself. After a prompt, an answer with two thinking
    // blocks followed by one with a single block get the numbers 1 and 3, because a message takes
    // the number of its first block.
    int counter = 0;
    std::vector<std::optional<int>> numbers(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        // A real prompt starts the count again; tool results and meta notes do not, since they
        // fall inside the same turn.
        if (chatIsUserPrompt(*list[i])) counter = 0;
        if (const auto *a = list[i]->as<AssistantMessage>())
            for (const ContentBlock &b : a->contentBlocks)
                if (b.as<ThinkingBlock>()) {
                    ++counter;
                    if (!numbers[i]) numbers[i] = counter;
                }
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto *a = list[i]->as<AssistantMessage>();
        // Messages from before this turn are left alone, because their numbers could match
        // durations that belong to the current one.
        if (!a || a->iterationDurationMs || !numbers[i] || chatContainsByIdentity(before, list[i])) continue;
        const auto it = _state.iterationDurations.find(*numbers[i]);
        if (it == _state.iterationDurations.end()) continue;
        // Messages are shared with published states, so the slot gets a stamped copy instead of
        // the object being changed.
        list[i] = std::make_shared<AssistantMessage>(a->copyWith({.iterationDurationMs = it->second.count()}));
    }
}

std::shared_ptr<const AssistantMessage> DurevudChatSessionController::_applyTurnDuration(MessageList &list,
                                                                                         const MessageList &before) {
    if (!_turnStartMs) return nullptr;
    // A wait that is still open when the turn ends is closed here, or the time spent on the user's
    // answer would count as work.
    if (_waitStartMs) {
        _waitingMs += nowMs() - *_waitStartMs;
        _waitStartMs.reset();
    }
    // Time spent waiting for permission is taken off: a turn of 100000 ms with 60000 ms of waiting
    // worked 40000 ms and is stamped; with 75000 ms of waiting it worked 25000 ms and is not.
    const qint64 worked = nowMs() - *_turnStartMs - _waitingMs;
    // The clock is used up even when no stamp follows, so a second call for the same turn returns
    // null.
    _turnStartMs.reset();
    _waitingMs = 0;
    if (worked <= 30000) return nullptr;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const auto *a = (*it)->as<AssistantMessage>();
        if (!a) continue;
        if (chatContainsByIdentity(before, *it)) return nullptr;  // this turn gave no answer of its own
        auto stamped = std::make_shared<AssistantMessage>(a->copyWith({.turnDurationMs = worked}));
        *it = stamped;
        return stamped;
    }
    return nullptr;
}

std::shared_ptr<const AssistantMessage> DurevudChatSessionController::_applyTurnBudget(MessageList &list,
                                                                                       const MessageList &before,
                                                                                       AiService &service) {
    const std::optional<qint64> budget = service.turnBudget;
    // An absent, zero or negative budget means the turn had none, and no message is stamped.
    if (!budget || *budget <= 0) return nullptr;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const auto *a = (*it)->as<AssistantMessage>();
        if (!a) continue;
        // The newest answer is older than this turn, so the turn produced none and the figures
        // must not land on an earlier one.
        if (chatContainsByIdentity(before, *it)) return nullptr;
        auto stamped = std::make_shared<AssistantMessage>(a->copyWith({.budgetTokens = service.turnOutputTokens(),
                                                                       .budgetLimit = *budget,
                                                                       .budgetNudges = qint64(service.budgetContinuationCount)}));
        *it = stamped;
        return stamped;
    }
    return nullptr;
}

std::shared_ptr<const AssistantMessage> DurevudChatSessionController::lastAssistant(const MessageList &list) {
    // The cast shares ownership with the list entry, so the result outlives the list; as() has
    // already confirmed the type.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->as<AssistantMessage>()) return std::static_pointer_cast<const AssistantMessage>(*it);
    return nullptr;
}

QString DurevudChatSessionController::_firstAssistantReply(const MessageList &list, std::size_t from) {
    // The caller chooses where to start, so replies from earlier turns can be left out. Answers
    // without text, such as those that merely call tools, are passed over.
    for (std::size_t i = from; i < list.size(); ++i)
        if (const auto *a = list[i]->as<AssistantMessage>()) {
            const QString text = a->content().value_or(QString()).trimmed();
            if (!text.isEmpty()) return text;
        }
    return QString();
}

QCoro::Task<void> DurevudChatSessionController::_maybeAutoRename(QPointer<DurevudChatProviders> ref, QString reply,
                                                                 QString conversationId, QString text) {
    try {
        // Works on its arguments alone, not on the controller, so a title can still be set after
        // the conversation's controller is gone; the QPointer covers the providers disappearing.
        if (!ref || !ref->services().conversationTitle || !ref->services().titler) co_return;
        if (text.trimmed().isEmpty()) co_return;
        // Whether the conversation still has no title of its own. A list read again during the
        // turn (a sync, the backend coming back) shows the title the store derives from this very
        // prompt, which is none of its own either.
        const auto untitled = [&]() -> QCoro::Task<bool> {
            // The lambda refers to its surroundings by reference. That holds because it and the
            // captured values live in the outer coroutine frame, which awaits each call at once.
            auto find = ref->services().conversationTitle(conversationId);
            const std::optional<QString> title = co_await std::move(find);
            // No title entry at all counts as not untitled, so a conversation that cannot be
            // looked up is not renamed.
            if (!ref || !title) co_return false;
            const QString current = title->trimmed();
            // Placeholder names count as untitled: the first literal has to match whole, the
            // second is a prefix, so "会话 3" qualifies too.
            co_return current.isEmpty() || current == QStringLiteral("新对话") || current.startsWith(QStringLiteral("会话 ")) ||
                current == SessionStore::promptTitle(text);
        };
        if (!co_await untitled()) co_return;
        std::shared_ptr<ConversationTitler> titler = ref->services().titler;
        auto generate = titler->generate(reply, conversationId, text);
        const std::optional<QString> generated = co_await std::move(generate);
        // An empty result from the titler leaves the present title in place.
        if (!ref || !generated || generated->trimmed().isEmpty()) co_return;
        // The user may have named it while the title was being made (the model may take seconds):
        // the user's name stays.
        if (!co_await untitled()) co_return;
        auto rename = ref->services().renameConversation(conversationId, *generated);
        co_await std::move(rename);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] automatic title failed: ") + QString::fromUtf8(e.what()));
    }
}

// ---------------------------------------------------------------------------------------------
// Live agent events

std::optional<qint64> DurevudChatSessionController::_liveBudgetLimit(const AiService *service) {
    if (!service || !service->turnBudget || *service->turnBudget < 1) return std::nullopt;
    return service->turnBudget;
}

std::optional<qint64> DurevudChatSessionController::_liveBudgetTokens(const AiService *service) {
    // Tokens are reported only together with a limit, so the two live budget values are both set
    // or both empty.
    if (!_liveBudgetLimit(service)) return std::nullopt;
    return service->turnOutputTokens();
}

void DurevudChatSessionController::onTurnEvent(const AgentEvent &event, const std::shared_ptr<MessageList> &working,
                                               const std::shared_ptr<AiService> &service) {
    if (_disposed) return;
    // This event publishes and stores its own message and leaves lastEvent as it was.
    if (const auto *system = std::get_if<AgentSystemMessageEvent>(&event)) {
        _handleSystemMessageEvent(*system);
        return;
    }
    if (const auto *snip = std::get_if<AgentSnipBoundaryEvent>(&event)) {
        _persistSnipBoundary(*snip);
        // Entries were removed from the context, so the shown list is replaced by the working one
        // instead of being extended.
        publish({.messages = *working, .lastEvent = event, .clearStreaming = true});
        return;
    }
    if (std::holds_alternative<AgentCompactDoneEvent>(event)) {
        publish({.messages = *working, .lastEvent = event, .clearStreaming = true});
        return;
    }
    if (const auto *ask = std::get_if<AgentPermissionAskEvent>(&event)) {
        // The ask goes with the working list, in which the tool call that it concerns is looked
        // up.
        _enqueueAsk(*ask, *working);
        return;
    }
    if (std::holds_alternative<AgentAssistantMessageEvent>(event)) {
        // The turn's context attachments stand before its answer in the conversation; they
        // arrive without an event of their own, so they are written ahead of the answer (the
        // store skips the ones it already holds).
        MessageList attachments;
        for (const MessagePtr &m : *working)
            if (m->as<AttachmentMessage>()) attachments.push_back(m);
        _persistIncremental(std::move(attachments));
    }
    // Must come first: it publishes the new streamed text that the save timer reads, and for a
    // finished answer it hands the message to the repository before the partial copy is dropped.
    // Dropping first would leave a moment with neither.
    _applyLiveEvent(event);
    if (std::holds_alternative<AgentTextDeltaEvent>(event)) _keepPartialAnswerSoon();
    else if (std::holds_alternative<AgentAssistantMessageEvent>(event)) _dropPartialAnswer();
    // A second publish, because _applyLiveEvent stays silent when an event changes nothing in the
    // draft, while lastEvent and the budget figures must still go out.
    publish({.lastEvent = event,
             .liveBudgetTokens = _liveBudgetTokens(service.get()),
             .liveBudgetLimit = _liveBudgetLimit(service.get())});
}

void DurevudChatSessionController::_applyLiveEvent(const AgentEvent &event) {
    // The handlers below change this copy and raise its flags; the result goes out in one publish,
    // so listeners do not see a half-applied event.
    LiveDraft draft{.messages = _state.messages,
                    .durations = _state.iterationDurations,
                    .thinking = _state.streamingThinking,
                    .streamed = _state.streamingText,
                    .hooks = _state.activeHookLabels};

    if (const auto *e = std::get_if<AgentUserInputEvent>(&event)) {
        _liveAppend(draft, e->message);
    } else if (const auto *e = std::get_if<AgentMetaMessageEvent>(&event)) {
        _liveAppend(draft, e->message);
    } else if (const auto *e = std::get_if<AgentHookBlockEvent>(&event)) {
        auto note = std::make_shared<UserMessage>(QStringLiteral("[") + e->hookName + QStringLiteral("]: ") + e->reason);
        // Marked as meta so that the hook's note is not taken for a user prompt, which would
        // restart the numbering of thinking blocks.
        note->isMeta = true;
        _liveAppend(draft, note);
    } else if (const auto *e = std::get_if<AgentToolResultMessageEvent>(&event)) {
        _liveToolResultMessage(draft, e->message);
    } else if (const auto *e = std::get_if<AgentAssistantMessageEvent>(&event)) {
        _liveAssistantMessage(draft, e->message);
    } else if (const auto *e = std::get_if<AgentToolCallEvent>(&event)) {
        _liveCloseThinking(draft);
        // No output means the call is running; the result event below passes the text and ends it.
        _liveToolCallState(draft, e->call.id, std::nullopt);
    } else if (const auto *e = std::get_if<AgentToolResultEvent>(&event)) {
        _liveToolCallState(draft, e->toolCallId, formatToolOutput(e->result));
    } else if (const auto *e = std::get_if<AgentReasoningDeltaEvent>(&event)) {
        if (!_thinkingStartMs) _thinkingStartMs = nowMs();
        // Counts once per stretch of thinking, on its first delta, while the shown text is still
        // empty. The text is emptied when an answer arrives or an iteration starts, so the next
        // delta opens a new number.
        if (!draft.thinking || draft.thinking->isEmpty()) ++_thinkingCounter;
        draft.thinking = draft.thinking.value_or(QString()) + e->text;
        draft.touched = true;
    } else if (const auto *e = std::get_if<AgentTextDeltaEvent>(&event)) {
        _liveCloseThinking(draft);
        draft.streamed = draft.streamed.value_or(QString()) + e->text;
        draft.touched = true;
    } else if (const auto *e = std::get_if<AgentIterationStartEvent>(&event)) {
        _liveIterationStart(draft, e->transition);
    } else if (std::holds_alternative<AgentThinkingEvent>(event)) {
        _liveCloseThinking(draft);
    } else if (const auto *e = std::get_if<AgentHookProgressEvent>(&event)) {
        // A hook event without an outcome is a start, one with an outcome is the end. removeOne
        // takes off a single entry, so of two running hooks with the same label one stays listed.
        if (!e->outcome)
            draft.hooks.append(e->label);
        else
            draft.hooks.removeOne(e->label);
        draft.touched = true;
    }

    // Events that changed nothing cause no publish here.
    if (!draft.listChanged && !draft.touched && !draft.durationsChanged) return;
    publish({.messages = std::move(draft.messages),
             .iterationDurations = std::move(draft.durations),
             .streamingThinking = std::move(draft.thinking),
             .streamingText = std::move(draft.streamed),
             .activeHookLabels = std::move(draft.hooks)});
}

void DurevudChatSessionController::_liveAppend(LiveDraft &draft, const MessagePtr &message) {
    draft.messages.push_back(message);
    // Appending to the live list also stores the message, so a handler that uses this must not
    // persist it again.
    _persistIncremental({message});
    draft.listChanged = true;
}

// A tool result already shown (the same call id) is not shown twice.
void DurevudChatSessionController::_liveToolResultMessage(LiveDraft &draft, const MessagePtr &message) {
    if (!message) return;
    // A duplicate is neither shown nor written a second time. A result without a call id cannot be
    // compared and is appended.
    if (const auto *result = message->as<UserMessage>(); result && result->toolCallId)
        for (const MessagePtr &m : draft.messages)
            if (const auto *u = m->as<UserMessage>(); u && u->toolCallId == result->toolCallId) return;
    _liveAppend(draft, message);
}

// The finished answer replaces the streamed text; it carries the thinking time of its iteration.
void DurevudChatSessionController::_liveAssistantMessage(LiveDraft &draft, MessagePtr message) {
    // Closing the thinking first puts its duration into the draft, where the lookup below finds
    // it.
    _liveCloseThinking(draft);
    if (const auto *a = message ? message->as<AssistantMessage>() : nullptr) {
        const auto it = draft.durations.find(_thinkingCounter);
        // A duration the message already carries takes precedence over the one measured here.
        if (it != draft.durations.end() && !a->iterationDurationMs)
            message = std::make_shared<AssistantMessage>(a->copyWith({.iterationDurationMs = it->second.count()}));
    }
    if (message) _liveAppend(draft, message);
    // Cleared even when the message is null, so streamed text does not stay on screen after its
    // answer has ended.
    draft.streamed.reset();
    draft.thinking.reset();
    draft.touched = true;
}

namespace {
int lastAssistantIndex(const MessageList &messages) {
    for (int i = int(messages.size()) - 1; i >= 0; --i)
        if (messages[std::size_t(i)]->as<AssistantMessage>()) return i;
    return -1;
}
}  // namespace

void DurevudChatSessionController::_liveToolCallState(LiveDraft &draft, const QString &callId,
                                                      const std::optional<QString> &output) {
    // Looks at the newest assistant message alone; a call that belongs to an earlier one is left
    // unchanged.
    const int i = lastAssistantIndex(draft.messages);
    if (i < 0) return;
    const auto *old = draft.messages[std::size_t(i)]->as<AssistantMessage>();
    // Published states still share the old message, so the running mark and the output go onto a
    // copy.
    auto next = std::make_shared<AssistantMessage>(*old);
    // Returns true on a match so that the loops below stop after changing one block.
    auto mark = [&](ContentBlock &b) {
        const auto *use = b.as<ToolUseBlock>();
        if (!use || use->toolCallId != callId) return false;
        ToolUseBlock updated = *use;
        if (output) updated.output = *output;
        updated.isRunning = !output;
        b = updated;
        return true;
    };
    // A call starts at its first block of that id and finishes at its last.
    if (output) {
        for (auto it = next->contentBlocks.rbegin(); it != next->contentBlocks.rend(); ++it)
            if (mark(*it)) break;
    } else {
        for (ContentBlock &b : next->contentBlocks)
            if (mark(b)) break;
    }
    // This affects the live list only; unlike _liveAppend it stores nothing.
    draft.messages[std::size_t(i)] = next;
    draft.listChanged = true;
}

// A retried iteration (more output tokens, a blocking Stop hook) takes back the answer it
// replaces, with that answer's thinking times.
void DurevudChatSessionController::_liveIterationStart(LiveDraft &draft, std::optional<LoopContinue> transition) {
    // Any other transition keeps the previous answer and merely clears the streamed text and
    // thinking.
    if (transition == LoopContinue::MaxOutputTokensEscalate || transition == LoopContinue::StopHookBlocking) {
        const int i = lastAssistantIndex(draft.messages);
        if (i >= 0) {
            int thinkingBlocks = 0;
            for (const ContentBlock &b : draft.messages[std::size_t(i)]->as<AssistantMessage>()->contentBlocks)
                if (b.as<ThinkingBlock>()) ++thinkingBlocks;
            if (thinkingBlocks > 0) {
                // With the counter at 3 and two thinking blocks in the withdrawn answer, numbers 2
                // and 3 are erased and the counter falls back to 1, so the retry is numbered from
                // 2 again. Keeping the old entries would give the retry the withdrawn times.
                for (int k = _thinkingCounter - thinkingBlocks + 1; k <= _thinkingCounter; ++k) draft.durations.erase(k);
                draft.durationsChanged = true;
                _thinkingCounter -= thinkingBlocks;
                _thinkingStartMs.reset();
            }
            // Everything after the withdrawn answer goes too, such as its tool results, which
            // would otherwise refer to calls no longer shown.
            draft.messages.erase(draft.messages.begin() + i, draft.messages.end());
            draft.listChanged = true;
        }
    }
    draft.streamed.reset();
    draft.thinking.reset();
    draft.touched = true;
}

void DurevudChatSessionController::_liveCloseThinking(LiveDraft &draft) {
    // Several events may close the same thinking; without a running clock the call does nothing,
    // so handlers can call it freely.
    if (!_thinkingStartMs || _thinkingCounter <= 0) return;
    if (!draft.durations.count(_thinkingCounter)) {
        // Thinking that began at 1000 and is closed at 3500 is recorded as 2500 ms under the
        // current number.
        draft.durations[_thinkingCounter] = std::chrono::milliseconds(nowMs() - *_thinkingStartMs);
        draft.durationsChanged = true;
    }
    _thinkingStartMs.reset();
}

void DurevudChatSessionController::_handleSystemMessageEvent(const AgentSystemMessageEvent &event) {
    if (_disposed || _conversationId.isEmpty() || !event.message) return;
    MessageList next = _state.messages;
    next.push_back(event.message);
    publish({.messages = next});
    if (std::shared_ptr<SessionStore> store = _ref->services().sessionStore) {
        // Goes straight to the store and not through the repository used by _persistIncremental.
        chatAppendToStoreQuietly(store, _conversationId, event.message);
    }
}

void DurevudChatSessionController::_persistSnipBoundary(const AgentSnipBoundaryEvent &event) {
    if (_disposed || _conversationId.isEmpty()) return;
    std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
    if (!store) return;
    // The boundary is written as a line of its own with the removed ids, so the snip is not held
    // in memory alone.
    auto boundary = std::make_shared<SystemMessage>(SystemSubtype::snipBoundary);
    const int n = int(event.removedUuids.size());
    // One removed entry reads "Context snipped (1 entry)", three read "Context snipped (3
    // entries)".
    boundary->content = QStringLiteral("Context snipped (%1 %2)").arg(n).arg(n == 1 ? QStringLiteral("entry") : QStringLiteral("entries"));
    boundary->isMeta = true;
    boundary->snipMetadata = SnipMetadata{event.removedUuids, event.reason};
    chatAppendToStoreQuietly(store, _conversationId, boundary);
}

std::optional<ToolCall> DurevudChatSessionController::_findToolCall(const MessageList &messages, const QString &toolCallId) {
    // Searches from the newest message back, so if an id occurs in several messages, the latest
    // one wins.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const auto *a = (*it)->as<AssistantMessage>();
        if (!a) continue;
        if (const auto calls = a->toolCalls())
            for (const ToolCall &call : *calls)
                if (call.id == toolCallId) return call;
    }
    return std::nullopt;
}

void DurevudChatSessionController::_enqueueAsk(const AgentPermissionAskEvent &event, const MessageList &messages) {
    const std::optional<ToolCall> call = _findToolCall(messages, event.toolCallId);
    // When the call is not found, the card is still made, without arguments, so the ask is not
    // lost.
    PendingPermissionPtr pending = pendingCardOf(event, call ? std::optional<QString>(call->arguments) : std::nullopt);
    _asks.push(pending);
    // The waiting clock starts with the first card. Asks that arrive while one is on show belong
    // to the same wait, and restarting the clock would count part of it as work.
    if (!_state.pendingPermission) _waitStartMs = nowMs();
    // A card already on show stays there; the new one waits in the queue.
    publish({.lastEvent = AgentEvent(event), .pendingPermission = _state.pendingPermission ? _state.pendingPermission : pending});
}

QString DurevudChatSessionController::formatToolOutput(const Json &result) {
    // An empty object or any other kind of value gives an empty string, which still marks the call
    // as finished, because it is an output all the same.
    if (!result.is_object() || result.empty()) return QString();
    // An absent key and an explicit null are treated alike, so "null" is not printed as text.
    auto textOf = [&](const char *key) -> std::optional<QString> {
        const auto it = result.find(key);
        if (it == result.end() || it->is_null()) return std::nullopt;
        return chatJsonText(*it);
    };
    QStringList parts;
    const auto stdoutText = textOf("stdout");
    const auto stderrText = textOf("stderr");
    const auto outputText = textOf("output");
    const auto errorText = textOf("error");
    std::optional<QString> contentText;
    if (const auto it = result.find("content"); it != result.end()) contentText = _contentAsDisplayText(*it);
    if (stdoutText && !stdoutText->isEmpty()) parts << *stdoutText;
    if (stderrText && !stderrText->isEmpty()) parts << QStringLiteral("STDERR:\n") + *stderrText;
    if (outputText && !outputText->isEmpty()) parts << *outputText;
    if (contentText && !contentText->isEmpty()) parts << *contentText;
    if (errorText && !errorText->isEmpty()) parts << QStringLiteral("ERROR:\n") + *errorText;
    // The known fields come out in a fixed order, parted by blank lines: stdout "ok" with stderr
    // "warn" gives "ok", a blank line, "STDERR:" and "warn".
    if (!parts.isEmpty()) return parts.join(QStringLiteral("\n\n"));
    // Reached when none of the known fields has text; then every key is listed, so {"ok": true}
    // reads "ok: true".
    QStringList lines;
    for (auto it = result.begin(); it != result.end(); ++it)
        lines << QString::fromStdString(it.key()) + QStringLiteral(": ") + chatJsonText(it.value());
    return lines.join(u'\n');
}

std::optional<QString> DurevudChatSessionController::_contentAsDisplayText(const Json &content) {
    if (content.is_string()) return QString::fromStdString(content.get<std::string>());
    if (content.is_array()) return chatMcpDisplayText(content);
    // Content of another kind gives no text here, so if nothing else was found, formatToolOutput
    // lists it under its key as JSON.
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Composer attachments

QCoro::Task<void> DurevudChatSessionController::_initImageIndex(QString conversationId) {
    QPointer<DurevudChatSessionController> self(this);
    try {
        std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
        if (!store) co_return;
        // Reads the whole session, because images numbered in older pages count as well and the
        // shown messages may not include them.
        auto load = store->loadSession(conversationId);
        const MessageList all = co_await std::move(load);
        if (!self || _disposed) co_return;
        int highest = 0;
        for (const MessagePtr &m : all)
            if (const auto *u = m->as<UserMessage>(); u && u->photoRefs)
                for (const ChatImageRef &r : *u->photoRefs) highest = std::max(highest, r.index);
        // An image numbered meanwhile keeps its number; the next one never repeats it.
        _nextImageNumber = std::max(_nextImageNumber, highest + 1);
    } catch (...) {
    }
}

int DurevudChatSessionController::_nextImageIndex(const std::vector<ChatImageRef> &pending) {
    // Zero means the stored session has not been read yet, or there was none to read; the number
    // is then worked out from the shown messages and the pending images.
    if (_nextImageNumber == 0) {
        int highest = 0;
        for (const MessagePtr &m : _state.messages)
            if (const auto *u = m->as<UserMessage>(); u && u->photoRefs)
                for (const ChatImageRef &r : *u->photoRefs) highest = std::max(highest, r.index);
        for (const ChatImageRef &r : pending) highest = std::max(highest, r.index);
        _nextImageNumber = highest + 1;
    }
    // If the highest number found is 4, this returns 5 and leaves 6. Should _initImageIndex later
    // find a 9 in the store, the next number is 10.
    return _nextImageNumber++;
}

ChatImageRef DurevudChatSessionController::addRef(ChatImageRef ref) {
    std::vector<ChatImageRef> pending = _ref->pendingRefs(_conversationId);
    // An index below 1 asks for a new number; a reference that already has one keeps it.
    if (ref.index < 1) ref.index = _nextImageIndex(pending);
    // The index identifies a pending image: adding the same one again changes nothing and raises
    // no token insert.
    for (const ChatImageRef &p : pending)
        if (p.index == ref.index) return ref;
    pending.push_back(ref);
    // The list is stored before the insert is raised, so whoever reacts to it finds the new
    // reference there.
    _ref->setPendingRefs(_conversationId, std::move(pending));
    _ref->raiseImageTokenInsert();
    return ref;
}

void DurevudChatSessionController::addFile(ChatFileRef ref) {
    std::vector<ChatFileRef> pending = _ref->pendingFiles(_conversationId);
    // Files have no number of their own; their position in this list identifies them, and
    // removeFile works by it.
    pending.push_back(std::move(ref));
    _ref->setPendingFiles(_conversationId, std::move(pending));
    _ref->raiseFileTokenInsert();
}

void DurevudChatSessionController::removeRef(int index) {
    std::vector<ChatImageRef> pending = _ref->pendingRefs(_conversationId);
    for (std::size_t i = 0; i < pending.size(); ++i)
        if (pending[i].index == index) {
            pending.erase(pending.begin() + std::ptrdiff_t(i));
            _ref->setPendingRefs(_conversationId, std::move(pending));
            // The image is chosen by its number, but its token is removed by position: with 3, 5
            // and 7 pending, removing 5 passes on position 1. An unknown number changes nothing.
            _ref->setPendingImageTokenRemove(int(i));
            return;
        }
}

void DurevudChatSessionController::removeFile(int position) {
    std::vector<ChatFileRef> pending = _ref->pendingFiles(_conversationId);
    // A position outside the list is ignored, which also covers an empty list; erasing there would
    // be undefined behaviour.
    if (position < 0 || position >= int(pending.size())) return;
    pending.erase(pending.begin() + position);
    _ref->setPendingFiles(_conversationId, std::move(pending));
    _ref->setPendingFileTokenRemove(position);
}

}  // namespace tl

#pragma GCC diagnostic pop
