// What a sub-agent's definition sets up for its run, seen through the agent driver: the model and
// effort it names go out in its own requests, and an MCP server it declares serves that run
// only and is stopped when the run ends.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "support/coro_test.h"
#include "support/peer_required.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Scripts a conversation between a parent and its sub-agent, runs the driver through it and reads
// the requests that reached the model server. Agent files and turns must be in place before run,
// because the driver takes the turns in the order they were queued, whichever agent is asking. run
// then fills exitCode and output, and request and requestText read single requests by their
// position. Each object has its own folders and server, so the tests share nothing.
struct Conversation {
    QTemporaryDir work;
    QTemporaryDir appData;
    test::ScriptedModelServer model;
    int exitCode = -1;
    QString output;

    Conversation() { model.start(); }

    /// An agent file in the user's own agents folder.
    void agentFile(const QString &name, const QByteArray &text) {
        // Lies inside the folder that run passes as --app-data, which is how the driver comes to
        // find the definition.
        const QString folder = appData.filePath(QStringLiteral("user_local/agents"));
        QDir().mkpath(folder);
        QFile file(folder + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }

    // One turn with a single tool call; the next queued turn answers the request that carries its
    // result.
    void call(const QString &id, const QString &tool, const Json &arguments) {
        test::ScriptedTurn turn;
        turn.toolCalls = {test::ScriptedToolCall{id, tool, {fromStd(arguments.dump())}}};
        model.enqueue(turn);
    }
    void answer(const QString &text) {
        test::ScriptedTurn turn;
        turn.textChunks = {text};
        model.enqueue(turn);
    }

    // The extra arguments follow the fixed ones. The mode bypassPermissions keeps questions from
    // interrupting the scripted order of turns.
    void run(const QString &protocol, const QStringList &extra = {}) {
        QProcess process;
        process.start(tl::test::agentDriverExe(),
                      QStringList{"--protocol", protocol, "--base-url", model.baseUrl(), "--model", "parent-model", "--cwd",
                                  work.path(), "--app-data", appData.path(), "--permission-mode", "bypassPermissions",
                                  "--prompt", "go", "--session-id", "s1", "--answer-asks", "allow"} +
                          extra);
        EXPECT_TRUE(process.waitForStarted(10000));
        test::spinUntil([&] { return process.state() == QProcess::NotRunning; }, 90000);
        exitCode = process.exitCode();
        // Joins both streams, so that a failed check can print everything the driver said.
        output = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    }

    Json request(int index) const { return model.requests().at(index).json; }
    // The text is serialised JSON, in which quotes and line breaks are escaped. A phrase to search
    // for should contain neither.
    QString requestText(int index) const { return fromStd(request(index).dump()); }
};

// Exists only once the npm packages of that folder are installed, so the test checks for the file
// before using it.
QString everythingServer() {
    return tl::test::sourceDir() +
           QStringLiteral("/tests/services/mcp/servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
}

}  // namespace

TEST(AgentDriverSubagentSetup, TheModelAndEffortOfADefinitionGoOutInTheSubagentsRequests) {
    const struct {
        const char *protocol;
        const char *effortKey;  // where the effort shows in that protocol's request
    } cases[] = {{"openai", "reasoning_effort"}, {"messages", "thinking"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.protocol);
        Conversation conversation;
        // The header names a model and an effort that differ from the parent's settings, and the
        // text below it is the instruction looked for in the sub-agent's request.
        conversation.agentFile(QStringLiteral("reviewer.md"),
                               "---\nname: reviewer\ndescription: Reviews changes\nmodel: reviewer-model\neffort: high\n---\n"
                               "You review.");
        conversation.call(QStringLiteral("ag1"), QStringLiteral("Agent"),
                          Json{{"description", "Review it"}, {"prompt", "review"}, {"subagent_type", "reviewer"}});
        // The first answer goes to the sub-agent and the second to the parent. With the parent's
        // opening call that makes 3 requests: parent, sub-agent, parent.
        conversation.answer(QStringLiteral("looks fine"));
        conversation.answer(QStringLiteral("The reviewer is happy."));
        conversation.run(QString::fromLatin1(c.protocol));
        ASSERT_EQ(conversation.exitCode, 0) << conversation.output.toStdString();
        ASSERT_EQ(conversation.model.requests().size(), 3) << conversation.output.toStdString();

        EXPECT_EQ(conversation.request(0).value("model", ""), "parent-model");
        // The parent sends no effort of its own, so the key found in request 1 must come from the
        // definition.
        EXPECT_FALSE(conversation.request(0).contains(c.effortKey));
        const Json child = conversation.request(1);
        EXPECT_TRUE(conversation.requestText(1).contains(QStringLiteral("You review."))) << child.dump();
        EXPECT_EQ(child.value("model", ""), "reviewer-model");
        EXPECT_TRUE(child.contains(c.effortKey)) << child.dump();
        // The definition's model applies to the sub-agent alone: the parent goes on with its own.
        EXPECT_EQ(conversation.request(2).value("model", ""), "parent-model");
    }
}

TEST(AgentDriverSubagentSetup, AnMcpServerOfAnAgentFileServesItsRunAndStopsWhenTheRunEnds) {
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) TL_PEER_MISSING() << "node is not on PATH";
    if (!QFileInfo::exists(everythingServer())) TL_PEER_MISSING() << "the npm packages of tests/services/mcp/servers are not installed";

    Conversation conversation;
    const QString pidFile = conversation.work.filePath(QStringLiteral("server.pid"));
    // The server writes its process id (exec keeps it) so the parent can look for it afterwards.
    const Json server{{"command", "bash"},
                      {"args", Json::array({"-c", toStd(QStringLiteral("echo $$ > '%1'; exec '%2' '%3' stdio")
                                                           .arg(pidFile, node, everythingServer()))})}};
    // The server's JSON is placed directly in the YAML header, which accepts it as a flow mapping.
    // Its name "probe" becomes part of the tool name mcp__probe__echo.
    conversation.agentFile(QStringLiteral("echoer.md"),
                           "---\nname: echoer\ndescription: Echoes with its own server\nmcpServers:\n  - probe: " +
                               QByteArray::fromStdString(server.dump()) + "\n---\nYou echo.");
    // An empty configuration: the conversation itself has no MCP server.
    const QString config = conversation.appData.filePath(QStringLiteral("mcp.json"));
    {
        // The inner block closes the file, and so writes it out, before the driver reads it.
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"mcpServers": {}})");
    }
    // Five turns follow: the parent's Agent call, the sub-agent's echo call and its answer, then
    // the parent's Bash call and its answer. So requests 1 and 2 are the sub-agent's, and 0, 3 and
    // 4 the parent's.
    conversation.call(QStringLiteral("ag1"), QStringLiteral("Agent"),
                      Json{{"description", "Echo it"}, {"prompt", "echo hi"}, {"subagent_type", "echoer"}});
    conversation.call(QStringLiteral("e1"), QStringLiteral("mcp__probe__echo"), Json{{"message", "hi from the child"}});
    conversation.answer(QStringLiteral("echoed"));
    // kill -0 delivers no signal and only reports whether the process exists.
    conversation.call(QStringLiteral("b1"), QStringLiteral("Bash"),
                      Json{{"command", toStd(QStringLiteral("if kill -0 \"$(cat '%1')\" 2>/dev/null; then echo SERVER-ALIVE; else "
                                                            "echo SERVER-GONE; fi")
                                                 .arg(pidFile))}});
    conversation.answer(QStringLiteral("Done."));
    // The empty configuration is passed explicitly, so the echo tool can only come from the agent
    // file.
    conversation.run(QStringLiteral("openai"), {"--mcp-config", config});
    ASSERT_EQ(conversation.exitCode, 0) << conversation.output.toStdString();
    ASSERT_EQ(conversation.model.requests().size(), 5) << conversation.output.toStdString();

    auto offered = [&](int index) {
        QStringList names;
        // value returns a copy of the tool list, which the loop keeps alive. A reference into the
        // temporary returned by request could dangle while the loop runs.
        for (const Json &tool : conversation.request(index).value("tools", Json::array()))
            names << fromStd(tool["function"].value("name", ""));
        return names;
    };
    // The tool is missing from the parent's request before the run and from the one after it
    // (request 3), and present in the sub-agent's request in between.
    EXPECT_FALSE(offered(0).contains(QStringLiteral("mcp__probe__echo")));
    EXPECT_TRUE(offered(1).contains(QStringLiteral("mcp__probe__echo"))) << offered(1).join(u' ').toStdString();
    // The prefix "Echo: " is not in the call's arguments, so the text must come from the server's
    // reply.
    EXPECT_TRUE(conversation.requestText(2).contains(QStringLiteral("Echo: hi from the child"))) << conversation.requestText(2).toStdString()
                                                                                                 << conversation.output.toStdString();
    EXPECT_FALSE(offered(3).contains(QStringLiteral("mcp__probe__echo")));
    // The file is written by the shell that starts the server, so it shows that this command line
    // was really run.
    EXPECT_TRUE(QFile::exists(pidFile));
    EXPECT_TRUE(conversation.requestText(4).contains(QStringLiteral("SERVER-GONE"))) << conversation.requestText(4).toStdString();
}

}  // namespace TL_UNITY_ID
