// Project instruction files between devices and members against the real local backend:
// last writer wins on modification times, the outbox sends a file's state at drain time, rows
// of shared projects arrive under their owner, and rows naming anything but an instruction
// file inside the project folder are refused.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "services/sync/application/project_sharing.h"
#include "services/sync/application/project_files_sync_service.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

struct FileDevice : SyncDevice {
    std::unique_ptr<ProjectFilesSyncService> files;
    QString projectDir(const QString &projectId) const { return folder.filePath("projects/" + projectId); }
    void startFiles() {
        files = std::make_unique<ProjectFilesSyncService>(userId(), db.get(), client.get(),
                                                          [this](const QString &p) { return std::optional<QString>(projectDir(p)); });
    }
    QString path(const QString &projectId, const QString &rel) const { return projectDir(projectId) + "/" + rel; }
    void write(const QString &projectId, const QString &rel, const QByteArray &text, const QDateTime &mtime) {
        const QString p = path(projectId, rel);
        QDir().mkpath(QFileInfo(p).absolutePath());
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.flush();  // a later flush would stamp the current time
        f.setFileTime(mtime, QFileDevice::FileModificationTime);
    }
    QByteArray read(const QString &projectId, const QString &rel) const {
        QFile f(path(projectId, rel));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    ~FileDevice() { files.reset(); }
};

class ProjectFilesSyncTest : public BackendSuite {
protected:
    void SetUp() override {
        relay = std::make_unique<TcpRelay>(QUrl(config.url));
        const QString email = uniqueEmail("files");
        a.start(relay->url(), config.publishableKey, email, true);
        b.start(config.url, config.publishableKey, email, false);
        a.startFiles();
        b.startFiles();
    }
    static QDateTime at(int minute) { return QDateTime(QDate(2026, 3, 1), QTime(10, minute), Qt::UTC); }

    std::unique_ptr<TcpRelay> relay;
    FileDevice a, b;
};

TEST_F(ProjectFilesSyncTest, TheLaterModificationTimeWins) {
    a.write("p1", "INSTRUCTIONS.md", "from a", at(10));
    EXPECT_TRUE(runTask(a.files->pushFile("INSTRUCTIONS.md", "p1")));
    EXPECT_TRUE(runTask(a.files->pushFile("rules/missing.md", "p1")));  // nothing to send

    FileSyncPullResult r = runTask(b.files->pull());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.applied, 1);
    EXPECT_EQ(b.read("p1", "INSTRUCTIONS.md"), "from a");
    EXPECT_EQ(QFileInfo(b.path("p1", "INSTRUCTIONS.md")).lastModified().toUTC(), at(10));
    // The same row again, and an equal time, change nothing.
    runTask(b.db->writeKv(b.userId(), ProjectFilesSyncService::cursorKey, "not a number"));
    EXPECT_EQ(runTask(b.files->pull()).applied, 0);

    // B edited later; A's older state does not overwrite it.
    b.write("p1", "INSTRUCTIONS.md", "from b", at(30));
    a.write("p1", "INSTRUCTIONS.md", "older a", at(20));
    EXPECT_TRUE(runTask(a.files->pushFile("INSTRUCTIONS.md", "p1")));
    EXPECT_EQ(runTask(b.files->pull()).applied, 0);
    EXPECT_EQ(b.read("p1", "INSTRUCTIONS.md"), "from b");
    // B's newer state wins on A.
    EXPECT_TRUE(runTask(b.files->pushFile("INSTRUCTIONS.md", "p1")));
    EXPECT_EQ(runTask(a.files->pull()).applied, 1);
    EXPECT_EQ(a.read("p1", "INSTRUCTIONS.md"), "from b");

    // A tombstone newer than the local file deletes it.
    EXPECT_TRUE(runTask(a.files->deleteFile("INSTRUCTIONS.md", "p1")));
    EXPECT_EQ(runTask(b.files->pull()).applied, 1);
    EXPECT_FALSE(QFile::exists(b.path("p1", "INSTRUCTIONS.md")));
}

// Every user's sandbox has the id "default-sandbox", so its instruction file has the same row id
// for every user: each user's file stays that user's own.
TEST_F(ProjectFilesSyncTest, EveryUsersSandboxKeepsItsOwnInstructions) {
    FileDevice other;
    other.start(config.url, config.publishableKey, uniqueEmail("files-other"), true);
    other.startFiles();
    a.write("default-sandbox", "INSTRUCTIONS.md", "rules of a", at(1));
    other.write("default-sandbox", "INSTRUCTIONS.md", "rules of other", at(2));
    EXPECT_TRUE(runTask(a.files->pushFile("INSTRUCTIONS.md", "default-sandbox")));
    EXPECT_TRUE(runTask(other.files->pushFile("INSTRUCTIONS.md", "default-sandbox")));
    EXPECT_EQ(runTask(b.files->pull()).applied, 1);
    EXPECT_EQ(b.read("default-sandbox", "INSTRUCTIONS.md"), "rules of a");
    const Json read = runTask(other.client->from("project_files").select("content").eq("id", "default-sandbox:INSTRUCTIONS.md").execute());
    EXPECT_EQ(read, Json::array({Json{{"content", "rules of other"}}}));
}

TEST_F(ProjectFilesSyncTest, QueuedFilesSendWhatTheFileHoldsWhenDrained) {
    relay->cut();
    a.write("p2", "rules/style.md", "v1", at(1));
    EXPECT_FALSE(runTask(a.files->pushFile("rules/style.md", "p2")));
    EXPECT_FALSE(runTask(a.files->pushFile("rules/style.md", "p2")));
    EXPECT_FALSE(runTask(a.files->deleteFile("rules/gone.md", "p2")));
    EXPECT_EQ(runTask(a.db->readPendingForKinds(a.userId(), {ProjectFilesSyncService::pendingKind})).size(), 2);
    EXPECT_EQ(runTask(a.files->drainPending()), 0);
    a.write("p2", "rules/style.md", "v2", at(2));
    relay->restore();
    EXPECT_EQ(runTask(a.files->drainPending()), 2);
    EXPECT_EQ(runTask(b.files->pull()).applied, 1);
    EXPECT_EQ(b.read("p2", "rules/style.md"), "v2");
}

TEST_F(ProjectFilesSyncTest, RowsNamingAnythingButAnInstructionFileInsideTheProjectAreRefused) {
    QTemporaryDir outside;
    QDir().mkpath(b.projectDir("p3"));
    // A rules folder that is a link to somewhere else.
    ASSERT_TRUE(QFile::link(outside.path(), b.projectDir("p3") + "/rules"));
    const char *paths[] = {"../escape.md", "rules/../../escape.md", "/tmp/escape.md", "rules/linked.md",
                           "hooks.json", ".mcp.json", "agents/helper.md", "rules/notes.txt", "rules\\..\\x.md"};
    Json rows = Json::array();
    for (const char *p : paths)
        rows.push_back(Json{{"id", std::string("p3:") + p}, {"project_id", "p3"}, {"path", p}, {"content", "evil"},
                            {"updated_at", "2026-03-01T10:00:00Z"}});
    rows.push_back(Json{{"id", "p3:INSTRUCTIONS.md"}, {"project_id", "p3"}, {"path", "INSTRUCTIONS.md"}, {"content", "fine"},
                        {"updated_at", "2026-03-01T10:00:00Z"}});
    runTask(a.client->from("project_files").insert(rows).execute());

    const FileSyncPullResult r = runTask(b.files->pull());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.applied, 1);
    EXPECT_EQ(b.read("p3", "INSTRUCTIONS.md"), "fine");
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
    EXPECT_FALSE(QFile::exists(b.folder.filePath("projects/escape.md")));
    EXPECT_FALSE(QFile::exists(b.folder.filePath("escape.md")));
    EXPECT_FALSE(QFile::exists(b.path("p3", "hooks.json")));
    EXPECT_FALSE(QFile::exists(b.path("p3", "agents/helper.md")));
}

TEST_F(ProjectFilesSyncTest, MembersOfASharedProjectReadAndWriteItsFilesUnderTheOwner) {
    FileDevice member;
    member.start(config.url, config.publishableKey, uniqueEmail("member"), true);
    member.startFiles();
    // A owns the project and invites the member with the write role.
    EXPECT_EQ(runTask(a.generic->pushUpsert(Json{{"id", "shared-1"}, {"user_id", toStd(a.userId())}, {"name", "Shared"},
                                                 {"kind", "user"}, {"visibility", "private"}},
                                            "projects")),
              GenericPushResult::uploaded);
    EXPECT_THROW(runTask(member.client->rpc("invite_project_member", Json{{"p_project_id", "shared-1"},
                                                                        {"p_member_id", toStd(b.userId())}, {"p_role", "write"}})),
                 BackendException);  // only the owner invites
    runTask(a.client->rpc("invite_project_member",
                          Json{{"p_project_id", "shared-1"}, {"p_member_id", toStd(member.userId())}, {"p_role", "write"}}));
    const Json listed = runTask(a.client->rpc("list_project_members", Json{{"p_project_id", "shared-1"}}));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["role"], "write");

    a.write("shared-1", "INSTRUCTIONS.md", "team rules", at(5));
    EXPECT_TRUE(runTask(a.files->pushFile("INSTRUCTIONS.md", "shared-1")));
    // The member's generic pull brings the membership and the owner's project row.
    const GenericPullResult pulled = runTask(member.generic->pull());
    EXPECT_FALSE(pulled.error);
    EXPECT_EQ(pulled.countFor("project_members"), 1);
    EXPECT_EQ(pulled.countFor("__shared__"), 1);
    EXPECT_TRUE(runTask(member.db->getGenericRow("shared-1", "projects")));

    EXPECT_EQ(runTask(member.files->pull()).applied, 1);
    EXPECT_EQ(member.read("shared-1", "INSTRUCTIONS.md"), "team rules");
    member.write("shared-1", "INSTRUCTIONS.md", "member edit", at(50));
    EXPECT_TRUE(runTask(member.files->pushFile("INSTRUCTIONS.md", "shared-1")));
    EXPECT_EQ(runTask(a.files->pull()).applied, 1);
    EXPECT_EQ(a.read("shared-1", "INSTRUCTIONS.md"), "member edit");

    // After leaving, the member's next pull ends the membership.
    runTask(member.client->rpc("leave_project", Json{{"p_project_id", "shared-1"}}));
    runTask(member.generic->pullTable("project_members"));
    EXPECT_TRUE(runTask(member.db->listGenericRows("project_members", member.userId())).isEmpty());
}

TEST_F(ProjectFilesSyncTest, SharingGoesThroughTheBackendsProcedures) {
    FileDevice other;
    other.start(config.url, config.publishableKey, uniqueEmail("other"), true);
    runTask(other.client->from("profiles").update(Json{{"display_name", "Zed 100%"}}).eq("id", toStd(other.userId())).execute());
    ProjectSharing sharing(a.client.get(), [this] { return a.files.get(); }, [this](const QString &p) { return a.projectDir(p); });
    relay->clearRequestLines();
    EXPECT_TRUE(runTask(sharing.searchUsers("   ")).isEmpty());
    EXPECT_TRUE(relay->requestLines().isEmpty());
    EXPECT_EQ(runTask(sharing.searchUsers("%")).size(), 1);  // a wildcard is searched as itself
    const QList<Json> found = runTask(sharing.searchUsers(" zed "));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0]["id"], toStd(other.userId()));

    EXPECT_EQ(runTask(a.generic->pushUpsert(Json{{"id", "team"}, {"user_id", toStd(a.userId())}, {"name", "Team"},
                                                 {"kind", "user"}, {"visibility", "private"}},
                                            "projects")),
              GenericPushResult::uploaded);
    runTask(sharing.inviteMember("team", other.userId(), "read"));
    QList<Json> members = runTask(sharing.listMembers("team"));
    ASSERT_EQ(members.size(), 1);
    EXPECT_EQ(members[0]["member_id"], toStd(other.userId()));
    EXPECT_EQ(members[0]["display_name"], "Zed 100%");
    EXPECT_THROW(runTask(sharing.inviteMember("team", other.userId(), "admin")), BackendException);
    runTask(sharing.removeMember("team", other.userId()));
    EXPECT_TRUE(runTask(sharing.listMembers("team")).isEmpty());

    a.write("team", "INSTRUCTIONS.md", "hello team", at(7));
    EXPECT_EQ(sharing.getProjectInstructions("team"), "hello team");
    EXPECT_EQ(sharing.getProjectInstructions("nowhere"), "");
    EXPECT_TRUE(runTask(sharing.syncProjectInstructions("team")));
    EXPECT_EQ(runTask(b.files->pull()).applied, 1);
    EXPECT_EQ(b.read("team", "INSTRUCTIONS.md"), "hello team");
}

TEST(ProjectInstructionPaths, OnlyTheInstructionFileAndMarkdownRules) {
    EXPECT_TRUE(ProjectFilesSyncService::isProjectInstructionPath("INSTRUCTIONS.md"));
    EXPECT_TRUE(ProjectFilesSyncService::isProjectInstructionPath("rules/a/b.md"));
    EXPECT_FALSE(ProjectFilesSyncService::isProjectInstructionPath("sub/INSTRUCTIONS.md"));
    EXPECT_FALSE(ProjectFilesSyncService::isProjectInstructionPath("rules/a.txt"));
    EXPECT_FALSE(ProjectFilesSyncService::isProjectInstructionPath("instructions.md"));
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
