#pragma once
// A response body written while it is still being produced (a relayed model answer): the head
// goes out first, then each piece as it arrives, then the end. The producer lives on the service
// thread; the HTTP server relays what it emits to the loop that owns the socket.
#include <QByteArray>
#include <QObject>

namespace tl::backend {

class ResponseStream : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    /// Sends one piece of the body (nothing once finished).
    void write(const QByteArray &piece) {
        if (!_finished && !piece.isEmpty()) emit pieceReady(piece);
    }
    /// Ends the body; later writes are ignored.
    void finish() {
        if (_finished) return;
        _finished = true;
        emit finished();
    }
    /// Ends the body short of its end: the client must not take what it has for the whole body,
    /// so its connection is closed without the body's end marker.
    void breakOff() {
        if (_finished) return;
        _brokenOff = true;
        finish();
    }
    bool isFinished() const { return _finished; }
    /// Whether the body was broken off; read once `finished` was heard.
    bool isBrokenOff() const { return _brokenOff; }

signals:
    void pieceReady(const QByteArray &piece);
    void finished();
    /// The client went away before the end: the producer may stop its upstream.
    void abandoned();

private:
    bool _finished = false;
    bool _brokenOff = false;
};

}  // namespace tl::backend
