#pragma once
// A Node.js MCP server of tests/services/mcp/servers on a loopback port (given to it as PORT
// and, where the script wants it, in its arguments), killed when the test ends.
#include <QProcessEnvironment>
#include <QStringList>

#include "support/loopback_server.h"

namespace tl::test {

class McpNodeServer {
public:
    McpNodeServer(const QStringList &args, quint16 port, const QString &serversDir) : _port(port) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PORT"), QString::number(port));
        _server.start(QStringLiteral("node"), args, serversDir, env);
    }
    bool waitListening() { return _server.waitListening(_port); }
    void kill() { _server.kill(); }

private:
    LoopbackServerProcess _server;
    quint16 _port;
};

}  // namespace tl::test
