// MCP tools in a whole conversation: the agent driver connects the everything server and the
// SDK fixture, the scripted model calls their tools, and the texts the model is sent next are
// checked as they stand, with progress, cancellation, elicitations and hooks along the way.
#include "support/test_paths.h"
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "mcp_node_server.h"
#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "support/mcp_driver_conversation.h"
#include "support/peer_required.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Plays whole conversations in which a scripted model calls MCP tools through the agent driver,
// then reads what the model was sent back. Each test first checks that node and its packages are
// there, sets up the servers and any hooks, runs a list of calls and inspects two records. The
// driver's events tell what was shown along the way, and the last model request holds the tool
// results, found by ids such as call-1 that follow the order of the calls. Most tests start both
// servers over stdio, while the last one reaches the fixture over HTTP and SSE.
QString mcpServersDir() { return tl::test::sourceDir() + QStringLiteral("/tests/services/mcp/servers"); }

// Returns the reason why the servers cannot run, or an empty string when node and the everything
// server's entry script are both found. The text tells the reader what to install.
QString missingMcpPeers() {
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty()) return QStringLiteral("node is not on PATH");
    if (!QFileInfo::exists(mcpServersDir() + QStringLiteral("/node_modules/@modelcontextprotocol/server-everything/dist/index.js")))
        return QStringLiteral("the npm packages of tests/services/mcp/servers are not installed (run scripts/install-deps.sh)");
    return {};
}

using test::McpDriverRun;

// The keys matter beyond this function: "everything" and "fixture" become the middle part of tool
// names such as mcp__everything__echo, and hook matchers compare against them.
Json mcpServers() {
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    return {{"everything",
             {{"command", toStd(node)},
              {"args", {toStd(mcpServersDir() + QStringLiteral("/node_modules/@modelcontextprotocol/server-everything/dist/index.js")), "stdio"}}}},
            {"fixture", {{"command", toStd(node)}, {"args", {toStd(mcpServersDir() + QStringLiteral("/fixture_server.mjs")), "stdio"}}}}};
}

/// One conversation through the driver with the everything server and the SDK fixture, every
/// call allowed.
struct McpConversation : test::McpDriverConversation {
    // The base is complete before this body runs, so its folders exist when the servers are
    // configured.
    McpConversation() { configure(mcpServers()); }

    // Replaces the hooks file in the conversation's own data folder. Call it before run(), so that
    // the driver finds the file when it starts.
    void hooks(const char *json) {
        QFile file(appData.filePath(QStringLiteral("hooks.json")));
        file.open(QIODevice::WriteOnly);
        file.write(json);
    }

    // Hides the base's run() and fixes the permission mode, so no call stops for approval. The
    // extra strings are passed on as further driver options.
    McpDriverRun run(const std::vector<std::pair<QString, Json>> &calls, const QStringList &extra = {}) {
        return McpDriverConversation::run(calls, QStringLiteral("bypassPermissions"), extra);
    }

    /// What the model was sent as the result of the call with that id.
    QString toolText(const QString &callId) const {
        // The last request is enough, because it repeats the conversation so far, including the
        // results of earlier calls.
        const auto &requests = model.requests();
        if (requests.isEmpty()) return {};
        // value() returns a copy, which the loop keeps alive, so the reference to the content
        // below stays valid until the text has been built.
        for (const Json &m : requests.last().json.value("messages", Json::array()))
            if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == toStd(callId)) {
                const Json &content = m["content"];
                // Plain text is returned as it stands. Content made of blocks comes back as JSON
                // text, so a test can still search it.
                return content.is_string() ? fromStd(content.get<std::string>()) : fromStd(content.dump());
            }
        return {};
    }
    /// Every message of the last request, as JSON text (to look for follow-up messages).
    QString lastRequestText() const { return model.requests().isEmpty() ? QString() : fromStd(model.requests().last().json.dump()); }
};

// A macro and not a function, so that TL_PEER_MISSING stands in the body of the test itself. The
// do-while makes it a single statement that takes a semicolon. It is undefined at the end, after
// its last use.
#define REQUIRE_MCP_PEERS()                                        \
    do {                                                           \
        const QString why = missingMcpPeers();                     \
        if (!why.isEmpty()) TL_PEER_MISSING() << why.toStdString();     \
    } while (0)

}  // namespace

TEST(McpConversation, TextImageAndResourceResultsReachTheModel) {
    REQUIRE_MCP_PEERS();
    McpConversation c;
    // The five calls are answered under the ids call-1 to call-5. The server name in the fourth is
    // padded with blanks, and its result further down must carry the trimmed name.
    const McpDriverRun run = c.run({{"mcp__everything__echo", Json{{"message", "hi there"}}},
                                    {"mcp__everything__get-tiny-image", Json::object()},
                                    {"mcp__everything__get-resource-reference", Json{{"resourceType", "Text"}, {"resourceId", 1}}},
                                    {"list_mcp_resources", Json{{"server_name", " everything "}}},
                                    {"read_mcp_resource", Json{{"server_name", "everything"}, {"uri", "demo://resource/static/document/architecture.md"}}}});
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    const auto connected = run.withEvent("McpConnected");
    // Stops the test unless there is exactly one such event, since the next line indexes it.
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0]["servers"].size(), 2u) << connected[0].dump();

    EXPECT_EQ(c.toolText(QStringLiteral("call-1")), QStringLiteral("Echo: hi there"));
    // The text blocks before and after the image stay in place, and a placeholder stands where the
    // image was. The image itself travels in a separate user message, whose marker is looked for
    // next.
    EXPECT_EQ(c.toolText(QStringLiteral("call-2")),
              QStringLiteral("Here's the image you requested:\n<image from MCP server \"everything\" attached as a follow-up user "
                             "message>\nThe image above is the MCP logo."));
    EXPECT_TRUE(c.lastRequestText().contains(QStringLiteral("<image: mcp everything/get-tiny-image>")));
    const QString resource = c.toolText(QStringLiteral("call-3"));
    // The resource text contains its creation time, which changes from run to run, so a pattern is
    // used with ".+" in that place.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(
                    "^Returning resource reference for Resource 1:\n\\[Resource from everything at demo://resource/dynamic/text/1\\] "
                    "Resource 1: This is a plaintext resource created at .+\nYou can access this resource using the URI: "
                    "demo://resource/dynamic/text/1$"))
                    .match(resource)
                    .hasMatch())
        << resource.toStdString();
    // The last argument turns exceptions off, so text that is no JSON gives a discarded value
    // instead of a throw.
    const Json listed = Json::parse(c.toolText(QStringLiteral("call-4")).toStdString(), nullptr, false);
    EXPECT_EQ(listed["server_name"], "everything");
    EXPECT_GT(listed["count"].get<int>(), 0);
    EXPECT_EQ(listed["resources"][0]["server"], "everything");
    const Json read = Json::parse(c.toolText(QStringLiteral("call-5")).toStdString(), nullptr, false);
    // The block is reported as unknown, yet nothing is lost: the document's text is still found
    // under "raw".
    EXPECT_EQ(read["content"][0]["type"], "unknown");
    EXPECT_EQ(read["summary"], "[unknown block]");
    EXPECT_FALSE(read["content"][0]["raw"]["text"].get<std::string>().empty());
}

TEST(McpConversation, AServersPromptIsListedAndRunsAsASkill) {
    REQUIRE_MCP_PEERS();
    McpConversation c;
    // The prompt's arguments are themselves a JSON text inside the JSON of the call. The city in
    // them has to show up in the prompt's wording at the end of the test.
    const McpDriverRun run = c.run({{"Skill", Json{{"skill", "mcp__everything__args-prompt"}, {"args", R"({"city":"Lyon"})"}}}});
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    // One request leads to the Skill call and at least one more carries its result. With fewer,
    // the checks on the first and last request would look at the same one.
    ASSERT_GE(c.model.requests().size(), 2);
    // The first request goes out before any tool has run, so finding the prompt there shows that
    // it was listed up front and not only after use.
    EXPECT_TRUE(fromStd(c.model.requests().first().json.dump()).contains(QStringLiteral("mcp__everything__args-prompt")))
        << "the first request lists the prompt among the skills; the driver said:\n" << run.stderrText.toStdString();
    EXPECT_FALSE(c.toolText(QStringLiteral("call-1")).contains(QStringLiteral("not connected"))) << c.toolText(QStringLiteral("call-1")).toStdString();
    // The whole request is searched, because the filled-in prompt may arrive as a message of its
    // own and not as the tool's result.
    EXPECT_TRUE(c.lastRequestText().contains(QStringLiteral("What's weather in Lyon?"))) << c.lastRequestText().toStdString();
}

TEST(McpConversation, ALargeResultIsStoredAndPointedTo) {
    REQUIRE_MCP_PEERS();
    McpConversation c;
    // The two sizes lie on either side of the limit: the text of 100004 characters is stored in a
    // file, and the one of 40000 is passed on whole.
    const McpDriverRun run = c.run({{"mcp__fixture__big", Json{{"size", 100004}}}, {"mcp__fixture__big", Json{{"size", 40000}}}});
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    const QString pointer = c.toolText(QStringLiteral("call-1"));
    // The pattern takes any count from 100,000 to 100,099, so the test does not depend on the
    // exact figure. Its one group captures the path of the stored file.
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral(
        "^Error: result \\(100,0\\d\\d characters\\) exceeds maximum allowed tokens\\. Output has been saved to (.+\\.txt)\\.\nFormat: "
        "JSON array with schema: \\[\\{type: string, text: string\\}\\]\n")).match(pointer);
    // Without a match there is no path to read, so the test stops here and shows the start of the
    // text it got.
    ASSERT_TRUE(m.hasMatch()) << pointer.left(400).toStdString();
    const QString path = m.captured(1);
    // The file lies in the conversation's own data folder, and its name carries the server and the
    // tool, here "fixture" and "big".
    EXPECT_TRUE(path.startsWith(c.appData.path() + QStringLiteral("/user_local/projects/default/scratchpad/_tool_results/mcp-fixture-big-")));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The file holds the JSON array that the pointer text describes. Its first block must contain
    // the full text, so nothing was cut when it was stored.
    EXPECT_EQ(Json::parse(file.readAll().toStdString())[0]["text"].get<std::string>(), std::string(100004, 'x'));
    // Below the MCP limit and the loop's own spill limit, the text arrives whole.
    EXPECT_EQ(c.toolText(QStringLiteral("call-2")), QString(40000, u'x'));
}

TEST(McpConversation, ProgressAppearsAndClearsAndCancelGivesNoOutput) {
    REQUIRE_MCP_PEERS();
    McpConversation done;
    McpDriverRun run = done.run({{"mcp__everything__trigger-long-running-operation", Json{{"duration", 1}, {"steps", 3}}}});
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    const auto progress = run.withEvent("McpProgress");
    // Only a lower bound is set on the number of events. The checks below pin the ends: the first
    // belongs to call-1, and the last must say 3 of 3.
    ASSERT_GE(progress.size(), 2u);
    EXPECT_EQ(progress.front()["id"], "call-1");
    EXPECT_EQ(progress.back()["progress"], 3);
    EXPECT_EQ(progress.back()["total"], 3);
    ASSERT_EQ(run.withEvent("McpProgressCleared").size(), 1u);
    EXPECT_EQ(done.toolText(QStringLiteral("call-1")),
              QStringLiteral("Long running operation completed. Duration: 1 seconds, Steps: 3."));

    McpConversation cancelled;
    // The operation would take 20 seconds, and the driver is told to cancel it at the second
    // progress event.
    run = cancelled.run({{"mcp__everything__trigger-long-running-operation", Json{{"duration", 20}, {"steps", 10}}}},
                        {"--cancel-mcp-at-progress", "2"});
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    // A cancelled call is not an error for the model. It reads as a call that completed without
    // output, and the driver still exits with 0.
    EXPECT_EQ(cancelled.toolText(QStringLiteral("call-1")),
              QStringLiteral("(mcp__everything__trigger-long-running-operation completed with no output)"));
    // The progress display has to be cleared after a cancel just as after a normal end, and only
    // once.
    EXPECT_EQ(run.withEvent("McpProgressCleared").size(), 1u);
    bool sawCancel = false;
    // One event with the flag is enough, since those sent before the cancel do not carry it.
    for (const Json &p : run.withEvent("McpProgress")) sawCancel |= p["cancelRequested"].get<bool>();
    EXPECT_TRUE(sawCancel);
}

TEST(McpConversation, FormAndUrlElicitationsAndTheRefusalCode) {
    REQUIRE_MCP_PEERS();
    McpConversation accepted;
    // The option's value is the action, a colon and the content as JSON. The driver submits it
    // when the form appears, in place of a user.
    McpDriverRun run = accepted.run({{"mcp__fixture__ask_form", Json::object()}},
                                    {"--elicitation-answer", R"(accept:{"name":"Ann","age":30,"subscribe":true,"color":"red"})"});
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    const auto pending = run.withEvent("ElicitationPending");
    ASSERT_FALSE(pending.empty());
    EXPECT_EQ(pending[0]["mode"], "form");
    // The form lists its fields in the order in which the server declared them.
    EXPECT_EQ(pending[0]["fields"].dump(), R"(["name","age","subscribe","color"])");
    EXPECT_EQ(accepted.toolText(QStringLiteral("call-1")),
              QStringLiteral(R"(form: {"action":"accept","content":{"name":"Ann","age":30,"subscribe":true,"color":"red"}})"));

    McpConversation urls;
    // The one answer "open" serves both calls in different ways. For ask_url, opening the link is
    // the consent and the server gets an accept. For needs_url, the tool first refuses, and its
    // call succeeds with "unlocked" after the URL step.
    run = urls.run({{"mcp__fixture__ask_url", Json::object()}, {"mcp__fixture__needs_url", Json::object()}},
                   {"--elicitation-answer", "open"});
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    EXPECT_EQ(urls.toolText(QStringLiteral("call-1")), QStringLiteral(R"(url: {"action":"accept"})"));
    EXPECT_EQ(urls.toolText(QStringLiteral("call-2")), QStringLiteral("unlocked"));
    bool sawStep = false;
    // Both calls publish pending events, so the loop looks for one that is marked as a retry step
    // and also carries the consent page's URL.
    for (const Json &p : run.withEvent("ElicitationPending"))
        sawStep |= p["retryStep"].get<bool>() && p["url"] == "https://auth.example/consent";
    EXPECT_TRUE(sawStep);

    McpConversation declined;
    // Declining the step does not break the conversation. The model is told why the tool could not
    // complete, and the driver exits normally.
    run = declined.run({{"mcp__fixture__needs_url", Json::object()}}, {"--elicitation-answer", "decline"});
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    EXPECT_EQ(declined.toolText(QStringLiteral("call-1")),
              QStringLiteral("URL elicitation was canceled by the user. The tool \"needs_url\" could not complete because it "
                             "requires the user to open a URL."));
}

TEST(McpConversation, BashHooksAcceptOrDecline) {
    REQUIRE_MCP_PEERS();
    McpConversation c;
    // One hook handles both requests, since they come from the same server. It reads its input
    // into a variable and accepts when the text contains "Who", as the form's request does.
    // Everything else, here the URL request, is declined.
    c.hooks(R"({"Elicitation":[{"matcher":"fixture","hooks":[{"type":"command","command":
        "input=$(cat); case \"$input\" in *Who*) echo '{\"hookSpecificOutput\":{\"hookEventName\":\"Elicitation\",\"action\":\"accept\",\"content\":{\"name\":\"Hook\"}}}';; *) echo '{\"hookSpecificOutput\":{\"hookEventName\":\"Elicitation\",\"action\":\"decline\"}}';; esac"}]}]})");
    const McpDriverRun run = c.run({{"mcp__fixture__ask_form", Json::object()}, {"mcp__fixture__ask_url", Json::object()}});
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    // With no --elicitation-answer given, an empty list here shows that the hooks settled both
    // requests on their own.
    EXPECT_TRUE(run.withEvent("ElicitationPending").empty()) << "hooks answer before anything is shown";
    EXPECT_EQ(c.toolText(QStringLiteral("call-1")), QStringLiteral(R"(form: {"action":"accept","content":{"name":"Hook"}})"));
    EXPECT_EQ(c.toolText(QStringLiteral("call-2")), QStringLiteral(R"(url: {"action":"decline"})"));
}

TEST(McpConversation, AStreamClosedBeforeTheAnswerEndsTheCallAtOnce) {
    REQUIRE_MCP_PEERS();
    // The server closes the stream that should carry the answer and never answers: the call ends
    // as soon as the stream does, with the reason in the tool result, instead of waiting for the
    // tool time limit (half an hour).
    const auto fixtureOver = [](const QString &transport) {
        // Returns a function that builds node's arguments once the port is known. The transport is
        // captured by copy, because the parameter is gone by the time the function is called.
        return [transport](quint16 port) {
            return QStringList{mcpServersDir() + QStringLiteral("/fixture_server.mjs"), transport, QString::number(port)};
        };
    };
    // Both servers are objects of this test, so they stay up for the whole conversation and end
    // with the test.
    test::McpNodeServer httpServer(fixtureOver(QStringLiteral("http")), mcpServersDir());
    ASSERT_TRUE(httpServer.listening());
    const quint16 httpPort = httpServer.port();
    test::McpNodeServer sseServer(fixtureOver(QStringLiteral("sse")), mcpServersDir());
    ASSERT_TRUE(sseServer.listening());
    const quint16 ssePort = sseServer.port();

    // The base type is used here, because the constructor of McpConversation would configure the
    // two stdio servers instead.
    test::McpDriverConversation c;
    c.configure({{"web", {{"type", "http"}, {"url", toStd(QStringLiteral("http://127.0.0.1:%1/mcp").arg(httpPort))}}},
                 {"events", {{"type", "sse"}, {"url", toStd(QStringLiteral("http://127.0.0.1:%1/sse").arg(ssePort))}}}});
    QElapsedTimer clock;
    clock.start();
    // The order is part of the test: the echo follows the broken call on the same HTTP server and
    // shows that the session survived. The SSE call comes last, because there the closed stream
    // ends the whole connection.
    const McpDriverRun run = c.run({{"mcp__web__hang_up", Json::object()},
                                    {"mcp__web__echo", Json{{"message", "still here"}}},
                                    {"mcp__events__hang_up", Json::object()}},
                                   QStringLiteral("bypassPermissions"));
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    // The time is taken here, right after the run, and appears beside any failure below. It is
    // shown and not checked.
    SCOPED_TRACE("the conversation took " + std::to_string(clock.elapsed()) + " ms");
    // Looks results up as McpConversation::toolText does, but dumps the content in every case. A
    // plain text therefore comes with JSON quotes around it, which is why the checks below use
    // contains(). A missing result gives an empty string and fails them.
    auto toolText = [&](const QString &callId) {
        for (const Json &m : c.model.requests().last().json.value("messages", Json::array()))
            if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == toStd(callId)) return fromStd(m["content"].dump());
        return QString();
    };
    EXPECT_TRUE(toolText(QStringLiteral("call-1")).contains(QStringLiteral("MCP 服务器在返回结果前关闭了连接")))
        << toolText(QStringLiteral("call-1")).toStdString();
    EXPECT_TRUE(toolText(QStringLiteral("call-2")).contains(QStringLiteral("Echo: still here"))) << "the session itself is still good";
    // Over SSE the closed event stream is the connection itself: every call on it ends.
    EXPECT_TRUE(toolText(QStringLiteral("call-3")).contains(QStringLiteral("MCP transport closed before request completed")))
        << toolText(QStringLiteral("call-3")).toStdString();
}

}  // namespace TL_UNITY_ID

#undef REQUIRE_MCP_PEERS
