/*
 * Relays each client to the target over a second socket, copying whatever arrives on either side
 * to the other. The server keeps listening while switched off, so url() stays the same, and
 * onConnection() reads _up to turn newcomers away.
 */
#include "toggle_proxy.h"

#include <QUrl>

namespace tl::test {

ToggleProxy::ToggleProxy(QString targetHost, quint16 targetPort, QObject *parent)
    : QObject(parent), _host(std::move(targetHost)), _port(targetPort) {
    // Port 0 lets the system choose a free port, which url() reads back.
    _server.listen(QHostAddress::LocalHost, 0);
    connect(&_server, &QTcpServer::newConnection, this, &ToggleProxy::onConnection);
}

QString ToggleProxy::url() const { return QStringLiteral("http://127.0.0.1:%1").arg(_server.serverPort()); }

void ToggleProxy::setUp(bool up) {
    _up = up;
    if (up) return;
    for (auto &[a, b] : _pairs) {
        // An abort makes the sockets delete themselves, but deleteLater defers that; entries whose
        // sockets ended earlier are null.
        if (a) a->abort();
        if (b) b->abort();
    }
    _pairs.clear();
}

void ToggleProxy::onConnection() {
    while (QTcpSocket *client = _server.nextPendingConnection()) {
        if (!_up) {
            client->abort();
            client->deleteLater();
            continue;
        }
        auto *upstream = new QTcpSocket(this);
        client->setParent(this);
        connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] {
            if (upstream->state() == QAbstractSocket::ConnectedState) upstream->write(client->readAll());
        });
        // Sends what the client wrote while the upstream was still connecting, which the readyRead
        // handler left in its buffer.
        connect(upstream, &QTcpSocket::connected, client, [client, upstream] { upstream->write(client->readAll()); });
        connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
        connect(client, &QTcpSocket::disconnected, upstream, [upstream] { upstream->disconnectFromHost(); });
        connect(upstream, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        connect(upstream, &QTcpSocket::disconnected, upstream, &QObject::deleteLater);
        upstream->connectToHost(_host, _port);
        // Pairs of ended connections stay listed as null pointers until the next switch-off.
        _pairs.append(qMakePair(QPointer<QTcpSocket>(client), QPointer<QTcpSocket>(upstream)));
    }
}

}  // namespace tl::test
