#pragma once
// Real servers on loopback for tests: a free port, and a child process (a Node.js test server,
// a git daemon, a package registry) that serves on it and is killed when the test ends.
#include <QDir>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>


#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "support/coro_test.h"
#include "support/held_loopback_port.h"
#include "utils/shell/process_group.h"

namespace tl::test {

/// A loopback port that refuses every connection while the test process runs: bound but never
/// listening, so that no other test's server can take it meanwhile, as it could take a port
/// found free and let go.
inline quint16 refusedLoopbackPort() {
    static const HeldLoopbackPort held;  // bound until the process ends
    return held.port();
}

/// A loopback port nothing listens on right now.
inline quint16 freeLoopbackPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

/// The inodes of the sockets listening on a local TCP port, over IPv4 and IPv6.
inline QSet<QString> listeningSocketInodes(quint16 port) {
    QSet<QString> inodes;
    const QString hexPort = QStringLiteral("%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly)) continue;
        // sl local_address rem_address st ... uid timeout inode
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 10 || fields[3] != "0A") continue;  // 0A: listening
            if (fields[1].endsWith(':' + hexPort.toLatin1())) inodes.insert(QString::fromLatin1(fields[9]));
        }
    }
    return inodes;
}

/// Whether a process of the group led by `groupId` holds one of the sockets.
inline bool groupHoldsSocket(qint64 groupId, const QSet<QString> &inodes) {
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        // pid (comm) state ppid pgrp ...: the name may hold spaces, so count after its ')'.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 3 || fields[2].toLongLong() != groupId) continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QFileInfo &fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
            const QString target = fd.symLinkTarget().section(u'/', -1);  // "socket:[12345]"
            if (target.startsWith(QLatin1String("socket:[")) && inodes.contains(target.mid(8).chopped(1))) return true;
        }
    }
    return false;
}

/// A loopback server that counts the connections made to it. By default it closes each at once:
/// the address a test hands a picture tag to see that nothing fetched it. Given an endless body,
/// it answers each request with a 200 that sends `bytes` bytes (announcing `announced` as its
/// length when set) in pieces as the client reads them, and counts what it handed to the
/// sockets: a client that stops reading at its bound leaves most of the body unsent. A path
/// given its own answer (`answer`) gets that body instead, whole, with its length.
class CountingLoopbackServer {
public:
    struct EndlessBody {
        qint64 bytes = 0;
        std::optional<qint64> announced;
        QByteArray contentType = "application/json";
    };

    /// What the kernel and the transfer may hold on the way once a client stops reading: the
    /// largest receive and send buffers the kernel grows a connection's to, and the two sides'
    /// own buffers. Read from the machine: loopback receive buffers grow to tcp_rmem's largest
    /// (32 MiB on some), and a client slowed by load lets them fill.
    static qint64 inFlightBytes() {
        const auto largest = [](const char *path) {
            QFile file(QString::fromLatin1(path));
            if (!file.open(QIODevice::ReadOnly)) return qint64(0);
            return file.readAll().simplified().split(' ').value(2).toLongLong();
        };
        constexpr qint64 ownBuffers = qint64(2) << 20;
        return std::max(qint64(16) << 20, largest("/proc/sys/net/ipv4/tcp_rmem") + largest("/proc/sys/net/ipv4/tcp_wmem") + ownBuffers);
    }
    /// The two answers a reader with a bound must cut off: `endless` bytes with no length said,
    /// and 4,096 bytes said to be 10 GB.
    struct PastABound {
        const char *what;
        EndlessBody body;
    };
    static std::vector<PastABound> pastABound(qint64 endless, const QByteArray &contentType = "application/json") {
        return {{"no length said", EndlessBody{endless, std::nullopt, contentType}},
                {"10 GB said", EndlessBody{4096, qint64(10) << 30, contentType}}};
    }

    CountingLoopbackServer() : CountingLoopbackServer(std::nullopt) {}
    explicit CountingLoopbackServer(std::optional<EndlessBody> body) : _body(std::move(body)) {
        _server.listen(QHostAddress::LocalHost);
        QObject::connect(&_server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                ++_connections;
                if (!_body) {
                    socket->close();
                    continue;
                }
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                auto state = std::make_shared<Connection>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, state] {
                    state->request += socket->readAll();
                    if (state->answered || !state->request.contains("\r\n\r\n")) return;
                    state->answered = true;
                    // "GET /path?query HTTP/1.1"
                    const QByteArray target = state->request.left(state->request.indexOf("\r\n")).split(' ').value(1);
                    _paths << QString::fromLatin1(target);
                    const QByteArray path = target.split('?').value(0);
                    if (const auto fixed = _answers.constFind(path); fixed != _answers.constEnd()) {
                        socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(fixed->size()) +
                                      "\r\nConnection: close\r\n\r\n" + *fixed);
                        socket->disconnectFromHost();
                        return;
                    }
                    QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: " + _body->contentType + "\r\nConnection: close\r\n";
                    if (_body->announced) head += "Content-Length: " + QByteArray::number(*_body->announced) + "\r\n";
                    socket->write(head + "\r\n");
                    pump(socket, state);
                });
                QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket, state] { pump(socket, state); });
            }
        });
    }
    bool listening() const { return _server.isListening(); }
    quint16 port() const { return _server.serverPort(); }
    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path); }
    int connections() const { return _connections; }
    /// The paths asked for (with their queries), in the order the requests came (with an endless body).
    QStringList paths() const { return _paths; }
    /// Answers requests for `path` (the query aside) with `body` in place of the endless one.
    void answer(const QByteArray &path, const QByteArray &body) { _answers.insert(path, body); }
    /// Body bytes handed to the sockets, over all connections.
    qint64 bytesSent() const { return _sent; }

private:
    struct Connection {
        QByteArray request;
        bool answered = false;
        qint64 sent = 0;
    };
    void pump(QTcpSocket *socket, const std::shared_ptr<Connection> &state) {
        if (!state->answered) return;
        while (socket->state() == QAbstractSocket::ConnectedState && state->sent < _body->bytes &&
               socket->bytesToWrite() < (1 << 20)) {
            const QByteArray piece(int(std::min<qint64>(65536, _body->bytes - state->sent)), ' ');
            socket->write(piece);
            state->sent += piece.size();
            _sent += piece.size();
        }
        // A server that said it sends more keeps the connection open, as one that is slow to send
        // the rest does: closed early, the client's transfer may start again on a new connection.
        if (state->sent >= _body->bytes && socket->bytesToWrite() == 0 && (!_body->announced || state->sent >= *_body->announced))
            socket->disconnectFromHost();
    }

    QTcpServer _server;
    std::optional<EndlessBody> _body;
    QHash<QByteArray, QByteArray> _answers;
    int _connections = 0;
    QStringList _paths;
    qint64 _sent = 0;
};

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
    /// Whether the program (or a process it started) listens on the port within the time. A
    /// port found free may be taken by another test's server before the program binds it; the
    /// program then fails, and the other server must not count as this one.
    bool waitListening(quint16 port, int timeoutMs = 15000) {
        bool listening = false;
        spinUntil([&] {
            if (_process.state() != QProcess::Running) return true;
            const QSet<QString> inodes = listeningSocketInodes(port);
            listening = !inodes.isEmpty() && groupHoldsSocket(_process.processId(), inodes);
            return listening;
        }, timeoutMs);
        return listening;
    }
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

/// Starts a server on a loopback port found free (`startOn(port)` starts the program), trying a
/// fresh port while another test's server keeps taking the one found; the port, or 0.
template <class StartOn>
quint16 listenOnFreeLoopbackPort(LoopbackServerProcess &server, StartOn startOn, int timeoutMs = 15000) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const quint16 port = freeLoopbackPort();
        if (!startOn(port)) return 0;
        if (server.waitListening(port, timeoutMs)) return port;
        server.kill();
    }
    return 0;
}

/// Serves `folder` over HTTP with python3's http.server on a loopback port of its own; the port,
/// or 0.
inline quint16 serveFolderOverHttp(LoopbackServerProcess &server, const QString &folder) {
    return listenOnFreeLoopbackPort(server, [&](quint16 port) {
        return server.start(QStringLiteral("python3"), {"-m", "http.server", QString::number(port), "--bind", "127.0.0.1",
                                                        "--directory", folder});
    });
}

}  // namespace tl::test
