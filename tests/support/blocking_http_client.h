#pragma once
// A blocking HTTP/1.1 client over one kept-alive loopback connection, for a thread of its own
// while the test's thread runs the service's event loop; and the runner of such threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QtGlobal>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/coro_test.h"
#include "support/loopback_http.h"
#include "utils/json.h"

namespace tl::test {

class BlockingClient {
public:
    /// `from`: the loopback address it comes from (127.0.0.1 unless given), as another caller would.
    explicit BlockingClient(quint16 port, const char *from = nullptr) : _fd(connectLoopback(port, from)) {}
    ~BlockingClient() {
        if (_fd >= 0) ::close(_fd);
    }
    BlockingClient(const BlockingClient &) = delete;
    BlockingClient &operator=(const BlockingClient &) = delete;

    struct Answer {
        int status = 0;  // 0: the connection failed
        Json body;
        QList<QPair<QByteArray, QByteArray>> headers;  // as sent, in order
        QByteArray header(const QByteArray &name) const {
            for (const auto &[n, value] : headers)
                if (n.compare(name, Qt::CaseInsensitive) == 0) return value;
            return {};
        }
    };
    Answer send(const std::string &method, const std::string &target, const std::string &headers, const std::string &body = {}) {
        if (_fd < 0) return {};
        std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        for (size_t sent = 0; sent < out.size();) {
            const ssize_t n = ::send(_fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return {};
            sent += size_t(n);
        }
        std::optional<HttpWireMessage> answer;
        while (!(answer = takeHttpMessage(_in)))
            if (!receive()) return {};
        return {answer->status, parseJson(answer->body).value_or(Json()), answer->headers};
    }

private:
    bool receive() {
        char buffer[16384];
        const ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        _in.append(buffer, qsizetype(n));
        return true;
    }
    int _fd = -1;
    QByteArray _in;
};

/// Runs `work(t)` on `threads` threads of their own while this thread serves its event loop (the
/// service the clients talk to), for at most `limitMs`.
inline void runOnThreads(int threads, const std::function<void(int)> &work, int limitMs = 240000) {
    std::atomic<int> done{0};
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            work(t);
            ++done;
        });
    EXPECT_TRUE(spinUntil([&] { return done == threads; }, limitMs));
    for (auto &thread : running) thread.join();
}

}  // namespace tl::test
