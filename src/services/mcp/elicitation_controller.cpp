/*
 * Keeps one elicitation at a time and turns it into an answer for the coroutine that waits on it.
 * handle() and waitUrlCompletion() first let the hooks answer; failing that, they end the current
 * elicitation, install a new completion, publish the pending data, start the timer and suspend.
 * The user's actions stop the timer, mark the completion as answered and run the result hooks
 * detached, after which _finishFor() clears the state and settles the completion, which resumes
 * the waiter. A time-out, a replacement or dispose() goes straight to _finish() without result
 * hooks. Coroutines that resume after a hook check a QPointer, since the controller may be gone.
 */
#include "services/mcp/elicitation_controller.h"

#include <QHostAddress>
#include <QUrl>

#include <qcoro/qcorosignal.h>

#include "utils/hooks/hook_input.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/log.h"

namespace tl {

namespace {

QString elicitationSessionId() { return latestSessionId().value_or(QString()); }

// Reduces an answer object to its action as text. A non-object, a missing action or a null one
// reads as "cancel"; an action that is not a string is given as its JSON text, so {"action": 5}
// yields "5".
QString elicitationActionText(const Json &response) {
    if (!response.is_object()) return QStringLiteral("cancel");
    const auto it = response.find("action");
    if (it == response.end() || it->is_null()) return QStringLiteral("cancel");
    return it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump());
}

}  // namespace

void McpElicitationCompletion::complete(Value value) {
    if (_done) return;
    // Set before the signal goes out, because a slot or a resumed waiter may call complete() again
    // and must find it done.
    _done = true;
    _value = std::move(value);
    Q_EMIT settled();
}

QCoro::Task<McpElicitationCompletion::Value> McpElicitationCompletion::wait() {
    // An answer that came before the wait has already emitted settled(), so waiting for the signal
    // then would never end.
    if (!_done) co_await qCoro(this, &McpElicitationCompletion::settled);
    co_return Value(_value);  // a copy: QCoro moves out of a member named in co_return
}

bool isOpenableElicitationUrl(const QString &text) {
    // Strict mode makes malformed text invalid instead of having QUrl repair it, and a URL without
    // a host is refused whatever its scheme.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QStringLiteral("https")) return true;
    if (scheme != QStringLiteral("http")) return false;
    const QString host = url.host().toLower();
    if (host == QStringLiteral("localhost")) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

McpElicitationController::McpElicitationController(QObject *parent) : QObject(parent) {
    _timer.setSingleShot(true);
    // Reads _onTimeout when the timer fires, so one connection serves every elicitation with the
    // value its _startTimer() call stored. A time-out does not pass through the result hooks.
    connect(&_timer, &QTimer::timeout, this, [this] { _finish(_onTimeout); });
}

// Settles a waiter that is still suspended, which would otherwise never resume. handle() and
// waitUrlCompletion() read only local values after their wait, so they can finish without the
// controller.
McpElicitationController::~McpElicitationController() {
    _timer.stop();
    if (_completion) _completion->complete(Json{{"action", "cancel"}});
}

namespace {

// Free coroutines rather than coroutine lambdas: GCC 12 loses the values of a lambda
// coroutine's parameters when it is called through std::function.
QCoro::Task<std::optional<Json>> elicitationRespond(QPointer<McpElicitationController> self, McpElicitationRequest request,
                                                    QString serverName) {
    // The responder holds no ownership and may be called after the controller is destroyed; the
    // request then gets no answer.
    if (!self) co_return std::nullopt;
    auto handling = self->handle(std::move(request), std::move(serverName));
    std::optional<Json> answer = co_await handling;
    co_return answer;
}

// Nobody awaits this task, so a failing hook has no one to report to and is dropped here. The
// shared pointer keeps the input alive until the dispatch ends.
QCoro::Task<void> elicitationNotifyDetached(HookInputPtr input) {
    try {
        auto dispatching = dispatchOutsideLoop(input, QStringLiteral("elicitation_complete"));
        co_await dispatching;
    } catch (...) {
    }
}

}  // namespace

McpElicitationResponder McpElicitationController::responder() {
    QPointer<McpElicitationController> self(this);
    return [self](McpElicitationRequest request, QString serverName) {
        return elicitationRespond(self, std::move(request), std::move(serverName));
    };
}

void McpElicitationController::_publish(std::optional<McpPendingElicitation> pending) {
    _pending = std::move(pending);
    Q_EMIT pendingChanged();
}

// Starting a running timer restarts it with the full limit. The value's type should suit the
// waiter: handle() takes a Json object and treats anything else as no answer, waitUrlCompletion()
// takes a QString and treats anything else as "cancel".
void McpElicitationController::_startTimer(std::chrono::milliseconds limit, McpElicitationCompletion::Value onTimeout) {
    _onTimeout = std::move(onTimeout);
    _timer.start(limit);
}

// Ends the current elicitation, or does little more than stop the timer when there is none. The
// completion is moved out and all state cleared before it is settled, because settling can resume
// a waiter that starts the next elicitation; clearing afterwards would wipe that new one.
void McpElicitationController::_finish(McpElicitationCompletion::Value result) {
    _timer.stop();
    std::shared_ptr<McpElicitationCompletion> completion = std::move(_completion);
    _completion.reset();
    _answeredCompletion.reset();
    _retry = false;
    if (_pending) _publish(std::nullopt);
    if (completion) completion->complete(std::move(result));
}

void McpElicitationController::_finishFor(const std::shared_ptr<McpElicitationCompletion> &completion,
                                          McpElicitationCompletion::Value result) {
    // Result hooks may end after another request has taken over. Finishing unconditionally would
    // then close the newcomer, so only a completion that is still current clears the state. A
    // replaced one was already settled by _finish(), and the late answer has no effect on it.
    if (completion && completion == _completion) _finish(std::move(result));
    else if (completion) completion->complete(std::move(result));
}

// The null check matters: with no elicitation both pointers are null and would compare equal.
bool McpElicitationController::_answered() const { return _completion && _answeredCompletion == _completion; }

// Asks the hooks before the user is shown anything. An empty result means "go on and ask the
// user", and that is also the outcome when the dispatch throws or returns nothing, so a broken
// hook does not block the request.
QCoro::Task<std::optional<Json>> McpElicitationController::_runElicitationHooks(std::optional<QString> elicitationId,
                                                                                QString message, McpElicitationMode mode,
                                                                                QString serverName, std::optional<QString> url,
                                                                                std::optional<Json> requestedSchema) {
    auto input = std::make_shared<PreElicitationInput>();
    input->sessionId = elicitationSessionId();
    input->mcpServerName = serverName;
    input->message = message;
    input->mode = mcpElicitationModeName(mode);
    input->url = url;
    input->elicitationId = elicitationId;
    // An empty schema is left out of the hook input, just like an absent one.
    if (requestedSchema && requestedSchema->is_object() && !requestedSchema->empty()) input->requestedSchema = requestedSchema;
    std::optional<AggregatedHookResult> result;
    try {
        auto dispatching = dispatchOutsideLoop(input, serverName, kElicitationHookLimit);
        result = co_await dispatching;
    } catch (...) {
        co_return std::nullopt;
    }
    if (!result) co_return std::nullopt;
    // A blocking error wins over any response the hooks also gave.
    if (!result->blockingErrors.isEmpty()) co_return std::optional<Json>(Json{{"action", "decline"}});
    if (!result->elicitationResponse) co_return std::nullopt;
    Json answer{{"action", toStd(elicitationActionText(*result->elicitationResponse))}};
    // Content is passed on only when it is an object; otherwise the answer carries the action
    // alone.
    if (const auto content = result->elicitationResponse->find("content");
        content != result->elicitationResponse->end() && content->is_object())
        answer["content"] = *content;
    co_return std::optional<Json>(std::move(answer));
}

QCoro::Task<void> McpElicitationController::_notifyElicitationResponse(QString serverName, QString action) {
    auto input = std::make_shared<NotificationInput>();
    input->sessionId = elicitationSessionId();
    input->message = QStringLiteral("Elicitation response for server \"") + serverName + QStringLiteral("\": ") + action;
    input->notificationType = QStringLiteral("elicitation_response");
    try {
        auto dispatching = dispatchOutsideLoop(input, QStringLiteral("elicitation_response"));
        co_await dispatching;
    } catch (...) {
    }
}

// Lets the hooks change the user's answer and returns the one to send. A failure or silence keeps
// the answer, a blocking error makes it a decline, and a hook response replaces it. In each case
// the notification reports the resulting action and is awaited before returning.
QCoro::Task<Json> McpElicitationController::_applyResultHooks(Json response, McpPendingElicitation pending) {
    const QString action = elicitationActionText(response);
    auto input = std::make_shared<ElicitationResultInput>();
    input->sessionId = elicitationSessionId();
    input->mcpServerName = pending.serverName;
    input->action = action;
    if (const auto content = response.find("content"); content != response.end() && content->is_object()) input->content = *content;
    input->mode = mcpElicitationModeName(pending.mode);
    input->elicitationId = pending.elicitationId;
    std::optional<AggregatedHookResult> result;
    bool failed = false;
    try {
        auto dispatching = dispatchOutsideLoop(input, pending.serverName, kElicitationHookLimit);
        result = co_await dispatching;
    } catch (...) {
        failed = true;
    }
    if (failed || !result || (result->blockingErrors.isEmpty() && !result->elicitationResponse)) {
        auto notifying = _notifyElicitationResponse(pending.serverName, action);
        co_await notifying;
        co_return response;
    }
    if (!result->blockingErrors.isEmpty()) {
        auto notifying = _notifyElicitationResponse(pending.serverName, QStringLiteral("decline"));
        co_await notifying;
        co_return Json{{"action", "decline"}};
    }
    const Json &hook = *result->elicitationResponse;
    Json replaced{{"action", hook.value("action", Json("cancel"))}};
    // The hook's content wins unless absent or null; then the user's own is kept. An accept with
    // content {"a": 1} and a hook response {"action": "decline"} give {"action": "decline",
    // "content": {"a": 1}}.
    if (const auto content = hook.find("content"); content != hook.end() && !content->is_null()) replaced["content"] = *content;
    else if (const auto own = response.find("content"); own != response.end()) replaced["content"] = *own;
    auto notifying = _notifyElicitationResponse(pending.serverName, elicitationActionText(replaced));
    co_await notifying;
    co_return replaced;
}

// Takes everything by value because it outlives its caller. The completion stays the one that was
// answered, even if _completion changes while the hooks run. With retry set the result is handed
// over as action text, which waitUrlCompletion() expects; otherwise as the whole object for
// handle().
QCoro::Task<void> McpElicitationController::_resultHooksThenFinish(Json response, McpPendingElicitation pending,
                                                                   std::shared_ptr<McpElicitationCompletion> completion,
                                                                   bool retry) {
    QPointer<McpElicitationController> self(this);
    auto applying = _applyResultHooks(std::move(response), std::move(pending));
    const Json answered = co_await applying;
    if (!self) {
        completion->complete(retry ? McpElicitationCompletion::Value(elicitationActionText(answered))
                                   : McpElicitationCompletion::Value(answered));
        co_return;
    }
    if (retry) self->_finishFor(completion, elicitationActionText(answered));
    else self->_finishFor(completion, answered);
}

// Stopping the timer keeps a time-out from overriding an answer whose hooks are still running. The
// elicitation stays published meanwhile, and _answered() makes further clicks do nothing. The task
// starts at once and continues after its handle is dropped.
void McpElicitationController::_finishWithResultHooks(Json response, McpPendingElicitation pending) {
    _timer.stop();
    _answeredCompletion = _completion;
    auto running = _resultHooksThenFinish(std::move(response), std::move(pending), _completion, false);
    Q_UNUSED(running);  // runs on by itself
}

void McpElicitationController::_finishRetryWithHooks(QString action, McpPendingElicitation pending) {
    _timer.stop();
    _answeredCompletion = _completion;
    auto running = _resultHooksThenFinish(Json{{"action", toStd(action)}}, std::move(pending), _completion, true);
    Q_UNUSED(running);
}

QCoro::Task<std::optional<Json>> McpElicitationController::handle(McpElicitationRequest request, QString serverName) {
    QPointer<McpElicitationController> self(this);
    std::optional<Json> schema;
    // URL requests have no form, so the hooks get no schema for them.
    if (request.mode == McpElicitationMode::form) schema = request.requestedSchema;
    auto hooks = _runElicitationHooks(request.elicitationId, request.message, request.mode, serverName, request.url, schema);
    const std::optional<Json> hookAnswer = co_await hooks;
    if (hookAnswer) co_return hookAnswer;
    if (!self) co_return std::nullopt;
    // Built before the current elicitation is ended: if a bad property schema makes this throw,
    // the one on display stays untouched.
    McpPendingElicitation pending = buildPending(request, serverName);
    // A new request ends the previous one with "cancel"; there is no queue.
    _finish(Json{{"action", "cancel"}});
    auto completion = std::make_shared<McpElicitationCompletion>();
    _completion = completion;
    _retry = false;
    _publish(pending);
    _startTimer(request.mode == McpElicitationMode::url ? urlTimeout : formTimeout, Json{{"action", "cancel"}});
    auto waiting = completion->wait();
    const McpElicitationCompletion::Value value = co_await waiting;
    // An empty value, left by waitUrlCompletion() taking over or by completeByElicitationId(),
    // means no answer is given.
    if (const Json *answer = std::get_if<Json>(&value); answer && answer->is_object()) co_return std::optional<Json>(*answer);
    co_return std::nullopt;
}

QCoro::Task<QString> McpElicitationController::waitUrlCompletion(QString serverName, QString message, QString url,
                                                                 std::optional<QString> elicitationId) {
    QPointer<McpElicitationController> self(this);
    auto hooks = _runElicitationHooks(elicitationId, message, McpElicitationMode::url, serverName, url, std::nullopt);
    const std::optional<Json> hookAnswer = co_await hooks;
    if (hookAnswer) co_return elicitationActionText(*hookAnswer);
    if (!self) co_return QStringLiteral("cancel");
    // An elicitation being waited on in handle() thereby ends without an answer rather than with a
    // cancel.
    _finish(std::monostate{});
    auto completion = std::make_shared<McpElicitationCompletion>();
    _completion = completion;
    // Set after _finish(), which clears it, and before _publish(), whose slots may read
    // isRetryStep().
    _retry = true;
    McpPendingElicitation pending;
    pending.serverName = serverName;
    pending.message = message;
    pending.mode = McpElicitationMode::url;
    pending.url = url;
    pending.elicitationId = elicitationId;
    _publish(pending);
    _startTimer(urlTimeout, QStringLiteral("cancel"));
    auto waiting = completion->wait();
    const McpElicitationCompletion::Value value = co_await waiting;
    if (const QString *action = std::get_if<QString>(&value)) co_return *action;
    co_return QStringLiteral("cancel");
}

// Ignored when nothing is pending or an answer is already in its hooks, so a double click submits
// once.
void McpElicitationController::submit(Json content) {
    if (!_pending || _answered()) return;
    _finishWithResultHooks(Json{{"action", "accept"}, {"content", std::move(content)}}, *_pending);
}

void McpElicitationController::cancel() {
    if (!_pending) {
        _finish(Json{{"action", "cancel"}});
        return;
    }
    if (_answered()) return;
    if (_retry) _finishRetryWithHooks(QStringLiteral("cancel"), *_pending);
    else _finishWithResultHooks(Json{{"action", "cancel"}}, *_pending);
}

// For a server's own request, opening the URL is already the answer and sends accept. In a retry
// step it only marks the URL as opened and goes on waiting for completion.
void McpElicitationController::confirmUrlOpened() {
    if (!_pending || _answered() || _pending->mode != McpElicitationMode::url) return;
    if (!_retry) {
        _finishWithResultHooks(Json{{"action", "accept"}}, *_pending);
        return;
    }
    McpPendingElicitation opened = *_pending;
    opened.opened = true;
    _publish(opened);
    // The full limit starts again: opened after 4 of the default 5 minutes, the user still has 5
    // to complete the step.
    _startTimer(urlTimeout, QStringLiteral("cancel"));
}

void McpElicitationController::confirmUrlCompleted() {
    if (!_pending || _answered() || _pending->mode != McpElicitationMode::url) return;
    if (_retry) _finishRetryWithHooks(QStringLiteral("accept"), *_pending);
    else _finishWithResultHooks(Json{{"action", "accept"}}, *_pending);
}

// The notification hooks run for every call, even when no pending URL elicitation has this id. A
// matching retry step is accepted through the result hooks; a matching request in handle() is
// closed without an answer and without them.
void McpElicitationController::completeByElicitationId(const QString &serverName, const QString &elicitationId) {
    auto input = std::make_shared<NotificationInput>();
    input->sessionId = elicitationSessionId();
    input->message = QStringLiteral("MCP server \"") + serverName + QStringLiteral("\" confirmed elicitation ") + elicitationId +
                     QStringLiteral(" complete");
    input->notificationType = QStringLiteral("elicitation_complete");
    auto notifying = elicitationNotifyDetached(input);  // not awaited
    Q_UNUSED(notifying);
    if (!_pending || _pending->mode != McpElicitationMode::url || _pending->elicitationId != elicitationId || _answered()) return;
    if (_retry) _finishRetryWithHooks(QStringLiteral("accept"), *_pending);
    else _finish(std::monostate{});
}

void McpElicitationController::dispose() {
    _disposed = true;
    // If result hooks are still running, their outcome no longer counts, as the completion is
    // settled here first.
    _finish(Json{{"action", "cancel"}});
}

McpElicitationController &mcpElicitationController() {
    // The first call also fixes the thread that the controller and its timer belong to.
    static McpElicitationController *controller = new McpElicitationController();  // lives as long as the process
    return *controller;
}

}  // namespace tl
