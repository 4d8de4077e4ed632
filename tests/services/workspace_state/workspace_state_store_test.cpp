// The per-workspace key/value store.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QCryptographicHash>
#include <QTemporaryDir>

#include "services/workspace_state/workspace_state_store.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "utils/file_tools_sandbox.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

TEST(WorkspaceStateStore, OneFilePerWorkspaceAndKeysReplaceTheirValue) {
    QTemporaryDir root;
    // The root must be redirected before any path is computed or store built, since databasePath()
    // resolves under it.
    FileToolsSandbox::setAppDataRootForTesting(root.path());
    const QString a = WorkspaceStateStore::databasePath("u1", "p1", "/work/a");
    EXPECT_NE(a, WorkspaceStateStore::databasePath("u1", "p1", "/work/b"));
    EXPECT_NE(a, WorkspaceStateStore::databasePath("u2", "p1", "/work/a"));
    // The expected path pins the on-disk layout: the folder is the MD5 hex of the workspace path,
    // so changing the hash or a segment would leave existing databases unfound.
    EXPECT_EQ(a, root.path() + "/user_u1/projects/p1/" +
                     QCryptographicHash::hash("/work/a", QCryptographicHash::Md5).toHex() + "/workspace_state.db");
    // With an empty user id the user_ folder drops out entirely, rather than becoming a bare
    // "user_".
    EXPECT_TRUE(WorkspaceStateStore::databasePath("", "p1", "/work/a").startsWith(root.path() + "/projects/p1/"));
    // A project id becomes a folder name, so one that would climb out of projects/ is refused.
    EXPECT_THROW(WorkspaceStateStore::databasePath("u1", "../p", "/work/a"), ArgumentError);

    {
        WorkspaceStateStore store("u1", "p1", "/work/a");
        EXPECT_FALSE(QFile::exists(a));  // nothing is opened before the first use
        EXPECT_EQ(runTask(store.getString("editorpart.state")), std::nullopt);
        EXPECT_FALSE(QFile::exists(a));  // a read of a workspace never written to makes no file
        runTask(store.setString("editorpart.state", "{\"tabs\":1}"));
        runTask(store.setString("editorpart.state", "{\"tabs\":2}"));
        EXPECT_EQ(runTask(store.getString("editorpart.state")), QStringLiteral("{\"tabs\":2}"));
        store.dispose();
        EXPECT_THROW(runTask(store.getString("editorpart.state")), StateError);
    }
    // A second store on the same workspace shows that the value came from the file, not from the
    // first store's memory.
    WorkspaceStateStore reopened("u1", "p1", "/work/a");
    EXPECT_EQ(runTask(reopened.getString("editorpart.state")), QStringLiteral("{\"tabs\":2}"));
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

TEST(WorkspaceStateStore, AnOlderStateDbIsTakenOverOnlyWhenAlone) {
    QTemporaryDir root;
    FileToolsSandbox::setAppDataRootForTesting(root.path());
    const QString hashB = QCryptographicHash::hash("/work/b", QCryptographicHash::Md5).toHex();
    const QString dir = root.path() + "/user_u1/projects/p1/" + hashB;
    // QFile::copy does not create missing folders, so the target's must exist first.
    QDir().mkpath(dir);
    {
        WorkspaceStateStore old("u1", "p1", "/work/old");  // builds a real database to copy
        runTask(old.setString("workbench.view.explorer", "tree"));
    }
    ASSERT_TRUE(QFile::copy(WorkspaceStateStore::databasePath("u1", "p1", "/work/old"), dir + "/state.db"));
    WorkspaceStateStore store("u1", "p1", "/work/b");
    // The first read triggers the takeover: state.db becomes workspace_state.db, so here a read
    // alone does leave a file behind.
    EXPECT_EQ(runTask(store.getString("workbench.view.explorer")), QStringLiteral("tree"));
    EXPECT_FALSE(QFile::exists(dir + "/state.db"));
    EXPECT_TRUE(QFile::exists(dir + "/workspace_state.db"));

    // Both present: the old file stays where it is and is not used.
    ASSERT_TRUE(QFile::copy(dir + "/workspace_state.db", dir + "/state.db"));
    // Written after the copy, so the two files now differ: state.db still holds "tree" and
    // workspace_state.db holds "new". The value read below therefore tells which one was used.
    runTask(store.setString("workbench.view.explorer", "new"));
    // A new store has to choose between the files afresh, which the already opened one would not
    // show.
    WorkspaceStateStore again("u1", "p1", "/work/b");
    EXPECT_EQ(runTask(again.getString("workbench.view.explorer")), QStringLiteral("new"));
    EXPECT_TRUE(QFile::exists(dir + "/state.db"));
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

}  // namespace TL_UNITY_ID
