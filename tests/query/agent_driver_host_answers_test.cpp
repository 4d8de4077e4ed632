// A model cannot answer its own questions or approve its own plan: the agent driver runs real
// conversations against the scripted model server in which the model fills in the keys that
// only the application sets once the user answered.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include "../support/coro_test.h"
#include "../support/scripted_model_server.h"
#include "utils/json.h"

using namespace tl;

namespace host_answers_test {

struct DriverOutcome {
    int exitCode = -1;
    std::vector<Json> events;
    QString stderrText;
    std::vector<Json> of(const char *kind) const {
        std::vector<Json> out;
        for (const Json &e : events)
            if (e.value("event", std::string()) == kind) out.push_back(e);
        return out;
    }
};

DriverOutcome drive(const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral(TL_TEST_AGENT_DRIVER_EXE), arguments);
    EXPECT_TRUE(process.waitForStarted(10000));
    test::spinUntil([&] { return process.state() == QProcess::NotRunning; }, 60000);
    DriverOutcome run;
    run.exitCode = process.exitCode();
    run.stderrText = QString::fromUtf8(process.readAllStandardError());
    for (const QByteArray &line : process.readAllStandardOutput().split('\n'))
        if (!line.trimmed().isEmpty()) run.events.push_back(Json::parse(line.toStdString(), nullptr, false));
    return run;
}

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
    const Json question{{"question", "Which database?"},
                        {"header", "DB"},
                        {"options", Json::array({Json{{"label", "SQLite"}, {"description", "local"}},
                                                 Json{{"label", "Postgres"}, {"description", "server"}}})}};
    enqueueCall(server, "q1", "AskUserQuestion", Json{{"questions", Json::array({question})}, {"answers", {{"Which database?", "SQLite"}}}});
    enqueueText(server, "I will ask properly.");

    const DriverOutcome run = drive({"--protocol", "openai", "--base-url", server.baseUrl(), "--model", "m1", "--cwd", work.path(),
                           "--app-data", appData.path(), "--prompt", "pick a database", "--answer-asks", "allow"});
    ASSERT_EQ(run.exitCode, 0) << run.stderrText.toStdString();
    const Json result = resultOf(run, "q1");
    EXPECT_EQ(result.value("ok", true), false);
    EXPECT_EQ(result.value("error", std::string()), "InputValidationError") << result.dump();
    EXPECT_NE(result.value("message", std::string()).find("answers"), std::string::npos);
    EXPECT_TRUE(run.of("AgentPermissionAskEvent").empty()) << "nothing was put to the user, nothing answered";
    ASSERT_EQ(server.requests().size(), 2);
    const std::string followUp = server.requests().at(1).body.toStdString();
    EXPECT_EQ(followUp.find("User answered"), std::string::npos) << "the model's answer never became the user's";
    // The model is not even offered the keys.
    EXPECT_EQ(server.requests().at(0).body.indexOf("Filled by the host"), -1);
}

TEST(AgentDriverHostAnswers, AModelsOwnPlanApprovalIsRefusedAndOnlyTheUsersCounts) {
    QTemporaryDir work, appData;
    test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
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
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].value("toolCallId", std::string()), "p2");
    EXPECT_EQ(asks[0].value("title", std::string()), "退出 plan 模式并开始实现？");
    const Json approved = resultOf(run, "p2");
    EXPECT_EQ(approved.value("ok", false), true) << approved.dump();
    ASSERT_EQ(server.requests().size(), 3);
    EXPECT_NE(server.requests().at(2).body.indexOf("User has approved exiting plan mode"), -1);
}
