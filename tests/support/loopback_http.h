#pragma once
// HTTP/1.1 messages as they cross a loopback connection in a test: a fake server's requests read
// off its sockets, or the answers a raw client reads.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <utility>

namespace tl::test {

/// A blocking TCP connection to the loopback port, from the loopback address `from` when one is
/// given (as another caller would come); -1 when it could not be made.
inline int connectLoopback(quint16 port, const char *from = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (from) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &at.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// One request ("GET /path HTTP/1.1") or answer ("HTTP/1.1 200 OK") as it came over the wire.
struct HttpWireMessage {
    QByteArray method, target;  // a request's; empty in an answer
    int status = 0;             // an answer's; 0 in a request
    QByteArray head;            // the start line and header lines as sent, without the blank line
    QList<QPair<QByteArray, QByteArray>> headers;  // names and values as sent, in order
    QByteArray body;

    /// The value of the first header of that name (in any case); empty when absent.
    QByteArray header(const QByteArray &name) const {
        for (const auto &[n, value] : headers)
            if (n.compare(name, Qt::CaseInsensitive) == 0) return value;
        return {};
    }
    bool hasHeader(const QByteArray &name) const {
        for (const auto &h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
        return false;
    }
};

/// Takes the first whole message off the front of `bytes`: its head up to the blank line and the
/// body its Content-Length announces (none without one). Nothing, and `bytes` untouched, while
/// part of it has yet to come.
inline std::optional<HttpWireMessage> takeHttpMessage(QByteArray &bytes) {
    const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
    if (headEnd < 0) return std::nullopt;
    HttpWireMessage m;
    m.head = bytes.left(headEnd);
    const QList<QByteArray> lines = m.head.split('\n');
    const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
    if (start.value(0).startsWith("HTTP/")) {
        m.status = start.value(1).toInt();
    } else {
        m.method = start.value(0);
        m.target = start.value(1);
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const qsizetype colon = lines[i].indexOf(':');
        if (colon > 0) m.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
    }
    const qsizetype bodyStart = headEnd + 4;
    const qsizetype length = m.header("content-length").toLongLong();
    if (bytes.size() < bodyStart + length) return std::nullopt;
    m.body = bytes.mid(bodyStart, length);
    bytes.remove(0, bodyStart + length);
    return m;
}

/// Calls `onRequest(request)` for each whole request the connection sends, in order, however its
/// bytes are split over reads. A fake that answers only then never closes a connection with part
/// of a request unread, which would reset it under the client before the client read the answer.
template <class OnRequest>
void readHttpRequests(QTcpSocket *socket, OnRequest onRequest) {
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer, onRequest = std::move(onRequest)]() mutable {
        buffer->append(socket->readAll());
        while (std::optional<HttpWireMessage> request = takeHttpMessage(*buffer)) onRequest(std::move(*request));
    });
}

}  // namespace tl::test
