/*
 * Works out which authorization endpoints belong to an MCP server by fetching well-known JSON
 * documents over HTTP. discover() uses an explicit document if it gets one; otherwise it asks
 * discoverAuthorizationServer() for the issuer, falls back to the server itself, and hands the
 * resulting URL to _fetch(), which parses through AuthServerMetadata::fromJson(). Failures take
 * two forms: an empty optional lets discovery go on with the fallback, while an exception ends it.
 * The URL helpers at the top keep the comparisons and the well-known paths consistent.
 */
#include "services/mcp/auth/auth_metadata_discovery.h"

#include <QHostAddress>
#include <QNetworkAccessManager>

#include "services/mcp/auth/oauth_http.h"

namespace tl {

namespace {

McpHeaderList mcpAuthMetadataHeaders() {
    return {{QStringLiteral("Accept"), QStringLiteral("application/json")},
            {QStringLiteral("MCP-Protocol-Version"), QStringLiteral("2025-06-18")}};
}

/// A text member that parses as an absolute URI; none for empty or unusable texts. A member of
/// another JSON kind (null aside) is a format error when `strict`.
std::optional<QUrl> mcpAuthMetadataUri(const Json &json, const char *key, bool strict) {
    // An absent or null member gives none even when strict, so fromJson has to test for the empty
    // result itself; strict only adds the throw for a member of the wrong kind.
    const auto it = json.find(key);
    if (it == json.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        if (strict) throw McpOAuthFormatError(QStringLiteral("OAuth metadata missing authorization_endpoint or token_endpoint"));
        return std::nullopt;
    }
    const QString text = fromStd(it->get<std::string>());
    if (text.isEmpty()) return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    // QUrl accepts relative references as valid, so the empty scheme is what rules out a text such
    // as "/token".
    if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
    return url;
}

QUrl mcpAuthOriginOf(const QUrl &base) {
    QUrl origin;
    origin.setScheme(base.scheme());
    origin.setHost(base.host());
    const int port = base.port();
    // A port that merely repeats the scheme's default is dropped, so https with 443 and https with
    // no port give equal origins, while https with 8443 keeps its port. User information, path and
    // query are not carried over.
    const int defaultPort = base.scheme() == QLatin1String("https") ? 443 : base.scheme() == QLatin1String("http") ? 80 : -1;
    if (port != -1 && port != defaultPort) origin.setPort(port);
    return origin;
}

}  // namespace

bool mcpSameResource(const QUrl &a, const QUrl &b) {
    const auto form = [](const QUrl &u) {
        QUrl n = u.adjusted(QUrl::RemoveFragment | QUrl::RemoveUserInfo | QUrl::StripTrailingSlash | QUrl::NormalizePathSegments);
        const int defaultPort = n.scheme() == QLatin1String("https") ? 443 : n.scheme() == QLatin1String("http") ? 80 : -1;
        // For schemes other than http and https the default is -1, the value QUrl uses for "no
        // port", so the step changes nothing there.
        if (n.port() == defaultPort) n.setPort(-1);
        // An empty path and "/" must compare equal, and stripping the trailing slash does not
        // settle that for the root.
        if (n.path().isEmpty()) n.setPath(QStringLiteral("/"));
        return n;
    };
    return a.isValid() && !a.scheme().isEmpty() && form(a) == form(b);
}

bool mcpIsLoopbackUrl(const QUrl &url) {
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    // QHostAddress parses address literals and does no name lookup, so a DNS name that resolves to
    // this machine does not count as loopback; "localhost" is matched by text above.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

AuthServerMetadata AuthServerMetadata::fromJson(const Json &json) {
    const auto authorization = mcpAuthMetadataUri(json, "authorization_endpoint", true);
    const auto token = mcpAuthMetadataUri(json, "token_endpoint", true);
    if (!authorization || !token)
        throw McpOAuthFormatError(QStringLiteral("OAuth metadata missing authorization_endpoint or token_endpoint"));
    AuthServerMetadata metadata;
    metadata.authorizationEndpoint = *authorization;
    metadata.tokenEndpoint = *token;
    const auto registration = json.find("registration_endpoint");
    // The alternative key is read when the standard one is absent or null. A standard key that is
    // present but unusable yields no registration endpoint and does not fall through to the other.
    if (registration == json.end() || registration->is_null())
        metadata.registrationEndpoint = mcpAuthMetadataUri(json, "dynamic_registration_endpoint", false);
    else
        metadata.registrationEndpoint = mcpAuthMetadataUri(json, "registration_endpoint", false);
    return metadata;
}

AuthMetadataDiscovery::AuthMetadataDiscovery() : _nam(std::make_unique<QNetworkAccessManager>()) {}
// Defined here because the header only forward-declares QNetworkAccessManager, and unique_ptr
// needs the complete type to delete it.
AuthMetadataDiscovery::~AuthMetadataDiscovery() = default;

QUrl AuthMetadataDiscovery::wellKnownFor(const QUrl &base, const QString &name) {
    QUrl result = mcpAuthOriginOf(base);
    QString suffix = base.path();
    if (suffix.isEmpty() || suffix == QLatin1String("/")) suffix.clear();
    else if (!suffix.startsWith(QLatin1Char('/'))) suffix.prepend(QLatin1Char('/'));
    // The well-known part goes between the origin and the original path: base path "/mcp" with
    // name "oauth-protected-resource" gives "/.well-known/oauth-protected-resource/mcp", and a
    // bare "/" adds no suffix.
    result.setPath(QStringLiteral("/.well-known/") + name + suffix);
    return result;
}

QCoro::Task<std::optional<QUrl>> AuthMetadataDiscovery::discoverAuthorizationServer(QUrl server) {
    // The document names the resource it describes; one that describes another resource must not
    // send this server's sign-in (and its tokens) to that resource's authorization server.
    std::optional<QString> claimed;
    std::optional<QUrl> answer;
    try {
        auto fetching = oauthHttpRequest(*_nam, "GET", wellKnownFor(server, QStringLiteral("oauth-protected-resource")),
                                         mcpAuthMetadataHeaders(), {});
        const OAuthHttpResponse response = co_await fetching;
        if (response.status >= 400) co_return std::nullopt;
        const auto json = parseJson(response.body);
        if (!json || !json->is_object()) co_return std::nullopt;
        if (const auto resource = json->find("resource"); resource != json->end() && resource->is_string())
            claimed = fromStd(resource->get<std::string>());
        const auto servers = json->find("authorization_servers");
        // Just the first entry is considered; if it is not a string, later entries are not tried.
        if (servers == json->end() || !servers->is_array() || servers->empty() || !(*servers)[0].is_string())
            co_return std::nullopt;
        const QUrl url(fromStd((*servers)[0].get<std::string>()), QUrl::StrictMode);
        if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) co_return std::nullopt;
        answer = url;
    } catch (...) {
        co_return std::nullopt;
    }
    if (!claimed) co_return std::nullopt;  // a document that names no resource is not used
    // This check stands after the try block on purpose: inside it, the catch-all would turn the
    // mismatch into "no answer", and discover() would carry on with the server as its own issuer.
    if (!mcpSameResource(QUrl(*claimed), server))
        throw StateError(QStringLiteral("OAuth protected-resource metadata is for ") + *claimed + QStringLiteral(", not for ") +
                         server.toString());
    co_return answer;
}

QCoro::Task<AuthServerMetadata> AuthMetadataDiscovery::_fetch(QUrl url) {
    auto fetching = oauthHttpRequest(*_nam, "GET", url, mcpAuthMetadataHeaders(), {});
    const OAuthHttpResponse response = co_await fetching;
    // discover() recognises a 404 by the start of this message, status in brackets included, so
    // the wording here and the prefix tested there must change together.
    if (response.status > 399)
        throw StateError(QStringLiteral("OAuth metadata discovery failed (%1) at ").arg(response.status) + url.toString());
    const auto json = parseJson(response.body);
    if (!json || !json->is_object()) throw McpOAuthFormatError(QStringLiteral("OAuth metadata response must be JSON object"));
    co_return AuthServerMetadata::fromJson(*json);
}

QCoro::Task<AuthServerMetadata> AuthMetadataDiscovery::discover(std::optional<QUrl> explicitMetadata, QUrl server) {
    if (explicitMetadata) {
        auto fetching = _fetch(*explicitMetadata);
        co_return co_await fetching;
    }
    // Awaited outside the try below, so a resource mismatch reaches the caller directly.
    auto asking = discoverAuthorizationServer(server);
    const std::optional<QUrl> found = co_await asking;
    const QUrl authServer = found.value_or(server);
    const QUrl suffixed = wellKnownFor(authServer, QStringLiteral("oauth-authorization-server"));
    try {
        auto fetching = _fetch(suffixed);
        co_return co_await fetching;
    } catch (const StateError &error) {
        if (!error.message().startsWith(QStringLiteral("OAuth metadata discovery failed (404)"))) throw;
        QUrl root = mcpAuthOriginOf(authServer);
        root.setPath(QStringLiteral("/.well-known/oauth-authorization-server"));
        // When the issuer has no path, the suffixed and root addresses are the same, and a second
        // request would only repeat the 404.
        if (root == suffixed) throw;
    }
    // The retry sits after the handler because co_await is not allowed inside a catch block. For
    // an issuer path "/tenant" the first request went to
    // "/.well-known/oauth-authorization-server/tenant", and this one omits "/tenant".
    QUrl root = mcpAuthOriginOf(authServer);
    root.setPath(QStringLiteral("/.well-known/oauth-authorization-server"));
    auto fetchingRoot = _fetch(root);
    co_return co_await fetchingRoot;
}

}  // namespace tl
