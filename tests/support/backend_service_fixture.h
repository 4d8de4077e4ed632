#pragma once
// The backend service run in process for the backend's own tests: its data in a temporary
// folder, optionally behind its HTTP server on a loopback port, and realtime sockets to it.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <functional>
#include <memory>
#include <vector>

#include <sodium.h>

#include "connections/backend_http_server.h"
#include "connections/http_connection.h"
#include "service/backend_service.h"
#include "support/coro_test.h"

namespace tl::test {

/// Runs the event loop until `reply` has finished (false when `timeoutMs`, in the normal build's
/// time, passed first). The loop ends with the reply itself: a polling step would add its interval
/// to every round trip.
inline bool awaitReply(QNetworkReply *reply, int timeoutMs) {
    if (!reply->isFinished()) {
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(timeoutMs * kSlowBuildFactor, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return reply->isFinished();
}

/// Options for a service whose data lives in `dataDir`. Password hashing runs at its cheapest so
/// that sign-ups in tests are fast. The accounts a test makes are all seconds old: they count as
/// accounts of their own, as older ones do, unless the test sets `youngAccountSecs` itself.
inline backend::BackendOptions quickBackendOptions(const QString &dataDir) {
    backend::BackendOptions options;
    options.dataDir = dataDir;
    options.youngAccountSecs = 0;
    options.passwordOpsLimit = crypto_pwhash_OPSLIMIT_MIN;
    options.passwordMemLimit = crypto_pwhash_MEMLIMIT_MIN;
    return options;
}

/// Registers a synced table "notes" of the kind later features add: a generated "id" key, rows
/// owned by "user_id", and `columns` beside them.
inline void registerNotes(backend::BackendService &service, const std::vector<backend::ColumnSpec> &columns) {
    backend::TableSpec notes;
    notes.name = QStringLiteral("notes");
    notes.columns = {{QStringLiteral("id"), backend::ColumnType::Uuid, backend::ColumnDefault::NewUuid, false}};
    notes.columns.insert(notes.columns.end(), columns.begin(), columns.end());
    notes.key = {QStringLiteral("id")};
    notes.ownerColumn = QStringLiteral("user_id");
    notes.synced = true;
    service.tables().add(std::move(notes));
}

/// Opens a realtime WebSocket to the server on `port`, speaking protocol `vsn` ("1.0.0" or
/// "2.0.0") with `apiKey`; `onText` gets each text frame. The socket is still connecting.
inline std::unique_ptr<QWebSocket> openRealtimeSocket(quint16 port, const QString &apiKey, const QString &vsn,
                                                      std::function<void(const QString &)> onText) {
    auto socket = std::make_unique<QWebSocket>();
    QObject::connect(socket.get(), &QWebSocket::textMessageReceived, socket.get(), std::move(onText));
    socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/realtime/v1/websocket?apikey=%2&vsn=%3").arg(port).arg(apiKey, vsn)));
    return socket;
}

/// A fresh service per test in `dir`; `listen()` puts its HTTP server on a loopback port.
class BackendServiceFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        startService(quickBackendOptions(dir.filePath(QStringLiteral("data"))));
    }
    // Whatever a test's clients did, no connection made a change of state it never makes.
    void TearDown() override {
        EXPECT_EQ(backend::HttpConnection::strayTransitions(), _strayTransitionsBefore)
            << "a connection was asked for a change of state it never makes (see the log)";
    }

    void startService(const backend::BackendOptions &options) { service = std::make_unique<backend::BackendService>(options); }

    void listen() {
        server = std::make_unique<backend::BackendHttpServer>(*service);
        port = server->listenOn(0);
        ASSERT_NE(port, 0);
    }

    /// A request with the publishable key and, where given, the caller's token; the query is taken
    /// from `pathAndQuery`.
    backend::HttpRequest request(const QByteArray &method, const QString &pathAndQuery, const QByteArray &body,
                                 const QString &token) const {
        backend::HttpRequest r;
        r.method = method;
        const int q = pathAndQuery.indexOf('?');
        r.path = q < 0 ? pathAndQuery : pathAndQuery.left(q);
        if (q >= 0) r.query = backend::parseQueryString(pathAndQuery.mid(q + 1).toUtf8());
        r.headers.insert("apikey", service->keys().publishableKey.toLatin1());
        if (!token.isEmpty()) r.headers.insert("authorization", "Bearer " + token.toLatin1());
        r.body = body;
        return r;
    }

    /// The answer as a client reads it: a file body is read whole.
    backend::HttpResponse handle(const backend::HttpRequest &r) {
        backend::HttpResponse out = runTask(service->handle(r));
        if (out.file) out.body = std::exchange(out.file, nullptr)->readAll();
        return out;
    }

    /// One request over loopback HTTP to the server of `listen()`, with the publishable key unless
    /// `apiKey` names another; `pathAndQuery` is sent as written (already encoded).
    backend::HttpResponse http(const QByteArray &method, const QByteArray &pathAndQuery, const QByteArray &body = {},
                               const QString &token = {}, const QByteArray &contentType = "application/json",
                               const QString &apiKey = {}) {
        QNetworkRequest r(QUrl::fromEncoded("http://127.0.0.1:" + QByteArray::number(port) + pathAndQuery));
        r.setRawHeader("apikey", (apiKey.isEmpty() ? service->keys().publishableKey : apiKey).toLatin1());
        r.setRawHeader("prefer", "return=representation");
        r.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        if (!token.isEmpty()) r.setRawHeader("authorization", "Bearer " + token.toLatin1());
        std::unique_ptr<QNetworkReply> reply(network.sendCustomRequest(r, method, body));
        EXPECT_TRUE(awaitReply(reply.get(), 20000)) << pathAndQuery.left(200).toStdString();
        backend::HttpResponse out;
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        for (const auto &[name, value] : reply->rawHeaderPairs()) out.setHeader(name.toLower(), value);
        out.body = reply->readAll();
        return out;
    }

    /// A realtime socket to this server with the publishable key, connected.
    std::unique_ptr<QWebSocket> connectRealtime(const QString &vsn, std::function<void(const QString &)> onText) {
        auto socket = openRealtimeSocket(port, service->keys().publishableKey, vsn, std::move(onText));
        EXPECT_TRUE(spinUntil([&] { return socket->state() == QAbstractSocket::ConnectedState; }));
        return socket;
    }

    QTemporaryDir dir;
    std::unique_ptr<backend::BackendService> service;
    std::unique_ptr<backend::BackendHttpServer> server;
    quint16 port = 0;
    QNetworkAccessManager network;

private:
    const quint64 _strayTransitionsBefore = backend::HttpConnection::strayTransitions();
};

}  // namespace tl::test
