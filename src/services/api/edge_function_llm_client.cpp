/*
 * Wraps a model request in a JSON envelope and posts it to the backend's proxy function, either as
 * a plain call that returns the parsed answer or as a stream whose open reply goes to the caller.
 * Both paths build the envelope first, then ask the session source for a token, then send. The
 * plain path counts all of this against one time limit and is not repeated. The streaming path may
 * try twice, and two static classifiers decide from the caught exception whether a second attempt
 * is allowed.
 */
#include "services/api/edge_function_llm_client.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QUuid>

#include <qcoro/qcorotimer.h>

#include "services/api/llm_exceptions.h"
#include "services/api/sse_stream_guard.h"
#include "services/api/streaming_call.h"
#include "utils/errors.h"

namespace tl {

using std::chrono::milliseconds;

// The id loses the eight characters of "builtin:" when it starts with them, so "builtin:abc" is
// sent as "abc"; an id without the prefix is kept whole.
EdgeFunctionLlmClient::EdgeFunctionLlmClient(const QString &builtinModelId, QString authStyle,
                                             std::shared_ptr<ProxySessionSource> backend, QString backendUrl,
                                             LlmTimeouts timeouts)
    : _modelId(builtinModelId.startsWith(QLatin1String("builtin:")) ? builtinModelId.mid(8) : builtinModelId),
      _authStyle(std::move(authStyle)),
      _backend(std::move(backend)),
      _backendUrl(std::move(backendUrl)),
      _timeouts(timeouts) {}

// A protocol value added to the enum later gets "bearer" unless it is named here.
QString EdgeFunctionLlmClient::authStyleFor(AiModelProtocol protocol) {
    return protocol == AiModelProtocol::varavavav ? QStringLiteral("x-api-key") : QStringLiteral("bearer");
}

// The two parts are joined as they are, so the base URL has to come without a trailing slash.
QString EdgeFunctionLlmClient::functionUrl() const { return _backendUrl + QStringLiteral("/functions/v1/llm-proxy"); }

Json EdgeFunctionLlmClient::_proxyBody(const Json &body, const QString &providerUrl, const std::optional<QString> &sessionId,
                                       const std::optional<QString> &usageKind) const {
    Json envelope = Json::object();
    envelope["model_id"] = _modelId;
    envelope["provider_url"] = providerUrl;
    envelope["auth_style"] = _authStyle;
    envelope["body"] = body;
    // The id is new on each call of this function, so attempts that should share it must share one
    // built envelope.
    envelope["request_id"] = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Absent values leave their key out of the envelope instead of sending null.
    if (sessionId) envelope["session_id"] = *sessionId;
    if (usageKind) envelope["usage_kind"] = *usageKind;
    return envelope;
}

// Turns the session state into headers or an exception. None of the exceptions thrown here counts
// as having reached the proxy, and their texts hold no retry phrase, so a session failure ends a
// streaming call at its first attempt.
QCoro::Task<HttpHeaders> EdgeFunctionLlmClient::_proxyHeaders() {
    if (!_backend) throw StateError(QStringLiteral("Not authenticated"));
    const ProxySession session = co_await _backend->currentSession();
    switch (session.state) {
    case ProxySession::State::signedIn:
        co_return HttpHeaders{{"Authorization", "Bearer " + session.accessToken.toUtf8()},
                              {"Content-Type", "application/json"}};
    case ProxySession::State::signedOut:
        throw StateError(QStringLiteral("Not authenticated"));
    case ProxySession::State::refreshUnreachable:
        throw LlmHttpException(0, QStringLiteral("登录凭证刷新失败，网络或服务异常，请稍后重试。"));
    case ProxySession::State::refreshRejected:
        break;
    }
    throw LlmHttpException(0, QStringLiteral("登录凭证已失效，请重新登录。"));
}

// The parameters are taken by value because they live in the coroutine's frame; references could
// dangle once the call suspends.
QCoro::Task<Json> EdgeFunctionLlmClient::chatCompletion(Json body, QString providerUrl, std::optional<QString> sessionId,
                                                        AbortSignalPtr signal, std::optional<milliseconds> timeout,
                                                        std::optional<QString> usageKind) {
    const QByteArray envelope = jsonBytes(_proxyBody(body, providerUrl, sessionId, usageKind));
    QElapsedTimer clock;
    clock.start();
    const HttpHeaders headers = co_await _proxyHeaders();
    std::optional<milliseconds> rest;
    if (timeout) {
        // A slow session refresh uses up the caller's time: with a limit of 30000 ms and 2000 ms
        // spent on the token, the request gets 28000. At zero the call stops here, before anything
        // is posted.
        rest = std::max(milliseconds(0), *timeout - milliseconds(clock.elapsed()));
        if (rest->count() == 0) throw RequestTimeoutError(QStringLiteral("Proxy request timed out after %1 ms").arg(timeout->count()));
    }
    const HttpResult result =
        co_await sendJsonRequest(_http.manager(), QUrl(functionUrl()), envelope, headers, rest, signal.get());
    const QString text = decodeBody(result.body);
    // The status is judged before the body is parsed, so an error page that is not JSON still
    // reports its HTTP status.
    if (result.status < 200 || result.status > 299) throw LlmHttpException(result.status, _extractEdgeFunctionError(text));
    auto decoded = parseJson(result.body);
    if (!decoded || !decoded->is_object()) throw LlmProtocolException(QStringLiteral("Proxy answer is not a JSON object"));
    co_return std::move(*decoded);
}

QCoro::Task<ReplyPtr> EdgeFunctionLlmClient::chatCompletionStream(Json body, std::optional<qint64> maxTokens, QString providerUrl,
                                                                  std::optional<QString> sessionId, AbortSignalPtr signal,
                                                                  std::optional<QString> usageKind) {
    // Works on a copy, in which "stream" and a given token limit replace whatever the caller's
    // body held under those keys.
    Json provider = body;
    provider["stream"] = true;
    if (maxTokens) provider["max_tokens"] = *maxTokens;
    // One envelope for the whole call: every attempt carries the same request id.
    const QByteArray envelope = jsonBytes(_proxyBody(provider, providerUrl, sessionId, usageKind));
    constexpr int maxAttempts = 2;
    for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
        if (signal && signal->aborted()) throw RequestAbortedError();
        // C++ does not allow co_await inside a catch handler, so the exception is kept and judged
        // after the try block, where the pause can be awaited.
        std::exception_ptr failure;
        try {
            // Asked again on each attempt, so the second one carries the token that is current by
            // then.
            const HttpHeaders headers = co_await _proxyHeaders();
            ReplyPtr reply = startPost(_http.manager(), QUrl(functionUrl()), envelope, headers);
            const int status = co_await awaitResponseHead(reply.get(), _timeouts.responseHead, signal.get());
            if (status >= 200 && status <= 299) co_return reply;
            const QString text = decodeBody(co_await readWholeBody(reply.get(), _timeouts.responseHead, signal.get()));
            // A retryable status on the first attempt throws nothing: failure stays null, the
            // three checks below are passed over and the loop goes on to the pause.
            if (!(isRetryableStreamStatus(status) && attempt == 1))
                throw LlmHttpException(status, _extractEdgeFunctionError(text));
        } catch (...) {
            failure = std::current_exception();
        }
        // After an abort the original error goes out unchanged, neither turned into a network
        // failure nor retried.
        if (failure && signal && signal->aborted()) std::rethrow_exception(failure);
        // A call that may have reached the proxy is never sent again, neither here nor by the
        // calling client: the proxy may be running it and billing it already.
        if (failure && _mayHaveReachedProxy(failure)) throw networkFailureException();
        // This test must follow the one above: _isRetryableNetworkError also accepts time-outs and
        // lost connections, which must not be sent twice. An unreachable network on the first
        // attempt gets past both.
        if (failure && (attempt == maxAttempts || !_isRetryableNetworkError(failure))) std::rethrow_exception(failure);
        // Only the first attempt gets here, so the pause is 400 ms. The signal is not watched
        // meanwhile; an abort during the pause is seen at the top of the next pass.
        co_await QCoro::sleepFor(milliseconds(400 * attempt));
    }
    throw StateError(QStringLiteral("unreachable"));
}

// Only a string under "error" is used; an object there, or a body that is not JSON, is shown as
// cut raw text.
QString EdgeFunctionLlmClient::_extractEdgeFunctionError(const QString &body) {
    if (auto decoded = parseJson(body); decoded && decoded->is_object()) {
        auto e = decoded->find("error");
        if (e != decoded->end() && e->is_string()) return fromStd(e->get<std::string>());
    }
    return cutErrorBody(body);
}

// Rethrows the error to sort it by type. An unclassified failure (Kind::other) counts as having
// reached the proxy, which rules out a second, possibly billed, run.
bool EdgeFunctionLlmClient::_mayHaveReachedProxy(const std::exception_ptr &error) {
    using Kind = HttpRequestError::Kind;
    try {
        std::rethrow_exception(error);
    } catch (const RequestTimeoutError &) {
        return true;  // the request went out; only its answer was late
    } catch (const HttpRequestError &e) {
        // Before the request was written: no name, no connection, no network, no TLS session.
        return !(e.kind() == Kind::hostLookup || e.kind() == Kind::connectionRefused || e.kind() == Kind::networkUnreachable ||
                 e.kind() == Kind::tls);
    } catch (...) {
    }
    return false;  // the proxy's own answers (statuses), session failures and aborts
}

bool EdgeFunctionLlmClient::_isRetryableNetworkError(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const RequestTimeoutError &) {
        return true;
    } catch (...) {
    }
    // Matching is on lower-cased text, so the phrases must be lower case and agree with the
    // wording in throwRequestFailure.
    const QString t = errorText(error).toLower();
    for (const char *phrase : {"connection closed", "connection reset", "timed out", "network is unreachable"})
        if (t.contains(QLatin1String(phrase))) return true;
    return false;
}

}  // namespace tl
