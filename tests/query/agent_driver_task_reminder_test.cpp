// The task reminder in a conversation composed as the application composes it (the agent
// driver against the scripted model server): after ten turns without the task-writing tools the
// next request carries the reminder with the conversation's open tasks.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include "../support/coro_test.h"
#include "../support/scripted_model_server.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace task_reminder_test {

void enqueueCall(test::ScriptedModelServer &server, const QString &id, const char *tool, const Json &arguments) {
    test::ScriptedTurn turn;
    turn.toolCalls = {test::ScriptedToolCall{id, QString::fromLatin1(tool), {QString::fromStdString(arguments.dump())}}};
    server.enqueue(turn);
}

TEST(AgentDriverTaskReminder, TheRequestAfterTenTurnsWithoutTaskWritesListsTheOpenTasks) {
    QTemporaryDir work;
    QTemporaryDir appData;
    test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    enqueueCall(server, QStringLiteral("c0"), "TaskCreate",
                Json{{"subject", "Write the quarterly report"}, {"description", "Numbers for Q3"}});
    // Reading the list does not count as using the task tools.
    for (int i = 1; i <= 10; ++i) enqueueCall(server, QStringLiteral("l%1").arg(i), "TaskList", Json::object());
    test::ScriptedTurn done;
    done.textChunks = {QStringLiteral("Done.")};
    server.enqueue(done);

    QProcess driver;
    driver.start(tl::test::agentDriverExe(),
                 {"--protocol", "openai", "--base-url", server.baseUrl(), "--model", "m1", "--cwd", work.path(), "--app-data",
                  appData.path(), "--permission-mode", "bypassPermissions", "--prompt", "plan the report", "--session-id",
                  "s-tasks"});
    ASSERT_TRUE(driver.waitForStarted(10000));
    test::spinUntil([&] { return driver.state() == QProcess::NotRunning; }, 60000);
    ASSERT_EQ(driver.exitCode(), 0) << driver.readAllStandardError().toStdString();

    ASSERT_EQ(server.requests().size(), 12);
    for (int i = 0; i < 11; ++i)
        EXPECT_FALSE(server.requests().at(i).body.contains("Here are the existing tasks")) << "request " << i;
    const QByteArray last = server.requests().at(11).body;
    EXPECT_TRUE(last.contains("Here are the existing tasks")) << last.toStdString();
    EXPECT_TRUE(last.contains("[pending] Write the quarterly report")) << last.toStdString();
}

}  // namespace task_reminder_test

}  // namespace TL_UNITY_ID
