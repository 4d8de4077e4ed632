#pragma once
// A loopback TCP relay in front of a server: clients connect to the relay's port and their
// bytes are passed both ways. Cutting it closes every relayed connection and refuses new ones,
// as a lost network would; restoring it accepts connections on the same port again. The port
// stays the relay's while cut, so no other process's server answers in its place.
#include <QHostAddress>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QStringList>
#include <QUrl>

#include "support/held_loopback_port.h"

namespace tl::test {

class TcpRelay : public QObject {
    Q_OBJECT
public:
    /// Relays to `target` (an http URL's host and port).
    explicit TcpRelay(const QUrl &target, QObject *parent = nullptr);
    ~TcpRelay() override;

    quint16 port() const { return _port; }
    /// The target's URL with the relay's port.
    QString url() const;
    /// Drops every connection and stops listening.
    void cut();
    /// Listens again on the same port.
    void restore();
    bool isCut() const { return !_server.isListening(); }
    /// From now on a connection whose request line contains one of `needles` is held: that
    /// request and everything after it on the connection go nowhere, and no answer comes (a
    /// server that never replies). Other connections are relayed as before.
    void holdRequestsContaining(QStringList needles) { _holds = std::move(needles); }
    /// From now on a connection whose request line contains one of `needles` passes its
    /// requests on, but their answers go nowhere (a network that lost them on the way back).
    void loseAnswersToRequestsContaining(QStringList needles) { _lostAnswers = std::move(needles); }
    /// From now on the next connection whose request line contains one of `needles` is kept
    /// back: what its client sends waits in the relay until releaseKept(), then goes on (a
    /// slow network on the way there). Later connections are relayed as before.
    void keepBackNextRequestContaining(QStringList needles) { _keepBack = std::move(needles); }
    void releaseKept();
    bool isKeepingBack() const { return !_kept.isEmpty(); }
    int connectionsAccepted() const { return _accepted; }
    /// The HTTP request lines seen from clients ("GET /rest/v1/t?select=* HTTP/1.1"), in order.
    const QStringList &requestLines() const { return _requests; }
    void clearRequestLines() { _requests.clear(); }

private:
    void onNewConnection();
    QByteArray note(const QByteArray &bytes);
    /// Passes the client's bytes on, unless the connection is (or now becomes) held.
    void forward(QTcpSocket *inbound, QTcpSocket *outbound);
    QUrl _target;
    HeldLoopbackPort _heldPort;
    QTcpServer _server;
    quint16 _port = 0;
    int _accepted = 0;
    QList<QPointer<QTcpSocket>> _sockets;
    QStringList _requests;
    QStringList _holds;
    QStringList _lostAnswers;
    QStringList _keepBack;
    struct Kept {
        QPointer<QTcpSocket> outbound;
        QByteArray bytes;
    };
    QHash<QTcpSocket *, Kept> _kept;
};

}  // namespace tl::test
