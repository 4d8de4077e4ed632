#pragma once
// Calls to the backend's built-in models go through the backend's model proxy: the provider
// request body travels inside the proxy's envelope, authenticated with the signed-in user's
// session; the provider key stays on the backend. The proxy answers with the provider's own
// answer (a JSON object, or the provider's event stream).
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>

#include "models/ai_model.h"
#include "services/api/llm_http.h"
#include "utils/abort_signal.h"
#include "utils/json.h"

namespace tl {

/// The signed-in session as the proxy needs it, from the backend client's authentication.
struct ProxySession {
    enum class State {
        signedIn,            // accessToken holds the session's token
        signedOut,           // no session
        refreshUnreachable,  // an expired session could not be refreshed: the service was not reachable
        refreshRejected,     // any other authentication failure (revoked or invalid session)
    };
    State state = State::signedOut;
    QString accessToken;
};

/// The backend's authentication, seen from the model proxy client.
class ProxySessionSource {
public:
    virtual ~ProxySessionSource() = default;
    /// The current session, an expired one refreshed first. Errors other than authentication
    /// failures may be thrown and reach the caller unchanged.
    virtual QCoro::Task<ProxySession> currentSession() = 0;
};

class EdgeFunctionLlmClient {
public:
    /// `builtinModelId` is the catalogue id ("builtin:<name>"); `backendUrl` the base URL of
    /// the backend project.
    EdgeFunctionLlmClient(const QString &builtinModelId, QString authStyle, std::shared_ptr<ProxySessionSource> backend,
                          QString backendUrl, LlmTimeouts timeouts = {});

    /// How the proxy presents the provider key: "x-api-key" for the Messages API, else "bearer".
    static QString authStyleFor(AiModelProtocol protocol);

    const QString &modelId() const { return _modelId; }
    const QString &authStyle() const { return _authStyle; }
    const QString &backendUrl() const { return _backendUrl; }
    void setTimeouts(LlmTimeouts timeouts) { _timeouts = timeouts; }

    /// backendUrl + "/functions/v1/llm-proxy".
    QString functionUrl() const;

    /// A plain call: the provider's answer object. No retry.
    QCoro::Task<Json> chatCompletion(Json body, QString providerUrl, std::optional<QString> sessionId,
                                     AbortSignalPtr signal, std::optional<std::chrono::milliseconds> timeout,
                                     std::optional<QString> usageKind);
    /// A streaming call: the reply with a 2xx status whose body is the provider's event stream.
    /// Two attempts with the same request id; 408/429/5xx and network failures before the request
    /// was sent are retried once. A failure after the request may have reached the proxy ends the
    /// call with the network-failure error, which the calling client does not retry.
    QCoro::Task<ReplyPtr> chatCompletionStream(Json body, std::optional<qint64> maxTokens, QString providerUrl,
                                               std::optional<QString> sessionId, AbortSignalPtr signal,
                                               std::optional<QString> usageKind);

    void close() { _http.close(); }

private:
    /// The envelope: model_id, provider_url, auth_style, body, a new request_id, then session_id
    /// and usage_kind when given.
    Json _proxyBody(const Json &body, const QString &providerUrl, const std::optional<QString> &sessionId,
                    const std::optional<QString> &usageKind) const;
    /// "Authorization" with the session's token and "Content-Type". Signed out: StateError
    /// "Not authenticated"; refresh failures: LlmHttpException with status 0 and a Chinese text.
    QCoro::Task<HttpHeaders> _proxyHeaders();
    /// The proxy's {"error": text}, else the body cut to 400 characters and "…".
    static QString _extractEdgeFunctionError(const QString &body);
    static bool _isRetryableNetworkError(const std::exception_ptr &error);
    /// Whether a failed attempt's request may have reached the proxy (a time-out, a connection
    /// lost after it was open): such a call is not resent, as the proxy may be running it.
    static bool _mayHaveReachedProxy(const std::exception_ptr &error);

    QString _modelId;
    QString _authStyle;
    std::shared_ptr<ProxySessionSource> _backend;
    QString _backendUrl;
    LlmTimeouts _timeouts;
    LlmHttpClient _http;
};

}  // namespace tl
