// What the signed-in scope starts besides conversations: the CwdChanged hooks of "!" commands.
#include <gtest/gtest.h>

#include <QDir>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/shell/shell_cwd_store.h"
#include "utils/shell/shell_mode_runner.h"

using namespace tl;
using test::runTask;

namespace {

class SignedInScopeServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appData.isValid());
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        globalHookRegistry().resetForTesting();
        resetHooksConfigSnapshotsForTesting();
        resetOutsideLoopStateForTesting();
    }
    void TearDown() override {
        globalHookRegistry().resetForTesting();
        resetHooksConfigSnapshotsForTesting();
        resetOutsideLoopStateForTesting();
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }

    SignedInScopeConfig config() {
        SignedInScopeConfig c;
        c.userId = QStringLiteral("user-local");
        c.settings = &settings;
        c.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{});
        c.projectRootFor = [this](const QString &) { return project.path(); };
        return c;
    }

    QTemporaryDir appData;
    QTemporaryDir project;
    InMemoryAiSettings settings;
};

TEST_F(SignedInScopeServicesTest, ACdInABangCommandFiresTheCwdChangedHooksWithBothDirectories) {
    ASSERT_TRUE(QDir(project.path()).mkdir(QStringLiteral("sub")));
    const QString seen = QDir(appData.path()).filePath(QStringLiteral("cwd-hook.json"));
    captureHooksConfigSnapshot(QStringLiteral("conv-cwd"),
                               hooksSettingsFromJson(Json{{"CwdChanged",
                                                           Json::array({Json{{"hooks", Json::array({Json{
                                                                                 {"type", "command"},
                                                                                 {"command", ("cat > '" + seen + "'").toStdString()}}})}}})}}));
    SignedInScope scope(config());
    DurevudChatProviders *chats = scope.chats();
    ASSERT_TRUE(chats);
    ShellModeContext context = chats->services().shellModeContext(QStringLiteral("conv-cwd"));
    context.cwdStore = std::make_shared<ShellCwdStore>();
    ShellModeRunner runner(ShellModeShell::Bash, context);

    // A command that stays where it is fires nothing.
    runTask(runner.runShellMode(QStringLiteral("true")));
    test::spin(300);
    EXPECT_FALSE(QFile::exists(seen));

    runTask(runner.runShellMode(QStringLiteral("cd sub")));
    ASSERT_TRUE(test::spinUntil([&] { return QFileInfo(seen).size() > 0; }, 10000));
    QFile file(seen);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json input = Json::parse(file.readAll().toStdString(), nullptr, false);
    EXPECT_EQ(input.value("hook_event_name", std::string()), "CwdChanged");
    EXPECT_EQ(input.value("session_id", std::string()), "conv-cwd");
    EXPECT_EQ(QDir(QString::fromStdString(input.value("old_cwd", std::string()))).canonicalPath(),
              QDir(project.path()).canonicalPath());
    EXPECT_EQ(QDir(QString::fromStdString(input.value("new_cwd", std::string()))).canonicalPath(),
              QDir(project.filePath(QStringLiteral("sub"))).canonicalPath());
}

}  // namespace
