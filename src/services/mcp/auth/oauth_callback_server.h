#pragma once
// The loopback HTTP server that receives the browser's redirect at the end of an MCP sign-in:
// the first request to "/oauth/callback" delivers its result, every request to that path gets
// a small page, any other path a 404.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QTcpServer;
class QTcpSocket;

namespace tl {

class OneShotEvent;

struct OAuthCallbackResult {
    std::optional<QString> code;
    std::optional<QString> state;
    std::optional<QString> error;
    std::optional<QString> errorDescription;
};

class OAuthCallbackServer : public QObject {
    Q_OBJECT
public:
    static constexpr const char *kCallbackPath = "/oauth/callback";
    static constexpr std::chrono::milliseconds kWaitLimit{300000};
    ~OAuthCallbackServer() override;

    /// Listens on 127.0.0.1 at `port` (a free one when none); fails with the platform's error.
    static std::unique_ptr<OAuthCallbackServer> bind(std::optional<int> port = std::nullopt);
    QUrl redirectUri() const;
    quint16 port() const;
    /// The first result; fails with a time-out error "OAuth callback timed out" after `limit`.
    QCoro::Task<OAuthCallbackResult> waitForResult(std::chrono::milliseconds limit = kWaitLimit);
    /// Stops listening and drops open connections at once.
    void close();

    /// The page answered for a result.
    static QByteArray pageFor(const OAuthCallbackResult &result);

private:
    OAuthCallbackServer();
    void _onConnection();
    void _onReadable(QTcpSocket *socket);

    std::unique_ptr<QTcpServer> _server;
    std::shared_ptr<OneShotEvent> _delivered;
    std::optional<OAuthCallbackResult> _result;
};

}  // namespace tl
