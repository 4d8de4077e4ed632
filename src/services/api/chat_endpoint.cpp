#include "services/api/chat_endpoint.h"

#include "services/api/edge_function_llm_client.h"
#include "services/api/open_ai_client.h"
#include "services/api/varavavav_chat_client.h"

namespace tl {

namespace {

LlmProviderConfig providerConfig(const AiSubModel &sub, const AiModel &model) {
    LlmProviderConfig config;
    config.baseUrl = sub.baseUrl;
    config.apiKey = sub.apiKey;
    config.model = sub.model;
    if (model.params && model.params->temperature) config.temperature = *model.params->temperature;
    config.maxTokens = model.maxOutputTokens;
    return config;
}

}  // namespace

ChatEndpointPtr buildChatEndpoint(const AiModel &model, std::shared_ptr<MessagePacker> packer,
                                  const ProxyFactory &proxyFor) {
    auto endpoint = std::make_shared<ChatEndpoint>();
    endpoint->model = model;
    endpoint->packer = std::move(packer);
    const AiSubModel &chat = model.chat();
    if (chat.isUsable()) {
        std::shared_ptr<EdgeFunctionLlmClient> proxy;
        if (model.source == AiModelSource::builtin && proxyFor) {
            proxy = proxyFor(EdgeFunctionLlmClient::authStyleFor(chat.protocol));
        }
        if (chat.protocol == AiModelProtocol::openaiCompat) {
            endpoint->openAiClient = std::make_shared<OpenAiClient>(providerConfig(chat, model), chat, proxy);
        } else {
            endpoint->varavavavClient = std::make_shared<VaravavavChatClient>(chat, model.params, std::nullopt, proxy);
        }
    }
    if (model.mode == CompositeMode::multi) {
        const AiSubModel &vision = model.vision();
        if (vision.protocol == AiModelProtocol::openaiCompat && vision.isUsable()) {
            endpoint->visionPreAnalysisClient = std::make_shared<OpenAiClient>(providerConfig(vision, model), vision);
        }
    }
    return endpoint;
}

}  // namespace tl
