#include "connections/realtime_handover.h"

#include <QTimer>

#include <limits>

#include "connections/socket_counters.h"
#include "utils/log.h"

namespace tl::backend {

SlotKeeper::SlotKeeper(std::unique_ptr<ConnectionSlot> slot, QObject *parent) : ConnectionPlace(parent), _slot(std::move(slot)) {
    const std::lock_guard guard(_slot->limits().lock);
    _slot->limits().sockets.emplace(_slot->serial(), this);
}

SlotKeeper::~SlotKeeper() {
    const std::lock_guard guard(_slot->limits().lock);
    _slot->limits().sockets.erase(_slot->serial());
}

void SlotKeeper::makeRoom() {
    logLine(QStringLiteral("[backend] a realtime connection closed to make room"));
    auto *socket = qobject_cast<QWebSocket *>(parent());
    if (!socket) return;
    socket->close(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("Too many connections"));
    // A client that does not answer the close is not waited for.
    QTimer::singleShot(1000, socket, [socket] { socket->abort(); });
}

FrameGuard::FrameGuard(QTcpSocket *socket, qint64 headBytes) : QObject(socket), _socket(socket) {
    const qint64 taken = bytesTakenFromKernel(socket->socketDescriptor());
    if (taken < 0) {
        logLine(QStringLiteral("[backend] realtime frames are not checked for masks on this system"));
        return;
    }
    _framesAt = taken - socket->bytesAvailable() + headBytes;
    connect(socket, &QTcpSocket::readyRead, this, &FrameGuard::check);
}

void FrameGuard::check() {
    if (_framesAt < 0) return;
    // Nothing reads the socket while this runs on its thread: the kernel's count and the
    // buffer hold still, and are asked once for every head that has come.
    const qint64 taken = bytesTakenFromKernel(_socket->socketDescriptor());
    if (taken < 0) return;
    const qint64 available = _socket->bytesAvailable();
    qint64 at = _nextHead - (taken - available - _framesAt);  // the next head's place in the buffer
    if (at < 0) {
        // Read before it could be looked at: where the frames begin is lost from here on.
        _framesAt = -1;
        return;
    }
    if (at + 2 > available) return;
    // One copy of the buffer for all its heads: a copy for each head made a burst of many
    // small frames cost the square of its size on the hub's thread.
    const QByteArray buffered = _socket->peek(available);
    while (at + 2 <= buffered.size()) {
        const auto second = uchar(buffered[at + 1]);
        const int extra = (second & 0x7f) == 126 ? 2 : (second & 0x7f) == 127 ? 8 : 0;
        if (at + 2 + extra > buffered.size()) return;
        quint64 length = second & 0x7f;
        if (extra) {
            length = 0;
            for (int i = 0; i < extra; ++i) length = (length << 8) | uchar(buffered[at + 2 + i]);
        }
        if (!(second & 0x80) || length > quint64(std::numeric_limits<qint64>::max() / 2)) {
            logLine(QStringLiteral("[backend] realtime connection closed: a client frame came unmasked"));
            _framesAt = -1;
            _socket->abort();
            return;
        }
        const qint64 frameBytes = 2 + extra + 4 + qint64(length);
        _nextHead += frameBytes;
        at += frameBytes;
    }
}

}  // namespace tl::backend
