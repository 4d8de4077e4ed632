#pragma once
// Prompt hooks: a language model judges an event. The configured prompt states a condition; the
// model answers {"ok": true} or {"ok": false, "reason": ...}, and a condition not met blocks and
// stops the turn.
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "models/ai_model.h"
#include "utils/hooks/hook_executor.h"

namespace tl {

class LlmJsonClient;

/// The prompt with the input JSON in place of "$ARGUMENTS", or appended after "\n\nARGUMENTS: "
/// when the prompt has no placeholder.
QString substituteHookArguments(const QString &prompt, const QString &inputJson);
/// The configured model when it is available and usable, else the small fast model, else none.
std::optional<AiModel> resolvePromptHookModel(const std::vector<AiModel> &available, const std::optional<QString> &modelId,
                                              const std::optional<AiModel> &smallFast);

class PromptHookExecutor : public HookExecutor {
public:
    /// The JSON client of the model a hook uses (its configured model, else the small fast
    /// one); null when there is none.
    using JsonClientFor = std::function<QCoro::Task<std::shared_ptr<LlmJsonClient>>(std::optional<QString> modelId)>;

    explicit PromptHookExecutor(JsonClientFor clientFor) : _clientFor(std::move(clientFor)) {}

    QCoro::Task<HookExecutionResult> run(HookConfigPtr config, HookInputPtr input, std::optional<int> index,
                                         HookPromptCallback requestPrompt, AbortSignalPtr signal) override;

    static const QString &systemPrompt();

private:
    JsonClientFor _clientFor;
};

}  // namespace tl
