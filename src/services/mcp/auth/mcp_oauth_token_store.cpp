/*
 * Turns OAuth tokens and registered client ids into JSON text and keeps them in a key-value
 * backend, each entry bound to the canonical URL of its server. Saving adds that URL; reading
 * compares it with the URL asked for before handing anything out, so both sides must go through
 * mcpCanonicalServerUrl. The store keeps no copy of its own, so each read goes back to the
 * backend. That backend is either the platform key store, with the user id put before the key, or
 * a plain in-memory hash.
 */
#include "services/mcp/auth/mcp_oauth_token_store.h"

#include <QUrl>

#include "services/api/custom_model_key_store.h"
#include "services/mcp/auth/auth_metadata_discovery.h"
#include "utils/json_parse.h"

namespace tl {

namespace {
const QString kMcpOAuthKeychainService = QStringLiteral("Tolvane MCP sign-in");
// Written by both save methods and required by both read methods. Under another name, entries
// already stored would count as unbound and be deleted at their next read.
const char *const kServerUrlMember = "server_url";

// A missing member and one that is not a string both read as none, so the caller picks a default
// or rejects the entry.
std::optional<QString> tokenStoreText(const Json &json, const char *key) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    return fromStd(it->get<std::string>());
}
}  // namespace

// Absent optional members are left out, not written as null. The result lacks the server URL,
// which saveToken adds; readToken discards an entry without it.
Json McpOAuthToken::toJson() const {
    Json json = Json::object();
    json["access_token"] = toStd(accessToken);
    if (refreshToken) json["refresh_token"] = toStd(*refreshToken);
    json["token_type"] = toStd(tokenType);
    // The text carries no UTC offset and is parsed back as local time, so the conversion to local
    // time has to come first.
    if (expiresAt) json["expires_at"] = toStd(expiresAt->toLocalTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz")));
    return json;
}

// The store compares plain strings, so spellings of one address must end up identical: under
// https, host "Example.COM", port 443 and path "/mcp/" become host "example.com", no port and path
// "/mcp". Text that is not a valid URL, empty text included, is only trimmed.
QString mcpCanonicalServerUrl(const QString &url) {
    QUrl parsed(url.trimmed());
    if (!parsed.isValid()) return url.trimmed();
    parsed.setScheme(parsed.scheme().toLower());
    parsed.setHost(parsed.host().toLower());
    parsed.setUserInfo(QString());
    parsed.setFragment(QString());
    // Other schemes get -1, QUrl's value for "no port", so the test below changes nothing for
    // them.
    const int defaultPort = parsed.scheme() == QLatin1String("https") ? 443 : parsed.scheme() == QLatin1String("http") ? 80 : -1;
    if (parsed.port() == defaultPort) parsed.setPort(-1);
    QString path = parsed.path();
    while (path.endsWith(QLatin1Char('/'))) path.chop(1);
    parsed.setPath(path);
    return parsed.toString(QUrl::FullyEncoded);
}

SecureStorageTokenBackend::SecureStorageTokenBackend(QString userId, QString fallbackFile)
    : _userId(std::move(userId)), _store(std::make_unique<CustomModelKeyStore>(std::move(fallbackFile), kMcpOAuthKeychainService)) {}

// Defined here because unique_ptr needs the complete CustomModelKeyStore to delete it, and the
// header only declares that class.
SecureStorageTokenBackend::~SecureStorageTokenBackend() = default;

// User "u1" and key "mcp_oauth_files" give "u1/mcp_oauth_files". Read, write and remove must all
// build the key here, or they would miss each other's entries.
QString SecureStorageTokenBackend::_qualified(const QString &key) const { return _userId + QLatin1Char('/') + key; }

QCoro::Task<std::optional<QString>> SecureStorageTokenBackend::read(QString key) {
    auto reading = _store->read(_qualified(key));
    co_return co_await reading;
}

QCoro::Task<void> SecureStorageTokenBackend::write(QString key, QString value) {
    auto writing = _store->write(_qualified(key), std::move(value));
    co_await writing;
}

QCoro::Task<void> SecureStorageTokenBackend::remove(QString key) {
    auto removing = _store->remove(_qualified(key));
    co_await removing;
}

QCoro::Task<std::optional<QString>> InMemoryTokenBackend::read(QString key) {
    const auto it = entries.constFind(key);
    if (it == entries.constEnd()) co_return std::nullopt;
    co_return *it;
}

QCoro::Task<void> InMemoryTokenBackend::write(QString key, QString value) {
    entries.insert(key, value);
    co_return;
}

QCoro::Task<void> InMemoryTokenBackend::remove(QString key) {
    entries.remove(key);
    co_return;
}

McpOAuthTokenStore::McpOAuthTokenStore(std::shared_ptr<OAuthTokenStoreBackend> backend) : _backend(std::move(backend)) {}

QCoro::Task<std::optional<McpOAuthToken>> McpOAuthTokenStore::readToken(QString serverName, QString serverUrl) {
    auto reading = _backend->read(tokenKey(serverName));
    const std::optional<QString> stored = co_await reading;
    if (!stored || stored->trimmed().isEmpty()) co_return std::nullopt;
    Json json;
    try {
        json = parseJsonOrThrow(*stored);
    } catch (const std::exception &e) {
        // The entry stays in storage when this is thrown, whereas readClientId deletes an entry it
        // cannot parse.
        throw McpOAuthFormatError(QStringLiteral("Stored OAuth token is not valid JSON: ") + QString::fromUtf8(e.what()));
    }
    if (!json.is_object()) co_return std::nullopt;
    const std::optional<QString> boundTo = tokenStoreText(json, kServerUrlMember);
    if (!boundTo || *boundTo != mcpCanonicalServerUrl(serverUrl)) {
        // Issued for another address (or of unknown origin): it must not reach this server.
        auto clearing = clearToken(serverName);
        co_await clearing;
        co_return std::nullopt;
    }
    McpOAuthToken token;
    token.accessToken = tokenStoreText(json, "access_token").value_or(QString());
    token.refreshToken = tokenStoreText(json, "refresh_token");
    token.tokenType = tokenStoreText(json, "token_type").value_or(QStringLiteral("Bearer"));
    if (const auto expires = tokenStoreText(json, "expires_at")) {
        QDateTime parsed = QDateTime::fromString(*expires, Qt::ISODateWithMs);
        // Second try for a time the first format rejects. If both fail, the token is still
        // returned, with no expiry.
        if (!parsed.isValid()) parsed = QDateTime::fromString(*expires, Qt::ISODate);
        if (parsed.isValid()) token.expiresAt = parsed;
    }
    if (token.accessToken.isEmpty()) co_return std::nullopt;
    co_return token;
}

// The entry is built from `token` alone: a refresh token missing there is missing from the new
// entry too, so a caller that wants to keep the old one must put it in first.
QCoro::Task<void> McpOAuthTokenStore::saveToken(QString serverName, QString serverUrl, McpOAuthToken token) {
    Json json = token.toJson();
    json[kServerUrlMember] = toStd(mcpCanonicalServerUrl(serverUrl));
    auto writing = _backend->write(tokenKey(serverName), fromStd(json.dump()));
    co_await writing;
}

QCoro::Task<std::optional<QString>> McpOAuthTokenStore::readClientId(QString serverName, QString serverUrl) {
    auto reading = _backend->read(clientKey(serverName));
    const std::optional<QString> stored = co_await reading;
    if (!stored || stored->trimmed().isEmpty()) co_return std::nullopt;
    const auto json = parseJson(*stored);
    const std::optional<QString> clientId = json && json->is_object() ? tokenStoreText(*json, "client_id") : std::nullopt;
    const std::optional<QString> boundTo = json && json->is_object() ? tokenStoreText(*json, kServerUrlMember) : std::nullopt;
    // Malformed JSON, a missing id and a foreign URL all end here. Only the client entry is
    // removed; the token entry is left to readToken.
    if (!clientId || !boundTo || *boundTo != mcpCanonicalServerUrl(serverUrl)) {
        auto removing = _backend->remove(clientKey(serverName));
        co_await removing;
        co_return std::nullopt;
    }
    if (clientId->trimmed().isEmpty()) co_return std::nullopt;
    co_return clientId;
}

QCoro::Task<void> McpOAuthTokenStore::saveClientId(QString serverName, QString serverUrl, QString clientId) {
    // Id and URL share one entry, so a single write keeps them matched.
    const Json json{{"client_id", toStd(clientId)}, {kServerUrlMember, toStd(mcpCanonicalServerUrl(serverUrl))}};
    auto writing = _backend->write(clientKey(serverName), fromStd(json.dump()));
    co_await writing;
}

QCoro::Task<void> McpOAuthTokenStore::clearToken(QString serverName) {
    auto removingToken = _backend->remove(tokenKey(serverName));
    co_await removingToken;
    auto removingClient = _backend->remove(clientKey(serverName));
    co_await removingClient;
}

}  // namespace tl
