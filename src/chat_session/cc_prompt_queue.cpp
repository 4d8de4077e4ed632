// The session controller's prompt queue and bash-mode turns: input that arrives while a turn
// runs waits in the conversation's command queue and runs once the conversation is idle (all
// waiting prompts as one turn, all task notifications as another, slash and "!" commands one
// by one); "!" commands run in the project's shell without a model call.
#include <QPointer>

#include "chat_session/cc_bash_turn.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_session_store_repository.h"
#include "query/ai_service.h"
#include "query/command_queue.h"
#include "services/state/session_scope.h"
#include "utils/abort_signal.h"
#include "utils/file_history.h"
#include "utils/log.h"
#include "utils/shell/shell_cwd_store.h"
#include "utils/shell/shell_history.h"
#include "utils/shell/shell_mode_runner.h"
#include "utils/xml.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tl {

namespace {

/// The file-history snapshot of a message, so that rewinding to it restores files; not waited for.
QCoro::Task<void> queueSnapshotFiles(std::shared_ptr<SessionScope> scope, QString uuid) {
    // A conversation without a scope or file history has nothing to snapshot. Failures are caught
    // and logged here because the caller does not await the task and so would not see them.
    if (!scope || !scope->fileHistory) co_return;
    try {
        auto snapshot = fileHistoryMakeSnapshot(*scope->fileHistory, uuid);
        co_await std::move(snapshot);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] file snapshot failed: ") + QString::fromUtf8(e.what()));
    }
}

// A TlError carries its message as a QString; other exceptions offer only the bytes of what(),
// read as UTF-8.
QString queueErrorText(const std::exception &e) {
    if (const auto *error = dynamic_cast<const TlError *>(&e)) return error->message();
    return QString::fromUtf8(e.what());
}

/// Clears a flag of a controller on every way out of a coroutine, unless the controller is gone.
struct QueueFlagReset {
    // `flag` points into the controller itself, while the coroutine frame holding this guard can
    // outlive the controller. The QPointer turns null when the controller is destroyed, and then
    // the flag is not written.
    QPointer<DurevudChatSessionController> owner;
    bool *flag;
    ~QueueFlagReset() {
        if (owner) *flag = false;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Queueing

void queueTaskNotification(DurevudChatProviders &chats, const QString &conversationId, const QString &text) {
    if (chats.isDisposed() || conversationId.isEmpty() || !chats.services().sessionScope) return;
    std::shared_ptr<SessionScope> scope = chats.services().sessionScope(conversationId);
    if (!scope || !scope->commandQueue) return;
    QueuedCommand notification;
    notification.mode = CommandMode::taskNotification;
    notification.value = text;
    notification.priority = QueuePriority::later;
    notification.isMeta = true;
    // Queued before the kick below, since the processor returns at once when it finds the queue
    // empty.
    scope->commandQueue->enqueuePendingNotification(notification);
    // A conversation that is not open runs it with its next turn.
    if (chats.hasController(conversationId))
        if (DurevudChatSessionController *controller = chats.controller(conversationId)) controller->kickQueueProcessor();
}

// Builds the complete message now, with its attachments, persona, device and permission mode, and
// queues it for _sendBatchedPrompts. The mode is the one read at this moment, so the message
// records what held when the prompt was entered, not when it runs.
QCoro::Task<void> DurevudChatSessionController::_enqueuePrompt(std::vector<ChatImageRef> refs, QString text,
                                                               std::vector<ChatFileRef> files,
                                                               std::optional<QString> originDeviceId,
                                                               std::optional<QString> originDeviceName) {
    QPointer<DurevudChatSessionController> self(this);
    const QString id = _conversationId;
    std::optional<PermissionMode> mode;
    if (_ref->services().permissionMode) {
        auto read = _readPermissionMode(id);
        mode = co_await std::move(read);
        // The controller may be destroyed or disposed during an await, so `self` is tested before
        // any member is touched again. The same check follows the other awaits in these
        // coroutines.
        if (!self || _disposed) co_return;
    }
    auto message = std::make_shared<UserMessage>(text);
    if (!refs.empty()) message->photoRefs = refs;
    if (!files.empty()) message->fileRefs = files;
    message->personaId = _ref->conversationPersona(id);
    message->originDeviceId = originDeviceId;
    message->originDeviceName = originDeviceName;
    if (!_deviceId.isEmpty()) message->turnDeviceId = _deviceId;
    message->isQueuedPrompt = true;
    message->permissionMode = mode;
    try {
        auto require = _requireService(id);
        std::shared_ptr<AiService> service = co_await std::move(require);
        if (!self || _disposed) co_return;
        QueuedCommand command;
        command.mode = CommandMode::prompt;
        command.value = text;
        // The same object is later sent by _sendBatchedPrompts, so its uuid and attachments stay
        // those set here.
        command.message = message;
        service->commandQueue()->enqueue(command);
        // The composer's attachments are cleared once the prompt is in the queue. If resolving the
        // service throws, this is not reached and the catch below hands the input back.
        _ref->setPendingRefs(id, {});
        if (!_ref->pendingFiles(id).empty()) _ref->setPendingFiles(id, {});
        kickQueueProcessor();
    } catch (const std::exception &e) {
        logLine(QStringLiteral("enqueue prompt FAILED: ") + QString::fromUtf8(e.what()));
        if (!self || _disposed) co_return;
        publish({.error = ChatError{queueErrorText(e), QStringLiteral("Error")}});
        // What the user typed is not lost: the composer gets it back.
        _handBackInput(text, refs, files);
    }
}

QCoro::Task<void> DurevudChatSessionController::_enqueueBash(QString command) {
    QPointer<DurevudChatSessionController> self(this);
    try {
        auto require = _requireService(_conversationId);
        std::shared_ptr<AiService> service = co_await std::move(require);
        if (!self || _disposed) co_return;
        QueuedCommand queued;
        queued.mode = CommandMode::bash;
        queued.value = command;
        service->commandQueue()->enqueue(queued);
        kickQueueProcessor();
    } catch (const std::exception &e) {
        logLine(QStringLiteral("enqueue bash FAILED: ") + QString::fromUtf8(e.what()));
        if (!self || _disposed) co_return;
        publish({.error = ChatError{queueErrorText(e), QStringLiteral("Error")}});
        // The command is queued without its "!" prefix, so the prefix is put back for the
        // composer: a failed `ls` returns as `!ls`.
        _handBackInput(QStringLiteral("!") + command, {}, {});
    }
}

// The task is not awaited. A QCoro task starts running immediately, so the checks at the top of
// the processor, and the raising of its flag, happen before this call returns.
void DurevudChatSessionController::kickQueueProcessor() {
    if (_disposed) return;
    _processQueueIfIdle();
}

QCoro::Task<void> DurevudChatSessionController::_processQueueIfIdle() {
    // One processor at a time: it loops until the queue is empty, so a kick while it runs is
    // taken care of by its next pass.
    if (_dispatching || _disposed || _queueRunning || _conversationId.isEmpty()) co_return;
    // Nothing queued: no need to resolve the service (which, with no model chosen, only fails).
    if (const auto &scopeOf = _ref->services().sessionScope)
        if (const std::shared_ptr<SessionScope> scope = scopeOf(_conversationId))
            if (scope->commandQueue && !scope->commandQueue->isNotEmpty()) co_return;
    QPointer<DurevudChatSessionController> self(this);
    // Set before the first await, so that a second kick arriving during the suspension sees it and
    // returns. The guard lowers it on every exit: normal end, early co_return or exception.
    _queueRunning = true;
    QueueFlagReset running{self, &_queueRunning};
    try {
        auto require = _requireService(_conversationId);
        std::shared_ptr<AiService> service = co_await std::move(require);
        if (!self || _disposed) co_return;
        std::shared_ptr<CommandQueue> queue = service->commandQueue();
        while (queue->isNotEmpty()) {
            auto loaded = _untilLoaded();
            if (!co_await std::move(loaded)) co_return;
            // Checked after the wait, because a turn may have begun while this was suspended.
            // Breaking here leaves the commands queued for a later kick.
            if (_dispatching || _state.isBusy) break;
            // Only peeked at, so that the command keeps its place if the loop breaks before
            // running it.
            const QueuedCommandPtr next = queue->peek();
            if (!next) break;
            if (next->mode == CommandMode::bash) {
                // Taken out before it runs, so a command that fails is not run again by the next
                // pass.
                queue->remove({next});
                auto run = _runBashTurn(next->value);
                co_await std::move(run);
                if (!self) co_return;
                continue;
            }
            // A slash command runs on its own, as if the user sent it now: it takes whatever
            // the composer holds. Plain prompts, or task notifications, batch into one turn.
            const bool slash = CommandQueue::isSlashCommand(*next);
            const bool notifications = next->mode == CommandMode::taskNotification;
            std::vector<QueuedCommandPtr> batch;
            if (slash) {
                queue->remove({next});
            } else {
                // The command at the front decides the kind of batch, and matching ones are taken
                // from anywhere in the queue. With prompt A, slash command S and prompt B waiting
                // and A at the front, A and B go out as one turn and S runs in a later pass.
                batch = queue->dequeueAllMatching([notifications](const QueuedCommand &c) {
                    if (notifications) return c.mode == CommandMode::taskNotification;
                    return c.mode == CommandMode::prompt && !CommandQueue::isSlashCommand(c);
                });
                // Without this break the front command would stay queued and the loop would meet
                // it again on each pass.
                if (batch.empty()) break;
            }
            // The turn counts as running from here: input sent before it publishes busy queues.
            _dispatching = true;
            // The exception is held back so that success and failure share the steps below: check
            // that the controller still exists, then lower `_dispatching`. Rethrowing directly
            // would leave that flag set and block later processing.
            std::exception_ptr failure;
            try {
                auto run = slash ? _sendImpl(_ref->pendingRefs(_conversationId), next->value.trimmed(),
                                             _ref->pendingFiles(_conversationId), std::nullopt, std::nullopt, {})
                           : notifications ? _sendNotificationTurn(std::move(batch))
                                           : _sendBatchedPrompts(std::move(batch));
                co_await std::move(run);
            } catch (...) {
                failure = std::current_exception();
            }
            if (!self) co_return;
            _dispatching = false;
            // Leaves the loop for the outer catch, which logs it. Commands still queued wait for
            // the next kick.
            if (failure) std::rethrow_exception(failure);
            // An answer given during that turn resumes it before anything else queued runs.
            if (_heldResume) {
                _runHeldAnswer();
                break;
            }
        }
    } catch (const std::exception &e) {
        logLine(QStringLiteral("idle queue process FAILED: ") + QString::fromUtf8(e.what()));
    }
    // Reached when the loop ends, breaks or fails, but not after the early co_returns above.
    if (self) _reloadIfMissed();
}

// Sends the prompts as the messages of a single turn, with the text and attachment arguments of
// _sendImpl left empty. A command queued without a ready-made message gets a plain one built from
// its text.
QCoro::Task<void> DurevudChatSessionController::_sendBatchedPrompts(std::vector<QueuedCommandPtr> commands) {
    if (commands.empty()) co_return;
    MessageList messages;
    for (const QueuedCommandPtr &command : commands) {
        if (command->message) {
            messages.push_back(command->message);
            continue;
        }
        auto message = std::make_shared<UserMessage>(command->value);
        message->isQueuedPrompt = true;
        if (!_deviceId.isEmpty()) message->turnDeviceId = _deviceId;
        messages.push_back(message);
    }
    QPointer<DurevudChatSessionController> self(this);
    // A second list of the same message pointers, kept because `messages` is moved into the turn.
    // Comparing pointers afterwards shows whether the turn kept the prompts; looking for the first
    // is enough, as they were sent together.
    const MessageList sent = messages;
    auto run = _sendImpl({}, QString(), {}, std::nullopt, std::nullopt, std::move(messages));
    co_await std::move(run);
    if (!self || _disposed) co_return;
    // A turn refused before it began took the prompts back out of the view: the composer gets
    // their text and attachments, so nothing typed is lost.
    for (const MessagePtr &m : _state.messages)
        if (m == sent.front()) co_return;
    QStringList texts;
    std::vector<ChatImageRef> refs;
    std::vector<ChatFileRef> files;
    for (const MessagePtr &m : sent) {
        const auto *u = m->as<UserMessage>();
        if (!u) continue;
        texts << u->content;
        if (u->photoRefs) refs.insert(refs.end(), u->photoRefs->begin(), u->photoRefs->end());
        if (u->fileRefs) files.insert(files.end(), u->fileRefs->begin(), u->fileRefs->end());
    }
    // Several prompts return as one input: "a" and "b" become two lines, with their attachments
    // joined in the same order.
    _handBackInput(texts.join(u'\n'), refs, files);
}

// Each notification becomes its own meta message, and all of them share one turn. Unlike a refused
// batch of prompts, nothing is handed back to the composer.
QCoro::Task<void> DurevudChatSessionController::_sendNotificationTurn(std::vector<QueuedCommandPtr> commands) {
    if (commands.empty()) co_return;
    MessageList messages;
    for (const QueuedCommandPtr &command : commands) {
        auto message = std::make_shared<UserMessage>(command->value);
        message->isMeta = true;
        messages.push_back(message);
    }
    auto run = _sendImpl({}, QString(), {}, std::nullopt, std::nullopt, std::move(messages));
    co_await std::move(run);
}

// ---------------------------------------------------------------------------------------------
// Bash-mode turns

std::shared_ptr<ShellModeExecutor> DurevudChatSessionController::_shellModeExecutor() {
    // Built once and then reused, so successive commands share one working-directory store. The
    // service's context comes first; a missing store or session id is filled in with a new store
    // and the conversation's id.
    if (_shellExecutor) return _shellExecutor;
    ShellModeContext context;
    if (_ref->services().shellModeContext) context = _ref->services().shellModeContext(_conversationId);
    if (!context.cwdStore) context.cwdStore = std::make_shared<ShellCwdStore>();
    if (!context.sessionId) context.sessionId = _conversationId;
    // Copied out before `context` is moved into the runner; _runBashTurn uses both to work out the
    // directory it displays.
    _shellCwd = context.cwdStore;
    _shellRoot = context.rootPath;
    _shellExecutor = std::make_shared<ShellModeRunner>(ShellModeShell::Bash, std::move(context));
    return _shellExecutor;
}

// Runs one command from start to stored result: remember it in the shell history, run it, show its
// messages, then write them to the repository. A blank command does nothing.
QCoro::Task<void> DurevudChatSessionController::_runBashTurn(QString command, std::vector<ChatImageRef> attached,
                                                             std::vector<ChatFileRef> files) {
    if (_disposed || command.trimmed().isEmpty()) co_return;
    const std::optional<QString> userId =
        _ref->services().signedInUserId ? _ref->services().signedInUserId() : std::optional<QString>();
    // Refused before busy is published, so there is no busy state to undo on this path.
    if (!userId) {
        publish({.error = ChatError{QStringLiteral("Sign in to run shell commands"), QStringLiteral("StateError")}});
        co_return;
    }
    QPointer<DurevudChatSessionController> self(this);
    const QString id = _conversationId;
    // Published before the first await, so the queue processor sees a busy conversation and starts
    // nothing alongside this command.
    publish({.isBusy = true, .clearError = true});

    // Declared outside the try so that the last step can compare it with `_bashToken` after a
    // failure too.
    std::shared_ptr<TurnCancelToken> token;
    try {
        auto remember = ShellHistory::appendBashCommand(*userId, command);
        co_await std::move(remember);
        if (!self || _disposed) co_return;
        std::shared_ptr<ShellModeExecutor> executor = _shellModeExecutor();
        const QString toolResults = _ref->services().toolResultsDir ? _ref->services().toolResultsDir(id) : QString();
        _ref->setPendingRefs(id, {});
        if (!_ref->pendingFiles(id).empty()) _ref->setPendingFiles(id, {});

        token = std::make_shared<TurnCancelToken>();
        _bashToken = token;
        // Relies on _shellModeExecutor having run above, since that call sets `_shellRoot` and
        // `_shellCwd`. Without a root the displayed directory stays empty.
        const std::optional<QString> root = _shellRoot ? _shellRoot() : std::nullopt;
        const QString cwd = root && !root->isEmpty() && _shellCwd ? _shellCwd->resolve(*root) : QString();
        publish({.isBusy = true, .bashModeInput = command, .bashModeCwd = cwd});

        // Progress can arrive after the controller has gone, so the callback holds a QPointer and
        // checks it before publishing.
        ShellProgressCallback onProgress = [self](const ShellProgress &progress) {
            if (self && self->mounted()) self->publish({.bashModeProgress = progress});
        };
        // An empty list is passed on as nullopt, here and for the files.
        std::optional<std::vector<ChatImageRef>> images;
        if (!attached.empty()) images = attached;
        std::optional<std::vector<ChatFileRef>> fileRefs;
        if (!files.empty()) fileRefs = files;
        auto run = processBashCommand(command, executor, fileRefs, onProgress, images, token->signal(), toolResults);
        const ProcessBashCommandResult result = co_await std::move(run);
        if (!self || _disposed) co_return;

        // Copied after the command has finished, so messages added to the state while it ran are
        // kept.
        MessageList next = _state.messages;
        next.insert(next.end(), result.messages.begin(), result.messages.end());
        for (const MessagePtr &m : result.messages)
            if (const auto *u = m->as<UserMessage>(); u && u->content.startsWith(QLatin1String("<bash-input>"))) {
                // The command can be rewound like a prompt.
                std::shared_ptr<SessionScope> scope =
                    _ref->services().sessionScope ? _ref->services().sessionScope(id) : nullptr;
                // Started without co_await, so the result below is shown without waiting for the
                // snapshot to finish. The scope is passed by value and stays alive in that
                // coroutine.
                queueSnapshotFiles(scope, m->uuid);
                break;
            }
        // Shown before it is written: a failing repository is logged below, but the output stays
        // in view and the conversation is no longer busy.
        publish({.messages = next, .isBusy = false, .clearBashMode = true});

        if (std::shared_ptr<DurevudChatRepository> repository = _ref->services().repository) {
            try {
                auto write = repository->appendMessages(id, result.messages);
                co_await std::move(write);
                // Announced after the append has succeeded, and only while the controller exists,
                // because `_ref` belongs to it.
                if (self && !_disposed) _ref->services().conversationWritten(id);
            } catch (const std::exception &e) {
                logLine(QStringLiteral("persist bash messages FAILED: ") + QString::fromUtf8(e.what()));
            }
        }
    } catch (const std::exception &e) {
        logLine(QStringLiteral("bash mode failed: ") + QString::fromUtf8(e.what()));
        if (self && !_disposed) {
            // The error text is escaped so that it cannot break the surrounding tag: `a<b` is
            // stored as `a&lt;b`.
            MessageList next = _state.messages;
            // Shown, not written: the failure belongs to this run of the program.
            next.push_back(std::make_shared<UserMessage>(QStringLiteral("<bash-stderr>Command failed: ") +
                                                         xml::escapeXml(queueErrorText(e)) +
                                                         QStringLiteral("</bash-stderr>")));
            publish({.messages = next, .isBusy = false, .clearBashMode = true});
        }
    }
    // Clears the token only if it is still this run's own; a newer run's token must stay in place
    // so that run can be cancelled.
    if (self && token && _bashToken == token) _bashToken.reset();
}

}  // namespace tl

#pragma GCC diagnostic pop
