#include "support/tcp_relay.h"

#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tl::test {

namespace {

/// A loopback socket bound to `port` (0: any) but not listening, or -1. Every socket of the relay
/// shares its port (SO_REUSEPORT), so that the next one is bound before the last one closes.
int boundLoopbackSocket(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

quint16 boundPort(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

}  // namespace

TcpRelay::TcpRelay(const QUrl &target, QObject *parent) : QObject(parent), _target(target) {
    connect(&_server, &QTcpServer::newConnection, this, &TcpRelay::onNewConnection);
    _held = boundLoopbackSocket(0);
    if (_held >= 0) _port = boundPort(_held);
    restore();
}

TcpRelay::~TcpRelay() {
    cut();
    if (_held >= 0) ::close(_held);
}

QString TcpRelay::url() const {
    QUrl u = _target;
    u.setPort(_port);
    return u.toString(QUrl::StripTrailingSlash);
}

void TcpRelay::cut() {
    // The port stays bound while cut, so that no other process's server (given a port by the
    // system) takes it and answers the connections that must be refused.
    if (_held < 0 && _server.isListening()) _held = boundLoopbackSocket(_port);
    _server.close();
    _kept.clear();
    for (const auto &s : std::as_const(_sockets))
        if (s) s->abort();
    _sockets.clear();
}

void TcpRelay::restore() {
    if (_server.isListening()) return;
    if (_held < 0) {
        _server.listen(QHostAddress::LocalHost, _port);
        return;
    }
    if (::listen(_held, SOMAXCONN) != 0 || !_server.setSocketDescriptor(_held)) ::close(_held);
    _held = -1;
}

QByteArray TcpRelay::note(const QByteArray &bytes) {
    static const QRegularExpression requestLine(QStringLiteral("(GET|POST|PATCH|PUT|DELETE) (\\S+) HTTP/1\\.1"));
    auto it = requestLine.globalMatch(QString::fromLatin1(bytes));
    while (it.hasNext()) _requests << it.next().captured(0);
    return bytes;
}

void TcpRelay::forward(QTcpSocket *inbound, QTcpSocket *outbound) {
    const QByteArray bytes = note(inbound->readAll());
    if (inbound->property("held").toBool()) return;
    if (const auto kept = _kept.find(inbound); kept != _kept.end()) {
        kept->bytes += bytes;
        return;
    }
    for (const QString &needle : std::as_const(_keepBack))
        if (bytes.contains(needle.toUtf8())) {
            _keepBack.clear();
            _kept.insert(inbound, Kept{outbound, bytes});
            return;
        }
    for (const QString &needle : std::as_const(_holds))
        if (bytes.contains(needle.toUtf8())) {
            inbound->setProperty("held", true);
            return;
        }
    for (const QString &needle : std::as_const(_lostAnswers))
        if (bytes.contains(needle.toUtf8())) inbound->setProperty("answersLost", true);
    outbound->write(bytes);
}

void TcpRelay::releaseKept() {
    const auto kept = std::exchange(_kept, {});
    for (const Kept &k : kept)
        if (k.outbound) k.outbound->write(k.bytes);
}

void TcpRelay::onNewConnection() {
    while (QTcpSocket *inbound = _server.nextPendingConnection()) {
        ++_accepted;
        auto *outbound = new QTcpSocket(inbound);
        _sockets << inbound << outbound;
        connect(inbound, &QTcpSocket::readyRead, outbound, [this, inbound, outbound] {
            if (outbound->state() == QAbstractSocket::ConnectedState) forward(inbound, outbound);
        });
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
