#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "queues/service_queue.h"
#include "scheduler/limits.h"
#include "scheduler/request_owner.h"
#include "store/sql_query.h"
#include "store/write_transaction.h"
#include "support/backend_service_fixture.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace tl::backend {
namespace TL_UNITY_ID {
namespace {

/// Requests queued together on the service's thread, so that they run in one batch under one
/// shared transaction (or, should the batch not commit, one by one).
class ServiceQueueTest : public test::BackendServiceFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        BackendOptions options = test::quickBackendOptions(dir.filePath(QStringLiteral("data")));
        options.writeBudgetMs = kWriteBudgetMs;
        startService(options);
        test::registerNotes(*service, {{QStringLiteral("title"), ColumnType::Text}});
        // Counts how often each row is written. A row titled "slow" takes three times a write's
        // budget to store: the write's next row finds the budget spent.
        TableSpec notes = *service->tables().find(QStringLiteral("notes"));
        notes.afterWrite = [this](RowStore &, const Json &stored, const std::optional<Json> &, std::vector<RowChange> &) {
            ++timesWritten[stored.value("id", "")];
            if (stored.value("title", "") == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(3 * kWriteBudgetMs));
        };
        service->tables().add(std::move(notes));
        // Ends the transaction it runs in, as SQLite does under a write stopped by its time budget.
        service->procedures().add(QStringLiteral("end_transaction"), [](const ProcedureContext &ctx, const Json &) -> std::variant<Json, RestError> {
            if (sqlite3_get_autocommit(ctx.rows.db().getHandle()) == 0) ctx.rows.db().exec("ROLLBACK");
            return RestError{500, QStringLiteral("XX000"), QStringLiteral("the transaction ended"), {}, {}};
        });
        token = signUp("queue@example.com");
        otherToken = signUp("other@example.com");
        ASSERT_EQ(handle(insert("taken", "stored before")).status, 201);
        // What another connection sees: only committed rows.
        reader = std::make_unique<SQLite::Database>(QDir(dir.filePath(QStringLiteral("data"))).filePath(QStringLiteral("backend.db")).toStdString(),
                                                    SQLite::OPEN_READONLY);
        QObject::connect(&service->rows(), &RowStore::rowsChanged, &service->rows(), [this](const std::vector<RowChange> &changes) {
            for (const RowChange &change : changes) {
                if (change.table != QLatin1String("notes")) continue;
                const std::string id = change.record.value("id", "");
                published.push_back(id);
                EXPECT_TRUE(committed(id)) << id << " was announced before it was committed";
            }
        });
    }

    static constexpr int kWriteBudgetMs = 100;

    /// Queues a request as a server thread does: charged to its own owner.
    std::optional<HttpResponse> submit(ServiceQueue &queue, HttpRequest r, ServiceQueue::Answer answer) {
        AccountLookup accounts(service->auth().sessionsAndUsers(), 0);
        const Owner owner = ownerOf(r, accounts);
        return queue.submit(std::move(r), owner, std::move(answer));
    }

    QString signUp(const std::string &email) {
        const HttpResponse signedUp = handle(request("POST", QStringLiteral("/auth/v1/signup"),
                                                     jsonBytes(Json{{"email", email}, {"password", "password-1"}}), {}));
        EXPECT_EQ(signedUp.status, 200);
        return jsonString(signedUp.jsonBody(), "access_token");
    }

    /// An insert as a server thread queues it: its caller found from its head.
    HttpRequest insert(const std::string &id, const std::string &title, const Json &more = Json::array(), const QString &as = {}) {
        Json rows = Json::array({Json{{"id", id}, {"title", title}}});
        for (const Json &row : more) rows.push_back(row);
        HttpRequest r = request("POST", QStringLiteral("/rest/v1/notes"), jsonBytes(rows.size() == 1 ? rows[0] : rows), as.isEmpty() ? token : as);
        EXPECT_FALSE(service->refusalBeforeBody(r, r.body.size(), nullptr, &r.checkedCaller));
        return r;
    }

    bool committed(const std::string &id) {
        SQLite::Statement q(*reader, "SELECT count(*) FROM " + RowStore::sqlName(QStringLiteral("notes")) + " WHERE id = ?");
        q.bind(1, id);
        return q.executeStep() && q.getColumn(0).getInt() == 1;
    }

    /// Queues the requests at once and waits for every answer; each answer must come after what
    /// its request wrote was committed.
    std::vector<HttpResponse> runTogether(const std::vector<std::pair<HttpRequest, std::string>> &requests) {
        ServiceQueue queue(*service);
        std::vector<HttpResponse> answers(requests.size());
        std::vector<bool> answered(requests.size(), false);
        answerOrder.clear();
        for (size_t i = 0; i < requests.size(); ++i)
            submit(queue, requests[i].first, [&, i](const HttpResponse &response) {
                answers[i] = response;
                answered[i] = true;
                answerOrder.push_back(i);
                if (response.status == 201) {
                    EXPECT_TRUE(committed(requests[i].second)) << "answered before its commit";
                }
            });
        EXPECT_TRUE(test::spinUntil([&] { return std::find(answered.begin(), answered.end(), false) == answered.end(); }));
        return answers;
    }

    QString token, otherToken;
    std::unique_ptr<SQLite::Database> reader;
    std::vector<std::string> published;
    std::vector<size_t> answerOrder;  // of the requests of the last runTogether
    std::map<std::string, int> timesWritten;
};

// Writes that run in one shared transaction stay each its own: the one that fails gets its own
// error, the others keep their rows, and only the committed rows are announced, once each. The
// same holds when the shared commit fails (every request then runs again alone) and when one
// request's failure ends the shared transaction under the others.
TEST_F(ServiceQueueTest, EachWriteOfABatchKeepsItsOwnOutcome) {
    struct Case {
        const char *name;
        bool refuseFirstCommit;
        bool endTransactionInBetween;
        bool overBudgetInBetween;
    };
    for (const Case &c : {Case{"commit succeeds", false, false, false}, Case{"commit fails", true, false, false},
                          Case{"a request ends the transaction", false, true, false},
                          Case{"a request runs past its budget", false, false, true}}) {
        SCOPED_TRACE(c.name);
        published.clear();
        const std::string first = std::string(c.name) + " first", second = std::string(c.name) + " second";
        int refused = 0;
        if (c.refuseFirstCommit)
            sqlite3_commit_hook(service->rows().db().getHandle(), [](void *count) { return (*static_cast<int *>(count))++ == 0 ? 1 : 0; }, &refused);
        timesWritten.clear();
        std::vector<std::pair<HttpRequest, std::string>> requests{{insert(first, "one"), first}, {insert("taken", "again"), "taken"}};
        if (c.endTransactionInBetween)
            requests.emplace_back(request("POST", QStringLiteral("/rest/v1/rpc/end_transaction"), "{}", token), std::string());
        const std::string slow = std::string(c.name) + " slow";
        if (c.overBudgetInBetween)
            requests.emplace_back(insert(slow, "slow", Json::array({Json{{"id", slow + " 2"}, {"title", "after"}}})), std::string());
        requests.emplace_back(insert(second, "two"), second);
        const std::vector<HttpResponse> answers = runTogether(requests);
        sqlite3_commit_hook(service->rows().db().getHandle(), nullptr, nullptr);
        if (c.refuseFirstCommit) {
            EXPECT_GE(refused, 1);
        }
        if (c.overBudgetInBetween) {
            // Stopped and undone, it takes the shared transaction with it (what its savepoint
            // changed back would reach the log with the others' commit): the write before it, if
            // it shared that batch (a loaded machine may run them apart), runs again alone, and is
            // committed and announced once all the same.
            EXPECT_EQ(answers[2].status, 500);
            EXPECT_EQ(jsonString(answers[2].jsonBody(), "code"), QStringLiteral("57014"));
            EXPECT_FALSE(committed(slow));
            EXPECT_GE(timesWritten[first], 1);
            EXPECT_LE(timesWritten[first], 2);
        }

        EXPECT_EQ(answers.front().status, 201);
        EXPECT_EQ(answers[1].status, 409);
        EXPECT_EQ(jsonString(answers[1].jsonBody(), "code"), QStringLiteral("23505"));
        if (c.endTransactionInBetween) {
            EXPECT_EQ(jsonString(answers[2].jsonBody(), "message"), QStringLiteral("the transaction ended"));
        }
        EXPECT_EQ(answers.back().status, 201);
        EXPECT_TRUE(committed(first));
        EXPECT_TRUE(committed(second));
        EXPECT_EQ(published, (std::vector<std::string>{first, second}));
    }
    const HttpResponse taken = handle(request("GET", QStringLiteral("/rest/v1/notes?id=eq.taken&select=title"), {}, token));
    EXPECT_EQ(taken.jsonBody(), (Json::array({Json{{"title", "stored before"}}})));
}

// The sequence numbers a batch hands out: each user's rows written in it, inserted or changed,
// number above every earlier row of that user, and a write after the batch numbers above them
// all, whether the batch commits, runs again alone after its commit failed, or ends under one
// of its requests.
TEST_F(ServiceQueueTest, ABatchNumbersEachUsersRowsAboveEveryEarlierOne) {
    TableSpec numbered;
    numbered.name = QStringLiteral("numbered");
    numbered.columns = {{QStringLiteral("id"), ColumnType::Text, ColumnDefault::None, false},
                        {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
                        {QStringLiteral("title"), ColumnType::Text},
                        {QStringLiteral("user_seq"), ColumnType::Integer}};
    numbered.key = {QStringLiteral("user_id"), QStringLiteral("id")};
    numbered.ownerColumn = QStringLiteral("user_id");
    numbered.synced = true;
    service->tables().add(std::move(numbered));
    auto queued = [this](HttpRequest r) {
        EXPECT_FALSE(service->refusalBeforeBody(r, r.body.size(), nullptr, &r.checkedCaller));
        return r;
    };
    auto write = [&](const std::string &id, const QString &as) {
        return queued(request("POST", QStringLiteral("/rest/v1/numbered"), jsonBytes(Json{{"id", id}, {"title", "new"}}), as));
    };
    auto change = [&](const std::string &id, const QString &as) {
        return queued(request("PATCH", QStringLiteral("/rest/v1/numbered?id=eq.") + QString::fromStdString(id),
                              jsonBytes(Json{{"title", "changed"}}), as));
    };
    // Each user's rows: id to user_seq, as committed.
    auto numbers = [&](const QString &as) {
        std::map<std::string, qint64> out;
        for (const Json &row : handle(request("GET", QStringLiteral("/rest/v1/numbered?select=id,user_seq"), {}, as)).jsonBody())
            out[row["id"].get<std::string>()] = row["user_seq"].get<qint64>();
        return out;
    };
    ASSERT_EQ(handle(write("kept", token)).status, 201);
    ASSERT_EQ(handle(write("kept", otherToken)).status, 201);

    for (const char *c : {"commit succeeds", "commit fails", "a request ends the transaction"}) {
        SCOPED_TRACE(c);
        const std::string name = c;
        std::map<QString, qint64> highest;
        for (const QString &as : {token, otherToken})
            for (const auto &[id, seq] : numbers(as)) highest[as] = std::max(highest[as], seq);
        int refused = 0;
        if (name == "commit fails")
            sqlite3_commit_hook(service->rows().db().getHandle(), [](void *count) { return (*static_cast<int *>(count))++ == 0 ? 1 : 0; }, &refused);
        std::vector<HttpRequest> requests{write(name + " 1", token), change("kept", token), write(name + " 1", otherToken),
                                          write(name + " 1", token) /* taken: refused */, change("kept", otherToken)};
        if (name == "a request ends the transaction")
            requests.push_back(queued(request("POST", QStringLiteral("/rest/v1/rpc/end_transaction"), "{}", token)));
        requests.push_back(write(name + " 2", token));
        requests.push_back(write(name + " 2", otherToken));
        {
            ServiceQueue queue(*service);
            size_t answered = 0;
            for (const HttpRequest &r : requests) submit(queue, r, [&](const HttpResponse &) { ++answered; });
            ASSERT_TRUE(test::spinUntil([&] { return answered == requests.size(); }));
        }
        sqlite3_commit_hook(service->rows().db().getHandle(), nullptr, nullptr);
        if (name == "commit fails") {
            EXPECT_GE(refused, 1);
        }
        ASSERT_EQ(handle(write(name + " after", token)).status, 201);
        for (const QString &as : {token, otherToken}) {
            const std::map<std::string, qint64> seqs = numbers(as);
            std::set<qint64> distinct;
            for (const auto &[id, seq] : seqs) distinct.insert(seq);
            EXPECT_EQ(distinct.size(), seqs.size()) << "two rows of a user share a number";
            for (const std::string &id : {std::string("kept"), name + " 1", name + " 2"}) {
                ASSERT_TRUE(seqs.count(id)) << id;
                EXPECT_GT(seqs.at(id), highest[as]) << id << " numbers below an earlier row";
            }
        }
        const std::map<std::string, qint64> mine = numbers(token);
        for (const auto &[id, seq] : mine)
            EXPECT_LE(seq, mine.at(name + " after")) << "the write after the batch numbers below " << id;
    }
}

// The statement that finds a write's rows is kept from request to request: within one batch and
// after it, each caller changes only its own row of a shared id, a filter that matches nothing
// changes nothing, and no statement of the writing connection is left open or holding a value of
// a request that has been answered. A table registered again (a column added, its rules widened)
// is searched as it now is, not with the statement made for it before.
TEST_F(ServiceQueueTest, AKeptSearchServesEachCallerItsOwnRowsAndFollowsTheTable) {
    TableSpec shared;
    shared.name = QStringLiteral("shared_ids");
    shared.columns = {{QStringLiteral("id"), ColumnType::Text, ColumnDefault::None, false},
                      {QStringLiteral("user_id"), ColumnType::Uuid, ColumnDefault::CallerId, false},
                      {QStringLiteral("title"), ColumnType::Text}};
    shared.key = {QStringLiteral("user_id"), QStringLiteral("id")};
    shared.ownerColumn = QStringLiteral("user_id");
    shared.read = ReadRule::Owner;
    shared.write = WriteRule::Owner;
    service->tables().add(TableSpec(shared));
    auto queued = [this](HttpRequest r) {
        EXPECT_FALSE(service->refusalBeforeBody(r, r.body.size(), nullptr, &r.checkedCaller));
        return r;
    };
    auto change = [&](const char *id, const Json &patch, const QString &as) {
        return queued(request("PATCH", QStringLiteral("/rest/v1/shared_ids?id=eq.") + QLatin1String(id), jsonBytes(patch), as));
    };
    auto runBatch = [&](const std::vector<HttpRequest> &requests) {
        ServiceQueue queue(*service);
        std::vector<int> statuses(requests.size(), 0);
        for (size_t i = 0; i < requests.size(); ++i) submit(queue, requests[i], [&statuses, i](const HttpResponse &r) { statuses[i] = r.status; });
        EXPECT_TRUE(test::spinUntil([&] { return std::count(statuses.begin(), statuses.end(), 0) == 0; }));
        return statuses;
    };
    auto rows = [&](const QString &as) {
        return handle(request("GET", QStringLiteral("/rest/v1/shared_ids?select=id,title&order=id"), {}, as)).jsonBody();
    };
    auto nothingLeftOpen = [&](const char *step) {
        for (sqlite3_stmt *q = sqlite3_next_stmt(service->rows().db().getHandle(), nullptr); q;
             q = sqlite3_next_stmt(service->rows().db().getHandle(), q)) {
            EXPECT_EQ(sqlite3_stmt_busy(q), 0) << step << ": left open: " << sqlite3_sql(q);
            char *bound = sqlite3_expanded_sql(q);
            const std::string text = bound ? bound : "";
            sqlite3_free(bound);
            EXPECT_EQ(text.find("'same'"), std::string::npos) << step << ": still holds a request's value: " << text;
        }
    };
    for (const QString &as : {token, otherToken})
        ASSERT_EQ(handle(request("POST", QStringLiteral("/rest/v1/shared_ids"), jsonBytes(Json{{"id", "same"}, {"title", "new"}}), as)).status, 201);

    EXPECT_EQ(runBatch({change("same", Json{{"title", "first's"}}, token), change("same", Json{{"title", "other's"}}, otherToken),
                        change("missing", Json{{"title", "nobody's"}}, token)}),
              (std::vector<int>{204, 204, 204}));
    EXPECT_EQ(rows(token), (Json::array({Json{{"id", "same"}, {"title", "first's"}}})));
    EXPECT_EQ(rows(otherToken), (Json::array({Json{{"id", "same"}, {"title", "other's"}}})));
    nothingLeftOpen("a batch");
    // Alone, after the batch: the same statement, another caller.
    EXPECT_EQ(runBatch({change("same", Json{{"title", "other's again"}}, otherToken)}), (std::vector<int>{204}));
    EXPECT_EQ(rows(token), (Json::array({Json{{"id", "same"}, {"title", "first's"}}})));
    EXPECT_EQ(rows(otherToken), (Json::array({Json{{"id", "same"}, {"title", "other's again"}}})));
    nothingLeftOpen("alone");

    shared.columns.push_back({QStringLiteral("extra"), ColumnType::Text});
    service->tables().add(TableSpec(shared));
    EXPECT_EQ(runBatch({change("same", Json{{"extra", "added"}}, token)}), (std::vector<int>{204}));
    EXPECT_EQ(handle(request("GET", QStringLiteral("/rest/v1/shared_ids?select=title,extra"), {}, token)).jsonBody(),
              (Json::array({Json{{"title", "first's"}, {"extra", "added"}}})));

    // Everyone may now change every row: the search no longer keeps to the caller's own.
    shared.read = ReadRule::Public;
    shared.write = WriteRule::Custom;
    shared.canWrite = [](const AccessContext &, const Json &) { return true; };
    service->tables().add(TableSpec(shared));
    EXPECT_EQ(runBatch({change("same", Json{{"title", "everyone's"}}, otherToken)}), (std::vector<int>{204}));
    EXPECT_EQ(handle(request("GET", QStringLiteral("/rest/v1/shared_ids?select=title"), {}, token)).jsonBody(),
              (Json::array({Json{{"title", "everyone's"}}, Json{{"title", "everyone's"}}})));
    nothingLeftOpen("after the table changed");
}

// The writer takes each user's requests in turn: a user's request queued behind ten of another
// user's is answered after one of them, not after all ten; each user's own requests keep their
// order. A user with as many waiting as it may is turned away at once, with when to try again.
TEST_F(ServiceQueueTest, EachUsersRequestsTakeTheirTurn) {
    std::vector<std::pair<HttpRequest, std::string>> requests;
    for (int i = 0; i < 10; ++i) {
        const std::string id = "busy " + std::to_string(i);
        requests.emplace_back(insert(id, "busy"), id);
    }
    requests.emplace_back(insert("patient", "mine", Json::array(), otherToken), "patient");
    runTogether(requests);
    EXPECT_EQ(answerOrder, (std::vector<size_t>{0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9}));

    ServiceQueue queue(*service);
    int answered = 0;
    std::optional<HttpResponse> refusal;
    for (qint64 i = 0; i <= LimitTable::kWriterQueue.perOwner && !refusal; ++i)
        refusal = submit(queue, insert("queued " + std::to_string(i), "queued"), [&](const HttpResponse &) { ++answered; });
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, 429);
    EXPECT_EQ(refusal->headerValue("Retry-After"), "1");
    EXPECT_FALSE(submit(queue, insert("other's", "queued", Json::array(), otherToken), [&](const HttpResponse &) { ++answered; }))
        << "another user has room";
    EXPECT_TRUE(test::spinUntil([&] { return answered == int(LimitTable::kWriterQueue.perOwner) + 1; }));
}

// What is still queued when the queue ends (the service stops) is dropped, neither run nor
// answered: the connections end with the server, and running each request for nobody held the
// stop up for seconds.
TEST_F(ServiceQueueTest, WhatIsStillQueuedWhenTheQueueEndsIsNeitherRunNorAnswered) {
    int answered = 0;
    {
        ServiceQueue queue(*service);
        for (int i = 0; i < 3; ++i)
            EXPECT_FALSE(submit(queue, insert("left " + std::to_string(i), "queued"), [&](const HttpResponse &) { ++answered; }));
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(answered, 0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(committed("left " + std::to_string(i))) << i;
}

// The callers without a token are held together to a share of the queue: with it full, one more
// caller's request still gets a place (it holds nothing), and one of those holding the most gives
// up its newest, answered at once with when to try again. Every other request is answered.
TEST_F(ServiceQueueTest, AtAFullShareTheCallerHoldingMostGivesUpItsNewest) {
    ServiceQueue queue(*service);
    auto read = [&](int address) {
        HttpRequest r = request("GET", QStringLiteral("/rest/v1/notes?select=id"), {}, {});
        r.peerAddress = QStringLiteral("127.0.0.%1").arg(address);
        EXPECT_FALSE(service->refusalBeforeBody(r, 0, nullptr, &r.checkedCaller));
        return r;
    };
    constexpr int kHolders = int(LimitTable::kWriterQueue.tokenless / LimitTable::kWriterQueue.perOwner);
    std::map<int, int> statuses;
    int answered = 0;
    auto count = [&](const HttpResponse &r) {
        ++statuses[r.status];
        ++answered;
    };
    for (int a = 1; a <= kHolders; ++a)
        for (qint64 i = 0; i < LimitTable::kWriterQueue.perOwner; ++i) ASSERT_FALSE(submit(queue, read(a), count));
    EXPECT_FALSE(submit(queue, read(kHolders + 1), count)) << "a caller holding nothing is never refused";
    ASSERT_TRUE(test::spinUntil([&] { return answered == int(LimitTable::kWriterQueue.tokenless) + 1; }));
    EXPECT_EQ(statuses, (std::map<int, int>{{200, int(LimitTable::kWriterQueue.tokenless)}, {503, 1}}));
}

// Everything that runs on the writer holds every other user's writes while it runs: it has a
// write's budget, whatever it does. A procedure that writes, one that only reads, a read of a
// table whose rule only C++ can decide (which the server threads' readers leave to the writer), a
// function, a storage upload and a sign-up (whose row is written after its password's hash) are
// each stopped at that budget through the writer's queue, answered as a stopped write to the
// tables is, and undone whole; the writer is left outside any transaction, and the next write
// through it is committed.
TEST_F(ServiceQueueTest, EverythingOnTheWriterRunsWithinAWritesBudget) {
    auto overBudget = [] { std::this_thread::sleep_for(std::chrono::milliseconds(3 * kWriteBudgetMs)); };
    // Each takes three times a write's budget before its last step.
    auto slow = [overBudget](bool writes) {
        return [writes, overBudget](const ProcedureContext &ctx, const Json &) -> std::variant<Json, RestError> {
            if (writes) ctx.rows.insertAsService(QStringLiteral("notes"), Json{{"id", "by procedure"}, {"title", "half done"}});
            overBudget();
            checkBudget();
            return Json("done");
        };
    };
    service->procedures().add(QStringLiteral("slow_write"), slow(true));
    service->procedures().add(QStringLiteral("slow_read"), slow(false));
    TableSpec guarded = *service->tables().find(QStringLiteral("notes"));
    guarded.name = QStringLiteral("guarded_notes");
    guarded.afterWrite = nullptr;
    guarded.read = ReadRule::Custom;
    guarded.canRead = [overBudget](const AccessContext &, const Json &) {
        overBudget();
        checkBudget();
        return true;
    };
    service->tables().add(std::move(guarded));
    ASSERT_EQ(handle(request("POST", QStringLiteral("/rest/v1/guarded_notes"), jsonBytes(Json{{"title", "kept"}}), token)).status, 201);
    // A function that writes a row, takes its time, and writes another, in one transaction (to a
    // table whose announcements nobody checks: this one announces its rows before its commit).
    service->functions().add(QStringLiteral("slow_function"), [overBudget](FunctionCall call) -> QCoro::Task<FunctionResult> {
        WriteTransaction tx(call.rows->transactions());
        call.rows->insertAsService(QStringLiteral("guarded_notes"), Json{{"id", "by function"}, {"title", "half done"}});
        overBudget();
        call.rows->insertAsService(QStringLiteral("guarded_notes"), Json{{"id", "by function 2"}, {"title", "done"}});
        tx.commit();
        co_return FunctionResult(200, Json{{"done", true}});
    });
    service->storage().addBucket(BucketSpec{QStringLiteral("slow"), false, [](const AccessContext &, const QString &) { return true; },
                                            [overBudget](const AccessContext &, const QString &) {
                                                overBudget();
                                                return true;
                                            }});
    service->auth().onSignUpCheck([overBudget](const Json &metadata) -> std::optional<AuthFailure> {
        if (metadata.value("slow", false)) overBudget();
        return std::nullopt;
    });
    HttpRequest upload = request("POST", QStringLiteral("/storage/v1/object/slow/some/object.txt"), "the object's bytes", token);
    upload.headers.insert("content-type", "text/plain");
    const QString storedObject = dir.filePath(QStringLiteral("data/storage/slow/some/object.txt"));

    const struct {
        const char *what;
        HttpRequest request;
        std::function<bool()> undone;
    } cases[] = {
        {"a procedure that writes", request("POST", QStringLiteral("/rest/v1/rpc/slow_write"), "{}", token),
         [&] { return !committed("by procedure"); }},
        {"a procedure that reads", request("POST", QStringLiteral("/rest/v1/rpc/slow_read"), "{}", token), [] { return true; }},
        {"a read left to the writer", request("GET", QStringLiteral("/rest/v1/guarded_notes?select=title"), {}, token), [] { return true; }},
        {"a function", request("POST", QStringLiteral("/functions/v1/slow_function"), "{}", token),
         [&] {
             return reader->execAndGet("SELECT count(*) FROM " + RowStore::sqlName(QStringLiteral("guarded_notes")) + " WHERE title != 'kept'")
                        .getInt() == 0;
         }},
        {"a storage upload", upload,
         [&] {
             return !QFile::exists(storedObject) &&
                    reader->execAndGet("SELECT count(*) FROM objects WHERE bucket = 'slow'").getInt() == 0;
         }},
        {"a sign-up", request("POST", QStringLiteral("/auth/v1/signup"),
                              jsonBytes(Json{{"email", "slow@example.com"}, {"password", "password-1"}, {"data", Json{{"slow", true}}}}), {}),
         [&] { return reader->execAndGet("SELECT count(*) FROM users WHERE email = 'slow@example.com'").getInt() == 0; }},
    };
    ServiceQueue queue(*service);
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<HttpResponse> stopped;
        ASSERT_FALSE(submit(queue, c.request, [&](const HttpResponse &r) { stopped = r; }));
        ASSERT_TRUE(test::spinUntil([&] { return stopped.has_value(); }));
        EXPECT_EQ(stopped->status, 500) << stopped->body.toStdString();
        EXPECT_EQ(stopped->jsonBody()["code"], "57014");
        EXPECT_EQ(stopped->jsonBody()["message"], "canceling statement due to statement timeout");
        EXPECT_TRUE(c.undone()) << "what the stopped job wrote is undone";
        EXPECT_NE(sqlite3_get_autocommit(service->rows().db().getHandle()), 0) << "the writer was left inside a transaction";
        // The writer is still usable: the next write through it is committed.
        const std::string after = "after " + std::to_string(++n);
        std::optional<HttpResponse> written;
        ASSERT_FALSE(submit(queue, insert(after, "next"), [&](const HttpResponse &r) { written = r; }));
        ASSERT_TRUE(test::spinUntil([&] { return written.has_value(); }));
        EXPECT_EQ(written->status, 201) << written->body.toStdString();
        EXPECT_TRUE(committed(after));
    }
}

// Whatever a failed job leaves of a transaction on the writer's connection, the writer ends it
// before the next job: the requests that ran in it are answered 503 (never 201 for a write nobody
// will commit), and the writes after it are committed. Joined to a transaction left open, every
// later write was answered as stored, seen by nobody, and gone at the next start.
TEST_F(ServiceQueueTest, WritesAfterATransactionLeftOpenAreCommitted) {
    SQLite::Database &db = service->rows().db();
    db.exec("CREATE TABLE scratch(x)");
    std::optional<SQLite::Statement> stepping;
    auto denyRollback = [](void *, int action, const char *what, const char *, const char *, const char *) {
        return action == SQLITE_TRANSACTION && what && std::string(what) == "ROLLBACK" ? SQLITE_DENY : SQLITE_OK;
    };
    struct Case {
        const char *name;
        int jobs;
        std::function<HttpResponse()> job;
        int answered;  // each job's status
    };
    const Case cases[] = {
        {"a transaction left open by a failed job", 1,
         [&]() -> HttpResponse {
             db.exec("BEGIN IMMEDIATE");
             db.exec("INSERT INTO scratch VALUES(1)");
             throw std::runtime_error("failed part way");
         },
         503},
        {"a statement left stepping in a transaction left open", 1,
         [&] {
             db.exec("BEGIN IMMEDIATE");
             stepping.emplace(db, "INSERT INTO scratch VALUES(2), (3) RETURNING x");
             stepping->executeStep();
             return HttpResponse::empty(201);
         },
         503},
        {"a rollback that fails", 1,
         [&]() -> HttpResponse {
             WriteTransaction tx(service->rows().transactions());
             db.exec("INSERT INTO scratch VALUES(4)");
             sqlite3_set_authorizer(db.getHandle(), denyRollback, nullptr);
             throw std::runtime_error("failed part way");
         },
         503},
        // A write stopped by its budget is undone while the budget is still spent: a thousand
        // rollbacks so, as a long update stopped again and again has them.
        {"rollbacks under a spent budget", 1000,
         [&]() -> HttpResponse {
             const QueryStop stop([] { return true; });
             const QueryBudget budget(db, kWriteBudgetMs);
             WriteTransaction tx(service->rows().transactions());
             db.exec("INSERT INTO scratch VALUES(5)");
             checkBudget();
             return HttpResponse::empty(201);
         },
         500},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServiceQueue queue(*service);
        std::vector<int> statuses;
        for (int i = 0; i < c.jobs; ++i) {
            HttpRequest job = request("POST", QStringLiteral("/rest/v1/notes"), "{}", token);
            AccountLookup accounts(service->auth().sessionsAndUsers(), 0);
            const Owner owner = ownerOf(job, accounts);
            ASSERT_FALSE(queue.submit(job, owner, [&](const HttpResponse &r) { statuses.push_back(r.status); },
                                      [&](const HttpRequest &) { return c.job(); }));
            // No more waiting at once than one owner may have.
            if (i % 100 == 99) {
                ASSERT_TRUE(test::spinUntil([&] { return statuses.size() == size_t(i + 1); }));
            }
        }
        const std::string after = "after " + std::to_string(++n);
        std::optional<HttpResponse> written;
        submit(queue, insert(after, "kept"), [&](const HttpResponse &r) { written = r; });
        ASSERT_TRUE(test::spinUntil([&] { return written.has_value(); }, 60000));
        EXPECT_EQ(statuses, std::vector<int>(size_t(c.jobs), c.answered));
        EXPECT_EQ(written->status, 201) << written->body.toStdString();
        EXPECT_TRUE(committed(after)) << "answered 201, never committed";
        stepping.reset();
        sqlite3_set_authorizer(service->rows().db().getHandle(), nullptr, nullptr);
    }
    SQLite::Statement left(*reader, "SELECT count(*) FROM scratch");
    ASSERT_TRUE(left.executeStep());
    EXPECT_EQ(left.getColumn(0).getInt(), 0) << "a failed job's rows were committed";
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
