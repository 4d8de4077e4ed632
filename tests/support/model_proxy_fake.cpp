/*
 * Answers the proxy path on top of the scripted server and leaves requests for other paths to the
 * base class. A proxy request is recorded, then checked for its bearer token and envelope, and
 * then gets either a queued error or a scripted turn played from the envelope's inner body.
 */
#include "support/model_proxy_fake.h"

#include <QHttpServerRequest>
#include <QTcpSocket>

namespace tl::test {
namespace {
void answer(QTcpSocket *socket, int status, const QByteArray &body) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + " Status\r\nContent-Type: application/json\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    // disconnectFromHost() lets pending bytes go out before the socket closes, so the answer
    // arrives whole.
    socket->write(head + body);
    socket->flush();
    socket->disconnectFromHost();
}
}  // namespace

ModelProxyFake::ModelProxyFake(QString acceptedToken, QObject *parent)
    : ScriptedModelServer(parent), _token(std::move(acceptedToken)) {}

bool ModelProxyFake::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) {
    if (request.url().path() != QLatin1String("/functions/v1/llm-proxy")) return ScriptedModelServer::handleRequest(request, socket);
    RecordedRequest rec;
    rec.method = request.method() == QHttpServerRequest::Method::Post ? QStringLiteral("POST") : QStringLiteral("OTHER");
    rec.path = request.url().path();
    rec.headers = request.headers();
    rec.body = request.body();
    rec.json = parseJson(rec.body).value_or(Json());
    // Recorded before the checks, so refused requests are kept too; an unparsable body is kept as
    // a null envelope.
    recordedRequests().append(rec);
    const Json &envelope = rec.json;
    _envelopes.append(envelope);

    if (rec.header("Authorization") != "Bearer " + _token.toUtf8()) {
        answer(socket, 401, R"({"error":"Invalid JWT"})");
        return true;
    }
    // A bad key is noted without refusing the request: a null envelope adds four problems here, a
    // fifth below, then gets 400.
    const char *stringKeys[] = {"model_id", "provider_url", "auth_style", "request_id"};
    for (const char *key : stringKeys) {
        if (!envelope.is_object() || !envelope.contains(key) || !envelope[key].is_string())
            _problems.append(QStringLiteral("missing or non-string %1").arg(QLatin1String(key)));
    }
    if (!envelope.is_object() || !envelope.contains("body") || !envelope["body"].is_object()) {
        _problems.append(QStringLiteral("missing body object"));
        answer(socket, 400, R"({"error":"bad envelope"})");
        return true;
    }
    // Each queued error serves one request, oldest first; a 401 or 400 above uses none up.
    if (!_errors.empty()) {
        ProxyError error = std::move(_errors.front());
        _errors.pop_front();
        answer(socket, error.status, error.body);
        return true;
    }
    const QString provider = QString::fromStdString(envelope.value("provider_url", std::string()));
    playTurn(socket, provider.endsWith(QLatin1String("/v1/messages")), envelope["body"]);
    return true;
}

}  // namespace tl::test
