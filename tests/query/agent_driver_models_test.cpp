// The agent driver picks its model through the application's compositions: a custom model
// saved in the backend (key in secure storage or the owner-only file) chats.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

#if defined(TL_TEST_HAS_BACKEND) && defined(TL_TEST_HAS_AGENT_DRIVER)
namespace {

// Runs the agent driver as a child process, once for its help text and once for a whole chat with
// a custom model. The chat joins the backend of the fixture, where the driver creates the model,
// with a scripted server that plays the model. The API key has to reach the model server and must
// not appear in what the backend holds. The tests are compiled only when both the backend and the
// driver are available.
class AgentDriverModelsTest : public test::ModelBackendFixture {};

TEST_F(AgentDriverModelsTest, HelpDocumentsHowToPickACustomModel) {
    QProcess process;
    process.start(tl::test::agentDriverExe(), {QStringLiteral("--help")});
    // A plain blocking wait is enough, since printing the help involves no server of this test.
    ASSERT_TRUE(process.waitForFinished(10000));
    const QString help = QString::fromUtf8(process.readAllStandardOutput());
    for (const char *flag : {"--backend-url", "--model-id", "--create-custom-model", "custom:<id>", "builtin:<id>"})
        EXPECT_TRUE(help.contains(QLatin1String(flag))) << flag;
}

TEST_F(AgentDriverModelsTest, ACustomModelSavedInTheBackendChats) {
    QTemporaryDir appData;
    QTemporaryDir work;
    test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    test::ScriptedTurn turn;
    turn.textChunks = {"driver says hi"};
    // Queued before the driver starts, so the reply is ready for its first request.
    server.enqueue(turn);
    const QString secret = QStringLiteral("sk-driver-custom-31");

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DBUS_SESSION_BUS_ADDRESS");  // no secure storage here: the owner-only file is used
    process.setProcessEnvironment(env);
    process.start(tl::test::agentDriverExe(),
                  {"--backend-url", config.url, "--backend-key", config.publishableKey, "--email", "driver@example.test",
                   "--password", "pw-driver-1", "--create-custom-model", "--protocol", "messages", "--base-url",
                   server.baseUrl(), "--model", "provider-x", "--api-key", secret, "--app-data", appData.path(), "--cwd",
                   work.path(), "--prompt", "hello", "--session-id", "s-driver"});
    ASSERT_TRUE(process.waitForStarted(10000));
    test::spinUntil([&] { return process.state() == QProcess::NotRunning; }, 60000);
    const QByteArray out = process.readAllStandardOutput();
    ASSERT_EQ(process.exitCode(), 0) << out.toStdString() << process.readAllStandardError().toStdString();
    EXPECT_TRUE(out.contains("\"CustomModelCreated\""));
    EXPECT_TRUE(out.contains("driver says hi"));
    // The saved key comes back out of local storage and goes to the model server as a bearer
    // token.
    EXPECT_EQ(server.requests().last().header("authorization"), "Bearer " + secret.toUtf8());
    EXPECT_FALSE(backendBytes().contains(secret.toUtf8()));
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
