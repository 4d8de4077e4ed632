#pragma once
// The one small interface every MCP transport implements: whole JSON message objects in and
// out, nothing of JSON-RPC. `incoming` delivers every object the server sends once and in
// order; its end means the connection is dead.
#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "utils/errors.h"
#include "utils/json.h"
#include "utils/line_splitter.h"

namespace tl {

/// A broadcast stream of message objects with errors and one end. Listeners are called on a
/// later turn of the event loop, in the order of the events; events that arrive while nobody
/// listens are lost, as are events still queued when the stream is destroyed.
class McpIncoming : public QObject {
    Q_OBJECT
public:
    struct Listener {
        std::function<void(const Json &)> onMessage;
        std::function<void(std::exception_ptr)> onError;
        std::function<void()> onDone;
    };
    using ListenerId = int;

    ListenerId listen(Listener listener);
    void cancel(ListenerId id);

    /// Takes the message over: it is moved to the listeners, never copied.
    void add(Json message);
    void addError(std::exception_ptr error);
    /// Ends the stream once; later calls and later events do nothing.
    void close();
    bool isClosed() const { return _closed; }

private:
    void dispatch(std::function<void(const Listener &)> call);

    std::vector<std::pair<ListenerId, Listener>> _listeners;
    ListenerId _nextId = 1;
    bool _closed = false;
};

class McpTransportConnection {
public:
    virtual ~McpTransportConnection() = default;
    virtual McpIncoming &incoming() = 0;
    /// Hands one message over; fails instead of dropping it when the connection is not open.
    virtual QCoro::Task<void> send(Json message) = 0;
    /// Closes the connection and ends `incoming`; a second call does nothing.
    virtual QCoro::Task<void> close() = 0;
};

/// A time limit passed. Carries the duration it waited.
class McpTimeoutError : public TlError {
public:
    McpTimeoutError(const QString &message, qint64 durationMs) : TlError(message), _durationMs(durationMs) {}
    qint64 durationMs() const { return _durationMs; }

private:
    qint64 _durationMs;
};

/// The text form of an error as logs and error answers show it: state errors read
/// "Bad state: " + message, everything else its own text.
QString mcpErrorText(const std::exception_ptr &error);

/// The longest message line (stdio) or event (server-sent events) a server may send: large
/// tool results fit, a stream that never ends its line fails the connection instead of
/// growing without limit.
inline constexpr qsizetype kMcpMaxMessageBytes = 64 * 1024 * 1024;

/// Splits bytes into strict UTF-8 lines (a malformed sequence is an error) of at most
/// `maxLineBytes`; what happens to a longer line is the splitter's `overflow`.
class McpLineSplitter {
public:
    explicit McpLineSplitter(qsizetype maxLineBytes = kMcpMaxMessageBytes,
                             LineSplitter::Overflow overflow = LineSplitter::Overflow::Fail)
        : _lines(maxLineBytes, overflow) {}
    /// The complete lines in `chunk`; throws McpDecodeError on malformed UTF-8 and
    /// LineTooLongError on an overlong line (Fail).
    QStringList feed(const QByteArray &chunk);
    /// The last line when the stream ended without a line end (nothing when it was empty).
    QStringList finish();
    /// Bytes dropped from overlong lines (DropRest).
    qint64 droppedBytes() const { return _lines.droppedBytes(); }

private:
    LineSplitter _lines;
};

/// An error in the bytes a peer sent (malformed UTF-8).
class McpDecodeError : public TlError {
public:
    using TlError::TlError;
};

/// Server-sent events, read line by line. With names: "event:" names the pending event; the
/// data-only reading ignores names.
class McpSseParser {
public:
    struct Event {
        QString name;  // empty when none was given
        QString data;
    };
    /// The event completed by this line, if any; throws LineTooLongError when the pending
    /// event's data passes kMcpMaxMessageBytes.
    std::optional<Event> feedLine(const QString &line);
    std::optional<Event> finish();

private:
    QStringList _data;
    qsizetype _dataChars = 0;
    QString _eventName;
};

/// Cuts the first balanced object (from the first "{") out of a noisy line; empty when none.
QString mcpExtractJsonObject(const QString &line);

}  // namespace tl
