/*
 * Assembles the shared, read-only endpoint that a conversation calls its model through. The chat
 * sub-model's protocol selects which of the two chat clients is filled in, and the other pointer
 * stays null, as both do when the sub-model is not usable. Callers therefore have to test the
 * pointers before using one.
 */
#include "services/api/chat_endpoint.h"

#include "services/api/edge_function_llm_client.h"
#include "services/api/open_ai_client.h"
#include "services/api/varavavav_chat_client.h"

namespace tl {

namespace {

// The token limit is a separate argument because the two callers differ: chat passes the model's
// maxOutputTokens, vision the limit resolved into params.
LlmProviderConfig providerConfig(const AiSubModel &sub, const EffectiveParams &params, qint64 maxTokens) {
    LlmProviderConfig config;
    config.baseUrl = sub.baseUrl;
    config.apiKey = sub.apiKey;
    config.model = sub.model;
    config.temperature = params.temperature;
    config.maxTokens = maxTokens;
    return config;
}

/// A built-in sub-model is called through the proxy, which holds its key: it needs none here.
bool chatUsable(const AiModel &model, const AiSubModel &sub) {
    if (model.source == AiModelSource::builtin) return !sub.baseUrl.isEmpty() && !sub.model.isEmpty();
    return sub.isUsable();
}

}  // namespace

ChatEndpointPtr buildChatEndpoint(const AiModel &model, std::shared_ptr<MessagePacker> packer,
                                  const ProxyFactory &proxyFor, const std::optional<ModelOverrides> &overrides) {
    auto endpoint = std::make_shared<ChatEndpoint>();
    endpoint->model = model;
    endpoint->packer = std::move(packer);
    const AiSubModel &chat = model.chat();
    if (chatUsable(model, chat)) {
        std::shared_ptr<EdgeFunctionLlmClient> proxy;
        // Calling an empty std::function throws, and proxyFor is empty by default, so it is tested
        // first. Otherwise proxy stays null and is handed on like that.
        if (model.source == AiModelSource::builtin && proxyFor) {
            proxy = proxyFor(EdgeFunctionLlmClient::authStyleFor(chat.protocol));
        }
        if (chat.protocol == AiModelProtocol::openaiCompat) {
            const EffectiveParams params = resolveParams(chat.protocol, model.params, overrides);
            endpoint->openAiClient = std::make_shared<OpenAiClient>(providerConfig(chat, params, model.maxOutputTokens), chat, proxy);
        } else {
            endpoint->varavavavClient = std::make_shared<VaravavavChatClient>(chat, model.params, overrides, proxy);
        }
    }
    // vision() throws when the sub-model is missing, so it is reached in multi mode only.
    if (model.mode == CompositeMode::multi) {
        const AiSubModel &vision = model.vision();
        // Built-in models also have to pass isUsable() here, because the vision client is given no
        // proxy.
        if (vision.protocol == AiModelProtocol::openaiCompat && vision.isUsable()) {
            const EffectiveParams params = resolveParams(vision.protocol, model.params, overrides);
            endpoint->visionPreAnalysisClient = std::make_shared<OpenAiClient>(providerConfig(vision, params, params.maxTokens), vision);
        }
    }
    return endpoint;
}

}  // namespace tl
