#pragma once
// A loopback port that a test's server stops and starts listening on without letting it go.
// Closed, a QTcpServer frees its port, and a server of another test process (given a port by the
// system) may take it: it then answers the connections that should be refused, and the port
// cannot be had back. Held here, the port stays bound while nothing listens, so it refuses.
#include <QHostAddress>
#include <QTcpServer>

namespace tl::test {

class HeldLoopbackPort {
public:
    /// Binds a loopback port the system picks.
    HeldLoopbackPort();
    ~HeldLoopbackPort();
    HeldLoopbackPort(const HeldLoopbackPort &) = delete;
    HeldLoopbackPort &operator=(const HeldLoopbackPort &) = delete;

    quint16 port() const { return _port; }
    /// `server` (not listening) listens on the port; false when it could not.
    bool listen(QTcpServer &server);
    /// `server` stops listening; the port stays bound, refusing connections, until listen().
    void close(QTcpServer &server);

private:
    int _held = -1;  // the bound socket while nothing listens on the port
    quint16 _port = 0;
};

}  // namespace tl::test
