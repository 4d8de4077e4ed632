/*
 * Talks to a model over the Messages protocol, directly or through a proxy client when one is set.
 * buildBody makes the request for both kinds of call. chatCompletionStream packs the request, the
 * parser and the accounting into a spec that runStreamingCall drives; chatCompletion goes through
 * the proxy or _postJson and reads the answer with _parseResponse. Packed messages may come as a
 * JSON value or as ready text in pack.wire, which is put in after buildBody has run. Both kinds of
 * call add token usage to the caller's cost accumulator when the answer carries it.
 */
#include "services/api/varavavav_chat_client.h"

#include <QElapsedTimer>

#include <qcoro/qcorotimer.h>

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

// The text form of a JSON value: a string as itself, anything else encoded.
QString asText(const Json &value) {
    return value.is_string() ? fromStd(value.get<std::string>()) : fromStd(value.dump());
}

// An absent key and a JSON null both give none; other values come back as text, so a numeric id 7
// becomes "7".
std::optional<QString> optionalText(const Json &obj, const char *key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return asText(*it);
}

// A block without a numeric index counts as block 0, so start, delta and stop events that all lack
// it still meet in the same map entry.
qint64 blockIndex(const Json &data) {
    auto it = data.find("index");
    if (it == data.end() || !it->is_number()) return 0;
    return it->is_number_integer() ? it->get<qint64>() : qint64(it->get<double>());
}

// One content block while its deltas come in. The type given at its start decides which of the
// three buffers finish() reads.
struct PartialBlock {
    QString type;
    std::optional<QString> id;
    std::optional<QString> name;
    QString textBuffer;
    QString thinkingBuffer;
    QString jsonBuffer;
};

// Builds two results from the same lines: events for the listener as they come, and in finish()
// the whole answer as JSON. Its state belongs to one attempt, which is why the spec makes a new
// parser each time.
class MessagesStreamParser final : public SseAttemptParser {
public:
    bool onLine(const QString &line, std::vector<LlmStreamEvent> &out) override {
        if (line.startsWith(QLatin1String("event:"))) {
            // The name arrives on a line of its own, before the data it belongs to, so it is kept
            // until the data line comes. "event: message_delta" thus decides how the next "data:
            // {...}" is read.
            _event = line.mid(6).trimmed();
            return true;
        }
        if (!line.startsWith(QLatin1String("data:"))) return true;
        const QString payload = line.mid(5).trimmed();
        if (payload.isEmpty() || !_event) return true;
        auto data = parseJson(payload);
        // A data line must hold a whole JSON object by itself; anything else is skipped without
        // ending the stream.
        if (!data || !data->is_object()) return true;
        handle(*_event, *data, out);
        // The parser never asks to stop: the guard reads on to the end of the body and checks
        // there that the terminal line came.
        return true;
    }

    void finish(std::vector<LlmStreamEvent> &out) override {
        Json content = Json::array();
        // The map is ordered by index, so the content follows the block order even if the starts
        // arrived in another order.
        for (const auto &[index, block] : _blocks) {
            if (block.type == QLatin1String("text")) {
                content.push_back({{"type", "text"}, {"text", toStd(block.textBuffer)}});
            } else if (block.type == QLatin1String("thinking")) {
                content.push_back({{"type", "thinking"}, {"thinking", toStd(block.thinkingBuffer)}});
            } else if (block.type == QLatin1String("tool_use") && block.id && block.name) {
                Json input = Json::object();
                if (!block.jsonBuffer.isEmpty()) {
                    auto decoded = parseJson(block.jsonBuffer);
                    // Arguments that are not a JSON object leave the input as {} here, whereas the
                    // LlmToolCallReady event carried their text unchanged.
                    if (decoded && decoded->is_object()) input = std::move(*decoded);
                }
                Json entry = Json::object();
                entry["type"] = "tool_use";
                entry["id"] = *block.id;
                entry["name"] = *block.name;
                entry["input"] = std::move(input);
                content.push_back(std::move(entry));
            }
        }
        Json raw = Json::object();
        raw["content"] = std::move(content);
        // The raw answer keeps the stop reason as received; only the event's own field gets the
        // mapped one.
        raw["stop_reason"] = _stopReason;
        if (_usage) raw["usage"] = *_usage;
        out.emplace_back(LlmStreamDone{VaravavavChatClient::mapStopReason(_stopReason), std::move(raw)});
    }

private:
    void handle(const QString &event, const Json &data, std::vector<LlmStreamEvent> &out) {
        if (event == QLatin1String("message_start")) {
            auto message = data.find("message");
            if (message != data.end() && message->is_object()) {
                // These counts are the base that later message_delta events are merged into.
                auto usage = message->find("usage");
                if (usage != message->end() && usage->is_object()) _usage = *usage;
            }
        } else if (event == QLatin1String("content_block_start")) {
            auto cb = data.find("content_block");
            if (cb == data.end() || !cb->is_object()) return;
            PartialBlock block;
            block.type = optionalText(*cb, "type").value_or(QStringLiteral("text"));
            block.id = optionalText(*cb, "id");
            block.name = optionalText(*cb, "name");
            // A second start with the same index replaces the block and drops what it had
            // gathered.
            _blocks[blockIndex(data)] = std::move(block);
        } else if (event == QLatin1String("content_block_delta")) {
            auto d = data.find("delta");
            if (d == data.end() || !d->is_object()) return;
            auto found = _blocks.find(blockIndex(data));
            // A delta for a block that was never started is ignored, since nothing tells its type.
            if (found == _blocks.end()) return;
            PartialBlock &block = found->second;
            const QString type = optionalText(*d, "type").value_or(QString());
            if (type == QLatin1String("text_delta")) {
                const QString t = optionalText(*d, "text").value_or(QString());
                // An empty text must not become an event: runStreamingCall would take it for
                // delivered text and give up the second attempt.
                if (t.isEmpty()) return;
                block.textBuffer += t;
                out.emplace_back(LlmTextDelta{t});
            } else if (type == QLatin1String("thinking_delta")) {
                const QString t = optionalText(*d, "thinking").value_or(QString());
                if (t.isEmpty()) return;
                block.thinkingBuffer += t;
                out.emplace_back(LlmReasoningDelta{t});
            } else if (type == QLatin1String("input_json_delta")) {
                // The pieces are no valid JSON one by one, such as {"ci and ty":"Rome"}, so they
                // are only joined here and no event goes out before the block stops.
                block.jsonBuffer += optionalText(*d, "partial_json").value_or(QString());
            }
        } else if (event == QLatin1String("content_block_stop")) {
            auto found = _blocks.find(blockIndex(data));
            if (found == _blocks.end()) return;
            const PartialBlock &block = found->second;
            if (block.type == QLatin1String("tool_use") && block.id && block.name) {
                // A tool called without arguments sends no pieces; "{}" gives the listener an
                // empty object to parse. The block stays in the map, because finish() needs it
                // again.
                const QString arguments = block.jsonBuffer.isEmpty() ? QStringLiteral("{}") : block.jsonBuffer;
                out.emplace_back(LlmToolCallReady{ToolCall{*block.id, *block.name, arguments}});
            }
        } else if (event == QLatin1String("message_delta")) {
            auto d = data.find("delta");
            if (d != data.end() && d->is_object()) {
                auto stop = d->find("stop_reason");
                if (stop != d->end() && stop->is_string()) _stopReason = fromStd(stop->get<std::string>());
            }
            auto usage = data.find("usage");
            if (usage != data.end() && usage->is_object()) {
                Json merged = _usage.value_or(Json::object());
                // Later values overwrite, they are not added: {input_tokens: 25, output_tokens: 1}
                // merged with {output_tokens: 15} gives 25 and 15.
                for (auto it = usage->begin(); it != usage->end(); ++it) merged[it.key()] = it.value();
                _usage = std::move(merged);
            }
        } else if (event == QLatin1String("error")) {
            // The stream can report a failure after a 200 head. {"error": {"message":
            // "Overloaded"}} gives "Overloaded", an error without a message gives its own text,
            // and a missing one "null". The exception leaves onLine and lands in the catch block
            // of runStreamingCall.
            auto e = data.find("error");
            QString message;
            if (e == data.end()) message = QStringLiteral("null");
            else if (e->is_object() && e->contains("message") && !(*e)["message"].is_null()) message = asText((*e)["message"]);
            else message = asText(*e);
            throw LlmHttpException(200, message);
        }
    }

    // None until the first event line; data lines before it are skipped.
    std::optional<QString> _event;
    std::map<qint64, PartialBlock> _blocks;
    // Stands when no message_delta brings a stop reason as a string.
    QString _stopReason = QStringLiteral("stop");
    std::optional<Json> _usage;
};

}  // namespace

VaravavavChatClient::VaravavavChatClient(AiSubModel subModel, std::optional<ModelTuningParams> modelParams,
                                         std::optional<ModelOverrides> userOverrides,
                                         std::shared_ptr<EdgeFunctionLlmClient> proxy, LlmTimeouts timeouts)
    : _subModel(std::move(subModel)),
      _modelParams(std::move(modelParams)),
      _userOverrides(std::move(userOverrides)),
      _proxy(std::move(proxy)),
      _timeouts(timeouts) {}

VaravavavChatClient::~VaravavavChatClient() = default;

void VaravavavChatClient::close() { _http.close(); }

QString VaravavavChatClient::_endpoint() const { return joinEndpoint(_subModel.baseUrl, QStringLiteral("/v1/messages")); }

// Used for streamed and whole answers alike. Reasons other than these two pass through unchanged,
// among them the default "stop" set when the answer names none.
QString VaravavavChatClient::mapStopReason(const QString &stopReason) {
    if (stopReason == QLatin1String("tool_use")) return QStringLiteral("tool_calls");
    if (stopReason == QLatin1String("end_turn")) return QStringLiteral("stop");
    return stopReason;
}

// Rewrites {"function": {name, description, parameters}} entries as {name, description,
// input_schema}. Entries without a function object are left out, and input that is no array gives
// an empty list, which buildBody then omits from the request.
Json VaravavavChatClient::_convertTools(const Json &tools) {
    Json converted = Json::array();
    if (!tools.is_array()) return converted;
    for (const auto &tool : tools) {
        if (!tool.is_object()) continue;
        auto f = tool.find("function");
        if (f == tool.end() || !f->is_object()) continue;
        Json entry = Json::object();
        entry["name"] = f->contains("name") && !(*f)["name"].is_null() ? asText((*f)["name"]) : QString();
        auto description = f->find("description");
        if (description != f->end() && description->is_string() && !description->get<std::string>().empty())
            entry["description"] = *description;
        auto parameters = f->find("parameters");
        // The schema is always sent: a tool without usable parameters is described as an object
        // with no properties.
        entry["input_schema"] = (parameters != f->end() && parameters->is_object())
                                    ? *parameters
                                    : Json{{"type", "object"}, {"properties", Json::object()}};
        converted.push_back(std::move(entry));
    }
    return converted;
}

Json VaravavavPack::Wire::json() const {
    // The packer's own text: read back without the depth limit of outside input.
    Json read = Json::parse(text, nullptr, false);
    // Parsing runs with exceptions off, so a failure shows as a discarded value, which must be
    // replaced before anyone uses it as JSON.
    return read.is_discarded() ? Json::array() : read;
}

Json VaravavavPack::messagesJson() const { return wire ? wire->json() : messages; }

// For the direct route. The packed text is handed on as the messages array as it is, without being
// parsed into a JSON tree first.
QByteArray VaravavavChatClient::bodyBytes(const Json &body, const std::optional<VaravavavPack::Wire> &wire) {
    if (!wire) return jsonBytes(body);
    return jsonBytesWithArray(body, "messages", wire->text);
}

// For the proxy, which takes a JSON value rather than bytes: the packed text is parsed and
// replaces the messages entry that buildBody wrote.
Json VaravavavChatClient::withMessages(Json body, const std::optional<VaravavavPack::Wire> &wire) {
    if (wire) body["messages"] = wire->json();
    return body;
}

// Moves pack.messages into the body, so the caller must not read it from the pack afterwards;
// pack.wire and pack.system are left as they were.
Json VaravavavChatClient::buildBody(VaravavavPack &pack, const QStringList &cacheableSystemBlocks, const QString &model,
                                    qint64 maxTokens, double temperature, bool stream,
                                    std::optional<qint64> thinkingBudget, const Json &tools) const {
    Json body = Json::object();
    body["model"] = model;
    body["max_tokens"] = maxTokens;
    body["temperature"] = temperature;
    if (stream) body["stream"] = true;
    body["messages"] = pack.messages.is_array() ? std::move(pack.messages) : Json::array();
    if (thinkingBudget) body["thinking"] = {{"type", "enabled"}, {"budget_tokens", *thinkingBudget}};

    const QString packSystem = pack.system.value_or(QString());
    const QString trimmedSystem = packSystem.trimmed();
    Json segments = Json::array();
    for (const QString &segment : cacheableSystemBlocks) {
        // Blank segments are dropped. Blocks "A" and " " with the pack system " B " give two
        // entries: "A" marked with cache_control, then "B" without it.
        if (segment.trimmed().isEmpty()) continue;
        segments.push_back({{"type", "text"}, {"text", toStd(segment)}, {"cache_control", {{"type", "ephemeral"}}}});
    }
    if (!segments.empty()) {
        // The pack's own system text goes last and unmarked, so a change in it leaves the
        // cacheable prefix before it the same.
        if (!trimmedSystem.isEmpty()) segments.push_back({{"type", "text"}, {"text", toStd(trimmedSystem)}});
        body["system"] = std::move(segments);
    } else if (!trimmedSystem.isEmpty()) {
        // With no cacheable segment the system prompt is sent as a plain string, untrimmed.
        body["system"] = packSystem;
    }

    Json converted = _convertTools(tools);
    if (!converted.empty()) body["tools"] = std::move(converted);
    return body;
}

// Not a coroutine itself: everything up to the return runs at the call, before the first event is
// asked for. What the stream needs later must therefore be captured by value or outlive it.
QCoro::AsyncGenerator<LlmStreamEvent> VaravavavChatClient::chatCompletionStream(VaravavavPack pack,
                                                                               QStringList cacheableSystemBlocks,
                                                                               ChatStreamOptions options) {
    const EffectiveParams params = resolveParams(_subModel.protocol, _modelParams, _userOverrides);
    Json body = buildBody(pack, cacheableSystemBlocks, _subModel.model, options.maxTokens.value_or(params.maxTokens),
                          params.temperature, true, std::nullopt, options.tools);
    // Only one form of the request is built: bytes for the direct route, a JSON value for the
    // proxy. Both attempts of the direct route send the same bytes.
    const QByteArray bytes = _proxy ? QByteArray() : bodyBytes(body, pack.wire);
    if (_proxy) body = withMessages(std::move(body), pack.wire);
    const QString endpoint = _endpoint();

    StreamingCallSpec spec;
    spec.endpoint = endpoint;
    spec.signal = options.signal;
    spec.timeouts = _timeouts;
    spec.isTerminal = isMessagesTerminalLine;
    spec.newParser = [] { return std::make_unique<MessagesStreamParser>(); };
    spec.errorMessage = [](int, const QString &text, int) { return extractErrorMessage(text); };
    if (_proxy) {
        // The captured copy shares ownership, so the proxy client stays alive while the stream
        // holds the spec.
        auto proxy = _proxy;
        spec.resendAfterHead = false;
        spec.open = [proxy, body, options, endpoint]() {
            return proxy->chatCompletionStream(body, options.maxTokens, endpoint, options.sessionId, options.signal,
                                               options.usageKind);
        };
    } else {
        const HttpHeaders headers{{"Content-Type", "application/json"},
                                  {"Authorization", "Bearer " + _subModel.apiKey.toUtf8()},
                                  {"varavavav-version", "2023-06-01"},
                                  {"Accept", "text/event-stream"}};
        // Captures this for the network manager and the time-outs, so the client must outlive a
        // stream on this route. The closure itself lives in the spec inside the generator's frame,
        // which keeps its captures valid while the task is suspended.
        spec.open = [this, endpoint, bytes, headers, signal = options.signal]() -> QCoro::Task<ReplyPtr> {
            ReplyPtr reply = startPost(_http.manager(), QUrl(endpoint), bytes, headers);
            // Waiting for the head here means runStreamingCall can read the status as soon as
            // open() returns.
            co_await awaitResponseHead(reply.get(), _timeouts.responseHead, signal.get());
            co_return reply;
        };
    }
    // The accumulator is held by plain pointer and must stay valid until the stream ends; the
    // model description is copied, so the accounting does not need the client.
    SessionCostAccumulator *cost = options.cost;
    const AiSubModel sub = _subModel;
    spec.onDone = [cost, sub](const LlmStreamDone &done, double elapsedMs) {
        // The parser leaves out "usage" when none arrived, and indexing a const JSON object by a
        // missing key is not allowed, so the key is tested first.
        if (!cost || !done.raw.contains("usage")) return;
        if (auto usage = UsageSnapshot::fromRawUsage(done.raw["usage"])) accountModelCall(*cost, sub, *usage, elapsedMs);
    };
    return runStreamingCall(std::move(spec));
}

QCoro::Task<HttpResult> VaravavavChatClient::_postJson(QUrl uri, QByteArray bytes, AbortSignalPtr signal,
                                                       std::optional<milliseconds> timeout) {
    const HttpHeaders headers{{"Content-Type", "application/json"},
                              {"Authorization", "Bearer " + _subModel.apiKey.toUtf8()},
                              {"varavavav-version", "2023-06-01"}};
    std::exception_ptr first;
    try {
        co_return co_await sendJsonRequest(_http.manager(), uri, bytes, headers, timeout, signal.get());
    } catch (const LlmResponseTooLargeException &) {
        throw;  // the answer came, too large: no transport failure, and sending again repeats it
    } catch (...) {
        // Kept so that the pause and the second request can be awaited outside the handler, where
        // co_await is allowed.
        first = std::current_exception();
    }
    const QString m = errorText(first);
    const QString url = uri.toString();
    if (m.contains(QLatin1String("Connection reset")) || m.contains(QLatin1String("Connection closed")) ||
        m.contains(QLatin1String("Connection refused")) ||
        (m.contains(QLatin1String("SocketException")) && m.contains(QLatin1String("errno = 54")))) {
        co_await QCoro::sleepFor(milliseconds(800));
        // Tells an answer from a failure of the second request. When that fails too, its error is
        // dropped and the messages below describe the first one.
        bool resent = false;
        HttpResult second;
        try {
            second = co_await sendJsonRequest(_http.manager(), uri, bytes, headers, timeout, nullptr);
            resent = true;
        } catch (...) {
        }
        if (resent) co_return second;
    }
    // Tested before the general socket case, so an error text that has both words gets the hint
    // about the scheme. For an https address the hint names http, and the other way round. Status
    // 0 marks a failure without an HTTP response.
    if (m.contains(QLatin1String("WRONG_VERSION_NUMBER")) || m.contains(QLatin1String("HandshakeException"))) {
        const QString scheme = uri.scheme();
        throw LlmHttpException(0, QStringLiteral("TLS handshake failed against %1.\nThe server likely does not speak %2 on that port. "
                                                 "Try changing the Base URL scheme to \"%3://\".\nOriginal: %4")
                                      .arg(url, scheme, scheme == QLatin1String("https") ? QStringLiteral("http") : QStringLiteral("https"), m));
    }
    if (m.contains(QLatin1String("Failed host lookup")) || m.contains(QLatin1String("SocketException")))
        throw LlmHttpException(0, QStringLiteral("Network error contacting %1.\nCheck VPN / network connectivity and the Base URL host.\nOriginal: %2")
                                      .arg(url, m));
    throw LlmHttpException(0, QStringLiteral("Request failed: %1 (URL: %2)").arg(m, url));
}

QCoro::Task<LlmResponse> VaravavavChatClient::chatCompletion(VaravavavPack pack, ChatCallOptions options) {
    QElapsedTimer stopwatch;
    stopwatch.start();
    const EffectiveParams params = resolveParams(_subModel.protocol, _modelParams, _userOverrides);
    const Json body = buildBody(pack, options.cacheableSystemBlocks, options.model.value_or(_subModel.model),
                                options.maxTokens.value_or(params.maxTokens), options.temperature.value_or(params.temperature),
                                false, options.effort ? effortThinkingBudget(options.effort) : std::nullopt, options.tools);
    Json object;
    // The proxy call gives the JSON answer directly, while the direct route has to check the
    // status and decode the body itself.
    if (_proxy) {
        object = co_await _proxy->chatCompletion(withMessages(body, pack.wire), _endpoint(), options.sessionId, options.signal,
                                                 options.timeout, options.usageKind);
    } else {
        const HttpResult result = co_await _postJson(QUrl(_endpoint()), bodyBytes(body, pack.wire), options.signal, options.timeout);
        if (result.status < 200 || result.status > 299)
            throw LlmHttpException(result.status, extractErrorMessage(decodeBody(result.body)));
        auto decoded = parseJson(result.body);
        if (!decoded || !decoded->is_object()) throw LlmProtocolException(QStringLiteral("Response is not a JSON object"));
        object = std::move(*decoded);
    }
    // An answer with an error and no content is a failure even under a good status; with content
    // present it is read as a normal answer. The object is encoded again because
    // extractErrorMessage works on text.
    if (object.contains("error") && !object.contains("content"))
        throw LlmHttpException(200, extractErrorMessage(fromStd(object.dump())));
    LlmResponse response = _parseResponse(object);
    // Accounting comes after the answer has been read, and an answer without usage adds nothing to
    // the cost.
    if (options.cost && object.contains("usage")) {
        if (auto usage = UsageSnapshot::fromRawUsage(object["usage"]))
            accountModelCall(*options.cost, _subModel, *usage, double(stopwatch.elapsed()));
    }
    co_return response;
}

// Text blocks are joined without a separator, "Hel" and "lo" giving "Hello". Blocks of other
// types, such as thinking, add nothing to the content or tool calls but remain in response.raw.
LlmResponse VaravavavChatClient::_parseResponse(const Json &object) {
    LlmResponse response;
    auto content = object.find("content");
    if (content != object.end() && content->is_array()) {
        for (const auto &entry : *content) {
            if (!entry.is_object()) continue;
            const QString type = entry.contains("type") && entry["type"].is_string() ? asText(entry["type"]) : QString();
            if (type == QLatin1String("text")) {
                auto text = entry.find("text");
                if (text != entry.end() && text->is_string()) response.content += fromStd(text->get<std::string>());
            } else if (type == QLatin1String("tool_use")) {
                ToolCall call;
                call.id = optionalText(entry, "id").value_or(QString());
                call.name = optionalText(entry, "name").value_or(QString());
                auto input = entry.find("input");
                // Arguments are passed on as JSON text, as in the streamed form; an input that is
                // neither object nor array becomes "{}".
                call.arguments = (input != entry.end() && (input->is_object() || input->is_array()))
                                     ? fromStd(input->dump())
                                     : QStringLiteral("{}");
                response.toolCalls.push_back(std::move(call));
            }
        }
    }
    response.finishReason = mapStopReason(optionalText(object, "stop_reason").value_or(QStringLiteral("stop")));
    response.raw = object;
    return response;
}

}  // namespace tl
