// The local backend on loopback: a REST select of 100 rows over real HTTP, and how long a
// written row takes to reach a realtime subscriber over a real WebSocket. Each wait ends with
// the reply or the frame it waits for (an event loop, no polling step), and each figure also
// reports its median ("p50_ms").
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>

#include "support/backend_service_fixture.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace tl::backend::TL_UNITY_ID {
namespace {

class LoopbackBackend {
public:
    LoopbackBackend() {
        service = std::make_unique<BackendService>(test::quickBackendOptions(_dir.filePath(QStringLiteral("data"))));
        test::registerNotes(*service, {{QStringLiteral("n"), ColumnType::Integer}, {QStringLiteral("body"), ColumnType::Text}});
        server = std::make_unique<BackendHttpServer>(*service);
        port = server->listenOn(0);
        const Json signUp = Json{{"email", "bench@example.com"}, {"password", "password-1"}};
        token = jsonString(request("POST", "/auth/v1/signup", jsonBytes(signUp)).second, "access_token");
    }

    /// Sends one HTTP request through the network stack; the reply is still running.
    QNetworkReply *send(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body = {}) {
        QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(pathAndQuery)));
        req.setRawHeader("apikey", service->keys().publishableKey.toLatin1());
        req.setRawHeader("content-type", "application/json");
        if (!token.isEmpty()) req.setRawHeader("authorization", "Bearer " + token.toLatin1());
        return _net.sendCustomRequest(req, method, body);
    }

    /// One HTTP request, waited for; the answer's status and JSON body.
    std::pair<int, Json> request(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body = {}) {
        QNetworkReply *reply = send(method, pathAndQuery, body);
        test::awaitReply(reply, 10000);
        return answer(reply);
    }

    /// The status and JSON body of a finished reply, which is then released.
    static std::pair<int, Json> answer(QNetworkReply *reply) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QByteArray bytes = reply->readAll();
        reply->deleteLater();
        return {status, bytes.isEmpty() ? Json() : Json::parse(bytes.toStdString(), nullptr, false)};
    }

    std::unique_ptr<BackendService> service;
    std::unique_ptr<BackendHttpServer> server;
    quint16 port = 0;
    QString token;

private:
    QTemporaryDir _dir;
    QNetworkAccessManager _net;
};

/// Collects the time of each iteration, reported as the iteration's manual time and, at the
/// end, as the median "p50_ms".
class IterationTimes {
public:
    explicit IterationTimes(benchmark::State &state) : _state(state) {}
    ~IterationTimes() {
        if (_ms.empty()) return;
        std::sort(_ms.begin(), _ms.end());
        _state.counters["p50_ms"] = _ms[_ms.size() / 2];
    }
    void add(qint64 nanoseconds) {
        _ms.push_back(double(nanoseconds) / 1e6);
        _state.SetIterationTime(double(nanoseconds) / 1e9);
    }

private:
    benchmark::State &_state;
    std::vector<double> _ms;
};

void BM_BackendRestSelect(benchmark::State &state) {
    LoopbackBackend backend;
    Json rows = Json::array();
    for (int i = 0; i < 500; ++i) rows.push_back(Json{{"n", i}, {"body", "note " + std::to_string(i)}});
    backend.request("POST", "/rest/v1/notes", jsonBytes(rows));
    IterationTimes times(state);
    for (auto _ : state) {
        // Timed from sending to the whole answer's arrival; reading its JSON is the client's work.
        QElapsedTimer timer;
        timer.start();
        QNetworkReply *reply = backend.send("GET", "/rest/v1/notes?select=*&n=gte.100&order=n.asc&limit=100");
        test::awaitReply(reply, 10000);
        times.add(timer.nsecsElapsed());
        const auto [status, page] = LoopbackBackend::answer(reply);
        if (status != 200 || !page.is_array() || page.size() != 100) {
            state.SkipWithError("select failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 100);
    state.SetLabel("rows");
}

void BM_BackendRealtimeDelivery(benchmark::State &state) {
    LoopbackBackend backend;
    int delivered = 0;
    bool joined = false;
    QEventLoop *awaitingFrame = nullptr;  // ends when the change arrives
    const auto socket = test::openRealtimeSocket(backend.port, backend.service->keys().publishableKey, QStringLiteral("1.0.0"),
                                                 [&](const QString &text) {
                                                     const Json m = Json::parse(text.toStdString(), nullptr, false);
                                                     const QString event = jsonString(m, "event");
                                                     if (event == QLatin1String("phx_reply")) joined = true;
                                                     if (event != QLatin1String("postgres_changes")) return;
                                                     ++delivered;
                                                     if (awaitingFrame) awaitingFrame->quit();
                                                 });
    test::spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; });
    const Json binding = {{"event", "INSERT"}, {"schema", "public"}, {"table", "notes"}};
    const Json join = {{"topic", "realtime:notes"},
                       {"event", "phx_join"},
                       {"payload", {{"config", {{"postgres_changes", Json::array({binding})}}}, {"access_token", backend.token.toStdString()}}},
                       {"ref", "1"},
                       {"join_ref", "1"}};
    socket->sendTextMessage(QString::fromStdString(join.dump()));
    if (!test::spinUntil([&] { return joined; })) {
        state.SkipWithError("realtime join failed");
        return;
    }
    int n = 0;
    IterationTimes times(state);
    for (auto _ : state) {
        const QByteArray body = jsonBytes(Json{{"n", ++n}});
        const int before = delivered;
        QElapsedTimer timer;
        timer.start();
        // Timed from sending the insert to its frame's arrival; the insert's own answer may come
        // before or after the frame and is waited for afterwards.
        QNetworkReply *reply = backend.send("POST", "/rest/v1/notes", body);
        QEventLoop loop;
        awaitingFrame = &loop;
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        if (delivered == before) loop.exec();
        awaitingFrame = nullptr;
        const qint64 elapsed = timer.nsecsElapsed();
        test::awaitReply(reply, 5000);
        reply->deleteLater();
        if (delivered == before) {
            state.SkipWithError("change not delivered");
            break;
        }
        times.add(elapsed);
    }
    state.SetLabel("insert to delivery");
}

}  // namespace
}  // namespace tl::backend::TL_UNITY_ID

BENCHMARK(tl::backend::TL_UNITY_ID::BM_BackendRestSelect)->Name("Backend/RestSelect100Rows")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_BackendRealtimeDelivery)->Name("Backend/RealtimeDelivery")->UseManualTime()->Unit(benchmark::kMicrosecond);
