#pragma once
// Signing in to a remote MCP server with OAuth 2.0: discovery of the authorization server,
// dynamic registration as a public client, the authorization-code flow with PKCE through the
// system browser and a loopback redirect, token refresh shortly before expiry, and the value of
// the Authorization header the transports send. Tokens and client ids are secrets: they stay
// in memory and in secure storage and are never logged.
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "services/mcp/auth/auth_metadata_discovery.h"
#include "services/mcp/auth/mcp_oauth_token_store.h"
#include "services/mcp/mcp_config.h"

class QNetworkAccessManager;

namespace tl {

class OAuthCallbackServer;

class McpOAuthProvider {
public:
    /// Opens a URL in the user's browser; throws when it cannot.
    using BrowserOpener = std::function<void(const QString &url)>;
    static constexpr int kRefreshWindowSeconds = 300;

    explicit McpOAuthProvider(std::shared_ptr<OAuthTokenStoreBackend> backend, BrowserOpener opener = {});
    ~McpOAuthProvider();

    /// The whole browser sign-in; the token is stored before it is returned.
    QCoro::Task<McpOAuthToken> authorize(McpServerConfig config, QString serverName);
    /// The stored token, refreshed when it expires within five minutes; none when there is
    /// none or it expired without a refresh token.
    QCoro::Task<std::optional<McpOAuthToken>> readOrRefreshToken(McpServerConfig config, QString serverName);
    QCoro::Task<McpOAuthToken> refresh(QString refreshToken, McpServerConfig config, QString serverName);
    /// tokenType + " " + accessToken, or none.
    QCoro::Task<std::optional<QString>> buildAuthorizationHeader(McpServerConfig config, QString serverName);
    QCoro::Task<void> clearToken(QString serverName);

    McpOAuthTokenStore &store() { return _store; }
    AuthMetadataDiscovery &discovery() { return _discovery; }
    /// How long the browser sign-in may take (tests shorten it).
    std::chrono::milliseconds callbackLimit{300000};

    // Steps of the flow, public for tests.
    static QString randomFromAlphabet(int length);
    static QString codeChallenge(const QString &verifier);
    static QUrl authorizationUrl(const QUrl &endpoint, const QList<QPair<QString, QString>> &params);
    /// Throws McpOAuthFormatError for a member of the wrong kind or a missing access token.
    static McpOAuthToken tokenFromTokenEndpointResponse(const Json &json, const std::optional<QString> &fallbackRefreshToken);

private:
    QCoro::Task<std::optional<QString>> _registerClientIfSupported(AuthServerMetadata metadata, QUrl redirectUri);
    QCoro::Task<McpOAuthToken> _exchangeAuthorizationCode(AuthServerMetadata metadata, QString code, QUrl redirectUri,
                                                          QString clientId, QString verifier, QString resource);
    QCoro::Task<McpOAuthToken> _authorizeWithServer(McpServerConfig config, QString serverName, AuthServerMetadata metadata,
                                                    OAuthCallbackServer *callback);
    QCoro::Task<McpOAuthToken> _refreshShared(QString refreshToken, McpServerConfig config, QString serverName);

    AuthMetadataDiscovery _discovery;
    McpOAuthTokenStore _store;
    std::unique_ptr<QNetworkAccessManager> _nam;
    BrowserOpener _opener;
    struct InFlight;
    QHash<QString, std::shared_ptr<InFlight>> _refreshing;
};

}  // namespace tl
