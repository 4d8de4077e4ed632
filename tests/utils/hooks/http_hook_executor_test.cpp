/*
 * Runs http hooks against a small server on the loopback address and checks both directions: what
 * is sent, and how each answer becomes a result. The endpoint answers by path from a table that
 * the tests fill in, and records every request so that headers and body can be examined
 * afterwards. Failures of many kinds are covered, including bad statuses, broken JSON, time-outs,
 * aborts, refused connections and answers that are too large. They have to come back as results,
 * not as exceptions.
 */
#include <gtest/gtest.h>

#include <QAbstractHttpServer>
#include <QHttpServerRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "utils/hooks/executors/http_hook_executor.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;
using tl::test::runTask;

namespace {

// A loopback endpoint answering each path with a scripted status, headers and body.
class HookEndpoint : public QAbstractHttpServer {
public:
    struct Answer {
        int status = 200;
        QByteArray body;
        QList<QPair<QByteArray, QByteArray>> headers;
        // Holds the answer back, so a test can let the client time out or abort first.
        int delayMs = 0;
    };
    struct Recorded {
        QString path;
        bool post = false;
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;
        // Header names are compared without regard to case, as HTTP defines them. The first match
        // wins, and an absent header gives an empty value.
        QByteArray value(const QByteArray &name) const {
            for (const auto &[n, v] : headers)
                if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
            return {};
        }
    };
    // Keyed by path alone, without the query. A path with no entry is answered with 404.
    std::map<QString, Answer> answers;
    std::vector<Recorded> requests;
    quint16 port = 0;

    bool start() {
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The port is
        // known only after this call, so url() must not be used earlier.
        port = listen(QHostAddress::LocalHost, 0);
        return port != 0;
    }
    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override {
        // Recorded before the answer is scheduled, so a request shows up even if the client gives
        // up while waiting.
        requests.push_back({request.url().path(), request.method() == QHttpServerRequest::Method::Post,
                            request.headers(), request.body()});
        // Copied, since the answer is sent later from a timer and the table may have been changed
        // by then.
        const Answer answer = answers.count(request.url().path()) ? answers[request.url().path()] : Answer{404, "", {}, 0};
        QPointer<QTcpSocket> guarded(socket);
        // The socket is also the timer's context object, so the callback is dropped if the socket
        // is destroyed during the delay, as may happen when the client times out.
        QTimer::singleShot(answer.delayMs, socket, [guarded, answer] {
            if (!guarded) return;
            // The length is computed from the body, and the connection is closed after each
            // answer, so every hook run opens a new one.
            QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\nContent-Length: " +
                              QByteArray::number(answer.body.size()) + "\r\nConnection: close\r\n";
            for (const auto &[name, value] : answer.headers) head += name + ": " + value + "\r\n";
            guarded->write(head + "\r\n" + answer.body);
            guarded->flush();
            guarded->disconnectFromHost();
        });
        // Tells the server that the request was taken care of; the answer itself follows later.
        return true;
    }
    // Has to be defined because the base class declares it pure virtual. It has nothing to do, as
    // handleRequest accepts everything.
    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override {}
};

struct HttpHookFixture : ::testing::Test {
    HookEndpoint endpoint;
    void SetUp() override { ASSERT_TRUE(endpoint.start()); }

    // Entries in extra are added to the basic configuration and win over it where a key is the
    // same.
    HookConfigPtr httpHook(const QString &path, Json extra = Json::object()) {
        Json j = {{"type", "http"}, {"url", endpoint.url(path).toStdString()}};
        j.update(extra);
        return HookConfig::fromJson(j);
    }
    // Builds an equal input on every call, so a test can compare the body received with a second,
    // freshly made one.
    static HookInputPtr preToolUse() {
        auto in = std::make_shared<PreToolUseInput>();
        in->sessionId = "s";
        in->toolName = "Bash";
        in->toolInput = Json{{"command", "ls"}};
        return in;
    }
    // The 30 seconds bound the whole task, so that a hook that never ends fails the test instead
    // of blocking it.
    HookExecutionResult run(HookConfigPtr config, AbortSignalPtr signal = nullptr) {
        return runTask(HttpHookExecutor::shared()->run(config, preToolUse(), 0, nullptr, signal), 30s);
    }
    QString label() const { return QStringLiteral("http:127.0.0.1/hook"); }
};

}  // namespace

TEST_F(HttpHookFixture, SendsTheInputWithInterpolatedHeadersAndReadsTheDecision) {
    // Both variables are set, but only the first is on the hook's allowed list below.
    qputenv("TL_TEST_API_TOKEN", "secret-123");
    qputenv("TL_TEST_OTHER", "not-sent");
    endpoint.answers["/hook"] = {200, R"({"decision":"block","reason":"policy"})", {}, 0};
    // An allowed variable is replaced; "${TL_TEST_OTHER}" is not on the list and becomes empty,
    // leaving "[]". "$home" in lower case is not read as a variable and stays. Line breaks are
    // removed from values, turning "a\nb\rc" into "abc", so a value cannot start a header of its
    // own. The configured content type replaces the usual one.
    const auto r = run(httpHook("/hook", Json::parse(R"({
        "headers": {"Authorization": "Bearer $TL_TEST_API_TOKEN", "X-Other": "[${TL_TEST_OTHER}]", "X-Lower": "$home/x",
                    "X-Line": "a\nb\rc", "Content-Type": "application/vnd.hook+json"},
        "allowedEnvVars": ["TL_TEST_API_TOKEN"]})")));
    ASSERT_EQ(endpoint.requests.size(), 1u);
    const auto &request = endpoint.requests[0];
    EXPECT_EQ(request.value("Authorization"), "Bearer secret-123");
    EXPECT_EQ(request.value("X-Other"), "[]");
    EXPECT_EQ(request.value("X-Lower"), "$home/x");
    EXPECT_EQ(request.value("X-Line"), "abc");
    EXPECT_EQ(request.value("content-type"), "application/vnd.hook+json");
    EXPECT_EQ(request.value("accept"), "application/json");
    EXPECT_TRUE(request.post);
    EXPECT_EQ(Json::parse(request.body.toStdString()), inputToJson(*preToolUse()));

    // The name uses the short form without the port, while the blocking command gives the full
    // URL.
    EXPECT_EQ(r.hookName, label());
    EXPECT_EQ(r.outcome, HookOutcome::blocking);
    EXPECT_EQ(r.error, "policy");
    EXPECT_EQ(r.blockingCommand, endpoint.url("/hook"));
}

TEST_F(HttpHookFixture, AnswersThatAreNotDecisions) {
    // Only an empty or blank body with a good status, or an asynchronous answer, passes. The
    // status is judged before the body, so the "approve" sent with 500 has no effect, and
    // "async":true makes the "block" beside it count for nothing.
    const struct {
        int status;
        QByteArray body;
        HookOutcome outcome;
        std::optional<QString> error;
    } cases[] = {
        {301, "", HookOutcome::nonBlockingError, "HTTP 301 from http:127.0.0.1/hook"},
        {302, "", HookOutcome::nonBlockingError, "HTTP 302 from http:127.0.0.1/hook"},
        {500, R"({"decision":"approve"})", HookOutcome::nonBlockingError, "HTTP 500 from http:127.0.0.1/hook"},
        {204, "", HookOutcome::success, std::nullopt},
        {200, "  ", HookOutcome::success, std::nullopt},
        {200, "[1,2]", HookOutcome::nonBlockingError, "JSON validation failed: expected a JSON object"},
        {200, "{oops", HookOutcome::nonBlockingError, "JSON validation failed: invalid JSON body"},
        {200, R"({"async":true,"decision":"block"})", HookOutcome::success, std::nullopt},
        {200, R"({"decision":"Block"})", HookOutcome::nonBlockingError,
         "http hook failed: Unknown hook decision type: Block. Valid types are: approve, block"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        // Each row sends a Location header, though it matters only for 301 and 302. Had it been
        // followed, a request for "/elsewhere" would be on record at the end.
        endpoint.answers["/hook"] = {c.status, c.body, {{"Location", endpoint.url("/elsewhere").toUtf8()}}, 0};
        const auto r = run(httpHook("/hook"));
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.permissionBehavior, HookPermissionBehavior::passthrough);
    }
    // The redirect was never followed.
    for (const auto &request : endpoint.requests) EXPECT_EQ(request.path, "/hook");
}

TEST_F(HttpHookFixture, TimeOutCancelAndNetworkErrors) {
    endpoint.answers["/slow"] = {200, "{}", {}, 3000};
    // The hook's timeout is in seconds: 1 second passes well before the answer due after 3000 ms.
    auto r = run(httpHook("/slow", {{"timeout", 1}}));
    EXPECT_EQ(r.error, "http hook timed out: " + endpoint.url("/slow"));

    auto signal = makeAbortSignal();
    // Fires while run() turns the event loop. 200 ms is long before the answer is due, so the
    // request is still open when it is aborted.
    QTimer::singleShot(200, [signal] { signal->abort(); });
    r = run(httpHook("/slow"), signal);
    EXPECT_EQ(r.outcome, HookOutcome::cancelled);

    // A port on which connections are refused gives a network error at once, without waiting for a
    // time-out.
    const quint16 closedPort = test::refusedLoopbackPort();
    r = run(HookConfig::fromJson(Json{{"type", "http"}, {"url", QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort).toStdString()}}));
    EXPECT_EQ(r.outcome, HookOutcome::nonBlockingError);
    // Only the start is compared, as the rest is the network layer's own wording.
    EXPECT_TRUE(r.error->startsWith("http hook network error: ")) << r.error->toStdString();
}

TEST_F(HttpHookFixture, AnAnswerPastTheBoundIsCutOffAndFailsTheHook) {
    // Spaces alone would pass as an empty answer: read whole, this one would be a success.
    constexpr qint64 endless = kHttpHookMaxResponseBytes * 16;
    // The first row has no length to go by, so the client must count what it reads. The second
    // announces 10737418240 bytes but sends just 4096, far below the bound, so the announced
    // length alone has to be enough to refuse it.
    const struct {
        const char *what;
        qint64 sent;
        std::optional<qint64> announced;
    } cases[] = {
        {"an answer that goes on without a length", endless, std::nullopt},
        {"an answer that says it holds 10 GB", 4096, qint64(10) << 30},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::CountingLoopbackServer server(test::CountingLoopbackServer::EndlessBody{c.sent, c.announced});
        ASSERT_TRUE(server.listening());
        const QString url = server.url("/hook");
        const auto r = run(HookConfig::fromJson(Json{{"type", "http"}, {"url", url.toStdString()}}));
        EXPECT_EQ(r.outcome, HookOutcome::nonBlockingError);
        EXPECT_EQ(r.error, "http hook response larger than 4194304 bytes: " + url);
        // Half of what is on offer is eight times the bound. That leaves room for data the server
        // had already handed to the socket buffers when the client stopped.
        EXPECT_LT(server.bytesSent(), endless / 2);  // it stopped reading at the bound
    }
}

TEST(HttpHookParts, ShortUrlAndInterpolation) {
    // Scheme, port, query and fragment are dropped; host and path remain. Text without these parts
    // comes back unchanged, as "not a url" shows.
    EXPECT_EQ(HttpHookExecutor::shortUrl("https://hooks.example.com:8443/v1/check?x=1#f"), "hooks.example.com/v1/check");
    EXPECT_EQ(HttpHookExecutor::shortUrl("https://hooks.example.com"), "hooks.example.com");
    EXPECT_EQ(HttpHookExecutor::shortUrl("not a url"), "not a url");
    QProcessEnvironment env;
    env.insert("HOME", "/home/u");
    // The value is used only if the name is also in the list given last. With an empty list the
    // same text becomes "/x", although HOME is set.
    EXPECT_EQ(HttpHookExecutor::interpolate("${HOME}/x", env, {"HOME"}), "/home/u/x");
    EXPECT_EQ(HttpHookExecutor::interpolate("${HOME}/x", env, {}), "/x");
    // "$1" and "$home" do not have the form of a variable name and stay as written. UNSET is
    // allowed but has no value, so it is replaced by nothing and the blank before it remains.
    EXPECT_EQ(HttpHookExecutor::interpolate("$1 $home $UNSET", env, {"UNSET"}), "$1 $home ");
}

}  // namespace TL_UNITY_ID
