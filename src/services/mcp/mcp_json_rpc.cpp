/*
 * Runs both directions of a JSON-RPC conversation over one transport. request() files a call under
 * a fresh id, sends the message and suspends until an answer, a time-out, a cancel, a failed send
 * or the end of the transport settles that call. Incoming messages enter through _onMessage, which
 * sorts them into answers, server requests and notifications. Whichever path settles a call takes
 * it out of _pending first, so a second outcome for the same id finds nothing. Once the peer is
 * closed, new requests and notifications throw.
 */
#include "services/mcp/mcp_json_rpc.h"

#include <QPointer>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include <cmath>

namespace tl {

namespace {
// Code -32601 with message "no such tool" and data {"a":1} gives: JsonRpcError(-32601): no such
// tool data={"a":1}
QString mcpRpcErrorText(qint64 code, const QString &message, const std::optional<Json> &data) {
    QString text = QStringLiteral("JsonRpcError(") + QString::number(code) + QStringLiteral("): ") + message;
    if (data) text += QStringLiteral(" data=") + QString::fromStdString(data->dump());
    return text;
}

const QString kMcpCancelReason = QStringLiteral("cancelled by the host app");
}  // namespace

// The base class is initialised first, so the text is built from message and data before they are
// moved into the members.
JsonRpcError::JsonRpcError(qint64 code, QString message, std::optional<Json> data)
    : std::runtime_error(mcpRpcErrorText(code, message, data).toStdString()), _code(code), _message(std::move(message)), _data(std::move(data)) {}

McpRequestCancelled::McpRequestCancelled(qint64 requestId, QString reason)
    : std::runtime_error((QStringLiteral("MCP request ") + QString::number(requestId) + QStringLiteral(" cancelled: ") + reason).toStdString()),
      _requestId(requestId),
      _reason(std::move(reason)) {}

// The first outcome wins; a later complete() or fail() changes nothing.
void McpPendingCall::complete(Json value) {
    if (_completed) return;
    _completed = true;
    _value = std::move(value);
    if (_timer) _timer->stop();
    // The caller resumes on a later turn of the loop, never inside the peer's own routing.
    QMetaObject::invokeMethod(this, &McpPendingCall::settled, Qt::QueuedConnection);
}

void McpPendingCall::fail(std::exception_ptr error) {
    if (_completed) return;
    _completed = true;
    _error = std::move(error);
    if (_timer) _timer->stop();
    QMetaObject::invokeMethod(this, &McpPendingCall::settled, Qt::QueuedConnection);
}

McpJsonRpc::McpJsonRpc(McpTransportConnection &transport) : _transport(transport) {
    // The callbacks hold a bare this, so the subscription has to be cancelled before the peer goes
    // away.
    McpIncoming::Listener listener;
    listener.onMessage = [this](const Json &m) { _onMessage(m); };
    listener.onError = [this](std::exception_ptr e) { _onTransportError(e); };
    listener.onDone = [this] { _onTransportDone(); };
    _subscription = _transport.incoming().listen(std::move(listener));
    _subscribed = true;
}

// Cancelling first keeps messages from reaching a half-destroyed peer. The waiting request()
// coroutines share ownership of their call and touch nothing of the peer after resuming, so they
// can still finish with the error set here.
McpJsonRpc::~McpJsonRpc() {
    if (_subscribed) _transport.incoming().cancel(_subscription);
    _failAllPending(std::make_exception_ptr(McpTransportClosedError(QStringLiteral("McpJsonRpc closed"))));
}

QCoro::Task<Json> McpJsonRpc::request(QString method, std::chrono::milliseconds timeout, McpRequestOptions options) {
    if (_closed) throw StateError(QStringLiteral("McpJsonRpc is closed"));
    const qint64 id = _nextId++;
    auto call = std::make_shared<McpPendingCall>();
    // The timer is a child of the call and dies with it; the connection below has the peer as its
    // context and ends with the peer.
    auto *timer = new QTimer(call.get());
    timer->setSingleShot(true);
    const qint64 timeoutMs = timeout.count();
    QPointer<McpJsonRpc> self(this);
    connect(timer, &QTimer::timeout, this, [self, id, method, timeoutMs] {
        if (self) self->_onTimeout(id, method, timeoutMs);
    });
    call->setTimer(timer);
    timer->start(timeout);
    // Filed before anything is sent, so that an answer arriving during the send finds its call,
    // and onRequestId can already cancel it.
    _pending.emplace_back(id, call);

    std::optional<Json> params = std::move(options.params);
    if (options.reportProgress && options.onProgress) {
        _progressHandlers.insert(id, options.onProgress);
        // Other members of params and of an existing _meta object are kept. With id 7,
        // {"name":"x"} becomes {"name":"x","_meta":{"progressToken":7}}; the server repeats that
        // token in its progress notifications.
        Json p = params ? *params : Json::object();
        Json meta = Json::object();
        if (const auto it = p.find("_meta"); it != p.end() && it->is_object()) meta = *it;
        meta["progressToken"] = id;
        p["_meta"] = std::move(meta);
        params = std::move(p);
    }
    if (options.onRequestId) options.onRequestId(id);

    // A call cancelled from inside onRequestId (its signal had already fired) is not sent.
    if (!call->isCompleted()) {
        Json message = Json::object();
        message["jsonrpc"] = "2.0";
        message["id"] = id;
        message["method"] = toStd(method);
        if (params) message["params"] = *params;
        // Not awaited: the timer already runs and so covers a slow send too, and a send error
        // comes back through the call.
        _sendRequest(id, std::move(message));
    }

    // A call settled during the steps above is read at once. After this wait only the call is
    // used, since the peer may be gone by then.
    if (!call->isCompleted()) co_await qCoro(call.get(), &McpPendingCall::settled);
    if (call->error()) std::rethrow_exception(call->error());
    co_return call->value();
}

QCoro::Task<void> McpJsonRpc::_sendRequest(qint64 id, Json message) {
    QPointer<McpJsonRpc> self(this);
    std::exception_ptr error;
    try {
        auto sending = _transport.send(std::move(message));
        co_await sending;
    } catch (...) {
        error = std::current_exception();
    }
    // The peer may have been destroyed while the send was waiting, so members are touched only
    // after this check. If the call was already answered, timed out or cancelled, the send error
    // is dropped.
    if (!error || !self) co_return;
    auto it = std::find_if(_pending.begin(), _pending.end(), [id](const auto &e) { return e.first == id; });
    _progressHandlers.remove(id);
    if (it == _pending.end()) co_return;
    auto call = it->second;
    _pending.erase(it);
    call->fail(error);
}

// Only the local caller learns of the time-out; no message goes to the server. An answer that
// still arrives finds no pending call and is ignored.
void McpJsonRpc::_onTimeout(qint64 id, const QString &method, qint64 timeoutMs) {
    auto it = std::find_if(_pending.begin(), _pending.end(), [id](const auto &e) { return e.first == id; });
    _progressHandlers.remove(id);
    if (it == _pending.end()) return;
    auto call = it->second;
    _pending.erase(it);
    call->fail(std::make_exception_ptr(McpTimeoutError(
        QStringLiteral("MCP request \"") + method + QStringLiteral("\" timed out after ") + QString::number(timeoutMs) + QStringLiteral("ms"), timeoutMs)));
}

// Sends no id and no params and expects no answer. A failed send reaches the caller.
QCoro::Task<void> McpJsonRpc::notify(QString method) {
    if (_closed) throw StateError(QStringLiteral("McpJsonRpc is closed"));
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = toStd(method);
    auto sending = _transport.send(std::move(message));
    co_await sending;
}

// The caller's call fails before the server is told, so cancelling does not depend on the
// transport. For an id that is unknown or already finished nothing is sent.
QCoro::Task<void> McpJsonRpc::cancelRequest(qint64 id) {
    auto it = std::find_if(_pending.begin(), _pending.end(), [id](const auto &e) { return e.first == id; });
    _progressHandlers.remove(id);
    if (it == _pending.end()) co_return;
    auto call = it->second;
    _pending.erase(it);
    call->fail(std::make_exception_ptr(McpRequestCancelled(id, kMcpCancelReason)));
    if (_closed) co_return;
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = "notifications/cancelled";
    Json params = Json::object();
    params["requestId"] = id;
    params["reason"] = toStd(kMcpCancelReason);
    message["params"] = std::move(params);
    // Telling the server is best effort: the call is already settled here, so a failed send is
    // swallowed.
    try {
        auto sending = _transport.send(std::move(message));
        co_await sending;
    } catch (...) {
    }
}

// One handler per method: registering a method again replaces the earlier handler.
void McpJsonRpc::onRequest(const QString &method, RequestHandler handler) { _requestHandlers.insert(method, std::move(handler)); }
void McpJsonRpc::onNotification(const QString &method, NotificationHandler handler) { _notificationHandlers.insert(method, std::move(handler)); }

// An id without a method is an answer, both together are a request from the server, a method alone
// is a notification. Anything else is dropped, including a message that is not an object.
void McpJsonRpc::_onMessage(const Json &message) {
    if (!message.is_object()) return;
    const bool hasId = message.contains("id");
    const bool hasMethod = message.contains("method");
    if (hasId && !hasMethod) _handleResponse(message);
    else if (hasId && hasMethod) _handleServerRequest(message);
    else if (hasMethod) _handleNotification(message);
}

void McpJsonRpc::_handleResponse(const Json &message) {
    const Json &rawId = message["id"];
    qint64 id = 0;
    if (rawId.is_number_integer()) {
        id = rawId.get<qint64>();
    } else if (rawId.is_string()) {
        // An id sent back as text still matches: "7" finds request 7, while "abc" is ignored.
        bool ok = false;
        id = fromStd(rawId.get<std::string>()).toLongLong(&ok);
        if (!ok) return;
    } else {
        return;
    }
    auto it = std::find_if(_pending.begin(), _pending.end(), [id](const auto &e) { return e.first == id; });
    if (it == _pending.end()) return;  // late, duplicate or cancelled
    auto call = it->second;
    _pending.erase(it);
    if (call->timer()) call->timer()->stop();
    _progressHandlers.remove(id);
    if (call->isCompleted()) return;
    const auto error = message.find("error");
    if (error != message.end() && error->is_object()) {
        // JSON-RPC's internal error stands in when the answer has no numeric code. A fractional
        // code is cut towards zero, so 12.7 becomes 12.
        qint64 code = -32603;
        if (const auto c = error->find("code"); c != error->end() && c->is_number()) {
            code = c->is_number_integer() ? c->get<qint64>() : static_cast<qint64>(std::trunc(c->get<double>()));
        }
        QString text = QStringLiteral("Unknown JSON-RPC error");
        if (const auto m = error->find("message"); m != error->end() && m->is_string()) text = fromStd(m->get<std::string>());
        std::optional<Json> data;
        if (const auto d = error->find("data"); d != error->end()) data = *d;
        call->fail(std::make_exception_ptr(JsonRpcError(code, text, data)));
        return;
    }
    const auto result = message.find("result");
    // An answer with neither error nor result completes the call with JSON null.
    call->complete(result != message.end() && error == message.end() ? *result : Json());
}

// Progress goes first to the handler of the request whose token it carries, then, like every
// notification, to the handler registered for its method. Params that are missing or not an object
// reach the handler as an empty object. Exceptions are swallowed so that a throwing handler does
// not disturb the transport's delivery.
void McpJsonRpc::_handleNotification(const Json &message) {
    const auto m = message.find("method");
    if (m == message.end() || !m->is_string()) return;
    const QString method = fromStd(m->get<std::string>());
    Json params = Json::object();
    if (const auto p = message.find("params"); p != message.end() && p->is_object()) params = *p;
    if (method == QLatin1String("notifications/progress")) {
        try {
            std::optional<qint64> token;
            if (const auto t = params.find("progressToken"); t != params.end()) {
                if (t->is_number_integer()) {
                    token = t->get<qint64>();
                } else {
                    bool ok = false;
                    // A token sent as text is accepted when it reads as a whole number, so "7"
                    // finds the handler of request 7.
                    const QString text = t->is_string() ? fromStd(t->get<std::string>()) : fromStd(t->dump());
                    const qint64 parsed = text.toLongLong(&ok);
                    if (ok) token = parsed;
                }
            }
            if (token && _progressHandlers.contains(*token)) {
                McpProgress progress;
                // Missing and null members stay unset. A member of the wrong type throws and drops
                // the whole report for the request's handler, rather than passing on half of it.
                auto number = [&](const char *key) -> std::optional<double> {
                    const auto it = params.find(key);
                    if (it == params.end() || it->is_null()) return std::nullopt;
                    if (!it->is_number()) throw std::runtime_error("progress member is not a number");
                    return it->get<double>();
                };
                progress.progress = number("progress");
                progress.total = number("total");
                if (const auto it = params.find("message"); it != params.end() && !it->is_null()) {
                    if (!it->is_string()) throw std::runtime_error("progress message is not a text");
                    progress.message = fromStd(it->get<std::string>());
                }
                // A copy, so the function stays alive if calling it removes its own entry, for
                // example by cancelling the request.
                const auto handler = _progressHandlers.value(*token);
                handler(progress);
            }
        } catch (...) {
        }
    }
    if (const auto handler = _notificationHandlers.value(method)) {
        try {
            handler(params);
        } catch (...) {
        }
    }
}

// The lambda captures nothing and gets the transport as an argument, so the running send needs
// neither the peer nor the lambda object, only the transport. Send errors are swallowed, as nobody
// waits for them.
void McpJsonRpc::_sendDetached(Json message) {
    [](McpTransportConnection &transport, Json msg) -> QCoro::Task<void> {
        try {
            auto sending = transport.send(std::move(msg));
            co_await sending;
        } catch (...) {
        }
    }(_transport, std::move(message));
}

namespace {
// The id is echoed as the JSON value it came as, so a server using text ids gets text back.
Json mcpRpcErrorAnswer(const Json &id, qint64 code, const QString &message) {
    Json answer = Json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = id;
    Json error = Json::object();
    error["code"] = code;
    error["message"] = toStd(message);
    answer["error"] = std::move(error);
    return answer;
}
}  // namespace

void McpJsonRpc::_handleServerRequest(const Json &message) {
    const auto m = message.find("method");
    const Json id = message["id"];
    // Without a usable id or method name no answer could be matched, so none is sent.
    if (m == message.end() || !m->is_string() || id.is_null()) return;
    const QString method = fromStd(m->get<std::string>());
    Json params = Json::object();
    if (const auto p = message.find("params"); p != message.end() && p->is_object()) params = *p;
    const auto handler = _requestHandlers.value(method);
    if (!handler) {
        // -32601 is JSON-RPC's "method not found"; the server gets an answer instead of waiting
        // for one.
        _sendDetached(mcpRpcErrorAnswer(id, -32601, QStringLiteral("Method not found: ") + method));
        return;
    }
    _answerServerRequest(id, method, std::move(params), handler);
}

QCoro::Task<void> McpJsonRpc::_answerServerRequest(Json id, QString method, Json params, RequestHandler handler) {
    QPointer<McpJsonRpc> self(this);
    // Puts the handler on a later turn of the event loop, outside the transport's delivery of the
    // message. The arguments are taken by value because they have to outlive that message, and
    // self is checked after the waits because the peer may be destroyed meanwhile.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    if (!self) co_return;
    std::exception_ptr failure;
    try {
        auto running = handler(std::move(params));
        Json result = co_await running;
        if (!self || _closed) co_return;
        Json answer = Json::object();
        answer["jsonrpc"] = "2.0";
        answer["id"] = id;
        answer["result"] = std::move(result);
        auto sending = _transport.send(std::move(answer));
        co_await sending;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !self || _closed) co_return;
    // A handler that throws is answered with -32603, the internal error, and the exception's text.
    _sendDetached(mcpRpcErrorAnswer(id, -32603, mcpErrorText(failure)));
}

// The list is moved out before the calls are failed, so _pending is already empty when their
// callers resume. Calls fail in the order they were made, all with the same error.
void McpJsonRpc::_failAllPending(std::exception_ptr error) {
    const auto snapshot = std::move(_pending);
    _pending.clear();
    _progressHandlers.clear();
    for (const auto &[id, call] : snapshot) {
        if (call->timer()) call->timer()->stop();
        if (!call->isCompleted()) call->fail(error);
    }
}

// Fails what is outstanding but leaves the peer open: _closed stays as it is.
void McpJsonRpc::_onTransportError(std::exception_ptr error) { _failAllPending(error); }

void McpJsonRpc::_onTransportDone() {
    _failAllPending(std::make_exception_ptr(McpTransportClosedError(QStringLiteral("MCP transport closed before request completed"))));
    _closed = true;
    _endedByTransport = true;
}

// Runs once; a further call returns at once, even while the first still waits for the transport.
// If the transport ended by itself, the calls have already been failed and only the transport is
// left to close.
QCoro::Task<void> McpJsonRpc::close() {
    if (_closeRan) co_return;
    _closeRan = true;
    if (!_endedByTransport) {
        _closed = true;
        _failAllPending(std::make_exception_ptr(McpTransportClosedError(QStringLiteral("McpJsonRpc closed"))));
        if (_subscribed) {
            _transport.incoming().cancel(_subscription);
            _subscribed = false;
        }
    }
    auto closing = _transport.close();
    co_await closing;
}

}  // namespace tl
