// What one user's reads and writes may cost everyone else: a LIKE over a huge row runs on a
// worker beside other users' requests and within its time budget, a read of a table with
// shared rows reads only the caller's, the file tables keep per-user quotas, and the database's
// log stays bounded under steady reads and writes. All through the HTTP server on loopback with
// its worker threads on.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QUrl>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include "queues/read_queue.h"
#include "service/backend_reader.h"
#include "store/sql_query.h"
#include "support/backend_service_fixture.h"
#include "support/blocking_http_client.h"
#include "support/test_helpers.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

using test::BlockingClient;
using test::captureLog;
using test::capturedLog;

/// The process's resident memory in bytes.
qint64 residentBytes() {
    std::ifstream statm("/proc/self/statm");
    qint64 pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * qint64(::sysconf(_SC_PAGESIZE));
}

class BoundedReadsTest : public test::BackendServiceFixture {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    void start(std::function<void(BackendOptions &)> adjust = {}) {
        BackendOptions options = test::quickBackendOptions(dir.filePath(QStringLiteral("data")));
        options.serverThreads = 4;
        if (adjust) adjust(options);
        startService(options);
        listen();
    }

    struct User {
        QString id;
        QString token;
        std::string email;
    };
    User signUp(const std::string &email) {
        const HttpResponse r = handle(request("POST", QStringLiteral("/auth/v1/signup"),
                                              jsonBytes(Json{{"email", email}, {"password", "password-1"}}), {}));
        EXPECT_EQ(r.status, 200) << r.body.toStdString();
        return {jsonString(r.jsonBody()["user"], "id"), jsonString(r.jsonBody(), "access_token"), email};
    }
    /// The size of the database's log file.
    qint64 logBytes() const {
        struct stat info {};
        return ::stat(dir.filePath(QStringLiteral("data/backend.db-wal")).toLocal8Bit().constData(), &info) == 0 ? qint64(info.st_size) : 0;
    }
    std::string headers(const User &user) const {
        return "apikey: " + service->keys().publishableKey.toStdString() + "\r\nauthorization: Bearer " +
               user.token.toStdString() + "\r\ncontent-type: application/json\r\nprefer: return=representation\r\n";
    }

    /// Writes a file row of the caller's own project (or of `ownerId`'s, for a member) as the
    /// app does: an upsert on the row's key.
    HttpResponse putFile(const User &user, const QString &projectId, const QString &path, const std::string &content,
                         const QString &ownerId = {}) {
        Json row{{"id", toStd(projectId + u':' + path)}, {"project_id", toStd(projectId)}, {"path", toStd(path)}, {"content", content}};
        if (!ownerId.isEmpty()) row["user_id"] = toStd(ownerId);
        QNetworkRequest r(QUrl(QStringLiteral("http://127.0.0.1:%1/rest/v1/project_files?on_conflict=user_id,id").arg(port)));
        r.setRawHeader("apikey", service->keys().publishableKey.toLatin1());
        r.setRawHeader("authorization", "Bearer " + user.token.toLatin1());
        r.setRawHeader("prefer", "return=minimal,resolution=merge-duplicates");
        r.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        std::unique_ptr<QNetworkReply> reply(network.post(r, jsonBytes(row)));
        EXPECT_TRUE(test::awaitReply(reply.get(), 60000));
        HttpResponse out;
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll();
        return out;
    }
    HttpResponse rpc(const User &user, const char *name, const Json &args) {
        return http("POST", QByteArray("/rest/v1/rpc/") + name, jsonBytes(args), user.token);
    }

    /// Stores a JSON value of `arrays` arrays of ten zeros and returns a read whose containment
    /// filter walks it once for each element of its operand (one array of 2,000 zeros and a one,
    /// matching nothing): with 200,000 arrays no machine ends it within seconds.
    std::string storeLargeValue(const User &user, int arrays) {
        Json nested = Json::array();
        for (int i = 0; i < arrays; ++i) nested.push_back(Json(std::vector<int>(10, 0)));
        EXPECT_EQ(http("POST", "/rest/v1/orchard_trees", jsonBytes(Json{{"id", "nested"}, {"data", nested}}), user.token).status, 201);
        return containmentRead(2000);
    }
    /// The read of storeLargeValue with an operand of `zeros` zeros and a one: its time goes with
    /// the operand's length.
    static std::string containmentRead(int zeros) {
        std::vector<int> wanted(size_t(zeros), 0);
        wanted.push_back(1);
        return "/rest/v1/orchard_trees?select=id&data=cs." + Json::array({wanted}).dump();
    }
    /// Sends `target` and, once a read has been under way for `after`, asks the reads begun
    /// before then to end, as the log does when it must start again: the answer.
    BlockingClient::Answer readEndedAfter(const User &user, const std::string &target, std::chrono::milliseconds after) {
        BlockingClient::Answer answer;
        OpenReads &reads = service->database().openReads();
        std::thread client([&] { answer = BlockingClient(port).send("GET", target, headers(user)); });
        while (!reads.anyBegunBefore(OpenReads::now())) std::this_thread::yield();
        std::this_thread::sleep_for(after);
        reads.endBegunBefore(OpenReads::now());
        client.join();
        return answer;
    }
    static std::string likeQuery(int letters) {
        return "/rest/v1/project_files?select=id,path&content=like." +
               QUrl::toPercentEncoding(QLatin1Char('%') + QString(letters, QLatin1Char('a')) + QStringLiteral("b%")).toStdString();
    }
};

// Rows of four million "a" and a pattern of 4,000 "a" that a backtracking matcher would try at
// every place of each row: the read runs on a worker and ends with its rows (or, on a slow
// machine, at its time budget with a clear error), and another user's sign-in sent while it runs
// is answered first. The read is made long (sixteen such rows) so that the order holds on a
// loaded machine too: the sign-in waits for the read's loop to have taken it, then has seconds.
TEST_F(BoundedReadsTest, ALongLikeReadEndsWithItsRowsAndASignInMeanwhileIsAnsweredFirst) {
    start();
    const User hoarder = signUp("like@example.com");
    const User other = signUp("other@example.com");
    constexpr int bigRows = 16;
    for (int i = 0; i < bigRows; ++i)
        ASSERT_EQ(putFile(hoarder, QStringLiteral("p"), QStringLiteral("big%1").arg(i), std::string(4 * 1024 * 1024, 'a') + "b").status, 201);
    ASSERT_EQ(putFile(hoarder, QStringLiteral("p"), QStringLiteral("small"), "aaa").status, 201);

    std::atomic<int> finished{0};
    std::atomic<bool> readSent{false};
    int readAt = 0, signInAt = 0;
    BlockingClient::Answer read, signIn;
    test::runOnThreads(2, [&](int t) {
        if (t == 0) {
            BlockingClient client(port);
            readSent = true;
            read = client.send("GET", likeQuery(4000), headers(hoarder));
            readAt = ++finished;
        } else {
            // A connection of its own, opened once the read is under way: a loop busy with the
            // read takes no new connection, so another one takes it. The pause lets the read's
            // loop take the read rather than this connection first.
            while (!readSent) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            BlockingClient client(port);
            signIn = client.send("POST", "/auth/v1/token?grant_type=password",
                                 "apikey: " + service->keys().publishableKey.toStdString() + "\r\ncontent-type: application/json\r\n",
                                 jsonBytes(Json{{"email", other.email}, {"password", "password-1"}}).toStdString());
            signInAt = ++finished;
        }
    });
    ASSERT_EQ(signIn.status, 200);
    EXPECT_LT(signInAt, readAt);
    if (read.status == 200) {
        EXPECT_EQ(read.body.size(), std::size_t(bigRows)) << "the big rows, not the small one";
    } else {
        EXPECT_EQ(read.status, 500) << read.body.dump().substr(0, 300);
        EXPECT_EQ(read.body["code"], "57014") << "a read cut at its budget says so";
    }

    // The pattern of the report, 16,000 characters, is refused at once with the limit it broke.
    BlockingClient client(port);
    const auto refused = client.send("GET", likeQuery(16000), headers(hoarder));
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(jsonString(refused.body, "details").indexOf(QStringLiteral("like pattern")), -1) << refused.body.dump();
}

// One row is enough to take long: a pattern over its long text, or a containment over its large
// JSON value (the walk may take the value's size times the operand's), asks the budget as it goes.
TEST_F(BoundedReadsTest, AReadPastItsTimeBudgetEndsWithAClearError) {
    start([](BackendOptions &options) { options.readBudgetMs = 1; });
    const User user = signUp("budget@example.com");
    ASSERT_EQ(putFile(user, QStringLiteral("p"), QStringLiteral("big"), std::string(4 * 1024 * 1024, 'a')).status, 201);
    const std::string containment = storeLargeValue(user, 20000);
    for (const std::string &target : {likeQuery(4000), containment}) {
        SCOPED_TRACE(target.substr(0, 60));
        BlockingClient client(port);
        BlockingClient::Answer answer;
        test::runOnThreads(1, [&](int) { answer = client.send("GET", target, headers(user)); });
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.body["code"], "57014") << answer.body.dump();
        EXPECT_EQ(answer.body["message"], "canceling statement due to statement timeout");
    }
}

// A write is one user's too, and it holds every other user's writes while it runs: it takes at
// most so many rows (empty ones fit by the million in one body), refused before it is queued, and
// one within that bound that runs past its time budget is stopped and undone whole. Either way
// the answer says what to do.
TEST_F(BoundedReadsTest, AWritePastItsRowsOrTimeIsUndoneWholeWithAClearError) {
    start([](BackendOptions &options) { options.writeBudgetMs = 1; });
    const User user = signUp("bulk@example.com");
    struct Case {
        int rows;
        int status;
        const char *code;
    };
    for (const Case &c : {Case{service->options().maxWriteRows, 500, "57014"}, Case{service->options().maxWriteRows + 1, 413, "PGRST413"},
                          Case{20000, 413, "PGRST413"}}) {
        SCOPED_TRACE(c.rows);
        QByteArray rows = "[";
        for (int i = 0; i < c.rows; ++i) rows += i ? ",{}" : "{}";
        rows += "]";
        const HttpResponse insert = http("POST", "/rest/v1/orchard_plant_groups", rows, user.token);
        EXPECT_EQ(insert.status, c.status) << insert.body.left(300).toStdString();
        const Json answer = Json::parse(insert.body.toStdString(), nullptr, false);
        EXPECT_EQ(answer.value("code", ""), c.code);
        EXPECT_EQ(answer.value("hint", ""), "Send fewer rows at a time.");
        const HttpResponse stored = http("GET", "/rest/v1/orchard_plant_groups?select=id", {}, user.token);
        ASSERT_EQ(stored.status, 200);
        EXPECT_EQ(Json::parse(stored.body.toStdString()).size(), 0u) << "none of the rows stays";
    }
}

// The hoarder's big rows are never read for anyone else: the victim's pull reads the victim's
// own rows and those of the projects the victim is an accepted member of, in one statement, and
// the service's memory stays where it was.
TEST_F(BoundedReadsTest, APullReadsOnlyTheCallersRowsAndStaysFlatBesideAHoarder) {
    start();
    const User hoarder = signUp("hoarder@example.com");
    const User owner = signUp("owner@example.com");
    const User victim = signUp("victim@example.com");
    {
        const std::string big(4 * 1024 * 1024, 'h');
        for (int i = 0; i < 12; ++i) ASSERT_EQ(putFile(hoarder, QStringLiteral("hp"), QStringLiteral("f%1").arg(i), big).status, 201);
    }
    for (const char *project : {"shared", "private", "invited"})
        ASSERT_EQ(http("POST", "/rest/v1/projects",
                       jsonBytes(Json{{"id", project}, {"name", project}, {"kind", "user"}, {"visibility", "private"}}), owner.token)
                      .status,
                  201);
    for (const char *project : {"shared", "invited"})
        ASSERT_EQ(rpc(owner, "invite_project_member", Json{{"p_project_id", project}, {"p_member_id", toStd(victim.id)}}).status, 200);
    ASSERT_EQ(rpc(victim, "accept_project_invitation", Json{{"p_owner_id", toStd(owner.id)}, {"p_project_id", "shared"}}).status, 200);
    for (const char *project : {"shared", "private", "invited"})
        ASSERT_EQ(putFile(owner, QString::fromLatin1(project), QStringLiteral("INSTRUCTIONS.md"), "owner's").status, 201);
    ASSERT_EQ(putFile(victim, QStringLiteral("mine"), QStringLiteral("INSTRUCTIONS.md"), "victim's").status, 201);
    // A member writes the shared project's files under its owner's id.
    ASSERT_EQ(rpc(owner, "invite_project_member", Json{{"p_project_id", "shared"}, {"p_member_id", toStd(victim.id)}, {"p_role", "write"}}).status,
              200);
    ASSERT_EQ(putFile(victim, QStringLiteral("shared"), QStringLiteral("notes.md"), "by the member", owner.id).status, 201);

    auto ids = [](const HttpResponse &r) {
        std::set<std::string> out;
        for (const auto &row : r.jsonBody()) out.insert(row["user_id"].get<std::string>() + "/" + row["id"].get<std::string>());
        return out;
    };
    const std::string o = toStd(owner.id), v = toStd(victim.id);
    EXPECT_EQ(ids(http("GET", "/rest/v1/project_files?select=id,user_id", {}, victim.token)),
              (std::set<std::string>{v + "/mine:INSTRUCTIONS.md", o + "/shared:INSTRUCTIONS.md", o + "/shared:notes.md"}));
    EXPECT_EQ(ids(http("GET", "/rest/v1/projects?select=id,user_id&kind=eq.user", {}, victim.token)),
              (std::set<std::string>{o + "/shared"}));
    // Paging happens in the statement: the second of the victim's rows by path, and no other.
    const HttpResponse page = http("GET", "/rest/v1/project_files?select=path&order=path.asc&limit=1&offset=1", {}, victim.token);
    ASSERT_EQ(page.jsonBody().size(), 1u);
    EXPECT_EQ(page.jsonBody()[0]["path"], "INSTRUCTIONS.md");

    // The pulls the app makes, whole rows, again and again: the memory stays flat.
    auto pull = [&] {
        EXPECT_EQ(http("GET", "/rest/v1/project_files?select=*&user_id=eq." + victim.id.toUtf8() + "&user_seq=gt.0&order=user_seq.asc",
                       {}, victim.token)
                      .jsonBody()
                      .size(),
                  1u);
        EXPECT_EQ(http("GET", "/rest/v1/project_files?select=*&user_id=eq." + owner.id.toUtf8() + "&project_id=in.(shared,private,invited)",
                       {}, victim.token)
                      .jsonBody()
                      .size(),
                  2u);
        EXPECT_EQ(http("GET", "/rest/v1/project_files?select=*", {}, victim.token).jsonBody().size(), 3u);
    };
    pull();
    const qint64 before = residentBytes();
    for (int i = 0; i < 5; ++i) pull();
    EXPECT_LT(residentBytes() - before, 16 * 1024 * 1024) << "the hoarder holds 48 MiB";
}

TEST_F(BoundedReadsTest, TheFileTablesRefuseWritesPastAUsersQuota) {
    start([](BackendOptions &options) {
        options.maxQuotaRowsPerUser = 3;
        options.maxQuotaBytesPerUser = 64 * 1024;
    });
    const User user = signUp("quota@example.com");
    const User other = signUp("quota-other@example.com");
    for (const char *path : {"a", "b", "c"})
        ASSERT_EQ(putFile(user, QStringLiteral("p"), QString::fromLatin1(path), std::string(10 * 1024, 'x')).status, 201);

    const struct {
        const char *name;
        QString path;
        std::string content;
        int status;
        const char *says;
    } cases[] = {
        {"a fourth row", QStringLiteral("d"), "small", 413, "at most 3 rows per user"},
        {"a row grown past the bytes", QStringLiteral("a"), std::string(50 * 1024, 'x'), 413, "at most 65536 bytes per user"},
        {"a row that grows within them", QStringLiteral("a"), std::string(30 * 1024, 'x'), 201, nullptr},
        {"a row that shrinks", QStringLiteral("b"), "", 201, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResponse r = putFile(user, QStringLiteral("p"), c.path, c.content);
        ASSERT_EQ(r.status, c.status) << r.body.toStdString();
        if (!c.says) continue;
        EXPECT_EQ(r.jsonBody()["code"], "53400");
        EXPECT_NE(jsonString(r.jsonBody(), "message").indexOf(QString::fromLatin1(c.says)), -1) << r.body.toStdString();
    }
    // Another user's quota is their own; a removed row makes room again.
    EXPECT_EQ(putFile(other, QStringLiteral("p"), QStringLiteral("d"), "small").status, 201);
    ASSERT_EQ(http("DELETE", "/rest/v1/project_files?id=eq.p:c", {}, user.token).status, 200);
    EXPECT_EQ(putFile(user, QStringLiteral("p"), QStringLiteral("d"), "small").status, 201);
    EXPECT_EQ(putFile(user, QStringLiteral("p"), QStringLiteral("e"), "small").status, 413);
}

// A reader that held its snapshot for a while (a long read) let the log grow past its bound
// under steady writes; once it has ended, the log is copied back and cut down again while the
// reads and writes go on, instead of keeping its largest size until the service stops.
TEST_F(BoundedReadsTest, TheLogComesBackUnderItsBoundOnceALongReaderHasEnded) {
    constexpr qint64 kBound = 24 * 1024 * 1024;
    start([](BackendOptions &options) { options.maxLogBytes = kBound; });
    test::registerNotes(*service, {{QStringLiteral("body"), ColumnType::Text}});
    const User user = signUp("wal@example.com");
    // Every write changes the whole body, so that each one adds all of its pages to the log.
    auto body = [](int i) { return std::string(64 * 1024, char('a' + i % 26)); };
    const std::string writeHeaders = "apikey: " + service->keys().publishableKey.toStdString() + "\r\nauthorization: Bearer " +
                                     user.token.toStdString() +
                                     "\r\ncontent-type: application/json\r\nprefer: return=minimal,resolution=merge-duplicates\r\n";
    auto snapshot = std::make_unique<SQLite::Database>(dir.filePath(QStringLiteral("data/backend.db")).toStdString(), SQLite::OPEN_READONLY);
    snapshot->exec("BEGIN");
    snapshot->execAndGet("SELECT count(*) FROM sqlite_master");

    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    qint64 heldAt = 0, endedAt = 0;
    int writesAfter = 0;
    test::runOnThreads(4, [&](int t) {
        BlockingClient client(port);
        if (t > 0) {
            while (writing) {
                if (client.send("GET", "/rest/v1/notes?select=id&limit=5", headers(user)).status != 200) ++failures;
            }
            return;
        }
        int i = 0;
        auto write = [&] {
            const Json row{{"id", toStd(QStringLiteral("00000000-0000-4000-8000-%1").arg(i % 20, 12, 10, QLatin1Char('0')))},
                           {"body", body(i)}};
            ++i;
            if (client.send("POST", "/rest/v1/notes?on_conflict=id", writeHeaders, jsonBytes(row).toStdString()).status != 201) ++failures;
        };
        for (int n = 0; n < 640; ++n) write();  // 40 MiB while the snapshot is held
        heldAt = logBytes();
        snapshot->exec("COMMIT");
        for (; writesAfter < 2000 && logBytes() >= kBound; ++writesAfter) write();
        for (int n = 0; n < 400; ++n) write();  // and it stays there
        endedAt = logBytes();
        writing = false;
    });
    EXPECT_GT(heldAt, 32 * 1024 * 1024) << "a held snapshot keeps the log from starting again";
    EXPECT_EQ(failures, 0);
    EXPECT_LT(writesAfter, 2000) << "the log stayed at " << logBytes() << " bytes";
    // Steady afterwards: on a loaded machine a reader may outlast a checkpoint's short wait, and
    // the next one, a few MiB on, catches up; the log never passes its bound again.
    EXPECT_LT(endedAt, kBound);
}

// The log stays under its bound whatever mix of writes and reads comes: (a) reads that each run
// to their time budget, begun one after another so that one always holds a snapshot, while a user
// rewrites a row of a mebibyte again and again; (b) several writers beside short reads. Users sign
// in all along (each sign-in a small write). The log's file is measured all along, from another
// thread.
TEST_F(BoundedReadsTest, TheLogStaysUnderItsBoundUnderLongReadsAndSteadyWrites) {
    constexpr qint64 kBound = 8 * 1024 * 1024;
    start([](BackendOptions &options) {
        options.readBudgetMs = 1000;
        options.maxLogBytes = kBound;
        // A loop answering a long read takes nothing else meanwhile: the writers' own loops.
        options.serverThreads = 8;
    });
    test::registerNotes(*service, {{QStringLiteral("body"), ColumnType::Text}});
    const User reader = signUp("long-reads@example.com");
    // Patterns match in linear time: on a fast machine a pattern read could end within its budget.
    const std::string longRead = storeLargeValue(reader, 200000);
    std::vector<User> writers;
    for (int i = 0; i < 4; ++i) writers.push_back(signUp("writer" + std::to_string(i) + "@example.com"));

    const struct {
        const char *what;
        bool longReads;  // four budget-long reads, staggered; else two readers of short reads
        int writers;
        int rowBytes;
    } cases[] = {
        {"budget-long reads beside one user rewriting a 1 MiB row", true, 1, 1024 * 1024},
        {"four writers beside short reads", false, 4, 256 * 1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> running{true};
        std::atomic<qint64> largest{0};
        std::atomic<int> writes{0}, failedWrites{0}, budgetReads{0}, failedReads{0}, failedSignIns{0};
        const int readers = c.longReads ? 4 : 2;
        test::runOnThreads(2 + readers + c.writers, [&](int t) {
            if (t == 0) {
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
                while (std::chrono::steady_clock::now() < end) {
                    largest = std::max(largest.load(), logBytes());
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                running = false;
                return;
            }
            BlockingClient client(port);
            if (t <= readers) {
                if (c.longReads) std::this_thread::sleep_for(std::chrono::milliseconds(250 * (t - 1)));
                while (running) {
                    const auto answer = c.longReads ? client.send("GET", longRead, headers(reader))
                                                    : client.send("GET", "/rest/v1/notes?select=id,user_seq&limit=20", headers(writers[0]));
                    // Run to their budget, or ended for the log to start again.
                    if ((answer.status == 500 || answer.status == 503) && answer.body["code"] == "57014") ++budgetReads;
                    else if (answer.status != 200) ++failedReads;
                }
                return;
            }
            if (t == 1 + readers + c.writers) {
                const std::string signInHeaders = "apikey: " + service->keys().publishableKey.toStdString() + "\r\ncontent-type: application/json\r\n";
                while (running) {
                    const auto answer = client.send("POST", "/auth/v1/token?grant_type=password", signInHeaders,
                                                    jsonBytes(Json{{"email", writers[0].email}, {"password", "password-1"}}).toStdString());
                    if (answer.status != 200) ++failedSignIns;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                return;
            }
            const int w = t - readers - 1;
            const User &writer = writers[size_t(w)];
            const std::string writeHeaders = "apikey: " + service->keys().publishableKey.toStdString() + "\r\nauthorization: Bearer " +
                                             writer.token.toStdString() +
                                             "\r\ncontent-type: application/json\r\nprefer: return=minimal,resolution=merge-duplicates\r\n";
            for (int i = 0; running; ++i) {
                const Json row{{"id", toStd(QStringLiteral("00000000-0000-4000-8000-%1").arg(w, 12, 10, QLatin1Char('0')))},
                               {"body", std::string(size_t(c.rowBytes), char('a' + i % 26))}};
                const auto answer = client.send("POST", "/rest/v1/notes?on_conflict=id", writeHeaders, jsonBytes(row).toStdString());
                if (answer.status == 201) ++writes;
                else ++failedWrites;
            }
        });
        EXPECT_LT(largest.load(), kBound) << "the log's file reached " << largest.load() << " bytes";
        EXPECT_EQ(failedWrites, 0);
        EXPECT_EQ(failedReads, 0);
        EXPECT_EQ(failedSignIns, 0);
        EXPECT_GE(writes, 3 * c.writers) << "the writes go on";
        if (c.longReads) {
            EXPECT_GT(budgetReads, 0) << "the reads held their snapshots to their budget or until they were ended";
        }
    }
}

// One user's reads that each could run for seconds, begun one after another so that one always
// holds a snapshot of the log, never hold anyone else: another user's writes, which take the log to
// where it must start again, and reads are all answered while they run, and the reads that keep the
// log are ended with a clear answer (sent again, a read takes a fresh snapshot).
// A read ended for the log a moment after it began (a short read whose thread a busy machine
// left waiting past the log's grace) runs once more and is answered its rows. (Long reads ended
// for the log are told to come again: the test below.)
TEST_F(BoundedReadsTest, AReadEndedForTheLogAMomentAfterItBeganRunsAgain) {
    start([](BackendOptions &options) { options.readBudgetMs = 60000; });
    const User reader = signUp("ended-reads@example.com");
    storeLargeValue(reader, 200000);
    // Long enough to be under way when it is ended (it reads the large value whole).
    const auto young = readEndedAfter(reader, containmentRead(20), std::chrono::milliseconds(30));
    EXPECT_EQ(young.status, 200) << young.body.dump().substr(0, 200);
    EXPECT_EQ(young.body, Json::array());
}

TEST_F(BoundedReadsTest, LongReadsThatKeepTheLogAreEndedAndOtherUsersGoOn) {
    constexpr qint64 kBound = 8 * 1024 * 1024;
    start([](BackendOptions &options) {
        options.readBudgetMs = 60000;  // never the reads' end here
        options.maxLogBytes = kBound;
        options.serverThreads = 8;
    });
    test::registerNotes(*service, {{QStringLiteral("body"), ColumnType::Text}});
    const User reader = signUp("pins-the-log@example.com");
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(putFile(reader, QStringLiteral("p"), QStringLiteral("big%1").arg(i), std::string(4 * 1024 * 1024, 'a')).status, 201);
    const User victim = signUp("writes-on@example.com");
    const std::string writeHeaders = "apikey: " + service->keys().publishableKey.toStdString() + "\r\nauthorization: Bearer " +
                                     victim.token.toStdString() +
                                     "\r\ncontent-type: application/json\r\nprefer: return=minimal,resolution=merge-duplicates\r\n";

    constexpr int kLongReaders = 4, kWrites = 32;  // four times the bound in all
    std::atomic<int> readsSent{0}, ended{0}, otherLongAnswers{0}, victimReads{0}, failedVictimReads{0}, written{0};
    std::atomic<bool> writing{true};
    std::atomic<qint64> largest{0};
    std::string otherAnswer, victimFailure;
    test::runOnThreads(kLongReaders + 2, [&](int t) {
        BlockingClient client(port);
        if (t < kLongReaders) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250 * t));
            while (writing) {
                ++readsSent;
                const auto answer = client.send("GET", likeQuery(4000), headers(reader));
                if (answer.status == 503 && answer.body["code"] == "57014" &&
                    jsonString(answer.body, "message").contains(QStringLiteral("log must start again")))
                    ++ended;
                // The last read of each, under way as the writes end, may end by itself.
                else if (writing && ++otherLongAnswers == 1)
                    otherAnswer = std::to_string(answer.status) + " " + answer.body.dump().substr(0, 200);
            }
            return;
        }
        // The victim starts once every long read is under way.
        while (readsSent < kLongReaders) std::this_thread::yield();
        if (t == kLongReaders) {
            for (int i = 0; i < kWrites; ++i) {
                const Json row{{"id", "00000000-0000-4000-8000-000000000001"}, {"body", std::string(1024 * 1024, char('a' + i % 26))}};
                if (client.send("POST", "/rest/v1/notes?on_conflict=id", writeHeaders, jsonBytes(row).toStdString()).status == 201)
                    ++written;
                largest = std::max(largest.load(), logBytes());
            }
            writing = false;
            return;
        }
        while (writing) {
            const auto answer = client.send("GET", "/rest/v1/notes?select=id,user_seq", headers(victim));
            if (answer.status == 200) ++victimReads;
            else if (++failedVictimReads == 1) victimFailure = std::to_string(answer.status) + " " + answer.body.dump().substr(0, 200);
        }
    });
    EXPECT_EQ(written, kWrites);
    EXPECT_GT(victimReads, 0);
    EXPECT_EQ(failedVictimReads, 0) << victimFailure;
    EXPECT_GT(ended, 0) << "the reads that kept the log were ended";
    EXPECT_EQ(otherLongAnswers, 0) << "a long read ran on beside the writes: " << otherAnswer;
    EXPECT_LT(largest.load(), kBound) << "the log's file reached " << largest.load() << " bytes";
}

// A read of a connection outside the service (the SQLite library itself, as a maintenance tool
// would hold one) cannot be ended: the log grows past its bound while it holds, while every user's
// writes and sign-ins go on; the service says so once, and once the read ends the log is cut back
// within a few writes.
TEST_F(BoundedReadsTest, AnOutsideReaderNeverStopsTheServiceAndTheLogIsCutBackOnceItEnds) {
    constexpr qint64 kBound = 8 * 1024 * 1024;
    start([](BackendOptions &options) { options.maxLogBytes = kBound; });
    test::registerNotes(*service, {{QStringLiteral("body"), ColumnType::Text}});
    const User writer = signUp("rewrites@example.com");
    const User other = signUp("signs-in@example.com");
    auto writeHeaders = [&](const User &user) {
        return "apikey: " + service->keys().publishableKey.toStdString() + "\r\nauthorization: Bearer " + user.token.toStdString() +
               "\r\ncontent-type: application/json\r\nprefer: return=minimal,resolution=merge-duplicates\r\n";
    };
    capturedLog().clear();
    setLogSink(&captureLog);
    auto outside = std::make_unique<SQLite::Database>(dir.filePath(QStringLiteral("data/backend.db")).toStdString(), SQLite::OPEN_READONLY);
    outside->exec("BEGIN");
    outside->execAndGet("SELECT count(*) FROM sqlite_master");

    constexpr int kWrites = 24;  // three times the bound
    std::atomic<int> written{0}, otherWrites{0}, signIns{0}, failed{0};
    test::runOnThreads(
        2,
        [&](int t) {
            BlockingClient client(port);
            if (t == 0) {
                for (int i = 0; i < kWrites; ++i) {
                    const Json row{{"id", "00000000-0000-4000-8000-000000000001"}, {"body", std::string(1024 * 1024, char('a' + i % 26))}};
                    if (client.send("POST", "/rest/v1/notes?on_conflict=id", writeHeaders(writer), jsonBytes(row).toStdString()).status == 201)
                        ++written;
                    else ++failed;
                }
                return;
            }
            // Another user, all along: a sign-in and a small write of its own at every turn.
            const std::string signInHeaders = "apikey: " + service->keys().publishableKey.toStdString() + "\r\ncontent-type: application/json\r\n";
            while (written + failed < kWrites) {
                if (client.send("POST", "/auth/v1/token?grant_type=password", signInHeaders,
                                jsonBytes(Json{{"email", other.email}, {"password", "password-1"}}).toStdString())
                        .status == 200)
                    ++signIns;
                else ++failed;
                const Json row{{"id", "00000000-0000-4000-8000-000000000002"}, {"body", std::to_string(signIns)}};
                if (client.send("POST", "/rest/v1/notes?on_conflict=id", writeHeaders(other), jsonBytes(row).toStdString()).status == 201)
                    ++otherWrites;
                else ++failed;
            }
        },
        30000);
    EXPECT_EQ(written, kWrites) << "every write answered while the outside read holds";
    EXPECT_GT(otherWrites, 0);
    EXPECT_GT(signIns, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_GT(logBytes(), kBound) << "the outside read keeps the log from starting again";
    EXPECT_EQ(capturedLog().filter(QStringLiteral("outside the service")).size(), 1) << capturedLog().join('\n').toStdString();

    outside.reset();
    // Nothing holds the log any more: once what the read kept is copied back (the writes go on
    // meanwhile), it starts again and is cut back.
    int more = 0;
    EXPECT_TRUE(test::spinUntil(
        [&] {
            const Json row{{"id", toStd(QStringLiteral("00000000-0000-4000-8001-%1").arg(++more, 12, 10, QLatin1Char('0')))}, {"body", "small"}};
            EXPECT_EQ(http("POST", "/rest/v1/notes?on_conflict=id", jsonBytes(row), writer.token).status, 201);
            return logBytes() < kBound / 2;
        },
        20000))
        << "the log stayed at " << logBytes() << " bytes";
    EXPECT_EQ(capturedLog().filter(QStringLiteral("log starts again")).size(), 1) << capturedLog().join('\n').toStdString();
    setLogSink(nullptr);
}

// A write that runs to its time budget and is undone leaves in the log's file what it spilled there
// from the page cache: it is stopped, undone whole, once that fills a quarter of the log's bound, so
// the log stays under its bound (it reached ten times that).
TEST_F(BoundedReadsTest, AnUndoneLongWriteLeavesTheLogUnderItsBound) {
    start();
    const qint64 bound = service->options().maxLogBytes;
    test::registerNotes(*service, {{QStringLiteral("body"), ColumnType::Text}});
    const User user = signUp("patches-all@example.com");
    Json rows = Json::array();
    for (int i = 0; i < 60; ++i) rows.push_back(Json{{"body", "small"}});
    ASSERT_EQ(http("POST", "/rest/v1/notes", jsonBytes(rows), user.token).status, 201);

    std::atomic<bool> patching{true};
    std::atomic<qint64> largest{0};
    BlockingClient::Answer patched;
    test::runOnThreads(2, [&](int t) {
        if (t == 1) {
            while (patching) {
                largest = std::max(largest.load(), logBytes());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return;
        }
        BlockingClient client(port);
        // Every row rewritten with 7 MiB: 420 MiB in all, far past the page cache.
        patched = client.send("PATCH", "/rest/v1/notes?body=eq.small", headers(user),
                              jsonBytes(Json{{"body", std::string(7 * 1024 * 1024, 'p')}}).toStdString());
        patching = false;
    });
    largest = std::max(largest.load(), logBytes());
    EXPECT_EQ(patched.status, 500) << patched.body.dump().substr(0, 300);
    EXPECT_EQ(patched.body["code"], "57014");
    EXPECT_LE(largest.load(), bound) << "the log's file reached " << largest.load() << " bytes";
    const HttpResponse stored = http("GET", "/rest/v1/notes?select=id&body=eq.small", {}, user.token);
    ASSERT_EQ(stored.status, 200);
    EXPECT_EQ(stored.jsonBody().size(), 60u) << "the write is undone whole";
}

// Writes stopped at the log bytes they may spill, again and again, beside another user's small
// writes: each spills at most a quarter of the bound past what the log holds (the next write
// writes over it, wherever an earlier one left the file's end), and what one undid never reaches
// the log through a commit shared with the other user's write. Counted from the log's file, each
// such write grew the file by a quarter of its bound; and a shared commit wrote all the pages the
// undone write had changed back (60 MB).
TEST_F(BoundedReadsTest, WritesStoppedAtTheirSpillAgainAndAgainKeepTheLogUnderItsBound) {
    constexpr qint64 kBound = 8 * 1024 * 1024;
    start([](BackendOptions &options) {
        options.maxLogBytes = kBound;
        // Stopped by what they spill, never by their time, on any machine.
        options.writeBudgetMs = 60000;
    });
    test::registerNotes(*service, {{QStringLiteral("body"), ColumnType::Text}, {QStringLiteral("kind"), ColumnType::Text}});
    const User patcher = signUp("patches-again@example.com");
    const User other = signUp("small-writes@example.com");
    // A page of the database each, rewritten in place: 94 MiB, past the page cache. Undone by the
    // savepoint of a request sharing its transaction, every page it changed is changed back.
    constexpr int kBatches = 24, kRows = 1000;
    for (int b = 0; b < kBatches; ++b) {
        Json rows = Json::array();
        for (int i = 0; i < kRows; ++i) rows.push_back(Json{{"body", std::string(3000, 's')}, {"kind", "filler"}});
        ASSERT_EQ(http("POST", "/rest/v1/notes", jsonBytes(rows), patcher.token).status, 201);
    }

    // Each commit of the filling holds half the log's bound: on a busy machine the brief try after
    // one may miss its wait and the next commit lands on top (the file reached 9 MB before any
    // write was stopped). The file keeps that size until the log starts again; small writes first,
    // until it has and the file is cut back, so that what is measured is what the stopped writes leave.
    int smallWrites = 0;
    for (; smallWrites < 2000 && logBytes() >= kBound / 2; ++smallWrites)
        ASSERT_EQ(http("POST", "/rest/v1/notes", jsonBytes(Json{{"body", "small"}}), other.token).status, 201);
    ASSERT_LT(smallWrites, 2000) << "the log's file stayed at " << logBytes() << " bytes";

    // On two connections, so that one is always waiting to join the other user's write in a batch.
    constexpr int kPatchers = 2, kPatchesEach = 3;  // a quarter of the bound each: past it one and a half times
    std::atomic<int> patching{kPatchers};
    std::atomic<qint64> largest{0};
    std::atomic<int> stoppedAtSpill{0}, otherWrites{0}, failed{0};
    test::runOnThreads(
        kPatchers + 2,
        [&](int t) {
            if (t == kPatchers + 1) {
                while (patching > 0) {
                    largest = std::max(largest.load(), logBytes());
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return;
            }
            BlockingClient client(port);
            if (t < kPatchers) {
                const std::string body = jsonBytes(Json{{"body", std::string(3000, 'p')}}).toStdString();
                for (int i = 0; i < kPatchesEach; ++i) {
                    const auto answer = client.send("PATCH", "/rest/v1/notes?kind=eq.filler", headers(patcher), body);
                    if (answer.status == 500 && answer.body["code"] == "57014" &&
                        answer.body.value("details", std::string()).find("log") != std::string::npos)
                        ++stoppedAtSpill;
                    else ADD_FAILURE() << answer.status << " " << answer.body.dump().substr(0, 300);
                }
                --patching;
                return;
            }
            const std::string writeHeaders = "apikey: " + service->keys().publishableKey.toStdString() + "\r\nauthorization: Bearer " +
                                             other.token.toStdString() +
                                             "\r\ncontent-type: application/json\r\nprefer: return=minimal,resolution=merge-duplicates\r\n";
            for (int i = 0; patching > 0; ++i) {
                const Json row{{"id", "00000000-0000-4000-8000-000000000001"}, {"body", std::to_string(i)}};
                if (client.send("POST", "/rest/v1/notes?on_conflict=id", writeHeaders, jsonBytes(row).toStdString()).status == 201)
                    ++otherWrites;
                else ++failed;
            }
        },
        120000);
    largest = std::max(largest.load(), logBytes());
    EXPECT_EQ(stoppedAtSpill, kPatchers * kPatchesEach);
    EXPECT_GE(otherWrites, kPatchesEach) << "the other user's writes go on beside them";
    EXPECT_EQ(failed, 0);
    EXPECT_LT(largest.load(), kBound) << "the log's file reached " << largest.load() << " bytes";
    const HttpResponse patched = http("GET", "/rest/v1/notes?select=id&body=like.p*&limit=1", {}, patcher.token);
    ASSERT_EQ(patched.status, 200);
    EXPECT_EQ(patched.jsonBody().size(), 0u) << "every write is undone whole";
}


// A read is first tried on the loop that read it, for a moment: within it, it is answered there;
// past it, it stops whole, letting go of its snapshot, and runs again on a reader. That holds for
// work between the steps of a statement too: building one large JSON value, to answer a look-up
// or to hold it to a containment filter, stops at the moment (here one already past), where no
// step of the statement would ask. An owner whose read outlasted its try sends its next ones
// straight to the readers, so that its long reads do not hold a loop again and again, until one of
// them ends there within the try's time or none is left running; another owner's are still tried,
// also while reads of its own sent straight there run (else a user's many connections of look-ups
// never came back to their loops).
TEST_F(BoundedReadsTest, AReadTriedOnItsLoopIsAnsweredWithinItsMomentOrGivenUpWhole) {
    start([](BackendOptions &options) { options.readBudgetMs = 500; });
    const User slow = signUp("slow-reads@example.com"), other = signUp("other-reads@example.com");
    const std::string longRead = storeLargeValue(slow, 200000);
    ASSERT_EQ(http("POST", "/rest/v1/orchard_trees", jsonBytes(Json{{"id", "small"}, {"data", Json::array()}}), slow.token).status, 201);
    const auto get = [&](const User &user, const std::string &target) {
        return request("GET", QString::fromStdString(target), {}, user.token);
    };
    struct Case {
        const char *name;
        std::string target;
        std::chrono::milliseconds limit;
        bool answered;
    };
    BackendReader reader(*service);
    for (const Case &c : {Case{"a look-up", "/rest/v1/orchard_trees?select=id&id=eq.small", std::chrono::minutes(1), true},
                          Case{"a long read", longRead, std::chrono::milliseconds(1), false},
                          Case{"a look-up of a row with a large value", "/rest/v1/orchard_trees?select=id&id=eq.nested",
                               std::chrono::milliseconds(0), false},
                          Case{"a containment filter over a large value", "/rest/v1/orchard_trees?select=id&data=cs.[]",
                               std::chrono::milliseconds(0), false}}) {
        SCOPED_TRACE(c.name);
        bool gaveUp = false;
        const std::optional<HttpResponse> answer = reader.serve(get(slow, c.target), c.limit, &gaveUp);
        EXPECT_EQ(answer.has_value(), c.answered);
        EXPECT_EQ(gaveUp, !c.answered);
        if (answer) {
            EXPECT_EQ(answer->jsonBody(), Json::array({Json{{"id", "small"}}}));
        }
        EXPECT_FALSE(service->database().openReads().anyBegunBefore(OpenReads::now())) << "the read kept its snapshot";
    }

    // A step that kept the statement past its budget as well as past the moment (a slow machine
    // can make any step that long) still gives the read up: the moment came first.
    {
        SQLite::Database db(":memory:");
        const QueryBudget budget(db, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const QueryStop moment([] { return true; });
        EXPECT_TRUE(budgetStop()());
        EXPECT_TRUE(moment.stopped()) << "the budget's end hid the moment's";
    }

    // Six readers: each owner may run three reads at once.
    ReadQueue reads(*service, 6);
    const Owner slowOwner = Owner::user(slow.id), otherOwner = Owner::user(other.id);
    std::atomic<int> status{0}, straightStatus{0};
    const auto into = [](std::atomic<int> &to) {
        return [&to](ReadQueue::Outcome outcome) { to = outcome.response ? outcome.response->status : -1; };
    };
    EXPECT_TRUE(reads.mayRunHere(slowOwner));
    reads.submit(slowOwner, get(slow, longRead), into(straightStatus), ReadQueue::Sent::Straight);
    EXPECT_TRUE(reads.mayRunHere(slowOwner)) << "a read sent straight to the readers stopped its owner's tries";
    reads.submit(slowOwner, get(slow, longRead), into(status), ReadQueue::Sent::PastItsTry);
    EXPECT_FALSE(reads.mayRunHere(slowOwner));
    EXPECT_TRUE(reads.mayRunHere(otherOwner));
    // A look-up of the slow owner's that ends on a reader within the try's time shows its reads
    // short again while its long ones still run (a busy machine may make a look-up that long: a
    // few are sent).
    const std::string lookUp = "/rest/v1/orchard_trees?select=id&id=eq.small";
    for (int sent = 0; sent < 20 && !reads.mayRunHere(slowOwner) && status == 0; ++sent) {
        std::atomic<int> lookedUp{0};
        reads.submit(slowOwner, get(slow, lookUp), into(lookedUp));
        ASSERT_TRUE(test::spinUntil([&] { return lookedUp != 0; }, 60000));
        EXPECT_EQ(lookedUp, 200);
    }
    EXPECT_TRUE(reads.mayRunHere(slowOwner));
    EXPECT_EQ(status, 0) << "the long read ended before a look-up did";
    ASSERT_TRUE(test::spinUntil([&] { return status != 0 && straightStatus != 0; }, 60000));
    EXPECT_EQ(status, 500) << "the long read ends at its budget";
    EXPECT_EQ(straightStatus, 500);
    status = 0;
    reads.submit(slowOwner, get(slow, longRead), into(status), ReadQueue::Sent::PastItsTry);
    EXPECT_FALSE(reads.mayRunHere(slowOwner));
    ASSERT_TRUE(test::spinUntil([&] { return status != 0; }, 60000));
    EXPECT_TRUE(reads.mayRunHere(slowOwner)) << "an owner with no read left on the readers is tried again";
}

// The reads a loop tries one after another share one snapshot until the loop ends it, and each
// still sees what was answered before it: a write committed since ends the snapshot, the sessions
// are read outside it (a session begun since is live), and it holds the log as a read does until
// it ends.
TEST_F(BoundedReadsTest, ReadsTriedOnALoopShareASnapshotThatStillSeesWhatWasAnsweredBefore) {
    start();
    const User first = signUp("kept-first@example.com"), second = signUp("kept-second@example.com");
    BackendReader reader(*service);
    OpenReads &reads = service->database().openReads();
    const auto checkedHead = [&](const User &user, const QString &target) {
        HttpRequest head = request("GET", target, {}, user.token);
        std::shared_ptr<const CheckedCaller> checked;
        const std::optional<HttpResponse> refused = reader.refusalBeforeBody(head, 0, &checked);
        EXPECT_FALSE(refused) << refused->status << " " << refused->body.toStdString();
        head.checkedCaller = checked;
        return head;
    };
    const auto rowsFound = [&](const User &user, const QString &id) -> Json {
        bool gaveUp = false;
        const std::optional<HttpResponse> answer =
            reader.serve(checkedHead(user, QStringLiteral("/rest/v1/orchard_trees?select=id&id=eq.") + id), std::chrono::minutes(1),
                         &gaveUp, BackendReader::Snapshot::KeepForNext);
        if (!answer || answer->status != 200) {
            ADD_FAILURE() << (answer ? answer->body.toStdString() : std::string("no answer"));
            return Json();
        }
        return answer->jsonBody();
    };

    EXPECT_EQ(rowsFound(first, QStringLiteral("kept")), Json::array());
    EXPECT_TRUE(reads.anyBegunBefore(OpenReads::now())) << "the snapshot left for the next read holds the log as a read";
    ASSERT_EQ(http("POST", "/rest/v1/orchard_trees", jsonBytes(Json{{"id", "kept"}, {"data", Json::array()}}), first.token).status, 201);
    EXPECT_EQ(rowsFound(first, QStringLiteral("kept")), Json::array({Json{{"id", "kept"}}})) << "a write answered before the read";

    // A head whose session the reader has not seen yet reads the sessions, never in the kept
    // snapshot, which would hold a snapshot of their file from then on: a session ended after
    // that is no more.
    const QString lookUp = QStringLiteral("/rest/v1/orchard_trees?select=id&id=eq.kept");
    checkedHead(second, lookUp);
    ASSERT_EQ(handle(request("POST", QStringLiteral("/auth/v1/logout"), {}, second.token)).status, 204);
    bool gaveUp = false;
    const std::optional<HttpResponse> signedOut =
        reader.serve(checkedHead(second, lookUp), std::chrono::minutes(1), &gaveUp, BackendReader::Snapshot::KeepForNext);
    ASSERT_TRUE(signedOut);
    EXPECT_EQ(signedOut->status, 401) << "a session ended before the read";
    EXPECT_EQ(rowsFound(first, QStringLiteral("kept")).size(), 1u);

    reader.endSnapshot();
    EXPECT_FALSE(reads.anyBegunBefore(OpenReads::now())) << "the snapshot still held the log once ended";
}

// A kept snapshot whose transaction will neither commit nor roll back is not left open: the
// reads after it see what was written since, and the log can start again past it.
TEST_F(BoundedReadsTest, AKeptSnapshotThatCannotEndIsNotLeftToTheReadsAfterIt) {
    start();
    const User user = signUp("stuck-snapshot@example.com");
    BackendReader reader(*service);
    const auto rowsFound = [&](BackendReader::Snapshot snapshot) -> Json {
        HttpRequest head = request("GET", QStringLiteral("/rest/v1/orchard_trees?select=id"), {}, user.token);
        std::shared_ptr<const CheckedCaller> checked;
        EXPECT_FALSE(reader.refusalBeforeBody(head, 0, &checked));
        head.checkedCaller = checked;
        bool gaveUp = false;
        const std::optional<HttpResponse> answer = reader.serve(head, std::chrono::minutes(1), &gaveUp, snapshot);
        if (!answer || answer->status != 200) {
            ADD_FAILURE() << (answer ? answer->body.toStdString() : std::string("no answer"));
            return Json();
        }
        return answer->jsonBody();
    };

    EXPECT_EQ(rowsFound(BackendReader::Snapshot::KeepForNext), Json::array());
    const auto denyEnding = [](void *, int action, const char *what, const char *, const char *, const char *) {
        const bool ends = what && (std::string(what) == "COMMIT" || std::string(what) == "ROLLBACK");
        return action == SQLITE_TRANSACTION && ends ? SQLITE_DENY : SQLITE_OK;
    };
    sqlite3_set_authorizer(reader.db().getHandle(), denyEnding, nullptr);
    ASSERT_EQ(http("POST", "/rest/v1/orchard_trees", jsonBytes(Json{{"id", "after"}, {"data", Json::array()}}), user.token).status, 201);
    reader.endSnapshot();

    EXPECT_EQ(rowsFound(BackendReader::Snapshot::EndWithRead), Json::array({Json{{"id", "after"}}}))
        << "a read answered from the snapshot that could not end";
    SQLite::Database outside(dir.filePath(QStringLiteral("data/backend.db")).toStdString(), SQLite::OPEN_READWRITE);
    outside.setBusyTimeout(10000);
    SQLite::Statement checkpoint(outside, "PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(checkpoint.executeStep());
    EXPECT_EQ(checkpoint.getColumn(0).getInt(), 0) << "a snapshot still kept the log from starting again";
}

// A write that answers its rows answers as many as a read does, in rows and bytes, with a
// Content-Range of the rows written; a read pages by its Range header as the hosted service
// does: 206 for a counted part of the rows, 416 for a range past them or backwards.
TEST_F(BoundedReadsTest, WritesAnswerBoundedRowsAndReadsPageByTheirRangeHeader) {
    ASSERT_NO_FATAL_FAILURE(start([](BackendOptions &o) {
        o.maxRowsPerAnswer = 100;
        o.maxAnswerBytes = 64 * 1024;
    }));
    test::registerNotes(*service, {{QStringLiteral("n"), ColumnType::Integer}, {QStringLiteral("title"), ColumnType::Text}});
    const User user = signUp("pages@example.com");
    Json rows = Json::array();
    for (int n = 0; n < 250; ++n) rows.push_back(Json{{"n", n}, {"title", std::string(200, 't')}});
    BlockingClient client(port);
    // Sent from a thread of its own while this one runs the service's writer.
    auto send = [&](const std::string &method, const std::string &target, const std::string &with, const std::string &body) {
        BlockingClient::Answer answer;
        std::atomic<bool> done{false};
        std::thread sender([&] {
            answer = client.send(method, target, with, body);
            done = true;
        });
        EXPECT_TRUE(test::spinUntil([&] { return done.load(); }, 60000));
        sender.join();
        return answer;
    };
    ASSERT_EQ(send("POST", "/rest/v1/notes", headers(user), jsonBytes(rows).toStdString()).status, 201);

    const struct {
        const char *method;
        std::string target;
        std::string extra;  // further headers
        int status;
        QByteArray range;
        qint64 rows;
        qint64 firstN;  // -1: not looked at
    } cases[] = {
        // Every row written, of which the answer holds the first (below); 120 rows deleted, of
        // which it holds 100.
        {"PATCH", "/rest/v1/notes?n=gte.0", "", 200, "", 0, -1},
        {"DELETE", "/rest/v1/notes?n=lt.120&select=n", "", 200, "0-99/120", 100, -1},
        {"GET", "/rest/v1/notes?select=n&order=n.asc", "range: 10-19\r\n", 200, "10-19/*", 10, 130},
        {"GET", "/rest/v1/notes?select=n&order=n.asc&offset=5", "range: 10-\r\n", 200, "10-109/*", 100, 130},
        {"GET", "/rest/v1/notes?select=n&order=n.asc", "range: 10-19\r\nprefer: count=exact\r\n", 206, "10-19/130", 10, 130},
        {"GET", "/rest/v1/notes?select=n&order=n.asc", "range: 0-199\r\nprefer: count=exact\r\n", 206, "0-99/130", 100, 120},
        {"GET", "/rest/v1/notes?select=n&order=n.asc&n=gte.240", "range: 0-199\r\nprefer: count=exact\r\n", 200, "0-9/10", 10, 240},
        {"GET", "/rest/v1/notes?select=n", "range: 200-209\r\nprefer: count=exact\r\n", 416, "*/130", 0, -1},
        {"GET", "/rest/v1/notes?select=n", "range: 5-2\r\n", 416, "", 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.extra);
        // The PATCH changes every title to one of 1,000 bytes: 65 rows fill the bytes of an answer.
        const std::string body = std::string(c.method) == "PATCH" ? Json{{"title", std::string(1000, 'u')}}.dump() : std::string();
        const auto answer = send(c.method, c.target, headers(user) + c.extra, body);
        EXPECT_EQ(answer.status, c.status) << answer.body.dump().substr(0, 300);
        if (c.status == 416) {
            EXPECT_EQ(jsonString(answer.body, "code"), "PGRST103");
            if (!c.range.isEmpty()) {
                EXPECT_EQ(answer.header("content-range"), c.range);
            }
            continue;
        }
        ASSERT_TRUE(answer.body.is_array());
        if (std::string(c.method) == "PATCH") {
            // Cut by its bytes before its rows: the range names the rows it holds, of all written.
            EXPECT_LT(answer.body.size(), 100u);
            EXPECT_GT(answer.body.size(), 0u);
            EXPECT_EQ(answer.header("content-range"), "0-" + QByteArray::number(qint64(answer.body.size()) - 1) + "/250");
            EXPECT_LE(qint64(answer.body.dump().size()), 64 * 1024);
            continue;
        }
        EXPECT_EQ(answer.header("content-range"), c.range);
        EXPECT_EQ(qint64(answer.body.size()), c.rows);
        if (c.firstN >= 0 && !answer.body.empty()) {
            EXPECT_EQ(answer.body[0].value("n", qint64(-1)), c.firstN);
        }
    }
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
