#pragma once
// A loopback stand-in for the backend's model proxy: POST /functions/v1/llm-proxy with the
// proxy envelope. It records each envelope, checks the bearer token, answers scripted proxy
// errors first, and otherwise plays the next scripted model turn for the inner body, in the
// protocol the envelope's provider URL names.
#include <QByteArray>
#include <QList>
#include <QString>

#include <deque>

#include "support/scripted_model_server.h"

namespace tl::test {

struct ProxyError {
    int status = 502;
    QByteArray body;
};

class ModelProxyFake : public ScriptedModelServer {
    Q_OBJECT
public:
    explicit ModelProxyFake(QString acceptedToken, QObject *parent = nullptr);

    /// The next proxy request is answered with this error instead of a model turn.
    void enqueueProxyError(ProxyError error) { _errors.push_back(std::move(error)); }
    /// Envelopes received on the proxy path, in order.
    const QList<Json> &envelopes() const { return _envelopes; }
    /// Envelopes that lacked a member or had one of the wrong kind, with the reason.
    const QStringList &envelopeProblems() const { return _problems; }

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override;

private:
    QString _token;
    std::deque<ProxyError> _errors;
    QList<Json> _envelopes;
    QStringList _problems;
};

}  // namespace tl::test
