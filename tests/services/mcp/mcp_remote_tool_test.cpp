// MCP tools as agent tools, against a server played in memory: members from the listing,
// the model's text for each kind of result, large outputs, URL steps, session recovery and
// cancellation.
#include "services/mcp/mcp_remote_tool.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "support/mcp_recording_saver.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spinUntil;

namespace {

/// Plays an MCP server: answers initialize, and every tools/call through `onCall`, which
/// returns {"result": ...} or {"error": ...}, or nothing to leave the call unanswered.
class ScriptedServer : public McpTransportConnection {
public:
    // When this is unset or returns nothing, the call stays open. It is still recorded in calls.
    std::function<std::optional<Json>(const Json &params)> onCall;
    // Holds only the params of tools/call, whereas sent holds every message, including those of
    // the handshake.
    std::vector<Json> calls;
    std::vector<Json> sent;

    McpIncoming &incoming() override { return _incoming; }
    // Answers before it returns: the reply is already in the incoming stream when the client's
    // send completes.
    QCoro::Task<void> send(Json message) override {
        sent.push_back(message);
        const std::string method = message.value("method", "");
        if (method == "initialize") {
            // Only tools are offered, with the least a client needs to finish the handshake.
            reply(message, Json{{"result", {{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", Json::object()}}}}}});
        } else if (method == "tools/call") {
            // Recorded before the handler runs, so a call that is refused or never answered counts
            // too.
            calls.push_back(message["params"]);
            if (onCall)
                if (auto answer = onCall(message["params"])) reply(message, *answer);
        }
        co_return;
    }
    QCoro::Task<void> close() override {
        _incoming.close();
        co_return;
    }
    // The caller gives only the result or error part. The id is copied from the request, since
    // that is how the client finds the call the answer belongs to.
    void reply(const Json &request, Json answer) {
        answer["jsonrpc"] = "2.0";
        answer["id"] = request["id"];
        _incoming.add(answer);
    }
    // No id is added, which makes the message a notification and not a reply.
    void notify(Json message) {
        message["jsonrpc"] = "2.0";
        _incoming.add(message);
    }

private:
    McpIncoming _incoming;
};

// Finishes without waiting for anything. The parameter is taken by value so that the coroutine
// frame owns it; a reference could dangle.
QCoro::Task<QString> readyAction(QString action) { co_return action; }
QCoro::Task<std::shared_ptr<McpClient>> readyClient(std::shared_ptr<McpClient> client) { co_return client; }

// The extra braces around the block make content an array of one: textResult("plain") gives
// {"result": {"content": [{"type": "text", "text": "plain"}]}}.
Json textResult(const QString &text) { return Json{{"result", {{"content", {{{"type", "text"}, {"text", toStd(text)}}}}}}}; }

// Joins one client to a ScriptedServer and records what its tools report. The server is declared
// before the client because the client is built on it. Tools made here hold pointers to the
// harness and its reporter, so the harness must outlive them; the tests declare it first.
struct Harness {
    ScriptedServer server;
    std::shared_ptr<McpClient> client = std::make_shared<McpClient>(server);
    test::RecordingSaver saver;
    McpProgressReporter reporter;
    std::vector<QString> failures;
    // Each entry is the URL, a bar and the message, in the order in which the steps were shown.
    std::vector<QString> urlSteps;
    // Read each time a step is shown, so a test can change the user's answer between two calls.
    QString urlAction = QStringLiteral("accept");

    // The handshake is done once here, so every tool starts with a client that is ready for calls.
    Harness() { runTask(client->initialize()); }

    std::shared_ptr<McpRemoteTool> tool(McpToolDescriptor descriptor = {}, bool streamableHttp = false) {
        if (descriptor.name.isEmpty()) descriptor.name = QStringLiteral("do-it");
        McpRemoteToolOptions o;
        auto c = client;
        // Hands out the same client each time, so a tool that asks again after a lost session
        // reaches the same server and its calls add up in one list.
        o.clientGetter = [c]() { return readyClient(c); };
        o.descriptor = descriptor;
        o.onFailure = [this](const QString &server, std::exception_ptr) { failures.push_back(server); };
        o.contentSaver = saver.saver();
        o.progressReporter = &reporter;
        // The space is deliberate input: it must become an underscore in tool and file names but
        // stay in the texts shown to people.
        o.serverName = QStringLiteral("my server");
        o.toolName = descriptor.name;
        o.urlCompletionWaiter = [this](QString, QString message, QString url, std::optional<QString>) {
            urlSteps.push_back(url + u'|' + message);
            return readyAction(urlAction);
        };
        o.isStreamableHttp = streamableHttp;
        return std::make_shared<McpRemoteTool>(std::move(o));
    }
};

}  // namespace

TEST(McpRemoteTool, MembersComeFromTheListing) {
    Harness h;
    McpToolDescriptor d;
    d.name = QStringLiteral("search");
    // Exactly at the limit: 2048 characters pass unchanged, while the 2049 used further down are
    // cut to 2048 plus the marker.
    d.description = QString(2048, u'd');
    d.annotations = Json{{"readOnlyHint", true}, {"destructiveHint", "true"}};
    // The ends are trimmed and the line break with its spaces shrinks to one space.
    d.meta = Json{{"varavavav/searchHint", "  find\n  things  "}};
    auto tool = h.tool(d);
    EXPECT_EQ(tool->name(), QStringLiteral("mcp__my_server__search"));
    EXPECT_EQ(tool->description(), d.description);
    // A listing without a schema still gives a valid one, for an object with no properties.
    EXPECT_EQ(tool->parametersSchema().dump(), R"({"type":"object","properties":{}})");
    EXPECT_EQ(tool->searchHint(), QStringLiteral("find things"));
    EXPECT_TRUE(tool->isConcurrencySafe());
    EXPECT_FALSE(tool->isDestructive());  // the text "true" does not count
    EXPECT_EQ(tool->displayKind(), ToolDisplayKind::read);
    EXPECT_EQ(tool->userFacingName(Json::object()), QStringLiteral("my server · search"));
    EXPECT_EQ(tool->toAutoClassifierInput(Json::object()), QStringLiteral("search"));
    // The fields appear in the order in which they were given, so q comes before n.
    EXPECT_EQ(tool->toAutoClassifierInput(Json{{"q", "x"}, {"n", 2}}), QStringLiteral("q=x n=2"));
    const Json input{{"q", std::string(100, 'a')}, {"n", 2}};
    // The quoted value is 102 characters long and is cut to 80, which are the opening quote and 79
    // letters. The ellipsis follows, and the closing quote is lost.
    EXPECT_EQ(tool->renderToolUseMessage(input, false), QStringLiteral("q: \"") + QString(79, u'a') + QStringLiteral("…, n: 2"));
    // In full: 3 for "q: ", 102 for the value with both quotes, and 6 for ", n: 2", together 111.
    EXPECT_EQ(tool->renderToolUseMessage(input, true)->size(), 3 + 102 + 6);

    d.description = QString(2049, u'd');
    d.annotations = Json{{"title", "Search things"}};
    d.inputSchema = Json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
    tool = h.tool(d);
    EXPECT_EQ(tool->description(), QString(2048, u'd') + QStringLiteral("… [truncated]"));
    EXPECT_EQ(tool->parametersSchema(), d.inputSchema);
    // The new annotations carry no readOnlyHint, and without it the tool does not count as safe to
    // run alongside others.
    EXPECT_FALSE(tool->isConcurrencySafe());
    // A server's title never replaces the server and tool names (it could read "Read").
    EXPECT_EQ(tool->userFacingName(Json::object()), QStringLiteral("my server · search — Search things"));
    d.annotations = Json{{"title", "Read"}};
    EXPECT_EQ(h.tool(d)->buildPermissionTitle(Json::object()), QStringLiteral("my server · search — Read"));
}

TEST(McpRemoteTool, ModelTextsForTextImageStructuredAndErrorResults) {
    Harness h;
    auto tool = h.tool();
    const QString png = QStringLiteral(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==");
    // The argument kind chooses the answer, so one tool can be taken through all result forms.
    h.server.onCall = [&](const Json &params) -> std::optional<Json> {
        const std::string which = params["arguments"].value("kind", "");
        if (which == "image")
            return Json{{"result", {{"content", {{{"type", "image"}, {"data", toStd(png)}, {"mimeType", "image/png"}}}}}}};
        if (which == "emptyimage") return Json{{"result", {{"content", {{{"type", "image"}}}}}}};
        if (which == "structured")
            return Json{{"result",
                         {{"content", {{{"type", "image"}, {"data", toStd(png)}, {"mimeType", "image/png"}}}},
                          {"structuredContent", {{"temp", 21}}}}}};
        if (which == "error") return Json{{"result", {{"isError", true}, {"content", {{{"type", "text"}, {"text", "bad input"}}}}}}};
        return textResult(QStringLiteral("plain"));
    };
    auto run = [&](const char *kind, const char *id = "call-1") {
        return runTask(tool->execute(Json{{"kind", kind}, {"_tool_use_id", id}}));
    };

    ToolOutcome outcome = run("text");
    EXPECT_EQ(tool->formatToolResult(outcome.data), QStringLiteral("plain"));
    // The key _tool_use_id is meant for the host: it is taken out of the arguments and travels in
    // _meta.
    EXPECT_EQ(h.server.calls.back()["arguments"].dump(), R"({"kind":"text"})");
    EXPECT_EQ(h.server.calls.back()["_meta"]["ruvorizava/toolUseId"], "call-1");

    outcome = run("image");
    // The model's text holds only a placeholder; the picture itself goes into the extra message
    // checked below.
    EXPECT_EQ(tool->formatToolResult(outcome.data),
              QStringLiteral("<image from MCP server \"my server\" attached as a follow-up user message>"));
    ASSERT_EQ(outcome.extraMessages.size(), 1u);
    EXPECT_EQ(outcome.extraMessages[0].text, QStringLiteral("<image: mcp my server/do-it>"));
    EXPECT_TRUE(outcome.extraMessages[0].isMeta);
    EXPECT_FALSE(outcome.extraMessages[0].isToolDelivery);
    EXPECT_EQ(outcome.extraMessages[0].photoRefs->size(), 1u);

    outcome = run("emptyimage");
    // An image block without data attaches nothing, so the text falls back to naming the type of
    // the block.
    EXPECT_FALSE(outcome.data.contains("model_text"));
    EXPECT_EQ(tool->formatToolResult(outcome.data), QStringLiteral("[image block]"));

    outcome = run("structured");
    // Structured content takes the place of the content blocks in the model's text, and the image
    // beside it is not attached.
    EXPECT_EQ(tool->formatToolResult(outcome.data), QStringLiteral(R"({"temp":21})"));
    EXPECT_TRUE(outcome.extraMessages.empty());
    EXPECT_EQ(outcome.data["structured"]["temp"], 21);
    EXPECT_EQ(outcome.data["content"][0]["data"], toStd(png));  // short payloads stay

    outcome = run("error");
    // An error reported by the tool itself does not throw. It comes back as data with ok set to
    // false and the server's text as the message.
    EXPECT_EQ(outcome.data["ok"], false);
    EXPECT_EQ(outcome.data["error"], "McpToolError");
    EXPECT_EQ(outcome.data["message"], "bad input");
    const auto card = tool->buildToolResultCard(outcome.data, false);
    EXPECT_TRUE(card->isError);
    EXPECT_EQ(card->summary, QStringLiteral("bad input"));
    // Every run above had a tool-use id, and each progress entry must be gone once its call has
    // ended.
    EXPECT_TRUE(h.reporter.state().isEmpty());

    // A call without a tool-use id sends no "_meta" and leaves no progress entry.
    runTask(tool->execute(Json{{"kind", "text"}}));
    EXPECT_FALSE(h.server.calls.back().contains("_meta"));
}

TEST(McpRemoteTool, LargeOutputsAreSavedOrCut) {
    Harness h;
    auto tool = h.tool();
    QString text;
    bool withImage = false;
    // Reads text and withImage by reference, so each step below sets them before it calls
    // modelText.
    h.server.onCall = [&](const Json &) -> std::optional<Json> {
        Json content = Json::array();
        content.push_back(Json{{"type", "text"}, {"text", toStd(text)}});
        if (withImage) content.push_back(Json{{"type", "image"}});  // counted as an image, saves nothing
        return Json{{"result", {{"content", content}}}};
    };
    auto modelText = [&] { return tool->formatToolResult(runTask(tool->execute(Json{{"_tool_use_id", "x"}})).data); };

    // The largest text that passes untouched: at four characters a token, 100000 characters are
    // 25000 tokens. The next text, with 100004, is one token over.
    text = QString(100000, u'a');
    EXPECT_EQ(modelText(), text);

    text = QString(100004, u'a');
    const QString saved = modelText();
    EXPECT_TRUE(saved.startsWith(QStringLiteral("Error: result (")));
    EXPECT_TRUE(saved.contains(QStringLiteral("Format: JSON array with schema: [{type: string, text: string}]")));
    // The path is cut out of the message between "saved to " and the full stop before the Format
    // line, so a change in that wording breaks this step.
    const QString path = saved.section(QStringLiteral("Output has been saved to "), 1).section(QStringLiteral(".\nFormat"), 0, 0);
    EXPECT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("mcp-my_server-do-it-")));
    EXPECT_TRUE(path.endsWith(QStringLiteral(".txt")));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json stored = Json::parse(file.readAll().toStdString());
    // The file holds the whole text, not a shortened one.
    EXPECT_EQ(stored[0]["text"].get<std::string>().size(), 100004u);
    // The size in the message is that of the indented JSON as stored, so it is more than the
    // 100004 characters of the text itself.
    EXPECT_TRUE(saved.contains(QStringLiteral("Error: result (") + withThousands(fromStd(stored.dump(2)).size()) + QStringLiteral(" characters)")));

    h.saver.fail = true;
    // A failed save is told to the model in the text; the call itself does not throw.
    EXPECT_TRUE(modelText().contains(QStringLiteral("Failed to save output to file: write failed.")));

    withImage = true;
    h.saver.fail = false;
    text = QString(120000, u'a');
    // The image block has no data: no image reference, so no 1600 tokens; but the content
    // holds an image, so the text is cut instead of saved.
    const QString cut = modelText();
    // The marker counts towards the limit: 120000 characters come down to exactly 100000 with the
    // marker included.
    EXPECT_EQ(cut.size(), 100000);
    EXPECT_TRUE(cut.contains(QStringLiteral("[OUTPUT TRUNCATED - exceeded 25000 token limit]")));
    EXPECT_EQ(McpRemoteTool::truncateMcpText(QString(99000, u'a')).size(), 99000);
}

TEST(McpRemoteTool, UrlStepsRetryTheCallOrEndIt) {
    Harness h;
    auto tool = h.tool();
    // The server refuses until refusals reaches refuseTimes. Both are read by reference, so each
    // part of the test resets them for a new call.
    int refusals = 0;
    int refuseTimes = 1;
    h.server.onCall = [&](const Json &) -> std::optional<Json> {
        if (refusals < refuseTimes) {
            ++refusals;
            return Json{{"error",
                         {{"code", -32042},
                          {"message", "URL elicitation required"},
                          {"data",
                           {{"elicitations",
                             {{{"mode", "url"}, {"url", "https://auth.example/step"}, {"elicitationId", "e1"}, {"message", "Sign in"}},
                              {{"mode", "form"}}}}}}}}};
        }
        return textResult(QStringLiteral("after the step"));
    };
    ToolOutcome outcome = runTask(tool->execute(Json{{"_tool_use_id", "u1"}}));
    EXPECT_EQ(tool->formatToolResult(outcome.data), QStringLiteral("after the step"));
    // One refusal leads to one step and then a second call that succeeds. The entry in form mode
    // is passed over, since only the url entry is recorded.
    EXPECT_EQ(h.urlSteps, std::vector<QString>{QStringLiteral("https://auth.example/step|Sign in")});

    // Four refusals: three steps shown, the fourth error reaches the caller.
    refusals = 0;
    refuseTimes = 4;
    h.urlSteps.clear();
    try {
        const ToolOutcome o = runTask(tool->execute(Json::object()));
        ADD_FAILURE() << o.data.dump() << "the fourth refusal must fail the call; calls: " << h.server.calls.size() << " refusals " << refusals;
    } catch (const JsonRpcError &error) {
        EXPECT_EQ(error.code(), -32042);
    }
    EXPECT_EQ(h.urlSteps.size(), 3u);

    refusals = 0;
    refuseTimes = 1;
    h.urlAction = QStringLiteral("decline");
    // Declining ends the call without another try and without an exception: the model gets a text
    // that says why.
    outcome = runTask(tool->execute(Json::object()));
    EXPECT_EQ(tool->formatToolResult(outcome.data),
              QStringLiteral("URL elicitation was declined by the user. The tool \"do-it\" could not complete because it "
                             "requires the user to open a URL."));
}

TEST(McpRemoteTool, ReadsTheSingleFormOfARefusal) {
    // Here url stands directly in the data instead of in a list. Spaces around url and message are
    // trimmed, and without a message the text names the server. An empty list or an empty object
    // gives no steps.
    const struct { Json data; int count; const char *message; } cases[] = {
        {Json{{"url", " https://x.example "}}, 1, "Server \"s\" needs you to complete a step in the browser before this call can continue."},
        {Json{{"url", "https://x.example"}, {"message", " Go "}, {"elicitationId", "7"}}, 1, "Go"},
        {Json{{"elicitations", Json::array()}}, 0, ""},
        {Json::object(), 0, ""},
    };
    for (const auto &c : cases) {
        const auto steps = McpRemoteTool::parseUrlElicitations(JsonRpcError(-32042, QStringLiteral("m"), std::optional<Json>(c.data)), QStringLiteral("s"));
        ASSERT_EQ(int(steps.size()), c.count) << c.data.dump();
        // The checks on steps[0] run only for rows that expect a step, because the list is empty
        // otherwise.
        if (c.count) { EXPECT_EQ(steps[0].message, QString::fromUtf8(c.message)); }
        if (c.count) { EXPECT_EQ(steps[0].url, QStringLiteral("https://x.example")); }
    }
    // A url of the wrong type is an error, not a step to be skipped.
    EXPECT_THROW(McpRemoteTool::parseUrlElicitations(JsonRpcError(-32042, QStringLiteral("m"), std::optional<Json>(Json{{"url", 3}})), QStringLiteral("s")),
                 McpTypeError);
}

TEST(McpRemoteTool, RecoversOnceFromALostSession) {
    // Code -32001 is retried on either kind of transport, code -32000 only over streamable HTTP.
    // One retry is the most: in the second row both calls fail, so the error reaches the caller
    // after two calls.
    const struct { qint64 code; const char *message; bool http; int failuresThenOk; int expectedCalls; bool ok; } cases[] = {
        {-32001, "Session expired", false, 1, 2, true},
        {-32001, "Session expired", false, 2, 2, false},
        {-32000, "Connection closed", true, 1, 2, true},
        {-32000, "Connection closed", false, 1, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        Harness h;
        auto tool = h.tool({}, c.http);
        int failing = c.failuresThenOk;
        h.server.onCall = [&](const Json &) -> std::optional<Json> {
            // Fails the first failuresThenOk calls and answers from then on. With 1, the first
            // call fails and the retry succeeds.
            if (failing-- > 0) return Json{{"error", {{"code", c.code}, {"message", c.message}}}};
            return textResult(QStringLiteral("ok"));
        };
        bool succeeded = true;
        try {
            runTask(tool->execute(Json::object()));
        } catch (const JsonRpcError &) {
            succeeded = false;
        }
        EXPECT_EQ(succeeded, c.ok);
        EXPECT_EQ(int(h.server.calls.size()), c.expectedCalls);
        const bool session = c.code == -32001 || c.http;
        // onFailure runs for each lost session seen: once when the retry works, twice when it
        // fails too. In the last row the error does not count as a lost session, so it is not
        // reported at all.
        EXPECT_EQ(int(h.failures.size()), session ? (c.ok ? 1 : 2) : 0);
    }
}

TEST(McpRemoteTool, ProgressIsReportedAndCancelGivesEmptyContent) {
    Harness h;
    auto tool = h.tool();
    h.server.onCall = [](const Json &) -> std::optional<Json> { return std::nullopt; };  // never answers
    std::optional<ToolOutcome> outcome;
    // The lambda captures nothing and takes its values as parameters, which the coroutine frame
    // keeps. The lambda object is gone after this statement, so captures would dangle once the
    // coroutine resumed.
    auto running = [](std::shared_ptr<McpRemoteTool> t, std::optional<ToolOutcome> *out) -> QCoro::Task<void> {
        auto executing = t->execute(Json{{"_tool_use_id", "p1"}});
        *out = co_await executing;
    }(tool, &outcome);
    // The token below can be read only after the call has reached the server.
    ASSERT_TRUE(spinUntil([&] { return !h.server.calls.empty(); }));
    EXPECT_TRUE(h.reporter.state().contains(QStringLiteral("p1")));
    // The client chose this token and sent it with the call. The server must repeat it, or the
    // progress cannot be matched to p1.
    const Json token = h.server.calls.back()["_meta"]["progressToken"];
    h.server.notify(Json{{"method", "notifications/progress"},
                         {"params", {{"progressToken", token}, {"progress", 2}, {"total", 4}, {"message", "half"}}}});
    ASSERT_TRUE(spinUntil([&] { return h.reporter.state().value(QStringLiteral("p1")).progress.has_value(); }));
    // Progress 2 of a total of 4 gives a ratio of 0.5.
    EXPECT_EQ(h.reporter.state().value(QStringLiteral("p1")).ratio(), 0.5);
    EXPECT_EQ(h.reporter.state().value(QStringLiteral("p1")).message, QStringLiteral("half"));

    // Cancelled by the tool-use id under which the reporter lists the call, not by the progress
    // token.
    h.reporter.cancel(QStringLiteral("p1"));
    ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }));
    // A cancelled call ends as an ordinary outcome with no content, so the coroutine finishes
    // without an exception and the model's text is empty.
    EXPECT_EQ(outcome->data.dump(), R"({"content":[]})");
    EXPECT_EQ(tool->formatToolResult(outcome->data), QString());
    EXPECT_TRUE(h.reporter.state().isEmpty());
    bool cancelledSent = false;
    // Searches every message sent, since the handshake and the call itself are in the list as
    // well.
    for (const Json &m : h.server.sent) cancelledSent |= m.value("method", "") == "notifications/cancelled";
    EXPECT_TRUE(cancelledSent);
}

}  // namespace TL_UNITY_ID
