// Chat-session sync against the real local backend: uploads with the outbox and the flush
// timer, and the pull's merge rules, including local lines the backend's copy lacks.
#include <gtest/gtest.h>

#include <functional>

#include <QRandomGenerator>
#include <QTemporaryDir>


#include "services/supabase/backend_client.h"
#include "services/supabase/embedded_backend.h"
#include "services/sync/application/session_sync_service.h"
#include "services/sync/data/session_body_codec.h"
#include "services/sync/data/session_remote_data_source.h"
#include "services/sync/session_store/local_database_session_metadata_cache.h"
#include "services/sync/local_database.h"
#include "services/sync/session_test_support.h"
#include "support/backend_suite.h"
#include "support/coro_test.h"
#include "support/held_database_worker.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

/// A remote that fails every call (a backend that cannot be reached).
class FailingRemote : public SessionRemoteDataSource {
public:
    QCoro::Task<void> upsert(RemoteSessionRow, QString) override {
        throw StateError("offline");
        co_return;
    }
    QCoro::Task<std::optional<WrittenSessionVersion>> writeIfAt(RemoteSessionRow, QString, std::optional<qint64>) override {
        throw StateError("offline");
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<RemoteSessionRow>> fetch(QString, QString) override {
        throw StateError("offline");
        co_return std::nullopt;
    }
    QCoro::Task<std::vector<RemoteSessionRow>> pullSinceSeq(qint64, QString) override {
        throw StateError("offline");
        co_return {};
    }
    QCoro::Task<PulledSessionRows> pullBetween(qint64, qint64, QString, int) override {
        throw StateError("offline");
        co_return {};
    }
    QCoro::Task<PulledSessionRows> pullNewest(qint64, QString, int) override {
        throw StateError("offline");
        co_return {};
    }
    QCoro::Task<qint64> seqAtOrBefore(QDateTime, QString) override {
        throw StateError("offline");
        co_return 0;
    }
};

class SessionSyncTest : public test::BackendSuite {
protected:

    void SetUp() override {
        static int n = 0;
        client = std::make_unique<BackendClient>(config, QString());
        userId = runTask(client->signUp(QStringLiteral("sync%1-%2@example.test").arg(QCoreApplication::applicationPid()).arg(++n),
                                        "pw-session-sync"))
                     .user.id;
        remote = std::make_shared<SupabaseSessionRemoteDataSource>(*client);
        db = LocalDatabase::atPath(fx.root.filePath("local.db"), userId);
        cache = std::make_shared<LocalDatabaseSessionMetadataCache>(db.get(), userId);
        store = fx.store(cache, userId);
        service = makeService();
    }

    std::unique_ptr<SessionSyncService> makeService(std::function<bool(const QString &)> localOnly = {},
                                                    std::chrono::milliseconds interval = std::chrono::seconds(600)) {
        return std::make_unique<SessionSyncService>(db.get(), store.get(), remote, userId, std::move(localOnly), interval);
    }

    QString file(const QString &project, const QString &sessionId) const {
        return fx.root.path() + "/user_" + userId + "/projects/" + project + "/sessions/" + sessionId + ".jsonl";
    }
    /// What another device uploaded: a row written straight to the backend.
    void remoteRow(const QString &sessionId, const QString &body, const QDateTime &mtime,
                   std::optional<QString> project = std::nullopt, bool deleted = false, qint64 lines = -1) {
        RemoteSessionRow row;
        row.sessionId = sessionId;
        row.deviceId = "other-device";
        row.body = body;
        row.lineCount = lines >= 0 ? lines : body.count(u'\n');
        row.byteSize = body.toUtf8().size();
        row.mtime = mtime;
        row.projectId = std::move(project);
        row.deleted = deleted;
        runTask(remote->upsert(row, userId));
    }
    /// A row as stored before the backend dated every write itself (the service role's writes
    /// keep the time they give).
    void dateRow(const QString &sessionId, const char *iso) {
        BackendClient service(serviceKeyConfig(), QString());
        QueryBuilder query = service.from("cc_chat_sessions");
        query.update(Json{{"mtime", iso}}).eq("session_id", sessionId);
        runTask(query.execute());
    }
    void rawRow(Json row) {
        row["user_id"] = userId;
        QueryBuilder query = client->from("cc_chat_sessions");
        query.insert(row);
        runTask(query.execute());
    }
    Json backendRow(const QString &sessionId) {
        QueryBuilder query = client->from("cc_chat_sessions");
        query.select().eq("session_id", sessionId);
        const Json rows = runTask(query.execute());
        return rows.empty() ? Json() : rows[0];
    }
    QList<PendingOp> pendingOps() { return runTask(db->readPendingForKinds(userId, QStringList{OutboxKind::chatSessionPush})); }
    std::optional<QString> kv(const QString &key) { return runTask(db->readKv(userId, key)); }
    static QString transcript(std::initializer_list<QString> texts) {
        QString out;
        int second = 0;
        for (const QString &t : texts) out += userMsg(t, ++second)->toJsonLine() + '\n';
        return out;
    }
    static QDateTime time(const char *iso) { return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs); }
    /// `count` sessions on the backend, one prompt each ("question i"), each a second newer than
    /// the one before; `adjust` may change a row before it is written. Oldest first.
    struct Seeded {
        QStringList ids, bodies;
    };
    Seeded insertQuestionSessions(int count, const std::function<void(int, Json &)> &adjust = {}) {
        QStringList ids, bodies;
        Json rows = Json::array();
        for (int i = 0; i < count; ++i) {
            ids << newSessionId();
            const QString body = bodies.emplace_back(transcript({QStringLiteral("question %1").arg(i)}));
            Json row{{"user_id", userId.toStdString()}, {"session_id", ids.back().toStdString()},
                     {"body_gz", encodeSessionBody(body).toStdString()}, {"line_count", 1}, {"byte_size", body.toUtf8().size()},
                     {"mtime", QDateTime::fromSecsSinceEpoch(1767225600 + i, Qt::UTC).toString(Qt::ISODate).toStdString()}};
            if (adjust) adjust(i, row);
            rows.push_back(std::move(row));
        }
        // In writes of a size the backend takes within a write's budget (one second) on a busy
        // machine: 500 rows, or 4 MB, took it past that now and then, and the write was refused.
        Json batch = Json::array();
        qsizetype batchBytes = 0;
        auto send = [&] {
            QueryBuilder insert = client->from("cc_chat_sessions");
            insert.insert(std::exchange(batch, Json::array()));
            runTask(insert.execute());
            batchBytes = 0;
        };
        for (Json &row : rows) {
            batchBytes += qsizetype(row["body_gz"].get_ref<const std::string &>().size());
            batch.push_back(std::move(row));
            if (batch.size() == 100 || batchBytes > 1024 * 1024) send();
        }
        if (!batch.empty()) send();
        return {ids, bodies};
    }

    static void setMtime(const QString &path, const QDateTime &t) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(t, QFileDevice::FileModificationTime));
    }

    SessionFixture fx;
    std::unique_ptr<BackendClient> client;
    QString userId;
    std::shared_ptr<SupabaseSessionRemoteDataSource> remote;
    std::unique_ptr<LocalDatabase> db;
    std::shared_ptr<LocalDatabaseSessionMetadataCache> cache;
    std::unique_ptr<SessionStore> store;
    std::unique_ptr<SessionSyncService> service;
};

}  // namespace

TEST_F(SessionSyncTest, MarksCoalesceIntoOneUploadOfTheWholeTranscript) {
    const QString sid = runTask(store->createSession(QStringLiteral("p1")));
    for (int i = 0; i < 10; ++i) {
        runTask(store->appendEntries(sid, {userMsg(QStringLiteral("m%1").arg(i), i)}));
        runTask(service->markDirty(sid));
    }
    EXPECT_TRUE(service->isFlushArmed());
    EXPECT_EQ(pendingOps().size(), 1);
    EXPECT_FALSE(runTask(service->readLastSyncAt()));

    EXPECT_EQ(runTask(service->flushNow()), 1);
    EXPECT_FALSE(service->isFlushArmed());
    EXPECT_TRUE(pendingOps().isEmpty());
    const Json row = backendRow(sid);
    ASSERT_TRUE(row.is_object());
    EXPECT_TRUE(row.at("body_gz").get<std::string>().starts_with("\\x1f8b"));
    EXPECT_EQ(decodeSessionBody(row.at("body_gz")), runTask(store->readRawJsonl(sid)));
    EXPECT_EQ(row.at("line_count"), 11);
    EXPECT_EQ(row.at("project_id"), "p1");
    EXPECT_EQ(row.at("device_id"), Json(runTask(store->deviceId())));
    EXPECT_EQ(row.at("deleted"), false);
    EXPECT_EQ(row.at("title"), "m0");
    // The backend's time of arrival becomes the session's cursor, so the next pull does not bring
    // it back, and the file's date, which orders the list.
    const std::optional<QDateTime> arrived = parseIsoTime(QString::fromStdString(row.at("mtime").get<std::string>()));
    ASSERT_TRUE(arrived);
    EXPECT_EQ(parseIsoTime(kv("durevud.session." + sid).value_or(QString())), arrived);
    EXPECT_EQ(QFileInfo(file("p1", sid)).lastModified().toUTC(), *arrived);
    const auto before = QFileInfo(file("p1", sid)).lastModified();
    EXPECT_EQ(runTask(service->pull()), (SessionPullResult{0, true}));
    EXPECT_EQ(QFileInfo(file("p1", sid)).lastModified(), before);
    EXPECT_TRUE(runTask(service->readLastSyncAt()));

    // An empty transcript goes up as the bare prefix; a deleted one with its body and flag.
    const QString empty = runTask(store->createSession(std::nullopt));
    runTask(service->markDirty(empty));
    runTask(store->deleteSession(sid));
    runTask(service->markDirty(sid));
    EXPECT_EQ(runTask(service->flushNow()), 2);
    EXPECT_EQ(backendRow(empty).at("body_gz"), "\\x");
    EXPECT_EQ(backendRow(sid).at("deleted"), true);
    EXPECT_EQ(runTask(service->flushNow()), 0);
}

TEST_F(SessionSyncTest, AnUploadTeachesADeviceAnHourAheadTheBackendsClockForItsNextWrites) {
    service.reset();
    auto clock = std::make_shared<BackendClock>([] { return QDateTime::currentDateTimeUtc().addSecs(3600); });
    store = fx.store(cache, userId, clock);
    service = makeService();
    const QString sid = runTask(store->createSession(std::nullopt));
    runTask(store->appendEntries(sid, {userMsg("first")}));
    runTask(service->markDirty(sid));
    EXPECT_EQ(runTask(service->flushNow()), 1);
    const std::optional<QDateTime> arrived = parseIsoTime(QString::fromStdString(backendRow(sid).at("mtime").get<std::string>()));
    ASSERT_TRUE(arrived);

    // A write not yet up is dated after that arrival, on the backend's clock, not an hour later.
    runTask(store->appendEntries(sid, {userMsg("second")}));
    const QDateTime dated = QFileInfo(file("default-sandbox", sid)).lastModified().toUTC();
    EXPECT_GE(dated, *arrived);
    EXPECT_LT(arrived->secsTo(dated), 600);
}

TEST_F(SessionSyncTest, MarksSurviveARestartAndFailedUploadsStayQueued) {
    const QString a = newSessionId(), b = newSessionId(), local = runTask(store->createSession(QStringLiteral("mine")));
    runTask(store->appendEntries(a, {userMsg("a")}));
    runTask(store->appendEntries(b, {userMsg("b")}));
    runTask(store->appendEntries(local, {userMsg("private")}));
    {
        auto offline = std::make_unique<SessionSyncService>(db.get(), store.get(), std::make_shared<FailingRemote>(), userId);
        runTask(offline->markDirty(a));
        EXPECT_EQ(runTask(offline->flushNow()), 0);  // failed: the operation stays
        EXPECT_EQ(runTask(offline->drainPendingQueue()), 0);
        // Every write of the store left its mark; none is lost by the failures.
        ASSERT_EQ(pendingOps().size(), 3);
        for (const PendingOp &op : pendingOps()) EXPECT_EQ(op.attempts, 1);
    }
    // A new service restores the surviving marks on its first markDirty.
    auto restarted = makeService([](const QString &project) { return project == QLatin1String("mine"); });
    runTask(restarted->markDirty(b));
    runTask(restarted->markDirty(local));
    EXPECT_EQ(restarted->dirtySessions(), QStringList({a, b, local}));
    EXPECT_EQ(runTask(restarted->flushNow()), 3);
    EXPECT_TRUE(backendRow(a).is_object());
    EXPECT_TRUE(backendRow(b).is_object());
    EXPECT_TRUE(backendRow(local).is_null());  // a project of this device alone is never sent
    EXPECT_TRUE(pendingOps().isEmpty());
}

TEST_F(SessionSyncTest, TheFlushTimerUploadsWithoutBeingAsked) {
    auto quick = makeService({}, std::chrono::milliseconds(50));
    const QString sid = newSessionId();
    runTask(store->appendEntries(sid, {userMsg("timed")}));
    runTask(quick->markDirty(sid));
    EXPECT_TRUE(spinUntil([&] { return pendingOps().isEmpty(); }, 5000));
    EXPECT_TRUE(backendRow(sid).is_object());
}

TEST_F(SessionSyncTest, PullInstallsNewerCopiesAndKeepsTheLocalLinesTheyLack) {
    const QString fresh = newSessionId(), nullProject = newSessionId(), localNewer = newSessionId();
    const QString freshBody = transcript({"from", "far"});
    remoteRow(fresh, freshBody, time("2026-01-01T00:00:00.000Z"), QStringLiteral("p1"));
    rawRow(Json{{"session_id", nullProject.toStdString()}, {"body_gz", encodeSessionBody(transcript({"n"})).toStdString()},
                {"line_count", 1}, {"byte_size", 10}, {"mtime", "2026-01-01T00:00:00Z"}, {"device_id", nullptr}});
    runTask(store->appendEntries(localNewer, {userMsg("local")}));
    setMtime(file("default-sandbox", localNewer), time("2026-03-01T00:00:00.000Z"));
    remoteRow(localNewer, transcript({"older remote"}), time("2026-02-01T00:00:00.000Z"));

    EXPECT_EQ(runTask(service->pull()), (SessionPullResult{3, true}));
    EXPECT_EQ(contentsOf(runTask(store->loadSession(fresh))), QStringList({"from", "far"}));
    // Dated by the backend's time of the row, not the one its device sent.
    EXPECT_EQ(QFileInfo(file("p1", fresh)).lastModified().toUTC(),
              parseIsoTime(QString::fromStdString(backendRow(fresh).at("mtime").get<std::string>())));
    EXPECT_TRUE(QFile::exists(file("default-sandbox", nullProject)));
    // The local line is not in the remote copy: both stay, the remote one first (it reached the
    // backend first), and the merge goes up with the pull.
    EXPECT_EQ(contentsOf(runTask(store->loadSession(localNewer))), QStringList({"older remote", "local"}));
    EXPECT_FALSE(service->dirtySessions().contains(localNewer));
    EXPECT_TRUE(pendingOps().isEmpty());
    const Json up = backendRow(localNewer);
    EXPECT_EQ(up.value("line_count", 0), 2);
    EXPECT_GT(parseIsoTime(*kv("durevud.session." + localNewer)).value_or(QDateTime()), time("2026-02-01T00:00:00.000Z")) << "the push's time";
    const std::optional<QString> seq = kv("durevud.pull_seq");
    ASSERT_TRUE(seq);
    EXPECT_GT(seq->toLongLong(), 0);
    // Nothing new: nothing applied, and an installed copy is not written twice.
    EXPECT_EQ(runTask(service->pull()), (SessionPullResult{0, true}));
    // A later remote change comes through.
    remoteRow(fresh, freshBody + userMsg("away", 3)->toJsonLine() + '\n', time("2026-01-02T00:00:00.000Z"), QStringLiteral("p1"));
    EXPECT_EQ(runTask(service->pull()), (SessionPullResult{1, true}));
    EXPECT_EQ(contentsOf(runTask(store->loadSession(fresh))), QStringList({"from", "far", "away"}));
    EXPECT_FALSE(service->dirtySessions().contains(fresh)) << "a copy that holds all of the local one is not sent back";
}

TEST_F(SessionSyncTest, AFirstPullOfManySessionsShowsThemAPageAtATime) {
    const QStringList ids = insertQuestionSessions(250).ids;
    std::vector<qsizetype> reports;
    std::vector<size_t> listedAtReport;
    QStringList firstReport;
    QObject::connect(service.get(), &SessionSyncService::sessionsPulled, service.get(), [&](const QStringList &pulled) {
        if (reports.empty()) firstReport = pulled;
        reports.push_back(pulled.size());
        listedAtReport.push_back(runTask(cache->list()).size());
    });

    EXPECT_EQ(runTask(service->pull()), (SessionPullResult{250, true}));
    // The list learns of every page as soon as its sessions are stored, not after the last one,
    // and the first page is the newest, the top of the list.
    EXPECT_EQ(reports, (std::vector<qsizetype>{100, 100, 50}));
    ASSERT_EQ(listedAtReport.size(), 3u);
    EXPECT_GE(listedAtReport[0], 100u);
    std::sort(firstReport.begin(), firstReport.end());
    QStringList newest = ids.mid(150);
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(firstReport, newest);
    EXPECT_EQ(runTask(cache->list()).size(), 250u);
    QStringList keys;
    for (const QString &id : ids) keys << "durevud.session." + id;
    EXPECT_EQ(runTask(db->readKvKeys(userId, keys)).size(), 250);
    EXPECT_EQ(contentsOf(runTask(store->loadSession(ids[249]))), QStringList({"question 249"}));
    EXPECT_EQ(runTask(service->pull()), (SessionPullResult{0, true}));
}

TEST_F(SessionSyncTest, AFirstSyncOfMoreRowsThanOneAnswerHoldsBringsEveryRow) {
    // More sessions than the backend answers rows at once, the newest of them with bodies that
    // together pass the bytes it answers at once: the newest page comes back short of what was
    // asked for, and the older rows take more than one answer.
    constexpr int kSessions = 1250, kLarge = 30;
    QByteArray noise(240 * 1024, Qt::Uninitialized);
    QRandomGenerator random(7);
    for (char &c : noise) c = char(random.bounded(256));
    const QString large = QString::fromLatin1(noise.toBase64());
    const QStringList ids = insertQuestionSessions(kSessions, [&](int i, Json &row) {
                                if (i < kSessions - kLarge) return;
                                const QString body = transcript({QStringLiteral("question %1 ").arg(i) + large});
                                row["body_gz"] = encodeSessionBody(body).toStdString();
                                row["byte_size"] = body.toUtf8().size();
                            }).ids;

    EXPECT_EQ(runTask(service->pull()), (SessionPullResult{kSessions, true}));
    EXPECT_EQ(runTask(cache->list()).size(), size_t(kSessions));
    for (const int i : {0, 499, 1000, 1219}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(contentsOf(runTask(store->loadSession(ids[i]))), QStringList({QStringLiteral("question %1").arg(i)}));
    }
    for (const int i : {1220, 1249}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(contentsOf(runTask(store->loadSession(ids[i]))), QStringList({QStringLiteral("question %1 ").arg(i) + large}));
    }
    EXPECT_EQ(runTask(service->pull()), (SessionPullResult{0, true}));
}

/// The backend as another device changes it right after the pull has read the newest page.
class WrittenAfterTheNewest : public SupabaseSessionRemoteDataSource {
public:
    WrittenAfterTheNewest(BackendClient &client, std::function<QCoro::Task<void>()> write)
        : SupabaseSessionRemoteDataSource(client), _write(std::move(write)) {}
    QCoro::Task<PulledSessionRows> pullNewest(qint64 seq, QString userId, int limit) override {
        auto reading = SupabaseSessionRemoteDataSource::pullNewest(seq, std::move(userId), limit);
        PulledSessionRows rows = co_await std::move(reading);
        if (const std::function<QCoro::Task<void>()> write = std::exchange(_write, nullptr)) {
            auto writing = write();
            co_await std::move(writing);
        }
        co_return rows;
    }

private:
    std::function<QCoro::Task<void>()> _write;
};

TEST_F(SessionSyncTest, ASessionChangedBetweenThePullsTwoRequestsComesWithTheNextPull) {
    const Seeded seeded = insertQuestionSessions(130);
    const QStringList &ids = seeded.ids, &bodies = seeded.bodies;
    // Another device writes into an older session (one of the rest) and into one of the newest
    // page between the two requests.
    const auto rewrite = [this, &ids, &bodies]() -> QCoro::Task<void> {
        for (const int i : {3, 120}) {
            RemoteSessionRow row;
            row.sessionId = ids[i];
            row.deviceId = QStringLiteral("other-device");
            row.body = bodies[i] + userMsg(QStringLiteral("rewritten"), 5)->toJsonLine() + '\n';
            row.lineCount = 2;
            row.byteSize = row.body.toUtf8().size();
            row.mtime = QDateTime::fromSecsSinceEpoch(1767225600 + 1000, Qt::UTC);
            auto writing = remote->upsert(row, userId);
            co_await std::move(writing);
        }
    };
    SessionSyncService sync(db.get(), store.get(), std::make_shared<WrittenAfterTheNewest>(*client, rewrite), userId);

    // This pull applies what its requests read: the newest page as it was, and of the older
    // sessions all but the changed one, whose row has moved above the first page.
    EXPECT_EQ(runTask(sync.pull()), (SessionPullResult{129, true}));
    EXPECT_FALSE(QFile::exists(file("default-sandbox", ids[3])));
    EXPECT_EQ(contentsOf(runTask(store->loadSession(ids[120]))), QStringList({"question 120"}));
    // The next one brings both changes: the stored sequence passed neither.
    EXPECT_EQ(runTask(sync.pull()), (SessionPullResult{2, true}));
    EXPECT_EQ(contentsOf(runTask(store->loadSession(ids[3]))), QStringList({"question 3", "rewritten"}));
    EXPECT_EQ(contentsOf(runTask(store->loadSession(ids[120]))), QStringList({"question 120", "rewritten"}));
    EXPECT_EQ(runTask(sync.pull()), (SessionPullResult{0, true}));
}

TEST_F(SessionSyncTest, AMalformedRowInTheNewestPageStillBringsTheOlderRows) {
    // 130 sessions, the newest page of 100 with two rows among them this device cannot take
    // (another client wrote them with a project id that is no plain id): the page the backend
    // answered was full, and the older 30 still come.
    const QStringList ids = insertQuestionSessions(130, [](int i, Json &row) {
                                if (i == 100 || i == 129) row["project_id"] = "../up";
                            }).ids;

    EXPECT_EQ(runTask(service->pull()), (SessionPullResult{128, true}));
    for (const int i : {0, 29, 99, 101, 128})
        EXPECT_EQ(contentsOf(runTask(store->loadSession(ids[i]))), QStringList({QStringLiteral("question %1").arg(i)})) << i;
    EXPECT_EQ(runTask(cache->list()).size(), 128u);
    EXPECT_EQ(runTask(service->pull()), (SessionPullResult{0, true}));
}

/// A backend that goes away after answering the newest page: the rest's request fails once.
class LostBeforeTheRest : public SupabaseSessionRemoteDataSource {
public:
    using SupabaseSessionRemoteDataSource::SupabaseSessionRemoteDataSource;
    QCoro::Task<PulledSessionRows> pullBetween(qint64 after, qint64 before, QString userId, int limit) override {
        if (std::exchange(lost, false)) throw StateError("connection refused");
        auto reading = SupabaseSessionRemoteDataSource::pullBetween(after, before, std::move(userId), limit);
        co_return co_await std::move(reading);
    }
    bool lost = true;
};

TEST_F(SessionSyncTest, APullWhoseSecondRequestFailsIsAFailureAndTheNextBringsEveryRow) {
    const QStringList ids = insertQuestionSessions(130).ids;
    SessionSyncService sync(db.get(), store.get(), std::make_shared<LostBeforeTheRest>(*client), userId);

    EXPECT_EQ(runTask(sync.pull()), (SessionPullResult{0, false}));
    EXPECT_FALSE(kv("durevud.pull_seq")) << "the stored sequence passed rows the pull never read";
    const SessionPullResult next = runTask(sync.pull());
    EXPECT_TRUE(next.ok);
    for (const int i : {0, 29, 129})
        EXPECT_EQ(contentsOf(runTask(store->loadSession(ids[i]))), QStringList({QStringLiteral("question %1").arg(i)})) << i;
    EXPECT_EQ(runTask(cache->list()).size(), 130u);
    EXPECT_EQ(runTask(sync.pull()), (SessionPullResult{0, true}));
}

TEST_F(SessionSyncTest, SummariesWrittenAtOnceAllLandAndAClosedDatabaseFailsEachWaiter) {
    auto summary = [](const QString &id) {
        LogOption meta;
        meta.sessionId = id;
        meta.deviceId = QStringLiteral("d");
        meta.title = QStringLiteral("title of ") + id;
        meta.lineCount = 2;
        meta.modified = QDateTime::fromSecsSinceEpoch(1767225600, Qt::UTC);
        return meta;
    };
    std::vector<QCoro::Task<void>> writes;
    for (int i = 0; i < 40; ++i) writes.push_back(cache->upsert(summary(QStringLiteral("s%1").arg(i))));
    for (auto &write : writes) runTask(std::move(write));
    EXPECT_EQ(runTask(cache->list()).size(), 40u);
    EXPECT_EQ(runTask(cache->getById("s39"))->title, "title of s39");

    // The first batch is on its way when the database closes; the two waiting behind it fail.
    // The database's one worker is held meanwhile, so the first batch cannot be written (and the
    // second sent after it) before the database closes.
    test::HeldDatabaseWorker worker(*db, "local_chat_sessions");
    ASSERT_TRUE(worker.held()) << "the worker was not held";
    auto first = cache->upsert(summary("late-1"));
    auto second = cache->upsert(summary("late-2"));
    auto third = cache->upsert(summary("late-3"));
    worker.letGo();
    db->close();
    worker.finish();
    runTask(std::move(first));
    EXPECT_THROW(runTask(std::move(second)), StateError);
    EXPECT_THROW(runTask(std::move(third)), StateError);
}

TEST_F(SessionSyncTest, RemoteDeletionsSpareRealLocalContent) {
    const QString trivial = newSessionId(), real = newSessionId(), unknown = newSessionId(), edited = newSessionId();
    // Copies this device already holds in step with the backend (received earlier).
    const QDateTime synced = time("2026-01-01T00:00:00.000Z");
    const QString trivialBody = transcript({"one"});
    runTask(store->writeRawJsonl(trivial, trivialBody, synced, kDefaultSandboxProject));
    runTask(store->writeRawJsonl(real, transcript({"1", "2", "3", "4", "5"}), synced, kDefaultSandboxProject));
    runTask(store->appendEntries(edited, {userMsg("changed here, not sent yet")}));
    // Deleted after two more lines elsewhere: the deleted copy holds all this device has.
    remoteRow(trivial, trivialBody + transcript({"x", "y"}), time("2026-02-01T00:00:00.000Z"), std::nullopt, true);
    remoteRow(real, transcript({"x"}), time("2026-02-01T00:00:00.000Z"), std::nullopt, true);  // an empty chat deleted elsewhere
    remoteRow(unknown, QString(), time("2026-02-01T00:00:00.000Z"), std::nullopt, true);
    remoteRow(edited, transcript({"x", "y", "z"}), time("2026-02-01T00:00:00.000Z"), std::nullopt, true);

    // One deleted; two keep their lines and take the deleted copies' lines in.
    EXPECT_EQ(runTask(service->pull()), (SessionPullResult{3, true}));
    EXPECT_TRUE(QFile::exists(file("default-sandbox", trivial) + ".deleted"));
    EXPECT_FALSE(QFile::exists(file("default-sandbox", real) + ".deleted"));
    EXPECT_FALSE(QFile::exists(file("default-sandbox", edited) + ".deleted")) << "its unsent change goes up instead";
    EXPECT_TRUE(QFile::exists(file("default-sandbox", unknown) + ".deleted"));
    // The lines the deleted copies lack bring those conversations back on the backend too.
    for (const QString &kept : {real, edited}) {
        const Json row = backendRow(kept);
        EXPECT_EQ(row.value("deleted", true), false);
        EXPECT_GE(kv("durevud.session_seq." + kept).value_or("0").toLongLong(), row.value("user_seq", qint64(0)));
    }
    EXPECT_EQ(backendRow(trivial).value("deleted", false), true);
    EXPECT_TRUE(pendingOps().isEmpty());
}

TEST_F(SessionSyncTest, AProjectMoveNeverLosesANewerLocalCopy) {
    const QString inStep = newSessionId(), newerLocal = newSessionId();
    const QString base = transcript({"kept"});
    const QString moved = userMsg("moved", 2)->toJsonLine() + '\n';
    runTask(store->writeRawJsonl(inStep, base, time("2026-01-01T00:00:00.000Z"), "p1"));
    runTask(store->writeRawJsonl(newerLocal, base + userMsg("edits", 3)->toJsonLine() + '\n', time("2026-05-01T00:00:00.000Z"), "p1"));
    remoteRow(inStep, base + moved, time("2026-02-01T00:00:00.000Z"), QStringLiteral("p2"));
    remoteRow(newerLocal, base + moved, time("2026-02-01T00:00:00.000Z"), QStringLiteral("p2"));

    EXPECT_EQ(runTask(service->pull()), (SessionPullResult{2, true}));
    EXPECT_FALSE(QFile::exists(file("p1", inStep)));
    EXPECT_EQ(contentsOf(runTask(store->loadSession(inStep))), QStringList({"kept", "moved"}));
    // The local transcript moves with the session, keeps its lines and goes up again at once.
    EXPECT_FALSE(QFile::exists(file("p1", newerLocal)));
    ASSERT_TRUE(QFile::exists(file("p2", newerLocal)));
    EXPECT_EQ(contentsOf(runTask(store->loadSession(newerLocal))), QStringList({"kept", "moved", "edits"}));
    EXPECT_TRUE(service->dirtySessions().isEmpty());
    EXPECT_TRUE(pendingOps().isEmpty());
    EXPECT_EQ(backendRow(newerLocal).value("line_count", 0), 3);
}

TEST_F(SessionSyncTest, UndecodableBodiesAndMalformedRowsAreSkipped) {
    const QString garbled = newSessionId(), emptyGarbled = newSessionId(), after = newSessionId();
    runTask(store->appendEntries(garbled, {userMsg("keep me")}));
    setMtime(file("default-sandbox", garbled), time("2026-01-01T00:00:00.000Z"));
    const std::string notGzip = ("\\x" + QByteArray("not gzip at all").toHex()).toStdString();
    rawRow(Json{{"session_id", garbled.toStdString()}, {"body_gz", notGzip}, {"line_count", 4}, {"byte_size", 100},
                {"mtime", "2026-02-01T00:00:00Z"}});
    rawRow(Json{{"session_id", emptyGarbled.toStdString()}, {"body_gz", notGzip}, {"line_count", 0}, {"byte_size", 0},
                {"mtime", "2026-02-01T00:00:00Z"}});
    rawRow(Json{{"session_id", "../../escape"}, {"body_gz", encodeSessionBody(transcript({"evil"})).toStdString()},
                {"mtime", "2026-02-01T00:00:00Z"}});
    rawRow(Json{{"session_id", newSessionId().toStdString()}, {"project_id", "../up"},
                {"body_gz", encodeSessionBody(transcript({"evil"})).toStdString()}, {"mtime", "2026-02-01T00:00:00Z"}});
    remoteRow(after, transcript({"fine"}), time("2026-02-01T00:00:00.000Z"));

    EXPECT_EQ(runTask(service->pull()), (SessionPullResult{2, true}));
    EXPECT_EQ(contentsOf(runTask(store->loadSession(garbled))), QStringList({"keep me"}));
    EXPECT_FALSE(kv("durevud.session." + garbled));  // that session waits for a readable copy
    EXPECT_EQ(QFileInfo(file("default-sandbox", emptyGarbled)).size(), 0);  // the row says it is empty
    EXPECT_EQ(contentsOf(runTask(store->loadSession(after))), QStringList({"fine"}));
    EXPECT_FALSE(QFile::exists(fx.root.path() + "/escape.jsonl"));
    EXPECT_FALSE(QDir(fx.root.path() + "/user_" + userId + "/projects/up").exists());
}

TEST_F(SessionSyncTest, TheFirstPullDerivesItsSequenceFromTheOlderTimeCursor) {
    const QString early = newSessionId(), late = newSessionId();
    remoteRow(early, transcript({"early"}), time("2026-01-01T00:00:00.000Z"));
    dateRow(early, "2026-01-01T00:00:00.000Z");
    const qint64 earlySeq = backendRow(early).at("user_seq").get<qint64>();
    remoteRow(late, transcript({"late"}), time("2026-03-01T00:00:00.000Z"));
    dateRow(late, "2026-03-01T00:00:00.000Z");
    runTask(db->writeKv(userId, "durevud.global_cursor", "2026-02-01T00:00:00.000Z"));

    EXPECT_EQ(runTask(service->pull()), (SessionPullResult{1, true}));
    EXPECT_FALSE(QFile::exists(file("default-sandbox", early)));
    EXPECT_TRUE(QFile::exists(file("default-sandbox", late)));
    EXPECT_GT(kv("durevud.pull_seq")->toLongLong(), earlySeq);

    auto offline = std::make_unique<SessionSyncService>(db.get(), store.get(), std::make_shared<FailingRemote>(), userId);
    EXPECT_EQ(runTask(offline->pull()), (SessionPullResult{0, false}));
}

TEST_F(SessionSyncTest, SyncNowPullsPushesAndStampsTheLastSyncTime) {
    const QString mine = newSessionId(), theirs = newSessionId();
    runTask(store->appendEntries(mine, {userMsg("mine")}));
    runTask(service->markDirty(mine));
    remoteRow(theirs, transcript({"theirs"}), time("2026-01-01T00:00:00.000Z"));
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    runTask(service->forceSyncNow());
    EXPECT_TRUE(backendRow(mine).is_object());
    EXPECT_TRUE(QFile::exists(file("default-sandbox", theirs)));
    const std::optional<QDateTime> stamped = runTask(service->readLastSyncAt());
    ASSERT_TRUE(stamped);
    EXPECT_GE(*stamped, before);

    // The last-sync file keeps other users' entries and reads as nothing when unusable.
    const QString path = fx.root.path() + "/user_" + userId + "/sessions_meta/last_sync_at.json";
    EXPECT_TRUE(SessionFixture::readFile(path).contains(userId.toUtf8()));
    for (const QByteArray &text : {QByteArray(""), QByteArray("  "), QByteArray("[1]"), QByteArray("{\"someone\":\"2026-01-01T00:00:00Z\"}"),
                                   QByteArray("{broken")}) {
        SCOPED_TRACE(text.toStdString());
        SessionFixture::writeFile(path, text);
        EXPECT_FALSE(runTask(service->readLastSyncAt()));
    }
    QFile::remove(path);
    EXPECT_FALSE(runTask(service->readLastSyncAt()));
}

TEST_F(SessionSyncTest, BinaryColumnKeepsTheServiceTextForm) {
    const QString sid = newSessionId();
    rawRow(Json{{"session_id", sid.toStdString()}, {"body_gz", "\\x1F8B"}, {"mtime", "2026-01-01T00:00:00Z"}});
    EXPECT_EQ(backendRow(sid).at("body_gz"), "\\x1f8b");
    const QString escaped = newSessionId();
    rawRow(Json{{"session_id", escaped.toStdString()}, {"body_gz", "ab\\\\c"}, {"mtime", "2026-01-01T00:00:00Z"}});
    EXPECT_EQ(backendRow(escaped).at("body_gz"), "\\x61625c63");
    EXPECT_THROW(rawRow(Json{{"session_id", newSessionId().toStdString()}, {"body_gz", "\\x123"}, {"mtime", "2026-01-01T00:00:00Z"}}),
                 BackendException);
}
#endif

}  // namespace TL_UNITY_ID
