// The local backend with 100,000 rows in one user's synced table, over real HTTP on loopback:
// a lookup by key, the newest ten rows, a sync page (500 rows after a `user_seq`), a filtered
// count (on an indexed and on a plain column), and how many rows a second inserts take, one
// and a hundred to a request. Each figure also reports its median ("p50_ms") and 95th
// percentile ("p95_ms"). A bulk figure inserts 10,000 rows in requests of 500, beside sqlite3
// inserting the same rows in one transaction, and in one transaction per 500 rows.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "connections/backend_http_server.h"
#include "service/backend_service.h"
#include "store/backend_database.h"
#include "support/backend_service_fixture.h"
#include "support/unity_id.h"
#include "utils/json.h"

namespace tl::backend::TL_UNITY_ID {
namespace {

constexpr int kBenchRows = 100000;

class ScaledBackend {
public:
    static ScaledBackend &instance() {
        static ScaledBackend backend;
        return backend;
    }

    /// One HTTP request through the network stack; the answer's status, JSON body and headers.
    struct Answer {
        int status = 0;
        Json body;
        QByteArray contentRange;
    };
    Answer request(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body = {},
                   const QByteArray &prefer = {}) {
        QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(pathAndQuery)));
        req.setRawHeader("apikey", service->keys().publishableKey.toLatin1());
        req.setRawHeader("content-type", "application/json");
        if (!prefer.isEmpty()) req.setRawHeader("prefer", prefer);
        if (!token.isEmpty()) req.setRawHeader("authorization", "Bearer " + token.toLatin1());
        QNetworkReply *reply = _net.sendCustomRequest(req, method, body);
        test::awaitReply(reply, 30000);
        Answer a;
        a.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray bytes = reply->readAll();
        // Decoded as the application's backend client decodes an answer.
        a.body = bytes.isEmpty() ? Json() : parseJson(bytes).value_or(Json());
        a.contentRange = reply->rawHeader("content-range");
        reply->deleteLater();
        return a;
    }

    std::unique_ptr<BackendService> service;
    std::unique_ptr<BackendHttpServer> server;
    quint16 port = 0;
    QString token;
    QString userId;
    std::vector<std::string> ids;

private:
    ScaledBackend() {
        BackendOptions options = test::quickBackendOptions(_dir.filePath(QStringLiteral("data")));
        options.maxJsonBodyBytes = 16 * 1024 * 1024;
        service = std::make_unique<BackendService>(options);
        for (const char *name : {"bench_rows", "bench_inserts", "bench_bulk"}) {
            TableSpec t;
            t.name = QString::fromLatin1(name);
            t.columns = {{QStringLiteral("id"), ColumnType::Uuid, ColumnDefault::NewUuid, false},
                         {QStringLiteral("n"), ColumnType::Integer},
                         {QStringLiteral("title"), ColumnType::Text},
                         {QStringLiteral("body"), ColumnType::Text},
                         {QStringLiteral("deleted"), ColumnType::Boolean, ColumnDefault::False, false}};
            t.key = {QStringLiteral("id")};
            t.ownerColumn = QStringLiteral("user_id");
            t.synced = true;
            service->tables().add(std::move(t));
            // Made now, so that no figure times a table's creation.
            service->rows().prepare(*service->tables().find(QString::fromLatin1(name)));
        }
        server = std::make_unique<BackendHttpServer>(*service);
        port = server->listenOn(0);
        const Answer signUp = request("POST", "/auth/v1/signup",
                                      jsonBytes(Json{{"email", "rows@example.com"}, {"password", "password-1"}}));
        token = jsonString(signUp.body, "access_token");
        userId = jsonString(signUp.body["user"], "id");

        // The rows go in through the store (the HTTP path is measured by the insert figure).
        RowStore &rows = service->rows();
        const TableSpec &table = *service->tables().find(QStringLiteral("bench_rows"));
        const Caller caller{userId, QStringLiteral("authenticated"), QString()};
        SQLite::Transaction tx(rows.db());
        for (int i = 0; i < kBenchRows; ++i) {
            Json row = rows.withDefaults(table,
                                         Json{{"n", i}, {"title", "Session " + std::to_string(i)},
                                              {"body", std::string(120, char('a' + i % 26))}, {"deleted", i % 10 == 0}},
                                         caller);
            ids.push_back(row["id"].get<std::string>());
            rows.write(table, std::move(row), std::nullopt, true);
        }
        tx.commit();
    }

    QTemporaryDir _dir;
    QNetworkAccessManager _net;
};

/// Runs `once` per iteration, timing each, and reports the median and 95th percentile.
template <typename F>
void timedRequests(benchmark::State &state, F once) {
    std::vector<double> ms;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        if (!once()) {
            state.SkipWithError("unexpected answer");
            return;
        }
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        ms.push_back(seconds * 1000);
        state.SetIterationTime(seconds);
    }
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_RowsLookupByKey(benchmark::State &state) {
    ScaledBackend &b = ScaledBackend::instance();
    std::mt19937 random(1);
    timedRequests(state, [&] {
        const std::string &id = b.ids[random() % b.ids.size()];
        const auto a = b.request("GET", QStringLiteral("/rest/v1/bench_rows?select=*&id=eq.") + QString::fromStdString(id));
        return a.status == 200 && a.body.size() == 1;
    });
}

void BM_RowsNewestTen(benchmark::State &state) {
    ScaledBackend &b = ScaledBackend::instance();
    timedRequests(state, [&] {
        const auto a = b.request("GET", QStringLiteral("/rest/v1/bench_rows?select=*&order=user_seq.desc&limit=10"));
        return a.status == 200 && a.body.size() == 10;
    });
}

/// A sync page: 500 rows after a random `user_seq`. `columns` "*" takes whole rows (written
/// straight from their columns); a list of columns goes through a document per row.
void syncPage(benchmark::State &state, const QString &columns) {
    ScaledBackend &b = ScaledBackend::instance();
    std::mt19937 random(2);
    timedRequests(state, [&] {
        const qint64 after = qint64(random() % (kBenchRows - 500));
        const auto a = b.request("GET", QStringLiteral("/rest/v1/bench_rows?select=%1&user_id=eq.%2&user_seq=gt.%3"
                                                       "&order=user_seq.asc&limit=500")
                                            .arg(columns, b.userId)
                                            .arg(after));
        return a.status == 200 && a.body.size() == 500;
    });
    state.SetItemsProcessed(state.iterations() * 500);
    state.SetLabel("rows");
}
void BM_RowsSyncPage(benchmark::State &state) { syncPage(state, QStringLiteral("*")); }
void BM_RowsSyncPageAsDocuments(benchmark::State &state) {
    const TableSpec &table = *ScaledBackend::instance().service->tables().find(QStringLiteral("bench_rows"));
    syncPage(state, table.columnNames().join(u','));
}

/// The same page in the store alone, without HTTP: written from the columns, or as documents.
void pageInStore(benchmark::State &state, bool asText) {
    ScaledBackend &b = ScaledBackend::instance();
    RowStore &rows = b.service->rows();
    const TableSpec &table = *b.service->tables().find(QStringLiteral("bench_rows"));
    std::mt19937 random(4);
    for (auto _ : state) {
        const SqlClause where{"user_id = ? AND user_seq > ?", {b.userId.toStdString(), qint64(random() % (kBenchRows - 500))}};
        QByteArray body;
        if (asText) {
            qint64 count = 0;
            body = rows.selectJsonArray(table, where, "user_seq", 500, std::nullopt, count);
        } else {
            Json out = Json::array();
            for (Json &row : rows.select(table, where, "user_seq", 500)) out.push_back(std::move(row));
            body = jsonBytes(out);
        }
        benchmark::DoNotOptimize(body.data());
    }
    state.SetItemsProcessed(state.iterations() * 500);
    state.SetLabel("rows");
}
void BM_RowsPageInStore(benchmark::State &state) { pageInStore(state, true); }
void BM_RowsPageInStoreAsDocuments(benchmark::State &state) { pageInStore(state, false); }

void BM_RowsFilteredCount(benchmark::State &state) {
    ScaledBackend &b = ScaledBackend::instance();
    std::mt19937 random(3);
    timedRequests(state, [&] {
        const qint64 after = qint64(random() % kBenchRows);
        const auto a = b.request("HEAD", QStringLiteral("/rest/v1/bench_rows?select=id&user_seq=gt.%1").arg(after), {},
                                 "count=exact");
        // A counted part of the rows is answered 206, all of them 200.
        return (a.status == 200 || a.status == 206) && a.contentRange.endsWith("/" + QByteArray::number(kBenchRows - after));
    });
}

void BM_RowsScanCount(benchmark::State &state) {
    ScaledBackend &b = ScaledBackend::instance();
    timedRequests(state, [&] {
        const auto a = b.request("HEAD", QStringLiteral("/rest/v1/bench_rows?select=id&deleted=is.true"), {}, "count=exact");
        return (a.status == 200 || a.status == 206) && a.contentRange.endsWith("/" + QByteArray::number(kBenchRows / 10));
    });
}

/// A row as the insert figures send it.
Json insertedRow(int n) { return Json{{"n", n}, {"title", "Inserted " + std::to_string(n)}, {"body", std::string(120, 'x')}}; }

/// The body of a request inserting `count` rows from number `first` on.
QByteArray insertBody(int first, int count) {
    Json rows = Json::array();
    for (int n = first; n < first + count; ++n) rows.push_back(insertedRow(n));
    return jsonBytes(rows);
}

void BM_RowsInsertBatch(benchmark::State &state) {
    ScaledBackend &b = ScaledBackend::instance();
    const int batch = int(state.range(0));
    // Every row gets a fresh id from the store, so one body serves every request.
    const QByteArray body = insertBody(0, batch);
    timedRequests(state, [&] {
        const auto a = b.request("POST", QStringLiteral("/rest/v1/bench_inserts"), body);
        return a.status == 201;
    });
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetLabel("rows");
}

constexpr int kBulkRows = 10000;
constexpr int kBulkBatch = 500;

/// 10,000 rows into an emptied table, in requests of 500 rows over HTTP.
void BM_BulkInsert(benchmark::State &state) {
    ScaledBackend &b = ScaledBackend::instance();
    std::vector<QByteArray> bodies;
    for (int first = 0; first < kBulkRows; first += kBulkBatch) bodies.push_back(insertBody(first, kBulkBatch));
    for (auto _ : state) {
        b.service->rows().db().exec("DELETE FROM \"rest_bench_bulk\"");
        QElapsedTimer timer;
        timer.start();
        for (const QByteArray &body : bodies) {
            if (b.request("POST", QStringLiteral("/rest/v1/bench_bulk"), body).status != 201) {
                state.SkipWithError("insert refused");
                return;
            }
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * kBulkRows);
    state.SetLabel("rows");
}

/// The peer: sqlite3 inserting the same rows (the columns and indexes the store gives the table,
/// the values it would store) with one prepared statement in one transaction, into a database
/// file set up as the backend's is. With `rowsPerCommit` below the whole, it commits as often as
/// the requests of the bulk figure do: the floor of the commits the backend makes.
void bulkInsertSqlite(benchmark::State &state, int rowsPerCommit) {
    QTemporaryDir dir;
    sqlite3 *db = nullptr;
    sqlite3_open(dir.filePath(QStringLiteral("peer.db")).toUtf8().constData(), &db);
    auto exec = [db](const char *sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
    const bool ready = exec("PRAGMA journal_mode=WAL") && exec("PRAGMA synchronous=NORMAL") &&
                       exec("CREATE TABLE t(id TEXT, n INTEGER, title TEXT, body TEXT, deleted INTEGER, user_id TEXT,"
                            " user_seq INTEGER, created_at TEXT, updated_at TEXT, deleted_at TEXT)") &&
                       exec("CREATE UNIQUE INDEX t_pkey ON t(id)") && exec("CREATE INDEX t_owner ON t(user_id)") &&
                       exec("CREATE INDEX t_owner_seq ON t(user_id, user_seq)");
    sqlite3_stmt *insert = nullptr;
    if (!ready || sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?,?,?,?,?,?,?,?,?,?)", -1, &insert, nullptr) != SQLITE_OK) {
        state.SkipWithError("sqlite3 set-up failed");
        sqlite3_close(db);
        return;
    }
    const std::string user = newUuid().toStdString();
    const std::string stamp = timestampNow().toStdString();
    std::vector<std::string> ids;
    for (int i = 0; i < kBulkRows; ++i) ids.push_back(newUuid().toStdString());
    const std::string body(120, 'x');
    qint64 seq = 0;
    for (auto _ : state) {
        exec("DELETE FROM t");
        QElapsedTimer timer;
        timer.start();
        exec("BEGIN");
        for (int n = 0; n < kBulkRows; ++n) {
            if (n > 0 && n % rowsPerCommit == 0 && !(exec("COMMIT") && exec("BEGIN"))) {
                state.SkipWithError("sqlite3 commit failed");
                break;
            }
            const std::string title = "Inserted " + std::to_string(n);
            sqlite3_bind_text(insert, 1, ids[n].data(), int(ids[n].size()), SQLITE_STATIC);
            sqlite3_bind_int64(insert, 2, n);
            sqlite3_bind_text(insert, 3, title.data(), int(title.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 4, body.data(), int(body.size()), SQLITE_STATIC);
            sqlite3_bind_int64(insert, 5, 0);
            sqlite3_bind_text(insert, 6, user.data(), int(user.size()), SQLITE_STATIC);
            sqlite3_bind_int64(insert, 7, ++seq);
            sqlite3_bind_text(insert, 8, stamp.data(), int(stamp.size()), SQLITE_STATIC);
            sqlite3_bind_text(insert, 9, stamp.data(), int(stamp.size()), SQLITE_STATIC);
            sqlite3_bind_null(insert, 10);
            const int stepped = sqlite3_step(insert);
            sqlite3_reset(insert);
            if (stepped != SQLITE_DONE) {
                state.SkipWithError("sqlite3 insert failed");
                break;
            }
        }
        exec("COMMIT");
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.SetItemsProcessed(state.iterations() * kBulkRows);
    state.SetLabel("rows");
}
void BM_BulkInsertSqlite(benchmark::State &state) { bulkInsertSqlite(state, kBulkRows); }
void BM_BulkInsertSqliteCommits(benchmark::State &state) { bulkInsertSqlite(state, kBulkBatch); }

}  // namespace
}  // namespace tl::backend::TL_UNITY_ID

BENCHMARK(tl::backend::TL_UNITY_ID::BM_RowsLookupByKey)->Name("Backend/Rows100k/LookupByKey")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_RowsNewestTen)->Name("Backend/Rows100k/OrderedLimit10")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_RowsSyncPage)->Name("Backend/Rows100k/SyncPage500")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_RowsSyncPageAsDocuments)->Name("Backend/Rows100k/SyncPage500AsDocuments")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_RowsPageInStore)->Name("Backend/Rows100k/Page500InStore")->Unit(benchmark::kMillisecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_RowsPageInStoreAsDocuments)->Name("Backend/Rows100k/Page500InStoreAsDocuments")->Unit(benchmark::kMillisecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_RowsFilteredCount)->Name("Backend/Rows100k/FilteredCount")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_RowsScanCount)->Name("Backend/Rows100k/CountOverUnindexedColumn")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_RowsInsertBatch)->Name("Backend/Rows100k/Insert")->Arg(1)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_BulkInsert)->Name("Backend/Insert10000RowsInBatchesOf500/tolvane")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_BulkInsertSqlite)->Name("Backend/Insert10000RowsInBatchesOf500/peer:sqlite3")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_BulkInsertSqliteCommits)->Name("Backend/Insert10000RowsInBatchesOf500/peer:sqlite3-commit-per-batch")->UseManualTime()->Unit(benchmark::kMillisecond);
