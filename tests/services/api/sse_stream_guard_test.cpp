/*
 * Sends scripted response bodies through guardSseStream over a real local connection and checks
 * which lines come out and which error, if there is one, ends the stream. The remaining tests need
 * no server: they check which statuses and exceptions count as retryable, which text is taken from
 * a provider's error body, and how the exceptions word their messages. Expected error texts are
 * compared exactly, so a change of wording in the service has to be repeated here.
 */
#include "services/api/sse_stream_guard.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <gtest/gtest.h>

#include "services/api/llm_exceptions.h"
#include "services/api/llm_http.h"
#include "services/api/stream_collect.h"
#include "support/coro_test.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using test::ScriptedModelServer;
using test::ScriptedTurn;

// The lines delivered before the stream ended, with the error that ended it. A null error means a
// normal end; both can be filled, since a failure keeps the earlier lines.
struct GuardRun {
    std::vector<QString> lines;
    std::exception_ptr error;
};

// Streams one raw body from the scripted server through the guard.
GuardRun guardRaw(const QByteArray &body, int stallAfterFrames = -1, std::chrono::milliseconds idle = 90s) {
    ScriptedModelServer server;
    EXPECT_TRUE(server.start());
    ScriptedTurn turn;
    turn.rawBody = body;
    // With -1 the body is sent and the answer ends. With 0 or more the server falls silent after
    // that many events, which leaves the guard waiting for its idle limit.
    turn.stallAfterEvents = stallAfterFrames;
    server.enqueue(turn);
    QNetworkAccessManager manager;
    // The coroutine reaches server, manager and body through this closure, so all of them must
    // live until runTask has the result.
    auto run = [&]() -> QCoro::Task<GuardRun> {
        // The guard gets only the raw pointer. The owning ReplyPtr stays in this coroutine's frame
        // until the lines are drained.
        ReplyPtr reply = startPost(manager, QUrl(server.baseUrl() + "/v1/messages"), "{}", {});
        co_await awaitResponseHead(reply.get(), 5s);
        GuardRun r;
        r.lines = co_await test::drainLines<QString>(guardSseStream(reply.get(), isMessagesTerminalLine, idle), &r.error);
        co_return r;
    };
    return test::runTask(run());
}

TEST(SseStreamGuard, SplitsOnEveryLineEndAndEndsAfterTheTerminalLine) {
    // CR LF counts as one line end: counted as two, it would put an empty line between "event: a"
    // and "data: {}". The double LF after "data: 2" does give an empty line.
    auto r = guardRaw("event: a\r\ndata: {}\rdata: 2\n\nevent: message_stop\n");
    EXPECT_FALSE(r.error) << test::Collected{{}, r.error}.errorMessage().toStdString();
    EXPECT_EQ(r.lines, (std::vector<QString>{"event: a", "data: {}", "data: 2", "", "event: message_stop"}));

    // The terminal line may be the last line without a line end; text is UTF-8.
    r = guardRaw("data: \xE4\xBD\xA0\xE5\xA5\xBD\r\nevent:  message_stop ");
    EXPECT_FALSE(r.error);
    // The terminal line is recognised despite its extra spaces, yet delivered with them unchanged.
    EXPECT_EQ(r.lines, (std::vector<QString>{QString::fromUtf8("data: 你好"), "event:  message_stop "}));
}

TEST(SseStreamGuard, FailuresOfTheBody) {
    struct Case {
        const char *name;
        QByteArray body;
        int stallAfter;
        std::vector<QString> lines;
        QString error;
    };
    const QString truncated = QStringLiteral("模型响应被截断：流在正常结束前中断。");
    const QString idle = QStringLiteral("模型响应超时：流式输出长时间无数据，连接可能已中断。");
    // A body that ends without a terminal line is truncated, while a connection that stays open
    // without data is idle. The terminal line does not stop the wait for the end of the body, so
    // silence after it is still an idle error. In the last row 0xC3 needs a continuation byte and
    // 0x28 is none; the line before it is still delivered.
    const Case cases[] = {
        {"ends before the terminal line", "event: a\ndata: 1\n", -1, {"event: a", "data: 1"}, truncated},
        {"empty body", "", -1, {}, truncated},
        {"silent server", "", 0, {}, idle},
        {"silent after the terminal line", "event: message_stop\n", 1, {"event: message_stop"}, idle},
        {"malformed UTF-8", "data: ok\ndata: \xC3\x28\n", -1, {"data: ok"}, "FormatException: Invalid UTF-8 byte sequence in the response stream"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A limit of 300 ms lets the silent cases fail quickly instead of after the default 90 s.
        auto r = guardRaw(c.body, c.stallAfter, 300ms);
        EXPECT_EQ(r.lines, c.lines);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(errorText(r.error), c.error);
    }
}

TEST(StreamErrorClassification, StatusesAndPhrases) {
    // The set is a list, not a range: 408 and 429 are retried although they are 4xx, and 501 is
    // not although it is 5xx.
    for (int status : {408, 429, 500, 502, 503, 504}) EXPECT_TRUE(isRetryableStreamStatus(status)) << status;
    for (int status : {400, 401, 403, 404, 422, 501, 200}) EXPECT_FALSE(isRetryableStreamStatus(status)) << status;

    using Kind = HttpRequestError::Kind;
    struct Case {
        const char *name;
        std::exception_ptr error;
        bool retryable;
    };
    // The exception's type decides how much its text counts. "Broken pipe", "refused" and
    // "aborted" are retryable in an HttpRequestError but not in a TlError, while "closed",
    // "reset", "timed out" and "unreachable" count in other errors too, in either letter case. An
    // LlmHttpException is judged here by its text and not its status, so a 503 saying "overloaded"
    // is not retryable.
    const Case cases[] = {
        {"time-out", std::make_exception_ptr(RequestTimeoutError("x")), true},
        {"idle", std::make_exception_ptr(LlmStreamIdleException()), true},
        {"truncated", std::make_exception_ptr(LlmStreamTruncatedException()), true},
        {"request failure: broken pipe", std::make_exception_ptr(HttpRequestError(Kind::other, "Broken Pipe")), true},
        {"request failure: refused", std::make_exception_ptr(HttpRequestError(Kind::other, "Connection Refused")), true},
        {"request failure: aborted", std::make_exception_ptr(HttpRequestError(Kind::other, "connection aborted")), true},
        {"other error: broken pipe", std::make_exception_ptr(TlError("broken pipe")), false},
        {"other error: refused", std::make_exception_ptr(TlError("connection refused")), false},
        {"other error: aborted", std::make_exception_ptr(TlError("connection aborted")), false},
        {"other error: SocketException", std::make_exception_ptr(TlError("SocketException: x")), true},
        {"other error: closed", std::make_exception_ptr(TlError("Connection CLOSED early")), true},
        {"other error: reset", std::make_exception_ptr(std::runtime_error("connection reset by peer")), true},
        {"other error: timed out", std::make_exception_ptr(TlError("Timed Out")), true},
        {"other error: unreachable", std::make_exception_ptr(TlError("network is unreachable")), true},
        {"http 503 plain", std::make_exception_ptr(LlmHttpException(503, "overloaded")), false},
        {"http 503 naming a reset", std::make_exception_ptr(LlmHttpException(503, "upstream connection reset")), true},
        {"decode error", std::make_exception_ptr(StreamDecodeError("FormatException")), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isRetryableStreamError(c.error), c.retryable);
    }
}

TEST(ProviderErrorMessages, ExtractedFromTheBody) {
    // One character past the limit of 400: the result is the first 400 characters and an ellipsis.
    const QString long401(401, QLatin1Char('a'));
    // Valid JSON of 449 characters whose error has no message, so the whole body is the fallback
    // text and is then shortened.
    const QString longObject = QStringLiteral("{\"error\":{\"code\":1},\"pad\":\"") + QString(420, QLatin1Char('p')) + "\"}";
    struct Case {
        const char *name;
        QString body;
        QString message;
    };
    // A message can itself hold an encoded error, even as a Python dictionary with single quotes,
    // and then the inner message is used. When the inner JSON has no error, the message is
    // returned as it stands. Bodies without a usable message come back whole.
    const Case cases[] = {
        {"nested single-quoted error",
         R"({"error":{"message":"{'error': {'message': 'quota exceeded', 'type': 'x'}}"}})", "quota exceeded"},
        {"message that is plain text", R"({"error":{"message":"Invalid key"}})", "Invalid key"},
        {"message that is JSON without error", R"({"error":{"message":"{\"detail\": 1}"}})", R"({"detail": 1})"},
        {"error string", R"({"error":"rate limited"})", "rate limited"},
        {"401 characters of text", long401, long401.left(400) + QChar(0x2026)},
        {"error object without message", R"({"error":{"code":5}})", R"({"error":{"code":5}})"},
        {"long error object without message", longObject, longObject.left(400) + QChar(0x2026)},
        {"a JSON list", "[1,2]", "[1,2]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extractErrorMessage(c.body), c.message);
    }
    EXPECT_EQ(tryParsePythonStyleJson("{'a': 'b'}").value(), Json::parse(R"({"a":"b"})"));
    // Text that cannot be parsed gives an empty result, not an exception.
    EXPECT_FALSE(tryParsePythonStyleJson("not json"));
}

TEST(LlmExceptions, TextForms) {
    // Status 0 means that there was no HTTP answer, so no "LLM HTTP" prefix is added.
    EXPECT_EQ(LlmHttpException(0, "bare").message(), "bare");
    EXPECT_EQ(LlmHttpException(429, "slow down").message(), "LLM HTTP 429: slow down");
    EXPECT_EQ(LlmProtocolException("Empty choices in response").message(), "LLM Protocol: Empty choices in response");
    // The text of the original exception is dropped: whatever went wrong, the user sees the fixed
    // network message.
    const auto network = toNetworkException(std::make_exception_ptr(std::runtime_error("anything")));
    EXPECT_EQ(network.statusCode(), 0);
    EXPECT_EQ(network.message(), QStringLiteral("网络异常：与模型服务的连接已中断，请检查网络后重试。"));
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
