// The pieces of the MCP sign-in that need no authorization server: well-known addresses,
// PKCE values, token documents, the token store's binding to user, name and address, and the
// loopback callback server.
#include "services/mcp/auth/auth_metadata_discovery.h"
#include "services/mcp/auth/mcp_oauth_provider.h"
#include "services/mcp/auth/mcp_oauth_token_store.h"
#include "services/mcp/auth/oauth_callback_server.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include "services/mcp/auth/oauth_http.h"
#include "support/coro_test.h"
#include "support/loopback_http.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;

namespace {

// The well-known part goes between origin and path. Query, fragment, user info and the default
// port 443 disappear, while port 8123 stays. A path of "/" counts as none, so it leaves no
// trailing slash.
TEST(McpOAuthTest, WellKnownDocumentsSitAtTheOriginWithThePathAsSuffix) {
    const std::vector<std::pair<const char *, const char *>> cases{
        {"https://api.example/api/mcp?x=1#f", "https://api.example/.well-known/oauth-protected-resource/api/mcp"},
        {"https://api.example/", "https://api.example/.well-known/oauth-protected-resource"},
        {"https://api.example", "https://api.example/.well-known/oauth-protected-resource"},
        {"https://user:pw@api.example:443/mcp", "https://api.example/.well-known/oauth-protected-resource/mcp"},
        {"http://127.0.0.1:8123/mcp", "http://127.0.0.1:8123/.well-known/oauth-protected-resource/mcp"},
    };
    for (const auto &[base, expected] : cases)
        EXPECT_EQ(AuthMetadataDiscovery::wellKnownFor(QUrl(QString::fromUtf8(base)), QStringLiteral("oauth-protected-resource")).toString(),
                  QString::fromUtf8(expected))
            << base;
}

// A missing, an empty and a non-string endpoint must all end in the same format error. ADD_FAILURE
// names the document that was wrongly accepted, since reaching that line means nothing was thrown.
TEST(McpOAuthTest, MetadataNeedsBothEndpointsAndReadsRegistrationCarefully) {
    const auto parse = [](const char *text) { return AuthServerMetadata::fromJson(Json::parse(text)); };
    for (const char *bad : {R"({"token_endpoint": "https://a/t"})", R"({"authorization_endpoint": "", "token_endpoint": "https://a/t"})",
                            R"({"authorization_endpoint": 5, "token_endpoint": "https://a/t"})"}) {
        try {
            parse(bad);
            ADD_FAILURE() << bad;
        } catch (const McpOAuthFormatError &e) {
            EXPECT_EQ(e.message(), QStringLiteral("OAuth metadata missing authorization_endpoint or token_endpoint"));
        }
    }
    // A null registration endpoint counts as absent, so the other key is used. This differs from
    // the empty string in the next case, which is taken as an answer.
    const auto withFallback =
        parse(R"({"authorization_endpoint": "https://a/auth", "token_endpoint": "https://a/t", "registration_endpoint": null,
                  "dynamic_registration_endpoint": "https://a/reg"})");
    EXPECT_EQ(withFallback.registrationEndpoint, QUrl(QStringLiteral("https://a/reg")));
    // An empty registration endpoint means none, even with the other key set.
    const auto none = parse(R"({"authorization_endpoint": "https://a/auth", "token_endpoint": "https://a/t", "registration_endpoint": "",
                                "dynamic_registration_endpoint": "https://a/reg"})");
    EXPECT_FALSE(none.registrationEndpoint.has_value());
}

TEST(McpOAuthTest, PkceValuesAndTheAuthorizationUrl) {
    // The alphabet is the set of characters that a URL carries unescaped, and the pattern is
    // anchored at both ends so that one foreign character fails it.
    const QRegularExpression alphabet(QStringLiteral("^[A-Za-z0-9._~-]+$"));
    const QString verifier = McpOAuthProvider::randomFromAlphabet(64);
    const QString state = McpOAuthProvider::randomFromAlphabet(24);
    EXPECT_EQ(verifier.size(), 64);
    EXPECT_EQ(state.size(), 24);
    EXPECT_TRUE(alphabet.match(verifier).hasMatch());
    EXPECT_TRUE(alphabet.match(state).hasMatch());
    // Two draws of 64 characters must differ; a generator with a fixed seed for each call would
    // fail here.
    EXPECT_NE(verifier, McpOAuthProvider::randomFromAlphabet(64));
    // SHA-256, base64url without padding (computed independently).
    EXPECT_EQ(McpOAuthProvider::codeChallenge(QStringLiteral("tolvane-verifier-0123456789~._-")), QStringLiteral("n-a2JY2YUTAEUfTgDe_SWSyRKI88QIlomnkGY0VZ2yA"));
    EXPECT_FALSE(McpOAuthProvider::codeChallenge(verifier).contains(QLatin1Char('=')));
    // The address already has a query. `tenant` is kept, and the old `state` is replaced in its
    // place and not sent twice, which is why state comes before response_type in the result.
    // Values are form-encoded: the space in "s 1" becomes + and the inner URL has its colon and
    // slashes escaped.
    const QUrl url = McpOAuthProvider::authorizationUrl(QUrl(QStringLiteral("https://a.example/authorize?tenant=x&state=old")),
                                                        {{QStringLiteral("response_type"), QStringLiteral("code")},
                                                         {QStringLiteral("state"), QStringLiteral("s 1")},
                                                         {QStringLiteral("resource"), QStringLiteral("https://m.example/mcp")}});
    EXPECT_EQ(url.query(QUrl::FullyEncoded),
              QStringLiteral("tenant=x&state=s+1&response_type=code&resource=https%3A%2F%2Fm.example%2Fmcp"));
}

TEST(McpOAuthTest, TokenResponsesBecomeTokens) {
    const McpOAuthToken first = McpOAuthProvider::tokenFromTokenEndpointResponse(
        Json::parse(R"({"access_token": "a", "expires_in": 60.9, "token_type": "bearer"})"), std::nullopt);
    EXPECT_EQ(first.tokenType, QStringLiteral("bearer"));
    EXPECT_FALSE(first.refreshToken.has_value());
    ASSERT_TRUE(first.expiresAt.has_value());
    // An `expires_in` of 60.9 is accepted and gives an expiry about 60 seconds ahead. The
    // tolerance of one second covers the time that passes between the parse and this check.
    EXPECT_NEAR(QDateTime::currentDateTime().secsTo(*first.expiresAt), 60, 1);
    // A refresh answer without a refresh token keeps the one just used; no expiry means none.
    const McpOAuthToken refreshed =
        McpOAuthProvider::tokenFromTokenEndpointResponse(Json::parse(R"({"access_token": "b"})"), QStringLiteral("r1"));
    EXPECT_EQ(refreshed.refreshToken, QStringLiteral("r1"));
    // Without a token_type the type defaults to "Bearer"; a type that was sent keeps its spelling,
    // as with "bearer" above.
    EXPECT_EQ(refreshed.tokenType, QStringLiteral("Bearer"));
    EXPECT_FALSE(refreshed.expiresAt.has_value());
    // Rejected are an empty access token, a lifetime given as a string, and a document with no
    // token at all.
    for (const char *bad : {R"({"access_token": ""})", R"({"access_token": "a", "expires_in": "60"})", R"({})"})
        EXPECT_THROW(McpOAuthProvider::tokenFromTokenEndpointResponse(Json::parse(bad), std::nullopt), McpOAuthFormatError) << bad;
}

// Entries are filed under the server's name but bound to its address. If a configured name later
// points to another host, the old token must not be sent there.
TEST(McpOAuthTest, StoredTokensStayWithTheirServerAddress) {
    auto backend = std::make_shared<InMemoryTokenBackend>();
    McpOAuthTokenStore store(backend);
    McpOAuthToken token;
    token.accessToken = QStringLiteral("secret");
    token.refreshToken = QStringLiteral("r");
    token.expiresAt = QDateTime::currentDateTime().addSecs(100);
    // Saved with capitals in the host, an explicit port 443 and a trailing slash, then read back
    // without them: the addresses are normalized before they are compared.
    runTask(store.saveToken(QStringLiteral("docs"), QStringLiteral("https://Docs.Example:443/mcp/"), token));
    runTask(store.saveClientId(QStringLiteral("docs"), QStringLiteral("https://docs.example/mcp"), QStringLiteral("client-1")));
    // The same address written another way still matches.
    const auto same = runTask(store.readToken(QStringLiteral("docs"), QStringLiteral("https://docs.example/mcp")));
    ASSERT_TRUE(same.has_value());
    EXPECT_EQ(same->accessToken, QStringLiteral("secret"));
    // Compared in whole seconds, so the check does not depend on fractions of a second surviving
    // storage.
    EXPECT_EQ(same->expiresAt->toSecsSinceEpoch(), token.expiresAt->toSecsSinceEpoch());
    EXPECT_EQ(runTask(store.readClientId(QStringLiteral("docs"), QStringLiteral("https://docs.example/mcp"))), QStringLiteral("client-1"));
    // Another address under the same name gets nothing, and the old entries are gone.
    EXPECT_FALSE(runTask(store.readToken(QStringLiteral("docs"), QStringLiteral("https://evil.example/mcp"))).has_value());
    EXPECT_FALSE(runTask(store.readClientId(QStringLiteral("docs"), QStringLiteral("https://evil.example/mcp"))).has_value());
    // The reads with the other address did more than return nothing: they removed the stored token
    // and client id.
    EXPECT_TRUE(backend->entries.isEmpty());
    // A corrupt entry is a format error; an entry that is not an object reads as none.
    backend->entries.insert(McpOAuthTokenStore::tokenKey(QStringLiteral("x")), QStringLiteral("{broken"));
    EXPECT_THROW(runTask(store.readToken(QStringLiteral("x"), QStringLiteral("https://x"))), McpOAuthFormatError);
    // Inserting under the same key replaces the broken text from the step before.
    backend->entries.insert(McpOAuthTokenStore::tokenKey(QStringLiteral("x")), QStringLiteral("[1]"));
    EXPECT_FALSE(runTask(store.readToken(QStringLiteral("x"), QStringLiteral("https://x"))).has_value());
}

// Walks through the cases of a stored token: no expiry, plenty of time left, expired without a
// refresh token, and close to expiry with a refresh that cannot succeed. An empty optional means
// that no header is to be sent.
TEST(McpOAuthTest, TokensNearExpiryWithoutRefreshAreNotSent) {
    auto backend = std::make_shared<InMemoryTokenBackend>();
    McpOAuthProvider provider(backend, [](const QString &) {});
    McpServerConfig config;
    config.transport = McpTransport::http;
    config.url = QStringLiteral("https://docs.example/mcp");
    // Stores a token under "docs" for the current `config.url`. The config is captured by
    // reference, so a save after the URL has changed binds the token to the new address.
    const auto save = [&](std::optional<qint64> secondsLeft, std::optional<QString> refresh) {
        McpOAuthToken token;
        token.accessToken = QStringLiteral("tok");
        token.refreshToken = refresh;
        if (secondsLeft) token.expiresAt = QDateTime::currentDateTime().addSecs(*secondsLeft);
        runTask(provider.store().saveToken(QStringLiteral("docs"), *config.url, token));
    };
    save(std::nullopt, std::nullopt);
    EXPECT_EQ(runTask(provider.buildAuthorizationHeader(config, QStringLiteral("docs"))), QStringLiteral("Bearer tok"));
    // With 306 seconds left the stored token is still used as it is, although a refresh token is
    // at hand.
    save(301 + 5, QStringLiteral("r"));
    EXPECT_EQ(runTask(provider.buildAuthorizationHeader(config, QStringLiteral("docs"))), QStringLiteral("Bearer tok"));
    // Expired five seconds ago with nothing to refresh it, so there is no header at all.
    save(-5, std::nullopt);
    EXPECT_EQ(runTask(provider.buildAuthorizationHeader(config, QStringLiteral("docs"))), std::nullopt);
    // Inside the window with a refresh token whose refresh fails: the stored token is used.
    config.url = QStringLiteral("http://127.0.0.1:9/mcp");
    // Has to come after the change of URL. A token still bound to the old address would not match
    // on reading, and the result would be no header instead of the stored token.
    save(100, QStringLiteral("r"));
    EXPECT_EQ(runTask(provider.buildAuthorizationHeader(config, QStringLiteral("docs"))), QStringLiteral("Bearer tok"));
    runTask(provider.clearToken(QStringLiteral("docs")));
    EXPECT_TRUE(backend->entries.isEmpty());
}

/// A loopback authorization server that hands out `accessToken` for every refresh and counts
/// the refreshes asked of it.
class RefreshingAuthServer {
public:
    RefreshingAuthServer() {
        // No port is given, so the system picks a free one, and origin() reads it back. Tests
        // build their addresses from origin() for that reason.
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this] {
            // One newConnection signal can stand for several waiting connections, so the loop
            // takes them until none is left.
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                tl::test::readHttpRequests(socket, [this, socket](const tl::test::HttpWireMessage &request) {
                    QByteArray body;
                    // Whatever is not a POST to /token gets the metadata document, whose endpoints
                    // point back to this same server. The metadata address in the test therefore
                    // needs no route of its own.
                    if (request.method == "POST" && request.target.startsWith("/token")) {
                        ++refreshes;
                        body = R"({"access_token": "fresh", "token_type": "Bearer", "expires_in": 3600})";
                    } else {
                        // A single arg() call fills both places marked %1.
                        body = QStringLiteral(R"({"authorization_endpoint": "%1/authorize", "token_endpoint": "%1/token"})")
                                   .arg(origin())
                                   .toUtf8();
                    }
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                  QByteArray::number(body.size()) + "\r\n\r\n" + body);
                    // Bytes still waiting to be written go out before the connection closes, so
                    // the answer is not cut off.
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
    QTcpServer server;
    int refreshes = 0;
};

TEST(McpOAuthTest, CallersWaitingForOneRefreshAllGetTheNewToken) {
    RefreshingAuthServer auth;
    McpOAuthProvider provider(std::make_shared<InMemoryTokenBackend>(), [](const QString &) {});
    McpServerConfig config;
    config.transport = McpTransport::http;
    config.url = auth.origin() + QStringLiteral("/mcp");
    config.oauth = McpOAuthConfig{};
    config.oauth->clientId = QStringLiteral("client-1");
    // Names the metadata document directly, so the provider is pointed at this server without
    // having to discover it.
    config.oauth->authServerMetadataUrl = auth.origin() + QStringLiteral("/.well-known/oauth-authorization-server");
    McpOAuthToken expiring;
    expiring.accessToken = QStringLiteral("stale");
    expiring.refreshToken = QStringLiteral("r");
    // With 60 seconds left and a refresh token present, the stored token is due for a refresh, so
    // "stale" should reach no caller.
    expiring.expiresAt = QDateTime::currentDateTime().addSecs(60);
    runTask(provider.store().saveToken(QStringLiteral("docs"), *config.url, expiring));
    // Three requests start before the refresh answers: one refresh serves them all.
    std::vector<QCoro::Task<std::optional<QString>>> headers;
    // The tasks start running as they are created. The server lives on this same thread and can
    // answer only when runTask below runs the event loop, so all three callers are waiting by
    // then.
    for (int caller = 0; caller < 3; ++caller) headers.push_back(provider.buildAuthorizationHeader(config, QStringLiteral("docs")));
    for (int caller = 0; caller < 3; ++caller)
        EXPECT_EQ(runTask(std::move(headers[caller])), QStringLiteral("Bearer fresh")) << "caller " << caller;
    // The three equal headers alone would also come out of three separate refreshes; this count
    // shows that the callers shared one.
    EXPECT_EQ(auth.refreshes, 1);
}

// The URL is taken by value, so the coroutine frame holds its own copy while the request is under
// way. The network manager is only pointed to and must outlive the task.
QCoro::Task<OAuthHttpResponse> fetchCallback(QNetworkAccessManager *nam, QUrl url) {
    auto fetching = oauthHttpRequest(*nam, "GET", url, {}, {});
    co_return co_await fetching;
}

TEST(McpOAuthTest, CallbackServerDeliversTheFirstResultOnly) {
    auto server = OAuthCallbackServer::bind();
    const QUrl redirect = server->redirectUri();
    EXPECT_EQ(redirect.host(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(redirect.path(), QStringLiteral("/oauth/callback"));
    QNetworkAccessManager nam;
    QUrl icon = redirect;
    icon.setPath(QStringLiteral("/favicon.ico"));
    // A request for another path, such as a browser's icon lookup, gets 404 and must not count as
    // the callback: the result checked below is still the one sent after it.
    EXPECT_EQ(runTask(fetchCallback(&nam, icon)).status, 404);
    QUrl first = redirect;
    // The description decodes to "<b>no</b> thanks". The page has to show it escaped, as
    // &lt;b&gt;, because it comes from the request, while the result handed to the program keeps
    // the decoded text.
    first.setQuery(QStringLiteral("error=access_denied&error_description=%3Cb%3Eno%3C%2Fb%3E+thanks&state=S"));
    const OAuthHttpResponse page = runTask(fetchCallback(&nam, first));
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.contains("Authorization failed</h2><p>access_denied: &lt;b&gt;no&lt;/b&gt; thanks</p>")) << page.body.toStdString();
    QUrl second = redirect;
    second.setQuery(QStringLiteral("code=c2&state=S"));
    // The second callback still gets a normal page for its own query, but its code c2 is not
    // delivered.
    EXPECT_TRUE(runTask(fetchCallback(&nam, second)).body.contains("Authorization complete"));
    // Waiting starts only after both callbacks have arrived, so the server must hold on to the
    // first result until someone asks for it.
    const OAuthCallbackResult result = runTask(server->waitForResult());
    EXPECT_EQ(result.error, QStringLiteral("access_denied"));
    EXPECT_EQ(result.errorDescription, QStringLiteral("<b>no</b> thanks"));
    EXPECT_FALSE(result.code.has_value());
    server->close();
    auto quiet = OAuthCallbackServer::bind();
    try {
        // Nobody calls this second server, so the wait must end with a time-out error after 50 ms
        // and not hang or return an empty result.
        runTask(quiet->waitForResult(std::chrono::milliseconds(50)));
        ADD_FAILURE() << "no time-out";
    } catch (const McpTimeoutError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("OAuth callback timed out"));
    }
}

}  // namespace

}  // namespace TL_UNITY_ID
