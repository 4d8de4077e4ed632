#pragma once
// The backend program (`tolvane-backend`) run by a test on a data folder of its own, and a raw
// HTTP/1.1 client to it that may send several requests before reading their answers.
#include <QProcess>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include "support/coro_test.h"
#include "support/loopback_http.h"
#include "support/test_paths.h"
#include "utils/json.h"

namespace tl::test {

/// A blocking HTTP/1.1 connection that may send several requests before reading their answers.
class Pipeline {
public:
    explicit Pipeline(quint16 port) {
        _fd = connectLoopback(port);
        // A request left unanswered this long counts as never answered (status 0).
        const timeval wait{60, 0};
        if (_fd >= 0) ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~Pipeline() {
        if (_fd >= 0) ::close(_fd);
    }
    bool send(const std::string &method, const std::string &target, const std::string &headers, const std::string &body) {
        const std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                                "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        for (size_t sent = 0; sent < out.size();) {
            const ssize_t n = _fd < 0 ? -1 : ::send(_fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += size_t(n);
        }
        return true;
    }
    struct Answer {
        int status = 0;  // 0: the connection ended first
        QByteArray body;
    };
    Answer receive() {
        std::optional<HttpWireMessage> answer;
        char buffer[65536];
        while (!(answer = takeHttpMessage(_in))) {
            const ssize_t n = _fd < 0 ? -1 : ::recv(_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return {};
            _in.append(buffer, qsizetype(n));
        }
        return {answer->status, answer->body};
    }
    /// Whether bytes of a next answer have come already, without waiting for them.
    bool answerArrived() {
        char buffer[65536];
        const ssize_t n = _fd < 0 ? -1 : ::recv(_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) _in.append(buffer, qsizetype(n));
        return !_in.isEmpty();
    }
    Answer call(const std::string &method, const std::string &target, const std::string &headers, const std::string &body) {
        return send(method, target, headers, body) ? receive() : Answer{};
    }
    /// Ends the connection with a reset, whatever is still unanswered.
    void reset() {
        if (_fd < 0) return;
        const linger abort{1, 0};
        ::setsockopt(_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(std::exchange(_fd, -1));
    }

private:
    int _fd = -1;
    QByteArray _in;
};

struct BackendProgram {
    QProcess process;
    quint16 port = 0;
    /// How long an account counts as new: the accounts a test makes are all seconds old, and
    /// count as accounts of their own (as older ones do) unless the test sets this.
    qint64 youngAccountSecs = 0;
    /// A write's budget in milliseconds, when not the program's own (0).
    qint64 writeBudgetMs = 0;
    /// A command and its arguments to start the program through (`taskset` to pin it), when given.
    QStringList wrapper;
    bool start(const QString &dataDir) {
        process.setProcessChannelMode(QProcess::SeparateChannels);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("TOLVANE_BACKEND_YOUNG_ACCOUNT_SECS"), QString::number(youngAccountSecs));
        if (writeBudgetMs > 0) environment.insert(QStringLiteral("TOLVANE_BACKEND_WRITE_BUDGET_MS"), QString::number(writeBudgetMs));
        process.setProcessEnvironment(environment);
        // Its log goes to a file beside the data folder: a pipe that the test, blocked on its
        // clients, does not read fills up, and the program then stops at its next line.
        process.setStandardErrorFile(dataDir + QStringLiteral(".log"), QIODevice::Append);
        QStringList command = wrapper;
        command << backendExe() << QStringLiteral("--data-dir") << dataDir << QStringLiteral("--port") << QStringLiteral("0");
        process.start(command.takeFirst(), command);
        if (!process.waitForStarted(10000)) return false;
        if (!spinUntil([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; }, 20000)) return false;
        port = quint16(jsonInt(parseJson(process.readLine()).value_or(Json()), "port"));
        return port != 0;
    }
    /// Stops it as a service is stopped (SIGTERM), waiting for it to end.
    void stop() {
        process.terminate();
        if (!process.waitForFinished(20000)) process.kill();
        process.waitForFinished(5000);
    }
    ~BackendProgram() { stop(); }
};

}  // namespace tl::test
