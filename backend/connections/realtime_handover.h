#pragma once
// What a socket upgraded to realtime takes with it to the hub: its place in the connection table
// (SlotKeeper) and the check of its client's frames for masks (FrameGuard).
#include <QObject>
#include <QTcpSocket>
#include <QWebSocket>

#include <memory>

#include "connections/connection_table.h"
#include "service/connection_place.h"

namespace tl::backend {

/// Keeps a realtime socket's place in the table: a child of its TCP socket during the handshake,
/// then of the WebSocket it became.
class SlotKeeper : public ConnectionPlace {
public:
    SlotKeeper(std::unique_ptr<ConnectionSlot> slot, QObject *parent);
    ~SlotKeeper() override;
    /// Moves under the WebSocket the handshake made.
    void keptBy(QWebSocket *socket) { setParent(socket); }
    bool belongsTo(const Caller &user) override { return bool(_slot->countAs(ownerOfCaller(&user, _slot->peer()))); }
    ConnectionSlot &slot() { return *_slot; }
    /// Closes its socket for a connection that needs the room.
    void makeRoom();

private:
    std::unique_ptr<ConnectionSlot> _slot;
};

/// Closes a WebSocket whose client sends a frame without a mask: a client's frames are masked,
/// so that what it sends can never read as something else to a proxy on the way. The socket's
/// own reader does not check; this one looks at each frame's head as it arrives, before that
/// reader runs (its slot comes first on every readyRead).
///
/// It lives beside the TCP socket (and moves with it). Where the socket's buffer begins among the
/// frames' bytes follows from what the kernel counts of the connection, whoever read what since.
class FrameGuard : public QObject {
public:
    /// `headBytes`: the handshake's head at the front of the socket's buffer.
    FrameGuard(QTcpSocket *socket, qint64 headBytes);
    /// Called once the WebSocket exists: frames that came with the handshake are looked at too.
    void webSocketMade() { check(); }

private:
    void check();

    QTcpSocket *_socket;
    qint64 _framesAt = -1;  // where the frames begin among the connection's bytes; -1: not followed
    qint64 _nextHead = 0;   // the next frame's head among the frames' bytes
};

}  // namespace tl::backend
