#pragma once
// Real servers on loopback for tests: a free port, and a child process (a Node.js test server,
// a git daemon, a package registry) that serves on it and is killed when the test ends.
#include <QFile>
#include <QHostAddress>
#include <QUuid>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/coro_test.h"
#include "utils/shell/process_group.h"

namespace tl::test {

/// A loopback port that refuses every connection while the test process runs: bound but never
/// listening, so that no other test's server can take it meanwhile, as it could take a port
/// found free and let go.
inline quint16 refusedLoopbackPort() {
    static const quint16 port = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return quint16(0);
        return quint16(ntohs(address.sin_port));  // the socket stays open until the process ends
    }();
    return port;
}

/// A loopback port nothing listens on right now.
inline quint16 freeLoopbackPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

/// Whether something accepts connections on the loopback port within the time.
inline bool waitForLoopbackListener(quint16 port, int timeoutMs = 15000) {
    return spinUntil([&] {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(100);
    }, timeoutMs);
}

class LoopbackServerProcess {
public:
    ~LoopbackServerProcess() { kill(); }

    /// Starts the program; its standard error goes to the test's. False when it did not start.
    bool start(const QString &program, const QStringList &args, const QString &workingDirectory = {},
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment()) {
        _process.setProcessEnvironment(environment);
        if (!workingDirectory.isEmpty()) _process.setWorkingDirectory(workingDirectory);
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Its own process group: "git daemon" runs the daemon as a child of its own, which must
        // go too (it would hold the test's output open).
        ProcessGroup::placeInOwnGroup(_process);
        _process.start(program, args);
        return _process.waitForStarted();
    }
    bool waitListening(quint16 port, int timeoutMs = 15000) { return waitForLoopbackListener(port, timeoutMs); }
    void kill() {
        if (_process.state() == QProcess::NotRunning) return;
        ProcessGroup::killGroupNow(_process.processId());
        _process.kill();
        _process.waitForFinished(3000);
    }
    QProcess &process() { return _process; }

private:
    QProcess _process;
};

/// Serves `folder` over HTTP with python3's http.server on a loopback port of its own; the port,
/// or 0 when no try served. A port found free may be taken by another test's server before
/// python binds it (python then exits, and the other server answers), so each try fetches a
/// file only this folder holds before the port counts as ours.
inline quint16 serveFolderOverHttp(LoopbackServerProcess &server, const QString &folder) {
    const QString probe = QStringLiteral(".loopback-probe");
    const QByteArray token = QUuid::createUuid().toByteArray();
    {
        QFile file(folder + u'/' + probe);
        if (!file.open(QIODevice::WriteOnly)) return 0;
        file.write(token);
    }
    const auto answers = [&](quint16 port) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!socket.waitForConnected(2000)) return false;
        socket.write("GET /" + probe.toUtf8() + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray reply;
        while (socket.waitForReadyRead(5000)) reply += socket.readAll();
        return reply.endsWith(token);
    };
    quint16 served = 0;
    for (int attempt = 0; attempt < 5 && !served; ++attempt) {
        const quint16 port = freeLoopbackPort();
        if (!server.start(QStringLiteral("python3"), {"-m", "http.server", QString::number(port), "--bind", "127.0.0.1",
                                                      "--directory", folder}))
            break;
        if (server.waitListening(port) && answers(port)) served = port;
        else server.kill();
    }
    QFile::remove(folder + u'/' + probe);
    return served;
}

}  // namespace tl::test
