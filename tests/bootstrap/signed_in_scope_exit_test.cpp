// What the signed-in scope's exit writes before the user's services go: a settings change made
// a moment before the quit reaches the backend instead of dying with its debounce.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/signed_in_scope.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/supabase/current_user_id_cache.h"
#include "support/backend_suite.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;
using test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class SignedInScopeExitTest : public test::BackendSuite {
protected:
    void SetUp() override { FileToolsSandbox::setAppDataRootForTesting(appData.path()); }
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }
    QTemporaryDir appData;
};

}  // namespace

TEST_F(SignedInScopeExitTest, ASettingsChangeMadeJustBeforeTheQuitIsSaved) {
    BackendClient client(config, QString());
    const QString userId =
        runTask(client.signUp(QStringLiteral("exit-settings-%1@example.test").arg(QCoreApplication::applicationPid()), "pw-exit-1")).user.id;
    CurrentUserIdCache ids(&client);
    UserSettingsScope settings(UserSettingsScope::supabaseRepositories(client), &ids, nullptr);
    ASSERT_TRUE(spinUntil([&] { return settings.settings() && !settings.controller()->isDirty(); }, 10000));

    InMemoryAiSettings ai;
    SignedInScopeConfig scopeConfig;
    scopeConfig.client = &client;
    scopeConfig.userId = userId;
    scopeConfig.settings = &ai;
    scopeConfig.userSettings = &settings;
    SignedInScope scope(scopeConfig);
    settings.controller()->updateValue([](UserSettings s) {
        s.ui.imageCacheMaxEntries = 777;
        return s;
    });
    runTask(scope.dispose());  // the quit, well inside the save's 500 ms debounce
    settings.controller()->dispose();  // what the exit does next: a save still waiting would be dropped

    const UserSettings stored = runTask(SupabaseUserSettingsRepository(client).load());
    EXPECT_EQ(stored.ui.imageCacheMaxEntries, 777);
}
#endif

}  // namespace TL_UNITY_ID
