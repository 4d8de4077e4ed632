// What each wire protocol's client makes of its own requests and answers, streamed and plain.
#include <QElapsedTimer>
#include <QTcpServer>

#include <gtest/gtest.h>

#include "services/api/llm_exceptions.h"
#include "services/api/open_ai_client.h"
#include "services/state/session_cost_accumulator.h"
#include "services/api/stream_collect.h"
#include "services/api/varavavav_chat_client.h"
#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

using namespace std::chrono_literals;
using test::Collected;
using test::ScriptedModelServer;
using test::ScriptedTurn;

// The result works with no further setup: the model name, key and base URL go to the client, and
// the two prices let a cost accumulator book the call. The base URL is taken as given, with no
// slash added, so the expected failure texts below can be formed by appending "/v1/messages" to
// it.
AiSubModel sub(AiModelProtocol protocol, const QString &baseUrl) {
    AiSubModel s;
    s.protocol = protocol;
    s.baseUrl = baseUrl;
    s.model = QStringLiteral("m-1");
    s.apiKey = QStringLiteral("sk-x");
    s.inputPricePerMtok = 1;
    s.outputPricePerMtok = 2;
    return s;
}

// Only the raw body is set and the other members keep their defaults, so the client reads exactly
// the bytes the test wrote. That allows streams and answers which the turn's structured fields
// would not produce.
ScriptedTurn rawTurn(const QByteArray &body) {
    ScriptedTurn t;
    t.rawBody = body;
    return t;
}

// Ends each given line with one newline and adds no blank line between events, so {"a", "b"}
// becomes "a\nb\n". A client reading such a body has to act on each data line as it comes, and an
// event name stays in force for several data lines. A case that wants a blank line passes "".
QByteArray sse(std::initializer_list<const char *> lines) {
    QByteArray out;
    for (const char *l : lines) out += QByteArray(l) + "\n";
    return out;
}

// Turns a throw into a value, so that one test can run several failing calls and look at each
// exception's type afterwards. A null result means run() returned normally. The pointer keeps the
// exception object alive after the handler has ended.
std::exception_ptr failureOf(std::function<void()> run) {
    try {
        run();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// A loopback port with nothing listening on it.
quint16 closedPort() { return test::refusedLoopbackPort(); }

// The shape of the system member depends on whether cached segments are given. With segments it is
// a list of blocks: the blank one is dropped, the others carry a cache mark, and the pack's own
// system text comes last, trimmed and unmarked. Without segments it is the pack's text as a plain
// string, spaces kept.
TEST(MessagesRequest, SystemBlocksCarryCacheMarksAndToolsAreConverted) {
    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    ScriptedTurn ok;
    ok.textChunks = {"ok"};
    // Two turns, one for each of the two calls below.
    server.enqueue(ok);
    server.enqueue(ok);
    VaravavavChatClient client(sub(AiModelProtocol::varavavav, server.baseUrl()));
    VaravavavPack pack{QStringLiteral("  sys  "), Json::array()};
    ChatStreamOptions options;
    options.maxTokens = 77;
    // Each entry tests one rule of the conversion. An empty description is left out and missing
    // parameters become an empty object schema; an entry whose type is not "function" is dropped;
    // a missing name becomes "" while its schema is passed on unchanged. Three entries therefore
    // give two tools.
    options.tools = Json::parse(R"([{"type":"function","function":{"name":"NoParams","description":""}},
                                   {"type":"other"},
                                   {"type":"function","function":{"description":"d","parameters":{"type":"object","properties":{"a":{}}}}}])");
    auto c = test::runTask(test::collect(client.chatCompletionStream(pack, {"first", "   ", "third"}, options)));
    ASSERT_FALSE(c.error) << c.errorMessage().toStdString();
    const Json &body = server.requests().at(0).json;
    EXPECT_EQ(body["max_tokens"], 77);
    // Comparing the dumped text checks the order of the members as well as their values.
    EXPECT_EQ(body["system"].dump(),
              R"([{"type":"text","text":"first","cache_control":{"type":"ephemeral"}},)"
              R"({"type":"text","text":"third","cache_control":{"type":"ephemeral"}},{"type":"text","text":"sys"}])");
    EXPECT_EQ(body["tools"].dump(),
              R"([{"name":"NoParams","input_schema":{"type":"object","properties":{}}},)"
              R"({"name":"","description":"d","input_schema":{"type":"object","properties":{"a":{}}}}])");
    // No effort was set in the options, and then the member must be absent, not null or disabled.
    EXPECT_FALSE(body.contains("thinking"));

    // Empty segments and default options are the other branch: a plain string for the system text
    // and no tools member at all, rather than an empty list.
    c = test::runTask(test::collect(client.chatCompletionStream(pack, {}, {})));
    ASSERT_FALSE(c.error);
    EXPECT_EQ(server.requests().at(1).json["system"], "  sys  ");
    EXPECT_FALSE(server.requests().at(1).json.contains("tools"));
}

// A pack can hold its messages as Json or as text that is already serialized. Both forms must give
// byte-identical bodies, streamed and plain, so the requests are compared as raw bytes and not
// only as parsed Json.
TEST(MessagesRequest, MessagesGivenAsWireTextSendTheSameBytes) {
    // A model name that holds the key the wire text is put behind must not mislead the splice.
    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    ScriptedTurn ok;
    ok.textChunks = {"ok"};
    // Two packs times two calls. The requests arrive as 0 streamed from Json, 1 plain from Json, 2
    // streamed from wire text, 3 plain from wire text, which is why 2 is compared with 0 and 3
    // with 1.
    for (int i = 0; i < 4; ++i) server.enqueue(ok);
    AiSubModel model = sub(AiModelProtocol::varavavav, server.baseUrl());
    model.model = QStringLiteral("m\"messages\":[]");
    VaravavavChatClient client(model);
    // Escaped quotes, a newline, a non-ASCII letter, a fraction and nested blocks are the places
    // where text spliced in as it stands could differ from text serialized with the rest of the
    // body.
    const Json messages = Json::parse(R"([{"role":"user","content":"hi \"there\"\n[id:aaaa1111]"},
        {"role":"assistant","content":[{"type":"text","text":"é"},{"type":"tool_use","id":"c1","name":"Read","input":{"n":1.5}}]},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"x"}]}])");
    VaravavavPack asJson{QStringLiteral("sys"), messages};
    VaravavavPack asWire{QStringLiteral("sys"), Json::array()};
    // The wire form carries the text together with the number of messages in it, 3 here. The Json
    // member beside it stays an empty array, so the messages found in the request can only have
    // come from the text.
    asWire.wire = VaravavavPack::Wire{messages.dump(), qsizetype(messages.size())};
    ChatStreamOptions options;
    options.tools = Json::parse(R"([{"type":"function","function":{"name":"Read","parameters":{"type":"object"}}}])");
    for (const VaravavavPack &pack : {asJson, asWire}) {
        auto c = test::runTask(test::collect(client.chatCompletionStream(pack, {"cached"}, options)));
        ASSERT_FALSE(c.error) << c.errorMessage().toStdString();
        // The plain call takes its own options type, so the tools are copied over to keep the two
        // kinds of request comparable.
        ChatCallOptions plain;
        plain.tools = options.tools;
        test::runTask(client.chatCompletion(pack, plain));
    }
    ASSERT_EQ(server.requests().size(), 4);
    EXPECT_EQ(server.requests().at(2).body, server.requests().at(0).body);
    EXPECT_EQ(server.requests().at(3).body, server.requests().at(1).body);
    // Equal bytes alone would also hold if both forms were wrong in the same way, so the parsed
    // body is checked against the source messages and the model name too.
    EXPECT_EQ(server.requests().at(2).json["messages"], messages);
    EXPECT_EQ(server.requests().at(2).json["model"], "m\"messages\":[]");
    // The text must also be readable back as Json, even though the pack's Json member is empty.
    EXPECT_EQ(asWire.messagesJson(), messages);
}

// Feeds hand-written event streams to the messages client and checks both what the listener
// receives and the raw answer that the client rebuilds for the end event.
TEST(MessagesStream, BlocksStopReasonsAndErrorEvents) {
    // A case with a non-empty error is checked for its message and status alone; its text, calls,
    // finish reason and raw answer are not looked at.
    struct Case {
        const char *name;
        QByteArray body;
        QString text;
        std::vector<ToolCall> calls;
        QString finishReason;
        QString rawJson;  // raw of the end event
        QString error;
    };
    // In the first case the data line ahead of any event name leaves no trace, and the line that
    // is not JSON is skipped. Blocks 2 and 1 stop in that order, so the calls come as t2, t1,
    // while the raw content is sorted by index. Block 2 got no fragments and yields "{}". Block 1
    // yields its broken text {"x": as it is, but an empty input object in the raw answer. With no
    // stop reason sent the result is "stop", and the later output count 9 replaces 1.
    const std::vector<Case> cases = {
        {"tool blocks in stop order, content in index order",
         sse({R"(data: {"index":0,"content_block":{"type":"tool_use","id":"early","name":"X"}})",
              "event: message_start", R"(data: {"message":{"usage":{"input_tokens":5,"output_tokens":1}}})",
              "event: content_block_start", R"(data: {"index":0,"content_block":{"type":"text"}})",
              "event: content_block_delta", R"(data: {"index":0,"delta":{"type":"text_delta","text":"hi"}})",
              "data: not json", R"(data: {"index":0,"delta":{"type":"text_delta","text":""}})",
              "event: content_block_start", R"(data: {"index":2,"content_block":{"type":"tool_use","id":"t2","name":"B"}})",
              "event: content_block_start", R"(data: {"index":1,"content_block":{"type":"tool_use","id":"t1","name":"A"}})",
              "event: content_block_delta", R"(data: {"index":1,"delta":{"type":"input_json_delta","partial_json":"{\"x\":"}})",
              "event: content_block_stop", R"(data: {"index":2})", R"(data: {"index":1})",
              "event: message_delta", R"(data: {"delta":{},"usage":{"output_tokens":9}})",
              "event: message_stop", "data: {}"}),
         "hi",
         {{"t2", "B", "{}"}, {"t1", "A", R"({"x":)"}},
         "stop",
         R"({"content":[{"type":"text","text":"hi"},{"type":"tool_use","id":"t1","name":"A","input":{}},)"
         R"({"type":"tool_use","id":"t2","name":"B","input":{}}],"stop_reason":"stop","usage":{"input_tokens":5,"output_tokens":9}})",
         ""},
        {"a stop reason other than tool_use and end_turn passes through",
         sse({"event: message_delta", R"(data: {"delta":{"stop_reason":"max_tokens"}})", "event: message_stop", "data: {}"}),
         "", {}, "max_tokens", R"({"content":[],"stop_reason":"max_tokens"})", ""},
        {"an error event fails the call with status 200",
         sse({"event: message_start", R"(data: {"message":{}})", "event: error",
              R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"}),
         "", {}, "", "", "LLM HTTP 200: Overloaded"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModelServer server;
        ASSERT_TRUE(server.start());
        server.enqueue(rawTurn(c.body));
        VaravavavChatClient client(sub(AiModelProtocol::varavavav, server.baseUrl()));
        const Collected r = test::runTask(test::collect(client.chatCompletionStream(VaravavavPack{}, {}, {})));
        // One request in every case: an error event inside a 200 answer is final and does not
        // start a second attempt.
        EXPECT_EQ(server.requests().size(), 1);
        if (!c.error.isEmpty()) {
            EXPECT_EQ(r.errorMessage(), c.error);
            // The error arrived inside a successful HTTP answer, so the exception reports the
            // status of that answer, 200.
            EXPECT_EQ(r.httpStatus(), 200);
            continue;
        }
        ASSERT_FALSE(r.error) << r.errorMessage().toStdString();
        EXPECT_EQ(r.text(), c.text);
        EXPECT_EQ(r.toolCalls(), c.calls);
        ASSERT_TRUE(r.done());
        EXPECT_EQ(r.done()->finishReason, c.finishReason);
        // The second case sends no usage, and its raw answer must then have no usage member rather
        // than one filled with zeros.
        EXPECT_EQ(QString::fromStdString(r.done()->raw.dump()), c.rawJson);
    }
}

// Covers tool-call fragments with parts left out. The first has an id but no index and no
// arguments, and still becomes a call with "{}" as its arguments. The second has a name and
// arguments but never gets an id, so it is dropped from both the calls and the raw answer. The
// blank line, the comment line and the data line holding an array must not disturb the stream.
TEST(ChatCompletionsStream, FragmentsWithoutIndexIdOrArguments) {
    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    server.enqueue(rawTurn(sse({
        R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"c1","function":{"name":"A"}}]}}]})",
        R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"NoId","arguments":"{}"}}]}}]})",
        "",
        ": a comment",
        R"(data: {"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})",
        "data: [1,2]",
        R"(data: {"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2}})",
        "data: [DONE]",
    })));
    SessionCostAccumulator cost;
    const AiSubModel s = sub(AiModelProtocol::openaiCompat, server.baseUrl());
    // The last member of the config is a list of extra headers, which must reach the server with
    // the request.
    OpenAiClient client(LlmProviderConfig{s.baseUrl, s.apiKey, s.model, 0.7, 100, {{"X-Extra", "1"}}}, s);
    ChatStreamOptions options;
    options.cost = &cost;
    const Collected r = test::runTask(test::collect(client.chatCompletionStream(Json::array(), options)));
    ASSERT_FALSE(r.error) << r.errorMessage().toStdString();
    EXPECT_EQ(r.text(), "x");
    EXPECT_EQ(r.toolCalls(), (std::vector<ToolCall>{{"c1", "A", "{}"}}));
    ASSERT_TRUE(r.done());
    // The finish reason is passed through as sent, although a tool call was collected as well.
    EXPECT_EQ(r.done()->finishReason, "length");
    // The raw answer is put together from the fragments in the shape of a plain, unstreamed
    // answer, with one choice and a whole message.
    EXPECT_EQ(r.done()->raw.dump(),
              R"({"choices":[{"message":{"role":"assistant","content":"x","tool_calls":[{"id":"c1","type":"function",)"
              R"("function":{"name":"A","arguments":"{}"}}]},"finish_reason":"length"}],"usage":{"prompt_tokens":4,"completion_tokens":2}})");
    // The usage comes in a chunk with empty choices, after the one holding the finish reason. A
    // client that stopped reading at the finish reason would book nothing here.
    EXPECT_EQ(cost.totalInputTokens, 4);
    EXPECT_EQ(cost.totalOutputTokens, 2);
    EXPECT_EQ(server.requests().at(0).header("X-Extra"), "1");
}

// Runs one unstreamed call for each effort setting, then checks the request body, the parsed
// answer and the booked cost.
TEST(MessagesPlainCall, BodyEffortParsingAndCost) {
    struct Case {
        const char *name;
        std::optional<EffortValue> effort;
        QString thinking;  // expected "thinking" member, empty when absent
    };
    // No effort and low effort both leave out the thinking member. The max level asks for a budget
    // of 32000 tokens, and a numeric effort is used as the budget itself, so 5000 gives 5000.
    const Case cases[] = {
        {"no effort", std::nullopt, ""},
        {"low", EffortLevelValue{EffortLevel::low}, ""},
        {"max", EffortLevelValue{EffortLevel::max}, R"({"type":"enabled","budget_tokens":32000})"},
        {"a number", EffortNumericValue{5000}, R"({"type":"enabled","budget_tokens":5000})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModelServer server;
        ASSERT_TRUE(server.start());
        ScriptedTurn turn;
        // The answer contains a thinking block on purpose: the plain call must keep it out of the
        // content and leave the reasoning unset.
        turn.thinking = "hidden";
        turn.textChunks = {"Hel", "lo"};
        turn.toolCalls = {{"t1", "Read", {R"({"p":1})"}}};
        server.enqueue(turn);
        // The tuning parameters given to the client set the temperature in the body.
        ModelTuningParams params;
        params.temperature = 0.4;
        VaravavavChatClient client(sub(AiModelProtocol::varavavav, server.baseUrl()), params);
        SessionCostAccumulator cost;
        ChatCallOptions options;
        options.effort = c.effort;
        options.cost = &cost;
        // A model named in the call options replaces the sub-model's name in the request, but not
        // in the cost record, which is checked at the end.
        options.model = QStringLiteral("other-model");
        const LlmResponse r = test::runTask(client.chatCompletion(VaravavavPack{QStringLiteral("s"), Json::array()}, options));
        const Json &body = server.requests().at(0).json;
        EXPECT_EQ(body["model"], "other-model");
        EXPECT_EQ(body["temperature"], 0.4);
        EXPECT_EQ(body["max_tokens"], 8192);
        // The plain call leaves the stream member out instead of sending false, and sends no
        // Accept header; the server reports a missing header as an empty string.
        EXPECT_FALSE(body.contains("stream"));
        EXPECT_EQ(server.requests().at(0).header("Accept"), "");
        // An absent member is mapped to an empty string, so one comparison serves the cases with a
        // budget and those without.
        EXPECT_EQ(body.contains("thinking") ? QString::fromStdString(body["thinking"].dump()) : QString(), c.thinking);
        EXPECT_EQ(r.content, "Hello");
        EXPECT_EQ(r.toolCalls, (std::vector<ToolCall>{{"t1", "Read", R"({"p":1})"}}));
        // The finish reason uses the same word as the chat completions client, so callers need not
        // know which protocol answered.
        EXPECT_EQ(r.finishReason, "tool_calls");
        EXPECT_FALSE(r.reasoningContent);
        EXPECT_EQ(r.raw["id"], "msg_scripted");
        // The turn sets no token counts, so 12 is the input count that the scripted server sends
        // by default.
        EXPECT_EQ(cost.totalInputTokens, 12);
        EXPECT_EQ(cost.modelUsage().count("m-1"), 1u);  // priced under the sub-model's name
    }
}

// Whatever goes wrong in a plain messages call, the caller gets an LlmHttpException. Its status is
// that of the answer, or 0 when no HTTP answer arrived, and its message says what failed and at
// which URL.
TEST(MessagesPlainCall, Failures) {
    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    const QString refusedUrl = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
    // Points an https URL at the scripted server, which speaks plain HTTP, so the connection opens
    // and the TLS handshake then fails.
    const QString tlsUrl = QStringLiteral("https://127.0.0.1:%1").arg(server.port());
    struct Case {
        const char *name;
        QString baseUrl;
        // Set only when the call gets as far as an answer. The server is shared by all the cases,
        // so a turn queued for a call that never reaches it would be handed to a later case.
        std::optional<ScriptedTurn> turn;
        bool aborted;
        int status;
        QString message;  // exact, or a prefix when it ends with "…"
    };
    ScriptedTurn errorObject = rawTurn(R"({"type":"error","error":{"type":"api_error","message":"boom"}})");
    ScriptedTurn rejected;
    rejected.httpStatus = 401;
    rejected.errorBody = R"({"error":{"message":"invalid x-api-key"}})";
    // An error object counts as a failure even under a 2xx status. In both answered cases the
    // message is taken out of the error object, so 401 gives "LLM HTTP 401: invalid x-api-key" and
    // not the whole body.
    const std::vector<Case> cases = {
        {"error object in a 2xx answer", server.baseUrl(), errorObject, false, 200, "LLM HTTP 200: boom"},
        {"error status", server.baseUrl(), rejected, false, 401, "LLM HTTP 401: invalid x-api-key"},
        {"refused connection", refusedUrl, std::nullopt, false, 0,
         "Network error contacting " + refusedUrl + "/v1/messages.\nCheck VPN / network connectivity and the Base URL host.\nOriginal: SocketException: Connection refused…"},
        {"TLS against a plain server", tlsUrl, std::nullopt, false, 0,
         "TLS handshake failed against " + tlsUrl + "/v1/messages.\nThe server likely does not speak https on that port. "
         "Try changing the Base URL scheme to \"http://\".\nOriginal: HandshakeException…"},
        {"aborted", server.baseUrl(), std::nullopt, true, 0,
         "Request failed: Operation aborted (URL: " + server.baseUrl() + "/v1/messages)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.turn) server.enqueue(*c.turn);
        VaravavavChatClient client(sub(AiModelProtocol::varavavav, c.baseUrl));
        ChatCallOptions options;
        if (c.aborted) {
            // The signal is already set when the call starts, so this case needs no timing.
            options.signal = makeAbortSignal();
            options.signal->abort();
        }
        auto error = failureOf([&] { test::runTask(client.chatCompletion(VaravavavPack{}, options)); });
        // Has to come before the rethrow, because std::rethrow_exception must not be given a null
        // pointer.
        ASSERT_TRUE(error);
        try {
            std::rethrow_exception(error);
        } catch (const LlmHttpException &e) {
            EXPECT_EQ(e.statusCode(), c.status);
            // An ending "…" (U+2026) is cut off and the rest compared as a prefix, because the
            // text after it comes from the system or the TLS library and can differ between
            // machines.
            if (c.message.endsWith(QChar(0x2026)))
                EXPECT_TRUE(e.message().startsWith(c.message.chopped(1))) << "got: " << e.message().toStdString();
            else
                EXPECT_EQ(e.message(), c.message);
        } catch (...) {
            ADD_FAILURE() << "not an LlmHttpException: " << errorText(error).toStdString();
        }
    }
}

// The time limit covers the call until the answer is complete, not just until its first byte. The
// server sends "{" and then goes quiet, so a limit that ended with the start of the answer would
// never fire.
TEST(PlainCalls, TimeoutBoundsTheWholeRequest) {
    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    ScriptedTurn silent = rawTurn("{");
    silent.stallAfterEvents = 1;  // an answer that starts and then never ends
    // One stalled turn for each of the two clients called below.
    server.enqueue(silent);
    server.enqueue(silent);
    ChatCallOptions options;
    options.timeout = 300ms;

    VaravavavChatClient messages(sub(AiModelProtocol::varavavav, server.baseUrl()));
    QElapsedTimer clock;
    clock.start();
    auto error = failureOf([&] { test::runTask(messages.chatCompletion(VaravavavPack{}, options)); });
    // Ten times the 300 ms limit, stretched further on slow builds: it catches a call that hangs
    // without failing on a busy machine.
    EXPECT_LT(clock.elapsed(), 3000 * tl::test::kSlowBuildFactor);
    // The messages client wraps the time-out in its own "Request failed" text with the full URL.
    // The chat completions client, called next, lets the RequestTimeoutError through as it is.
    EXPECT_TRUE(errorText(error).startsWith("Request failed: Request to " + server.baseUrl() + "/v1/messages timed out"))
        << errorText(error).toStdString();

    const AiSubModel s = sub(AiModelProtocol::openaiCompat, server.baseUrl());
    OpenAiClient chat(LlmProviderConfig{s.baseUrl, s.apiKey, s.model, 0.3, 256, {}}, s);
    error = failureOf([&] { test::runTask(chat.chatCompletionRaw(Json::array(), options)); });
    try {
        std::rethrow_exception(error);
    } catch (const RequestTimeoutError &) {
    } catch (...) {
        ADD_FAILURE() << "not a time-out: " << errorText(error).toStdString();
    }
}

// Pins the complete request body of the plain chat completions call for each effort setting, along
// with the parsed answer.
TEST(ChatCompletionsPlainCall, BodyEffortAndResponseFormat) {
    struct Case {
        const char *name;
        std::optional<EffortValue> effort;
        std::optional<QString> level;
    };
    // This protocol knows effort by name only. Low is treated like no effort and sends nothing,
    // medium and high go out under their own names, and max is lowered to "high".
    const Case cases[] = {
        {"no effort", std::nullopt, std::nullopt},
        {"low", EffortLevelValue{EffortLevel::low}, std::nullopt},
        {"medium", EffortLevelValue{EffortLevel::medium}, "medium"},
        {"high", EffortLevelValue{EffortLevel::high}, "high"},
        {"max", EffortLevelValue{EffortLevel::max}, "high"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedModelServer server;
        ASSERT_TRUE(server.start());
        ScriptedTurn turn;
        turn.thinking = "why";
        turn.textChunks = {"a", "b"};
        turn.toolCalls = {{"c1", "Read", {"{}"}}};
        server.enqueue(turn);
        const AiSubModel s = sub(AiModelProtocol::openaiCompat, server.baseUrl());
        OpenAiClient client(LlmProviderConfig{s.baseUrl, s.apiKey, s.model, 0.3, 256, {}}, s);
        SessionCostAccumulator cost;
        ChatCallOptions options;
        options.effort = c.effort;
        // Given as a bare name, it goes out wrapped in an object, {"type":"json_object"}.
        options.responseFormat = QStringLiteral("json_object");
        options.tools = Json::parse(R"([{"type":"function","function":{"name":"Read"}}])");
        options.cost = &cost;
        const LlmResponse r = test::runTask(client.chatCompletionRaw(Json::array(), options));
        // The body is compared as text, so the optional effort member has to be inserted exactly
        // where the client writes it, between the messages and the tools. The temperature 0.3 and
        // the limit 256 come from the config above.
        QString expected = R"({"model":"m-1","temperature":0.3,"max_tokens":256,"messages":[],)";
        if (c.level) expected += QStringLiteral(R"("reasoning_effort":"%1",)").arg(*c.level);
        expected += R"("tools":[{"type":"function","function":{"name":"Read"}}],"tool_choice":"auto","response_format":{"type":"json_object"}})";
        EXPECT_EQ(QString::fromStdString(server.requests().at(0).json.dump()), expected);
        EXPECT_EQ(r.content, "ab");
        // Unlike the plain messages call, this one does return the model's reasoning to the
        // caller.
        EXPECT_EQ(r.reasoningContent, QStringLiteral("why"));
        EXPECT_EQ(r.toolCalls, (std::vector<ToolCall>{{"c1", "Read", "{}"}}));
        EXPECT_EQ(r.finishReason, "tool_calls");
        EXPECT_EQ(cost.totalOutputTokens, 7);
    }
}

// Parsing is tested directly on JSON values first, without a server; the failures that need a
// connection follow after the table.
TEST(ChatCompletionsPlainCall, AnswersAndFailures) {
    struct Case {
        const char *name;
        const char *answer;
        QString content;
        QString finishReason;
        QString error;
    };
    // An absent finish reason is read as "stop" and absent content as an empty string. Without a
    // usable first choice the parser throws, with a separate message for an empty list, a missing
    // list and a choice that has no message.
    const Case cases[] = {
        {"finish reason and content absent", R"({"choices":[{"message":{"role":"assistant"}}]})", "", "stop", ""},
        {"empty choices", R"({"choices":[]})", "", "", "LLM Protocol: Empty choices in response"},
        {"no choices", R"({"id":"x"})", "", "", "LLM Protocol: Malformed response: no choices list"},
        {"choice without message", R"({"choices":[{"finish_reason":"stop"}]})", "", "",
         "LLM Protocol: Malformed response: the first choice has no message"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // In the failing cases parseResponse throws before the checks inside the lambda run, so
        // those cases are judged by the error text alone.
        auto error = failureOf([&] {
            const LlmResponse r = OpenAiClient::parseResponse(Json::parse(c.answer));
            EXPECT_EQ(r.content, c.content);
            EXPECT_EQ(r.finishReason, c.finishReason);
            EXPECT_FALSE(r.reasoningContent);
        });
        // For the case that succeeds, the pointer is null and its error text is expected to be
        // empty, so this line also catches an unexpected throw.
        EXPECT_EQ(errorText(error), c.error);
    }

    ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    ScriptedTurn rejected;
    rejected.httpStatus = 400;
    rejected.errorBody = R"({"error":{"message":"response_format unsupported"}})";
    server.enqueue(rejected);
    const AiSubModel s = sub(AiModelProtocol::openaiCompat, server.baseUrl());
    OpenAiClient client(LlmProviderConfig{s.baseUrl, s.apiKey, s.model, 0.3, 256, {}}, s);
    auto error = failureOf([&] { test::runTask(client.chatCompletionRaw(Json::array())); });
    // The whole error body is quoted here, where the messages client picks out the inner message.
    // A caller can thus still find "response_format" in the text.
    EXPECT_EQ(errorText(error), R"(LLM HTTP 400: {"error":{"message":"response_format unsupported"}})");

    // Transport failures reach the caller unchanged.
    OpenAiClient refused(LlmProviderConfig{QStringLiteral("http://127.0.0.1:%1").arg(closedPort()), "k", "m", 0.3, 256, {}});
    error = failureOf([&] { test::runTask(refused.chatCompletionRaw(Json::array())); });
    try {
        std::rethrow_exception(error);
    } catch (const HttpRequestError &e) {
        // The plain messages call turns the same failure into an LlmHttpException with advice for
        // the user; here the caller has to handle HttpRequestError itself.
        EXPECT_EQ(e.kind(), HttpRequestError::Kind::connectionRefused);
    } catch (...) {
        ADD_FAILURE() << errorText(error).toStdString();
    }
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
