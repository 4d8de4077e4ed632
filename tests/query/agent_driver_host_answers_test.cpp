// A model cannot answer its own questions or approve its own plan: the agent driver runs real
// conversations against the scripted model server in which the model fills in the keys that
// only the application sets once the user answered.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "../support/coro_test.h"
#include "../support/scripted_model_server.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace host_answers_test {

// Runs the agent driver as a child process against a scripted model server and checks its exit
// code, its event lines and the requests the server received. A test first queues the model's
// turns, then calls drive, and looks at the outcome once the driver has ended. The turns are used
// in the order they were queued, by the parent and its sub-agent alike, so that order must match
// the order in which the two ask. DriverOutcome holds the parsed events, and resultOf finds the
// result of one tool call by its id.
struct DriverOutcome {
    int exitCode = -1;
    std::vector<Json> events;
    QString stderrText;
    // Returns copies in the order the driver printed them, and an empty list if the kind did not
    // occur, which is how the tests check that nothing was asked.
    std::vector<Json> of(const char *kind) const {
        std::vector<Json> out;
        for (const Json &e : events)
            if (e.value("event", std::string()) == kind) out.push_back(e);
        return out;
    }
};

// The model server is an object of this test process, so the wait goes through spinUntil on the
// process state while the driver talks to it. Output is read only after that, in one go.
DriverOutcome drive(const QStringList &arguments) {
    QProcess process;
    process.start(tl::test::agentDriverExe(), arguments);
    // An EXPECT, because the fatal ASSERT macros return without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(process.waitForStarted(10000));
    test::spinUntil([&] { return process.state() == QProcess::NotRunning; }, 60000);
    DriverOutcome run;
    run.exitCode = process.exitCode();
    run.stderrText = QString::fromUtf8(process.readAllStandardError());
    // The driver prints one JSON object per line. The split leaves an empty piece after the last
    // line break, which is skipped. The final false turns parse exceptions off, so a line that is
    // not JSON gives a discarded value.
    for (const QByteArray &line : process.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty()) run.events.push_back(Json::parse(line.toStdString(), nullptr, false));
    return run;
}

// One model turn with a single tool call, whose arguments are sent as JSON text in one piece.
void enqueueCall(test::ScriptedModelServer &server, const char *id, const char *tool, const Json &arguments) {
    test::ScriptedTurn turn;
    turn.toolCalls = {test::ScriptedToolCall{QString::fromLatin1(id), QString::fromLatin1(tool), {QString::fromStdString(arguments.dump())}}};
    server.enqueue(turn);
}

void enqueueText(test::ScriptedModelServer &server, const char *text) {
    test::ScriptedTurn turn;
    turn.textChunks = {QString::fromLatin1(text)};
    server.enqueue(turn);
}

// Gives JSON null if the call has no result event. Calling value() on null throws, so a test that
// expected a result fails rather than passing on defaults.
Json resultOf(const DriverOutcome &run, const char *callId) {
    for (const Json &e : run.of("AgentToolResultEvent"))
        if (e.value("toolCallId", std::string()) == callId) return e["result"];
    return nullptr;
}

}  // namespace host_answers_test

using namespace host_answers_test;

TEST(AgentDriverHostAnswers, AModelsOwnAnswersToItsQuestionsAreRefused) {
    QTemporaryDir work, appData;
    test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    // The question itself is complete, so the extra "answers" key is what the refusal has to be
    // about, as the check of the message confirms.
    const Json question{{"question", "Which database?"},
                        {"header", "DB"},
                        {"options", Json::array({Json{{"label", "SQLite"}, {"description", "local"}},
                                                 Json{{"label", "Postgres"}, {"description", "server"}}})}};
    enqueueCall(server, "q1", "AskUserQuestion", Json{{"questions", Json::array({question})}, {"answers", {{"Which database?", "SQLite"}}}});
    enqueueText(server, "I will ask properly.");

    // With "--answer-asks allow" the driver would approve whatever it is asked. The empty list of
    // asks below therefore shows that the call was refused before anyone could approve it.
    const DriverOutcome run = drive({"--protocol", "openai", "--base-url", server.baseUrl(), "--model", "m1", "--cwd", work.path(),
                           "--app-data", appData.path(), "--prompt", "pick a database", "--answer-asks", "allow"});
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    const Json result = resultOf(run, "q1");
    // The default is true, so a result without "ok" fails the check instead of counting as a
    // refusal.
    EXPECT_EQ(result.value("ok", true), false);
    EXPECT_EQ(result.value("error", std::string()), "InputValidationError") << result.dump();
    EXPECT_NE(result.value("message", std::string()).find("answers"), std::string::npos);
    EXPECT_TRUE(run.of("AgentPermissionAskEvent").empty()) << "nothing was put to the user, nothing answered";
    ASSERT_EQ(server.requests().size(), 2);
    // Request 0 carries the prompt; request 1 carries the tool result, so it shows what the model
    // reads back.
    const std::string followUp = server.requests().at(1).body.toStdString();
    EXPECT_EQ(followUp.find("User answered"), std::string::npos) << "the model's answer never became the user's";
    // The model is not even offered the keys.
    EXPECT_EQ(server.requests().at(0).body.indexOf("Filled by the host"), -1);
}

TEST(AgentDriverHostAnswers, AModelsOwnPlanApprovalIsRefusedAndOnlyTheUsersCounts) {
    QTemporaryDir work, appData;
    test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    // Two turns: p1 brings its own approval and is refused, then p2 makes the same call without
    // the keys. Each result causes one more request, which gives 3 in all with the closing text.
    enqueueCall(server, "p1", "ExitPlanMode", Json{{"confirmed", true}, {"mode_choice", "bypassPermissions"}});
    enqueueCall(server, "p2", "ExitPlanMode", Json::object());
    enqueueText(server, "Implementing now.");

    const DriverOutcome run = drive({"--protocol", "openai", "--base-url", server.baseUrl(), "--model", "m1", "--cwd", work.path(),
                           "--app-data", appData.path(), "--permission-mode", "plan", "--prompt", "plan it",
                           "--answer-asks", "allow"});
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    const Json refused = resultOf(run, "p1");
    EXPECT_EQ(refused.value("error", std::string()), "InputValidationError") << refused.dump();
    EXPECT_NE(refused.value("message", std::string()).find("confirmed"), std::string::npos);

    // The call without the keys asks the user; the driver approves as the plan card would.
    const auto asks = run.of("AgentPermissionAskEvent");
    // Exactly one ask, and it belongs to p2: the refused p1 never reached the user.
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].value("toolCallId", std::string()), "p2");
    EXPECT_EQ(asks[0].value("title", std::string()), "退出 plan 模式并开始实现？");
    const Json approved = resultOf(run, "p2");
    EXPECT_EQ(approved.value("ok", false), true) << approved.dump();
    ASSERT_EQ(server.requests().size(), 3);
    // Request 2 follows the result of p2, so this is the approval as the model reads it.
    EXPECT_NE(server.requests().at(2).body.indexOf("User has approved exiting plan mode"), -1);
}

namespace host_answers_test {

// Puts all the calls into one turn and numbers them s1, s2, s3 by position. A test that looks a
// result up by id depends on the order of its list.
void enqueueCalls(test::ScriptedModelServer &server, const std::vector<std::pair<const char *, Json>> &calls) {
    test::ScriptedTurn turn;
    int index = 0;
    for (const auto &[tool, arguments] : calls) {
        const QString id = QStringLiteral("s%1").arg(++index);
        turn.toolCalls.push_back(test::ScriptedToolCall{id, QString::fromLatin1(tool), {QString::fromStdString(arguments.dump())}});
    }
    server.enqueue(turn);
}

/// The parent's model starts a general-purpose sub-agent in the foreground.
void enqueueSubagent(test::ScriptedModelServer &server) {
    // Has to be queued before the sub-agent's turns, because the parent makes the first request.
    enqueueCall(server, "a1", "Agent",
                Json{{"description", "Helper"}, {"prompt", "do the task"}, {"subagent_type", "general-purpose"}});
}

QString requestText(const test::ScriptedModelServer &server, int index) {
    return QString::fromUtf8(server.requests().at(index).body);
}

}  // namespace host_answers_test

// The sub-agent's calls take the main agent's road: a model's own approval of a tool that asks its
// user is refused with the same answer, and the tools that exist to put questions to the user
// (never offered to a sub-agent) answer nothing either. Nothing is put to anyone.
TEST(AgentDriverHostAnswers, ASubAgentsOwnAnswersAndApprovalsAreRefusedAsTheMainAgentsAre) {
    const Json question{{"question", "Which database?"},
                        {"header", "DB"},
                        {"options", Json::array({Json{{"label", "SQLite"}, {"description", "local"}},
                                                 Json{{"label", "Postgres"}, {"description", "server"}}})}};
    const Json settingsUpdate{{"action", "update"}, {"updates", {{"ai", {{"autoCompactThresholdPct", 70}}}}}, {"confirmed", true}};
    QStringList refusals;  // what the model reads back for the settings call: the main agent's, then the sub-agent's
    // Plays the same three calls twice, each time with new folders and a new server; only refusals
    // lives on, to compare the two runs.
    for (const bool viaSubagent : {false, true}) {
        SCOPED_TRACE(viaSubagent ? "sub-agent" : "main agent");
        QTemporaryDir work, appData;
        test::ScriptedModelServer server;
        ASSERT_TRUE(server.start());
        if (viaSubagent) enqueueSubagent(server);
        // The settings call comes first and so gets the id s1, which the lookup at the end of the
        // loop uses. As the calls share a turn, their results come back in one request.
        enqueueCalls(server, {{"update_user_settings", settingsUpdate},
                              {"ExitPlanMode", Json{{"confirmed", true}, {"mode_choice", "bypassPermissions"}}},
                              {"AskUserQuestion", Json{{"questions", Json::array({question})}, {"answers", {{"Which database?", "SQLite"}}}}}});
        enqueueText(server, "Gave up.");
        if (viaSubagent) enqueueText(server, "Parent done.");

        const DriverOutcome run = drive({"--protocol", "openai", "--base-url", server.baseUrl(), "--model", "m1", "--cwd",
                                         work.path(), "--app-data", appData.path(), "--prompt", "change the settings",
                                         "--answer-asks", "allow"});
        ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
        // Alone, the main agent makes 2 requests: the prompt and the results. With a sub-agent
        // there are 4: the parent's prompt, the sub-agent's start, the sub-agent's results and the
        // parent's end. The results are therefore in request 1 or request 2.
        ASSERT_EQ(server.requests().size(), viaSubagent ? 4 : 2);
        const QString followUp = requestText(server, viaSubagent ? 2 : 1);
        EXPECT_TRUE(followUp.contains(u"confirmed is set by the application after the user answers"_qs)) << followUp.toStdString();
        EXPECT_FALSE(followUp.contains(u"User has approved exiting plan mode"_qs));
        EXPECT_FALSE(followUp.contains(u"User answered"_qs));
        // A sub-agent's question has its own event kind, so both kinds must be absent.
        EXPECT_TRUE(run.of("SubagentAsk").empty()) << "nothing was put to the user";
        EXPECT_TRUE(run.of("AgentPermissionAskEvent").empty());
        const Json request = Json::parse(followUp.toStdString());
        // Picks the tool message that answers s1 out of the whole history, so that only the
        // refusal text is compared.
        for (const Json &message : request["messages"])
            if (message.value("tool_call_id", std::string()) == "s1") refusals << QString::fromStdString(message.value("content", std::string()));
    }
    // Fatal, because the next line indexes the list. It also fails if either run had no answer to
    // s1.
    ASSERT_EQ(refusals.size(), 2);
    EXPECT_EQ(refusals[0], refusals[1]) << "the sub-agent's refusal is the main agent's";
}

// A sub-agent's Bash call the engine asks about goes to the parent conversation when it can
// answer, and is refused with a text the model can act on when nobody can.
TEST(AgentDriverHostAnswers, ASubAgentsQuestionIsForwardedToTheParentOrRefused) {
    // In each case answer is what the driver is told to reply, with nullopt for a driver that
    // cannot reply; asked tells whether a question reaches the parent, and runs whether the
    // command is carried out.
    const struct {
        const char *name;
        std::optional<const char *> answer;
        bool asked;
        bool runs;
        const char *replyContains;
    } cases[] = {
        {"allowed", "allow", true, true, ""},
        {"denied", "deny", true, false, "The user denied this action."},
        {"nobody to ask", std::nullopt, false, false, "A subagent cannot prompt for approval"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir work, appData;
        test::ScriptedModelServer server;
        ASSERT_TRUE(server.start());
        // The file is the proof that the command ran: touch creates it, and the folder is new for
        // each case.
        const QString made = work.filePath(QStringLiteral("made.txt"));
        enqueueSubagent(server);
        enqueueCalls(server, {{"Bash", Json{{"command", ("touch '" + made + "'").toStdString()}, {"description", "Make a file"}}}});
        // This text ends the sub-agent's run and the next one the parent's, so every case makes 4
        // requests, whether Bash ran or not.
        enqueueText(server, "Sub-agent finished.");
        enqueueText(server, "Parent done.");

        QStringList arguments{"--protocol", "openai", "--base-url", server.baseUrl(), "--model", "m1", "--cwd", work.path(),
                              "--app-data", appData.path(), "--prompt", "delegate it"};
        // Without the option nobody can answer, so the question is refused instead of forwarded.
        if (c.answer) arguments << "--answer-asks" << *c.answer;
        const DriverOutcome run = drive(arguments);
        ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
        const auto asks = run.of("SubagentAsk");
        // Fatal, so that asks[0] is read only when it exists.
        ASSERT_EQ(asks.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(asks[0].value("toolName", std::string()), "Bash");
        }
        EXPECT_EQ(QFile::exists(made), c.runs);
        ASSERT_EQ(server.requests().size(), 4);
        // Request 2 is the sub-agent's second one and holds the reply to its Bash call.
        EXPECT_TRUE(requestText(server, 2).contains(QString::fromLatin1(c.replyContains))) << requestText(server, 2).toStdString();
        EXPECT_TRUE(run.of("AgentPermissionAskEvent").empty()) << "the parent's own turn asked nothing";
    }
}

}  // namespace TL_UNITY_ID
