/*
 * Tests a custom model's endpoint by sending it one tiny chat request and turns the outcome into a
 * verdict. validateModel rejects blank fields first, then looks in a process-wide set of
 * configurations that already passed, and only then sends the request through the client that fits
 * the protocol. A failure is caught and worded by _handleValidationError, which relies on the
 * helpers above it to tell HTTP errors, connection errors and provider error bodies apart.
 */
#include "services/api/model_validator.h"

#include <QSet>

#include "services/api/llm_exceptions.h"
#include "services/api/open_ai_client.h"
#include "services/api/varavavav_chat_client.h"

namespace tl {
namespace {

constexpr std::chrono::seconds kValidationTimeout{15};

// The set is created on first use and shared by every later call. It holds the cache keys of
// configurations that passed.
QSet<QString> &validModelCache() {
    static QSet<QString> cache;
    return cache;
}

// Rethrowing is how the type behind an exception_ptr is examined. An HTTP exception with status 0
// counts as a connection error at once; everything else is judged by its text.
bool isConnectionError(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const LlmHttpException &e) {
        if (e.statusCode() == 0) return true;
    } catch (...) {
    }
    const QString text = errorText(error);
    for (const char *marker : {"SocketException", "ClientException", "HandshakeException", "TimeoutException",
                               "Connection reset", "Connection refused", "timed out"}) {
        if (text.contains(QLatin1String(marker))) return true;
    }
    return false;
}

// Copies the HTTP exception into the caller's holder, because the caught object may be gone once
// the handler ends. The returned pointer is valid as long as the holder is; it is null for other
// exception types.
const LlmHttpException *asHttp(const std::exception_ptr &error, std::optional<LlmHttpException> &holder) {
    try {
        std::rethrow_exception(error);
    } catch (const LlmHttpException &e) {
        holder = e;
        return &*holder;
    } catch (...) {
    }
    return nullptr;
}

/// The provider's "error" object from the exception's message, when it is one.
std::optional<Json> apiErrorBody(const LlmHttpException *http) {
    if (!http) return std::nullopt;
    // A message that is not JSON becomes a null value here and is turned away by the object test.
    const Json body = parseJson(http->bareMessage()).value_or(Json());
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find("error");
    if (it == body.end() || !it->is_object()) return std::nullopt;
    return std::optional<Json>(std::in_place, *it);
}

// Prefers the provider's own "message" text. When that is missing, empty or not a string, the
// exception's whole message is used, and for a non-HTTP error its general text.
QString apiErrorMessage(const LlmHttpException *http, const std::exception_ptr &error) {
    if (!http) return errorText(error);
    if (const auto body = apiErrorBody(http)) {
        const auto it = body->find("message");
        if (it != body->end() && it->is_string() && !it->get<std::string>().empty()) return fromStd(it->get<std::string>());
    }
    return http->bareMessage();
}

/// protocol "|" base URL "|" model "|" API key, untrimmed.
QString _validationCacheKey(const AiSubModel &sub) {
    // All four values take part, so changing any one of them leads to a new test request.
    return dbValue(sub.protocol) + QLatin1Char('|') + sub.baseUrl + QLatin1Char('|') + sub.model + QLatin1Char('|') + sub.apiKey;
}

/// The message for a failed test call (first match wins).
QString _handleValidationError(const std::exception_ptr &error, const QString &name) {
    std::optional<LlmHttpException> holder;
    const LlmHttpException *http = asHttp(error, holder);
    const QString notFound = QStringLiteral("Model '") + name + QStringLiteral("' not found");
    // A 404 is settled before the connection test, so no wording in the error text can turn it
    // into a network error.
    if (http && http->statusCode() == 404) return notFound;
    const bool connection = isConnectionError(error);
    if (http || connection) {
        if (http && http->statusCode() == 401) return QStringLiteral("Authentication failed. Please check your API credentials.");
        if (connection) return QStringLiteral("Network error. Please check your internet connection.");
        if (const auto body = apiErrorBody(http)) {
            const auto message = body->find("message");
            // Some providers report an unknown model in the body under another status: {"error":
            // {"type": "not_found_error", "message": "model: abc"}} gives the same verdict as a
            // 404.
            if (jsonString(*body, "type") == QLatin1String("not_found_error") && message != body->end() &&
                message->is_string() && fromStd(message->get<std::string>()).contains(QLatin1String("model:")))
                return notFound;
        }
        // Connection errors have returned above, so http is not null here.
        return QStringLiteral("API error: ") + apiErrorMessage(http, error);
    }
    return QStringLiteral("Unable to validate model: ") + errorText(error);
}

}  // namespace

void resetModelValidationCacheForTesting() { validModelCache().clear(); }

QCoro::Task<ModelValidationResult> validateModel(AiSubModel sub) {
    // The trimmed name serves the empty check and the messages; the request and the cache key use
    // the values as given.
    const QString name = sub.model.trimmed();
    if (name.isEmpty()) co_return ModelValidationResult{false, QStringLiteral("Model name cannot be empty")};
    if (sub.baseUrl.trimmed().isEmpty()) co_return ModelValidationResult{false, QStringLiteral("Base URL cannot be empty")};
    if (sub.apiKey.trimmed().isEmpty()) co_return ModelValidationResult{false, QStringLiteral("API key cannot be empty")};
    const QString key = _validationCacheKey(sub);
    if (validModelCache().contains(key)) co_return ModelValidationResult{true, std::nullopt};

    std::exception_ptr failure;
    try {
        ChatCallOptions options;
        options.maxTokens = 1;
        options.timeout = kValidationTimeout;
        if (sub.protocol == AiModelProtocol::varavavav) {
            VaravavavChatClient client(sub);
            VaravavavPack pack;
            pack.messages = Json::array(
                {Json{{"role", "user"},
                      {"content", Json::array({Json{{"type", "text"}, {"text", "Hi"}, {"cache_control", Json{{"type", "ephemeral"}}}}})}}});
            auto call = client.chatCompletion(pack, options);
            co_await std::move(call);
            client.close();
        } else {
            LlmProviderConfig config;
            config.baseUrl = sub.baseUrl;
            config.apiKey = sub.apiKey;
            config.model = sub.model;
            config.temperature = 0.3;
            // Built without a proxy or sub-model, so the request goes straight to the given base
            // URL with the given key, and no cost is booked.
            OpenAiClient client(config);
            auto call = client.chatCompletionRaw(Json::array({Json{{"role", "user"}, {"content", "Hi"}}}), options);
            // The answer must also parse: a 200 response without a choices list throws and counts
            // as a failure.
            co_await std::move(call);
            client.close();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return ModelValidationResult{false, _handleValidationError(failure, name)};
    // Failures are not remembered, so a rejected configuration is tested again on the next call.
    validModelCache().insert(key);
    co_return ModelValidationResult{true, std::nullopt};
}

}  // namespace tl
