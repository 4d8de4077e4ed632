// The signed-in user's project rows against the real local backend, with two devices of the
// owner and a second user: a project row pushed on one device shows in the other device's list
// without any pull asked for, and leaves it when deleted; a project the owner shares shows in
// the member's list only once the member accepted the invitation; and signing out stops the
// live watch.
#include <gtest/gtest.h>

#include "services/settings_sync/project_list.h"
#include "services/settings_sync/signed_in_project_sync.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

/// One device with the projects' backend side over its sync services.
struct ProjectDevice : SyncDevice {
    std::unique_ptr<ProjectList> list;
    std::unique_ptr<SignedInProjectSync> projects;

    void startProjects() {
        runTask(controller->onSignedIn(userId()));
        const QString uid = userId();
        list = std::make_unique<ProjectList>(nullptr, nullptr, nullptr, nullptr, [uid] { return std::optional<QString>(uid); });
        SignedInProjectSyncInputs in;
        in.userId = uid;
        in.db = db.get();
        in.generic = generic.get();
        in.controller = controller.get();
        in.engine = engine.get();
        projects = std::make_unique<SignedInProjectSync>(in, list.get());
    }
    /// The listed project of that id: "" when not listed, else its name and role ("own" for
    /// the user's own project).
    QString listed(const QString &id) const {
        for (const ResolvedProject &p : list->allProjects())
            if (p.meta.id == id) return p.meta.name + u' ' + p.sharedRole.value_or(QStringLiteral("own"));
        return {};
    }
    ~ProjectDevice() {
        projects.reset();
        list.reset();
    }
};

Json projectRow(const QString &ownerId, const QString &id, const QString &name) {
    return Json{{"user_id", toStd(ownerId)}, {"id", toStd(id)},       {"name", toStd(name)},
                {"kind", "user"},            {"visibility", "private"}};
}

class SignedInProjectSyncTest : public BackendSuite {
protected:
    void SetUp() override {
        const QString email = uniqueEmail("projects");
        a.start(config.url, config.publishableKey, email, true);
        a2.start(config.url, config.publishableKey, email, false);
        m.start(config.url, config.publishableKey, uniqueEmail("member"), true);
        for (ProjectDevice *d : {&a, &a2, &m}) d->startProjects();
    }
    ProjectDevice a, a2, m;
};

TEST_F(SignedInProjectSyncTest, RowsReachTheOtherDeviceAndASharedProjectTheMemberOnceAccepted) {
    runTask(a.projects->rowSync()->pushUpsert(projectRow(a.userId(), "team", "Team"), "projects"));
    // The pushed row's answer is mirrored here; the other device hears of it.
    EXPECT_TRUE(spinUntil([&] { return a.listed("team") == "Team own"; }));
    ASSERT_TRUE(spinUntil([&] { return a2.listed("team") == "Team own"; }, 10000)) << a2.list->allProjects().size();

    // An invitation gives the member nothing; the acceptance brings the project, read-only.
    runTask(a.client->rpc("invite_project_member", Json{{"p_project_id", "team"}, {"p_member_id", toStd(m.userId())}, {"p_role", "read"}}));
    // A project invited to and accepted after it reaches the member the same way: once it is
    // listed, the invitation to the first would have been too.
    runTask(a.projects->rowSync()->pushUpsert(projectRow(a.userId(), "later", "Later"), "projects"));
    ASSERT_TRUE(spinUntil([&] { return a.listed("later") == "Later own"; }, 10000));
    runTask(a.client->rpc("invite_project_member", Json{{"p_project_id", "later"}, {"p_member_id", toStd(m.userId())}, {"p_role", "read"}}));
    runTask(m.client->rpc("accept_project_invitation", Json{{"p_owner_id", toStd(a.userId())}, {"p_project_id", "later"}}));
    ASSERT_TRUE(spinUntil([&] { return m.listed("later") == "Later read"; }, 10000));
    EXPECT_EQ(m.listed("team"), "");
    runTask(m.client->rpc("accept_project_invitation", Json{{"p_owner_id", toStd(a.userId())}, {"p_project_id", "team"}}));
    ASSERT_TRUE(spinUntil([&] { return m.listed("team") == "Team read"; }, 10000));

    // A deletion on one device leaves the other device's list too.
    runTask(a.projects->rowSync()->pushDelete("team", "projects"));
    EXPECT_TRUE(spinUntil([&] { return a2.listed("team").isEmpty(); }, 10000));

    // Signed out: the watch goes with the projects' backend side.
    ASSERT_NE(a2.engine->watcher(SignedInProjectSync::watchKey), nullptr);
    a2.projects.reset();
    EXPECT_EQ(a2.engine->watcher(SignedInProjectSync::watchKey), nullptr);
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
