// Memory notes between two devices of one user against the real local backend: the later
// version wins (the modification times decide only for a note a device holds no version of),
// deletions travel as soft deletes, a note holding a credential never
// reaches the backend, failed uploads wait in the outbox, rows naming anything but a plain note
// of the user's own tree are refused, the first sync pushes every local note once, and the
// community notes are reinstalled when their published version rises.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "memdir/data/memory_local_data_source.h"
#include "memdir/sync/memory_remote_data_source.h"
#include "memdir/sync/memory_sync_registry.h"
#include "memdir/sync/memory_sync_service.h"
#include "services/sync/application/sync_domain_adapters.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "utils/atomic_file.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

// Only the first bar separates the parts, so "p|a|b" gives project "p" and slug "a|b", and a bar
// with nothing on one side gives no row. A project id that itself holds a bar needs the JSON array
// form: written with bars, "p|q" and "a" would read back as "p" and "q|a".
TEST(MemorySyncRowIds, DecodeReadsTheStructuredAndTheOlderBarForm) {
    const struct {
        const char *id;
        std::optional<std::pair<QString, QString>> expected;
    } cases[] = {
        {"p|a", std::pair<QString, QString>{"p", "a"}},
        {"p|a|b", std::pair<QString, QString>{"p", "a|b"}},
        {"abc|", std::nullopt},
        {"|x", std::nullopt},
        {"nobar", std::nullopt},
        // The structured form names the parts whatever they hold.
        {R"(["p","a|b"])", std::pair<QString, QString>{"p", "a|b"}},
        {R"(["p|q","a"])", std::pair<QString, QString>{"p|q", "a"}},
        {R"(["p"])", std::nullopt},
        {R"(["p",""])", std::nullopt},
    };
    // The ASSERT on has_value comes first, so inside the if both the decoded row and the expected
    // pair are known to be present before either is read.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        const auto row = MemorySyncService::decodeRowId(QString::fromLatin1(c.id));
        ASSERT_EQ(row.has_value(), c.expected.has_value());
        if (row) {
            EXPECT_EQ(row->projectId, c.expected->first);
            EXPECT_EQ(row->slug, c.expected->second);
            // An id carries names only, so the deleted flag of a decoded row stays at false.
            EXPECT_FALSE(row->deleted);
        }
    }
}

// Project ids and slugs become path components, so either kind of slash, a colon, a line break,
// the two dot names and the empty name are refused. A dot or a space inside a name is fine, and so
// are letters outside ASCII, which is why the strings are read as UTF-8.
TEST(MemorySyncRowIds, OnlyPlainNamesMayNameAFolderOrFile) {
    for (const char *ok : {"default-sandbox", "p1", "用户偏好", "a.b", "note with spaces"})
        EXPECT_TRUE(MemorySyncService::isPlainName(QString::fromUtf8(ok))) << ok;
    for (const char *bad : {"", ".", "..", "../x", "a/b", "a\\b", "c:x", "a\nb"})
        EXPECT_FALSE(MemorySyncService::isPlainName(QString::fromUtf8(bad))) << bad;
    // The length is limited too: 201 otherwise harmless characters are refused.
    EXPECT_FALSE(MemorySyncService::isPlainName(QString(201, u'a')));
}

TEST(MemorySyncRemoteRows, ParseKeepsRowsWithATimeAndASlug) {
    // Nulls fall back instead of dropping the row: the project becomes "default-sandbox", the
    // content empty and deleted false. The sequence number arrives as the real 7.0 and is read as
    // the integer 7.
    const auto row = SupabaseMemoryRemoteDataSource::parseRow(
        Json{{"slug", "s"}, {"project_id", nullptr}, {"content", nullptr}, {"mtime", "2026-03-01T10:00:00Z"},
             {"deleted", nullptr}, {"user_seq", 7.0}});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->projectId, "default-sandbox");
    EXPECT_EQ(row->content, "");
    EXPECT_FALSE(row->deleted);
    EXPECT_EQ(row->userSeq, 7);
    EXPECT_EQ(row->mtime, QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC));
    // Slug and time have no fallback. Text that is no date, a time given as a number and a slug
    // given as a number each drop the whole row.
    EXPECT_FALSE(SupabaseMemoryRemoteDataSource::parseRow(Json{{"slug", "s"}, {"mtime", "yesterday"}}));
    EXPECT_FALSE(SupabaseMemoryRemoteDataSource::parseRow(Json{{"slug", "s"}, {"mtime", 12}}));
    EXPECT_FALSE(SupabaseMemoryRemoteDataSource::parseRow(Json{{"slug", 3}, {"mtime", "2026-03-01T10:00:00Z"}}));

    // The type is matched without regard to surrounding spaces or case, so " Feedback " is
    // feedback. The scope comes from the parser, since the row names none. An unknown type such as
    // "gossip" drops the entry rather than falling back to some default.
    const auto entry = SupabaseCommunityMemoryRemoteDataSource::parseEntry(
        Json{{"slug", "c"}, {"type", " Feedback "}, {"description", nullptr}, {"body", "b"}, {"mtime", "2026-03-01T10:00:00Z"}});
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, MemoryType::feedback);
    EXPECT_EQ(entry->scope, MemoryScope::community);
    EXPECT_FALSE(SupabaseCommunityMemoryRemoteDataSource::parseEntry(
        Json{{"slug", "c"}, {"type", "gossip"}, {"mtime", "2026-03-01T10:00:00Z"}}));
}

#ifdef TL_TEST_HAS_BACKEND
namespace {

// Only the slug is filled in. The hook test writes the note's file first and then reports it by
// name.
MemoryEntry noteNamed(const QString &slug) {
    MemoryEntry e;
    e.slug = slug;
    return e;
}

// The token is put together at run time, 4 + 36 = 40 characters, so it never stands whole in this
// source.
QString githubToken() { return QStringLiteral("ghp_") + QString(36, u'a'); }

// One simulated device: it adds the note store and the sync service to the folder, database and
// client of SyncDevice. The app-data root is one setting for the whole process, so a test has to
// call use() each time it turns to the other device. Otherwise one device's service would work in
// the other's folder.
struct MemoryDevice : SyncDevice {
    std::shared_ptr<MemoryLocalDataSource> store;
    std::unique_ptr<MemorySyncService> sync;

    /// The sandbox and memory paths of this device resolve in its own app-data folder.
    void use() const { FileToolsSandbox::setAppDataRootForTesting(folder.path()); }
    // Call this after start(), because the service is built on the device's database and client.
    // use() runs first so that paths resolved during construction already belong to this device.
    // The factory lambda makes a store for whichever project a note names and captures this, so
    // the device must not move while the service lives.
    void startMemory(BackendClient *publisher) {
        use();
        store = std::make_shared<MemoryLocalDataSource>(userId(), QStringLiteral("default-sandbox"),
                                                        [] { return std::optional<DeviceIdentity>(); });
        sync = std::make_unique<MemorySyncService>(
            userId(), db.get(), std::make_shared<SupabaseMemoryRemoteDataSource>(client.get()), store,
            [this](const QString &p) {
                return std::make_shared<MemoryLocalDataSource>(userId(), p, [] { return std::optional<DeviceIdentity>(); });
            },
            std::make_shared<SupabaseCommunityMemoryRemoteDataSource>(client.get()));
        Q_UNUSED(publisher);
    }
    // Built from the device's own folder and not from the sandbox root, so a test can look at
    // either device's files whichever one is in use.
    QString memoryDir(const QString &projectId) const { return folder.filePath("user_" + userId() + "/projects/" + projectId + "/memory"); }
    QString notePath(const QString &projectId, const QString &slug) const { return memoryDir(projectId) + "/" + slug + ".md"; }
    void write(const QString &projectId, const QString &slug, const QByteArray &text, const QDateTime &mtime) const {
        QDir().mkpath(memoryDir(projectId));
        QFile f(notePath(projectId, slug));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        // The bytes must be on disk before the time is set. Data still buffered would be written
        // on close and move the modification time to now, and the comparisons between devices
        // would lose their fixed times.
        f.flush();
        f.setFileTime(mtime, QFileDevice::FileModificationTime);
    }
    // A missing file gives a marker text, so a comparison can tell it from a note that exists but
    // is empty.
    QByteArray read(const QString &projectId, const QString &slug) const {
        QFile f(notePath(projectId, slug));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    int pending() const { return int(runTask(db->readPendingForKinds(userId(), {MemorySyncService::pendingKind})).size()); }
    // The service works on raw pointers to the database and client of the base class. This body
    // runs before the base is destroyed, so the service goes while both still exist.
    ~MemoryDevice() {
        sync.reset();
        store.reset();
    }
};

// Two devices of one user, signed in with the same email. Device a talks to the backend through
// the relay and b directly, so relay->cut() takes a offline while b goes on working.
class MemorySyncTest : public BackendSuite {
protected:
    static void SetUpTestSuite() {
        // The base set-up has to come first, since the lines below read the data folder and the
        // backend address from it.
        BackendSuite::SetUpTestSuite();
        const auto keys = parseJson(readFileBytes(dataDir->filePath("backend/keys.json")).value_or(QByteArray()));
        serviceConfig = BackendConfig{config.url, keys ? jsonString(*keys, "service_key") : QString()};
    }
    void SetUp() override {
        // The relay must exist before a starts, because a is given the relay's address in place of
        // the backend's.
        relay = std::make_unique<TcpRelay>(QUrl(config.url));
        publisher = std::make_unique<BackendClient>(serviceConfig, QString());
        const QString email = uniqueEmail("memory");
        a.start(relay->url(), config.publishableKey, email, true);
        b.start(config.url, config.publishableKey, email, false);
        a.startMemory(publisher.get());
        b.startMemory(publisher.get());
    }
    // The override outlives the fixture unless it is cleared, and later tests in the same process
    // would resolve their paths in this test's folder.
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    // Fixed times within one hour, so the minute alone gives the order: at(10) is 10:10 UTC and
    // earlier than at(30).
    static QDateTime at(int minute) { return QDateTime(QDate(2026, 3, 1), QTime(10, minute), Qt::UTC); }
    /// The user's rows as the backend holds them.
    Json remoteRows(MemoryDevice &d) {
        // Soft-deleted rows are included, so callers that want live notes must look at the deleted
        // flag. The query goes through the given device's client and, for a, needs the relay to be
        // up.
        return runTask(d.client->from("cc_user_memories").select("*").eq("user_id", toStd(d.userId())).execute());
    }
    // Reads every file in the backend's folder, so a search covers whatever the backend put on
    // disk and not just the notes table.
    static QByteArray backendBytes() {
        QByteArray all;
        QDirIterator it(dataDir->filePath("backend"), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) all += readFileBytes(it.next()).value_or(QByteArray());
        return all;
    }
    // Replaces the published set: the old rows go first, so a note left out of the new rows is no
    // longer published. The version is written last, so a device that sees the new number finds
    // the matching rows already in place.
    void publishCommunity(const Json &rows, qint64 version) {
        runTask(publisher->from("cc_community_memories").remove().neq("slug", "").execute());
        if (!rows.empty()) runTask(publisher->from("cc_community_memories").upsert(rows).execute());
        runTask(publisher->from("cc_community_memory_version").upsert(Json{{"id", 1}, {"version", version}}).execute());
    }

    static inline BackendConfig serviceConfig;
    std::unique_ptr<TcpRelay> relay;
    std::unique_ptr<BackendClient> publisher;
    MemoryDevice a, b;
};

TEST_F(MemorySyncTest, TheLaterModificationTimeWinsBetweenDevices) {
    a.use();
    a.write("p1", "alpha", "---\nname: alpha\ndescription: first\ntype: user\n---\nfrom a\n", at(10));
    EXPECT_TRUE(runTask(a.sync->pushFile("p1", "alpha")));
    EXPECT_TRUE(runTask(a.sync->pushFile("p1", "missing")));  // nothing to send

    b.use();
    MemorySyncPullResult r = runTask(b.sync->pull());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.applied, 1);
    EXPECT_TRUE(b.read("p1", "alpha").contains("from a"));
    EXPECT_EQ(QFileInfo(b.notePath("p1", "alpha")).lastModified().toUTC(), at(10));
    // The pulled note is in the project's index at once.
    QFile index(b.memoryDir("p1") + "/MEMORY.md");
    ASSERT_TRUE(index.open(QIODevice::ReadOnly));
    EXPECT_TRUE(index.readAll().contains("alpha"));
    // The same row again changes nothing: the file already has the row's time.
    runTask(b.db->writeKv(b.userId(), MemorySyncService::cursorKey, "0"));
    EXPECT_EQ(runTask(b.sync->pull()).applied, 0);

    // B edited later; A's older state does not overwrite it, B's newer one reaches A.
    b.write("p1", "alpha", "from b", at(30));
    a.use();
    a.write("p1", "alpha", "older a", at(20));
    EXPECT_TRUE(runTask(a.sync->pushFile("p1", "alpha")));
    b.use();
    EXPECT_EQ(runTask(b.sync->pull()).applied, 0);
    EXPECT_EQ(b.read("p1", "alpha"), "from b");
    EXPECT_TRUE(runTask(b.sync->pushFile("p1", "alpha")));
    a.use();
    EXPECT_EQ(runTask(a.sync->pull()).applied, 1);
    EXPECT_EQ(a.read("p1", "alpha"), "from b");

    // A deletion travels as a soft delete and removes the older copy.
    EXPECT_TRUE(runTask(a.sync->deleteFile("p1", "alpha")));
    QFile::remove(a.notePath("p1", "alpha"));
    b.use();
    EXPECT_EQ(runTask(b.sync->pull()).applied, 1);
    EXPECT_FALSE(QFile::exists(b.notePath("p1", "alpha")));

    // A remote delete older than a local edit leaves the file; its next push revives the row.
    a.use();
    // The time lies an hour ahead so that this edit is certainly later than the deletion B sends
    // next.
    a.write("p1", "beta", "kept", QDateTime::currentDateTimeUtc().addSecs(3600));
    b.use();
    // B never held this note, and the deletion still counts as sent.
    EXPECT_TRUE(runTask(b.sync->deleteFile("p1", "beta")));
    a.use();
    EXPECT_EQ(runTask(a.sync->pull()).applied, 0);
    EXPECT_EQ(a.read("p1", "beta"), "kept");
    EXPECT_TRUE(runTask(a.sync->pushFile("p1", "beta")));
    for (const Json &row : remoteRows(a))
        if (row["slug"] == "beta") {
            EXPECT_FALSE(row["deleted"].get<bool>());
        }
}

TEST_F(MemorySyncTest, ANoteDeletedOfflineComesBackWithTheEditTheOtherDeviceMadeMeanwhile) {
    a.use();
    a.write("p1", "gamma", "first", at(1));
    ASSERT_TRUE(runTask(a.sync->pushFile("p1", "gamma")));
    b.use();
    ASSERT_EQ(runTask(b.sync->pull()).applied, 1);

    relay->cut();
    a.use();
    QFile::remove(a.notePath("p1", "gamma"));
    // False means the deletion did not reach the backend. It waits in A's outbox while B, which
    // does not use the relay, pushes its edit.
    EXPECT_FALSE(runTask(a.sync->deleteFile("p1", "gamma")));
    b.use();
    b.write("p1", "gamma", "edited on b", QDateTime::currentDateTimeUtc());
    ASSERT_TRUE(runTask(b.sync->pushFile("p1", "gamma")));
    relay->restore();

    // The waiting deletion was made against the first version: it does not take B's edit away.
    a.use();
    // The order matters: the outbox is drained before the pull, so the stale deletion meets B's
    // newer version on the backend first. The pull then brings the file back to A, and the outbox
    // is empty because the outdated deletion is not kept for another try.
    runTask(a.sync->drainPending());
    EXPECT_EQ(runTask(a.sync->pull()).applied, 1);
    EXPECT_EQ(a.read("p1", "gamma"), "edited on b");
    EXPECT_EQ(a.pending(), 0);
    b.use();
    EXPECT_TRUE(runTask(b.sync->pull()).ok);
    EXPECT_EQ(b.read("p1", "gamma"), "edited on b");

    // Deleting the version it now holds goes through on both.
    a.use();
    QFile::remove(a.notePath("p1", "gamma"));
    // The pull gave A the version B wrote, so this deletion is made against the current state and
    // is accepted, unlike the earlier one.
    EXPECT_TRUE(runTask(a.sync->deleteFile("p1", "gamma")));
    b.use();
    EXPECT_EQ(runTask(b.sync->pull()).applied, 1);
    EXPECT_FALSE(QFile::exists(b.notePath("p1", "gamma")));
}

TEST_F(MemorySyncTest, ANoteHoldingATokenNeverLeavesTheDevice) {
    a.use();
    a.write("p1", "creds", QByteArray("deploy with ") + githubToken().toUtf8() + "\n", at(5));
    a.write("p1", "plain", "nothing secret", at(5));
    // The push reports success although nothing was sent. Reported as a failure, the note would
    // wait in the outbox and be tried again on each drain.
    EXPECT_TRUE(runTask(a.sync->pushFile("p1", "creds")));  // withheld, counted as done
    EXPECT_EQ(a.pending(), 0);
    // Nor through the outbox, nor through the first-sync push of every note.
    runTask(a.db->enqueue(PendingOpsCompanion::insert(a.userId(), MemorySyncService::pendingKind, "p1|creds", "{}",
                                                      QDateTime::currentDateTimeUtc()),
                          true));
    // The withheld note counts as handled, so its entry leaves the outbox.
    EXPECT_EQ(runTask(a.sync->drainPending()), 1);
    EXPECT_EQ(a.pending(), 0);
    // Both notes are counted, the withheld one too, while the rows below show that only "plain"
    // arrived.
    EXPECT_EQ(runTask(a.sync->rePushAll()), 2);

    QStringList slugs;
    for (const Json &row : remoteRows(a)) slugs << fromStd(row["slug"].get<std::string>());
    EXPECT_EQ(slugs, QStringList{"plain"});
    EXPECT_FALSE(backendBytes().contains(githubToken().toUtf8()));
}

TEST_F(MemorySyncTest, FailedUploadsWaitInTheOutboxAndSendTheNoteAsItIsWhenDrained) {
    a.use();
    relay->cut();
    a.write("p2", "style", "v1", at(1));
    EXPECT_FALSE(runTask(a.sync->pushFile("p2", "style")));
    EXPECT_FALSE(runTask(a.sync->pushFile("p2", "style")));  // coalesced
    EXPECT_FALSE(runTask(a.sync->deleteFile("p2", "gone")));
    // Two failed pushes of "style" share one entry and the deletion of "gone" is the other, so two
    // wait and not three.
    EXPECT_EQ(a.pending(), 2);
    // A drain without a connection handles nothing and keeps the entries for the next one.
    EXPECT_EQ(runTask(a.sync->drainPending()), 0);
    EXPECT_FALSE(runTask(a.sync->pull()).ok);
    // The edit comes after the failed pushes. An outbox entry names the note and does not hold its
    // text, so the drain sends "v2" and "v1" never reaches B.
    a.write("p2", "style", "v2", at(2));
    relay->restore();
    EXPECT_EQ(runTask(a.sync->drainPending()), 2);
    EXPECT_EQ(a.pending(), 0);
    b.use();
    // Only "style" counts. The deletion of "gone" changes nothing on B, which has no such file.
    EXPECT_EQ(runTask(b.sync->pull()).applied, 1);
    EXPECT_EQ(b.read("p2", "style"), "v2");
}

TEST_F(MemorySyncTest, RowsThatWouldLeaveTheUsersTreeAreRefused) {
    b.use();
    QTemporaryDir outside;
    // A project folder whose memory folder is a link to somewhere else.
    QDir().mkpath(b.folder.filePath("user_" + b.userId() + "/projects/linked"));
    // Both names in the path "linked" and "x" are plain, so a check of names alone would let the
    // row through. The link still leads out of the user's tree, which is why the real location
    // matters as well.
    ASSERT_TRUE(QFile::link(outside.path(), b.folder.filePath("user_" + b.userId() + "/projects/linked/memory")));
    // The pairs cover parent folders and slashes in either part, the index file's own name MEMORY,
    // and the linked folder.
    const std::pair<const char *, const char *> hostile[] = {
        {"..", "escape"}, {"../..", "escape"}, {"p3", "../escape"}, {"a/b", "x"}, {"p3", "MEMORY"}, {"linked", "x"}, {"p3", "sub/x"},
    };
    Json rows = Json::array();
    for (const auto &[project, slug] : hostile)
        rows.push_back(Json{{"user_id", toStd(b.userId())}, {"project_id", project}, {"slug", slug}, {"content", "evil"},
                            {"mtime", "2026-03-01T10:00:00Z"}, {"deleted", false}});
    rows.push_back(Json{{"user_id", toStd(b.userId())}, {"project_id", "p3"}, {"slug", "fine"}, {"content", "fine"},
                        {"mtime", "2026-03-01T10:00:00Z"}, {"deleted", false}});
    // The backend takes such names from no client today; an older backend stored them.
    EXPECT_THROW(runTask(b.client->from("cc_user_memories").upsert(rows[0]).execute()), BackendException);
    // plantRows gets the rows in where the client's upsert was just refused, so the device's own
    // checks are what is tested here.
    plantRows(QStringLiteral("cc_user_memories"), rows);

    const MemorySyncPullResult r = runTask(b.sync->pull());
    EXPECT_TRUE(r.ok);
    // Eight rows arrive, seven are refused and one is applied. A refused row neither fails the
    // pull nor holds back the good row behind it.
    EXPECT_EQ(r.applied, 1);
    EXPECT_EQ(b.read("p3", "fine"), "fine");
    EXPECT_TRUE(QDir(outside.path()).isEmpty());
    // The iterator does not follow links to folders, so the linked target needed its own check
    // above. This walk looks for a refused note written somewhere else inside the device's folder.
    QDirIterator it(b.folder.path(), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.fileName().endsWith(".md") && f.open(QIODevice::ReadOnly)) {
            EXPECT_NE(f.readAll(), "evil") << f.fileName().toStdString();
        }
    }
    // The refused rows still move the cursor: they are not fetched again.
    EXPECT_TRUE(runTask(b.db->readKv(b.userId(), MemorySyncService::cursorKey)).has_value());
    EXPECT_EQ(runTask(b.sync->pull()).applied, 0);
}

TEST_F(MemorySyncTest, TheFirstSyncResetsTheCursorAndPushesEveryLocalNoteOnce) {
    a.use();
    a.write("p1", "one", "1", at(1));
    a.write("p2", "two", "2", at(2));
    // The index file and the text file below must not be pushed: the first shares the .md ending
    // with real notes, the second shares only their folder.
    a.write("p2", "MEMORY", "- index", at(2));
    QFile other(a.memoryDir("p2") + "/notes.txt");
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("not a note");
    other.close();
    // A cursor left at 99 would let later pulls skip every row numbered up to 99, so the first
    // sync has to set it back to "0".
    runTask(a.db->writeKv(a.userId(), MemorySyncService::cursorKey, "99"));
    runTask(a.sync->ensureMigrated());
    EXPECT_EQ(runTask(a.db->readKv(a.userId(), MemorySyncService::schemaKey)), QString("2"));
    EXPECT_EQ(runTask(a.db->readKv(a.userId(), MemorySyncService::cursorKey)), QString("0"));
    QStringList slugs;
    for (const Json &row : remoteRows(a)) slugs << fromStd(row["project_id"].get<std::string>() + "/" + row["slug"].get<std::string>());
    // The query asks for no order, so the names are sorted before they are compared.
    slugs.sort();
    EXPECT_EQ(slugs, (QStringList{"p1/one", "p2/two"}));
    // Done once: a later note waits for its own push.
    a.write("p1", "three", "3", at(3));
    // The stored schema value makes the second call do nothing, so the backend still has two rows
    // although three notes lie on disk.
    runTask(a.sync->ensureMigrated());
    EXPECT_EQ(remoteRows(a).size(), 2u);
}

TEST_F(MemorySyncTest, CommunityNotesAreReinstalledWhenTheVersionRises) {
    a.use();
    const QString community = FileToolsSandbox::communityMemoryPath();
    EXPECT_EQ(runTask(a.sync->pullCommunity()), 0);  // nothing published
    // Of four published rows two are installed: "bad" has an unknown type, and "../up" would land
    // beside the community folder instead of in it.
    publishCommunity(Json::array({Json{{"slug", "tabs"}, {"type", "feedback"}, {"description", "d1"}, {"body", "use tabs"}, {"mtime", "2026-03-01T10:00:00Z"}},
                                  Json{{"slug", "old"}, {"type", "user"}, {"description", "d2"}, {"body", "old"}, {"mtime", "2026-03-01T09:00:00Z"}},
                                  Json{{"slug", "bad"}, {"type", "gossip"}, {"body", "x"}, {"mtime", "2026-03-01T09:00:00Z"}},
                                  Json{{"slug", "../up"}, {"type", "user"}, {"body", "x"}, {"mtime", "2026-03-01T09:00:00Z"}}}),
                     1);
    EXPECT_EQ(runTask(a.sync->pullCommunity()), 2);
    EXPECT_TRUE(QFile::exists(community + "/tabs.md"));
    EXPECT_TRUE(QFile::exists(community + "/old.md"));
    EXPECT_FALSE(QFile::exists(community + "/bad.md"));
    EXPECT_FALSE(QFile::exists(QFileInfo(community).absolutePath() + "/up.md"));
    // The installed version is kept under the shared scope and not under the user's id, as the
    // community folder is not tied to one user's notes.
    EXPECT_EQ(runTask(a.db->readKv(MemorySyncService::sharedScope, MemorySyncService::communityVersionKey)), QString("1"));
    EXPECT_EQ(runTask(a.sync->pullCommunity()), 0);  // same version: nothing read

    // "tabs" changes, "new" is added and "old" is left out. The reinstall writes two notes and
    // also removes the file of the one no longer published.
    publishCommunity(Json::array({Json{{"slug", "tabs"}, {"type", "feedback"}, {"description", "d1"}, {"body", "use spaces"}, {"mtime", "2026-03-02T10:00:00Z"}},
                                  Json{{"slug", "new"}, {"type", "reference"}, {"description", "d3"}, {"body", "new"}, {"mtime", "2026-03-02T09:00:00Z"}}}),
                     2);
    EXPECT_EQ(runTask(a.sync->pullCommunity()), 2);
    EXPECT_FALSE(QFile::exists(community + "/old.md"));
    EXPECT_TRUE(QFile::exists(community + "/new.md"));
    QFile tabs(community + "/tabs.md");
    ASSERT_TRUE(tabs.open(QIODevice::ReadOnly));
    EXPECT_TRUE(tabs.readAll().contains("use spaces"));
}

TEST_F(MemorySyncTest, TheMemoryDomainPassAndTheServiceHookGoThroughTheRegistry) {
    a.use();
    auto registry = std::make_shared<MemorySyncRegistry>(a.userId(), a.client.get(), [this](const QString &p) {
        return std::make_shared<MemoryLocalDataSource>(a.userId(), p, [] { return std::optional<DeviceIdentity>(); });
    });
    // The hook is taken before the registry is attached and used again afterwards, so it must find
    // the service at the time of each call and not when it is made.
    const std::shared_ptr<MemorySyncHook> hook = registry->hookFor("p1");
    a.write("p1", "early", "before sync", at(1));
    runTask(hook->onSaved(noteNamed("early"), "p1"));  // not attached: stays local
    EXPECT_TRUE(remoteRows(a).empty());
    EXPECT_FALSE(registry->service("p1"));

    auto services = std::make_shared<SyncServiceContainer>();
    bool otherAsked = false;
    // This handler has to be in place before attach(), which puts the registry in front of it:
    // memory gets the registry's runner, and other domains are passed on to the handler that was
    // there.
    services->external = [&otherAsked](SyncDomain d) -> std::optional<DomainRunner> {
        otherAsked = otherAsked || d == SyncDomain::friendChat;
        return std::nullopt;
    };
    registry->attach(a.db.get(), services);
    EXPECT_FALSE(services->external(SyncDomain::friendChat));  // other domains keep their runs
    EXPECT_TRUE(otherAsked);
    const std::optional<DomainRunner> run = services->external(SyncDomain::memory);
    ASSERT_TRUE(run);
    // The first pass migrates: the note written before sync is pushed with every other.
    const DomainSyncResult result = runTask((*run)());
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(remoteRows(a).size(), 1u);

    a.write("p1", "later", "after", at(2));
    runTask(hook->onSaved(noteNamed("later"), "p1"));
    // The forgotten note stays on the backend as a soft-deleted row, so the loop below counts live
    // rows only.
    runTask(hook->onForgotten("early", "p1"));
    QStringList live;
    for (const Json &row : remoteRows(a))
        if (!row["deleted"].get<bool>()) live << fromStd(row["slug"].get<std::string>());
    EXPECT_EQ(live, QStringList{"later"});

    relay->cut();
    // A lost connection comes back as a failed result with a reason and is not thrown out of the
    // runner.
    EXPECT_EQ(runTask((*run)()), DomainSyncResult::done(false, QStringLiteral("pull failed")));
    relay->restore();
    registry->detach();
    // After detach() the memory domain has no runner again, although the container itself lives
    // on.
    EXPECT_FALSE(services->external(SyncDomain::memory));
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
