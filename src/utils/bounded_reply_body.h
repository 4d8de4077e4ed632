#pragma once
// A reply's body taken as it arrives and held to a bound. An answer from outside that goes on
// (or announces a length) past the bound ends the transfer: without one a server could fill the
// memory, or the disk, with a single answer. Each caller keeps its own bound and error text.
#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <functional>

namespace tl {

class BoundedReplyBody {
public:
    /// Takes each chunk in place of holding it, when given (a download written to a file).
    using Sink = std::function<void(const QByteArray &chunk)>;

    BoundedReplyBody(QNetworkReply *reply, qint64 maxBytes, Sink sink = {});
    BoundedReplyBody(const BoundedReplyBody &) = delete;
    BoundedReplyBody &operator=(const BoundedReplyBody &) = delete;

    /// Takes what has arrived. False once the body, or the length the reply announces, passes the
    /// bound: the reply is then aborted, what was held dropped, and later calls take nothing.
    bool take();
    /// Takes from now on whenever the reply has news (its head, more data), until this object
    /// goes or the reply finished; the caller waits for the end.
    void follow();
    /// Takes the whole body as it arrives, until the reply finished or was cut off at the bound;
    /// false when it was cut off.
    QCoro::Task<bool> takeUntilFinished();

    bool tooLarge() const { return _tooLarge; }
    qint64 maxBytes() const { return _maxBytes; }
    /// Bytes taken so far (handed to the sink, or held).
    qint64 received() const { return _received; }
    /// The body held so far; empty with a sink and once cut off.
    QByteArray &bytes() { return _bytes; }

private:
    /// The most the network thread reads ahead of what was taken.
    static constexpr qint64 kReadAhead = qint64(1) << 20;

    QPointer<QNetworkReply> _reply;
    qint64 _maxBytes;
    Sink _sink;
    QByteArray _bytes;
    qint64 _received = 0;
    bool _tooLarge = false;
    // The connections follow() makes end with this object, whatever the reply's lifetime.
    QObject _context;
};

}  // namespace tl
