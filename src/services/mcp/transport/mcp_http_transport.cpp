/*
 * Carries JSON-RPC messages over HTTP for two transports, which hand what arrives to `_incoming`.
 * Streamable HTTP posts a message and reads the answer from that same response, while SSE posts to
 * an endpoint announced on a long-lived GET and receives answers on that GET. Replies are started
 * through a session object that remembers them, so closing or destroying a transport can abort
 * what is still running. The methods are coroutines whose transport or reply may vanish during a
 * wait, so they hold both through QPointer and check them again after resuming. For SSE,
 * `connect()` has to learn the endpoint before `send()` can work.
 */
#include "services/mcp/transport/mcp_http_transport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include "utils/log.h"
#include "utils/shell/one_shot_event.h"

namespace tl {

// The base class is built before the members, so `message` is read for the what() text before it
// is moved into `_message`. Status 401 with "authentication required" gives what()
// "McpHttpException(401): authentication required", while message() keeps the bare text.
McpHttpException::McpHttpException(int statusCode, QString message)
    : std::runtime_error((QStringLiteral("McpHttpException(") + QString::number(statusCode) + QStringLiteral("): ") + message).toStdString()),
      _statusCode(statusCode),
      _message(std::move(message)) {}

McpHttpSession::McpHttpSession() : _nam(new QNetworkAccessManager(this)) {
    // MCP endpoints answer where they are asked; a redirect is followed only within the same
    // scheme strength, as browsers do.
    _nam->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
}

McpHttpSession::~McpHttpSession() { abortAll(); }

QNetworkReply *McpHttpSession::track(QNetworkReply *reply) {
    _replies.insert(reply);
    // By the time `destroyed` is emitted the object is no longer a QNetworkReply, so the pointer
    // serves only as a key here. Removing it keeps abortAll() from calling into a deleted reply.
    connect(reply, &QObject::destroyed, this, [this, reply] { _replies.remove(reply); });
    return reply;
}

QNetworkReply *McpHttpSession::post(const QUrl &url, const McpHeaderList &headers, const QByteArray &body) {
    QNetworkRequest request(url);
    mcpApplyHeaders(request, headers);
    return track(_nam->post(request, body));
}

QNetworkReply *McpHttpSession::get(const QUrl &url, const McpHeaderList &headers) {
    QNetworkRequest request(url);
    mcpApplyHeaders(request, headers);
    return track(_nam->get(request));
}

void McpHttpSession::abortAll() {
    // abort() emits signals synchronously and their handlers may change `_replies`, so the loop
    // runs over a copy. A reader that finishes meanwhile deletes its reply through deleteLater(),
    // which leaves the pointers in the copy valid during the loop.
    const auto replies = _replies;
    for (QNetworkReply *reply : replies) reply->abort();
}

namespace {
/// Deletes a reply when the coroutine that reads it is done with it (a reply deleted as soon as
/// it finishes could vanish between two steps of its reader).
struct McpReplyGuard {
    // Becomes null by itself when the reply is deleted elsewhere, so it is not deleted twice.
    // Clearing it by hand gives up the duty to delete, as McpSseTransport::connect() does.
    QPointer<QNetworkReply> reply;
    ~McpReplyGuard() {
        if (reply) reply->deleteLater();
    }
};

// Text that does not parse yields an empty list rather than an error. With `allowList`,
// `[{"id":1},5]` yields one message because the 5 is skipped; without it the same text yields
// none.
std::vector<Json> mcpHttpMessages(const QString &text, bool allowList) {
    std::vector<Json> out;
    auto decoded = parseJson(text);
    if (!decoded) return out;
    if (decoded->is_object()) out.push_back(std::move(*decoded));
    else if (allowList && decoded->is_array())
        for (auto &e : *decoded)
            if (e.is_object()) out.push_back(std::move(e));
    return out;
}

// Lowercased because media types ignore case, so "Text/Event-Stream; charset=utf-8" still matches
// the search in send().
QString mcpContentType(QNetworkReply *reply) { return QString::fromUtf8(reply->rawHeader("content-type")).toLower(); }

/// The text form of a JSON-RPC id, so that 7 and "7" name the same call (as the peer reads them).
std::optional<QString> mcpIdText(const Json &message, bool request) {
    // A "method" member marks a request; an answer has none. Asking for the wrong kind gives no
    // id, so a server request that happens to use id 7 is not taken for the answer to our call 7.
    // Missing, null and fractional ids give none either.
    if (!message.is_object() || message.contains("method") != request) return std::nullopt;
    const auto id = message.find("id");
    if (id == message.end()) return std::nullopt;
    if (id->is_number_integer()) return QString::number(id->get<qint64>());
    if (id->is_string()) return fromStd(id->get<std::string>());
    return std::nullopt;
}

/// A request's POST whose response ended without the request's answer: nothing else will carry
/// it (the server stream is for the server's own messages), so the call fails now rather than at
/// its time limit.
[[noreturn]] void mcpThrowClosedBeforeAnswer(const QString &detail) {
    QString text = QStringLiteral("MCP 服务器在返回结果前关闭了连接");
    if (!detail.isEmpty()) text += QStringLiteral(" (") + detail + u')';
    throw McpStreamClosedError(text);
}
}  // namespace

// ---- streamable HTTP ----

McpHttpTransport::McpHttpTransport(QUrl url, McpStringMap headers)
    : _url(std::move(url)), _headers(std::move(headers)), _http(std::make_unique<McpHttpSession>()) {}

McpHttpTransport::~McpHttpTransport() {
    // Readers still waiting on a reply wake up now, while the members they touch are alive.
    _closed = true;
    // The flag has to be set before this abort. A QPointer to the transport is cleared only in the
    // QObject base destructor, so a reader resumed here still sees the transport and relies on
    // `_closed` to end quietly instead of reporting a missing answer.
    _http->abortAll();
}

McpHeaderList McpHttpTransport::_buildHeaders() const {
    McpHeaderList headers;
    headers.push_back({QStringLiteral("Content-Type"), QStringLiteral("application/json")});
    headers.push_back({QStringLiteral("Accept"), QStringLiteral("application/json, text/event-stream")});
    headers.push_back({QStringLiteral("MCP-Protocol-Version"), protocolVersionHeader});
    if (_sessionId) headers.push_back({QStringLiteral("Mcp-Session-Id"), *_sessionId});
    // Configured headers come last so that they win: a configured "accept" replaces the value of
    // "Accept" above instead of adding a second header.
    for (const auto &[name, value] : _headers) mcpPutHeader(headers, name, value);
    return headers;
}

void McpHttpTransport::_takeSessionId(QNetworkReply *reply) {
    QByteArray value = reply->rawHeader("Mcp-Session-Id");
    if (value.isEmpty()) value = reply->rawHeader("mcp-session-id");
    // A response without the header leaves the earlier id in place, so later requests keep sending
    // it.
    if (!value.isEmpty()) _sessionId = QString::fromUtf8(value);
}

void McpHttpTransport::_dispatchPayload(const QString &data) {
    if (_incoming.isClosed()) return;
    for (auto &m : mcpHttpMessages(data, false)) _incoming.add(std::move(m));
}

QCoro::Task<void> McpHttpTransport::send(Json message) {
    if (_closed) throw StateError(QStringLiteral("McpHttpTransport is closed"));
    // Empty for notifications and for our own answers to the server; such messages expect no
    // answer, so a response that ends without one is no error for them.
    const std::optional<QString> requestId = mcpIdText(message, true);
    QPointer<QNetworkReply> reply = _http->post(_url, _buildHeaders(), QByteArray::fromStdString(message.dump()));
    McpReplyGuard guard{reply};
    // The caller may destroy the transport during any wait below. `this` and the members may be
    // used only after `self` has been checked.
    QPointer<McpHttpTransport> self(this);
    co_await mcpAwaitResponseStart(reply, responseStartTimeout, QStringLiteral("MCP POST"));
    if (!self || !reply) throw StateError(QStringLiteral("McpHttpTransport is closed"));
    // Done before the status is judged, so an id sent along with an error response is kept too.
    _takeSessionId(reply);
    const int status = mcpStatusOf(reply);
    if (status == 0) mcpThrowConnectionError(reply, QStringLiteral("MCP POST"));
    const QString contentType = mcpContentType(reply);
    if (status == 202) {
        reply->abort();
        co_return;
    }
    if (status == 401) {
        // The body is read to its end but not used, as the exception carries only the status.
        // After this wait no member is touched, so `self` needs no new check.
        co_await mcpReadWholeBody(reply);
        throw McpHttpException(401, QStringLiteral("authentication required"));
    }
    if (status >= 400) {
        co_await mcpReadWholeBody(reply);
        throw McpHttpException(status, QStringLiteral("POST returned ") + QString::number(status));
    }
    bool answered = false;
    // `answered` is captured by reference, which holds because the lambda and the flag live in the
    // same coroutine frame. For request 7, a progress notification on the stream is passed on
    // without setting the flag, while `{"id":"7","result":{}}` sets it.
    auto deliver = [self, requestId, &answered](std::vector<Json> messages) {
        for (auto &m : messages) {
            // The id must be read before the message is moved into `_incoming`.
            if (requestId && mcpIdText(m, false) == requestId) answered = true;
            if (self && !self->_incoming.isClosed()) self->_incoming.add(std::move(m));
        }
    };
    if (contentType.contains(QLatin1String("text/event-stream"))) {
        QString broke;
        try {
            auto reading = mcpReadSseBody(reply, [&deliver](const McpSseParser::Event &event) { deliver(mcpHttpMessages(event.data, false)); });
            co_await reading;
        } catch (const std::exception &e) {
            // When a request breaks off unanswered, the cause is kept as text and becomes the
            // detail of the closed-before-answer error below. Otherwise the original exception
            // goes to the caller.
            if (answered || !requestId) throw;
            broke = QString::fromUtf8(e.what());
        }
        if (requestId && !answered && self && !self->_closed) mcpThrowClosedBeforeAnswer(broke);
        co_return;
    }
    const QByteArray body = co_await mcpReadWholeBody(reply);
    if (!self) co_return;
    // A plain JSON body may hold several messages in an array, which is why lists are allowed here
    // but not in single events.
    if (!body.isEmpty()) deliver(mcpHttpMessages(QString::fromUtf8(body), true));
    if (requestId && !answered && !_closed) mcpThrowClosedBeforeAnswer({});
}

QCoro::Task<void> McpHttpTransport::openServerStream() {
    if (_closed) co_return;
    QPointer<QNetworkReply> reply = _http->get(_url, _buildHeaders());
    McpReplyGuard guard{reply};
    QPointer<McpHttpTransport> self(this);
    // Lets close() abort this stream, which may otherwise stay open without end.
    _serverStream = reply;
    // No time limit: the server may hold the stream open without a word for as long as it likes.
    while (reply && !reply->isFinished() && mcpStatusOf(reply) == 0) co_await mcpWaitForReplyActivity(reply, std::nullopt);
    if (!self || !reply) co_return;
    const int status = mcpStatusOf(reply);
    if (status == 404 || status == 405) co_return;
    if (status == 401) {
        co_await mcpReadWholeBody(reply);
        throw McpHttpException(401, QStringLiteral("authentication required"));
    }
    if (status >= 400) {
        co_await mcpReadWholeBody(reply);
        throw McpHttpException(status, QStringLiteral("server-stream GET failed"));
    }
    if (status == 0) co_return;  // closed or unreachable before it began
    try {
        auto reading = mcpReadSseBody(reply, [self](const McpSseParser::Event &event) {
            if (self) self->_dispatchPayload(event.data);
        });
        co_await reading;
    } catch (const std::exception &e) {
        // Each POST has its own reply, so losing this stream does not stop calls; the error is
        // logged and `_incoming` stays open.
        logLine(QStringLiteral("[mcp/http] server-push stream error (session kept): ") + QString::fromUtf8(e.what()));
    }
    // The early returns above need no such step: their guard deletes the reply, which empties this
    // QPointer.
    if (self) self->_serverStream.clear();
}

QCoro::Task<void> McpHttpTransport::close() {
    if (_closed) co_return;
    // Set before the aborts, so that a send() woken by them sees a closed transport and does not
    // report a missing answer.
    _closed = true;
    if (_serverStream) _serverStream->abort();
    _serverStream.clear();
    _incoming.close();
    _http->abortAll();
    co_return;
}

// ---- SSE ----

McpSseTransport::McpSseTransport(McpStringMap headers, QUrl url)
    : _url(std::move(url)), _headers(std::move(headers)), _http(std::make_unique<McpHttpSession>()), _endpointKnown(std::make_shared<OneShotEvent>()) {}

McpSseTransport::~McpSseTransport() {
    _closed = true;
    _http->abortAll();
}

QCoro::Task<void> McpSseTransport::connect() {
    if (_closed) throw StateError(QStringLiteral("McpSseTransport is closed"));
    McpHeaderList headers;
    headers.push_back({QStringLiteral("Accept"), QStringLiteral("text/event-stream")});
    headers.push_back({QStringLiteral("Cache-Control"), QStringLiteral("no-cache")});
    for (const auto &[name, value] : _headers) mcpPutHeader(headers, name, value);
    QPointer<QNetworkReply> reply = _http->get(_url, headers);
    McpReplyGuard guard{reply};
    _stream = reply;
    QPointer<McpSseTransport> self(this);
    co_await mcpAwaitResponseStart(reply, responseStartTimeout, QStringLiteral("SSE GET"));
    if (!self || !reply) throw StateError(QStringLiteral("McpSseTransport is closed"));
    const int status = mcpStatusOf(reply);
    if (status == 0) mcpThrowConnectionError(reply, QStringLiteral("SSE GET"));
    if (status == 401) {
        reply->abort();
        throw McpSseAuthException();
    }
    if (status >= 400) {
        reply->abort();
        throw StateError(QStringLiteral("SSE GET returned ") + QString::number(status));
    }
    // Without this, the guard would delete the stream as soon as connect() returns.
    guard.reply.clear();  // the listener reads it from now on
    // Not awaited: a QCoro task starts at once and keeps running after its handle is dropped. It
    // catches its own errors and passes them on through `_incoming`.
    _listen(reply);

    // A copy of the shared pointer keeps the event alive even if the transport is destroyed during
    // the wait.
    auto known = _endpointKnown;
    if (!known->isCompleted()) {
        QTimer limit;
        limit.setSingleShot(true);
        bool timedOut = false;
        // A second event that either the endpoint or the timer can complete, so a single wait
        // covers both.
        auto waitEvent = std::make_shared<OneShotEvent>();
        QObject::connect(known.get(), &OneShotEvent::completed, waitEvent.get(), [waitEvent] { waitEvent->complete(); });
        QObject::connect(&limit, &QTimer::timeout, waitEvent.get(), [waitEvent, &timedOut] {
            timedOut = true;
            waitEvent->complete();
        });
        limit.start(endpointTimeout);
        co_await waitEvent->wait();
        limit.stop();
        // An endpoint that arrived just after the timer fired, but before this coroutine resumed,
        // still counts as success.
        if (timedOut && !known->isCompleted())
            throw McpTimeoutError(QStringLiteral("SSE server did not deliver `endpoint` event in time"), endpointTimeout.count());
    }
    if (!self) throw StateError(QStringLiteral("McpSseTransport is closed"));
    if (_endpointError) throw McpFormatError(*_endpointError);
}

QCoro::Task<void> McpSseTransport::_listen(QPointer<QNetworkReply> reply) {
    McpReplyGuard guard{reply};
    QPointer<McpSseTransport> self(this);
    try {
        auto reading = mcpReadSseBody(reply, [self](const McpSseParser::Event &event) {
            if (self) self->_onSseEvent(event);
        });
        co_await reading;
    } catch (...) {
        if (self && !self->_incoming.isClosed()) self->_incoming.addError(std::current_exception());
    }
    // Answers arrive only on this stream, so its end is the end of the connection, whether it came
    // normally or by an error.
    if (self) self->_incoming.close();
}

void McpSseTransport::_onSseEvent(const McpSseParser::Event &event) {
    if (event.name == QLatin1String("endpoint")) {
        _resolveEndpoint(event.data);
        return;
    }
    if (_incoming.isClosed()) return;
    // Events of any name other than "endpoint" are read as messages; data that is not a JSON
    // object yields nothing.
    for (auto &m : mcpHttpMessages(event.data, false)) _incoming.add(std::move(m));
}

void McpSseTransport::_resolveEndpoint(const QString &text) {
    if (_endpointKnown->isCompleted()) return;  // only the first announcement counts
    const QString trimmed = text.trimmed();
    const QUrl reference(trimmed, QUrl::StrictMode);
    if (trimmed.isEmpty() || !reference.isValid()) {
        // The error is stored before the event completes, because completing it may resume
        // connect(), which then reads `_endpointError`.
        _endpointError = QStringLiteral("Invalid endpoint payload: ") + trimmed;
        _endpointKnown->complete();
        return;
    }
    // A relative reference is resolved against the stream's URL: with the stream at /mcp/sse,
    // "messages?s=5" becomes /mcp/messages?s=5 and "/messages" becomes /messages on the same host.
    _endpoint = reference.isRelative() ? _url.resolved(reference) : reference;
    _endpointKnown->complete();
}

QCoro::Task<void> McpSseTransport::send(Json message) {
    if (_closed) throw StateError(QStringLiteral("McpSseTransport is closed"));
    if (!_endpoint) throw StateError(QStringLiteral("SSE endpoint not yet announced; call connect() first"));
    McpHeaderList headers;
    headers.push_back({QStringLiteral("Content-Type"), QStringLiteral("application/json")});
    for (const auto &[name, value] : _headers) mcpPutHeader(headers, name, value);
    QPointer<QNetworkReply> reply = _http->post(*_endpoint, headers, QByteArray::fromStdString(message.dump()));
    McpReplyGuard guard{reply};
    bool timedOut = false;
    // The limit covers the whole exchange, not just its start. The body is used only for the error
    // text below, since the answer comes on the event stream.
    const QByteArray body = co_await mcpReadWholeBody(reply, std::chrono::milliseconds(30000), &timedOut);
    if (timedOut) {
        if (reply) reply->abort();
        throw McpTimeoutError(QStringLiteral("SSE POST did not complete within 30000ms"), 30000);
    }
    // Only locals are used after the wait, so checking the reply is enough.
    if (!reply) throw StateError(QStringLiteral("McpSseTransport is closed"));
    const int status = mcpStatusOf(reply);
    if (status == 0) mcpThrowConnectionError(reply, QStringLiteral("SSE POST"));
    if (status >= 400) throw StateError(QStringLiteral("SSE POST returned ") + QString::number(status) + QStringLiteral(": ") + QString::fromUtf8(body));
}

QCoro::Task<void> McpSseTransport::close() {
    if (_closed) co_return;
    _closed = true;
    if (_stream) _stream->abort();
    _stream.clear();
    // Closed before the remaining POSTs are aborted; a listener that wakes later with an error
    // checks isClosed() and adds nothing.
    _incoming.close();
    _http->abortAll();
    co_return;
}

}  // namespace tl
