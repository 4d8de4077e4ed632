#pragma once
// One HTTP/1.1 request over plain TCP, answered as a QNetworkReply, on the thread that makes it.
//
// The network manager runs its HTTP on a thread of its own and reads a response head a byte per
// call: every piece of a streamed answer crosses two threads before its caller sees it. A call
// to a provider on plain HTTP (one on the operator's own network, or on loopback) goes through
// this instead: the socket is read where the call runs. The connection is opened first and the
// request sent later (`send`), so that the connect overlaps what the caller does meanwhile; it
// carries one request and is closed after it. Redirects are not followed; the body is read as
// sent (no content coding is asked for).
#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

namespace tl::backend {

class PlainHttpReply : public QNetworkReply {
public:
    /// The most a response's heads (interim answers' and its own) and trailer may hold together.
    static constexpr qsizetype kMaxHeadBytes = 64 * 1024;

    /// Opens a connection to `url`'s host (an http URL); nothing is sent on it before `send`.
    explicit PlainHttpReply(const QUrl &url, QObject *parent = nullptr);
    ~PlainHttpReply() override;

    /// POSTs `body` with the request's headers. Its transfer time-out, when set, bounds each
    /// silence of the server.
    void send(const QNetworkRequest &request, const QByteArray &body);

    void abort() override;
    qint64 bytesAvailable() const override { return _body.size() + QNetworkReply::bytesAvailable(); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    enum class Framing { Length, Chunked, UntilClose, None };
    enum class Chunk { Size, Data, DataEnd, Trailer };

    /// Parses what has arrived, then tells of the head, the body's new bytes and its end, in order.
    void readSocket();
    /// Takes the head from `_in`; false while it is incomplete (or the reply failed).
    bool parseHead();
    /// Moves the body's bytes from `_in` to `_body` by the framing; sets `_done` at its end.
    void parseBody();
    void takeBody(qsizetype size);
    void remoteClosed();
    void complete();
    void fail(NetworkError code, const QString &message);

    QTcpSocket _socket;
    QTimer _silence;
    QByteArray _in;    // received and not yet parsed
    QByteArray _body;  // the body's bytes not yet read by the caller
    bool _sent = false;  // the request was handed to `send`
    bool _hasHead = false;
    qsizetype _headSearched = 0;  // of `_in`, searched for the head's end without finding it
    qsizetype _fieldBytes = 0;  // of the heads and trailer taken, bounded by kMaxHeadBytes
    Framing _framing = Framing::UntilClose;
    qint64 _left = 0;  // of the body (Length) or of the current chunk (Chunked)
    Chunk _chunk = Chunk::Size;
    bool _done = false;  // the body has ended by its framing
};

}  // namespace tl::backend
