#pragma once
// A chat client for the Messages API: POST <base URL>/v1/messages, streamed as server-sent
// events or answered as one JSON object; for built-in models the same body goes through the
// model proxy.
#include <QString>
#include <QStringList>
#include <QUrl>

#include <qcoro/qcoroasyncgenerator.h>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

#include "models/ai_model.h"
#include "services/api/chat_call_options.h"
#include "utils/settings/model_params.h"
#include "services/api/llm_http.h"
#include "services/api/llm_stream_event.h"
#include "types/llm_response.h"

namespace tl {

class EdgeFunctionLlmClient;

/// The conversation as the Messages API takes it: an optional system text and the messages
/// already in wire form (role "user" or "assistant" with content blocks). The message packer
/// produces it for the turn loop; other callers build it directly.
struct VaravavavPack {
    std::optional<QString> system;
    Json messages = Json::array();
    /// The messages already written out as the JSON text of their array, with their number:
    /// the packer's form for the turn loop, which keeps each message's text across requests.
    /// When set it stands for `messages`, which is then empty.
    struct Wire {
        std::string text;
        qsizetype count = 0;
        /// The messages read back.
        Json json() const;
    };
    std::optional<Wire> wire{};

    qsizetype messageCount() const { return wire ? wire->count : qsizetype(messages.size()); }
    /// The messages as Json, read back from the wire text when the pack holds that.
    Json messagesJson() const;
};

class VaravavavChatClient {
public:
    /// With a `proxy`, every request goes through the model proxy and the sub-model's key is
    /// never sent.
    explicit VaravavavChatClient(AiSubModel subModel, std::optional<ModelTuningParams> modelParams = std::nullopt,
                                 std::optional<ModelOverrides> userOverrides = std::nullopt,
                                 std::shared_ptr<EdgeFunctionLlmClient> proxy = nullptr, LlmTimeouts timeouts = {});
    ~VaravavavChatClient();

    const AiSubModel &subModel() const { return _subModel; }

    /// Streams one answer. `cacheableSystemBlocks` are system texts marked for prompt caching.
    /// The client must outlive the returned stream.
    QCoro::AsyncGenerator<LlmStreamEvent> chatCompletionStream(VaravavavPack pack, QStringList cacheableSystemBlocks,
                                                               ChatStreamOptions options);
    /// One answer as a whole. Direct transport failures become LlmHttpException with status 0.
    QCoro::Task<LlmResponse> chatCompletion(VaravavavPack pack, ChatCallOptions options = {});

    void close();

    /// "tool_use" → "tool_calls", "end_turn" → "stop", others unchanged.
    static QString mapStopReason(const QString &stopReason);

private:
    /// baseUrl without one trailing "/", then "/v1/messages".
    QString _endpoint() const;
    /// Tool schemas of the OpenAI function form in the Messages API form.
    static Json _convertTools(const Json &tools);
    /// The answer object of a plain call as an LlmResponse (thinking is not kept).
    static LlmResponse _parseResponse(const Json &object);
    QCoro::Task<HttpResult> _postJson(QUrl uri, QByteArray bytes, AbortSignalPtr signal,
                                      std::optional<std::chrono::milliseconds> timeout);
    /// The request body; messages held as wire text are left out of it (an empty list) and go
    /// into its bytes (bodyBytes) or, for the proxy, into the body itself (withMessages).
    Json buildBody(VaravavavPack &pack, const QStringList &cacheableSystemBlocks, const QString &model,
                   qint64 maxTokens, double temperature, bool stream, std::optional<qint64> thinkingBudget,
                   const Json &tools) const;
    static QByteArray bodyBytes(const Json &body, const std::optional<VaravavavPack::Wire> &wire);
    static Json withMessages(Json body, const std::optional<VaravavavPack::Wire> &wire);

    AiSubModel _subModel;
    std::optional<ModelTuningParams> _modelParams;
    std::optional<ModelOverrides> _userOverrides;
    std::shared_ptr<EdgeFunctionLlmClient> _proxy;
    LlmTimeouts _timeouts;
    LlmHttpClient _http;
};

}  // namespace tl
