// Streaming chat calls in both wire protocols against the scripted model server on loopback.
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include "services/api/llm_exceptions.h"
#include "services/api/open_ai_client.h"
#include "services/state/session_cost_accumulator.h"
#include "services/api/stream_collect.h"
#include "services/api/varavavav_chat_client.h"
#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "support/scripted_model_server.h"
#include "support/test_helpers.h"
#include "utils/log.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using test::Collected;
using test::ScriptedModelServer;
using test::ScriptedTurn;

// Selects the client under test: messages for VaravavavChatClient, chat for OpenAiClient.
enum class Proto { messages, chat };

// The one text both clients must show once they give up on a connection that was refused, cut or
// silent. It is compared exactly, so a change of wording in the clients has to be made here as
// well.
const QString kNetworkFailure = QStringLiteral("网络异常：与模型服务的连接已中断，请检查网络后重试。");

// The three prices differ from each other, so tokens booked under the wrong kind would change the
// total cost.
AiSubModel subFor(Proto proto, const QString &baseUrl) {
    AiSubModel s;
    s.protocol = proto == Proto::messages ? AiModelProtocol::varavavav : AiModelProtocol::openaiCompat;
    // The added slash makes the clients join paths with care: the server must still see
    // "/v1/messages" and "/chat/completions", without a double slash.
    s.baseUrl = baseUrl + "/";
    s.model = QStringLiteral("scripted-1");
    s.apiKey = QStringLiteral("sk-test");
    s.inputPricePerMtok = 3;
    s.outputPricePerMtok = 15;
    s.cacheReadPricePerMtok = 0.3;
    return s;
}

// Runs one streaming call in the given protocol against the server at `baseUrl`.
Collected streamCallTo(Proto proto, const QString &baseUrl, ChatStreamOptions options = {},
                       LlmTimeouts timeouts = {5s, 400ms}, std::function<void()> whileRunning = {}) {
    const AiSubModel sub = subFor(proto, baseUrl);
    // runTask blocks until the call has ended, so the callback is posted beforehand and runs once
    // the event loop is turning, while the call is under way.
    if (whileRunning) QTimer::singleShot(0, whileRunning);
    if (proto == Proto::messages) {
        VaravavavChatClient client(sub, std::nullopt, std::nullopt, nullptr, timeouts);
        VaravavavPack pack;
        pack.system = QStringLiteral("be brief");
        // The messages protocol keeps the system text apart from the conversation, whereas the
        // chat branch below sends the same text as its first message.
        pack.messages = Json::array({Json{{"role", "user"}, {"content", "hi"}}});
        return test::runTask(test::collect(client.chatCompletionStream(pack, {}, options)));
    }
    LlmProviderConfig config{sub.baseUrl, sub.apiKey, sub.model, 0.2, 1000, {}};
    OpenAiClient client(config, sub, nullptr, timeouts);
    const Json messages = Json::array({Json{{"role", "system"}, {"content", "be brief"}}, Json{{"role", "user"}, {"content", "hi"}}});
    return test::runTask(test::collect(client.chatCompletionStream(messages, options)));
}

// Shorthand for tests that have a server. The variant taking a URL is there for the case in which
// nothing listens.
Collected streamCall(Proto proto, ScriptedModelServer &server, ChatStreamOptions options = {},
                     LlmTimeouts timeouts = {5s, 400ms}, std::function<void()> whileRunning = {}) {
    return streamCallTo(proto, server.baseUrl(), std::move(options), timeouts, std::move(whileRunning));
}

// Every TEST_P on this fixture runs once per protocol, so what it expects must hold for both
// clients or branch on GetParam().
class ChatStream : public ::testing::TestWithParam<Proto> {};

// Sends one full answer with reasoning, text and two tool calls, then checks the order of the
// events, the exact request, the rebuilt raw answer and the cost.
TEST_P(ChatStream, DeliversReasoningTextAndToolCallsThenDone) {
    const Proto proto = GetParam();
    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    ScriptedTurn turn;
    turn.thinking = QStringLiteral("思考");
    turn.textChunks = {"Hel", "lo"};
    // The arguments are split in the middle of keys and values, and the fragments of the two calls
    // arrive interleaved. The client must gather them per call: {"pa, th": and "a.txt"} join to
    // {"path":"a.txt"}.
    turn.toolCalls = {{"call_a", "Read", {"{\"pa", "th\":", "\"a.txt\"}"}}, {"call_b", "Bash", {"{\"cmd\"", ":\"ls\"}"}}};
    turn.interleaveToolFragments = true;
    turn.inputTokens = 12;
    turn.outputTokens = 7;
    turn.cacheReadTokens = 3;
    server.enqueue(turn);

    SessionCostAccumulator cost;
    ChatStreamOptions options;
    options.cost = &cost;
    options.tools = Json::parse(R"([{"type":"function","function":{"name":"Read","description":"reads","parameters":{"type":"object"}}}])");
    const Collected c = streamCall(proto, server, options);
    ASSERT_FALSE(c.error) << c.errorMessage().toStdString();

    EXPECT_EQ(c.reasoning(), QStringLiteral("思考"));
    EXPECT_EQ(c.text(), "Hello");
    const auto calls = c.toolCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (ToolCall{"call_a", "Read", R"({"path":"a.txt"})"}));
    EXPECT_EQ(calls[1], (ToolCall{"call_b", "Bash", R"({"cmd":"ls"})"}));
    // Every text delta comes before the first tool call; the end event is last and only once.
    size_t lastText = 0, firstCall = c.events.size();
    int doneCount = 0;
    // lastText ends at the last text delta and firstCall at the earliest tool call. firstCall
    // starts past the end, so that the first call found always lowers it.
    for (size_t i = 0; i < c.events.size(); ++i) {
        if (std::holds_alternative<LlmTextDelta>(c.events[i])) lastText = i;
        if (std::holds_alternative<LlmToolCallReady>(c.events[i])) firstCall = std::min(firstCall, i);
        if (std::holds_alternative<LlmStreamDone>(c.events[i])) ++doneCount;
    }
    EXPECT_LT(lastText, firstCall);
    EXPECT_EQ(doneCount, 1);
    ASSERT_TRUE(c.done());
    // Both protocols report the same word here, while the raw answer of the messages protocol
    // keeps its own "tool_use".
    EXPECT_EQ(c.done()->finishReason, "tool_calls");

    const Json &raw = c.done()->raw;
    const test::RecordedRequest &request = server.requests().at(0);
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(request.header("Accept"), "text/event-stream");
    // From here the protocols differ in path, body layout and raw answer. The bodies are compared
    // as text, which fixes the order of the members too.
    if (proto == Proto::messages) {
        EXPECT_EQ(request.path, "/v1/messages");
        EXPECT_EQ(request.header("varavavav-version"), "2023-06-01");
        EXPECT_EQ(request.json.dump(),
                  R"({"model":"scripted-1","max_tokens":8192,"temperature":1.0,"stream":true,)"
                  R"("messages":[{"role":"user","content":"hi"}],"system":"be brief",)"
                  R"("tools":[{"name":"Read","description":"reads","input_schema":{"type":"object"}}]})");
        EXPECT_EQ(raw["stop_reason"], "tool_use");
        EXPECT_EQ(raw["content"].dump(),
                  R"([{"type":"thinking","thinking":"思考"},{"type":"text","text":"Hello"},)"
                  R"({"type":"tool_use","id":"call_a","name":"Read","input":{"path":"a.txt"}},)"
                  R"({"type":"tool_use","id":"call_b","name":"Bash","input":{"cmd":"ls"}}])");
        EXPECT_EQ(raw["usage"]["input_tokens"], 12);
        EXPECT_EQ(raw["usage"]["cache_read_input_tokens"], 3);
        EXPECT_EQ(raw["usage"]["output_tokens"], 7);  // the later value replaces message_start's
        // In this protocol the input count does not include cached tokens, so 12 is booked as it
        // stands. The chat completions count does include them, and there 12 - 3 leaves 9.
        EXPECT_EQ(cost.totalInputTokens, 12);
    } else {
        EXPECT_EQ(request.path, "/chat/completions");
        EXPECT_EQ(request.json.dump(),
                  R"({"model":"scripted-1","temperature":0.2,"max_tokens":1000,"stream":true,)"
                  R"("stream_options":{"include_usage":true},)"
                  R"("messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}],)"
                  R"("tools":[{"type":"function","function":{"name":"Read","description":"reads","parameters":{"type":"object"}}}],)"
                  R"("tool_choice":"auto"})");
        const Json &choice = raw["choices"][0];
        EXPECT_EQ(choice["finish_reason"], "tool_calls");
        EXPECT_EQ(choice["message"]["content"], "Hello");
        EXPECT_EQ(choice["message"]["reasoning_content"], "思考");
        EXPECT_EQ(choice["message"]["tool_calls"][1].dump(),
                  R"({"id":"call_b","type":"function","function":{"name":"Bash","arguments":"{\"cmd\":\"ls\"}"}})");
        EXPECT_EQ(raw["usage"]["prompt_tokens"], 12);  // from the last chunk, whose choices are empty
        EXPECT_EQ(cost.totalInputTokens, 9);                       // cached tokens are not counted as input
    }
    EXPECT_EQ(cost.totalOutputTokens, 7);
    EXPECT_EQ(cost.totalCacheReadTokens, 3);
    ASSERT_EQ(cost.modelUsage().count("scripted-1"), 1u);
    // With the prices from subFor, messages cost (12*3 + 7*15 + 3*0.3) / 1e6 = 0.0001419 and chat
    // completions, with 9 input tokens, 0.0001329. The tolerance only absorbs floating-point
    // rounding.
    EXPECT_NEAR(cost.totalCostUSD, (cost.totalInputTokens * 3 + 7 * 15 + 3 * 0.3) / 1e6, 1e-12);
}

// A call makes two attempts at most. The second is allowed only while no visible text has been
// delivered, since text already shown cannot be taken back; status 429 and 503 are retried, 400 is
// not.
TEST_P(ChatStream, RetryPolicy) {
    const Proto proto = GetParam();
    const bool messages = proto == Proto::messages;
    // Events of okTurn-like turns before the first text delta: message_start, ping,
    // content_block_start (messages) / the role chunk (chat completions).
    const int beforeText = messages ? 3 : 1;
    // `requests` is the number of attempts the server must see, and a non-empty error marks a case
    // that has to fail.
    struct Case {
        const char *name;
        std::vector<ScriptedTurn> turns;
        int requests;
        QString text;           // on success
        QString reasoning;      // on success
        QString error;          // on failure
        int status;
    };
    // These helpers take the turn by value and return the changed copy, so one base turn can serve
    // several cases.
    auto stalled = [](ScriptedTurn t, int after) { t.stallAfterEvents = after; return t; };
    auto cut = [](ScriptedTurn t, int after) { t.cutAfterEvents = after; return t; };
    auto http = [](int status, QByteArray body) {
        ScriptedTurn t;
        t.httpStatus = status;
        t.errorBody = std::move(body);
        return t;
    };
    ScriptedTurn thinking = test::ScriptedTurn::okText();
    thinking.thinking = QStringLiteral("t");
    // For messages these are message_start, ping, the start of the thinking block and its delta;
    // for chat completions the role chunk and the reasoning delta.
    const int afterThinking = messages ? 4 : 2;  // the thinking delta was sent, no text yet
    const QByteArray badRequest = R"({"error":{"type":"invalid_request_error","message":"bad field"}})";
    const QByteArray overloaded = R"({"error":{"message":"overloaded"}})";
    // Cutting at beforeText + 1 lets exactly one text delta through, which is enough to forbid a
    // retry. Reasoning does not forbid it, but what the first attempt sent has already reached the
    // listener, so "t" from each attempt adds up to "tt". For status 503 both clients give the
    // inner message; for 400 the chat completions client quotes the whole body.
    const std::vector<Case> cases = {
        {"silent before any output, then an answer", {stalled(test::ScriptedTurn::okText(), 0), test::ScriptedTurn::okText()}, 2, "ok", "", "", 0},
        {"cut before any output, then an answer", {cut(test::ScriptedTurn::okText(), 1), test::ScriptedTurn::okText()}, 2, "ok", "", "", 0},
        {"only reasoning before the cut is retried", {cut(thinking, afterThinking), thinking}, 2, "ok", "tt", "", 0},
        {"cut after visible text", {cut(test::ScriptedTurn::okText(), beforeText + 1), test::ScriptedTurn::okText()}, 1, "", "", kNetworkFailure, 0},
        {"silent after visible text", {stalled(test::ScriptedTurn::okText(), beforeText + 1), test::ScriptedTurn::okText()}, 1, "", "", kNetworkFailure, 0},
        {"cut twice", {cut(test::ScriptedTurn::okText(), 1), cut(test::ScriptedTurn::okText(), 1)}, 2, "", "", kNetworkFailure, 0},
        {"429 then an answer", {http(429, overloaded), test::ScriptedTurn::okText()}, 2, "ok", "", "", 0},
        {"503 twice", {http(503, overloaded), http(503, overloaded)}, 2, "", "", "LLM HTTP 503: overloaded", 503},
        {"400 fails at once", {http(400, badRequest), test::ScriptedTurn::okText()}, 1, "", "",
         messages ? QStringLiteral("LLM HTTP 400: bad field") : "LLM HTTP 400: " + QString::fromUtf8(badRequest), 400},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, because cases that expect one request leave their second
        // turn unused.
        ScriptedModelServer server;
        ASSERT_TRUE(server.start());
        for (const auto &t : c.turns) server.enqueue(t);
        QElapsedTimer clock;
        clock.start();
        const Collected r = streamCall(proto, server);
        EXPECT_EQ(server.requests().size(), c.requests);
        if (c.requests == 2) {
            EXPECT_GE(clock.elapsed(), 380);  // the pause before the second attempt (coarse timer)
        }
        if (c.error.isEmpty()) {
            ASSERT_FALSE(r.error) << r.errorMessage().toStdString();
            EXPECT_EQ(r.text(), c.text);
            EXPECT_EQ(r.reasoning(), c.reasoning);
            ASSERT_TRUE(r.done());
        } else {
            ASSERT_TRUE(r.error);
            EXPECT_EQ(r.errorMessage(), c.error);
            EXPECT_EQ(r.httpStatus(), c.status);
            // A failed call must not also send an end event, or a listener would take the partial
            // answer for a complete one.
            EXPECT_FALSE(r.done());
        }
    }
}

// The user's message does not name the endpoint, so the log has to: it must hold the URL and the
// cause for each attempt.
TEST_P(ChatStream, ARefusedConnectionIsTheNetworkFailureAndLogsTheEndpoint) {
    const QString baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(test::refusedLoopbackPort());

    // The captured log is shared between tests, so older lines must go before the count below can
    // mean anything.
    test::capturedLog().clear();
    setLogSink(test::captureLog);
    const Collected r = streamCallTo(GetParam(), baseUrl);
    // The sink is removed before the first assertion, because a failing ASSERT leaves the test at
    // once and would keep it installed for the tests that follow.
    setLogSink(nullptr);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.errorMessage(), kNetworkFailure);
    const QStringList failures = test::capturedLog().filter(QStringLiteral("[llm] "));
    ASSERT_EQ(failures.size(), 2) << test::capturedLog().join('\n').toStdString();  // both attempts
    EXPECT_TRUE(failures[1].contains(baseUrl)) << failures[1].toStdString();
    EXPECT_TRUE(failures[1].contains(QStringLiteral("Connection refused"))) << failures[1].toStdString();
}

// An abort is the caller's own wish and so not an error: the stream just ends, with neither an
// exception nor an end event.
TEST_P(ChatStream, AbortEndsTheStreamQuietly) {
    const Proto proto = GetParam();
    {
        SCOPED_TRACE("signal set before the call");
        ScriptedModelServer server;
        ASSERT_TRUE(server.start());
        server.enqueue(test::ScriptedTurn::okText());
        ChatStreamOptions options;
        options.signal = makeAbortSignal();
        options.signal->abort();
        const Collected c = streamCall(proto, server, options);
        EXPECT_FALSE(c.error);
        EXPECT_TRUE(c.events.empty());
        // A signal that is already set must stop the call before it contacts the server.
        EXPECT_EQ(server.requests().size(), 0);
    }
    {
        SCOPED_TRACE("signal set while the server is silent");
        ScriptedModelServer server;
        ASSERT_TRUE(server.start());
        ScriptedTurn turn = test::ScriptedTurn::okText();
        turn.stallAfterEvents = 0;
        server.enqueue(turn);
        // Queued so that a retry after the abort would be answered and show up as a second
        // request.
        server.enqueue(test::ScriptedTurn::okText());
        ChatStreamOptions options;
        options.signal = makeAbortSignal();
        auto signal = options.signal;
        QElapsedTimer clock;
        clock.start();
        // The outer callback runs when the event loop starts and only then sets the 200 ms timer,
        // which gives the request time to reach the silent server. The lambdas hold their own copy
        // of the signal handle.
        const Collected c = streamCall(proto, server, options, {5s, 60s}, [signal] {
            QTimer::singleShot(200, [signal] { signal->abort(); });
        });
        // Shows that the abort ended the call, not the far longer 60 s passed in the timeouts.
        EXPECT_LT(clock.elapsed(), 5000 * tl::test::kSlowBuildFactor);
        EXPECT_FALSE(c.error) << c.errorMessage().toStdString();
        EXPECT_FALSE(c.done());
        EXPECT_EQ(server.requests().size(), 1);
    }
}

// A listener may leave the loop early. That must end the call for good and not be taken for a lost
// connection that deserves a retry.
TEST_P(ChatStream, ListenerThatStopsEndsTheCall) {
    const Proto proto = GetParam();
    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    ScriptedTurn turn = test::ScriptedTurn::okText();
    // Spreads the events out, so that the rest of the answer is still to come when the listener
    // leaves.
    turn.eventDelayMs = 20;
    server.enqueue(turn);
    server.enqueue(test::ScriptedTurn::okText());
    const AiSubModel sub = subFor(proto, server.baseUrl());
    VaravavavChatClient messagesClient(sub);
    OpenAiClient chatClient(LlmProviderConfig{sub.baseUrl, sub.apiKey, sub.model, 0.2, 1000, {}}, sub);
    // The coroutine reaches its captures through the closure object, so the lambda is kept in a
    // named variable that outlives the run. The clients and the server are declared before it for
    // the same reason.
    auto firstText = [&]() -> QCoro::Task<QString> {
        auto stream = proto == Proto::messages
                          ? messagesClient.chatCompletionStream(VaravavavPack{std::nullopt, Json::array()}, {}, {})
                          : chatClient.chatCompletionStream(Json::array(), {});
        // Returning from inside the loop destroys the stream in mid-answer, which is the event
        // under test.
        for (auto it = co_await stream.begin(); it != stream.end(); co_await ++it)
            if (auto *t = std::get_if<LlmTextDelta>(&*it)) co_return t->text;
        co_return QString();
    };
    // The scripted answer "ok" is sent in pieces, and the first text delta carries just "o".
    EXPECT_EQ(test::runTask(firstText()), "o");
    test::spin(600);  // a pause: a second request, were one wrongly sent, would arrive in it
    EXPECT_EQ(server.requests().size(), 1);
    // The second turn must still be waiting, which confirms from the server's side that nobody
    // asked for it.
    EXPECT_EQ(server.pendingTurns(), 1);
}

// The name function gives readable test names, such as
// BothProtocols/ChatStream.RetryPolicy/Messages, in place of a bare index.
INSTANTIATE_TEST_SUITE_P(BothProtocols, ChatStream, ::testing::Values(Proto::messages, Proto::chat),
                         [](const auto &info) { return info.param == Proto::messages ? "Messages" : "ChatCompletions"; });

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
