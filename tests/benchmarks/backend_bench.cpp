// The local backend on loopback: a REST select of 100 rows over real HTTP, how long a written
// row takes to reach a realtime subscriber over a real WebSocket, and how soon a streamed model
// answer's first bytes come through the model proxy beside the upstream's own. Each wait ends with
// the reply or the frame it waits for (an event loop, no polling step), and each figure also
// reports its median ("p50_ms") and 99th percentile ("p99_ms").
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "support/backend_service_fixture.h"
#include "support/scripted_model_server.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace tl::backend::TL_UNITY_ID {
namespace {

class LoopbackBackend {
public:
    /// With `ownThread` the service answers on a thread of its own, as a backend process of its
    /// own would, so that many subscribers reading in this thread do not take the backend's time.
    explicit LoopbackBackend(bool ownThread = false) {
        auto start = [this] {
            service = std::make_unique<BackendService>(test::quickBackendOptions(_dir.filePath(QStringLiteral("data"))));
            test::registerNotes(*service, {{QStringLiteral("n"), ColumnType::Integer}, {QStringLiteral("body"), ColumnType::Text}});
            server = std::make_unique<BackendHttpServer>(*service);
            port = server->listenOn(0);
        };
        if (ownThread) {
            // With the event loop the backend program runs (see its main).
            const QByteArray glib = qgetenv("QT_NO_GLIB");
            qputenv("QT_NO_GLIB", "1");
            _thread = std::make_unique<QThread>();
            _thread->start();
            _inThread = std::make_unique<QObject>();
            _inThread->moveToThread(_thread.get());
            QMetaObject::invokeMethod(_inThread.get(), start, Qt::BlockingQueuedConnection);
            // The thread's loop has begun by now (it ran `start`).
            if (glib.isNull()) qunsetenv("QT_NO_GLIB");
            else qputenv("QT_NO_GLIB", glib);
        } else {
            start();
        }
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

    /// Runs `work` where the service lives, and waits for it.
    void onServiceThread(const std::function<void()> &work) {
        if (_thread) QMetaObject::invokeMethod(_inThread.get(), work, Qt::BlockingQueuedConnection);
        else work();
    }

    ~LoopbackBackend() {
        if (!_thread) return;
        QMetaObject::invokeMethod(_inThread.get(), [this] {
            server.reset();
            service.reset();
        }, Qt::BlockingQueuedConnection);
        _thread->quit();
        _thread->wait();
    }

    std::unique_ptr<BackendService> service;
    std::unique_ptr<BackendHttpServer> server;
    quint16 port = 0;
    QString token;

private:
    QTemporaryDir _dir;
    QNetworkAccessManager _net;
    std::unique_ptr<QThread> _thread;
    std::unique_ptr<QObject> _inThread;  // lives in `_thread`: runs the start and the stop there
};

/// Collects the time of each iteration, reported as the iteration's manual time and, at the
/// end, as the median "p50_ms" and the 99th percentile "p99_ms".
class IterationTimes {
public:
    explicit IterationTimes(benchmark::State &state) : _state(state) {}
    ~IterationTimes() {
        if (_ms.empty()) return;
        std::sort(_ms.begin(), _ms.end());
        _state.counters["p50_ms"] = _ms[_ms.size() / 2];
        _state.counters["p99_ms"] = _ms[std::min(_ms.size() - 1, _ms.size() * 99 / 100)];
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

/// Subscribers on threads of their own, a share of them on each, so that many subscribers
/// reading their frames take neither the backend's thread nor the one that times the write.
class SubscriberThreads {
public:
    SubscriberThreads(int threads, int subscribers, quint16 port, const QString &apiKey) {
        for (int t = 0; t < threads; ++t) {
            auto &one = *_threads.emplace_back(std::make_unique<One>());
            one.thread.start();
            one.context.moveToThread(&one.thread);
        }
        for (int i = 0; i < subscribers; ++i) {
            One &one = *_threads[size_t(i) % _threads.size()];
            QMetaObject::invokeMethod(&one.context, [this, &one, port, apiKey] {
                one.sockets.push_back(test::openRealtimeSocket(port, apiKey, QStringLiteral("1.0.0"), [this](const QString &text) {
                    // Told apart by their event alone: the subscribers' own reading is not the
                    // backend's time.
                    if (text.contains(QLatin1String("\"event\":\"phx_reply\""))) ++joined;
                    if (!text.contains(QLatin1String("\"event\":\"postgres_changes\""))) return;
                    if (++delivered == awaited.load())
                        if (QEventLoop *loop = waiter.load()) QMetaObject::invokeMethod(loop, "quit", Qt::QueuedConnection);
                }));
            }, Qt::BlockingQueuedConnection);
        }
    }
    ~SubscriberThreads() {
        waiter = nullptr;
        for (auto &one : _threads) {
            QMetaObject::invokeMethod(&one->context, [&one] { one->sockets.clear(); }, Qt::BlockingQueuedConnection);
            one->thread.quit();
            one->thread.wait();
        }
    }
    /// Whether every socket has connected.
    bool connected() {
        std::atomic<bool> all{true};
        for (auto &one : _threads)
            QMetaObject::invokeMethod(&one->context, [&one, &all] {
                for (const auto &socket : one->sockets)
                    if (socket->state() != QAbstractSocket::ConnectedState) all = false;
            }, Qt::BlockingQueuedConnection);
        return all;
    }
    /// Sends `text` on every socket, each from its own thread.
    void sendToAll(const QString &text) {
        for (auto &one : _threads)
            QMetaObject::invokeMethod(&one->context, [&one, text] {
                for (const auto &socket : one->sockets) socket->sendTextMessage(text);
            }, Qt::BlockingQueuedConnection);
    }

    std::atomic<int> joined{0};
    std::atomic<int> delivered{0};
    std::atomic<int> awaited{-1};                // the count that ends the wait
    std::atomic<QEventLoop *> waiter{nullptr};   // quit once `awaited` frames have come

private:
    struct One {
        QThread thread;
        QObject context;
        std::vector<std::unique_ptr<QWebSocket>> sockets;  // made, read and ended on `thread`
    };
    std::vector<std::unique_ptr<One>> _threads;
};

/// A written row reaching `subscribers` subscribers, each on a WebSocket of its own: timed from
/// sending the insert until the last subscriber has the change.
void realtimeDelivery(benchmark::State &state, int subscribers) {
    LoopbackBackend backend(true);
    // One loop for every wait, made before the subscribers so that it outlives them; a wait ends
    // when the frames have come (a quit meant for an earlier wait only makes it look again).
    QEventLoop loop;
    SubscriberThreads clients(std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, 4), subscribers, backend.port,
                              backend.service->keys().publishableKey);
    const bool connected = test::spinUntil([&] { return clients.connected(); }, 20000);
    const Json binding = {{"event", "INSERT"}, {"schema", "public"}, {"table", "notes"}};
    const Json join = {{"topic", "realtime:notes"},
                       {"event", "phx_join"},
                       {"payload", {{"config", {{"postgres_changes", Json::array({binding})}}}, {"access_token", backend.token.toStdString()}}},
                       {"ref", "1"},
                       {"join_ref", "1"}};
    clients.sendToAll(QString::fromStdString(join.dump()));
    if (!connected || !test::spinUntil([&] { return clients.joined == subscribers; }, 20000)) {
        state.SkipWithError("realtime join failed");
        return;
    }
    int n = 0;
    clients.waiter = &loop;
    IterationTimes times(state);
    for (auto _ : state) {
        const QByteArray body = jsonBytes(Json{{"n", ++n}});
        clients.awaited = clients.delivered + subscribers;
        QElapsedTimer timer;
        timer.start();
        // The insert's own answer may come before or after the frames and is waited for afterwards.
        QNetworkReply *reply = backend.send("POST", "/rest/v1/notes", body);
        while (clients.delivered < clients.awaited && timer.elapsed() < 5000) {
            QTimer::singleShot(std::max<qint64>(1, 5000 - timer.elapsed()), &loop, &QEventLoop::quit);
            loop.exec();
        }
        const qint64 elapsed = timer.nsecsElapsed();
        test::awaitReply(reply, 5000);
        reply->deleteLater();
        if (clients.delivered < clients.awaited) {
            state.SkipWithError("change not delivered to every subscriber");
            break;
        }
        times.add(elapsed);
    }
    state.SetLabel(subscribers == 1 ? "insert to delivery" : "insert to delivery at the last subscriber");
}

void BM_BackendRealtimeDelivery(benchmark::State &state) { realtimeDelivery(state, 1); }
void BM_BackendRealtimeDeliveryTo200(benchmark::State &state) { realtimeDelivery(state, 200); }

/// The first bytes of a streamed model answer, timed from sending the request until they arrive:
/// through the backend's model proxy, which calls the upstream ("/tolvane"), or straight from
/// that upstream ("/peer:upstream"), the same scripted answer both ways.
void proxyFirstToken(benchmark::State &state, bool throughProxy) {
    // The backend answers on a thread of its own, as its own process does: the client's reading
    // of the first bytes never waits for the backend's work after it sent them.
    LoopbackBackend backend(true);
    test::ScriptedModelServer upstream;
    if (!upstream.start()) {
        state.SkipWithError("the upstream did not start");
        return;
    }
    const QString base = upstream.baseUrl() + QStringLiteral("/v1");
    const Json child{{"protocol", "openai_compat"}, {"base_url", toStd(base)}, {"model", "bench-provider"}, {"api_key_ref", "key-bench"},
                     {"input_price_per_mtok", 3}, {"output_price_per_mtok", 15}};
    const QString userId = jsonString(backend.request("GET", "/auth/v1/user").second, "id");
    backend.onServiceThread([&] {
        RowStore &rows = backend.service->rows();
        rows.insertAsService("cc_ai_models", Json{{"id", "bench"}, {"display_name", "bench"}, {"mode", "single"}, {"children", Json{{"chat", child}}}});
        rows.insertAsService("cc_ai_model_secrets", Json{{"model_id", "key-bench"}, {"api_key", "sk-bench"}});
        rows.insertAsService("user_balances", Json{{"user_id", toStd(userId)}, {"credits", 1e12}});
    });
    const Json body{{"model", "bench-provider"},
                    {"messages", Json::array({Json{{"role", "user"}, {"content", "hi"}}})},
                    {"max_tokens", 100},
                    {"stream", true},
                    {"stream_options", {{"include_usage", true}}}};
    QNetworkAccessManager direct;
    int n = 0;
    IterationTimes times(state);
    for (auto _ : state) {
        upstream.enqueue(test::ScriptedTurn::okText());
        upstream.clearRequests();
        const Json envelope{{"model_id", "bench"}, {"provider_url", toStd(base + "/chat/completions")}, {"auth_style", "bearer"},
                            {"body", body}, {"request_id", "bench-" + std::to_string(++n)}};
        QElapsedTimer timer;
        timer.start();
        QNetworkReply *reply = nullptr;
        if (throughProxy) {
            reply = backend.send("POST", QStringLiteral("/functions/v1/llm-proxy"), jsonBytes(envelope));
        } else {
            QNetworkRequest req(QUrl(base + QStringLiteral("/chat/completions")));
            req.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
            req.setRawHeader("authorization", "Bearer sk-bench");
            reply = direct.post(req, jsonBytes(body));
        }
        if (reply->bytesAvailable() == 0 && !reply->isFinished()) {
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::readyRead, &loop, &QEventLoop::quit);
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            QTimer::singleShot(10000, &loop, &QEventLoop::quit);
            loop.exec();
        }
        const qint64 elapsed = timer.nsecsElapsed();
        const bool ok = reply->bytesAvailable() > 0 && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
        test::awaitReply(reply, 10000);  // the rest of the answer, and the proxy's settling, untimed
        reply->deleteLater();
        if (!ok) {
            state.SkipWithError("no streamed answer arrived");
            break;
        }
        times.add(elapsed);
    }
    state.SetLabel("request to the answer's first bytes");
}

void BM_ProxyFirstTokenThroughProxy(benchmark::State &state) { proxyFirstToken(state, true); }
void BM_ProxyFirstTokenUpstream(benchmark::State &state) { proxyFirstToken(state, false); }

}  // namespace
}  // namespace tl::backend::TL_UNITY_ID

BENCHMARK(tl::backend::TL_UNITY_ID::BM_BackendRestSelect)->Name("Backend/RestSelect100Rows")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_BackendRealtimeDelivery)->Name("Backend/RealtimeDelivery")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_BackendRealtimeDeliveryTo200)->Name("Backend/RealtimeDeliveryTo200Subscribers")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_ProxyFirstTokenThroughProxy)->Name("Backend/ModelProxyFirstToken/tolvane")->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(tl::backend::TL_UNITY_ID::BM_ProxyFirstTokenUpstream)->Name("Backend/ModelProxyFirstToken/peer:upstream")->UseManualTime()->Unit(benchmark::kMicrosecond);
