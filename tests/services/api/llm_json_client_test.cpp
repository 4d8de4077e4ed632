// JSON-only completions against the scripted model server, both protocols.
#include "services/api/llm_json_client.h"

#include <gtest/gtest.h>

#include "services/api/llm_exceptions.h"
#include "services/state/session_cost_accumulator.h"
#include "services/api/llm_http.h"
#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

using test::ScriptedModelServer;
using test::ScriptedTurn;

// Builds a turn that carries its text as one chunk. A finish of "length" also sets the stop reason
// to max_tokens, so the same turn can describe a cut-off answer in the terms of either protocol;
// any other finish leaves the stop reason empty.
ScriptedTurn answer(const QString &text, const QString &finish = {}) {
    ScriptedTurn t;
    t.textChunks = {text};
    t.finishReason = finish;
    t.stopReason = finish == QLatin1String("length") ? QStringLiteral("max_tokens") : QString();
    return t;
}

ScriptedTurn httpError(int status, QByteArray body) {
    ScriptedTurn t;
    t.httpStatus = status;
    t.errorBody = std::move(body);
    return t;
}

// The key must not be empty for the client to run: UnusableSubModel clears it to get the "not
// configured" error.
AiSubModel subModel(AiModelProtocol protocol, const QString &baseUrl) {
    AiSubModel s;
    s.protocol = protocol;
    s.baseUrl = baseUrl;
    s.model = QStringLiteral("helper-1");
    s.apiKey = QStringLiteral("k");
    return s;
}

// Holds either the object or the failure. The exception itself is kept beside its text so that a
// test can rethrow it and look at its type and status.
struct Outcome {
    std::optional<Json> object;
    QString error;
    std::exception_ptr failure;
};

// Runs one completion to its end and turns a throw into data, so table cases can compare success
// and failure alike. MessagesPath looks for the 0.1 and 256 in the request body. The spaces around
// the system prompt are deliberate: the messages request is expected without them, the chat
// completions request with them.
Outcome complete(ScriptedModelServer &server, AiModelProtocol protocol, JsonCompletionOptions options = {}) {
    LlmJsonClient client(subModel(protocol, server.baseUrl()), 0.1, 256);
    Outcome o;
    try {
        o.object = test::runTask(client.completeJson(QStringLiteral("  Classify.  "), QStringLiteral("text"), options));
    } catch (...) {
        o.failure = std::current_exception();
        o.error = errorText(o.failure);
    }
    return o;
}

TEST(JsonExtraction, FromPlainFencedAndEmbeddedAnswers) {
    struct Case {
        const char *name;
        QString text;
        std::optional<Json> object;
    };
    // Valid JSON is not enough: the array and the number parse, yet must give nullopt because the
    // caller is promised an object.
    const Case cases[] = {
        {"plain object", R"(  {"a":1}  )", Json::parse(R"({"a":1})")},
        {"fenced json block after a sentence", "Here it is:\n```json\n{\"ok\": true}\n```\nDone.", Json::parse(R"({"ok":true})")},
        {"untagged fence", "```\n{\"x\": [1]}\n```", Json::parse(R"({"x":[1]})")},
        {"prose around an object", "The verdict is {\"v\": \"yes\"} as asked.", Json::parse(R"({"v":"yes"})")},
        {"an array is not an object", "[1, 2]", std::nullopt},
        {"a number", "42", std::nullopt},
        {"braces in the wrong order", "} nothing {", std::nullopt},
        {"empty", "   ", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LlmJsonClient::extractJson(c.text), c.object);
    }
    // The limit is 120 characters of the source text, and the ellipsis comes on top: 120
    // characters pass unchanged, while 121 become 120 plus the mark.
    EXPECT_EQ(LlmJsonClient::snippet(QString(120, 'a')), QString(120, 'a'));
    EXPECT_EQ(LlmJsonClient::snippet(QString(121, 'a')), QString(120, 'a') + QChar(0x2026));
}

TEST(JsonCompletion, MessagesPath) {
    struct Case {
        const char *name;
        std::vector<ScriptedTurn> turns;
        // Counts the attempts after the first, so 2 allows three requests and 0 allows one.
        int retries;
        int requests;
        std::optional<Json> object;
        QString error;
    };
    // A case may script more turns than it should use. With no retries the queued "{}" would turn
    // a wrong second request into a success. When all attempts fail, the error quotes the last
    // failure: "a" and "b" do not parse, but the text reports the 400.
    const std::vector<Case> cases = {
        {"fenced answer on the first attempt", {answer("Sure.\n```json\n{\"a\":1}\n```")}, 2, 1, Json::parse(R"({"a":1})"), ""},
        {"an array, then an object", {answer("[1]"), answer("{\"b\":2}")}, 2, 2, Json::parse(R"({"b":2})"), ""},
        {"an HTTP failure is retried like a parse failure", {httpError(500, R"({"error":{"message":"x"}})"), answer("{}")}, 2, 2,
         Json::object(), ""},
        {"no retries: one request", {answer("nope"), answer("{}")}, 0, 1, std::nullopt,
         QStringLiteral("AI 返回无法解析为 JSON（已重试仍失败）: Varavavav response 无法解析为 JSON")},
        {"three failures", {answer("a"), answer("b"), httpError(400, R"({"error":{"message":"bad"}})")}, 2, 3, std::nullopt,
         QStringLiteral("AI 返回无法解析为 JSON（已重试仍失败）: LLM HTTP 400: bad")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case keeps unused turns and the request count from leaking into
        // the next one.
        ScriptedModelServer server;
        ASSERT_TRUE(server.start());
        for (const auto &t : c.turns) server.enqueue(t);
        JsonCompletionOptions options;
        options.retries = c.retries;
        const Outcome o = complete(server, AiModelProtocol::varavavav, options);
        EXPECT_EQ(o.object, c.object);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(server.requests().size(), c.requests);
    }
    // The request: trimmed system prompt with the strict format demand, one user message.
    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    server.enqueue(answer("{}"));
    complete(server, AiModelProtocol::varavavav);
    const Json &body = server.requests().at(0).json;
    EXPECT_TRUE(QString::fromStdString(body["system"].get<std::string>()).startsWith("Classify.\n\n# Output format (STRICT)\nYour ENTIRE"));
    EXPECT_EQ(body["messages"].dump(), R"([{"role":"user","content":"text"}])");
    EXPECT_EQ(body["temperature"], 0.1);
    EXPECT_EQ(body["max_tokens"], 256);
}

TEST(JsonCompletion, AnAnswerPastTheBoundIsCutOffAtOnceOnBothProtocols) {
    // Read whole, an answer that never ends would be held until the time-out (or the memory ran out).
    constexpr qint64 endless = kLlmMaxWholeBodyBytes * 32;
    const struct {
        const char *what;
        AiModelProtocol protocol;
        qint64 sent;
        // The length the server claims, which may differ from what it sends. The third case sends
        // just 4096 bytes, far below the bound, so the refusal has to come from the claimed
        // length. The cast comes before the shift because 10 << 30 does not fit in a 32-bit int.
        std::optional<qint64> announced;
    } cases[] = {
        {"chat completions, no length said", AiModelProtocol::openaiCompat, endless, std::nullopt},
        {"messages, no length said", AiModelProtocol::varavavav, endless, std::nullopt},
        {"chat completions, 10 GB said", AiModelProtocol::openaiCompat, 4096, qint64(10) << 30},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test::CountingLoopbackServer server(test::CountingLoopbackServer::EndlessBody{c.sent, c.announced});
        ASSERT_TRUE(server.listening());
        LlmJsonClient client(subModel(c.protocol, server.url("")), 0.1, 256);
        Outcome o;
        try {
            o.object = test::runTask(client.completeJson(QStringLiteral("Classify."), QStringLiteral("text"), {}), std::chrono::seconds(60));
        } catch (...) {
            o.error = errorText(std::current_exception());
        }
        EXPECT_EQ(o.object, std::nullopt);
        EXPECT_TRUE(o.error.contains(QStringLiteral("模型响应过大：回复超过 8 MiB，已停止接收。"))) << o.error.toStdString();
        // The one attempt stops at the bound: an answer too large is not asked for again.
        EXPECT_EQ(server.connections(), 1);
        // The server may have written bytes that the client never read, as they wait in socket
        // buffers, hence the allowance on top of the bound.
        EXPECT_LT(server.bytesSent(), kLlmMaxWholeBodyBytes + test::CountingLoopbackServer::inFlightBytes());
    }
}

TEST(JsonCompletion, ChatCompletionsPath) {
    // The count in the message is the length of the partial answer: {"a": [1, has 9 characters,
    // including the space.
    const QString truncatedOnFirst =
        QStringLiteral("AI 输出超出长度限制被截断（finish_reason=length），返回了 9 字符但 JSON 不完整。请提高 maxTokens 或让模型精简输出。 · head={\"a\": [1,");
    struct Case {
        const char *name;
        std::vector<ScriptedTurn> turns;
        int requests;
        std::optional<Json> object;
        QString error;
        int httpStatus;  // of a failure raised unchanged, else -1
    };
    // Failures differ in whether they lead to another request. A 400 and an answer without an
    // object do; a 401 and a cut-off first answer end the call, although a good "{}" is still
    // queued. A cut on the third attempt has its own message, without the character count.
    const std::vector<Case> cases = {
        {"prose around an object", {answer("ok: {\"v\":1} bye")}, 1, Json::parse(R"({"v":1})"), "", -1},
        {"response format rejected with 400", {httpError(400, R"({"error":"response_format"})"), answer("{\"v\":2}")}, 2,
         Json::parse(R"({"v":2})"), "", -1},
        {"401 fails at once", {httpError(401, R"({"error":"key"})"), answer("{}")}, 1, std::nullopt,
         R"(LLM HTTP 401: {"error":"key"})", 401},
        {"cut by the output limit on the first attempt", {answer("{\"a\": [1,", "length"), answer("{}")}, 1, std::nullopt,
         truncatedOnFirst, -1},
        {"three answers without an object", {answer("no"), answer("still no"), answer("never")}, 3, std::nullopt,
         QStringLiteral("AI 返回无法解析为 JSON（已重试） · lastContent=never"), -1},
        {"cut on the last attempt", {answer("no"), answer("x"), answer("{\"a\":", "length")}, 3, std::nullopt,
         QStringLiteral("AI 输出超出长度限制被截断（finish_reason=length）。请提高 maxTokens 或让模型精简输出。 · head={\"a\":"), -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModelServer server;
        ASSERT_TRUE(server.start());
        for (const auto &t : c.turns) server.enqueue(t);
        // The options hold just a pointer to this, so it has to outlive the call; complete()
        // returns after the task has ended.
        SessionCostAccumulator cost;
        JsonCompletionOptions options;
        options.cost = &cost;
        const Outcome o = complete(server, AiModelProtocol::openaiCompat, options);
        EXPECT_EQ(o.object, c.object);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(server.requests().size(), c.requests);
        // An exception_ptr reveals its type only when rethrown. This shows that the 401 arrives as
        // an LlmHttpException with its status, not merely as matching text.
        if (c.httpStatus >= 0) {
            try {
                std::rethrow_exception(o.failure);
            } catch (const LlmHttpException &e) {
                EXPECT_EQ(e.statusCode(), c.httpStatus);
            } catch (...) {
                ADD_FAILURE() << "not an LlmHttpException";
            }
        }
        if (c.object) {
            EXPECT_EQ(cost.totalOutputTokens, 7);  // only the call that answered is booked
        }
    }
    // The three requests: response format on the first only, the demand repeated on the third.
    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    // None of these answers holds an object, so the client uses up all its attempts and each
    // request can be inspected.
    for (const char *text : {"a", "b", "c"}) server.enqueue(answer(text));
    complete(server, AiModelProtocol::openaiCompat);
    // An assertion rather than an expectation, because the checks below index up to the third
    // request.
    ASSERT_EQ(server.requests().size(), 3);
    const Json &first = server.requests()[0].json;
    EXPECT_EQ(first["response_format"].dump(), R"({"type":"json_object"})");
    EXPECT_TRUE(QString::fromStdString(first["messages"][0]["content"].get<std::string>())
                    .startsWith("  Classify.  \n\n# Output format (STRICT)\nReturn ONLY"));
    // The field is dropped on the second attempt even though the server did not reject it here;
    // the first answer simply had no object.
    EXPECT_FALSE(server.requests()[1].json.contains("response_format"));
    EXPECT_EQ(server.requests()[1].json["messages"][1]["content"], "text");
    EXPECT_EQ(QString::fromStdString(server.requests()[2].json["messages"][1]["content"].get<std::string>()),
              QStringLiteral("text\n\n请直接返回 JSON 对象，不要加任何 markdown 或解释文字。"));
}

TEST(JsonCompletion, UnusableSubModel) {
    // No server is started for this address. The expected text asks the user to configure the
    // helper model, so a connection error would fail the test.
    AiSubModel s = subModel(AiModelProtocol::openaiCompat, "http://127.0.0.1:1");
    s.apiKey.clear();
    LlmJsonClient client(s, 0.1, 256);
    try {
        test::runTask(client.completeJson("s", "u"));
        ADD_FAILURE() << "no failure";
    } catch (const TlError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("请先在设置中配置辅助模型"));
    }
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
