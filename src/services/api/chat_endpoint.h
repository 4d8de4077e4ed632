#pragma once
// The model of a conversation together with the clients that speak its wire protocol, the
// optional client of its vision sub-model and the message packer.
#include <functional>
#include <memory>

#include <QString>

#include "models/ai_model.h"
#include "utils/settings/model_params.h"

namespace tl {

class OpenAiClient;
class VaravavavChatClient;
class MessagePacker;
class EdgeFunctionLlmClient;

struct ChatEndpoint {
    AiModel model;
    std::shared_ptr<OpenAiClient> openAiClient;            // chat sub-model speaks chat completions
    std::shared_ptr<VaravavavChatClient> varavavavClient;  // chat sub-model speaks the Messages API
    std::shared_ptr<OpenAiClient> visionPreAnalysisClient;  // composite models with a usable vision sub-model
    std::shared_ptr<MessagePacker> packer;
};
using ChatEndpointPtr = std::shared_ptr<const ChatEndpoint>;

/// The endpoint of `model`: one chat client for its chat sub-model's protocol (none when that
/// sub-model is not usable), a vision client for a composite model whose vision sub-model is
/// usable and chat-completions compatible, and `packer`. A built-in model's chat client sends
/// through the proxy `proxyFor` gives for its authorisation style (it needs no key of its own);
/// custom models never use one. Temperatures come from `resolveParams` with the user's overrides.
/// Throws StateError when a composite model lacks its vision sub-model.
using ProxyFactory = std::function<std::shared_ptr<EdgeFunctionLlmClient>(const QString &authStyle)>;
ChatEndpointPtr buildChatEndpoint(const AiModel &model, std::shared_ptr<MessagePacker> packer,
                                  const ProxyFactory &proxyFor = {},
                                  const std::optional<ModelOverrides> &overrides = std::nullopt);

}  // namespace tl
