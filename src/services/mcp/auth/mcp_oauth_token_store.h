#pragma once
// The tokens and registered client ids of remote MCP servers, one pair of secure-storage
// entries per server name. Each entry also records the canonical URL of the server it was
// issued for: an entry read for another URL is dropped, so a server renamed onto a new
// address never receives the old server's credentials. The backend belongs to one signed-in
// user, so no account ever reads another's entries.
#include <QDateTime>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/json.h"

namespace tl {

class CustomModelKeyStore;

struct McpOAuthToken {
    QString accessToken;
    std::optional<QString> refreshToken;
    QString tokenType = QStringLiteral("Bearer");
    std::optional<QDateTime> expiresAt;  // local time
    bool operator==(const McpOAuthToken &) const = default;
    Json toJson() const;
};

class OAuthTokenStoreBackend {
public:
    virtual ~OAuthTokenStoreBackend() = default;
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<void> write(QString key, QString value) = 0;
    virtual QCoro::Task<void> remove(QString key) = 0;
};

/// The platform's secure storage (a file readable by the owner only when none answers), with
/// the entries of one user kept apart from every other user's.
class SecureStorageTokenBackend : public OAuthTokenStoreBackend {
public:
    SecureStorageTokenBackend(QString userId, QString fallbackFile);
    ~SecureStorageTokenBackend() override;
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;

private:
    QString _qualified(const QString &key) const;
    QString _userId;
    std::unique_ptr<CustomModelKeyStore> _store;
};

/// Entries kept in memory only (tests, and compositions without a signed-in user).
class InMemoryTokenBackend : public OAuthTokenStoreBackend {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<void> write(QString key, QString value) override;
    QCoro::Task<void> remove(QString key) override;
    QHash<QString, QString> entries;
};

/// Scheme and host in lower case, a default port left out, no user information, query kept,
/// fragment and trailing "/" of the path dropped.
QString mcpCanonicalServerUrl(const QString &url);

class McpOAuthTokenStore {
public:
    explicit McpOAuthTokenStore(std::shared_ptr<OAuthTokenStoreBackend> backend);

    static QString tokenKey(const QString &serverName) { return QStringLiteral("mcp_oauth_") + serverName; }
    static QString clientKey(const QString &serverName) { return QStringLiteral("mcp_oauth_client_") + serverName; }

    /// The token stored for the server at `serverUrl`; an entry of another URL is deleted and
    /// reads as none. Invalid JSON fails with a format error.
    QCoro::Task<std::optional<McpOAuthToken>> readToken(QString serverName, QString serverUrl);
    QCoro::Task<void> saveToken(QString serverName, QString serverUrl, McpOAuthToken token);
    QCoro::Task<std::optional<QString>> readClientId(QString serverName, QString serverUrl);
    QCoro::Task<void> saveClientId(QString serverName, QString serverUrl, QString clientId);
    /// Deletes the token, then the client id.
    QCoro::Task<void> clearToken(QString serverName);

    OAuthTokenStoreBackend &backend() { return *_backend; }

private:
    std::shared_ptr<OAuthTokenStoreBackend> _backend;
};

}  // namespace tl
