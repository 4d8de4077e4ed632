#pragma once
// A Node.js MCP server of tests/services/mcp/servers on a loopback port of its own (given to it
// as PORT and, where the script wants it, in its arguments), killed when the test ends.
#include <functional>

#include <QProcessEnvironment>
#include <QStringList>

#include "support/loopback_server.h"

namespace tl::test {

class McpNodeServer {
public:
    /// `argsFor(port)` gives the script and its arguments for the port it is to listen on.
    McpNodeServer(const std::function<QStringList(quint16)> &argsFor, const QString &serversDir) {
        _port = listenOnFreeLoopbackPort(_server, [&](quint16 port) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("PORT"), QString::number(port));
            return _server.start(QStringLiteral("node"), argsFor(port), serversDir, env);
        });
    }
    /// Whether the server came up; its port is port().
    bool listening() const { return _port != 0; }
    quint16 port() const { return _port; }
    void kill() { _server.kill(); }

private:
    LoopbackServerProcess _server;
    quint16 _port = 0;
};

}  // namespace tl::test
