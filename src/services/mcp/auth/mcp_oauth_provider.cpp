/*
 * Signs in to MCP servers with the OAuth authorization-code flow and PKCE, and keeps the resulting
 * tokens usable. authorize() discovers the endpoints, binds a callback listener, and lets
 * _authorizeWithServer() find a client id, open the browser, wait for the redirect and trade the
 * code for a token. For later requests buildAuthorizationHeader() goes through
 * readOrRefreshToken(), which renews a token near its expiry by way of _refreshShared() and
 * refresh(). Tokens and client ids live in _store, looked up by server name and URL, and
 * _refreshing holds the renewals now running, by server name.
 */
#include "services/mcp/auth/mcp_oauth_provider.h"

#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QRandomGenerator>
#include <QUrlQuery>

#include <utility>

#include "services/mcp/auth/oauth_callback_server.h"
#include "services/mcp/auth/oauth_http.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/open_url.h"
#include "utils/shell/one_shot_event.h"

namespace tl {

namespace {
// These 66 characters are the unreserved set that PKCE permits in a verifier; none of them needs
// percent-encoding in a URL or form body.
const QString kPkceAlphabet = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~");

McpHeaderList tokenRequestHeaders() {
    return {{QStringLiteral("Content-Type"), QStringLiteral("application/x-www-form-urlencoded")},
            {QStringLiteral("Accept"), QStringLiteral("application/json")}};
}

/// A present, non-null member of the given kind; a member of another kind fails the parse.
std::optional<Json> oauthMember(const Json &json, const char *key, bool (Json::*isKind)() const noexcept) {
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    // isKind is a pointer to one of Json's own predicates, such as is_number, called on the found
    // member. A wrong kind fails the whole response instead of being treated as absent.
    if (!((*it).*isKind)()) throw McpOAuthFormatError(QStringLiteral("OAuth token response has a malformed ") + QString::fromLatin1(key));
    // Building the Json in place keeps implicit conversions between Json and std::optional out of
    // the return.
    return std::optional<Json>(std::in_place, *it);
}

/// Sign-in pages are opened only over https, or plain http to this machine.
void requireSafeAuthorizationEndpoint(const QUrl &endpoint) {
    const QString scheme = endpoint.scheme().toLower();
    if (scheme == QLatin1String("https")) return;
    if (scheme == QLatin1String("http") && mcpIsLoopbackUrl(endpoint)) return;
    // User information and the query are left out of the message, so whatever they carry does not
    // end up in error text.
    throw StateError(QStringLiteral("OAuth authorization endpoint must use https: ") +
                     endpoint.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
}
}  // namespace

// The meeting point of one running refresh and the callers waiting on it. Either token or error is
// filled in before done completes, so a woken waiter finds exactly one of them set. It is held by
// shared_ptr because waiters still read it after its entry has left the map.
struct McpOAuthProvider::InFlight {
    std::shared_ptr<OneShotEvent> done = std::make_shared<OneShotEvent>();
    std::optional<McpOAuthToken> token;
    std::exception_ptr error;
};

McpOAuthProvider::McpOAuthProvider(std::shared_ptr<OAuthTokenStoreBackend> backend, BrowserOpener opener)
    : _store(std::move(backend)), _nam(std::make_unique<QNetworkAccessManager>()), _opener(std::move(opener)) {
    // An empty opener means the system browser; passing one lets the caller decide how the sign-in
    // address is presented.
    if (!_opener) _opener = [](const QString &url) { openUrlInSystemBrowser(url); };
}

McpOAuthProvider::~McpOAuthProvider() = default;

QString McpOAuthProvider::randomFromAlphabet(int length) {
    QString out;
    out.reserve(length);
    // The system generator draws on the operating system's cryptographic source, which matters
    // because the verifier and the state must not be predictable.
    QRandomGenerator *secure = QRandomGenerator::system();
    // bounded() excludes its upper limit, so the index runs from 0 to 65 and stays inside the
    // alphabet.
    for (int i = 0; i < length; ++i) out.append(kPkceAlphabet.at(static_cast<int>(secure->bounded(kPkceAlphabet.size()))));
    return out;
}

QString McpOAuthProvider::codeChallenge(const QString &verifier) {
    // This is the S256 method announced in the authorization request: the 32-byte digest becomes
    // 43 URL-safe base64 characters once the padding is gone. The server repeats the calculation
    // on the verifier sent with the code.
    const QByteArray digest = QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)).remove(QLatin1Char('='));
}

QUrl McpOAuthProvider::authorizationUrl(const QUrl &endpoint, const QList<QPair<QString, QString>> &params) {
    // Parameters already in the endpoint's query are kept, and decoded here so that building the
    // new query does not encode them twice.
    QList<QPair<QString, QString>> items = QUrlQuery(endpoint).queryItems(QUrl::FullyDecoded);
    for (const auto &[key, value] : params) {
        bool replaced = false;
        for (auto &item : items)
            if (item.first == key) {
                // The flow's own value wins over one the endpoint carries: a query "state=a&x=1"
                // with the parameter state=b becomes "state=b&x=1", the position unchanged.
                item.second = value;
                replaced = true;
                break;
            }
        if (!replaced) items.append({key, value});
    }
    QUrl url(endpoint);
    // The form body is already encoded, so strict mode has it taken as it stands, without the
    // corrections of tolerant parsing.
    url.setQuery(QString::fromLatin1(oauthFormBody(items)), QUrl::StrictMode);
    return url;
}

McpOAuthToken McpOAuthProvider::tokenFromTokenEndpointResponse(const Json &json, const std::optional<QString> &fallbackRefreshToken) {
    const auto access = json.find("access_token");
    if (access == json.end() || !access->is_string() || access->get<std::string>().empty())
        throw McpOAuthFormatError(QStringLiteral("OAuth token response missing access_token"));
    McpOAuthToken token;
    token.accessToken = fromStd(access->get<std::string>());
    // The lifetime is turned into a moment on the local clock: 3600 means one hour after this line
    // runs, and fractions of a second are cut off. Without expires_in the expiry stays unset, and
    // readOrRefreshToken() then hands the token out with no renewal.
    if (const auto expires = oauthMember(json, "expires_in", &Json::is_number))
        token.expiresAt = QDateTime::currentDateTime().addSecs(static_cast<qint64>(expires->get<double>()));
    // A refresh response may omit the refresh token, meaning the previous one stays in use.
    // refresh() passes that one as the fallback; the code exchange has none to pass.
    if (const auto refresh = oauthMember(json, "refresh_token", &Json::is_string)) token.refreshToken = fromStd(refresh->get<std::string>());
    else token.refreshToken = fallbackRefreshToken;
    if (const auto type = oauthMember(json, "token_type", &Json::is_string)) token.tokenType = fromStd(type->get<std::string>());
    return token;
}

QCoro::Task<std::optional<QString>> McpOAuthProvider::_registerClientIfSupported(AuthServerMetadata metadata, QUrl redirectUri) {
    // None here is not yet an error: _authorizeWithServer() turns a missing client id into the
    // message that tells the user to configure one.
    if (!metadata.registrationEndpoint) co_return std::nullopt;
    Json body = Json::object();
    body["client_name"] = "TolvaneEngine MCP";
    // The redirect address comes from the listener that is already bound, so binding has to
    // precede registration.
    body["redirect_uris"] = Json::array({toStd(redirectUri.toString())});
    body["grant_types"] = Json::array({"authorization_code", "refresh_token"});
    body["response_types"] = Json::array({"code"});
    // Registers a public client, one without a secret; the PKCE verifier is what ties the code
    // exchange to this sign-in.
    body["token_endpoint_auth_method"] = "none";
    auto posting = oauthHttpRequest(*_nam, "POST", *metadata.registrationEndpoint,
                                    {{QStringLiteral("Content-Type"), QStringLiteral("application/json")},
                                     {QStringLiteral("Accept"), QStringLiteral("application/json")}},
                                    jsonBytes(body));
    const OAuthHttpResponse response = co_await posting;
    if (response.status > 399)
        throw StateError(QStringLiteral("OAuth dynamic registration failed (%1): ").arg(response.status) +
                         QString::fromUtf8(response.body));
    const auto json = parseJson(response.body);
    if (!json) throw McpOAuthFormatError(QStringLiteral("OAuth dynamic registration response missing client_id"));
    // Valid JSON of another kind counts as "no client id", while an unparsable body or an object
    // without a usable client_id throws.
    if (!json->is_object()) co_return std::nullopt;
    const auto id = json->find("client_id");
    if (id == json->end() || !id->is_string() || id->get<std::string>().empty())
        throw McpOAuthFormatError(QStringLiteral("OAuth dynamic registration response missing client_id"));
    co_return fromStd(id->get<std::string>());
}

QCoro::Task<McpOAuthToken> McpOAuthProvider::_exchangeAuthorizationCode(AuthServerMetadata metadata, QString code, QUrl redirectUri,
                                                                        QString clientId, QString verifier, QString resource) {
    // redirect_uri must repeat the value sent in the authorization request, and code_verifier must
    // be the text whose hash was sent as the challenge; otherwise the token endpoint refuses the
    // code.
    const QByteArray form = oauthFormBody({{QStringLiteral("grant_type"), QStringLiteral("authorization_code")},
                                           {QStringLiteral("code"), code},
                                           {QStringLiteral("redirect_uri"), redirectUri.toString()},
                                           {QStringLiteral("client_id"), clientId},
                                           {QStringLiteral("code_verifier"), verifier},
                                           {QStringLiteral("resource"), resource}});
    auto posting = oauthHttpRequest(*_nam, "POST", metadata.tokenEndpoint, tokenRequestHeaders(), form);
    const OAuthHttpResponse response = co_await posting;
    if (response.status >= 400)
        throw StateError(QStringLiteral("OAuth token exchange failed (%1): ").arg(response.status) + QString::fromUtf8(response.body));
    const auto json = parseJson(response.body);
    if (!json || !json->is_object()) throw McpOAuthFormatError(QStringLiteral("OAuth token response must be JSON object"));
    co_return tokenFromTokenEndpointResponse(*json, std::nullopt);
}

QCoro::Task<McpOAuthToken> McpOAuthProvider::authorize(McpServerConfig config, QString serverName) {
    const QString resource = config.url.value_or(QString());
    const QUrl server(resource);
    // _authorizeWithServer() dereferences config.oauth without a test of its own and relies on
    // this check.
    if (!config.oauth) throw StateError(QStringLiteral("OAuth config missing for server \"") + serverName + QLatin1Char('"'));
    const McpOAuthConfig oauth = *config.oauth;
    std::optional<QUrl> explicitMetadata;
    if (oauth.authServerMetadataUrl && !oauth.authServerMetadataUrl->isEmpty()) explicitMetadata = QUrl(*oauth.authServerMetadataUrl);
    auto discovering = _discovery.discover(explicitMetadata, server);
    const AuthServerMetadata metadata = co_await discovering;
    std::optional<int> port;
    if (oauth.callbackPort) port = static_cast<int>(*oauth.callbackPort);
    // Bound after discovery, so a server whose metadata cannot be found never opens a listener.
    std::unique_ptr<OAuthCallbackServer> callback = OAuthCallbackServer::bind(port);
    std::exception_ptr failure;
    std::optional<McpOAuthToken> token;
    try {
        // The flow gets a plain pointer; the listener stays owned by this coroutine, which
        // outlives the flow because it awaits it here.
        auto flowing = _authorizeWithServer(config, serverName, metadata, callback.get());
        token = co_await flowing;
    } catch (...) {
        // Held back rather than passed on at once, so that the listener is closed on success and
        // failure alike before the error continues.
        failure = std::current_exception();
    }
    callback->close();
    if (failure) std::rethrow_exception(failure);
    // With no failure recorded the await has completed, so token is set here.
    co_return *token;
}

QCoro::Task<McpOAuthToken> McpOAuthProvider::_authorizeWithServer(McpServerConfig config, QString serverName,
                                                                  AuthServerMetadata metadata, OAuthCallbackServer *callback) {
    const QString resource = config.url.value_or(QString());
    const QUrl redirectUri = callback->redirectUri();
    std::optional<QString> clientId = config.oauth->clientId;
    // The client id is sought in order: configuration, then the store, then dynamic registration.
    // A blank value counts as missing at each stage.
    if (!clientId || clientId->trimmed().isEmpty()) {
        auto reading = _store.readClientId(serverName, resource);
        clientId = co_await reading;
    }
    if (!clientId || clientId->trimmed().isEmpty()) {
        auto registering = _registerClientIfSupported(metadata, redirectUri);
        clientId = co_await registering;
        if (clientId && !clientId->isEmpty()) {
            // Stored so that the next sign-in need not register again, and so that refresh(),
            // which does not register, can find the id.
            auto saving = _store.saveClientId(serverName, resource, *clientId);
            co_await saving;
        }
    }
    if (!clientId || clientId->trimmed().isEmpty())
        throw StateError(QStringLiteral(
            "OAuth client_id is required. Set oauth.clientId or provide a registration endpoint on the auth server."));
    // 64 characters fall inside the 43 to 128 that PKCE allows for a verifier. It stays in this
    // coroutine until the exchange; the browser sees just its hash.
    const QString verifier = randomFromAlphabet(64);
    const QString challenge = codeChallenge(verifier);
    const QString state = randomFromAlphabet(24);
    // The endpoint comes from a fetched document, so its scheme is checked before anything is
    // opened.
    requireSafeAuthorizationEndpoint(metadata.authorizationEndpoint);
    const QUrl url = authorizationUrl(metadata.authorizationEndpoint, {{QStringLiteral("response_type"), QStringLiteral("code")},
                                                                       {QStringLiteral("client_id"), *clientId},
                                                                       {QStringLiteral("redirect_uri"), redirectUri.toString()},
                                                                       {QStringLiteral("code_challenge"), challenge},
                                                                       {QStringLiteral("code_challenge_method"), QStringLiteral("S256")},
                                                                       {QStringLiteral("state"), state},
                                                                       {QStringLiteral("resource"), resource}});
    _opener(url.toString(QUrl::FullyEncoded));
    auto waiting = callback->waitForResult(callbackLimit);
    const OAuthCallbackResult result = co_await waiting;
    // A refusal is reported first, since such a callback carries no code and would otherwise be
    // described as one that lacks it.
    if (result.error)
        throw StateError(QStringLiteral("OAuth authorization failed: ") + *result.error + QLatin1Char(' ') +
                         result.errorDescription.value_or(QString()));
    if (!result.code || result.code->isEmpty()) throw StateError(QStringLiteral("OAuth callback missing authorization code"));
    // The state returned must be the one generated for this attempt. Comparing it before the
    // exchange keeps a code that belongs to some other request from being redeemed and stored.
    if (!result.state || *result.state != state) throw StateError(QStringLiteral("OAuth callback state mismatch"));
    auto exchanging = _exchangeAuthorizationCode(metadata, *result.code, redirectUri, *clientId, verifier, resource);
    const McpOAuthToken token = co_await exchanging;
    // Saved before the token is returned, so readOrRefreshToken() finds it from then on.
    auto saving = _store.saveToken(serverName, resource, token);
    co_await saving;
    co_return token;
}

QCoro::Task<McpOAuthToken> McpOAuthProvider::refresh(QString refreshToken, McpServerConfig config, QString serverName) {
    const QString resource = config.url.value_or(QString());
    // Unlike authorize(), a refresh works without an OAuth section: the defaults lead to ordinary
    // discovery and the stored client id.
    const McpOAuthConfig oauth = config.oauth.value_or(McpOAuthConfig{});
    std::optional<QUrl> explicitMetadata;
    if (oauth.authServerMetadataUrl && !oauth.authServerMetadataUrl->isEmpty()) explicitMetadata = QUrl(*oauth.authServerMetadataUrl);
    auto discovering = _discovery.discover(explicitMetadata, QUrl(resource));
    const AuthServerMetadata metadata = co_await discovering;
    std::optional<QString> clientId = oauth.clientId;
    if (!clientId || clientId->isEmpty()) {
        auto reading = _store.readClientId(serverName, resource);
        clientId = co_await reading;
    }
    QList<QPair<QString, QString>> pairs{{QStringLiteral("grant_type"), QStringLiteral("refresh_token")},
                                         {QStringLiteral("refresh_token"), refreshToken}};
    // The client id is left out when none is known, and the token endpoint decides whether it
    // accepts that.
    if (clientId && !clientId->isEmpty()) pairs.append({QStringLiteral("client_id"), *clientId});
    pairs.append({QStringLiteral("resource"), resource});
    auto posting = oauthHttpRequest(*_nam, "POST", metadata.tokenEndpoint, tokenRequestHeaders(), oauthFormBody(pairs));
    const OAuthHttpResponse response = co_await posting;
    if (response.status >= 400)
        throw StateError(QStringLiteral("OAuth refresh failed (%1): ").arg(response.status) + QString::fromUtf8(response.body));
    const auto json = parseJson(response.body);
    if (!json || !json->is_object()) throw McpOAuthFormatError(QStringLiteral("OAuth refresh response must be JSON object"));
    // The token just used is the fallback, so a response without a new one does not cost the
    // ability to refresh again.
    const McpOAuthToken token = tokenFromTokenEndpointResponse(*json, refreshToken);
    auto saving = _store.saveToken(serverName, resource, token);
    co_await saving;
    co_return token;
}

QCoro::Task<McpOAuthToken> McpOAuthProvider::_refreshShared(QString refreshToken, McpServerConfig config, QString serverName) {
    // Callers that arrive while a refresh for this server name is running share its outcome, error
    // included, and their own arguments go unused. A server that rotates refresh tokens may reject
    // the second use of one, so two parallel requests could spoil each other.
    if (const auto running = _refreshing.value(serverName)) {
        auto waiting = running->done->wait();
        co_await waiting;
        if (running->error) std::rethrow_exception(running->error);
        // Copies: QCoro moves out of an lvalue named in co_return, and every waiter reads this token.
        co_return std::as_const(*running->token);
    }
    auto mine = std::make_shared<InFlight>();
    // Entered before the refresh starts and with no suspension since the lookup, so another caller
    // on the same thread cannot slip in between and begin a second one.
    _refreshing.insert(serverName, mine);
    try {
        auto refreshing = refresh(refreshToken, config, serverName);
        mine->token = co_await refreshing;
    } catch (...) {
        // Kept instead of thrown, because the map entry must still be removed and the waiters
        // woken; otherwise they would wait for an event that never completes.
        mine->error = std::current_exception();
    }
    // Removed before the waiters wake, so a caller arriving from then on starts a new refresh
    // instead of joining a finished one. The comparison leaves an entry alone if it belongs to a
    // different refresh.
    if (_refreshing.value(serverName) == mine) _refreshing.remove(serverName);
    mine->done->complete();
    if (mine->error) std::rethrow_exception(mine->error);
    co_return std::as_const(*mine->token);
}

QCoro::Task<std::optional<McpOAuthToken>> McpOAuthProvider::readOrRefreshToken(McpServerConfig config, QString serverName) {
    auto reading = _store.readToken(serverName, config.url.value_or(QString()));
    const std::optional<McpOAuthToken> stored = co_await reading;
    if (!stored) co_return std::nullopt;
    // No recorded expiry means there is nothing to measure against, so the token is used as
    // stored.
    if (!stored->expiresAt) co_return stored;
    const qint64 left = QDateTime::currentDateTime().secsTo(*stored->expiresAt);
    const bool canRefresh = stored->refreshToken && !stored->refreshToken->isEmpty();
    // Expired with nothing to renew it: 5 seconds past expiry gives left = -5, and without a
    // refresh token the answer is none.
    if (left <= 0 && !canRefresh) co_return std::nullopt;
    // The window is inclusive and starts before expiry, so a token is renewed while it still
    // works. A token inside the window but without a refresh token skips this and is returned as
    // it is.
    if (left <= kRefreshWindowSeconds && canRefresh) {
        std::optional<McpOAuthToken> refreshed;
        try {
            auto refreshing = _refreshShared(*stored->refreshToken, config, serverName);
            refreshed = co_await refreshing;
        } catch (...) {
            // A failed renewal is logged, not thrown, so this method does not fail on account of
            // the token endpoint.
            logLine(QStringLiteral("[mcp/oauth/") + serverName + QStringLiteral("] refresh failed: ") +
                    mcpErrorText(std::current_exception()));
        }
        if (refreshed) co_return refreshed;
    }
    co_return stored;
}

QCoro::Task<std::optional<QString>> McpOAuthProvider::buildAuthorizationHeader(McpServerConfig config, QString serverName) {
    auto reading = readOrRefreshToken(config, serverName);
    const std::optional<McpOAuthToken> token = co_await reading;
    if (!token || token->accessToken.isEmpty()) co_return std::nullopt;
    // An empty type is sent as Bearer, so an access token "abc" gives "Bearer abc"; any other type
    // is passed on exactly as the server spelled it.
    const QString type = token->tokenType.isEmpty() ? QStringLiteral("Bearer") : token->tokenType;
    co_return type + QLatin1Char(' ') + token->accessToken;
}

QCoro::Task<void> McpOAuthProvider::clearToken(QString serverName) {
    auto clearing = _store.clearToken(serverName);
    co_await clearing;
}

}  // namespace tl
