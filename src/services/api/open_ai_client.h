#pragma once
// A chat client for OpenAI-style chat completions: POST <base URL>/chat/completions, streamed
// as server-sent events ending with "[DONE]", or answered as one JSON object; for built-in
// models the same body goes through the model proxy.
#include <QList>
#include <QPair>
#include <QString>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

#include "models/ai_model.h"
#include "services/api/chat_call_options.h"
#include "services/api/llm_http.h"
#include "services/api/llm_stream_event.h"
#include "types/llm_response.h"

namespace tl {

class EdgeFunctionLlmClient;

/// Chat-completions messages already written out as the JSON text of their array, with their
/// number: the packer keeps each message's text across requests, so that a long conversation's
/// request is put together rather than written out again.
struct OpenAiWire {
    std::string text = "[]";
    qsizetype count = 0;
    /// The messages read back.
    Json json() const;
    /// The same list with `message` in front of it.
    OpenAiWire withFirst(const Json &message) const;
};

struct LlmProviderConfig {
    QString baseUrl;
    QString apiKey;
    QString model;
    double temperature = 0.7;
    qint64 maxTokens = 4096;
    HttpHeaders extraHeaders;  // sent after the fixed headers
};

class OpenAiClient {
public:
    /// Without `subModel` no usage or cost is booked. With a `proxy`, every request goes through
    /// the model proxy and the configured key is never sent.
    explicit OpenAiClient(LlmProviderConfig config, std::optional<AiSubModel> subModel = std::nullopt,
                          std::shared_ptr<EdgeFunctionLlmClient> proxy = nullptr, LlmTimeouts timeouts = {});
    ~OpenAiClient();

    const LlmProviderConfig &config() const { return _config; }

    /// Streams one answer; `messages` are chat-completions messages, the system message first
    /// when there is one. The client must outlive the returned stream.
    QCoro::AsyncGenerator<LlmStreamEvent> chatCompletionStream(Json messages, ChatStreamOptions options);
    /// The same with the messages as wire text, which goes into the request as it is.
    QCoro::AsyncGenerator<LlmStreamEvent> chatCompletionStream(OpenAiWire messages, ChatStreamOptions options);
    /// One answer as a whole. Transport failures, time-outs and aborts reach the caller unchanged.
    QCoro::Task<LlmResponse> chatCompletionRaw(Json messages, ChatCallOptions options = {});

    void close();

    /// The answer object of a plain call as an LlmResponse.
    static LlmResponse parseResponse(const Json &object);

private:
    /// baseUrl without one trailing "/", then "/chat/completions".
    QString _endpoint() const;
    HttpHeaders headers(bool streaming) const;
    QCoro::AsyncGenerator<LlmStreamEvent> stream(Json messages, std::optional<OpenAiWire> wire, ChatStreamOptions options);

    LlmProviderConfig _config;
    std::optional<AiSubModel> _subModel;
    std::shared_ptr<EdgeFunctionLlmClient> _proxy;
    LlmTimeouts _timeouts;
    LlmHttpClient _http;
};

}  // namespace tl
