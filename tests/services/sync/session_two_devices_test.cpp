// Two devices of one user, each with its own data folder, session store and session sync,
// against one real backend: a conversation both devices change keeps every turn on both, in the
// order the turns reached the backend whatever the devices' clocks say, an
// answer kept through a crash goes up, a copy that arrives while a turn runs waits for that
// turn's answer, and the clean-up spares what never reached the backend.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "services/supabase/backend_client.h"
#include "services/sync/application/session_sync_service.h"
#include "services/sync/data/session_remote_data_source.h"
#include "services/sync/local_database.h"
#include "services/sync/outbox.h"
#include "services/sync/session_store/local_database_session_metadata_cache.h"
#include "services/sync/session_store/session_cleanup.h"
#include "services/sync/session_test_support.h"
#include "services/sync/sync_client_fixture.h"
#include "support/backend_suite.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

/// One device: its own app-data folder (made current by `use` before the device acts, as the
/// session paths follow the process's app-data root), database, store and session sync.
struct ChatDevice {
    QTemporaryDir root;
    QString installation;
    std::unique_ptr<BackendClient> client;
    QString uid;
    std::unique_ptr<LocalDatabase> db;
    std::unique_ptr<SessionStore> store;
    std::unique_ptr<SessionSyncService> sync;

    void use() const { FileToolsSandbox::setAppDataRootForTesting(root.path()); }
    void start(const BackendConfig &config, const QString &email, bool create, const QString &installationId) {
        use();
        installation = installationId;
        client = std::make_unique<BackendClient>(config, QString());
        if (create) runTask(client->signUp(email, QStringLiteral("pw-two-devices")));
        else runTask(client->signInWithPassword(email, QStringLiteral("pw-two-devices")));
        uid = *client->currentUserId();
        db = LocalDatabase::atPath(root.filePath(QStringLiteral("local.db")), uid);
        restart();
    }
    /// The program starts again on the same folder (after a crash or a quit).
    void restart() {
        use();
        sync.reset();
        store = std::make_unique<SessionStore>(std::make_shared<LocalDatabaseSessionMetadataCache>(db.get(), uid), uid,
                                               SessionFixture::fixedInstallation(installation));
        sync = std::make_unique<SessionSyncService>(db.get(), store.get(), std::make_shared<SupabaseSessionRemoteDataSource>(*client),
                                                    uid);
    }
    /// This device's clock: `clockOffsetMs` away from the true time.
    qint64 clockOffsetMs = 0;
    void say(const QString &sessionId, const QString &question, const QString &answer) {
        use();
        auto prompt = std::make_shared<UserMessage>(question);
        auto reply = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{answer}});
        for (Message *m : {static_cast<Message *>(prompt.get()), static_cast<Message *>(reply.get())})
            m->timestamp = Timestamp::fromMsecsSinceEpoch(m->timestamp.msecsSinceEpoch() + clockOffsetMs);
        runTask(store->appendEntries(sessionId, MessageList{prompt, reply}));
    }
    QStringList conversation(const QString &sessionId) {
        use();
        return contentsOf(runTask(store->loadSession(sessionId)));
    }
    QString title(const QString &sessionId) {
        use();
        return runTask(store->getMetadata(sessionId)).value_or(LogOption{}).title;
    }
    int flush() {
        use();
        return runTask(sync->flushNow());
    }
    SessionPullResult pull() {
        use();
        return runTask(sync->pull());
    }
    QString file(const QString &sessionId) const {
        return root.path() + "/user_" + uid + "/projects/default-sandbox/sessions/" + sessionId + ".jsonl";
    }
    ~ChatDevice() {
        sync.reset();
        store.reset();
        db.reset();
    }
};

class SessionTwoDevicesTest : public BackendSuite {
protected:
    void SetUp() override {
        const QString email = uniqueEmail("two-devices");
        one.start(config, email, true, QStringLiteral("install-one"));
        two.start(config, email, false, QStringLiteral("install-two"));
    }
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    ChatDevice one, two;
};

}  // namespace

TEST_F(SessionTwoDevicesTest, AConversationChangedOnBothDevicesKeepsEveryTurnOnBoth) {
    one.use();
    const QString sid = runTask(one.store->createSession(std::nullopt));
    for (int i = 1; i <= 3; ++i) one.say(sid, QStringLiteral("question %1").arg(i), QStringLiteral("answer %1").arg(i));
    EXPECT_EQ(one.flush(), 1) << "every write marks the session for upload";
    EXPECT_EQ(two.pull().applied, 1);
    const QStringList threeTurns{"question 1", "answer 1", "question 2", "answer 2", "question 3", "answer 3"};
    ASSERT_EQ(two.conversation(sid), threeTurns);

    // Device 2 renames it; device 1 asks a fourth question and gets its answer; device 2 uploads.
    two.use();
    auto rename = std::make_shared<SystemMessage>(SystemSubtype::userTitle);
    rename->content = QStringLiteral("renamed on device 2");
    rename->isMeta = true;
    runTask(two.store->appendEntries(sid, MessageList{rename}));
    one.say(sid, "question 4", "answer 4");
    EXPECT_EQ(two.flush(), 1);

    // Device 1 pulls device 2's copy: nothing it wrote goes, and the merge goes up.
    const QStringList fourTurns = threeTurns + QStringList{"question 4", "answer 4"};
    EXPECT_EQ(one.pull(), (SessionPullResult{1, true}));
    EXPECT_EQ(one.conversation(sid), fourTurns);
    EXPECT_EQ(one.title(sid), QStringLiteral("renamed on device 2"));
    EXPECT_EQ(one.flush(), 0) << "the pull sent the merge up at once, not at the next flush";

    EXPECT_EQ(two.pull(), (SessionPullResult{1, true}));
    EXPECT_EQ(two.conversation(sid), fourTurns);
    EXPECT_EQ(two.title(sid), QStringLiteral("renamed on device 2"));
    // Both hold the same copy now: nothing goes back and forth any more.
    EXPECT_EQ(two.flush(), 0);
    EXPECT_EQ(one.pull(), (SessionPullResult{0, true}));
    EXPECT_EQ(runTask(one.db->readPendingForKinds(one.uid, {OutboxKind::chatSessionPush})).size(), 0);
}

TEST_F(SessionTwoDevicesTest, RenamesOnBothDevicesWhileApartEndWithOneTitleOnBoth) {
    auto rename = [](ChatDevice &d, const QString &sid, const QString &title) {
        d.use();
        auto entry = std::make_shared<SystemMessage>(SystemSubtype::userTitle);
        entry->content = title;
        entry->isMeta = true;
        runTask(d.store->appendEntries(sid, MessageList{entry}));
    };
    // The rename that reaches the backend last names the conversation on both, whichever device's
    // clock dated it later.
    for (const bool laterRenameUploadsFirst : {false, true}) {
        SCOPED_TRACE(laterRenameUploadsFirst ? "the later rename uploads first" : "the earlier rename uploads first");
        one.use();
        const QString sid = runTask(one.store->createSession(std::nullopt));
        one.say(sid, "question 1", "answer 1");
        ASSERT_EQ(one.flush(), 1);
        ASSERT_EQ(two.pull().applied, 1);
        rename(one, sid, QStringLiteral("named on one"));
        spin(5);
        rename(two, sid, QStringLiteral("named on two, later"));
        one.say(sid, "question 2", "answer 2");
        ChatDevice &first = laterRenameUploadsFirst ? two : one;
        ChatDevice &second = laterRenameUploadsFirst ? one : two;
        ASSERT_EQ(first.flush(), 1);
        ASSERT_EQ(second.flush(), 1);
        first.pull();
        first.flush();
        second.pull();
        EXPECT_EQ(one.title(sid), two.title(sid));
        EXPECT_EQ(one.conversation(sid), two.conversation(sid));
        EXPECT_EQ(one.title(sid), laterRenameUploadsFirst ? QStringLiteral("named on one") : QStringLiteral("named on two, later"));
    }
}

TEST_F(SessionTwoDevicesTest, TurnsWrittenApartAreShownOnBothInTheOrderTheyReachedTheBackendWhateverTheClocks) {
    const QStringList start{"question 1", "answer 1"}, fromOne{"from one", "one's answer"}, fromTwo{"from two", "two's answer"};
    const struct {
        const char *name;
        qint64 oneClockMs;  // device 1's clock against the true time; device 2's is right
        bool oneUploadsFirst;
    } cases[] = {
        {"same clocks, the earlier turn uploads first", 0, false},
        {"one's clock an hour behind, the earlier turn uploads first", -3'600'000, false},
        {"one's clock an hour behind, the later turn uploads first", -3'600'000, true},
        {"one's clock an hour ahead, the later turn uploads first", 3'600'000, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        one.clockOffsetMs = 0;
        one.use();
        const QString sid = runTask(one.store->createSession(std::nullopt));
        one.say(sid, "question 1", "answer 1");
        ASSERT_EQ(one.flush(), 1);
        ASSERT_EQ(two.pull().applied, 1);
        // Both write while apart, device 2 first and device 1 a little later on its own clock.
        two.say(sid, "from two", "two's answer");
        spin(5);
        one.clockOffsetMs = c.oneClockMs;
        one.say(sid, "from one", "one's answer");
        ChatDevice &first = c.oneUploadsFirst ? one : two;
        ChatDevice &second = c.oneUploadsFirst ? two : one;
        ASSERT_EQ(first.flush(), 1);
        EXPECT_EQ(second.pull().applied, 1) << "the upload that came second merges the first and goes up at once";
        EXPECT_EQ(first.pull().applied, 1);
        const QStringList shown = start + (c.oneUploadsFirst ? fromOne + fromTwo : fromTwo + fromOne);
        EXPECT_EQ(one.conversation(sid), shown);
        EXPECT_EQ(two.conversation(sid), shown);
    }
}

TEST_F(SessionTwoDevicesTest, UploadsThatCrossKeepEveryLineOnBothDevicesAndTheBackend) {
    one.use();
    const QString sid = runTask(one.store->createSession(std::nullopt));
    one.say(sid, "question 1", "answer 1");
    ASSERT_EQ(one.flush(), 1);
    ASSERT_EQ(two.pull().applied, 1);
    SupabaseSessionRemoteDataSource backend(*one.client);
    const qint64 shared = *runTask(backend.fetch(sid, one.uid))->userSeq;

    // Both write while apart; device 1's upload lands first.
    one.say(sid, "from one", "one's answer");
    two.say(sid, "from two", "two's answer");
    ASSERT_EQ(one.flush(), 1);
    const std::optional<RemoteSessionRow> first = runTask(backend.fetch(sid, one.uid));
    ASSERT_TRUE(first && first->userSeq);
    EXPECT_GT(*first->userSeq, shared);

    // A write on the version both read, or a first upload of a row that exists, changes nothing.
    RemoteSessionRow stale = *first;
    stale.body = QStringLiteral("stale\n");
    EXPECT_EQ(runTask(backend.writeIfAt(stale, one.uid, shared)), std::nullopt);
    EXPECT_EQ(runTask(backend.writeIfAt(stale, one.uid, std::nullopt)), std::nullopt);
    EXPECT_EQ(runTask(backend.fetch(sid, one.uid))->body, first->body);
    EXPECT_EQ(runTask(backend.fetch(sid, one.uid))->userSeq, first->userSeq);

    // Device 2's upload finds the row changed: it merges device 1's copy and goes up on top of it.
    ASSERT_EQ(two.flush(), 1);
    const QStringList all{"question 1", "answer 1", "from one", "one's answer", "from two", "two's answer"};
    EXPECT_EQ(two.conversation(sid), all);
    const QString stored = runTask(backend.fetch(sid, one.uid))->body;
    for (const QString &line : all) EXPECT_TRUE(stored.contains("\"" + line + "\"")) << line.toStdString() << " missing on the backend";

    // Device 1 takes the merged copy and has nothing to send back; device 2 knows its own.
    EXPECT_EQ(one.pull(), (SessionPullResult{1, true}));
    EXPECT_EQ(one.conversation(sid), all);
    EXPECT_EQ(one.flush(), 0);
    EXPECT_EQ(two.pull(), (SessionPullResult{0, true}));
    for (ChatDevice *d : {&one, &two})
        EXPECT_EQ(runTask(d->db->readPendingForKinds(d->uid, {OutboxKind::chatSessionPush})).size(), 0);
}

TEST_F(SessionTwoDevicesTest, WritesAfterADeletionOnTheOtherDeviceBringTheConversationBackEverywhere) {
    one.use();
    const QString sid = runTask(one.store->createSession(std::nullopt));
    one.say(sid, "question 1", "answer 1");
    ASSERT_EQ(one.flush(), 1);
    ASSERT_EQ(two.pull().applied, 1);
    auto deletedOn = [](ChatDevice &d, const QString &id) {
        d.use();
        return runTask(d.store->getMetadata(id)).value_or(LogOption{}).deleted;
    };
    SupabaseSessionRemoteDataSource backend(*one.client);

    // Device 2 deletes it; device 1 learns of it while the conversation is still open there.
    two.use();
    runTask(two.store->deleteSession(sid));
    ASSERT_EQ(two.flush(), 1);
    EXPECT_EQ(one.pull().applied, 1);
    EXPECT_TRUE(deletedOn(one, sid)) << "nothing written since: the deletion holds";
    int restoredReports = 0;
    QObject::connect(one.sync.get(), &SessionSyncService::sessionsPulled, one.sync.get(),
                     [&](const QStringList &ids) { restoredReports += ids.contains(sid); });

    // The answer it was streaming lands, and the user asks once more: the conversation is back.
    one.say(sid, "after the deletion", "still answered");
    EXPECT_FALSE(deletedOn(one, sid));
    EXPECT_EQ(restoredReports, 1) << "the list shows it again";
    ASSERT_EQ(one.flush(), 1);
    const std::optional<RemoteSessionRow> row = runTask(backend.fetch(sid, one.uid));
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->deleted);
    EXPECT_TRUE(row->body.contains("after the deletion"));

    // The device that deleted it sees it again, with the new turn.
    EXPECT_EQ(two.pull().applied, 1);
    EXPECT_FALSE(deletedOn(two, sid));
    const QStringList both{"question 1", "answer 1", "after the deletion", "still answered"};
    EXPECT_EQ(two.conversation(sid), both);

    // Written before it heard of a second deletion: the pull keeps those lines and sends them up.
    two.use();
    runTask(two.store->deleteSession(sid));
    ASSERT_EQ(two.flush(), 1);
    one.say(sid, "written meanwhile", "kept");
    one.pull();
    EXPECT_FALSE(deletedOn(one, sid));
    EXPECT_FALSE(runTask(backend.fetch(sid, one.uid))->deleted);
    two.pull();
    EXPECT_FALSE(deletedOn(two, sid));
    EXPECT_EQ(two.conversation(sid), both + QStringList({"written meanwhile", "kept"}));

    // A deletion here that another device's copy brings nothing against goes up and holds.
    two.use();
    runTask(two.store->deleteSession(sid));
    ASSERT_EQ(two.flush(), 1);
    one.pull();
    EXPECT_TRUE(deletedOn(one, sid));
    EXPECT_TRUE(runTask(backend.fetch(sid, one.uid))->deleted);
}

// A deletion removes only the version the deleting device saw: a later version on the backend
// wins, whether the deletion's upload meets it or a pull brings it while the deletion waits.
TEST_F(SessionTwoDevicesTest, ADeletionOfACopyThatMissedTheOtherDevicesLastTurnLosesToItAndTheConversationComesBack) {
    SupabaseSessionRemoteDataSource backend(*one.client);
    const auto deletedOn = [](ChatDevice &d, const QString &id) {
        d.use();
        return runTask(d.store->getMetadata(id)).value_or(LogOption{}).deleted;
    };
    for (const bool pulledFirst : {false, true}) {
        SCOPED_TRACE(pulledFirst ? "the newer copy is pulled while the deletion waits" : "the deletion's upload meets it");
        one.use();
        const QString sid = runTask(one.store->createSession(std::nullopt));
        one.say(sid, "question 1", "answer 1");
        ASSERT_EQ(one.flush(), 1);
        ASSERT_EQ(two.pull().applied, 1);
        one.say(sid, "unseen by two", "its answer");
        ASSERT_EQ(one.flush(), 1);

        two.use();
        runTask(two.store->deleteSession(sid));
        if (pulledFirst) EXPECT_EQ(two.pull().applied, 1);
        else EXPECT_EQ(two.flush(), 1);
        const QStringList all{"question 1", "answer 1", "unseen by two", "its answer"};
        EXPECT_FALSE(deletedOn(two, sid)) << "the later version brings it back on the deleting device";
        EXPECT_EQ(two.conversation(sid), all);
        EXPECT_FALSE(QFile::exists(two.file(sid) + ".deleted"));
        two.flush();
        const std::optional<RemoteSessionRow> row = runTask(backend.fetch(sid, one.uid));
        ASSERT_TRUE(row);
        EXPECT_FALSE(row->deleted) << "the deletion never went over the version it did not see";
        one.pull();
        EXPECT_FALSE(deletedOn(one, sid));
        EXPECT_EQ(one.conversation(sid), all);
        EXPECT_TRUE(runTask(two.db->readPendingForKinds(two.uid, {OutboxKind::chatSessionPush})).isEmpty());
    }
}

TEST_F(SessionTwoDevicesTest, ACopyArrivingWhileATurnRunsWaitsForItsAnswerWhichThenStandsByItsQuestion) {
    one.use();
    const QString sid = runTask(one.store->createSession(std::nullopt));
    one.say(sid, "question 1", "answer 1");
    runTask(one.store->appendEntries(sid, MessageList{std::make_shared<UserMessage>(QStringLiteral("asked on one"))}));
    one.flush();
    two.pull();
    ASSERT_EQ(two.conversation(sid), QStringList({"question 1", "answer 1", "asked on one"}));

    // Device 1 is answering; device 2 asks its own question meanwhile and sends it up.
    bool answering = true;
    one.sync->setTurnRunning([&](const QString &id) { return answering && id == sid; });
    spin(5);  // the turns go in the order they were written
    two.say(sid, "asked on two", "two's answer");
    EXPECT_EQ(two.flush(), 1);

    // Neither a pull nor an upload that meets that copy merges it under the running turn.
    const QStringList before{"question 1", "answer 1", "asked on one"};
    EXPECT_TRUE(one.pull().ok);
    EXPECT_EQ(one.conversation(sid), before);
    one.use();
    auto late = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{QStringLiteral("one's late answer")}});
    runTask(one.store->appendEntries(sid, MessageList{late}));
    EXPECT_EQ(one.flush(), 0) << "the upload is not done while the turn runs";
    EXPECT_EQ(one.conversation(sid), before + QStringList{"one's late answer"});
    EXPECT_EQ(runTask(one.db->readPendingForKinds(one.uid, {OutboxKind::chatSessionPush})).size(), 1) << "and stays queued";
    // What device 1 holds beyond the other copy went up merged all the same: device 2 sees it.
    const QStringList all{"question 1", "answer 1", "asked on one", "one's late answer", "asked on two", "two's answer"};
    two.pull();
    EXPECT_EQ(two.conversation(sid), all);

    // The turn ends: the copy comes in after the answer, and nothing is left to send.
    answering = false;
    one.sync->turnEnded(sid);
    EXPECT_TRUE(spinUntil([&] { return one.conversation(sid) == all; }, 10000)) << one.conversation(sid).join(" | ").toStdString();
    EXPECT_TRUE(spinUntil([&] { return runTask(one.db->readPendingForKinds(one.uid, {OutboxKind::chatSessionPush})).isEmpty(); }, 10000));
    two.pull();
    EXPECT_EQ(two.conversation(sid), all);
}

TEST_F(SessionTwoDevicesTest, AnAnswerKeptThroughACrashReachesTheOtherDevice) {
    one.use();
    const QString sid = runTask(one.store->createSession(std::nullopt));
    runTask(one.store->appendEntries(sid, MessageList{std::make_shared<UserMessage>(QStringLiteral("a long question"))}));
    EXPECT_EQ(one.flush(), 1);
    one.store->savePartialAnswer(sid, QStringLiteral("half of the answer"));

    one.restart();  // killed mid-answer: nothing flushed, nothing marked
    one.use();
    ASSERT_TRUE(runTask(one.store->recoverPartialAnswer(sid)));
    EXPECT_EQ(one.flush(), 1) << "the quit's flush sends the kept answer";
    two.pull();
    EXPECT_EQ(two.conversation(sid), QStringList({"a long question", "half of the answer"}));
}

TEST_F(SessionTwoDevicesTest, TheCleanUpKeepsConversationsThatNeverReachedTheBackend) {
    one.use();
    const QString uploaded = runTask(one.store->createSession(std::nullopt));
    one.say(uploaded, "sent", "long ago");
    EXPECT_EQ(one.flush(), 1);
    const QString received = newSessionId();
    two.say(received, "from the other device", "long ago");
    two.flush();
    one.pull();
    one.use();
    const QString unsent = runTask(one.store->createSession(std::nullopt));
    one.say(unsent, "never sent", "still here");
    runTask(one.store->deleteSession(unsent));  // even deleted: its tombstone waits for the upload too

    const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-40);
    for (const QString &id : {uploaded, received, unsent}) {
        QFile f(one.file(id));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
        QFile tomb(one.file(id) + ".deleted");
        if (tomb.open(QIODevice::ReadWrite)) tomb.setFileTime(old, QFileDevice::FileModificationTime);
    }
    SessionCleanup cleanup(one.uid, one.store->metadataCache());
    SessionSyncService *sync = one.sync.get();
    cleanup.setReachedBackend([sync](QSet<QString> ids) { return sync->sessionsOnBackend(std::move(ids)); });
    EXPECT_EQ(runTask(cleanup.run()).jsonlDeleted, 2);
    EXPECT_FALSE(QFile::exists(one.file(uploaded)));
    EXPECT_FALSE(QFile::exists(one.file(received)));
    EXPECT_TRUE(QFile::exists(one.file(unsent)));
    EXPECT_TRUE(QFile::exists(one.file(unsent) + ".deleted"));
}
#endif

}  // namespace TL_UNITY_ID
