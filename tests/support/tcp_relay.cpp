/*
 * Pairs each accepted client with an outbound socket to the target and moves bytes between them on
 * socket signals. Client bytes pass through forward(), which notes request lines, then writes,
 * stores or drops the bytes; answers go straight back unless the inbound socket carries the
 * answersLost property.
 */
#include "support/tcp_relay.h"

#include <QRegularExpression>

namespace tl::test {

TcpRelay::TcpRelay(const QUrl &target, QObject *parent) : QObject(parent), _target(target) {
    connect(&_server, &QTcpServer::newConnection, this, &TcpRelay::onNewConnection);
    _port = _heldPort.port();
    _heldPort.listen(_server);
}

TcpRelay::~TcpRelay() { cut(); }

QString TcpRelay::url() const {
    QUrl u = _target;
    u.setPort(_port);
    return u.toString(QUrl::StripTrailingSlash);
}

void TcpRelay::cut() {
    _heldPort.close(_server);
    // Kept bytes are discarded, so a releaseKept() after the cut sends nothing.
    _kept.clear();
    for (const auto &s : std::as_const(_sockets))
        if (s) s->abort();
    _sockets.clear();
}

void TcpRelay::restore() {
    _heldPort.listen(_server);
}

QByteArray TcpRelay::note(const QByteArray &bytes) {
    static const QRegularExpression requestLine(QStringLiteral("(GET|POST|PATCH|PUT|DELETE) (\\S+) HTTP/1\\.1"));
    auto it = requestLine.globalMatch(QString::fromLatin1(bytes));
    while (it.hasNext()) _requests << it.next().captured(0);
    return bytes;
}

// Requests are noted before any check, so held and kept ones are listed too.
void TcpRelay::forward(QTcpSocket *inbound, QTcpSocket *outbound) {
    const QByteArray bytes = note(inbound->readAll());
    if (inbound->property("held").toBool()) return;
    if (const auto kept = _kept.find(inbound); kept != _kept.end()) {
        kept->bytes += bytes;
        return;
    }
    for (const QString &needle : std::as_const(_keepBack))
        if (bytes.contains(needle.toUtf8())) {
            // Emptying the list makes the catch one-time; the loop walks this list, so it must
            // return straight after.
            _keepBack.clear();
            _kept.insert(inbound, Kept{outbound, bytes});
            return;
        }
    for (const QString &needle : std::as_const(_holds))
        if (bytes.contains(needle.toUtf8())) {
            inbound->setProperty("held", true);
            return;
        }
    // There is no return here: the request still goes out, and only its answers are dropped.
    for (const QString &needle : std::as_const(_lostAnswers))
        if (bytes.contains(needle.toUtf8())) inbound->setProperty("answersLost", true);
    outbound->write(bytes);
}

void TcpRelay::releaseKept() {
    // With _kept emptied, later bytes of these connections are no longer stored.
    const auto kept = std::exchange(_kept, {});
    for (const Kept &k : kept)
        if (k.outbound) k.outbound->write(k.bytes);
}

void TcpRelay::onNewConnection() {
    while (QTcpSocket *inbound = _server.nextPendingConnection()) {
        ++_accepted;
        // As a child of the inbound socket, the outbound one is deleted with it.
        auto *outbound = new QTcpSocket(inbound);
        _sockets << inbound << outbound;
        connect(inbound, &QTcpSocket::readyRead, outbound, [this, inbound, outbound] {
            if (outbound->state() == QAbstractSocket::ConnectedState) forward(inbound, outbound);
        });
        // Bytes that arrived before this connection stood were left unread in the inbound socket
        // and go out now.
        connect(outbound, &QTcpSocket::connected, inbound, [this, inbound, outbound] { forward(inbound, outbound); });
        connect(outbound, &QTcpSocket::readyRead, inbound, [inbound, outbound] {
            const QByteArray answer = outbound->readAll();
            if (!inbound->property("answersLost").toBool()) inbound->write(answer);
        });
        connect(outbound, &QTcpSocket::disconnected, inbound, [inbound] { inbound->disconnectFromHost(); });
        connect(inbound, &QTcpSocket::disconnected, inbound, [inbound] { inbound->deleteLater(); });
        outbound->connectToHost(_target.host(), quint16(_target.port()));
    }
}

}  // namespace tl::test
