/*
 * Runs a small HTTP listener on the loopback address and turns the browser's redirect into a
 * result a coroutine can await. bind() starts listening, redirectUri() then names the port in use,
 * and waitForResult() suspends until a request or the timer completes the shared event. Each
 * socket collects its own request text until the headers are complete, is answered once and then
 * disconnected. The first result is kept in `_result`, which is what the waiter reads after
 * waking.
 */
#include "services/mcp/auth/oauth_callback_server.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>

#include <utility>

#include "services/mcp/transport/mcp_transport_connection.h"
#include "utils/errors.h"
#include "utils/shell/one_shot_event.h"

namespace tl {

namespace {
constexpr qsizetype kCallbackRequestLimit = 64 * 1024;

// An empty `type` leaves the Content-Type header out, as the 404 does. The length counts bytes, so
// `body` must already be encoded.
QByteArray oauthCallbackResponse(int status, const QByteArray &reason, const QByteArray &type, const QByteArray &body) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
    if (!type.isEmpty()) out += "Content-Type: " + type + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    return out;
}
}  // namespace

OAuthCallbackServer::OAuthCallbackServer() : _server(std::make_unique<QTcpServer>()), _delivered(std::make_shared<OneShotEvent>()) {}

OAuthCallbackServer::~OAuthCallbackServer() { close(); }

std::unique_ptr<OAuthCallbackServer> OAuthCallbackServer::bind(std::optional<int> port) {
    // The constructor is private, which rules out make_unique here.
    std::unique_ptr<OAuthCallbackServer> server(new OAuthCallbackServer());
    // Port 0 lets the system choose a free port; port() reports the chosen one afterwards.
    if (!server->_server->listen(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port.value_or(0))))
        throw StateError(QStringLiteral("Cannot listen for the OAuth callback on 127.0.0.1:%1: ").arg(port.value_or(0)) +
                         server->_server->errorString());
    OAuthCallbackServer *raw = server.get();
    connect(server->_server.get(), &QTcpServer::newConnection, raw, [raw] { raw->_onConnection(); });
    return server;
}

quint16 OAuthCallbackServer::port() const { return _server->serverPort(); }

// Needs a listening server: after close() the port reads as 0.
QUrl OAuthCallbackServer::redirectUri() const {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    url.setPath(QString::fromLatin1(kCallbackPath));
    return url;
}

void OAuthCallbackServer::_onConnection() {
    // One signal can stand for several waiting connections, so the queue is drained.
    while (QTcpSocket *socket = _server->nextPendingConnection()) {
        // Sockets start as children of the QTcpServer, which is not a child of this object.
        // Without the new parent, findChildren in close() would not see them.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

QByteArray OAuthCallbackServer::pageFor(const OAuthCallbackResult &result) {
    if (!result.error)
        return "<!doctype html><html><body><h2>Authorization complete</h2><p>You can close this tab and return to "
               "TolvaneEngine.</p></body></html>";
    // Both texts come from the query string, so they are escaped to appear as text and not as
    // markup.
    return ("<!doctype html><html><body><h2>Authorization failed</h2><p>" + result.error->toHtmlEscaped() +
            QStringLiteral(": ") + result.errorDescription.value_or(QString()).toHtmlEscaped() +
            "</p><p>You can close this tab.</p></body></html>")
        .toUtf8();
}

void OAuthCallbackServer::_onReadable(QTcpSocket *socket) {
    // A request may arrive in pieces, so the part read so far waits in a property of its socket.
    // Exactly 65536 bytes still pass the limit; one more aborts the connection.
    QByteArray buffered = socket->property("tl_request").toByteArray() + socket->readAll();
    if (buffered.size() > kCallbackRequestLimit) {
        socket->abort();
        return;
    }
    const qsizetype end = buffered.indexOf("\r\n\r\n");
    if (end < 0) {
        socket->setProperty("tl_request", buffered);
        return;
    }
    socket->setProperty("tl_request", QByteArray());
    const QByteArray requestLine = buffered.left(buffered.indexOf("\r\n"));
    const QList<QByteArray> parts = requestLine.split(' ');
    // "GET /oauth/callback?code=abc HTTP/1.1" yields the middle part. A line without a second part
    // yields an empty URL, whose path does not match, and so a 404.
    const QUrl target(parts.size() >= 2 ? QString::fromUtf8(parts.at(1)) : QString());
    if (target.path() != QLatin1String(kCallbackPath)) {
        socket->write(oauthCallbackResponse(404, "Not Found", {}, {}));
        socket->disconnectFromHost();
        return;
    }
    // Form-encoded redirects write a blank as "+".
    const QUrlQuery query(target.query(QUrl::FullyEncoded).replace(QLatin1Char('+'), QStringLiteral("%20")));
    // Absent and empty differ: "error=" gives an empty string, which pageFor still treats as a
    // failure.
    const auto param = [&query](const char *name) -> std::optional<QString> {
        if (!query.hasQueryItem(QString::fromLatin1(name))) return std::nullopt;
        // Decoding follows the replacement of "+", so "a+b%2Bc" reads as "a b+c" and an encoded
        // plus survives.
        return query.queryItemValue(QString::fromLatin1(name), QUrl::FullyDecoded);
    };
    OAuthCallbackResult result{param("code"), param("state"), param("error"), param("error_description")};
    socket->write(oauthCallbackResponse(200, "OK", "text/html; charset=utf-8", pageFor(result)));
    // Unlike abort(), this lets the pending page go out before the connection closes.
    socket->disconnectFromHost();
    // Later requests get a page for their own parameters but do not change the result. It is
    // stored before the event completes because the waiter reads it on waking.
    if (!_result) {
        _result = result;
        _delivered->complete();
    }
}

QCoro::Task<OAuthCallbackResult> OAuthCallbackServer::waitForResult(std::chrono::milliseconds limit) {
    if (!_result) {
        auto delivered = _delivered;
        QTimer timer;
        timer.setSingleShot(true);
        bool timedOut = false;
        // The timer completes the same event as a request does, so the flag tells the two apart.
        QObject::connect(&timer, &QTimer::timeout, delivered.get(), [&timedOut, delivered] {
            timedOut = true;
            delivered->complete();
        });
        timer.start(limit);
        auto waiting = delivered->wait();
        co_await waiting;
        // A result that arrived along with the time-out still wins. This object must outlive the
        // wait, since `_result` is read after it resumes.
        if (timedOut && !_result) throw McpTimeoutError(QStringLiteral("OAuth callback timed out"), limit.count());
    }
    co_return std::as_const(*_result);  // a copy: QCoro moves out of a member named in co_return
}

void OAuthCallbackServer::close() {
    if (!_server) return;
    _server->close();
    // findChildren returns a separate list, and aborted sockets are deleted later, so the loop is
    // not disturbed.
    for (QTcpSocket *socket : findChildren<QTcpSocket *>()) socket->abort();
}

}  // namespace tl
