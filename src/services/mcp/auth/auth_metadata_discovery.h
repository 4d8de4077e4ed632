#pragma once
// Finding a remote MCP server's authorization server: its protected-resource document names
// one (else the server stands for itself), whose metadata document gives the endpoints.
// Nothing is cached: every call discovers afresh.
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "utils/errors.h"
#include "utils/json.h"

class QNetworkAccessManager;

namespace tl {

/// A malformed metadata or token document.
class McpOAuthFormatError : public TlError {
public:
    using TlError::TlError;
};

struct AuthServerMetadata {
    QUrl authorizationEndpoint;
    QUrl tokenEndpoint;
    std::optional<QUrl> registrationEndpoint;
    /// Throws McpOAuthFormatError when either required endpoint is missing or unusable.
    static AuthServerMetadata fromJson(const Json &json);
};

class AuthMetadataDiscovery {
public:
    AuthMetadataDiscovery();
    ~AuthMetadataDiscovery();

    /// The explicit document when given; else the authorization server's document (with the
    /// root document after a 404 of the path-suffixed one).
    QCoro::Task<AuthServerMetadata> discover(std::optional<QUrl> explicitMetadata, QUrl server);
    /// The first authorization server the protected-resource document names. A document that
    /// names no resource gives no answer; one that names another resource than `server` fails
    /// (its authorization server is not this server's). Every other failure gives no answer.
    QCoro::Task<std::optional<QUrl>> discoverAuthorizationServer(QUrl server);
    static QUrl wellKnownFor(const QUrl &base, const QString &name);

private:
    QCoro::Task<AuthServerMetadata> _fetch(QUrl url);
    std::unique_ptr<QNetworkAccessManager> _nam;
};

/// Whether two URLs name the same protected resource (default ports, a trailing slash, user
/// information and fragments aside).
bool mcpSameResource(const QUrl &a, const QUrl &b);

/// Whether the URL is a loopback address (127.0.0.0/8, ::1 or "localhost").
bool mcpIsLoopbackUrl(const QUrl &url);

}  // namespace tl
