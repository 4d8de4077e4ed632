/*
 * Drives a backend service through its HTTP requests and checks the answers and what is stored:
 * who may reach which rows, how writes are numbered and dated, how sessions begin, rotate and end,
 * and what outlives a restart. Tests on the fixture send requests with `call` straight to a
 * service in this process, take a `Session` from a sign-up or sign-in answer and pass its tokens
 * on. They share a data folder and the clock `nowSecs`, which the service reads through a
 * callback. `start` must have run before a request, and a restart replaces the service object. Two
 * further tests use a separate process and a raw socket.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QProcess>
#include <QTcpSocket>

#include <atomic>
#include <optional>
#include <thread>

#include <qcoro/qcorotimer.h>

#include <sys/stat.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "connections/backend_http_server.h"
#include "store/backend_database.h"
#include "store/write_transaction.h"
#include "support/backend_service_fixture.h"
#include "support/coro_test.h"
#include "support/test_paths.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

// What a client holds after signing in, cut out of the answer by `sessionFrom`. It is a plain
// copy: when a refresh or a sign-out changes the session in the service, the tokens held here stay
// as they were, which is how tests present spent ones.
struct Session {
    QString userId;
    QString accessToken;
    QString refreshToken;
};

// Gives each test a service over an empty data folder with one extra table, `notes`, whose three
// columns cover text, integer and fractional values. The folder belongs to the test and not to the
// service, so what was written is found again after `restart`.
class BackendServiceTest : public test::BackendServiceFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        start();
    }

    // Opens the same `data` folder at each call, so a second call in one test continues with the
    // users, rows and keys of the first. The `notes` table has to be registered again each time,
    // as it is declared to the service object and not only to the folder.
    void start() {
        BackendOptions options = test::quickBackendOptions(dir.filePath(QStringLiteral("data")));
        // 64 KiB, that is 65536 bytes: small enough that a test can pass the limit with one cheap
        // body (65537 bytes are answered with 413), and large enough for the inserts of 125 and
        // more rows here.
        options.maxJsonBodyBytes = 64 * 1024;
        // The service asks for the time through this callback, so adding to `nowSecs` moves expiry
        // and retry windows at once, with no waiting. The value lives in the fixture, so a
        // restarted service goes on from the moved time.
        options.clockSecs = [this] { return nowSecs.load(); };
        startService(options);
        test::registerNotes(*service, {{QStringLiteral("body"), ColumnType::Text},
                                       {QStringLiteral("n"), ColumnType::Integer},
                                       {QStringLiteral("score"), ColumnType::Number}});
    }

    void restart() {
        // The old service is destroyed before the next is made, so that two services do not hold
        // the same data folder at one time. References taken from the old one, such as
        // `service->auth()`, are dead after this.
        service.reset();
        start();
    }

    /// With the service stopped, puts the session rows back where a data folder written before
    /// the sessions had a file of their own kept them, in the tables' file, as they were stored
    /// then (`linked`: with the columns that link a refresh token to the one it succeeded). With
    /// `copyKept`, the sessions' file keeps its rows too, as a move cut short after its copy.
    void storeSessionsAsBefore(bool linked, bool copyKept) {
        // The files are rewritten from outside below, so the service must have let go of them
        // first. Until `start` at the end there is no service, and nothing in between may use it.
        service.reset();
        const QString data = dir.filePath(QStringLiteral("data"));
        {
            // The inner block closes this connection before the files are removed and the service
            // opens them again. OPEN_READWRITE without the create flag makes a wrong path fail
            // here instead of quietly giving an empty database.
            SQLite::Database db(QDir(data).filePath(QStringLiteral("backend.db")).toStdString(), SQLite::OPEN_READWRITE);
            SQLite::Statement attach(db, "ATTACH ? AS auth");
            // The path is bound as a value, so a quote or other special character in the temporary
            // folder's name cannot break the statement.
            attach.bind(1, QDir(data).filePath(QStringLiteral("auth.db")).toStdString());
            attach.exec();
            // CREATE TABLE ... AS SELECT takes over column names and rows, but no primary key,
            // index or constraint. The move at the next start therefore works on plain tables
            // here.
            db.exec("CREATE TABLE main.sessions AS SELECT * FROM auth.sessions");
            // Without `linked` just five named columns are copied, so the columns that tie a token
            // to its successor are absent from the table, not merely empty.
            db.exec(linked ? "CREATE TABLE main.refresh_tokens AS SELECT * FROM auth.refresh_tokens"
                           : "CREATE TABLE main.refresh_tokens AS SELECT token_hash, session_id, user_id, revoked, created_at "
                             "FROM auth.refresh_tokens");
            if (!copyKept) db.exec("DELETE FROM auth.refresh_tokens; DELETE FROM auth.sessions");
        }
        // The -wal and -shm files go together with their database: SQLite could otherwise take a
        // leftover write-ahead log for that of the new file with the same name. With `copyKept`
        // all of them stay, and the start finds the rows in both places.
        if (!copyKept)
            for (const char *file : {"auth.db", "auth.db-wal", "auth.db-shm"}) QFile::remove(QDir(data).filePath(QLatin1String(file)));
        start();
    }
    /// The rows of `table` in the sessions' file, and whether the tables' file still has one of that name.
    std::pair<int, bool> sessionRows(const char *table) {
        // A table name cannot be bound as a parameter, so it is joined into the text; callers pass
        // literals. The `main.` prefix keeps the count to the connection's own file, whatever else
        // is attached to it. The second query can bind the name, since there it is a value
        // compared with the names in `sqlite_master`.
        SQLite::Statement q(service->auth().sessionsAndUsers(), std::string("SELECT count(*) FROM main.") + table);
        q.executeStep();
        SQLite::Statement old(service->database().db(), "SELECT count(*) FROM sqlite_master WHERE name = ?");
        old.bind(1, table);
        old.executeStep();
        return {q.getColumn(0).getInt(), old.getColumn(0).getInt() > 0};
    }

    // Sends one request as a client would and returns its answer. Without a `token` the caller has
    // just the publishable key, which makes it anonymous; passing the service key as `token` makes
    // it the service role. `withKey` false takes out the key that `request` put in.
    HttpResponse call(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body = {},
                      const QString &token = {}, const QList<QPair<QByteArray, QByteArray>> &headers = {},
                      bool withKey = true) {
        HttpRequest r = request(method, pathAndQuery, body, token);
        if (!withKey) r.headers.remove("apikey");
        if (!body.isEmpty()) r.headers.insert("content-type", "application/json");
        // Given headers come last, so a test can replace what was set above: an image upload puts
        // its own content type in place of JSON, and a test of keys puts a wrong `apikey` over the
        // right one. Names are lowered to match the lower-case names used above.
        for (const auto &[k, v] : headers) r.headers.insert(k.toLower(), v);
        return handle(r);
    }

    /// The service's wall clock: a test moves it instead of waiting for a token to expire.
    std::atomic<qint64> nowSecs{QDateTime::currentSecsSinceEpoch()};

    // Sign-up, password sign-in, refresh, code exchange and magic link all answer in this one
    // shape, so each test reads them here. Callers check the status first, since an error answer
    // has no `user` to read.
    Session sessionFrom(const HttpResponse &r) {
        const Json j = r.jsonBody();
        return {jsonString(j["user"], "id"), jsonString(j, "access_token"), jsonString(j, "refresh_token")};
    }

    // Uses EXPECT and not ASSERT, as ASSERT returns without a value and cannot stand in a function
    // that returns one. A failure is therefore reported here while the test runs on. The password
    // is fixed because `signIn` sends the same one.
    Session signUp(const QString &email) {
        const auto r = call("POST", "/auth/v1/signup", jsonBytes(Json{{"email", email}, {"password", "password-1"}}));
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return sessionFrom(r);
    }

    // Opens a further session for an account that `signUp` made, beside the ones it already has.
    // Tests use it to tell the end of one session from the end of all the user's sessions.
    Session signIn(const QString &email) {
        const auto r = call("POST", "/auth/v1/token?grant_type=password",
                            jsonBytes(Json{{"email", email}, {"password", "password-1"}}));
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return sessionFrom(r);
    }

    // Asks for the stored row back, so the caller gets what the store added or replaced (id,
    // owner, number, stamps) and not what was sent. When the insert fails the result is a null
    // Json, and indexing an empty answer is avoided.
    Json insertNote(const Session &s, const Json &note) {
        const auto r = call("POST", "/rest/v1/notes", jsonBytes(note), s.accessToken, {{"prefer", "return=representation"}});
        EXPECT_EQ(r.status, 201) << r.body.toStdString();
        return r.jsonBody().is_array() && !r.jsonBody().empty() ? r.jsonBody()[0] : Json();
    }

    // Reads with the service key, so the rows of all users are in it. The order by id makes two
    // snapshots comparable with ==, which shows whether anything changed between them, also where
    // an answer claimed that nothing did.
    Json allNotes() {
        return call("GET", "/rest/v1/notes?order=id", {}, service->keys().serviceKey).jsonBody();
    }

};

// Rows of another user are treated as if they did not exist: reads, changes and deletes that name
// them answer with an empty array and not with a refusal. A refusal is given just where the caller
// tries to write a row that would belong to someone else.
TEST_F(BackendServiceTest, UsersNeverReachEachOthersRows) {
    const Session a = signUp("a@example.com");
    const Session b = signUp("b@example.com");
    const Json note = insertNote(a, {{"body", "secret of a"}});
    const QString id = jsonString(note, "id");
    ASSERT_FALSE(id.isEmpty());
    EXPECT_EQ(jsonString(note, "user_id"), a.userId);
    const Json before = allNotes();

    // The `or` filter has a branch matching a body of any text, so it shows that the owner's
    // condition is joined to the whole filter and not to one branch. The second PATCH tries to
    // hand the row to b by changing its owner.
    const struct {
        QByteArray method;
        QString path;
        QByteArray body;
    } attempts[] = {
        {"GET", "/rest/v1/notes?id=eq." + id, {}},
        {"GET", "/rest/v1/notes?or=(id.eq." + id + ",body.like.*)", {}},
        {"PATCH", "/rest/v1/notes?id=eq." + id, R"({"body":"changed by b"})"},
        {"PATCH", "/rest/v1/notes?id=eq." + id, R"({"user_id":")" + b.userId.toUtf8() + "\"}"},
        {"DELETE", "/rest/v1/notes?id=eq." + id, {}},
    };
    for (const auto &attempt : attempts) {
        SCOPED_TRACE(attempt.method.toStdString() + " " + attempt.path.toStdString());
        // The empty token is the anonymous caller, who has the API key but no user. Both callers
        // must get the same answer. Asking for the representation makes a changed row visible, as
        // it would be listed in the array.
        for (const QString &token : {b.accessToken, QString()}) {
            const auto r = call(attempt.method, attempt.path, attempt.body, token, {{"prefer", "return=representation"}});
            EXPECT_EQ(r.jsonBody(), Json::array()) << r.body.toStdString();
        }
    }
    // Writing a row in another user's name, or taking over a row by its key, is refused.
    const auto forged = call("POST", "/rest/v1/notes", jsonBytes(Json{{"user_id", a.userId}, {"body", "forged"}}), b.accessToken);
    EXPECT_EQ(forged.status, 403);
    // 42501 is PostgreSQL's code for insufficient privilege. A signed-in user gets it with 403,
    // while the anonymous insert below is answered with 401: signing in could help there, but not
    // here.
    EXPECT_EQ(jsonString(forged.jsonBody(), "code"), "42501");
    const auto takeover = call("POST", "/rest/v1/notes?on_conflict=id", jsonBytes(Json{{"id", id}, {"body", "mine now"}}),
                               b.accessToken, {{"prefer", "resolution=merge-duplicates"}});
    EXPECT_EQ(takeover.status, 403);
    const auto anonInsert = call("POST", "/rest/v1/notes", jsonBytes(Json{{"body", "anon"}}));
    EXPECT_EQ(anonInsert.status, 401);
    // The answers alone would not show a write that happened in spite of its refusal, so the whole
    // table is compared with the snapshot from before the attempts.
    EXPECT_EQ(allNotes(), before);

    // The owner still sees and changes the row.
    const auto own = call("PATCH", "/rest/v1/notes?id=eq." + id, R"({"body":"edited"})", a.accessToken,
                          {{"prefer", "return=representation"}});
    ASSERT_EQ(own.status, 200);
    EXPECT_EQ(jsonString(own.jsonBody()[0], "body"), "edited");
}

TEST_F(BackendServiceTest, RowsWithoutAnIdGetFreshOnesAndAGivenIdStillCollides) {
    // A synced table's key is its owner with an id the store draws when a row comes without one.
    const Session a = signUp("a@example.com");
    const QString table = QStringLiteral("/rest/v1/orchard_plant_groups");
    const auto made = call("POST", table, R"([{"name":"one"},{"name":"two"}])", a.accessToken, {{"prefer", "return=representation"}});
    ASSERT_EQ(made.status, 201) << made.body.toStdString();
    const Json rows = made.jsonBody();
    ASSERT_EQ(rows.size(), 2u);
    const QString first = jsonString(rows[0], "id");
    EXPECT_FALSE(first.isEmpty());
    EXPECT_NE(first, jsonString(rows[1], "id"));
    EXPECT_EQ(jsonString(rows[1], "user_id"), a.userId);

    // The same id without a `resolution` preference is a collision (23505, PostgreSQL's unique
    // violation). With merge-duplicates the same request changes the stored row, and is still
    // answered with 201 although no row was added.
    const auto taken = call("POST", table, jsonBytes(Json{{"id", first}, {"name", "again"}}), a.accessToken);
    EXPECT_EQ(taken.status, 409);
    EXPECT_EQ(jsonString(taken.jsonBody(), "code"), "23505");
    const auto merged = call("POST", table, jsonBytes(Json{{"id", first}, {"name", "merged"}}), a.accessToken,
                             {{"prefer", "resolution=merge-duplicates"}});
    EXPECT_EQ(merged.status, 201);
    // Sorted by name, "merged" comes before "two", so the row with the first id is expected first.
    // Two rows in all also show that the merge did not add a third.
    const Json stored = call("GET", table + QStringLiteral("?select=id,name&order=name"), {}, a.accessToken).jsonBody();
    EXPECT_EQ(stored, Json::parse(R"([{"id":")" + first.toStdString() + R"(","name":"merged"},{"id":")" +
                                  jsonString(rows[1], "id").toStdString() + R"(","name":"two"}])"));
}

TEST_F(BackendServiceTest, UserSeqGrowsWithEveryWriteOfTheUser) {
    const Session a = signUp("a@example.com");
    const Session b = signUp("b@example.com");
    qint64 last = 0;
    // Each call moves `last` on, so a chain of calls checks strict growth over the whole test. A
    // row without a number reads as -1 and fails, since `last` starts at 0.
    auto expectAfter = [&last](const Json &row) {
        const qint64 seq = jsonInt(row, "user_seq", -1);
        EXPECT_GT(seq, last) << row.dump();
        last = seq;
    };
    const Json first = insertNote(a, {{"body", "1"}, {"user_seq", 999999}});  // a given seq is ignored
    expectAfter(first);
    EXPECT_LT(jsonInt(first, "user_seq"), 999999);
    // The place a syncing client would remember after the first row. If that row is number 1, the
    // second insert takes 2, the patch 3 and the upsert 4; the read after the cursor further down
    // then starts at 2.
    const qint64 cursor = last;
    const Json second = insertNote(a, {{"body", "2"}});
    expectAfter(second);
    const auto updated = call("PATCH", "/rest/v1/notes?id=eq." + jsonString(first, "id"), R"({"body":"1b"})",
                              a.accessToken, {{"prefer", "return=representation"}});
    expectAfter(updated.jsonBody()[0]);
    const auto upserted = call("POST", "/rest/v1/notes", jsonBytes(Json{{"id", jsonString(second, "id")}, {"body", "2b"}}),
                               a.accessToken, {{"prefer", "return=representation,resolution=merge-duplicates"}});
    ASSERT_EQ(upserted.status, 201) << upserted.body.toStdString();
    expectAfter(upserted.jsonBody()[0]);
    // An upsert onto a stored row is an update: it gets a new number but keeps the time it was
    // first made.
    EXPECT_EQ(jsonString(upserted.jsonBody()[0], "created_at"), jsonString(second, "created_at"));

    // A failed batch writes nothing and uses up no numbers.
    const auto failed = call("POST", "/rest/v1/notes", R"([{"body":"ok"},{"body":"bad","n":"x"}])", a.accessToken);
    // The first row of the batch is good and the second has text for an integer column, so the
    // good one has to be undone too. The next insert must get exactly `last + 1`; a number spent
    // on the undone row would leave a gap.
    EXPECT_EQ(failed.status, 400);
    const Json next = insertNote(a, {{"body", "3"}});
    EXPECT_EQ(jsonInt(next, "user_seq"), last + 1);
    last = jsonInt(next, "user_seq");

    // The rows after a cursor are exactly the rows written since.
    const auto since = call("GET", "/rest/v1/notes?select=body&user_seq=gt." + QString::number(cursor) + "&order=user_seq",
                            {}, a.accessToken);
    // The row first stored as "1" is listed once, as "1b" and ahead of "2b": a change moves a row
    // to its newest number and leaves no entry at the old one.
    EXPECT_EQ(since.jsonBody(), Json::parse(R"([{"body":"1b"},{"body":"2b"},{"body":"3"}])"));

    // A soft delete is an update like any other: the row stays readable with its deletion time.
    const auto softDeleted = call("PATCH", "/rest/v1/notes?id=eq." + jsonString(next, "id"),
                                  R"({"deleted_at":"2026-05-01T10:00:00+00:00"})", a.accessToken, {{"prefer", "return=representation"}});
    expectAfter(softDeleted.jsonBody()[0]);
    const auto stillThere = call("GET", "/rest/v1/notes?select=body,deleted_at&deleted_at=not.is.null", {}, a.accessToken);
    EXPECT_EQ(stillThere.jsonBody(), Json::parse(R"([{"body":"3","deleted_at":"2026-05-01T10:00:00+00:00"}])"));

    // Another user's numbers are their own.
    const Json other = insertNote(b, {{"body", "b1"}});
    EXPECT_EQ(jsonInt(other, "user_seq"), 1);
    EXPECT_EQ(jsonInt(insertNote(a, {{"body", "4"}}), "user_seq"), ++last);

    // Each row of a batch has a number of its own, in order, and the next write goes on after them.
    const auto batch = call("POST", "/rest/v1/notes", R"([{"body":"x"},{"body":"y"},{"body":"z"}])", a.accessToken,
                            {{"prefer", "return=representation"}});
    ASSERT_EQ(batch.status, 201) << batch.body.toStdString();
    // With the first insert as number 1, `last` is 7 here, so the three rows get 8, 9 and 10. The
    // insert after them is `last + 4`, that is 11, and b's write made in between does not shift
    // it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(jsonInt(batch.jsonBody()[i], "user_seq"), last + 1 + i);
    EXPECT_EQ(jsonInt(insertNote(b, {{"body", "b2"}}), "user_seq"), 2);
    EXPECT_EQ(jsonInt(insertNote(a, {{"body", "5"}}), "user_seq"), last + 4);
}

// A user's write never chooses when its row was changed, nor a creation time still to come: a
// time sent by a client (one far in the future would win every last-writer-wins comparison) is
// replaced by the store's own; a record made offline keeps when it was made; the service role's
// writes keep what they give.
TEST_F(BackendServiceTest, TheStoreStampsEveryUsersWriteItself) {
    const Session a = signUp("a@example.com");
    const QString future = QStringLiteral("2099-01-01T00:00:00.000000+00:00");
    const QString before = timestampNow();
    // Stamps are ISO texts of one form, so they compare as text.
    const auto isNow = [&](const Json &row, const char *column) {
        // Accepts a stamp from the span between the start of the test and this moment. The upper
        // bound is taken afresh at each call, because later writes are stamped later.
        const QString t = jsonString(row, column);
        return t >= before && t <= timestampNow();
    };
    const Json inserted = insertNote(a, {{"body", "1"}, {"created_at", toStd(future)}, {"updated_at", toStd(future)}});
    EXPECT_TRUE(isNow(inserted, "created_at")) << inserted.dump();
    EXPECT_TRUE(isNow(inserted, "updated_at")) << inserted.dump();
    const QString id = jsonString(inserted, "id");
    const Json offline = insertNote(a, {{"body", "made offline"}, {"created_at", "2021-05-06T07:08:09.000000+00:00"}});
    EXPECT_TRUE(jsonString(offline, "created_at").startsWith(QStringLiteral("2021-05-06T07:08:09"))) << offline.dump();
    EXPECT_TRUE(isNow(offline, "updated_at")) << offline.dump();

    // The creation time sent here lies in the past, which an insert of a new row would keep. On a
    // stored row it is ignored, so a late upsert cannot move the creation time back.
    const auto upserted = call("POST", "/rest/v1/notes",
                               jsonBytes(Json{{"id", toStd(id)}, {"body", "2"}, {"created_at", "2000-01-01T00:00:00Z"}, {"updated_at", toStd(future)}}),
                               a.accessToken, {{"prefer", "return=representation,resolution=merge-duplicates"}});
    ASSERT_EQ(upserted.status, 201) << upserted.body.toStdString();
    EXPECT_EQ(jsonString(upserted.jsonBody()[0], "created_at"), jsonString(inserted, "created_at"));
    EXPECT_TRUE(isNow(upserted.jsonBody()[0], "updated_at")) << upserted.body.toStdString();

    const auto patched = call("PATCH", "/rest/v1/notes?id=eq." + id, jsonBytes(Json{{"body", "3"}, {"updated_at", toStd(future)}}),
                              a.accessToken, {{"prefer", "return=representation"}});
    ASSERT_EQ(patched.status, 200) << patched.body.toStdString();
    EXPECT_TRUE(isNow(patched.jsonBody()[0], "updated_at")) << patched.body.toStdString();
    EXPECT_EQ(jsonString(patched.jsonBody()[0], "created_at"), jsonString(inserted, "created_at"));

    // The same future time that was replaced in the user's PATCH is kept when the service key
    // sends it. The rule thus depends on the caller and not on the column or the method.
    const auto byService = call("PATCH", "/rest/v1/notes?id=eq." + id, jsonBytes(Json{{"updated_at", toStd(future)}}),
                                service->keys().serviceKey, {{"prefer", "return=representation"}});
    ASSERT_EQ(byService.status, 200) << byService.body.toStdString();
    EXPECT_TRUE(jsonString(byService.jsonBody()[0], "updated_at").startsWith(QStringLiteral("2099-01-01T00:00:00")))
        << byService.body.toStdString();
}

// A chat session's row is dated by when it reached the backend, whatever time the device sends
// (its clock may be an hour ahead or behind): an insert, an upsert and a conditional update alike.
TEST_F(BackendServiceTest, AChatSessionIsDatedByItsArrivalNotByTheDevicesClock) {
    const Session a = signUp("a@example.com");
    const std::string future = "2099-01-01T00:00:00.000Z", past = "2021-05-06T07:08:09.000Z";
    const QString sessionPath = QStringLiteral("/rest/v1/cc_chat_sessions?session_id=eq.s1");
    // The cases run in this order on one row: the first makes session s1 and the others change it.
    // Times ahead, behind, ahead again and missing are all replaced by the arrival time, and the
    // last case shows that a change without `mtime` is dated too.
    const struct {
        const char *what;
        const char *method;
        QString path;
        Json body;
        const char *prefer;
        int status;
    } cases[] = {
        {"a first upload dated ahead", "POST", QStringLiteral("/rest/v1/cc_chat_sessions"),
         Json{{"session_id", "s1"}, {"line_count", 1}, {"mtime", future}}, "return=representation", 201},
        {"an upsert dated behind", "POST", QStringLiteral("/rest/v1/cc_chat_sessions?on_conflict=user_id,session_id"),
         Json{{"session_id", "s1"}, {"line_count", 2}, {"mtime", past}}, "return=representation,resolution=merge-duplicates", 201},
        {"an update dated ahead", "PATCH", sessionPath, Json{{"line_count", 3}, {"mtime", future}}, "return=representation", 200},
        {"an update without a date", "PATCH", sessionPath, Json{{"line_count", 4}}, "return=representation", 200},
    };
    // Starts empty, and an empty text sorts before any stamp, so the first case passes the
    // comparison and each later one is measured against the write before it.
    QString lastStamp;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString before = timestampNow();
        const auto reply = call(c.method, c.path, jsonBytes(c.body), a.accessToken, {{"prefer", c.prefer}});
        ASSERT_EQ(reply.status, c.status) << reply.body.toStdString();
        // Read back by a request of its own, so that the time named in the answer can be compared
        // with the stored one: a client that keeps the answer must hold the same value as one that
        // lists the row later.
        const Json rows = call("GET", sessionPath + QStringLiteral("&select=mtime,line_count"), {}, a.accessToken).jsonBody();
        ASSERT_EQ(rows.size(), 1u) << rows.dump();
        EXPECT_EQ(jsonString(reply.jsonBody()[0], "mtime"), jsonString(rows[0], "mtime")) << "the answer names the stored time";
        // Stamps are ISO texts of one form, so they compare as text.
        const QString stamp = jsonString(rows[0], "mtime");
        EXPECT_GE(stamp, before) << rows.dump();
        EXPECT_LE(stamp, timestampNow()) << rows.dump();
        // Strictly greater, so two writes close together must still get different times. Equal
        // stamps would hide the second write from a client that asks for rows newer than the last
        // one it has seen.
        EXPECT_GT(stamp, lastStamp) << "every write moves the row's time on";
        lastStamp = stamp;
    }
}

// An insert that asks nothing back writes its rows straight from the body's values; what it
// stores and what it refuses are what the same insert answering with its rows stores and refuses.
TEST_F(BackendServiceTest, AnInsertStoresAndRefusesAlikeWhetherOrNotItAnswersWithItsRows) {
    const Session a = signUp("a@example.com");
    const Session b = signUp("b@example.com");
    const std::string stored = jsonString(insertNote(a, {{"body", "stored"}}), "id").toStdString();
    const std::string othersId = jsonString(insertNote(b, {{"body", "b's"}}), "id").toStdString();
    const std::string past = "2021-05-06T07:08:09.000000+00:00", future = "2099-01-01T00:00:00.000000+00:00";
    const std::string user = a.userId.toStdString(), other = b.userId.toStdString();
    // Rows enough for several statements of rows, with one given its key and one for the general
    // way among them, and a few left after the last full statement.
    std::string many = "[";
    // Of the 125 rows, number 55 brings its own id and number 70 has its integer as text, "70",
    // which must be converted. Both sit well inside the list, so the rows around them show whether
    // a change of path loses or moves any.
    for (int n = 0; n < 125; ++n)
        many += std::string(n ? "," : "") + (n == 55   ? R"({"id":"$-6","n":55})"
                                             : n == 70 ? R"({"n":"70"})"
                                                       : R"({"body":"many","n":)" + std::to_string(n) + "}");
    many += "]";
    // Takes off the closing bracket and adds one row that cannot be converted, so the refusal
    // comes after 125 good rows that must all be undone. The given id becomes -7 because the case
    // before has stored -6, and a collision on it would not test the bad value.
    std::string manyRefused = many.substr(0, many.size() - 1) + R"(,{"n":"seven"}])";
    manyRefused.replace(manyRefused.find("$-6"), 3, "$-7");
    // `$` in an id stands for the run, so that both runs give ids of their own.
    const struct {
        const char *what;
        std::string body;
        const char *prefer;
        int status;
    } cases[] = {
        {"rows without ids", R"([{"body":"x","n":1},{"score":2.5},{"body":null,"n":null}])", "", 201},
        {"given ids, own owner, stamps and a number",
         R"([{"id":"$-1","body":"y","user_id":")" + user + R"(","created_at":")" + past + R"(","updated_at":")" + future +
             R"(","user_seq":99}])",
         "", 201},
        {"a creation time still to come", R"({"id":"$-2","created_at":")" + future + R"("})", "", 201},
        {"values to convert", R"([{"n":"7","score":"1.5","body":12}])", "", 201},
        {"a bad value after a good row", R"([{"body":"undone"},{"n":"seven"}])", "", 400},
        {"a bad time", R"([{"body":"undone"},{"created_at":"yesterday"}])", "", 400},
        {"an unknown column", R"([{"body":"undone"},{"nope":1}])", "", 400},
        {"another user as owner", R"([{"body":"undone"},{"user_id":")" + other + R"("}])", "", 403},
        {"a stored id", R"([{"body":"undone"},{"id":")" + stored + R"(","body":"again"}])", "", 409},
        {"another user's id", R"([{"id":")" + othersId + R"(","body":"mine"}])", "", 403},
        {"a stored id merged", R"([{"id":")" + stored + R"(","n":5},{"id":"$-3","n":6}])", "resolution=merge-duplicates", 201},
        {"a stored id skipped", R"([{"id":")" + stored + R"(","n":8},{"id":"$-4","n":9}])", "resolution=ignore-duplicates", 201},
        // A key given twice counts as its last value, a creation time to come included.
        {"keys given twice", R"([{"id":"$-5","body":"first","body":"last","created_at":")" + past + R"(","created_at":")" + future +
             R"("}])",
         "", 201},
        // Read by the slower parser: a number past 64 bits.
        {"a number past 64 bits", R"([{"body":"big","score":123456789012345678901234567890}])", "", 201},
        {"an integer past 64 bits", R"([{"body":"undone"},{"n":123456789012345678901234567890}])", "", 400},
        {"many rows", many, "", 201},
        {"many rows, a bad one last", manyRefused, "", 400},
    };
    // The rows a run added or changed, with what differs between runs by nature taken out: ids the
    // store drew, the run's mark in given ids, stamps of now, numbers counted from the run's start.
    qint64 cursor = jsonInt(insertNote(a, {{"body", "start"}}), "user_seq");
    // Has to be called once after each run, in order, as it moves `cursor` past the rows it
    // returns. A run whose rows were not collected would have them counted in the next. A refused
    // insert gives an empty array and leaves the cursor where it was.
    auto changedSince = [&](const std::string &run) {
        const Json rows = call("GET", "/rest/v1/notes?user_seq=gt." + QString::number(cursor) + "&order=user_seq", {}, a.accessToken).jsonBody();
        // Copied because `cursor` moves on inside the loop, while the numbers must be counted from
        // where the run began: with a start of 10, rows 11 and 12 become 1 and 2 in both runs.
        const qint64 from = cursor;
        Json out = Json::array();
        std::string before;  // rows made one after another sort by their creation in that order
        for (Json row : rows) {
            const std::string id = row["id"].get<std::string>();
            // For the run "min" the id "min-3" becomes "-3", and for "rep" the id "rep-3" becomes
            // "-3" too, so the two compare equal. The row stored before the cases keeps a name of
            // its own, which tells a merge into it from a new row.
            row["id"] = id.starts_with(run) ? id.substr(run.size()) : id == stored ? "stored" : "drawn";
            const std::string created = row["created_at"].get<std::string>();
            // Reduces the time to what matters: kept from the past, left in the future, or stamped
            // by the store. A stamp that is not later than that of the row before gets its own
            // word, so rows of one insert sharing a time would stand out when the runs differ in
            // it.
            row["created_at"] = created.starts_with("2021")   ? "past"
                                : created.starts_with("2099") ? "to come"
                                : created > before            ? "now"
                                                              : "not after the row before";
            before = created;
            row["updated_at"] = row["updated_at"].get<std::string>().starts_with("2099") ? "to come" : "now";
            cursor = std::max(cursor, row["user_seq"].get<qint64>());
            row["user_seq"] = row["user_seq"].get<qint64>() - from;
            out.push_back(row);
        }
        return out;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Json changed[2];
        int i = 0;
        for (const std::string returned : {"minimal", "representation"}) {
            const std::string run = returned.substr(0, 3);
            std::string body = c.body;
            // Replaces each `$` in turn; it ends because neither "min" nor "rep" has a `$` in it.
            // A body without the sign is sent the same in both runs.
            for (size_t at; (at = body.find('$')) != std::string::npos;) body.replace(at, 1, run);
            std::string prefer = "return=" + returned;
            if (*c.prefer) prefer += std::string(",") + c.prefer;
            const auto r = call("POST", "/rest/v1/notes", QByteArray::fromStdString(body), a.accessToken,
                                {{"prefer", QByteArray::fromStdString(prefer)}});
            EXPECT_EQ(r.status, c.status) << returned << ": " << r.body.toStdString();
            changed[i++] = changedSince(run);
        }
        // Two runs that are wrong in the same way would pass this, so the status is checked
        // against the table for each run above, and a refused case must also have left nothing
        // behind below.
        EXPECT_EQ(changed[0], changed[1]);
        if (c.status != 201) {
            EXPECT_EQ(changed[0], Json::array());
        }
    }
}

TEST_F(BackendServiceTest, ALongInsertStoresItsRowsInTheOrderSent) {
    // Read back in the order they were stored, without numbers or times to sort by: rows given a
    // key or converted on the way are stored where they were sent among the others.
    const Session a = signUp("a@example.com");
    Json rows = Json::array();
    // Row 60 brings its own id and row 90 sends its number as text; they are expected back as
    // plain 60 and 90 at their places. No id is selected, so the comparison is about order and
    // converted values alone.
    for (int n = 0; n < 130; ++n) rows.push_back(n == 60 ? Json{{"id", "given"}, {"n", n}} : n == 90 ? Json{{"n", "90"}} : Json{{"n", n}});
    ASSERT_EQ(call("POST", "/rest/v1/notes", jsonBytes(rows), a.accessToken).status, 201);
    Json expected = Json::array();
    for (int n = 0; n < 130; ++n) expected.push_back(Json{{"n", n}});
    EXPECT_EQ(call("GET", "/rest/v1/notes?select=n", {}, a.accessToken).jsonBody(), expected);
}

TEST_F(BackendServiceTest, ExpiredOrForgedTokensAreRefusedAndRefreshTokensRotate) {
    const Session a = signUp("a@example.com");
    const auto claims = verifyJwt(a.accessToken, service->keys().jwtSecret, nowSecs);
    ASSERT_TRUE(claims);
    EXPECT_EQ(jsonString(*claims, "sub"), a.userId);
    EXPECT_EQ(jsonString(*claims, "role"), "authenticated");
    EXPECT_GT(jsonInt(*claims, "exp"), nowSecs);

    // Two ways to be refused, kept apart by their codes: this token has a right signature but
    // ended 5 seconds ago (PGRST303), while the one below claims the service role under a key of
    // its own (PGRST301). The higher role must count for nothing once the signature fails.
    Json expiredClaims = *claims;
    expiredClaims["exp"] = nowSecs - 5;
    const QString expired = signJwt(expiredClaims, service->keys().jwtSecret);
    Json escalated = *claims;
    escalated["role"] = "service_role";
    const QString forged = signJwt(escalated, QByteArray(48, 'x'));
    const struct {
        QString token;
        const char *code;
    } refused[] = {{expired, "PGRST303"}, {forged, "PGRST301"}, {a.accessToken + "x", "PGRST301"}, {"not.a.token", "PGRST301"}};
    for (const auto &c : refused) {
        SCOPED_TRACE(c.code);
        const auto r = call("GET", "/rest/v1/notes", {}, c.token);
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(jsonString(r.jsonBody(), "code"), c.code);
        // The auth routes answer the same bad tokens with 403 where the table routes answer with
        // 401, so a client cannot go by one status for both.
        EXPECT_EQ(call("GET", "/auth/v1/user", {}, c.token).status, 403);
    }
    // A token already accepted is refused from the second it expires.
    Json shortClaims = *claims;
    // Accepted one second before its end, then asked again with the clock exactly at `exp`: that
    // second itself is already too late. The first request matters, because it shows that an
    // earlier acceptance does not carry the token past its end.
    shortClaims["exp"] = nowSecs + 1;
    const QString shortLived = signJwt(shortClaims, service->keys().jwtSecret);
    EXPECT_EQ(call("GET", "/rest/v1/notes", {}, shortLived).status, 200);
    nowSecs = jsonInt(shortClaims, "exp");
    const auto late = call("GET", "/rest/v1/notes", {}, shortLived);
    EXPECT_EQ(late.status, 401);
    EXPECT_EQ(jsonString(late.jsonBody(), "code"), "PGRST303");

    auto refresh = [this](const QString &token) {
        return call("POST", "/auth/v1/token?grant_type=refresh_token", jsonBytes(Json{{"refresh_token", token}}));
    };
    const auto first = refresh(a.refreshToken);
    ASSERT_EQ(first.status, 200) << first.body.toStdString();
    const Session rotated = sessionFrom(first);
    EXPECT_EQ(rotated.userId, a.userId);
    EXPECT_NE(rotated.refreshToken, a.refreshToken);
    EXPECT_EQ(call("GET", "/auth/v1/user", {}, rotated.accessToken).status, 200);

    // The old token was used up; presenting it again, long after its rotation, ends the whole
    // session.
    nowSecs += AuthService::kRefreshRetryWindowSecs + 1;
    const auto reused = refresh(a.refreshToken);
    EXPECT_EQ(reused.status, 400);
    EXPECT_EQ(jsonString(reused.jsonBody(), "error_code"), "refresh_token_already_used");
    // The token that replaced the reused one is refused as well: the service cannot tell which of
    // the two holders is the rightful one, so both lose the session and must sign in again.
    EXPECT_EQ(refresh(rotated.refreshToken).status, 400);
    EXPECT_EQ(call("GET", "/rest/v1/notes", {}, rotated.accessToken).status, 401);
    EXPECT_EQ(refresh("never-issued").status, 400);

    // Other sessions of the user live on until they sign out.
    const Session b = signIn("a@example.com");
    EXPECT_EQ(call("GET", "/rest/v1/notes", {}, b.accessToken).status, 200);
    EXPECT_EQ(call("POST", "/auth/v1/logout?scope=local", {}, b.accessToken).status, 204);
    EXPECT_EQ(call("GET", "/rest/v1/notes", {}, b.accessToken).status, 401);
    EXPECT_EQ(refresh(b.refreshToken).status, 400);
}

TEST_F(BackendServiceTest, ARefreshTokenPresentedAgainIsARetryOnlyOnceSoonAfterItsRotationAndBeforeItsSuccessorIsUsed) {
    auto refresh = [this](const QString &token) {
        return call("POST", "/auth/v1/token?grant_type=refresh_token", jsonBytes(Json{{"refresh_token", token}}));
    };
    // Reads the session's id out of the access token, since the answers do not name it otherwise
    // here. The token is verified at the present `nowSecs`, so this gives an empty text for one
    // that has expired.
    auto sessionOf = [this](const Session &s) {
        const auto claims = verifyJwt(s.accessToken, service->keys().jwtSecret, nowSecs);
        return claims ? jsonString(*claims, "session_id") : QString();
    };
    // Looks into the table itself, because the answers cannot show how many tokens of a session
    // are still usable. A living session should have one, an ended one none.
    auto liveTokens = [this](const QString &sessionId) {
        SQLite::Statement q(service->auth().sessionsAndUsers(), "SELECT count(*) FROM refresh_tokens WHERE session_id = ? AND revoked = 0");
        q.bind(1, sessionId.toStdString());
        q.executeStep();
        return q.getColumn(0).getInt();
    };
    const qint64 window = AuthService::kRefreshRetryWindowSecs;
    // Waits are added one after another, counted from the rotation. With {1, 1} the first
    // presentation at 1 s is taken as a retry and the second at 2 s is refused, though the window
    // is still open. {window} is just in time and {window + 1} is not, so the end of the window
    // belongs to it.
    const struct {
        const char *name;
        bool successorUsed;       // the rotated token was received and used before the first is presented again
        std::vector<qint64> waits;  // before each new presentation of the first token
        bool retry;
    } cases[] = {
        {"the answer was lost: a retry 15 s on", false, {15}, true},
        {"a second retry within the window: the window does not slide", false, {1, 1}, false},
        {"at the end of the window", false, {window}, true},
        {"after the window", false, {window + 1}, false},
        {"the second retry after the window", false, {15, window + 1}, false},
        {"its successor was used", true, {1}, false},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new account for each case: half of the cases end their session, and the clock is not
        // set back between them, so nothing of an earlier case may be carried into the next.
        const Session first = signUp(QStringLiteral("retry%1@example.com").arg(++n));
        const QString sessionId = sessionOf(first);
        const auto rotated = refresh(first.refreshToken);  // its answer never reaches the client
        ASSERT_EQ(rotated.status, 200) << rotated.body.toStdString();
        Session latest = sessionFrom(rotated);
        // Using the rotated token proves that its answer did arrive, so the first token coming
        // back can no longer be a lost answer. `latest` then holds the third pair, the one that
        // has to die with the session.
        if (c.successorUsed) {
            const auto used = refresh(latest.refreshToken);
            ASSERT_EQ(used.status, 200);
            latest = sessionFrom(used);
        }
        HttpResponse last;
        for (const qint64 wait : c.waits) {
            nowSecs += wait;
            // Just the last presentation is judged by the case. The earlier ones in `waits` set
            // the scene, such as the retry that uses up the single chance.
            last = refresh(first.refreshToken);
        }
        if (c.retry) {
            ASSERT_EQ(last.status, 200) << last.body.toStdString();
            const Session again = sessionFrom(last);
            EXPECT_EQ(sessionOf(again), sessionId);
            // The retry gave a new token and the one from the lost answer was revoked with it. Had
            // both stayed usable, the session would have two lines of tokens going on side by
            // side.
            EXPECT_EQ(liveTokens(sessionId), 1);
            // The tokens it answered with carry the session on; the ones the client never saw
            // are spent.
            EXPECT_EQ(call("GET", "/auth/v1/user", {}, again.accessToken).status, 200);
            const auto next = refresh(again.refreshToken);
            ASSERT_EQ(next.status, 200) << next.body.toStdString();
            EXPECT_EQ(liveTokens(sessionId), 1);
            EXPECT_EQ(call("GET", "/rest/v1/notes", {}, sessionFrom(next).accessToken).status, 200);
        } else {
            EXPECT_EQ(last.status, 400);
            EXPECT_EQ(jsonString(last.jsonBody(), "error_code"), "refresh_token_already_used");
            EXPECT_EQ(liveTokens(sessionId), 0);
            // The newest tokens are tried and not the repeated one, as these are what a device in
            // use would hold. They show that the refusal ended the whole session and not one
            // token.
            EXPECT_EQ(call("GET", "/rest/v1/notes", {}, latest.accessToken).status, 401);
            EXPECT_EQ(refresh(latest.refreshToken).status, 400);
        }
    }
}

TEST_F(BackendServiceTest, RefreshTokensOfADataFileFromBeforeTokensWereLinkedStillWork) {
    auto refresh = [this](const QString &token) {
        return call("POST", "/auth/v1/token?grant_type=refresh_token", jsonBytes(Json{{"refresh_token", token}}));
    };
    // Two tokens in different states before the data is put back: this one has been rotated once
    // and is spent, while the one from the later sign-in has not been used.
    const Session spent = signUp("old@example.com");
    ASSERT_EQ(refresh(spent.refreshToken).status, 200);
    const Session unused = signIn("old@example.com");
    // The refresh tokens as they were stored before.
    storeSessionsAsBefore(false, false);

    const auto fresh = refresh(unused.refreshToken);
    ASSERT_EQ(fresh.status, 200) << fresh.body.toStdString();
    EXPECT_EQ(refresh(unused.refreshToken).status, 200);  // a retry, now that tokens are linked
    // The clock has not moved since this token was rotated, so the time window alone would allow a
    // retry. It is refused because its stored row no longer names the token that followed it.
    const auto reused = refresh(spent.refreshToken);
    EXPECT_EQ(reused.status, 400);
    EXPECT_EQ(jsonString(reused.jsonBody(), "error_code"), "refresh_token_already_used");
}

// A data folder written before the sessions had a file of their own, and one whose move was cut
// short after its copy: at the start every session moves (once: no row twice, none left behind),
// and each signed-in device carries on as it was.
TEST_F(BackendServiceTest, SessionsOfAnOlderDataFolderMoveToTheirOwnFileAtTheStartAndLiveOn) {
    auto refresh = [this](const QString &token) {
        return call("POST", "/auth/v1/token?grant_type=refresh_token", jsonBytes(Json{{"refresh_token", token}}));
    };
    const struct {
        const char *name;
        bool copyKept;
    } cases[] = {{"a folder from before", false}, {"a move cut short after its copy", true}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Session a = signUp(QStringLiteral("moved%1@example.com").arg(++n));
        const Session b = signIn(QStringLiteral("moved%1@example.com").arg(n));
        const Session ended = signIn(QStringLiteral("moved%1@example.com").arg(n));
        // Signed out before the move, so its end has to be carried over with the rest. A move that
        // brought it back to life would fail the last two checks of the case.
        ASSERT_EQ(call("POST", "/auth/v1/logout?scope=local", {}, ended.accessToken).status, 204);
        // Counts taken just before the move. Afterwards the same number must be in the sessions'
        // file and the table must be gone from the tables' file, which is the `false` in the
        // pairs. In the second case the rows lie in both files, so a plain copy would double them.
        const auto sessions = sessionRows("sessions"), tokens = sessionRows("refresh_tokens");
        storeSessionsAsBefore(true, c.copyKept);
        EXPECT_EQ(sessionRows("sessions"), std::make_pair(sessions.first, false));
        EXPECT_EQ(sessionRows("refresh_tokens"), std::make_pair(tokens.first, false));
        for (const Session *live : {&a, &b}) {
            EXPECT_EQ(call("GET", "/rest/v1/notes", {}, live->accessToken).status, 200);
            const auto refreshed = refresh(live->refreshToken);
            ASSERT_EQ(refreshed.status, 200) << refreshed.body.toStdString();
            EXPECT_EQ(call("GET", "/auth/v1/user", {}, sessionFrom(refreshed).accessToken).status, 200);
        }
        EXPECT_EQ(call("GET", "/rest/v1/notes", {}, ended.accessToken).status, 401);
        EXPECT_EQ(refresh(ended.refreshToken).status, 400);
        // Moved once: the next start finds nothing to move.
        const auto moved = sessionRows("sessions");
        restart();
        // The count is compared with one taken after the refreshes and not with the one from
        // before the move, so it speaks about the second start alone.
        EXPECT_EQ(sessionRows("sessions"), moved);
    }
}

// A user deleted after its password was found right gets no session: whether the deletion has
// committed when the session would open, or is under way (its sessions gone, its user's row not
// yet): then the session waits for it and finds no user. Nor does a session of theirs outlive it.
TEST_F(BackendServiceTest, AUserDeletedWhileItsPasswordIsCheckedGetsNoSession) {
    AuthService &auth = service->auth();
    const struct {
        const char *name;
        bool underWay;
    } cases[] = {{"deleted before", false}, {"being deleted", true}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString email = QStringLiteral("deleted%1@example.com").arg(++n);
        const Session before = signUp(email);
        // Built by hand, as `call` would run the sign-in to its end. Here its two halves,
        // `checkSignIn` and `finishSignIn`, are called apart so that the deletion can come between
        // them.
        HttpRequest r = request("POST", QStringLiteral("/auth/v1/token?grant_type=password"),
                                jsonBytes(Json{{"email", email}, {"password", "password-1"}}), {});
        r.headers.insert("content-type", "application/json");
        auto checked = test::runTask(auth.checkSignIn(r, service->database().db()));
        ASSERT_TRUE(std::holds_alternative<AuthService::SignedIn>(checked));
        const AuthService::SignedIn signedIn = std::get<AuthService::SignedIn>(checked);
        HttpResponse opened;
        {
            // The write transaction on the tables is opened before the deletion and committed
            // before it too. Between the two commits' start and end the user's row is still there,
            // which is the state the second case holds open.
            std::optional<WriteTransaction> tables(std::in_place, service->rows().transactions());
            std::optional<AuthService::UserDeletion> deletion(std::in_place, auth, before.userId);
            if (!c.underWay) {
                tables->commit();
                deletion->commit();
                opened = auth.finishSignIn(signedIn);
            } else {
                std::atomic<bool> finished{false};
                // On a thread of its own, because `finishSignIn` has to wait for the deletion,
                // which this thread holds: called here, it would wait for something that could no
                // longer happen.
                std::thread writer([&] {
                    opened = auth.finishSignIn(signedIn);
                    finished = true;
                });
                // Time for the other thread to get as far as it can. If it waits as it should, it
                // is still inside `finishSignIn` after this; a session opened at once would have
                // set `finished`.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                EXPECT_FALSE(finished) << "the session did not wait for the deletion under way";
                tables->commit();
                deletion->commit();
                // `opened` is written by the other thread without a lock, so it may be read only
                // after the join. The commits must come first, since the thread cannot end before
                // them.
                writer.join();
            }
        }
        EXPECT_EQ(opened.status, 400) << opened.body.toStdString();
        SQLite::Statement q(auth.sessionsAndUsers(), "SELECT count(*) FROM sessions WHERE user_id = ?");
        q.bind(1, before.userId.toStdString());
        // No row at all may be left for this user, which covers both the session from the sign-up
        // and the one the checked password would have opened.
        q.executeStep();
        EXPECT_EQ(q.getColumn(0).getInt(), 0);
        EXPECT_EQ(call("GET", "/rest/v1/notes", {}, before.accessToken).status, 401);
    }
}

TEST_F(BackendServiceTest, OneTimeCodesAreSingleUseAndBoundToTheirVerifier) {
    const Session a = signUp("a@example.com");
    const QString verifier = QStringLiteral("a-long-random-code-verifier-0123456789abcdef");
    // The S256 form of PKCE: the SHA-256 of the verifier in URL-safe base64 without padding, so 32
    // bytes become 43 characters. Ordinary base64, with its `+`, `/` and `=`, would not match what
    // the service computes from the verifier.
    const QString challenge = QString::fromLatin1(QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
                                                      .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    auto exchange = [this](const QString &code, const QString &v) {
        return call("POST", "/auth/v1/token?grant_type=pkce", jsonBytes(Json{{"auth_code", code}, {"code_verifier", v}}));
    };
    const QString wrongCode = service->auth().issueAuthCode(a.userId, challenge, QStringLiteral("s256"));
    EXPECT_EQ(jsonString(exchange(wrongCode, "other-verifier").jsonBody(), "error_code"), "bad_code_verifier");
    EXPECT_EQ(exchange(wrongCode, verifier).status, 404);  // a failed try uses the code up

    const QString code = service->auth().issueAuthCode(a.userId, challenge, QStringLiteral("s256"));
    const auto ok = exchange(code, verifier);
    ASSERT_EQ(ok.status, 200) << ok.body.toStdString();
    EXPECT_EQ(sessionFrom(ok).userId, a.userId);
    // The right verifier does not help a second time: the successful exchange used the code up,
    // just as the failed one did above. A spent code is answered with 404, a spent magic link
    // further down with 403.
    EXPECT_EQ(exchange(code, verifier).status, 404);

    const QString hash = service->auth().issueMagicLinkTokenHash(a.userId);
    auto verify = [this](const QString &h) {
        return call("POST", "/auth/v1/verify", jsonBytes(Json{{"type", "magiclink"}, {"token_hash", h}}));
    };
    const auto verified = verify(hash);
    ASSERT_EQ(verified.status, 200);
    EXPECT_EQ(sessionFrom(verified).userId, a.userId);
    EXPECT_EQ(verify(hash).status, 403);
    EXPECT_EQ(verify("unknown").status, 403);
}

TEST(StoragePaths, OnlyPlainRelativePathsAreObjectPaths) {
    // Dots are refused as a whole segment (`.` or `..`) and allowed inside a name, so "u/..hidden"
    // is fine. Empty segments, a leading or trailing slash, a backslash and a zero character are
    // refused. The zero is added as a QChar because in a literal it would end the text.
    const struct {
        QString path;
        bool ok;
    } cases[] = {
        {"u/a.png", true},       {"u/dir/b c.txt", true}, {"u/..hidden", true},    {"", false},
        {"/etc/passwd", false},  {"../x", false},         {"u/../../x", false},    {"u/./x", false},
        {"u//x", false},         {"u/x/", false},         {"u\\..\\x", false},     {QString("u/a") + QChar(0), false},
        {"..", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // `checkObjectPath` returns a value when it objects and nothing when the path is good,
        // hence the negation.
        EXPECT_EQ(!StorageService::checkObjectPath(c.path).has_value(), c.ok);
    }
}

TEST_F(BackendServiceTest, StorageKeepsObjectsInsideTheirBucket) {
    const Session a = signUp("a@example.com");
    const QString data = dir.filePath(QStringLiteral("data"));
    const QList<QPair<QByteArray, QByteArray>> png = {{"content-type", "image/png"}};
    // With objects kept under data/storage/avatars, three steps up from the user's folder lead to
    // the data folder itself. The last two paths stay inside the bucket, but name x.png in a
    // second way, which would give one object several names.
    for (const QString &path : {a.userId + "/../../../escape.txt", a.userId + "/../../keys.json", QString("/tmp/escape.txt"),
                                a.userId + "/./x.png", a.userId + "//x.png"}) {
        SCOPED_TRACE(path.toStdString());
        const auto r = call("POST", "/storage/v1/object/avatars/" + path, "bytes", a.accessToken, png);
        EXPECT_EQ(r.status, 400) << r.body.toStdString();
    }
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("escape.txt"))));
    EXPECT_FALSE(QFile::exists(QDir(data).filePath(QStringLiteral("escape.txt"))));
    // Read afresh from the disk and compared with the keys the service holds in memory. An
    // overwritten key file would differ, and so would a missing one, for which new keys would be
    // made.
    EXPECT_TRUE(loadOrCreateKeys(data).publishableKey == service->keys().publishableKey);

    // A link planted inside the bucket does not lead writes out of it.
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QDir().mkpath(outside);
    QDir().mkpath(QDir(data).filePath("storage/avatars/" + a.userId));
    // The path sent next has no dots and passes a check of its text, so the link has to be noticed
    // on the disk. The folder is made first, because a link cannot be created in one that does not
    // exist.
    ASSERT_TRUE(QFile::link(outside, QDir(data).filePath("storage/avatars/" + a.userId + "/link")));
    EXPECT_EQ(call("POST", "/storage/v1/object/avatars/" + a.userId + "/link/x.png", "bytes", a.accessToken, png).status, 400);
    EXPECT_TRUE(QDir(outside).isEmpty());

    // The plain path works, and does not overwrite unless asked.
    const QString good = "/storage/v1/object/avatars/" + a.userId + "/face.png";
    EXPECT_EQ(call("POST", good, "one", a.accessToken, png).status, 200);
    EXPECT_EQ(call("POST", good, "two", a.accessToken, png).status, 409);
    EXPECT_EQ(call("POST", good, "three", a.accessToken, {{"content-type", "image/png"}, {"x-upsert", "true"}}).status, 200);
    // Sent with neither token nor API key: the public route serves this bucket to anyone. The body
    // must be "three", which shows that the refused second upload changed nothing and the upsert
    // replaced the first.
    const auto pub = call("GET", "/storage/v1/object/public/avatars/" + a.userId + "/face.png", {}, {}, {}, false);
    EXPECT_EQ(pub.status, 200);
    EXPECT_EQ(pub.body, "three");
    EXPECT_EQ(pub.contentType, "image/png");
}

TEST_F(BackendServiceTest, MalformedInputIsAnsweredWithErrorsAndHarmsNothing) {
    const Session a = signUp("a@example.com");
    insertNote(a, {{"body", "keep me"}, {"n", 1}});
    insertNote(a, {{"body", "and me"}, {"n", 2}});
    const Json before = allNotes();
    const QByteArray huge(service->options().maxJsonBodyBytes + 1, 'x');
    // A bad filter on PATCH or DELETE has to be refused and not skipped: without its filter the
    // request would reach all the caller's rows. A null `code` marks requests that are odd but
    // valid. The id with SQL in it is one of these: it is compared as a value, matches nothing and
    // is answered with 200.
    const struct {
        QByteArray method;
        QString path;
        QByteArray body;
        int status;
        const char *code;
    } cases[] = {
        {"POST", "/rest/v1/notes", "{not json", 400, "PGRST102"},
        {"POST", "/rest/v1/notes", "42", 400, "PGRST102"},
        {"POST", "/rest/v1/notes", R"({"nope":1})", 400, "PGRST204"},
        {"POST", "/rest/v1/notes", R"({"n":"ten"})", 400, "22P02"},
        {"POST", "/rest/v1/notes", R"([{"body":"fine"},{"body":[1]}])", 400, "22P02"},
        {"POST", "/rest/v1/notes", R"({"score":"NaN"})", 400, "22P02"},
        {"POST", "/rest/v1/notes", R"({"score":"inf"})", 400, "22P02"},
        {"PATCH", "/rest/v1/notes?n=eq.1", R"({"score":"-Infinity"})", 400, "22P02"},
        {"PATCH", "/rest/v1/notes?nope=eq.1", R"({"body":"x"})", 400, "42703"},
        {"PATCH", "/rest/v1/notes?n=eq.1", "{broken", 400, "PGRST102"},
        {"PATCH", "/rest/v1/notes?n=eq.1", R"({"nope":"x"})", 400, "PGRST204"},
        {"DELETE", "/rest/v1/notes?nope=eq.1", {}, 400, "42703"},
        {"DELETE", "/rest/v1/notes?n=gt.abc", {}, 400, "22P02"},
        {"DELETE", "/rest/v1/notes?or=(n.eq.1", {}, 400, "PGRST100"},
        {"GET", "/rest/v1/notes?select=id,secret", {}, 400, "42703"},
        {"GET", "/rest/v1/missing_table", {}, 404, "PGRST205"},
        {"DELETE", "/rest/v1/notes?id=eq.1;DROP TABLE rows", {}, 200, nullptr},
        {"GET", "/rest/v1/notes?order=" + QStringLiteral("n,").repeated(3000), {}, 200, nullptr},  // more terms than SQL takes
        {"POST", "/rest/v1/notes", huge, 413, "PGRST413"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method.toStdString() + " " + c.path.toStdString());
        const auto r = call(c.method, c.path, c.body, a.accessToken, {{"prefer", "return=representation"}});
        EXPECT_EQ(r.status, c.status) << r.body.toStdString();
        if (c.code) {
            EXPECT_EQ(jsonString(r.jsonBody(), "code"), c.code);
            EXPECT_TRUE(r.jsonBody().contains("message"));
        }
    }
    EXPECT_EQ(call("POST", "/auth/v1/signup", "{oops").status, 400);
    // Valid JSON of the wrong kind, an array where an object is needed, must be answered like
    // broken JSON and not break the reading of its fields.
    EXPECT_EQ(call("POST", "/auth/v1/token?grant_type=password", "[1,2]").status, 400);
    EXPECT_EQ(allNotes(), before);
}

TEST_F(BackendServiceTest, RequestsNeedAKnownApiKey) {
    const Session a = signUp("a@example.com");
    // The token is good in these two requests, so the refusal comes from the key alone: once
    // missing, once wrong. The last request of the test, with the same token and the right key,
    // shows that the token was not the cause.
    EXPECT_EQ(call("GET", "/rest/v1/notes", {}, a.accessToken, {}, false).status, 401);
    EXPECT_EQ(call("GET", "/rest/v1/notes", {}, a.accessToken, {{"apikey", "guessed"}}).status, 401);
    EXPECT_EQ(call("POST", "/auth/v1/signup", jsonBytes(Json{{"email", "c@example.com"}, {"password", "password-1"}}), {},
                   {{"apikey", "guessed"}}).status,
              401);
    EXPECT_EQ(call("GET", "/rest/v1/notes", {}, a.accessToken).status, 200);
}

TEST_F(BackendServiceTest, RestartKeepsUsersRowsObjectsAndKeys) {
    const Session a = signUp("a@example.com");
    const Json note = insertNote(a, {{"body", "survives"}});
    const QString object = "/storage/v1/object/friend-attachments/" + a.userId + "/f.txt";
    ASSERT_EQ(call("POST", object, "file body", a.accessToken, {{"content-type", "text/plain"}}).status, 200);
    // A copy, not a reference, because the service that owns the keys is destroyed by the restart
    // below.
    const BackendKeys keys = service->keys();
    const QString keyFile = QDir(service->options().dataDir).filePath(QStringLiteral("keys.json"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(keyFile).constData(), &st), 0);
    // The mask leaves the permission bits and drops the file type that st_mode also holds. 0600
    // lets the owner read and write and nobody else, which matters as the file holds the key that
    // signs tokens.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    restart();
    EXPECT_EQ(service->keys().jwtSecret, keys.jwtSecret);
    EXPECT_EQ(service->keys().publishableKey, keys.publishableKey);
    EXPECT_EQ(service->keys().serviceKey, keys.serviceKey);
    // The token issued before the restart is still good, and so is the password.
    EXPECT_EQ(call("GET", "/rest/v1/notes?select=body", {}, a.accessToken).jsonBody(), Json::parse(R"([{"body":"survives"}])"));
    const Session again = signIn("a@example.com");
    EXPECT_EQ(again.userId, a.userId);
    const auto file = call("GET", object, {}, again.accessToken);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "file body");
    EXPECT_EQ(file.contentType, "text/plain");
    // The user's numbering goes on where it stood: one more than the note from before the restart.
    // Starting again from 1 would hide new rows from a client that asks for those after its
    // cursor.
    EXPECT_EQ(jsonInt(insertNote(again, {{"body", "next"}}), "user_seq"), jsonInt(note, "user_seq") + 1);
    const auto profile = call("GET", "/rest/v1/profiles?select=id", {}, again.accessToken);
    EXPECT_EQ(profile.jsonBody(), Json::parse(QString(R"([{"id":"%1"}])").arg(a.userId).toStdString()));
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

// Two users' devices write while the service is killed under them and started again: every
// write that was answered as stored is there afterwards (a write may be stored without its answer
// having come, never the other way round), for rows and objects alike.
TEST(BackendRestart, EveryAnsweredWriteOfTwoClientsSurvivesTheServiceKilledMidway) {
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("data"));
    // Opening the folder before the first start gives the test the API key the program will
    // accept, as the program finds its keys there.
    const QByteArray apikey = BackendService::openDataFolder(data).publishableKey.toLatin1();
    QProcess program;
    // 0 lets the first start take any free port, which the program reports in its first line. The
    // lambda stores it here, so later starts ask for the same port and the addresses built in
    // `send` stay right.
    quint16 port = 0;
    auto startProgram = [&] {
        program.setProcessChannelMode(QProcess::SeparateChannels);
        program.start(test::backendExe(), {QStringLiteral("--data-dir"), data, QStringLiteral("--port"), QString::number(port)});
        ASSERT_TRUE(program.waitForStarted(10000));
        // Also ends when the program has stopped, so a failed start is reported at once and not
        // after 20 seconds. Its missing line then parses to no port, which the check below turns
        // into a failure.
        ASSERT_TRUE(test::spinUntil([&] { return program.canReadLine() || program.state() == QProcess::NotRunning; }, 20000));
        port = quint16(jsonInt(parseJson(program.readLine()).value_or(Json()), "port"));
        ASSERT_NE(port, 0);
    };
    // An ASSERT inside the lambda leaves just the lambda. This wrapper passes the failure on and
    // ends the test.
    ASSERT_NO_FATAL_FAILURE(startProgram());
    QNetworkAccessManager net;
    // Returns while the request is still on its way, so many can be open when the kill comes. The
    // port is read at each call. The replies belong to `net`, which keeps those in `writes` alive
    // until they are looked at in the end.
    auto send = [&](const QByteArray &method, const QString &path, const QByteArray &body, const QString &token,
                    const QByteArray &type = "application/json") {
        QNetworkRequest r(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
        r.setRawHeader("apikey", apikey);
        r.setRawHeader("content-type", type);
        if (!token.isEmpty()) r.setRawHeader("authorization", "Bearer " + token.toLatin1());
        return net.sendCustomRequest(r, method, body);
    };
    struct User {
        QString id, token;
    };
    std::vector<User> users;
    for (const char *email : {"one@example.com", "two@example.com"}) {
        QNetworkReply *r = send("POST", QStringLiteral("/auth/v1/signup"), jsonBytes(Json{{"email", email}, {"password", "password-1"}}), {});
        ASSERT_TRUE(test::awaitReply(r, 20000));
        const Json session = parseJson(r->readAll()).value_or(Json());
        users.push_back({jsonString(session["user"], "id"), jsonString(session, "access_token")});
        ASSERT_FALSE(users.back().token.isEmpty());
        r->deleteLater();
    }
    struct Write {
        size_t user;
        QString name;
        bool object;
        QNetworkReply *reply;
    };
    std::vector<Write> writes;
    for (int round = 0; round < 3; ++round) {
        // Each round sends a burst from both users and kills the service once part of it is answered.
        const size_t first = writes.size();
        // Users take turns by i % 2, and i % 6 < 2 picks i = 0, 1, 6, 7 and so on: 20 objects and
        // 40 rows in a round, each shared evenly between the two. The name carries round and
        // index, so no write can be mistaken for another.
        for (int i = 0; i < 60; ++i) {
            const size_t u = size_t(i % 2);
            const QString name = QStringLiteral("r%1-%2").arg(round).arg(i);
            if (i % 6 < 2) {
                writes.push_back({u, name, true, send("POST", QStringLiteral("/storage/v1/object/avatars/%1/%2.png").arg(users[u].id, name),
                                                      "\x89PNG" + QByteArray(2000, 'p'), users[u].token, "image/png")});
            } else {
                writes.push_back({u, name, false, send("POST", QStringLiteral("/rest/v1/cc_chat_sessions"),
                                                       jsonBytes(Json{{"session_id", toStd(name)}, {"title", std::string(2000, 't')}}),
                                                       users[u].token)});
            }
        }
        auto answered = [&] {
            // Counts from `first`, so the finished replies of earlier rounds do not count towards
            // this one. A reply that ended in an error is finished too, which the wait for all 60
            // after the kill relies on.
            return std::count_if(writes.begin() + qsizetype(first), writes.end(), [](const Write &w) { return w.reply->isFinished(); });
        };
        ASSERT_TRUE(test::spinUntil([&] { return answered() >= 15; }, 20000));
        // On Unix this is SIGKILL: the program gets no chance to flush or close anything, so what
        // survives is what was on its way to the disk before each answer went out.
        program.kill();
        ASSERT_TRUE(program.waitForFinished(10000));
        // Waits until the broken connections have ended the open requests. It comes before the new
        // start, so that each result in this round belongs to the process that was killed.
        ASSERT_TRUE(test::spinUntil([&] { return answered() == 60; }, 20000));
        ASSERT_NO_FATAL_FAILURE(startProgram());
    }
    int stored = 0;
    for (const Write &w : writes) {
        const int status = w.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // A request cut off by the kill has no status and reads as 0. It is passed over, because
        // it may or may not have been stored and both are allowed.
        if (status != (w.object ? 200 : 201)) continue;
        ++stored;
        const QString path = w.object ? QStringLiteral("/storage/v1/object/avatars/%1/%2.png").arg(users[w.user].id, w.name)
                                      : QStringLiteral("/rest/v1/cc_chat_sessions?select=session_id&session_id=eq.") + w.name;
        QNetworkReply *r = send("GET", path, {}, users[w.user].token);
        ASSERT_TRUE(test::awaitReply(r, 20000));
        const QByteArray body = r->readAll();
        EXPECT_EQ(r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200) << w.name.toStdString();
        // The four bytes of the PNG mark and 2000 of filling: an object that is there but cut
        // short counts as lost too.
        if (w.object) EXPECT_EQ(body.size(), 2004) << w.name.toStdString();
        else EXPECT_EQ(parseJson(body).value_or(Json()).size(), 1u) << w.name.toStdString() << " was answered as stored";
        r->deleteLater();
    }
    // Three rounds with at least 15 finished replies before each kill make 45. The bound keeps the
    // test from passing with nothing stored, as the loop above would then have checked nothing.
    EXPECT_GE(stored, 45);  // the bursts were answered in part before each kill
    program.terminate();
    program.waitForFinished(20000);
}

// Filters that reach every row reach only the caller's; a table read through a predicate pages
// after the predicate has run.
TEST_F(BackendServiceTest, BroadWritesAndCustomReadRulesStayWithTheCallersRows) {
    const Session a = signUp("a@example.com");
    const Session b = signUp("b@example.com");
    for (int i = 0; i < 3; ++i) {
        insertNote(a, {{"body", "a" + std::to_string(i)}, {"n", i}});
        insertNote(b, {{"body", "b" + std::to_string(i)}, {"n", i}});
    }
    // No filter at all, the widest write there is. Six rows are in the table and three are
    // answered: the owner's condition is added by the service and does not depend on the request
    // having one.
    const auto patched = call("PATCH", "/rest/v1/notes", R"({"body":"all mine"})", b.accessToken,
                              {{"prefer", "return=representation"}});
    ASSERT_EQ(patched.status, 200);
    EXPECT_EQ(patched.jsonBody().size(), 3u);
    const auto removed = call("DELETE", "/rest/v1/notes?or=(n.gte.0,n.is.null)", {}, b.accessToken,
                              {{"prefer", "return=representation"}});
    EXPECT_EQ(removed.jsonBody().size(), 3u);
    const Json left = call("GET", "/rest/v1/notes?order=n", {}, service->keys().serviceKey).jsonBody();
    ASSERT_EQ(left.size(), 3u);
    for (const Json &row : left) {
        EXPECT_EQ(jsonString(row, "user_id"), a.userId);
        EXPECT_EQ(jsonString(row, "body").left(1), "a");
    }

    // A table whose readers are decided row by row in code, by `canRead`, and not by a condition
    // the database could apply. The owner column is filled with the caller's id, so rows inserted
    // without it belong to a.
    TableSpec posts;
    posts.name = QStringLiteral("posts");
    posts.columns = {{QStringLiteral("id"), ColumnType::Integer, ColumnDefault::None, false},
                     {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
                     {QStringLiteral("shared"), ColumnType::Boolean, ColumnDefault::False, false}};
    posts.key = {QStringLiteral("id")};
    posts.ownerColumn = QStringLiteral("user_id");
    posts.read = ReadRule::Custom;
    // A row is readable when it is shared or when it is the caller's own. A missing `shared`
    // counts as not shared.
    posts.canRead = [](const AccessContext &ctx, const Json &row) {
        return row.value("shared", false) || rowOwner(*ctx.rows.tables().find(QStringLiteral("posts")), row) == ctx.caller.userId;
    };
    service->tables().add(std::move(posts));
    Json rows = Json::array();
    // Even ids are shared, so b can see 2, 4, 6 and 8 and a sees all eight.
    for (int i = 1; i <= 8; ++i) rows.push_back(Json{{"id", i}, {"shared", i % 2 == 0}});
    ASSERT_EQ(call("POST", "/rest/v1/posts", jsonBytes(rows), a.accessToken).status, 201);

    // For b the rows in descending order are 8, 6, 4, 2; skipping one and taking two gives 6 and
    // 4. Had the page been cut first, it would have held 7 and 6, with just 6 left after the
    // predicate. The range "1-2/4" also counts the four readable rows and not the eight stored.
    const auto page = call("GET", "/rest/v1/posts?select=id&order=id.desc&limit=2&offset=1", {}, b.accessToken,
                           {{"prefer", "count=exact"}});
    ASSERT_EQ(page.status, 206);
    EXPECT_EQ(page.jsonBody(), Json::parse(R"([{"id":6},{"id":4}])"));
    QByteArray range;
    for (const auto &[name, value] : page.headers)
        if (name.compare("content-range", Qt::CaseInsensitive) == 0) range = value;
    EXPECT_EQ(range, "1-2/4");
    EXPECT_EQ(call("GET", "/rest/v1/posts?select=id&id=lt.4", {}, a.accessToken).jsonBody().size(), 3u);
}

// A client keeps its connection for the next request; answers leave in the order of the
// requests even when a later one is ready first, and "Connection: close" ends the connection.
TEST(BackendHttpConnections, OneConnectionCarriesSeveralRequestsWithAnswersInOrder) {
    QTemporaryDir dir;
    BackendService service(test::quickBackendOptions(dir.filePath(QStringLiteral("data"))));
    // Waits as a coroutine, which leaves the thread free, so the second request can be finished
    // while this one still sleeps. Blocking for 300 ms would put the answers in order by itself
    // and prove nothing.
    service.functions().add(QStringLiteral("slow"), [](FunctionCall) -> QCoro::Task<FunctionResult> {
        co_await QCoro::sleepFor(std::chrono::milliseconds(300));
        co_return FunctionResult(200, Json{{"answer", "slow"}});
    });
    service.functions().add(QStringLiteral("fast"), [](FunctionCall) -> QCoro::Task<FunctionResult> {
        co_return FunctionResult(200, Json{{"answer", "fast"}});
    });
    BackendHttpServer server(service);
    const quint16 port = server.listenOn(0);
    ASSERT_NE(port, 0);

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    ASSERT_TRUE(test::spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }));
    const QByteArray key = service.keys().publishableKey.toLatin1();
    // Written out by hand, as an HTTP client would hide how requests share a connection. The empty
    // line ends the head and the length of 0 says that no body follows, so the next request may
    // start right after it. `extra` has to bring its own line end.
    const auto post = [&](const char *name, const QByteArray &extra = {}) {
        return "POST /functions/v1/" + QByteArray(name) + " HTTP/1.1\r\nHost: 127.0.0.1\r\napikey: " + key +
               "\r\nContent-Length: 0\r\n" + extra + "\r\n";
    };
    // Both requests at once, the slow one first.
    socket.write(post("slow") + post("fast"));
    QByteArray received;
    // Two status lines alone do not mean the second body has come, so the text must also end with
    // the brace that closes it. The parts are gathered over several rounds, since the socket may
    // deliver them in any pieces.
    ASSERT_TRUE(test::spinUntil([&] {
        received += socket.readAll();
        return received.count("HTTP/1.1 200") == 2 && received.endsWith("}");
    }));
    const qsizetype slowAt = received.indexOf("\"slow\"");
    const qsizetype fastAt = received.indexOf("\"fast\"");
    EXPECT_TRUE(slowAt >= 0 && fastAt > slowAt) << received.toStdString();
    EXPECT_FALSE(received.contains("Connection: close"));
    EXPECT_EQ(socket.state(), QAbstractSocket::ConnectedState);

    socket.write(post("fast", "Connection: close\r\n"));
    received.clear();
    // Here the end of the answer is the end of the connection, closed by the server. The data is
    // read before the state is checked in each round, and what came in together with the close is
    // fetched once more afterwards.
    ASSERT_TRUE(test::spinUntil([&] {
        received += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    }));
    received += socket.readAll();
    EXPECT_TRUE(received.startsWith("HTTP/1.1 200")) << received.toStdString();
    EXPECT_TRUE(received.contains("Connection: close"));
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
