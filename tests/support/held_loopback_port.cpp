#include "support/held_loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace tl::test {

namespace {

/// A loopback socket bound to `port` (0: any) but not listening, or -1. Every socket of one
/// held port shares it (SO_REUSEPORT), so that the next is bound before the listening one closes.
/// Not SO_REUSEADDR: a bound socket with it lets any other socket with it (as a QTcpServer's)
/// bind the port too.
int boundLoopbackSocket(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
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

}  // namespace

HeldLoopbackPort::HeldLoopbackPort() : _held(boundLoopbackSocket(0)) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (_held >= 0 && ::getsockname(_held, reinterpret_cast<sockaddr *>(&address), &size) == 0) _port = ntohs(address.sin_port);
}

HeldLoopbackPort::~HeldLoopbackPort() {
    if (_held >= 0) ::close(_held);
}

bool HeldLoopbackPort::listen(QTcpServer &server) {
    if (server.isListening()) return server.serverPort() == _port;
    if (_held < 0) return _port != 0 && server.listen(QHostAddress::LocalHost, _port);
    const int fd = std::exchange(_held, -1);
    if (::listen(fd, SOMAXCONN) == 0 && server.setSocketDescriptor(fd)) return true;
    ::close(fd);
    return false;
}

void HeldLoopbackPort::close(QTcpServer &server) {
    if (server.isListening() && _held < 0) _held = boundLoopbackSocket(_port);
    server.close();
}

}  // namespace tl::test
