// The window's project stores follow the signed-in user: each user who signs in gets a set of
// their own, with their own sandbox, and nothing of the previous user's projects stays where the
// coding panel or the tools look.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/coding/coding_projects.h"
#include "app/coding/coding_workspace.h"
#include "services/settings_sync/project_list.h"
#include "services/settings_sync/projects_controller.h"
#include "services/settings_sync/settings_fakes.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/supabase/current_user_id_cache.h"
#include "support/coro_test.h"
#include "utils/atomic_file.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"
#include "utils/settings/project_path_store.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;
using test::spinUntil;

namespace {

AuthState signedIn(const QString &userId) {
    AuthSession session;
    session.accessToken = QStringLiteral("token");
    session.user.id = userId;
    return AuthState{AuthChangeEvent::SignedIn, session, SignOutReason::None};
}

QString sandboxRootIn(const ProjectPathStore &store) {
    const std::optional<ProjectPaths> paths = store.lookup(kDefaultSandboxId);
    return paths ? paths->rootPath : QString();
}

QStringList listedIds(const UserProjects &projects) {
    QStringList ids;
    for (const ResolvedProject &p : projects.list()->allProjects()) ids << p.meta.id;
    return ids;
}

}  // namespace

TEST(UserProjects, TheNextUserFindsNoneOfThePreviousUsersProjectsAndWorksInTheirOwnSandbox) {
    QTemporaryDir appData;
    FileToolsSandbox::setAppDataRootForTesting(appData.path());
    {  // the stores go while the app-data root is still set: they write their last changes
        CurrentUserIdCache ids(nullptr);
        UserSettingsScope settings([] { return std::make_shared<test::MemorySettingsRepository>(); }, &ids, nullptr);
        CodingProjects panel{nullptr};
        CodingWorkspace workspace{nullptr};
        ProjectPathStore paths;
        UserProjects projects(&panel, &workspace, &paths, &settings, &ids, nullptr);
        const auto sandboxRootNow = [&paths] { return sandboxRootIn(paths); };

        // A signs in: the sandbox is made for A, and A links a folder of their own.
        ids.rebuild(signedIn(QStringLiteral("user-a")));
        ASSERT_TRUE(spinUntil([&] { return sandboxRootNow() == FileToolsSandbox::sandboxPath(QStringLiteral("user-a")); }))
            << sandboxRootNow().toStdString();
        const QString folder = FsPaths::join(appData.path(), QStringLiteral("a-notes"));
        runTask(projects.controller()->addProject(QStringLiteral("a-notes"), true, QStringLiteral("A's notes"), folder));
        ASSERT_TRUE(paths.lookup(QStringLiteral("a-notes")));

        // A signs out: nothing of A's is where the tools look.
        ids.rebuild(AuthState{AuthChangeEvent::SignedOut, std::nullopt, SignOutReason::UserInitiated});
        EXPECT_FALSE(paths.lookup(QStringLiteral("a-notes")));
        EXPECT_TRUE(sandboxRootNow().isEmpty());
        EXPECT_FALSE(listedIds(projects).contains(QStringLiteral("a-notes")));

        // B signs in in the same process: B's own sandbox, and no project of A's in B's list.
        ids.rebuild(signedIn(QStringLiteral("user-b")));
        ASSERT_TRUE(spinUntil([&] { return sandboxRootNow() == FileToolsSandbox::sandboxPath(QStringLiteral("user-b")); }))
            << sandboxRootNow().toStdString();
        EXPECT_EQ(projects.userId(), QStringLiteral("user-b"));
        EXPECT_FALSE(paths.lookup(QStringLiteral("a-notes")));
        EXPECT_FALSE(listedIds(projects).contains(QStringLiteral("a-notes")));
        for (const QVariant &row : panel.projects())
            EXPECT_NE(row.toMap().value(QStringLiteral("id")).toString(), QStringLiteral("a-notes"));

        // A's projects stay A's, on disk, for A's next sign-in.
        EXPECT_TRUE(readFileBytes(FileToolsSandbox::projectStatePath(QStringLiteral("user-a"))).value_or(QByteArray()).contains("a-notes"));
    }
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

// The switcher lists the projects other users share (their rows carry the shared role and no
// instruction sync of the user's own), but not the user's synced projects without a folder here.
TEST(UserProjects, TheSwitcherListsSharedProjectsButNotTheUsersUnboundOnes) {
    QTemporaryDir appData;
    FileToolsSandbox::setAppDataRootForTesting(appData.path());
    {
        CurrentUserIdCache ids(nullptr);
        UserSettingsScope settings([] { return std::make_shared<test::MemorySettingsRepository>(); }, &ids, nullptr);
        CodingProjects panel{nullptr};
        CodingWorkspace workspace{nullptr};
        ProjectPathStore paths;
        UserProjects projects(&panel, &workspace, &paths, &settings, &ids, nullptr);
        const auto sandboxRootNow = [&paths] { return sandboxRootIn(paths); };
        ids.rebuild(signedIn(QStringLiteral("user-a")));
        ASSERT_TRUE(spinUntil([&] { return !sandboxRootNow().isEmpty(); }));

        const auto meta = [](const char *id, const char *name) {
            return ProjectMeta{QString::fromLatin1(id), QString::fromLatin1(name), ProjectKind::user, std::nullopt};
        };
        projects.list()->setOwnedProjects(QList<ProjectMeta>{meta("elsewhere", "Elsewhere")});
        projects.list()->setSharedProjects({ResolvedProject{meta("team", "Team"), LocalProjectState(), QStringLiteral("read")}});
        QMap<QString, QVariantMap> rows;
        for (const QVariant &row : panel.projects()) rows.insert(row.toMap().value("id").toString(), row.toMap());
        EXPECT_FALSE(rows.contains("elsewhere"));
        ASSERT_TRUE(rows.contains("team"));
        EXPECT_EQ(rows["team"].value("icon"), "people");
        EXPECT_EQ(rows["team"].value("shared"), true);
        // Worked in here, it still syncs as the owner's project, not as one of the user's own.
        runTask(projects.controller()->setActive(QStringLiteral("team")));
        for (const QVariant &row : panel.projects())
            if (row.toMap().value("id") == "team") { EXPECT_EQ(row.toMap().value("cloudBound"), false); }
    }
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

}  // namespace TL_UNITY_ID
