// Sub-agents' memory files between two devices of one user against the real local backend: the
// conversation's file tools hand what they write or delete to the sync (user-scoped files under
// the project "__global__", this-machine-only files never uploaded but their deletion sent), a
// pull writes a file with the row's time so that pulling it again changes nothing, the outbox
// sends a file's state at drain time (a name holding "|" included), an edit not sent yet is kept
// over a newer version whatever the clocks of the two devices say, a row that cannot be applied
// is skipped with its reason while the cursor moves past it, rows whose names would leave the
// agent-memory folder are refused, and no other user reaches the rows.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "bootstrap/conversation_composition.h"
#include "bootstrap/memory_composition.h"
#include "services/sync/application/agent_memory_sync_service.h"
#include "services/sync/application/sync_domain_adapters.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "tool_registry.h"
#include "tools/file_delete_tool.h"
#include "tools/file_write_tool.h"
#include "utils/file_tools_sandbox.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

/// A backend that counts what it is asked and holds no rows.
struct CountingMemoryRemote : AgentMemoryRemoteDataSource {
    int asked = 0;
    QCoro::Task<std::vector<RemoteAgentMemoryRow>> pullSinceSeq(qint64, QString) override {
        ++asked;
        co_return {};
    }
    QCoro::Task<Json> fetchSinceSeq(qint64, QString, int) override {
        ++asked;
        co_return Json::array();
    }
    QCoro::Task<std::optional<qint64>> upsert(RemoteAgentMemoryRow, QString) override {
        ++asked;
        co_return std::nullopt;
    }
    QCoro::Task<FileSyncWritten> softDelete(RemoteAgentMemoryRow, QString, std::optional<qint64>) override {
        ++asked;
        co_return FileSyncWritten{};
    }
};

TEST(AgentMemorySyncSignOut, WorkResumingAfterItsUsersDatabaseClosedAsksTheBackendNothing) {
    // The user signs out while a pull or a push waits for one of its database reads: the read
    // ends, but what follows it must not go on to the backend, which by then speaks for whoever
    // signed in next.
    QTemporaryDir root;
    FileToolsSandbox::setAppDataRootForTesting(root.path());
    const QString user = QStringLiteral("u-sign-out");
    const QString file = FileToolsSandbox::agentMemoryUserPath(user, QStringLiteral("reviewer")) + QStringLiteral("/notes.md");
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile notes(file);
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("kept on this device");
    notes.close();
    for (const bool pulling : {true, false}) {
        SCOPED_TRACE(pulling ? "pull" : "push");
        auto db = LocalDatabase::atPath(root.filePath(pulling ? "pull.db" : "push.db"), user);
        auto remote = std::make_shared<CountingMemoryRemote>();
        AgentMemorySyncService memory(user, db.get(), remote);
        if (pulling) {
            auto pull = memory.pull();  // now waiting for its cursor
            db->close();
            EXPECT_FALSE(runTask(std::move(pull)).ok);
        } else {
            auto push = memory.pushFile(QStringLiteral("reviewer"), QStringLiteral("notes.md"), QStringLiteral("__global__"),
                                        QStringLiteral("user"));
            db->close();
            EXPECT_THROW(runTask(std::move(push)), StateError);
        }
        EXPECT_EQ(remote->asked, 0);
    }
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

}  // namespace

#ifdef TL_TEST_HAS_BACKEND
namespace {

struct MemoryDevice : SyncDevice {
    std::shared_ptr<AgentMemorySyncService> memory;
    void startMemory() {
        memory = std::make_shared<AgentMemorySyncService>(userId(), db.get(),
                                                          std::make_shared<SupabaseAgentMemoryRemoteDataSource>(client.get()));
    }
    /// The app-data folder of this device is the one the file paths resolve in.
    void use() const { FileToolsSandbox::setAppDataRootForTesting(folder.path()); }
    QString userDir(const QString &agent) const {
        use();
        return FileToolsSandbox::agentMemoryUserPath(userId(), agent);
    }
    QString projectDir(const QString &projectId, const QString &agent) const {
        use();
        return FileToolsSandbox::agentMemoryProjectPath(userId(), projectId, agent);
    }
    QString localDir(const QString &projectId, const QString &agent) const {
        use();
        return FileToolsSandbox::agentMemoryLocalPath(userId(), projectId, agent);
    }
    ~MemoryDevice() { memory.reset(); }
};

void writeFileAt(const QString &path, const QByteArray &text, const QDateTime &mtime) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.flush();  // a later flush would stamp the current time
    f.setFileTime(mtime, QFileDevice::FileModificationTime);
}

QByteArray readFileAt(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

class AgentMemorySyncTest : public BackendSuite {
protected:
    void SetUp() override {
        relay = std::make_unique<TcpRelay>(QUrl(config.url));
        const QString email = uniqueEmail("agent-memory");
        a.start(relay->url(), config.publishableKey, email, true);
        b.start(config.url, config.publishableKey, email, false);
        a.startMemory();
        b.startMemory();
    }
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    /// The user's rows as the backend holds them, by scope, project, agent and file.
    static std::map<QString, Json> rowsOf(MemoryDevice &d) {
        std::map<QString, Json> out;
        const Json rows = runTask(d.client->from("cc_agent_memory_files").select("*").execute());
        for (const Json &r : rows)
            out[QStringList{jsonString(r, "scope"), jsonString(r, "project_id"), jsonString(r, "agent_type"), jsonString(r, "file_name")}
                    .join(u'|')] = r;
        return out;
    }
    static QDateTime at(int minute) { return QDateTime(QDate(2026, 3, 1), QTime(10, minute), Qt::UTC); }

    std::unique_ptr<TcpRelay> relay;
    MemoryDevice a, b;
};

TEST_F(AgentMemorySyncTest, FilesTheConversationsToolsChangeReachTheOtherDevice) {
    // Device A's conversation tools, composed as the signed-in scope composes them.
    a.use();
    const QString uid = a.userId();
    ConversationInputs in;
    in.userId = uid;
    in.projectId = QStringLiteral("p1");
    const auto service = [this] { return a.memory; };
    in.pushAgentMemoryFile = agentMemoryFileStep(service, false);
    in.deleteAgentMemoryFile = agentMemoryFileStep(service, true);
    const ConversationMemoryToolSeams seams = conversationMemoryToolSeams(memoryInputsOf(in));
    const ToolPathResolver resolver(uid, std::nullopt, true, nullptr);
    auto ledger = std::make_shared<ReadFileState>();
    FileWriteSeams write;
    write.resolver = resolver;
    write.postWriteHook = seams.postWriteHook;
    ToolRegistry tools;
    tools.registerTool(std::make_shared<FileWriteTool>([ledger] { return ledger; }, [uid] { return uid; }, write));
    tools.registerTool(std::make_shared<FileDeleteTool>(resolver, seams.deletePathGate, DeleteContentGate(), seams.postDeleteHook));
    auto call = [&tools](const char *tool, const QString &path, const char *content = nullptr) {
        Json args{{"file_path", toStd(path)}};
        if (content) args["content"] = content;
        runTask(tools.dispatch(QString::fromStdString(args.dump()), tool));
    };

    const QString userFile = a.userDir("plugin-reviewer") + "/notes.md";
    const QString projectFile = a.projectDir("p1", "tester") + "/plan.md";
    const QString localFile = a.localDir("p1", "tester") + "/machine.md";
    const QString nestedFile = a.userDir("plugin-reviewer") + "/sub/notes.md";
    a.use();
    call("Write", userFile, "user notes");
    call("Write", projectFile, "project plan");
    call("Write", localFile, "this machine only");
    call("Write", nestedFile, "nested");  // sent under its bare name it would be another file
    ASSERT_EQ(readFileAt(userFile), "user notes");

    std::map<QString, Json> rows = rowsOf(a);
    ASSERT_EQ(rows.size(), 2u);
    const Json &user = rows["user|__global__|plugin-reviewer|notes.md"];
    EXPECT_EQ(user["content"], "user notes");
    EXPECT_EQ(user["deleted"], false);
    EXPECT_EQ(rows["project|p1|tester|plan.md"]["content"], "project plan");

    // B writes both with the time the row carries; the same rows again change nothing.
    b.use();
    FileSyncPullResult pulled = runTask(b.memory->pull());
    EXPECT_TRUE(pulled.ok);
    EXPECT_EQ(pulled.applied, 2);
    const QString userOnB = b.userDir("plugin-reviewer") + "/notes.md";
    EXPECT_EQ(readFileAt(userOnB), "user notes");
    EXPECT_EQ(readFileAt(b.projectDir("p1", "tester") + "/plan.md"), "project plan");
    EXPECT_EQ(QFileInfo(userOnB).lastModified().toUTC(), *fileSyncTime(user["mtime"]));
    EXPECT_EQ(QFileInfo(userOnB).lastModified().toUTC(), QFileInfo(userFile).lastModified().toUTC());
    EXPECT_EQ(runTask(b.memory->pull()).applied, 0);
    runTask(b.db->writeKv(b.userId(), AgentMemorySyncService::cursorKey, "0"));
    EXPECT_EQ(runTask(b.memory->pull()).applied, 0);

    // Deleting the this-machine-only file sends its tombstone; deleting the user file removes
    // it on B.
    a.use();
    call("Delete", localFile);
    call("Delete", userFile);
    ASSERT_FALSE(QFile::exists(userFile));
    rows = rowsOf(a);
    EXPECT_EQ(rows["local|p1|tester|machine.md"]["deleted"], true);
    EXPECT_EQ(rows["user|__global__|plugin-reviewer|notes.md"]["deleted"], true);
    b.use();
    pulled = runTask(b.memory->pull());
    EXPECT_EQ(pulled.applied, 1);  // B has no such this-machine-only file: nothing to remove
    EXPECT_FALSE(QFile::exists(userOnB));
}

TEST_F(AgentMemorySyncTest, AnOfflineChangeWaitsAsOneEntryAndSendsTheFileAsItIsWhenDrained) {
    const QString file = a.userDir("reviewer") + "/todo.md";
    writeFileAt(file, "v1", at(1));
    EXPECT_TRUE(runTask(a.memory->pushFile("reviewer", "todo.md", "__global__", "user")));
    EXPECT_TRUE(runTask(a.memory->pushFile("reviewer", "missing.md", "__global__", "user")));  // nothing to send

    relay->cut();
    QFile::remove(file);
    EXPECT_FALSE(runTask(a.memory->deleteFile("reviewer", "todo.md", "__global__", "user")));
    EXPECT_FALSE(runTask(a.memory->deleteFile("reviewer", "todo.md", "__global__", "user")));
    EXPECT_EQ(runTask(a.db->readPendingForKinds(a.userId(), {AgentMemorySyncService::pendingKind})).size(), 1);
    EXPECT_EQ(runTask(a.memory->drainPending()), 0);  // still offline: the entry stays
    // An entry that does not name a file in four parts is dropped without a request.
    runTask(a.db->enqueue(PendingOpsCompanion::insert(a.userId(), AgentMemorySyncService::pendingKind, "user|__global__|reviewer",
                                                      "{}", QDateTime::currentDateTimeUtc())));

    // The file came back before the connection did: its content goes, not the deletion. The
    // domain's run pulls and then drains.
    writeFileAt(file, "v2", at(2));
    relay->restore();
    auto services = std::make_shared<SyncServiceContainer>();
    services->agentMemory = [this] { return a.memory.get(); };
    const auto adapters = buildSyncDomainAdapters(services);
    EXPECT_EQ(runTask(adapters.at(SyncDomain::agentMemory)->run()), DomainSyncResult::done(true));
    EXPECT_TRUE(runTask(a.db->readPendingForKinds(a.userId(), {AgentMemorySyncService::pendingKind})).isEmpty());
    const Json row = rowsOf(a)["user|__global__|reviewer|todo.md"];
    EXPECT_EQ(row["content"], "v2");
    EXPECT_EQ(row["deleted"], false);
    b.use();
    EXPECT_EQ(runTask(b.memory->pull()).applied, 1);
    EXPECT_EQ(readFileAt(b.userDir("reviewer") + "/todo.md"), "v2");
}

TEST_F(AgentMemorySyncTest, AFileDeletedOfflineComesBackWithTheEditTheOtherDeviceMadeMeanwhile) {
    const QString file = a.userDir("reviewer") + "/plan.md";
    writeFileAt(file, "first", at(1));
    ASSERT_TRUE(runTask(a.memory->pushFile("reviewer", "plan.md", "__global__", "user")));
    b.use();
    ASSERT_EQ(runTask(b.memory->pull()).applied, 1);
    const QString fileOnB = b.userDir("reviewer") + "/plan.md";

    relay->cut();
    QFile::remove(file);
    EXPECT_FALSE(runTask(a.memory->deleteFile("reviewer", "plan.md", "__global__", "user")));
    writeFileAt(fileOnB, "edited on b", QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(runTask(b.memory->pushFile("reviewer", "plan.md", "__global__", "user")));
    relay->restore();

    // The domain's run pulls the edit, then drains: the deletion of the older version yields.
    auto services = std::make_shared<SyncServiceContainer>();
    services->agentMemory = [this] { return a.memory.get(); };
    const auto adapters = buildSyncDomainAdapters(services);
    a.use();
    EXPECT_EQ(runTask(adapters.at(SyncDomain::agentMemory)->run()), DomainSyncResult::done(true));
    EXPECT_EQ(readFileAt(file), "edited on b");
    EXPECT_TRUE(runTask(a.db->readPendingForKinds(a.userId(), {AgentMemorySyncService::pendingKind})).isEmpty());
    const Json row = rowsOf(a)["user|__global__|reviewer|plan.md"];
    EXPECT_EQ(row["content"], "edited on b");
    EXPECT_EQ(row["deleted"], false);
    b.use();
    EXPECT_TRUE(runTask(b.memory->pull()).ok);
    EXPECT_EQ(readFileAt(fileOnB), "edited on b");
}

TEST_F(AgentMemorySyncTest, AFileWhoseNameHoldsABarChangedOfflineIsSentOnceReconnected) {
    const QString barred = a.userDir("reviewer") + "/a|b.md";
    const QString older = a.userDir("reviewer") + "/older.md";
    writeFileAt(barred, "offline edit", at(4));
    writeFileAt(older, "queued by an earlier version", at(4));
    relay->cut();
    EXPECT_FALSE(runTask(a.memory->pushFile("reviewer", "a|b.md", "__global__", "user")));
    // An entry an earlier version queued, in the form it wrote then, still names its file.
    runTask(a.db->enqueue(PendingOpsCompanion::insert(a.userId(), AgentMemorySyncService::pendingKind,
                                                      "user|__global__|reviewer|older.md", "{}", QDateTime::currentDateTimeUtc())));
    relay->restore();

    EXPECT_EQ(runTask(a.memory->drainPending()), 2);
    EXPECT_TRUE(runTask(a.db->readPendingForKinds(a.userId(), {AgentMemorySyncService::pendingKind})).isEmpty());
    std::map<QString, Json> rows = rowsOf(a);
    EXPECT_EQ(rows["user|__global__|reviewer|a|b.md"]["content"], "offline edit");
    EXPECT_EQ(rows["user|__global__|reviewer|older.md"]["content"], "queued by an earlier version");
    b.use();
    EXPECT_EQ(runTask(b.memory->pull()).applied, 2);
    EXPECT_EQ(readFileAt(b.userDir("reviewer") + "/a|b.md"), "offline edit");
}

namespace {
QStringList *agentMemoryLogLines = nullptr;
void collectAgentMemoryLog(const QString &line) {
    if (agentMemoryLogLines) agentMemoryLogLines->append(line);
}
}  // namespace

TEST_F(AgentMemorySyncTest, ARowThePullCannotApplyIsSkippedWithItsReasonAndLaterRowsApply) {
    const auto row = [this](Json fields) {
        Json r{{"user_id", toStd(a.userId())}, {"project_id", "__global__"}, {"scope", "user"}, {"agent_type", "reviewer"},
               {"file_name", "x.md"}, {"content", "c"}, {"mtime", "2026-03-01T10:00:00Z"}, {"deleted", false}};
        for (auto it = fields.begin(); it != fields.end(); ++it) r[it.key()] = it.value();
        return r;
    };
    // Stored by an older backend that took such rows.
    plantRows(QStringLiteral("cc_agent_memory_files"),
              Json::array({row({{"agent_type", nullptr}, {"file_name", "no-agent.md"}}), row({{"file_name", nullptr}}),
                           row({{"scope", "project"}, {"project_id", ""}, {"file_name", "no-project.md"}}),
                           row({{"file_name", "after.md"}, {"content", "later row"}})}));
    QStringList lines;
    agentMemoryLogLines = &lines;
    setLogSink(collectAgentMemoryLog);
    b.use();
    const FileSyncPullResult first = runTask(b.memory->pull());
    setLogSink(nullptr);
    agentMemoryLogLines = nullptr;

    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.applied, 1);
    EXPECT_EQ(first.skipped, 3);
    EXPECT_EQ(readFileAt(b.userDir("reviewer") + "/after.md"), "later row");
    const QString log = lines.join(u'\n');
    for (const char *reason : {"agent_type", "file_name", "project"}) EXPECT_TRUE(log.contains(QLatin1String(reason))) << reason;
    EXPECT_EQ(lines.filter(QStringLiteral("skipped")).size(), 3) << log.toStdString();
    // The cursor moved past every row: the next pull fetches none of them again.
    const Json stored = runTask(b.client->from("cc_agent_memory_files").select("user_seq").execute());
    qint64 highest = 0;
    for (const Json &r : stored) highest = std::max(highest, r["user_seq"].get<qint64>());
    EXPECT_EQ(runTask(b.db->readKv(b.userId(), AgentMemorySyncService::cursorKey)), QString::number(highest));
    const FileSyncPullResult second = runTask(b.memory->pull());
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(second.applied, 0);
}

/// The backend's rows as the real data source fetches them, with each request's page noted.
struct PageCountingRemote : AgentMemoryRemoteDataSource {
    explicit PageCountingRemote(BackendClient *client) : inner(client) {}
    QCoro::Task<std::vector<RemoteAgentMemoryRow>> pullSinceSeq(qint64 seq, QString userId) override {
        return inner.pullSinceSeq(seq, std::move(userId));
    }
    QCoro::Task<Json> fetchSinceSeq(qint64 seq, QString userId, int limit) override {
        auto fetching = inner.fetchSinceSeq(seq, std::move(userId), limit);
        Json rows = co_await std::move(fetching);
        limits << limit;
        rowsFetched += int(rows.size());
        co_return rows;
    }
    QCoro::Task<std::optional<qint64>> upsert(RemoteAgentMemoryRow row, QString userId) override {
        return inner.upsert(std::move(row), std::move(userId));
    }
    QCoro::Task<FileSyncWritten> softDelete(RemoteAgentMemoryRow row, QString userId, std::optional<qint64> ifAt) override {
        return inner.softDelete(std::move(row), std::move(userId), ifAt);
    }
    SupabaseAgentMemoryRemoteDataSource inner;
    QList<int> limits;
    int rowsFetched = 0;
};

TEST_F(AgentMemorySyncTest, ARowThatCannotBeWrittenIsTriedAgainOnItsOwnWhileTheCursorMovesPastItAPageAtATime) {
    a.use();
    const QStringList names{"blocked.md", "one.md", "two.md", "three.md", "four.md"};
    for (const QString &name : names) {
        writeFileAt(a.userDir("reviewer") + "/" + name, name.toUtf8(), at(1));
        ASSERT_TRUE(runTask(a.memory->pushFile("reviewer", name, "__global__", "user")));
    }
    // On B a folder stands where the first file goes: it can be neither read nor replaced.
    const QString blocked = b.userDir("reviewer") + "/blocked.md";
    ASSERT_TRUE(QDir().mkpath(blocked));
    auto remote = std::make_shared<PageCountingRemote>(b.client.get());
    AgentMemorySyncService memory(b.userId(), b.db.get(), remote);
    memory.setPullPageSize(2);

    b.use();
    FileSyncPullResult r = runTask(memory.pull());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.applied, 4);
    EXPECT_EQ(r.failed, 1);
    for (const QString &name : names.mid(1)) EXPECT_EQ(readFileAt(b.userDir("reviewer") + "/" + name), name.toUtf8());
    EXPECT_EQ(remote->limits, (QList<int>{2, 2, 2, 2})) << "five rows in pages of two, then an answer with none";
    EXPECT_EQ(remote->rowsFetched, 5);
    // The cursor is past every row, the failed one included.
    qint64 highest = 0;
    for (const auto &[key, row] : rowsOf(b)) highest = std::max(highest, row["user_seq"].get<qint64>());
    EXPECT_EQ(runTask(b.db->readKv(b.userId(), AgentMemorySyncService::cursorKey)), QString::number(highest));

    // Still blocked: the row is tried again and reported, and no row is fetched again.
    remote->rowsFetched = 0;
    r = runTask(memory.pull());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failed, 1);
    EXPECT_EQ(r.applied, 0);
    EXPECT_EQ(remote->rowsFetched, 0);

    // Once the folder is gone the row applies; the later ones are not written twice.
    ASSERT_TRUE(QDir(blocked).removeRecursively());
    r = runTask(memory.pull());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.applied, 1);
    EXPECT_EQ(r.failed, 0);
    EXPECT_EQ(readFileAt(blocked), "blocked.md");
    r = runTask(memory.pull());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.applied + r.failed, 0);
    EXPECT_EQ(remote->rowsFetched, 0);
}

TEST_F(AgentMemorySyncTest, AnUnsentEditOnADeviceWhoseClockIsBehindIsNotOverwritten) {
    const QString onA = a.userDir("reviewer") + "/plan.md";
    const QString onB = b.userDir("reviewer") + "/plan.md";
    a.use();
    writeFileAt(onA, "v1", at(1));
    ASSERT_TRUE(runTask(a.memory->pushFile("reviewer", "plan.md", "__global__", "user")));
    b.use();
    ASSERT_EQ(runTask(b.memory->pull()).applied, 1);

    // B changes the file and sends it at once.
    writeFileAt(onB, "v2 from b", QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(runTask(b.memory->pushFile("reviewer", "plan.md", "__global__", "user")));
    // Then A, offline and with a clock five minutes behind, edits its copy: the edit is the newer
    // one, but its file is dated before B's change.
    a.use();
    relay->cut();
    writeFileAt(onA, "v3 from a", QDateTime::currentDateTimeUtc().addSecs(-300));
    EXPECT_FALSE(runTask(a.memory->pushFile("reviewer", "plan.md", "__global__", "user")));
    relay->restore();

    // A's pass pulls B's version, keeps its own unsent edit and sends it.
    auto services = std::make_shared<SyncServiceContainer>();
    services->agentMemory = [this] { return a.memory.get(); };
    EXPECT_EQ(runTask(buildSyncDomainAdapters(services).at(SyncDomain::agentMemory)->run()), DomainSyncResult::done(true));
    EXPECT_EQ(readFileAt(onA), "v3 from a");
    EXPECT_EQ(rowsOf(a)["user|__global__|reviewer|plan.md"]["content"], "v3 from a");
    // B takes A's edit, although the row is dated before B's own file.
    b.use();
    EXPECT_EQ(runTask(b.memory->pull()).applied, 1);
    EXPECT_EQ(readFileAt(onB), "v3 from a");
    a.use();
    EXPECT_EQ(runTask(a.memory->pull()).applied, 0);
    EXPECT_EQ(readFileAt(onA), "v3 from a");
}

TEST_F(AgentMemorySyncTest, RowsWhoseNamesLeaveTheAgentMemoryFolderAreRefused) {
    QTemporaryDir outside;
    // An agent folder that is a link to somewhere else.
    QDir().mkpath(QFileInfo(b.userDir("linked")).path());
    ASSERT_TRUE(QFile::link(outside.path(), b.userDir("linked")));
    struct Case {
        const char *scope, *project, *agent, *file;
    };
    const Case hostile[] = {
        {"user", "__global__", "reviewer", "../../x.md"}, {"user", "__global__", "r/..", "x.md"},
        {"user", "__global__", "/tmp", "x.md"},          {"user", "__global__", "reviewer", "/tmp/x.md"},
        {"project", "../..", "reviewer", "x.md"},        {"local", "p1/../..", "reviewer", "x.md"},
        {"user", "__global__", "..", "x.md"},            {"user", "__global__", "reviewer", "sub/x.md"},
        {"user", "__global__", "linked", "x.md"},        {"project", "", "reviewer", "x.md"},
    };
    // The backend takes such names from no client today; an older backend stored them.
    Json rows = Json::array();
    for (const Case &c : hostile)
        rows.push_back(Json{{"user_id", toStd(a.userId())}, {"project_id", c.project}, {"scope", c.scope}, {"agent_type", c.agent},
                            {"file_name", c.file}, {"content", "evil"}, {"mtime", "2026-03-01T10:00:00Z"}, {"deleted", false}});
    EXPECT_THROW(runTask(a.client->from("cc_agent_memory_files").insert(rows).execute()), BackendException);
    rows.push_back(Json{{"user_id", toStd(a.userId())}, {"project_id", "__global__"}, {"scope", "user"}, {"agent_type", "reviewer"},
                        {"file_name", "ok.md"}, {"content", "fine"}, {"mtime", "2026-03-01T10:00:00Z"}, {"deleted", false}});
    plantRows(QStringLiteral("cc_agent_memory_files"), rows);

    b.use();
    const FileSyncPullResult r = runTask(b.memory->pull());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.applied, 1);
    EXPECT_EQ(readFileAt(b.userDir("reviewer") + "/ok.md"), "fine");
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
    EXPECT_FALSE(QFile::exists("/tmp/x.md") && readFileAt("/tmp/x.md") == "evil");
    QStringList written;
    for (QDirIterator it(b.folder.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        if (QFileInfo(it.next()).fileName() == QLatin1String("x.md")) written << it.filePath();
    EXPECT_TRUE(written.isEmpty()) << written.join(", ").toStdString();
}

TEST_F(AgentMemorySyncTest, NoOtherUserReadsOrWritesTheRows) {
    const QString file = a.userDir("reviewer") + "/secret.md";
    writeFileAt(file, "mine", at(3));
    EXPECT_TRUE(runTask(a.memory->pushFile("reviewer", "secret.md", "__global__", "user")));

    MemoryDevice other;
    other.start(config.url, config.publishableKey, uniqueEmail("agent-memory-other"), true);
    const std::string owner = toStd(a.userId());
    EXPECT_EQ(runTask(other.client->from("cc_agent_memory_files").select("*").eq("user_id", owner).execute()), Json::array());
    const Json forged{{"user_id", owner},      {"project_id", "__global__"}, {"scope", "user"}, {"agent_type", "reviewer"},
                      {"file_name", "secret.md"}, {"content", "forged"},       {"mtime", "2030-01-01T00:00:00Z"}};
    EXPECT_THROW(runTask(other.client->from("cc_agent_memory_files").upsert(forged).execute()), BackendException);
    // Refused or matching nothing: either way the row stays as it was.
    try {
        runTask(other.client->from("cc_agent_memory_files").update(Json{{"content", "forged"}}).eq("user_id", owner).execute());
    } catch (const BackendException &) {
    }
    try {
        runTask(other.client->from("cc_agent_memory_files").remove().eq("user_id", owner).execute());
    } catch (const BackendException &) {
    }
    const std::map<QString, Json> rows = rowsOf(a);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.begin()->second["content"], "mine");
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
