/*
 * Adapts an application model to the classifier's interface: the resolver finds the small fast
 * model, and the adapter wraps its chat sub-model in a JSON completion call.
 */
#include "bootstrap/auto_mode_classifier_model.h"

#include "services/api/llm_json_client.h"

namespace tl {

AutoModeClassifierModel autoModeClassifierModelOf(const AiModel &model, std::function<SessionCostAccumulator *()> cost) {
    const AiSubModel chat = model.chat();
    AutoModeClassifierModel m;
    m.usable = chat.isUsable();
    m.contextWindow = model.contextWindow;
    // Captures the chat sub-model by value, so the result does not depend on `model` staying
    // alive.
    m.completeJson = [chat, cost](AutoModeModelCall call) -> QCoro::Task<Json> {
        LlmJsonClient client(chat, call.temperature, call.maxTokens);
        JsonCompletionOptions options;
        // Asked at each call, so the charge goes to the accumulator that is current then.
        options.cost = cost ? cost() : nullptr;
        options.maxTokens = call.maxTokens;
        options.retries = call.retries;
        options.signal = call.signal;
        options.temperature = call.temperature;
        options.timeout = call.timeout;
        auto completing = client.completeJson(call.systemPrompt, call.userPrompt, options);
        co_return co_await std::move(completing);
    };
    return m;
}

AutoModeClassifier::ModelResolver autoModeModelResolver(std::function<QCoro::Task<std::optional<AiModel>>()> smallFastModel,
                                                        std::function<SessionCostAccumulator *()> cost) {
    return [smallFastModel, cost]() -> QCoro::Task<std::optional<AutoModeClassifierModel>> {
        if (!smallFastModel) co_return std::nullopt;
        // The model is resolved anew each time, so a changed choice takes effect at the next
        // classification.
        auto resolving = smallFastModel();
        const std::optional<AiModel> model = co_await std::move(resolving);
        if (!model) co_return std::nullopt;
        co_return autoModeClassifierModelOf(*model, cost);
    };
}

}  // namespace tl
