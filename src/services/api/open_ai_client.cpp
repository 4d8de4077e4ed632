/*
 * Sends chat-completions requests and turns the answers into stream events or one LlmResponse.
 * Both public stream overloads meet in stream(), which builds the body and fills a
 * StreamingCallSpec with the ways to open the request, parse its lines and book the cost;
 * runStreamingCall then drives it. chatCompletionRaw does the same work in one piece, with
 * parseResponse reading the answer. Either path goes through the proxy when one was given and
 * otherwise posts directly to the configured endpoint.
 */
#include "services/api/open_ai_client.h"

#include <QElapsedTimer>

#include <map>

#include "services/api/edge_function_llm_client.h"
#include "services/api/llm_exceptions.h"
#include "services/api/model_cost.h"
#include "services/api/sse_stream_guard.h"
#include "services/api/streaming_call.h"
#include "services/api/usage_snapshot.h"

namespace tl {

using std::chrono::milliseconds;

namespace {

// One tool call while its pieces arrive. The id and name stay unset until a chunk brings them,
// which lets finish() recognise a call that never became complete.
struct PartialToolCall {
    std::optional<QString> id;
    std::optional<QString> name;
    QString argumentsBuffer;
};

// None for a missing or null value. A value that is not a string becomes its JSON text, so
// arguments sent as an object {"a":1} are still usable as the string {"a":1}.
std::optional<QString> presentText(const Json &obj, const char *key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump());
}

// Missing, null and non-string values all come back as an empty string, which the callers skip.
QString nonEmptyString(const Json &obj, const char *key) {
    auto it = obj.find(key);
    return (it != obj.end() && it->is_string()) ? fromStd(it->get<std::string>()) : QString();
}

// Collects the chunks of one streamed answer. Text and reasoning are passed on as they come and
// also gathered, while tool calls are held back until finish(), since their arguments arrive in
// fragments that are not valid JSON by themselves.
class ChatCompletionsStreamParser final : public SseAttemptParser {
public:
    bool onLine(const QString &line, std::vector<LlmStreamEvent> &out) override {
        // Blank lines, comments and other event-stream fields carry no chunk and are skipped. The
        // result is false at "[DONE]" and true for every other line, including unreadable ones.
        if (!line.startsWith(QLatin1String("data:"))) return true;
        const QString payload = line.mid(5).trimmed();
        if (payload == QLatin1String("[DONE]")) return false;
        auto chunk = parseJson(payload);
        if (!chunk || !chunk->is_object()) return true;
        // Usage is read before the choices are checked, because the chunk that reports it can have
        // an empty choices list and would otherwise be dropped below. A later report replaces an
        // earlier one.
        if (auto usage = chunk->find("usage"); usage != chunk->end() && usage->is_object()) _usage = *usage;
        auto choices = chunk->find("choices");
        if (choices == chunk->end() || !choices->is_array() || choices->empty()) return true;
        const Json &choice = (*choices)[0];
        if (!choice.is_object()) return true;
        if (auto finish = choice.find("finish_reason"); finish != choice.end() && !finish->is_null())
            _finishReason = finish->is_string() ? fromStd(finish->get<std::string>()) : fromStd(finish->dump());
        auto delta = choice.find("delta");
        if (delta == choice.end() || !delta->is_object()) return true;
        if (const QString content = nonEmptyString(*delta, "content"); !content.isEmpty()) {
            _text += content;
            out.emplace_back(LlmTextDelta{content});
        }
        if (const QString reasoning = nonEmptyString(*delta, "reasoning_content"); !reasoning.isEmpty()) {
            _reasoning += reasoning;
            out.emplace_back(LlmReasoningDelta{reasoning});
        }
        if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
            for (const auto &entry : *calls) {
                if (!entry.is_object()) continue;
                qint64 index = 0;
                // The index says which call a fragment belongs to. An entry without a numeric
                // index goes to slot 0.
                if (auto i = entry.find("index"); i != entry.end() && i->is_number())
                    index = i->is_number_integer() ? i->get<qint64>() : qint64(i->get<double>());
                PartialToolCall &partial = _calls[index];
                if (auto id = presentText(entry, "id")) partial.id = id;
                if (auto fn = entry.find("function"); fn != entry.end() && fn->is_object()) {
                    if (auto name = presentText(*fn, "name")) partial.name = name;
                    // Ids and names replace what was there, but arguments are appended: the
                    // fragments {"p and ":1} under the same index end up as {"p":1}.
                    if (auto args = presentText(*fn, "arguments")) partial.argumentsBuffer += *args;
                }
            }
        }
        return true;
    }

    void finish(std::vector<LlmStreamEvent> &out) override {
        std::vector<ToolCall> calls;
        // The map is ordered by index, so the calls come out in that order whatever the order of
        // their fragments.
        for (const auto &[index, partial] : _calls) {
            // A call that lacks its id or name cannot be run or answered, so it is left out of
            // both the events and the rebuilt message.
            if (!partial.id || !partial.name) continue;
            // A tool without parameters may send no arguments at all; "{}" keeps the string valid
            // JSON.
            calls.push_back(ToolCall{*partial.id, *partial.name,
                                     partial.argumentsBuffer.isEmpty() ? QStringLiteral("{}") : partial.argumentsBuffer});
        }
        for (const auto &call : calls) out.emplace_back(LlmToolCallReady{call});
        // The pieces are put back into the shape of a non-streamed answer, so that the done
        // event's raw value has the same choices, message and usage layout.
        Json message = Json::object();
        message["role"] = "assistant";
        message["content"] = _text;
        if (!_reasoning.isEmpty()) message["reasoning_content"] = _reasoning;
        if (!calls.empty()) {
            Json list = Json::array();
            for (const auto &call : calls) list.push_back(call.toOpenAiJson());
            message["tool_calls"] = std::move(list);
        }
        Json choice = Json::object();
        choice["message"] = std::move(message);
        choice["finish_reason"] = _finishReason;
        Json raw = Json::object();
        raw["choices"] = Json::array({std::move(choice)});
        if (_usage) raw["usage"] = *_usage;
        out.emplace_back(LlmStreamDone{_finishReason, std::move(raw)});
    }

private:
    std::map<qint64, PartialToolCall> _calls;
    QString _text;
    QString _reasoning;
    // Stands when no chunk names a reason; parseResponse falls back to the same word.
    QString _finishReason = QStringLiteral("stop");
    std::optional<Json> _usage;
};

bool hasTools(const Json &tools) { return tools.is_array() && !tools.empty(); }

}  // namespace

OpenAiClient::OpenAiClient(LlmProviderConfig config, std::optional<AiSubModel> subModel,
                           std::shared_ptr<EdgeFunctionLlmClient> proxy, LlmTimeouts timeouts)
    : _config(std::move(config)), _subModel(std::move(subModel)), _proxy(std::move(proxy)), _timeouts(timeouts) {}

OpenAiClient::~OpenAiClient() = default;

void OpenAiClient::close() { _http.close(); }

QString OpenAiClient::_endpoint() const { return joinEndpoint(_config.baseUrl, QStringLiteral("/chat/completions")); }

HttpHeaders OpenAiClient::headers(bool streaming) const {
    HttpHeaders h{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + _config.apiKey.toUtf8()}};
    if (streaming) h.append(qMakePair(QByteArray("Accept"), QByteArray("text/event-stream")));
    h.append(_config.extraHeaders);
    return h;
}

Json OpenAiWire::json() const {
    // The packer's own text: read back without the depth limit of outside input.
    Json read = Json::parse(text, nullptr, false);
    // The parse is told not to throw, so unreadable text shows up as a discarded value and gives
    // an empty list.
    return read.is_discarded() ? Json::array() : read;
}

// Works on the text alone, without parsing the existing messages. Putting {"a":1} in front of
// [{"b":2}] writes [{"a":1}, then a comma, then the old text from its second character on, giving
// [{"a":1},{"b":2}].
OpenAiWire OpenAiWire::withFirst(const Json &message) const {
    OpenAiWire out;
    out.count = count + 1;
    out.text = '[' + message.dump();
    if (count > 0 && text.size() > 2) {
        out.text += ',';
        // Skips the old opening bracket; the old closing bracket comes along and ends the new
        // array.
        out.text.append(text, 1);
    } else {
        out.text += ']';
    }
    return out;
}

QCoro::AsyncGenerator<LlmStreamEvent> OpenAiClient::chatCompletionStream(Json messages, ChatStreamOptions options) {
    return stream(messages.is_array() ? std::move(messages) : Json::array(), std::nullopt, std::move(options));
}

QCoro::AsyncGenerator<LlmStreamEvent> OpenAiClient::chatCompletionStream(OpenAiWire messages, ChatStreamOptions options) {
    // The empty array is a placeholder; stream() puts the wire messages in its place.
    return stream(Json::array(), std::move(messages), std::move(options));
}

QCoro::AsyncGenerator<LlmStreamEvent> OpenAiClient::stream(Json messages, std::optional<OpenAiWire> wire,
                                                         ChatStreamOptions options) {
    Json body = Json::object();
    body["model"] = _config.model;
    body["temperature"] = _config.temperature;
    body["max_tokens"] = options.maxTokens.value_or(_config.maxTokens);
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
    body["messages"] = std::move(messages);
    // tool_choice is sent only together with a non-empty tools list.
    if (hasTools(options.tools)) {
        body["tools"] = options.tools;
        body["tool_choice"] = "auto";
    }
    // Messages kept as text go into the bytes as they are; the proxy takes the body as Json.
    const QByteArray bytes = _proxy ? QByteArray() : wire ? jsonBytesWithArray(body, "messages", wire->text) : jsonBytes(body);
    // For the proxy the wire text is parsed back, since body still holds the placeholder list at
    // this point.
    if (_proxy && wire) body["messages"] = wire->json();
    const QString endpoint = _endpoint();

    StreamingCallSpec spec;
    spec.endpoint = endpoint;
    spec.signal = options.signal;
    spec.timeouts = _timeouts;
    spec.isTerminal = isChatCompletionsTerminalLine;
    // Each parser starts with empty buffers, so text or tool-call fragments of one attempt cannot
    // mix with those of another.
    spec.newParser = [] { return std::make_unique<ChatCompletionsStreamParser>(); };
    // A rejected request keeps the provider's whole body; an overloaded server that failed twice
    // gets the extracted message.
    spec.errorMessage = [](int status, const QString &text, int) {
        return isRetryableStreamStatus(status) ? extractErrorMessage(text) : text;
    };
    if (_proxy) {
        // The lambda holds its own shared pointer, which keeps the proxy alive for as long as the
        // spec exists, independently of this client.
        auto proxy = _proxy;
        spec.resendAfterHead = false;
        spec.open = [proxy, body, options, endpoint]() {
            return proxy->chatCompletionStream(body, options.maxTokens, endpoint, options.sessionId, options.signal,
                                               options.usageKind);
        };
    } else {
        // This lambda is a coroutine, and its captures live in the closure object, not in the
        // coroutine's frame. The closure must therefore stay alive until the task has finished,
        // and so must this client, whose _http and _timeouts are used.
        spec.open = [this, endpoint, bytes, headers = headers(true), signal = options.signal]() -> QCoro::Task<ReplyPtr> {
            ReplyPtr reply = startPost(_http.manager(), QUrl(endpoint), bytes, headers);
            // Waits for the response head only; the body is still to be read from the reply that
            // is returned.
            co_await awaitResponseHead(reply.get(), _timeouts.responseHead, signal.get());
            co_return reply;
        };
    }
    // The accumulator is captured as a plain pointer and must outlive the stream, while the
    // sub-model is copied.
    SessionCostAccumulator *cost = options.cost;
    const std::optional<AiSubModel> sub = _subModel;
    spec.onDone = [cost, sub](const LlmStreamDone &done, double elapsedMs) {
        // Nothing is booked without an accumulator, a sub-model and a usage report from the
        // provider.
        if (!cost || !sub || !done.raw.contains("usage")) return;
        if (auto usage = UsageSnapshot::fromRawUsage(done.raw["usage"])) accountModelCall(*cost, *sub, *usage, elapsedMs);
    };
    return runStreamingCall(std::move(spec));
}

QCoro::Task<LlmResponse> OpenAiClient::chatCompletionRaw(Json messages, ChatCallOptions options) {
    QElapsedTimer stopwatch;
    stopwatch.start();
    Json body = Json::object();
    // Values in the call's options win over the configured ones for this request alone.
    body["model"] = options.model.value_or(_config.model);
    body["temperature"] = options.temperature.value_or(_config.temperature);
    body["max_tokens"] = options.maxTokens.value_or(_config.maxTokens);
    body["messages"] = messages.is_array() ? std::move(messages) : Json::array();
    if (options.effort) {
        // An effort that has no matching reasoning level is left out of the request.
        if (auto level = effortReasoningLevel(options.effort)) body["reasoning_effort"] = *level;
    }
    if (hasTools(options.tools)) {
        body["tools"] = options.tools;
        body["tool_choice"] = "auto";
    }
    if (options.responseFormat) body["response_format"] = {{"type", toStd(*options.responseFormat)}};

    Json object;
    if (_proxy) {
        object = co_await _proxy->chatCompletion(body, _endpoint(), options.sessionId, options.signal, options.timeout,
                                                 options.usageKind);
    } else {
        const HttpResult result = co_await sendJsonRequest(_http.manager(), QUrl(_endpoint()), jsonBytes(body),
                                                           headers(false), options.timeout, options.signal.get());
        // The provider's body becomes the exception's message, which is where the model validator
        // looks for the "error" object.
        if (result.status < 200 || result.status > 299) throw LlmHttpException(result.status, decodeBody(result.body));
        auto decoded = parseJson(result.body);
        if (!decoded || !decoded->is_object()) throw LlmProtocolException(QStringLiteral("Response is not a JSON object"));
        object = std::move(*decoded);
    }
    // Parsing comes before booking, so a malformed answer throws without adding anything to the
    // session's cost.
    LlmResponse response = parseResponse(object);
    if (_subModel && options.cost && object.contains("usage")) {
        if (auto usage = UsageSnapshot::fromRawUsage(object["usage"]))
            accountModelCall(*options.cost, *_subModel, *usage, double(stopwatch.elapsed()));
    }
    co_return response;
}

// Reads the first choice and ignores any others. A missing choices list, an empty one and a choice
// without a message object each throw an LlmProtocolException.
LlmResponse OpenAiClient::parseResponse(const Json &object) {
    auto choices = object.find("choices");
    if (choices == object.end() || !choices->is_array())
        throw LlmProtocolException(QStringLiteral("Malformed response: no choices list"));
    if (choices->empty()) throw LlmProtocolException(QStringLiteral("Empty choices in response"));
    const Json &choice = (*choices)[0];
    auto message = choice.is_object() ? choice.find("message") : choice.end();
    if (!choice.is_object() || message == choice.end() || !message->is_object())
        throw LlmProtocolException(QStringLiteral("Malformed response: the first choice has no message"));
    LlmResponse response;
    // Content may be null, as it often is when the model answers with tool calls; it then becomes
    // an empty string.
    response.content = presentText(*message, "content").value_or(QString());
    if (auto calls = message->find("tool_calls"); calls != message->end() && calls->is_array()) {
        for (const auto &entry : *calls) {
            try {
                response.toolCalls.push_back(ToolCall::fromOpenAiJson(entry));
            } catch (const std::invalid_argument &e) {
                // One malformed call rejects the whole answer, unlike the stream parser, which
                // skips incomplete calls. The exception is converted so that callers see the same
                // type as for other malformed answers.
                throw LlmProtocolException(QStringLiteral("Malformed tool call: ") + QString::fromUtf8(e.what()));
            }
        }
    }
    response.reasoningContent = presentText(*message, "reasoning_content");
    response.finishReason = presentText(choice, "finish_reason").value_or(QStringLiteral("stop"));
    response.raw = object;
    return response;
}

}  // namespace tl
