// What the signed-in scope does with the user's settings: a feature switched on sends the rows
// it held back, and a settings change made a moment before the quit reaches the backend
// instead of dying with its debounce.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <memory>

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/signed_in_scope.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/supabase/current_user_id_cache.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/application/sync_scope.h"
#include "types/timestamp.h"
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

// Signs up a new backend user for each test and ties that account's synced settings to a
// SignedInScope through `scopeConfig`, so that a change made on the settings controller can be
// followed to what the backend stores. SetUp waits until the settings are loaded and nothing is
// unsaved, so a later save stems from the test's own change. A test builds its scope as a local,
// which is gone before the members that `scopeConfig` points to.
class SignedInScopeSettingsTest : public test::BackendSuite {
protected:
    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        // The counter separates the tests of one process and the process id separates processes
        // running side by side, so no two sign-ups use the same address.
        static int n = 0;
        userId = runTask(client.signUp(QStringLiteral("scope-settings-%1-%2@example.test").arg(QCoreApplication::applicationPid()).arg(++n),
                                       "pw-scope-settings-1"))
                     .user.id;
        ids = std::make_unique<CurrentUserIdCache>(&client);
        settings = std::make_unique<UserSettingsScope>(UserSettingsScope::supabaseRepositories(client), ids.get(), nullptr);
        ASSERT_TRUE(spinUntil([&] { return settings->settings() && !settings->controller()->isDirty(); }, 10000));
        scopeConfig.client = &client;
        scopeConfig.userId = userId;
        scopeConfig.settings = &ai;
        scopeConfig.userSettings = settings.get();
        scopeConfig.settingsReader = [this] { return settings->settings(); };
    }
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    QTemporaryDir appData;
    // Declared before `ids` and `settings`, which are built on it: members are destroyed in
    // reverse order, so the client goes after both of them.
    BackendClient client{config, QString()};
    QString userId;
    std::unique_ptr<CurrentUserIdCache> ids;
    std::unique_ptr<UserSettingsScope> settings;
    InMemoryAiSettings ai;
    SignedInScopeConfig scopeConfig;
};

}  // namespace

TEST_F(SignedInScopeSettingsTest, AFeatureSwitchedOnSendsTheRowsItHeldBack) {
    scopeConfig.startSync = true;
    SignedInScope scope(scopeConfig);
    scope.start();
    ASSERT_TRUE(scope.sync());
    const Json row{{"id", "schedule-held"}, {"user_id", toStd(userId)}, {"title", "浇水"}, {"updated_at", toStd(Timestamp::now().toIso8601())}};
    // A precondition: with the feature already on, the push below would not be held back and the
    // test would show nothing.
    ASSERT_FALSE(settings->settings()->enabledFeatureIds.contains("schedules"));
    EXPECT_EQ(runTask(scope.sync()->generic()->pushUpsert(row, "g_user_schedules")), GenericPushResult::queued);

    settings->controller()->updateValue([](UserSettings s) {
        s.enabledFeatureIds << QStringLiteral("schedules");
        return s;
    });
    const auto onBackend = [&] {
        QueryBuilder query = client.from(QStringLiteral("g_user_schedules"));
        query.select().eq("id", "schedule-held");
        return runTask(query.execute()).size() == 1;
    };
    EXPECT_TRUE(spinUntil(onBackend, 10000));
    runTask(scope.dispose());
}

TEST_F(SignedInScopeSettingsTest, ASettingsChangeMadeJustBeforeTheQuitIsSaved) {
    SignedInScope scope(scopeConfig);
    settings->controller()->updateValue([](UserSettings s) {
        s.ui.imageCacheMaxEntries = 777;
        return s;
    });
    runTask(scope.dispose());  // the quit, well inside the save's 500 ms debounce
    settings->controller()->dispose();  // what the exit does next: a save still waiting would be dropped

    // Read through a new repository, so the value comes from the backend and not from the
    // controller's copy in memory.
    const UserSettings stored = runTask(SupabaseUserSettingsRepository(client).load());
    EXPECT_EQ(stored.ui.imageCacheMaxEntries, 777);
}
#endif

}  // namespace TL_UNITY_ID
