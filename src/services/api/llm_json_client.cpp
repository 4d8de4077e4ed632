/*
 * Turns a chat model's free-text answer into one JSON object and asks again when the answer holds
 * none. completeJson checks the sub-model, settles temperature and token limit, and picks one of
 * two paths by protocol. Both paths add a strict format demand to the system prompt, build a
 * client for this one call, close it on every way out and pass the answers through extractJson.
 * The first path repeats one unchanged request, the second makes at most three attempts that
 * change the request. A failure after an abort, or an oversized answer, ends either path at once
 * with its original exception.
 */
#include "services/api/llm_json_client.h"

#include "services/api/chat_call_options.h"
#include "services/api/edge_function_llm_client.h"
#include "services/api/llm_exceptions.h"
#include "services/api/open_ai_client.h"
#include "services/api/varavavav_chat_client.h"
#include "utils/ecma_regex.h"
#include "utils/text.h"

namespace tl {
namespace {

const QString kVaravavavFormat = QStringLiteral(
    "\n\n# Output format (STRICT)\nYour ENTIRE response MUST be a single valid JSON object. Do NOT wrap it in markdown code "
    "fences. Do NOT include any prose, comments, or trailing text. The first character must be `{` and the last character "
    "must be `}`.");
const QString kOpenAiFormat = QStringLiteral(
    "\n\n# Output format (STRICT)\nReturn ONLY a single valid JSON object. No markdown code fences. No comments. No trailing "
    "text. The response MUST start with `{` and end with `}`.");

// Arrays, numbers and strings are valid JSON too, so a successful parse is not enough: only an
// object passes.
std::optional<Json> asObject(const QString &text) {
    auto j = parseJson(text);
    if (j && j->is_object()) return j;
    return std::nullopt;
}

// An answer cut off as too large would be as large again: asking once more only repeats the
// download.
bool isTooLarge(const std::exception_ptr &failure) {
    try {
        // The type behind an exception_ptr can only be seen by throwing it again. The pointer must
        // not be null here, so the callers test it first.
        std::rethrow_exception(failure);
    } catch (const LlmResponseTooLargeException &) {
        return true;
    } catch (...) {
        return false;
    }
}

// Closes the client on every way out of a call.
template <typename Client>
struct ClosingGuard {
    // A reference, so the client must be declared before the guard: locals are destroyed in
    // reverse order, and close() then runs on a client that still exists.
    Client &client;
    ~ClosingGuard() { client.close(); }
};

}  // namespace

LlmJsonClient::LlmJsonClient(AiSubModel subModel, double temperature, qint64 maxTokens,
                             std::shared_ptr<EdgeFunctionLlmClient> proxy)
    : _subModel(std::move(subModel)), _temperature(temperature), _maxTokens(maxTokens), _proxy(std::move(proxy)) {}

// Goes from the strictest reading to the loosest, so that a well-formed answer with braces or
// fences inside its strings is taken whole before a looser step could cut it.
std::optional<Json> LlmJsonClient::extractJson(const QString &input) {
    const QString text = input.trimmed();
    if (text.isEmpty()) return std::nullopt;
    if (auto whole = asObject(text)) return whole;
    // The json tag is optional, and the lazy capture stops at the next closing fence. Only the
    // first fenced block is tried; when it holds no object, the brace span below still gets its
    // turn.
    static const EcmaRegex fence(QStringLiteral("```(?:json)?\\s*([\\s\\S]*?)\\s*```"), EcmaRegexFlags{false, true, false});
    const auto match = fence.match(text);
    if (match.hasMatch()) {
        if (auto fenced = asObject(match.captured(1))) return fenced;
    }
    // For the text Here: {"a":1} ok, first is 6 and last is 12, so mid takes 7 characters. An
    // answer of [{"a":1}] also gets this far, because the whole text parses as an array, and
    // yields its inner object.
    const qsizetype first = text.indexOf(QLatin1Char('{'));
    const qsizetype last = text.lastIndexOf(QLatin1Char('}'));
    if (first >= 0 && last >= 0 && first < last) {
        if (auto span = asObject(text.mid(first, last - first + 1))) return span;
    }
    return std::nullopt;
}

// size() counts UTF-16 units: a text of 120 units passes unchanged, one of 121 is cut and gets the
// ellipsis.
QString LlmJsonClient::snippet(const QString &text) {
    if (text.size() <= 120) return text;
    return cutUtf16(text, 120) + QChar(0x2026);
}

QCoro::Task<Json> LlmJsonClient::completeJson(QString systemPrompt, QString userPrompt, JsonCompletionOptions options) {
    // A built-in sub-model has no key on this side: the proxy holds it.
    const bool usable = _proxy ? (!_subModel.baseUrl.isEmpty() && !_subModel.model.isEmpty()) : _subModel.isUsable();
    // A throw in a coroutine is kept in the task and reaches the caller at its co_await; no client
    // has been built and no request sent by then.
    if (!usable) throw JsonCompletionError(QStringLiteral("请先在设置中配置辅助模型"));
    const double temperature = options.temperature.value_or(_temperature);
    const qint64 maxTokens = options.maxTokens.value_or(_maxTokens);
    if (_subModel.protocol == AiModelProtocol::varavavav)
        co_return co_await _runVaravavav(systemPrompt, userPrompt, options, temperature, maxTokens);
    co_return co_await _runOpenAi(systemPrompt, userPrompt, options, temperature, maxTokens);
}

QCoro::Task<Json> LlmJsonClient::_runVaravavav(QString systemPrompt, QString userPrompt, JsonCompletionOptions options,
                                               double temperature, qint64 maxTokens) {
    VaravavavChatClient client(_subModel, std::nullopt, std::nullopt, _proxy);
    ClosingGuard<VaravavavChatClient> closing{client};
    VaravavavPack pack;
    pack.system = systemPrompt.trimmed() + kVaravavavFormat;
    pack.messages = Json::array({Json{{"role", "user"}, {"content", toStd(userPrompt)}}});
    QString lastError;
    // The first request does not count as a retry: the default of 2 gives attempts 0, 1 and 2, and
    // a value of 0 still sends one request. Attempts follow each other without a pause.
    for (int attempt = 0; attempt <= options.retries; ++attempt) {
        ChatCallOptions call;
        call.temperature = temperature;
        call.maxTokens = maxTokens;
        call.timeout = options.timeout;
        call.signal = options.signal;
        call.cost = options.cost;
        std::exception_ptr failure;
        try {
            const LlmResponse response = co_await client.chatCompletion(pack, call);
            if (auto object = extractJson(response.content)) co_return std::move(*object);
            lastError = QStringLiteral("Varavavav response 无法解析为 JSON");
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // These two cases leave with their own exception type, so a caller can tell them from
            // a JsonCompletionError. Another failure, an HTTP error included, uses up one attempt.
            if ((options.signal && options.signal->aborted()) || isTooLarge(failure)) std::rethrow_exception(failure);
            lastError = errorText(failure);
        }
    }
    // Each unsuccessful attempt overwrites lastError, so the message describes the last one only.
    throw JsonCompletionError(QStringLiteral("AI 返回无法解析为 JSON（已重试仍失败）: ") + lastError);
}

// The number of attempts is fixed here and options.retries is not read. Temperature and token
// limit travel in the client's config instead of the per-call options, so they are the same for
// all attempts.
QCoro::Task<Json> LlmJsonClient::_runOpenAi(QString systemPrompt, QString userPrompt, JsonCompletionOptions options,
                                            double temperature, qint64 maxTokens) {
    LlmProviderConfig config;
    config.baseUrl = _subModel.baseUrl;
    config.apiKey = _proxy ? QString() : _subModel.apiKey;
    config.model = _subModel.model;
    config.temperature = temperature;
    config.maxTokens = maxTokens;
    OpenAiClient client(config, _subModel, _proxy);
    ClosingGuard<OpenAiClient> closing{client};

    const Json system = {{"role", "system"}, {"content", toStd(systemPrompt + kOpenAiFormat)}};
    // The order matters: attempt 3 rewrites the user message by its index, 1.
    const Json messages = Json::array({system, Json{{"role", "user"}, {"content", toStd(userPrompt)}}});
    // Stays unset until an answer arrives, which keeps an empty answer apart from no answer in the
    // error texts.
    std::optional<QString> lastContent;
    bool truncated = false;
    std::optional<QString> lastError;

    auto callOptions = [&](std::optional<QString> responseFormat) {
        ChatCallOptions call;
        call.responseFormat = std::move(responseFormat);
        call.timeout = options.timeout;
        call.signal = options.signal;
        call.cost = options.cost;
        return call;
    };
    auto headText = [&]() { return lastContent ? QStringLiteral(" · head=") + snippet(*lastContent) : QString(); };

    // Attempt 1: ask the server for a JSON object outright.
    {
        std::exception_ptr failure;
        try {
            const LlmResponse response = co_await client.chatCompletionRaw(messages, callOptions(QStringLiteral("json_object")));
            lastContent = response.content;
            truncated = response.finishReason == QLatin1String("length");
            // An object that can be extracted is returned even when the finish reason is "length";
            // truncation only counts once extraction has failed.
            if (auto object = extractJson(response.content)) co_return std::move(*object);
            lastError.reset();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            try {
                // Thrown again so that the handlers can sort it by type. An HTTP 400 or 422 falls
                // through to attempt 2, while another status such as 401 or 500 ends the call.
                std::rethrow_exception(failure);
            } catch (const LlmHttpException &e) {
                // A server that rejects the response format gets the plain request next.
                if (e.statusCode() != 400 && e.statusCode() != 422) throw;
            } catch (const LlmResponseTooLargeException &) {
                throw;
            } catch (...) {
                if (options.signal && options.signal->aborted()) throw;
                lastError = errorText(failure);
            }
            lastContent.reset();
            truncated = false;
        }
    }
    // A further attempt would run under the same maxTokens, so the call ends here with advice
    // instead.
    if (truncated)
        throw JsonCompletionError(QStringLiteral("AI 输出超出长度限制被截断（finish_reason=length），返回了 %1 字符但 JSON 不完整。"
                                                 "请提高 maxTokens 或让模型精简输出。")
                                      .arg(lastContent ? lastContent->size() : 0) +
                                  headText());

    // Attempts 2 and 3: no response format; the last one repeats the demand in the user message.
    for (int attempt = 2; attempt <= 3; ++attempt) {
        // A fresh copy for each attempt, so the longer user message of attempt 3 leaves messages
        // as it was.
        Json request = messages;
        if (attempt == 3)
            request[1]["content"] = toStd(userPrompt + QStringLiteral("\n\n请直接返回 JSON 对象，不要加任何 markdown 或解释文字。"));
        std::exception_ptr failure;
        try {
            const LlmResponse response = co_await client.chatCompletionRaw(request, callOptions(std::nullopt));
            lastContent = response.content;
            if (response.finishReason == QLatin1String("length")) truncated = true;
            if (auto object = extractJson(response.content)) co_return std::move(*object);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // More lenient than attempt 1: an HTTP 500 on attempt 2 still leads to attempt 3.
            if ((options.signal && options.signal->aborted()) || isTooLarge(failure)) std::rethrow_exception(failure);
            lastError = errorText(failure);
        }
        // Because this ends the call, truncated is still false when attempt 3 begins; the check
        // after the loop handles a cut-off third answer.
        if (truncated && attempt == 2)
            throw JsonCompletionError(QStringLiteral("AI 输出超出长度限制被截断（finish_reason=length），返回了 %1 字符但 JSON 不完整。"
                                                     "请提高 maxTokens 或让模型精简输出。")
                                          .arg(lastContent ? lastContent->size() : 0) +
                                      headText());
    }
    if (truncated)
        throw JsonCompletionError(QStringLiteral("AI 输出超出长度限制被截断（finish_reason=length）。请提高 maxTokens 或让模型精简输出。") +
                                  headText());
    // The two parts can come from different attempts: if attempt 2 threw and attempt 3 answered in
    // prose, the message holds the error of 2 and the text of 3.
    QString message = QStringLiteral("AI 返回无法解析为 JSON（已重试）");
    if (lastError) message += QStringLiteral(" · lastError=") + *lastError;
    if (lastContent) message += QStringLiteral(" · lastContent=") + snippet(*lastContent);
    throw JsonCompletionError(message);
}

}  // namespace tl
