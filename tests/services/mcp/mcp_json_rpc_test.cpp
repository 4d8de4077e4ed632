/*
 * Exercises the JSON-RPC layer and the MCP client on top of it with no real server. A fake
 * transport stores outgoing messages in a vector and feeds parsed JSON back through its incoming
 * stream, so a test plays the server line by line or installs a responder. Calls start eagerly as
 * coroutines: a request is already in the sent list when the starting call returns, while its
 * outcome arrives later and has to be waited for by spinning. Expected texts compare whole dumped
 * messages, so key order matters as well as content.
 */
#include "services/mcp/mcp_client.h"
#include "services/mcp/mcp_json_rpc.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spin;
using tl::test::spinUntil;

namespace {

/// A transport in memory: records what is sent and lets the test play the server, by hand or
/// through a responder that answers each sent message.
class FakeTransport : public McpTransportConnection {
public:
    McpIncoming &incoming() override { return _incoming; }
    QCoro::Task<void> send(Json message) override {
        // Throws before the message is recorded, so a failed send leaves no trace in `sent`.
        if (failSends) throw StateError(QStringLiteral("send failed"));
        sent.push_back(message);
        // The responder runs inside send(), so its reply is queued before send() has finished. It
        // gets the recorded message and this transport, through which it can answer.
        if (responder) responder(message, *this);
        co_return;
    }
    QCoro::Task<void> close() override {
        // Counts calls so that a test can prove that closing twice reaches the transport once.
        // Closing the incoming stream as well makes a local close end the stream just as a server
        // hanging up would.
        ++closeCalls;
        _incoming.close();
        co_return;
    }
    void deliver(const char *text) { _incoming.add(Json::parse(text)); }
    // A message without a method, such as an answer to a server request, reads as "" here and so
    // matches no real method name. The result holds copies, in the order of sending.
    std::vector<Json> sentWithMethod(const std::string &method) const {
        std::vector<Json> out;
        for (const auto &m : sent)
            if (m.value("method", "") == method) out.push_back(m);
        return out;
    }

    std::vector<Json> sent;
    std::function<void(const Json &, FakeTransport &)> responder;
    bool failSends = false;
    int closeCalls = 0;

private:
    McpIncoming _incoming;
};

// Runs the task to its end, for at most five seconds, and turns whatever it throws into the text
// that mcpErrorText gives. A task that succeeds yields "<no error>", so an unexpected success
// shows up as a plain text mismatch in the calling check.
template <typename T>
std::string errorOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task), std::chrono::seconds(5));
    } catch (...) {
        return mcpErrorText(std::current_exception()).toStdString();
    }
    return "<no error>";
}

/// Starts a request and keeps its outcome for later inspection.
struct Outcome {
    // Set last, after either `value` or `error` has been filled in. Tests spin on it and read the
    // other two fields only afterwards.
    bool done = false;
    std::optional<Json> value;
    std::string error;
};
std::shared_ptr<Outcome> start(QCoro::Task<Json> task) {
    auto outcome = std::make_shared<Outcome>();
    // The task and the outcome are parameters and not captures: parameters are moved into the
    // coroutine frame, while captures would die with this temporary lambda at the first
    // suspension. The shared pointer in the frame also keeps the outcome alive when a caller drops
    // the returned one.
    [](QCoro::Task<Json> t, std::shared_ptr<Outcome> o) -> QCoro::Task<void> {
        try {
            o->value = co_await std::move(t);
        } catch (...) {
            o->error = mcpErrorText(std::current_exception()).toStdString();
        }
        o->done = true;
    }(std::move(task), outcome);
    return outcome;
}

/// Delivers a request of the server's own after what came before and waits for its answer:
/// messages are handled in the order they arrive, so everything delivered earlier has been too.
void settle(FakeTransport &transport) {
    // No handler is registered for this method, and none is needed: an error answer carries the id
    // too, and the id is all that is looked for.
    transport.deliver(R"({"jsonrpc":"2.0","id":"settle","method":"settle/marker"})");
    // ASSERT_TRUE leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
    // their own test too.
    ASSERT_TRUE(spinUntil([&] {
        return std::any_of(transport.sent.begin(), transport.sent.end(), [](const Json &m) { return m.value("id", Json()) == "settle"; });
    }));
    // Takes the marker's answer out again, so that later checks on the size or last element of
    // `sent` see the test's own traffic only.
    std::erase_if(transport.sent, [](const Json &m) { return m.value("id", Json()) == "settle"; });
}

}  // namespace

// Five requests take ids 1 to 5 and are answered out of order, each in a different shape. An
// answer with neither result nor error, and one whose error is not an object, both complete the
// call with null and do not fail it.
TEST(McpJsonRpc, MatchesResponsesToRequests) {
    FakeTransport transport;
    McpJsonRpc rpc(transport);
    McpRequestOptions withParams;
    withParams.params = Json::parse(R"({"x": 1})");
    auto first = start(rpc.request("a", std::chrono::seconds(5), withParams));
    auto second = start(rpc.request("b", std::chrono::seconds(5)));
    auto third = start(rpc.request("c", std::chrono::seconds(5)));
    auto fourth = start(rpc.request("d", std::chrono::seconds(5)));
    auto fifth = start(rpc.request("e", std::chrono::seconds(5)));
    ASSERT_EQ(transport.sent.size(), 5u);
    EXPECT_EQ(transport.sent[0].dump(), R"({"jsonrpc":"2.0","id":1,"method":"a","params":{"x":1}})");
    EXPECT_EQ(transport.sent[1].dump(), R"({"jsonrpc":"2.0","id":2,"method":"b"})");

    // The id comes back as the string "2" and still finds request 2. The next answer, for id 99,
    // belongs to no request and must disturb nothing.
    transport.deliver(R"({"jsonrpc":"2.0","id":"2","result":{"ok":true}})");
    transport.deliver(R"({"jsonrpc":"2.0","id":99,"result":1})");
    transport.deliver(R"({"jsonrpc":"2.0","id":3,"error":"text, not an object"})");
    transport.deliver(R"({"jsonrpc":"2.0","id":4,"error":{}})");
    // The code 5.9 is cut down to 5, as the expected text JsonRpcError(5) shows, and the data is
    // appended to the message. The empty error object before it falls back to code -32603 and a
    // default message.
    transport.deliver(R"({"jsonrpc":"2.0","id":5,"error":{"code":5.9,"message":"bad","data":{"k":1}}})");
    transport.deliver(R"({"jsonrpc":"2.0","id":1})");
    ASSERT_TRUE(spinUntil([&] { return first->done && second->done && third->done && fourth->done && fifth->done; }));
    EXPECT_EQ(second->value->dump(), R"({"ok":true})");
    EXPECT_TRUE(third->value->is_null());
    EXPECT_EQ(fourth->error, "JsonRpcError(-32603): Unknown JSON-RPC error");
    EXPECT_EQ(fifth->error, "JsonRpcError(5): bad data={\"k\":1}");
    EXPECT_TRUE(first->value->is_null());
}

// The timed-out call has used up id 1, so the next request must go out with id 2. If ids were
// reused, the late answer to the first call could complete the second one.
TEST(McpJsonRpc, TimeOutFailsTheCallAndIdsAreNeverReused) {
    FakeTransport transport;
    McpJsonRpc rpc(transport);
    EXPECT_EQ(errorOf(rpc.request("tools/list", std::chrono::milliseconds(50))), "MCP request \"tools/list\" timed out after 50ms");
    transport.deliver(R"({"jsonrpc":"2.0","id":1,"result":{}})");  // late: ignored
    ASSERT_NO_FATAL_FAILURE(settle(transport));
    auto next = start(rpc.request("x", std::chrono::seconds(5)));
    EXPECT_EQ(transport.sent.back()["id"], 2);
    // Only the call's own error fails it: the server was not told about the time-out.
    EXPECT_TRUE(transport.sentWithMethod("notifications/cancelled").empty());
    // With sending broken, the caller gets the transport's own error and not a time-out after five
    // seconds.
    transport.failSends = true;
    EXPECT_EQ(errorOf(rpc.request("y", std::chrono::seconds(5))), "Bad state: send failed");
}

// The progress token equals the request id, here 1, and is added to the caller's `_meta` beside
// the existing key "k".
TEST(McpJsonRpc, ProgressReachesOnlyThePendingCaller) {
    FakeTransport transport;
    McpJsonRpc rpc(transport);
    std::vector<double> seen;
    McpRequestOptions options;
    options.params = Json::parse(R"({"name": "t", "_meta": {"k": "v"}})");
    options.reportProgress = true;
    // The fallback -1 would show up in `seen` if the callback ran without a number. The expected
    // {1, 2} therefore also proves that the report with progress "bad" is dropped.
    options.onProgress = [&](const McpProgress &p) { seen.push_back(p.progress.value_or(-1)); };
    auto call = start(rpc.request("tools/call", std::chrono::seconds(5), options));
    EXPECT_EQ(transport.sent[0]["params"].dump(), R"({"name":"t","_meta":{"k":"v","progressToken":1}})");
    transport.deliver(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"1","progress":1,"total":2}})");
    transport.deliver(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":"bad"}})");
    transport.deliver(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":2}})");
    transport.deliver(R"({"jsonrpc":"2.0","id":1,"result":{}})");
    // Comes after the answer, when the request is no longer pending, so the value 3 must not be
    // reported. The call can be done before this message is handled, which is why settle() is
    // needed before `seen` is compared.
    transport.deliver(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":3}})");
    ASSERT_TRUE(spinUntil([&] { return call->done; }));
    ASSERT_NO_FATAL_FAILURE(settle(transport));
    EXPECT_EQ(seen, (std::vector<double>{1, 2}));
}

TEST(McpJsonRpc, CancelSendsExactlyOneNotification) {
    FakeTransport transport;
    McpJsonRpc rpc(transport);
    // Eleven fillers take ids 1 to 11, so the call under test gets id 12. Their outcomes are
    // dropped on purpose; the coroutines keep running without them.
    for (int i = 1; i < 12; ++i) start(rpc.request("filler", std::chrono::seconds(5)));
    auto call = start(rpc.request("tools/call", std::chrono::seconds(5)));
    runTask(rpc.cancelRequest(12));
    // The second cancel finds nothing pending and sends nothing. The result delivered next is late
    // as well and does not replace the cancellation error.
    runTask(rpc.cancelRequest(12));
    transport.deliver(R"({"jsonrpc":"2.0","id":12,"result":{}})");
    ASSERT_TRUE(spinUntil([&] { return call->done; }));
    EXPECT_EQ(call->error, "MCP request 12 cancelled: cancelled by the host app");
    const auto cancels = transport.sentWithMethod("notifications/cancelled");
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].dump(), R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":12,"reason":"cancelled by the host app"}})");
}

TEST(McpJsonRpc, AnswersServerRequests) {
    FakeTransport transport;
    McpClient client(transport, [] { return QStringList{"/work/p r", "", "C:\\work"}; });
    client.rpc().onRequest("fails", [](Json) -> QCoro::Task<Json> {
        throw JsonRpcError(7, "nope");
        // Never reached, but co_return makes this lambda a coroutine. The exception is thus stored
        // in the task and surfaces when the handler is awaited, not when it is called.
        co_return Json();
    });
    transport.deliver(R"({"jsonrpc":"2.0","id":"a","method":"ping"})");
    transport.deliver(R"({"jsonrpc":"2.0","id":2,"method":"roots/list"})");
    transport.deliver(R"({"jsonrpc":"2.0","id":3,"method":"sampling/createMessage","params":{}})");
    transport.deliver(R"({"jsonrpc":"2.0","id":4,"method":"fails"})");
    // A request with a null id gets no answer: five are delivered and four answers expected.
    // Waiting for four alone could not show that a fifth stays away, so settle() follows before
    // the exact count.
    transport.deliver(R"({"jsonrpc":"2.0","id":null,"method":"ping"})");
    ASSERT_TRUE(spinUntil([&] { return transport.sent.size() >= 4; }));
    ASSERT_NO_FATAL_FAILURE(settle(transport));
    ASSERT_EQ(transport.sent.size(), 4u);
    // Keyed by the dumped id, so the checks do not depend on the order of the answers. A string id
    // keeps its quotes in the key, hence "\"a\"" beside plain "2".
    std::map<std::string, std::string> answers;
    for (const auto &m : transport.sent) answers[m["id"].dump()] = m.dump();
    EXPECT_EQ(answers["\"a\""], R"({"jsonrpc":"2.0","id":"a","result":{}})");
    EXPECT_EQ(answers["2"],
              R"({"jsonrpc":"2.0","id":2,"result":{"roots":[{"uri":"file:///work/p%20r","name":"/work/p r"},{"uri":"file:///C:/work","name":"C:\\work"}]}})");
    EXPECT_EQ(answers["3"], R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: sampling/createMessage"}})");
    EXPECT_EQ(answers["4"], R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"JsonRpcError(7): nope"}})");

    FakeTransport bare;
    McpClient noRoots(bare);
    bare.deliver(R"({"jsonrpc":"2.0","id":1,"method":"roots/list"})");
    ASSERT_TRUE(spinUntil([&] { return !bare.sent.empty(); }));
    EXPECT_EQ(bare.sent[0]["result"].dump(), R"({"roots":[]})");
}

// Three ways for a pending call to fail, told apart by their texts: the stream ends, the stream
// reports an error, or close() is called locally. After the end of the stream the object counts as
// closed, and new requests and notifications fail at once.
TEST(McpJsonRpc, TheEndOfTheTransportFailsEverything) {
    FakeTransport transport;
    McpJsonRpc rpc(transport);
    auto call = start(rpc.request("x", std::chrono::seconds(5)));
    transport.incoming().close();
    ASSERT_TRUE(spinUntil([&] { return call->done; }));
    EXPECT_EQ(call->error, "Bad state: MCP transport closed before request completed");
    EXPECT_TRUE(rpc.isClosed());
    EXPECT_EQ(errorOf(rpc.request("y", std::chrono::seconds(5))), "Bad state: McpJsonRpc is closed");
    EXPECT_EQ(errorOf(rpc.notify("n")), "Bad state: McpJsonRpc is closed");
    runTask(rpc.close());
    runTask(rpc.close());
    EXPECT_EQ(transport.closeCalls, 1);

    FakeTransport other;
    McpJsonRpc open(other);
    auto pending = start(open.request("x", std::chrono::seconds(5)));
    // An error on the stream fails what is pending but does not close the object, so a request
    // started afterwards is accepted and stays pending until close() fails it.
    other.incoming().addError(std::make_exception_ptr(StateError("boom")));
    ASSERT_TRUE(spinUntil([&] { return pending->done; }));
    EXPECT_EQ(pending->error, "Bad state: boom");
    EXPECT_FALSE(open.isClosed());
    auto afterError = start(open.request("y", std::chrono::seconds(5)));
    runTask(open.close());
    ASSERT_TRUE(spinUntil([&] { return afterError->done; }));
    EXPECT_EQ(afterError->error, "Bad state: McpJsonRpc closed");
}

namespace {
/// Answers like a small server: initialize, lists, calls.
void fakeServer(const Json &m, FakeTransport &t, const char *initializeResult = nullptr) {
    // Notifications carry no id and get no answer.
    if (!m.contains("id")) return;
    const std::string method = m.value("method", "");
    Json answer = Json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = m["id"];
    if (method == "initialize") {
        answer["result"] = Json::parse(initializeResult ? initializeResult
                                                        : R"({"protocolVersion":"2025-03-26","capabilities":{"tools":{},"prompts":true,"logging":{}},
                                                             "serverInfo":{"name":"fake","version":"1"},"instructions":"be nice"})");
    } else if (method == "tools/list") {
        answer["result"] = Json::parse("{\"tools\":[{\"name\":\"ec\\u200bho\",\"description\":\"\\u202eSays\"},\"junk\",{\"name\":\"add\",\"inputSchema\":{\"type\":\"object\"}}]}");
    } else if (method == "resources/list") {
        answer["result"] = Json::parse(R"({"resources":[{"uri":"file:///a"}]})");
    } else if (method == "prompts/list") {
        answer["result"] = Json::parse(R"({"other":[]})");
    } else if (method == "tools/call") {
        // Wrong shapes on purpose: `toolResult` is a number, which the client turns into the text
        // "5", and the second content item is no object and gets dropped, leaving one.
        answer["result"] = Json::parse(R"({"toolResult":5,"content":[{"type":"text","text":"hi"},7]})");
    } else {
        answer["result"] = Json::object();
    }
    t.incoming().add(answer);
}
}  // namespace

TEST(McpClient, HandshakeListingAndCalls) {
    FakeTransport transport;
    transport.responder = [](const Json &m, FakeTransport &t) { fakeServer(m, t); };
    McpClient client(transport);
    EXPECT_EQ(errorOf(client.listTools()), "Bad state: Cannot call listTools before initialize() succeeds");

    const McpServerCapabilities caps = runTask(client.initialize());
    EXPECT_TRUE(caps.tools);
    EXPECT_FALSE(caps.prompts);  // true is not an object
    EXPECT_FALSE(caps.resources);
    // A second initialize() completes without sending anything, so the counts below stay at one.
    runTask(client.initialize());
    EXPECT_EQ(transport.sentWithMethod("initialize").size(), 1u);
    EXPECT_EQ(transport.sentWithMethod("initialize")[0]["params"].dump(),
              R"({"protocolVersion":"2025-06-18","capabilities":{"roots":{},"elicitation":{}},"clientInfo":{"name":"tolvane-engine","version":"0.1.0"}})");
    EXPECT_EQ(transport.sentWithMethod("notifications/initialized").size(), 1u);
    EXPECT_FALSE(transport.sentWithMethod("notifications/initialized")[0].contains("params"));
    EXPECT_EQ(client.serverInfo()->name, QStringLiteral("fake"));
    // The client asks for 2025-06-18, the server answers with 2025-03-26, and the server's version
    // is the one kept.
    EXPECT_EQ(client.protocolVersion(), QStringLiteral("2025-03-26"));
    EXPECT_EQ(client.instructions(), QStringLiteral("be nice"));

    const auto tools = runTask(client.listTools());
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].name, QStringLiteral("echo"));
    EXPECT_EQ(tools[0].description, QStringLiteral("Says"));
    EXPECT_EQ(tools[1].inputSchema.dump(), R"({"type":"object"})");
    EXPECT_FALSE(transport.sentWithMethod("tools/list")[0].contains("params"));
    const auto resources = runTask(client.listResources());
    ASSERT_EQ(resources.size(), 1u);
    // The resource came without a name, so its URI stands in for it.
    EXPECT_EQ(resources[0].name, QStringLiteral("file:///a"));
    EXPECT_TRUE(runTask(client.listPrompts()).empty());

    McpCallToolOptions plain;
    plain.arguments = Json::parse(R"({"a":1})");
    const McpToolCallResult result = runTask(client.callTool("add", plain));
    EXPECT_EQ(result.content.size(), 1u);
    EXPECT_EQ(result.toolResult, QStringLiteral("5"));
    EXPECT_FALSE(result.isError);
    EXPECT_EQ(transport.sentWithMethod("tools/call").back()["params"].dump(), R"({"name":"add","arguments":{"a":1}})");

    McpCallToolOptions withProgress;
    withProgress.onProgress = [](const McpProgress &) {};
    runTask(client.callTool("add", withProgress));
    const Json sentParams = transport.sentWithMethod("tools/call").back()["params"];
    EXPECT_EQ(sentParams["_meta"].dump(), "{\"progressToken\":" + sentParams["_meta"]["progressToken"].dump() + "}");
    // The token has to be the id of the very message that carries it, so it is compared with that
    // id and not with a fixed number that would shift with each added call.
    EXPECT_EQ(sentParams["_meta"]["progressToken"], transport.sentWithMethod("tools/call").back()["id"]);

    McpCallToolOptions withMeta;
    withMeta.meta = Json::parse(R"({"ruvorizava/toolUseId":"tu1"})");
    withMeta.onProgress = [](const McpProgress &) {};
    runTask(client.callTool("add", withMeta));
    const Json last = transport.sentWithMethod("tools/call").back();
    // The caller's own meta key survives and comes first; the progress token is appended after it.
    EXPECT_EQ(last["params"]["_meta"].dump(), "{\"ruvorizava/toolUseId\":\"tu1\",\"progressToken\":" + last["id"].dump() + "}");
}

TEST(McpClient, WrongShapesAndAnAlreadyAbortedSignal) {
    FakeTransport transport;
    transport.responder = [](const Json &m, FakeTransport &t) { fakeServer(m, t, "[1,2]"); };
    McpClient client(transport);
    EXPECT_EQ(errorOf(client.initialize()), "Bad state: initialize response is not a JSON object: [1,2]");
    EXPECT_FALSE(client.isInitialized());

    FakeTransport second;
    second.responder = [](const Json &m, FakeTransport &t) {
        if (m.value("method", "") == "tools/call") return;  // never answers calls
        fakeServer(m, t);
    };
    McpClient ok(second);
    runTask(ok.initialize());
    McpCallToolOptions options;
    options.abortSignal = makeAbortSignal();
    options.abortSignal->abort();
    // rfind with position 0 tests for a prefix, so the check depends on neither the request id nor
    // the reason in the text.
    EXPECT_EQ(errorOf(ok.callTool("slow", options)).rfind("MCP request ", 0), 0u);
    // Cancelled before it was written: the call never reaches the server.
    EXPECT_TRUE(second.sentWithMethod("tools/call").empty());
    EXPECT_EQ(second.sentWithMethod("notifications/cancelled").size(), 1u);
}

}  // namespace TL_UNITY_ID
