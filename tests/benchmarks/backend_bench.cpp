// The local backend on loopback: a REST select of 100 rows over real HTTP, and how long a
// written row takes to reach a realtime subscriber over a real WebSocket.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QWebSocket>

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

    /// One HTTP request through the network stack; the answer's status and JSON body.
    std::pair<int, Json> request(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body = {}) {
        QNetworkRequest req(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(pathAndQuery)));
        req.setRawHeader("apikey", service->keys().publishableKey.toLatin1());
        req.setRawHeader("content-type", "application/json");
        if (!token.isEmpty()) req.setRawHeader("authorization", "Bearer " + token.toLatin1());
        QNetworkReply *reply = _net.sendCustomRequest(req, method, body);
        test::spinUntil([reply] { return reply->isFinished(); }, 10000);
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

void BM_BackendRestSelect(benchmark::State &state) {
    LoopbackBackend backend;
    for (int i = 0; i < 500; ++i)
        backend.request("POST", "/rest/v1/notes", jsonBytes(Json{{"n", i}, {"body", "note " + std::to_string(i)}}));
    for (auto _ : state) {
        const auto [status, rows] = backend.request("GET", "/rest/v1/notes?select=*&n=gte.100&order=n.asc&limit=100");
        if (status != 200 || !rows.is_array() || rows.size() != 100) {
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
    const auto socket = test::openRealtimeSocket(backend.port, backend.service->keys().publishableKey, QStringLiteral("1.0.0"),
                                                 [&](const QString &text) {
                                                     const Json m = Json::parse(text.toStdString(), nullptr, false);
                                                     const QString event = jsonString(m, "event");
                                                     if (event == QLatin1String("postgres_changes")) ++delivered;
                                                     if (event == QLatin1String("phx_reply")) joined = true;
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
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const int before = delivered;
        backend.request("POST", "/rest/v1/notes", jsonBytes(Json{{"n", ++n}}));
        if (!test::spinUntil([&] { return delivered > before; }, 5000)) {
            state.SkipWithError("change not delivered");
            break;
        }
        state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    }
    state.SetLabel("insert to delivery");
}

}  // namespace
}  // namespace tl::backend::TL_UNITY_ID

BENCHMARK(tl::backend::TL_UNITY_ID::BM_BackendRestSelect)->Name("Backend/RestSelect100Rows")->Unit(benchmark::kMicrosecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_BackendRealtimeDelivery)->Name("Backend/RealtimeDelivery")->UseManualTime()->Unit(benchmark::kMicrosecond);
