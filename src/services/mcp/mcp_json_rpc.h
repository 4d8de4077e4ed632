/*
 * McpJsonRpc owns the bookkeeping and McpPendingCall is what one caller waits on. A request's id
 * ties together its entry in _pending, its progress handler, its time-out and the id that
 * cancelRequest takes. A request ends with its result or by throwing: JsonRpcError for an error
 * answer, McpRequestCancelled after a cancel, McpTransportClosedError when the connection ends, or
 * a time-out or transport error.
 */
#pragma once
// The JSON-RPC 2.0 peer of one MCP connection: numbers requests, matches answers, forwards
// progress, cancels on request (telling the server), answers the server's requests through
// registered handlers, and fails every outstanding call, never leaving one hanging, when the
// transport ends.
#include <QMap>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/mcp/transport/mcp_transport_connection.h"
#include "utils/errors.h"
#include "utils/json.h"

class QTimer;

namespace tl {

// An error answer from the server. what() holds the combined text, while the accessors give the
// parts as received.
class JsonRpcError : public std::runtime_error {
public:
    JsonRpcError(qint64 code, QString message, std::optional<Json> data = std::nullopt);
    qint64 code() const { return _code; }
    const QString &message() const { return _message; }
    const std::optional<Json> &data() const { return _data; }

private:
    qint64 _code;
    QString _message;
    std::optional<Json> _data;
};

// Thrown to the waiting caller of request() after cancelRequest() was called with its id.
class McpRequestCancelled : public std::runtime_error {
public:
    McpRequestCancelled(qint64 requestId, QString reason);
    qint64 requestId() const { return _requestId; }
    const QString &reason() const { return _reason; }

private:
    qint64 _requestId;
    QString _reason;
};

/// The connection ended while a call was outstanding ("Bad state: " + message).
class McpTransportClosedError : public StateError {
public:
    using StateError::StateError;
};

// One progress report; members the server left out or sent as null are unset.
struct McpProgress {
    std::optional<double> progress;
    std::optional<double> total;
    std::optional<QString> message;
};

struct McpRequestOptions {
    std::optional<Json> params;
    // Needs onProgress as well; with only one of the two set, no progress token is sent.
    bool reportProgress = false;
    std::function<void(const McpProgress &)> onProgress;
    // Called with the new id before the message is sent, which gives the caller the id for
    // cancelRequest(). Cancelling from inside it keeps the request from being sent.
    std::function<void(qint64)> onRequestId;
};

class McpPendingCall;

class McpJsonRpc : public QObject {
    Q_OBJECT
public:
    using RequestHandler = std::function<QCoro::Task<Json>(Json params)>;
    using NotificationHandler = std::function<void(const Json &params)>;

    /// Listens to the transport's incoming stream at once. The transport must outlive the peer.
    explicit McpJsonRpc(McpTransportConnection &transport);
    ~McpJsonRpc() override;

    QCoro::Task<Json> request(QString method, std::chrono::milliseconds timeout, McpRequestOptions options = {});
    QCoro::Task<void> notify(QString method);
    QCoro::Task<void> cancelRequest(qint64 id);
    void onRequest(const QString &method, RequestHandler handler);
    void onNotification(const QString &method, NotificationHandler handler);
    QCoro::Task<void> close();
    bool isClosed() const { return _closed; }
    McpTransportConnection &transport() { return _transport; }

private:
    void _onMessage(const Json &message);
    void _onTransportError(std::exception_ptr error);
    void _onTransportDone();
    void _handleResponse(const Json &message);
    void _handleNotification(const Json &message);
    void _handleServerRequest(const Json &message);
    QCoro::Task<void> _answerServerRequest(Json id, QString method, Json params, RequestHandler handler);
    void _failAllPending(std::exception_ptr error);
    void _sendDetached(Json message);
    QCoro::Task<void> _sendRequest(qint64 id, Json message);
    void _onTimeout(qint64 id, const QString &method, qint64 timeoutMs);

    McpTransportConnection &_transport;
    // Meaningful only while _subscribed is true.
    McpIncoming::ListenerId _subscription = 0;
    bool _subscribed = false;
    // Counts up and is not reused, so a late answer cannot match a newer request.
    qint64 _nextId = 1;
    std::vector<std::pair<qint64, std::shared_ptr<McpPendingCall>>> _pending;  // insertion order
    QMap<qint64, std::function<void(const McpProgress &)>> _progressHandlers;
    QMap<QString, RequestHandler> _requestHandlers;
    QMap<QString, NotificationHandler> _notificationHandlers;
    bool _closed = false;
    // Separate from _closed, which the transport's end sets too: close() still has to close the
    // transport after that.
    bool _closeRan = false;
    bool _endedByTransport = false;
};

/// One outstanding call: the caller's future and its time-out timer.
class McpPendingCall : public QObject {
    Q_OBJECT
public:
    bool isCompleted() const { return _completed; }
    void complete(Json value);
    void fail(std::exception_ptr error);
    QTimer *timer() { return _timer; }
    // The timer stays owned by its QObject parent; this only keeps a pointer, so that settling the
    // call can stop it.
    void setTimer(QTimer *timer) { _timer = timer; }
    // Null until complete() ran. Check error() first, as a failed call has no value.
    Json value() const { return _value; }
    std::exception_ptr error() const { return _error; }

Q_SIGNALS:
    // Emitted through the event loop after the outcome is set, so value() and error() are ready
    // when it arrives.
    void settled();

private:
    QTimer *_timer = nullptr;
    bool _completed = false;
    Json _value;
    std::exception_ptr _error;
};

}  // namespace tl
