/*
 * Cuts a conversation back to just before one of its prompts, asks a prompt again when its answer
 * can be retried, and undoes the last rewind. Both cuts trim the shown messages, point the store's
 * active tail at the stored message before the prompt and publish the shorter list. restoreRewind
 * notes and restores files first, then passes their earlier bytes to rewindConversationTo, which
 * leaves them with the other replaced state in the session scope until redoRewind consumes it.
 * Methods that await copy the id and message list beforehand and check afterwards that the
 * controller still exists.
 */
#include "chat_session/cc_rewind.h"

#include <QFile>
#include <QPointer>

#include "chat_session/cc_chat_normalize.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "prompts/skills/skill_listing.h"
#include "services/state/session_scope.h"
#include "services/sync/session_store/session_store.h"
#include "utils/atomic_file.h"
#include "utils/file_history.h"
#include "utils/log.h"
#include "utils/xml.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tl {

QString textForResubmit(const Message &message) { return xml::typedTextOf(message.content().value_or(QString())); }

// A first line of 60 characters is shown whole; one of 61 becomes its first 60 plus the ellipsis.
QString rewindPreviewText(const Message &message) {
    const QString text = textForResubmit(message);
    if (text.isEmpty()) return QStringLiteral("(empty)");
    const QString first = text.section(u'\n', 0, 0);
    return first.size() > 60 ? first.left(60) + QStringLiteral("…") : first;
}

// Gives up without changing anything when the message is not on show, or when the store in use
// cannot load the session or does not hold the message. That is why the store is dealt with before
// the undo snapshot and the published state.
QCoro::Task<void> DurevudChatSessionController::rewindConversationTo(MessagePtr message, std::vector<FileBeforeRewind> filesBefore) {
    if (_disposed || !message) co_return;
    // The coroutine frame can outlive the controller while a load is awaited. After each co_await
    // `self` has to be tested first, because reading `_disposed` already needs a living object.
    QPointer<DurevudChatSessionController> self(this);
    const QString id = _conversationId;
    const QString uuid = message->uuid;
    // A copy, since publish replaces the state's list: it keeps the iterator `at` valid across the
    // await and later becomes the undo snapshot.
    const MessageList shown = _state.messages;
    const auto at = std::find_if(shown.begin(), shown.end(), [&](const MessagePtr &m) { return m->uuid == uuid; });
    if (at == shown.end()) co_return;
    // The prompt itself is left out: rewinding [q1, a1, q2, a2] to q2 leaves [q1, a1].
    MessageList prefix(shown.begin(), at);
    // The skill listing given with the rewound prompt goes with it; the next prompt lists again.
    while (!prefix.empty() && isSkillListingReminder(*prefix.back())) prefix.pop_back();

    std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
    std::shared_ptr<SessionScope> scope = _ref->services().sessionScope ? _ref->services().sessionScope(id) : nullptr;
    // Both values must be read before setActiveTail overwrites them. Two are needed because an
    // override that holds no uuid differs from having no override at all.
    const bool hadOverride = store && store->hasActiveTailOverride(id);
    const std::optional<QString> previousTail = store ? store->activeTailFor(id) : std::nullopt;
    const std::optional<PermissionMode> sessionMode = scope ? scope->permissionMode : std::nullopt;

    if (store && !id.isEmpty()) {
        MessageList stored;
        try {
            auto load = store->loadSession(id);
            stored = co_await std::move(load);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[chat] rewind could not read the transcript: ") + QString::fromUtf8(e.what()));
            co_return;
        }
        if (!self || _disposed) co_return;
        const auto found = std::find_if(stored.begin(), stored.end(), [&](const MessagePtr &m) { return m->uuid == uuid; });
        if (found == stored.end()) co_return;
        // With stored messages [a, b, c] and c as the target, the tail becomes b's uuid. A target
        // that comes first has no predecessor, so the override is set to nullopt, and
        // dereferencing found - 1 is avoided.
        store->setActiveTail(id, found == stored.begin() ? std::optional<QString>() : std::optional<QString>((*(found - 1))->uuid));
    }

    // Filled before the publish below, so that views asking canRedoRewind on the new state already
    // find the undo. A further rewind replaces this snapshot, so just one step can be undone.
    if (scope) {
        auto redo = std::make_shared<RedoRewind>();
        redo->messages = shown;
        redo->hadOverride = hadOverride;
        redo->previousTail = previousTail;
        redo->sessionMode = sessionMode;
        redo->modeBeforePlan = scope->prePlanMode;
        redo->files = std::move(filesBefore);
        scope->redoRewind = std::move(redo);
    }

    publish({.messages = prefix, .isBusy = false, .iterationDurations = IterationDurations{}, .clearPendingPermission = true,
             .clearStreaming = true});

    // A raw pointer into `message`; it stays valid across the await because the coroutine holds
    // `message` by value.
    const auto *user = message->as<UserMessage>();
    if (user && user->permissionMode && scope && _ref->services().permissionMode) {
        auto read = _readPermissionMode(id);
        const std::optional<PermissionMode> current = co_await std::move(read);
        if (!self || _disposed) co_return;
        // The session returns to the mode recorded on the prompt, and the signal goes out only if
        // that differs from the current mode. The mode being replaced is already in the snapshot.
        if (current != user->permissionMode) {
            scope->permissionMode = user->permissionMode;
            scope->prePlanMode.reset();
            Q_EMIT sessionModeRestored(scope->permissionMode);
        }
    }

    _restoreSnippedUuids(id);
    _restoreInvokedSkills(id);

    std::vector<ChatImageRef> refs = user && user->photoRefs ? *user->photoRefs : std::vector<ChatImageRef>{};
    std::vector<ChatFileRef> files = user && user->fileRefs ? *user->fileRefs : std::vector<ChatFileRef>{};
    _restoreComposer(textForResubmit(*message), std::move(refs), std::move(files));
}

namespace {

/// A prompt the user wrote, as opposed to the tool results and context the turn adds.
bool isAskedQuestion(const Message &m) {
    // User messages also carry tool results, meta text and compact summaries. If one of those
    // passed, the backward walk in retryAnswer would stop there instead of at the prompt.
    const auto *user = m.as<UserMessage>();
    return user && !user->isMeta && !user->toolCallId && !user->isVisibleInTranscriptOnly && !user->isCompactSummary;
}

}  // namespace

// Searches from the newest message, so the last assistant message decides and earlier ones are not
// considered. In [q1, a1] a marked a1 is returned; in [q1, a1, q2] the walk meets q2 first and
// yields nullptr.
std::shared_ptr<const AssistantMessage> DurevudChatSessionController::retryableAnswer() const {
    if (_disposed || _state.isBusy || _state.pendingPermission) return nullptr;
    for (auto it = _state.messages.rbegin(); it != _state.messages.rend(); ++it) {
        if (isAskedQuestion(**it)) return nullptr;
        if (const auto *answer = (*it)->as<AssistantMessage>()) {
            if (answerMarkOf(*answer).isEmpty()) return nullptr;
            return std::static_pointer_cast<const AssistantMessage>(*it);
        }
    }
    return nullptr;
}

// The uuid comes from the caller and may be out of date, so it must still name the answer that
// retryableAnswer gives at this moment. Nothing is changed before the question has been found and,
// with a store, located there too.
QCoro::Task<void> DurevudChatSessionController::retryAnswer(QString answerUuid) {
    const std::shared_ptr<const AssistantMessage> answer = retryableAnswer();
    if (!answer || answer->uuid != answerUuid || _dispatching) co_return;
    QPointer<DurevudChatSessionController> self(this);
    const QString id = _conversationId;
    const MessageList shown = _state.messages;
    auto at = std::find_if(shown.begin(), shown.end(), [&](const MessagePtr &m) { return m->uuid == answerUuid; });
    MessagePtr question;
    while (at != shown.begin()) {
        --at;
        if (isAskedQuestion(**at)) {
            question = *at;
            break;
        }
    }
    if (!question) co_return;
    // `at` now stands on the question, not on the answer, so the prefix ends just before the
    // question.
    MessageList prefix(shown.begin(), at);
    while (!prefix.empty() && isSkillListingReminder(*prefix.back())) prefix.pop_back();

    // The new question continues from where the old one was asked; the old exchange stays in
    // the file, off the active chain.
    if (std::shared_ptr<SessionStore> store = _ref->services().sessionStore; store && !id.isEmpty()) {
        MessageList stored;
        try {
            auto load = store->loadSession(id);
            stored = co_await std::move(load);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[chat] retry could not read the transcript: ") + QString::fromUtf8(e.what()));
            co_return;
        }
        if (!self || _disposed) co_return;
        const auto found = std::find_if(stored.begin(), stored.end(), [&](const MessagePtr &m) { return m->uuid == question->uuid; });
        if (found == stored.end()) co_return;
        store->setActiveTail(id, found == stored.begin() ? std::optional<QString>() : std::optional<QString>((*(found - 1))->uuid));
    }
    // The same pointer coming back proves more than an unchanged list: retryableAnswer also yields
    // nullptr once the controller is busy or waits for a permission. That is why the publish below
    // needs to reset neither.
    if (retryableAnswer() != answer || _dispatching) co_return;  // a turn started meanwhile
    publish({.messages = prefix, .clearError = true, .clearStreaming = true});
    _restoreSnippedUuids(id);

    // Cannot be null, because isAskedQuestion accepted this message.
    const auto *user = question->as<UserMessage>();
    ChatSendOptions options;
    options.refs = user->photoRefs.value_or(std::vector<ChatImageRef>{});
    options.files = user->fileRefs.value_or(std::vector<ChatFileRef>{});
    auto again = send(textForResubmit(*question), std::move(options));
    co_await std::move(again);
}

// Replaces whatever the composer had pending for this conversation. Empty text takes the pending
// input out instead of storing an empty one, which is how redoRewind clears the composer.
void DurevudChatSessionController::_restoreComposer(const QString &text, std::vector<ChatImageRef> refs,
                                                    std::vector<ChatFileRef> files) {
    _ref->setPendingRefs(_conversationId, std::move(refs));
    _ref->setPendingFiles(_conversationId, std::move(files));
    if (text.isEmpty())
        _ref->takePendingInput(_conversationId);
    else
        _ref->setPendingInput(_conversationId, PendingChatInput{text, {}, {}});
}

RewindOption rewindOptionFromString(const QString &text) {
    if (text == QLatin1String("conversation")) return RewindOption::conversation;
    if (text == QLatin1String("code")) return RewindOption::code;
    return RewindOption::both;
}

QCoro::Task<void> restoreRewind(DurevudChatSessionController *controller, std::shared_ptr<FileHistoryState> history,
                                MessagePtr target, RewindOption option) {
    if (!target) co_return;
    QPointer<DurevudChatSessionController> guard(controller);
    // Without a history there are no stats, so the option falls back to conversation, even when
    // `code` was asked for.
    const std::optional<DiffStats> stats = history ? fileHistoryGetDiffStats(*history, target->uuid) : std::nullopt;
    const RewindOption effective = stats && !stats->filesChanged.isEmpty() ? option : RewindOption::conversation;
    std::vector<FileBeforeRewind> filesBefore;
    if (effective != RewindOption::conversation && history) {
        // Has to run before fileHistoryRewind, which puts older contents in place; read
        // afterwards, the bytes could no longer undo anything.
        for (const QString &path : stats->filesChanged) filesBefore.push_back({path, readFileBytes(path)});
        try {
            auto files = fileHistoryRewind(*history, target->uuid);
            co_await std::move(files);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[chat] restoring files failed: ") + QString::fromUtf8(e.what()));
        }
    }
    // For `code` alone the collected bytes are dropped and no undo snapshot is written. The guard
    // matters because the controller may have gone while the files were being restored.
    if (effective != RewindOption::code && guard) {
        auto rewind = guard->rewindConversationTo(target, std::move(filesBefore));
        co_await std::move(rewind);
    }
}

namespace {

// Handles every file on its own: a failure is logged and the remaining files still get their turn.
// Missing bytes mean the file did not exist before the rewind, so it is removed if it exists now.
void putFilesBack(const std::vector<FileBeforeRewind> &files) {
    for (const FileBeforeRewind &file : files) {
        QString error;
        if (file.bytes) {
            if (!writeFileAtomic(file.path, *file.bytes, &error))
                logLine(QStringLiteral("[chat] undoing the rewind could not write ") + file.path + QStringLiteral(": ") + error);
        } else if (QFile::exists(file.path) && !QFile::remove(file.path)) {
            logLine(QStringLiteral("[chat] undoing the rewind could not remove ") + file.path);
        }
    }
}

}  // namespace

// The snapshot lives in the session scope and not in the controller, so the answer depends on the
// current conversation id.
bool DurevudChatSessionController::canRedoRewind() const {
    if (_disposed || !_ref->services().sessionScope) return false;
    std::shared_ptr<SessionScope> scope = _ref->services().sessionScope(_conversationId);
    return scope && scope->redoRewind;
}

// Never suspends, so unlike the rewind it takes no QPointer and has no checks between its steps.
QCoro::Task<void> DurevudChatSessionController::redoRewind() {
    if (_disposed) co_return;
    const QString id = _conversationId;
    std::shared_ptr<SessionScope> scope = _ref->services().sessionScope ? _ref->services().sessionScope(id) : nullptr;
    if (!scope || !scope->redoRewind) co_return;
    // This reference keeps the snapshot alive once the scope lets go of it; everything below reads
    // from it.
    const std::shared_ptr<const RedoRewind> redo = scope->redoRewind;
    // Gone before the restored state is published, so that views reading canRedoRewind on it
    // no longer offer the undo.
    scope->redoRewind.reset();
    if (std::shared_ptr<SessionStore> store = _ref->services().sessionStore) {
        // A former override comes back even when its value was nullopt; if there was none, the one
        // set by the rewind is cleared.
        if (redo->hadOverride)
            store->setActiveTail(id, redo->previousTail);
        else
            store->clearActiveTail(id);
    }
    publish({.messages = redo->messages, .isBusy = false, .iterationDurations = IterationDurations{},
             .clearPendingPermission = true, .clearStreaming = true});
    // Put back whether or not the rewind changed the mode, and assigned before the signal so that
    // listeners reading the scope see the restored values.
    scope->permissionMode = redo->sessionMode;
    scope->prePlanMode = redo->modeBeforePlan;
    Q_EMIT sessionModeRestored(scope->permissionMode);
    putFilesBack(redo->files);
    // The rewind had put the prompt into the composer; the prompt is back among the messages now,
    // so the composer is emptied.
    _restoreComposer(QString(), {}, {});
    _restoreSnippedUuids(id);
    _restoreInvokedSkills(id);
    co_return;
}

}  // namespace tl

#pragma GCC diagnostic pop
