#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <QDir>

#include <algorithm>
#include <string>
#include <vector>

#include "service_queue.h"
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
        BackendServiceFixture::SetUp();
        test::registerNotes(*service, {{QStringLiteral("title"), ColumnType::Text}});
        // Ends the transaction it runs in, as SQLite does under a write stopped by its time budget.
        service->procedures().add(QStringLiteral("end_transaction"), [](const ProcedureContext &ctx, const Json &) -> std::variant<Json, RestError> {
            if (sqlite3_get_autocommit(ctx.rows.db().getHandle()) == 0) ctx.rows.db().exec("ROLLBACK");
            return RestError{500, QStringLiteral("XX000"), QStringLiteral("the transaction ended"), {}, {}};
        });
        const HttpResponse signedUp = handle(request("POST", QStringLiteral("/auth/v1/signup"),
                                                     jsonBytes(Json{{"email", "queue@example.com"}, {"password", "password-1"}}), {}));
        ASSERT_EQ(signedUp.status, 200);
        token = jsonString(signedUp.jsonBody(), "access_token");
        ASSERT_EQ(handle(insert("taken", "stored before")).status, 201);
        // What another connection sees: only committed rows.
        reader = std::make_unique<SQLite::Database>(QDir(dir.filePath(QStringLiteral("data"))).filePath(QStringLiteral("backend.db")).toStdString(),
                                                    SQLite::OPEN_READONLY);
        QObject::connect(&service->rows(), &RowStore::rowsChanged, &service->rows(), [this](const std::vector<RowChange> &changes) {
            for (const RowChange &change : changes) {
                const std::string id = change.record.value("id", "");
                published.push_back(id);
                EXPECT_TRUE(committed(id)) << id << " was announced before it was committed";
            }
        });
    }

    HttpRequest insert(const std::string &id, const std::string &title) {
        return request("POST", QStringLiteral("/rest/v1/notes"), jsonBytes(Json{{"id", id}, {"title", title}}), token);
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
        for (size_t i = 0; i < requests.size(); ++i)
            queue.submit(requests[i].first, [&, i](const HttpResponse &response) {
                answers[i] = response;
                answered[i] = true;
                if (response.status == 201) {
                    EXPECT_TRUE(committed(requests[i].second)) << "answered before its commit";
                }
            });
        EXPECT_TRUE(test::spinUntil([&] { return std::find(answered.begin(), answered.end(), false) == answered.end(); }));
        return answers;
    }

    QString token;
    std::unique_ptr<SQLite::Database> reader;
    std::vector<std::string> published;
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
    };
    for (const Case &c : {Case{"commit succeeds", false, false}, Case{"commit fails", true, false},
                          Case{"a request ends the transaction", false, true}}) {
        SCOPED_TRACE(c.name);
        published.clear();
        const std::string first = std::string(c.name) + " first", second = std::string(c.name) + " second";
        int refused = 0;
        if (c.refuseFirstCommit)
            sqlite3_commit_hook(service->rows().db().getHandle(), [](void *count) { return (*static_cast<int *>(count))++ == 0 ? 1 : 0; }, &refused);
        std::vector<std::pair<HttpRequest, std::string>> requests{{insert(first, "one"), first}, {insert("taken", "again"), "taken"}};
        if (c.endTransactionInBetween)
            requests.emplace_back(request("POST", QStringLiteral("/rest/v1/rpc/end_transaction"), "{}", token), std::string());
        requests.emplace_back(insert(second, "two"), second);
        const std::vector<HttpResponse> answers = runTogether(requests);
        sqlite3_commit_hook(service->rows().db().getHandle(), nullptr, nullptr);
        if (c.refuseFirstCommit) {
            EXPECT_GE(refused, 1);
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

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl::backend
