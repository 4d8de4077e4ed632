// The signed-in user's sync services: built on the user's own local database, started with
// the sign-in pulls, and gone after disposal.
#include <gtest/gtest.h>

#include "services/sync/application/generic_sync_service.h"
#include "services/sync/application/global_sync_controller.h"
#include "services/sync/application/sync_scope.h"
#include "services/sync/local_database.h"
#include "services/sync/sync_client_fixture.h"
#include "utils/file_tools_sandbox.h"

using namespace tl;
using namespace tl::test;

#ifdef TL_TEST_BACKEND_EXE
namespace {

class SyncScopeTest : public BackendSuite {};

TEST_F(SyncScopeTest, StartsTheSignInPullsOnTheUsersDatabaseAndStopsOnDispose) {
    QTemporaryDir root;
    FileToolsSandbox::setAppDataRootForTesting(root.path());
    BackendClient client(config, QString());
    const QString uid = runTask(client.signUp(uniqueEmail("scope"), "pw-sync-scope")).user.id;
    SyncScopeConfig c;
    c.client = &client;
    c.userId = uid;
    c.enabledFeatureIds = [] { return QStringList{"plant_care"}; };
    SyncScope scope(c);
    scope.start();
    ASSERT_TRUE(scope.generic());
    EXPECT_EQ(scope.controller()->state().userId, uid);
    ASSERT_TRUE(spinUntil([&] { return scope.controller()->state().statusOf(SyncDomain::projectFiles).runCount == 1; }));
    EXPECT_TRUE(scope.controller()->state().statusOf(SyncDomain::projectFiles).syncedOnce);
    EXPECT_EQ(runTask(scope.generic()->pushUpsert(Json{{"id", "t1"}, {"user_id", toStd(uid)}, {"title", "x"}},
                                                  "orchard_manual_care_tasks")),
              GenericPushResult::uploaded);
    EXPECT_TRUE(QFile::exists(FileToolsSandbox::localDbPath(uid)));
    scope.dispose();
    EXPECT_TRUE(scope.controller()->isDisposed());
    EXPECT_EQ(runTask(scope.controller()->requestDomainPull(SyncDomain::generic, "after")), DomainSyncResult::skippedResult());
}

}  // namespace
#endif
