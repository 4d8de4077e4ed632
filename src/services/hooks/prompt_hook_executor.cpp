/*
 * Turns a configured prompt and an event's input into one question for a language model and maps
 * the JSON answer to a hook result. A run resolves a client for the hook's model, fills the input
 * JSON into the prompt, puts the conversation before it when a stop event carries one, and awaits
 * the answer. Exceptions derived from std::exception raised on that path become non-blocking
 * results, so a broken model setup does not hold up the turn. Only a well-formed answer whose "ok"
 * is not true yields the blocking result.
 */
#include "services/hooks/prompt_hook_executor.h"

#include <any>

#include "services/api/llm_exceptions.h"
#include "services/api/llm_json_client.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_input.h"
#include "types/message.h"
#include "utils/hooks/hook_result.h"

namespace tl {

namespace {

// A user message with a tool call id is labelled as tool output. Attachment and unknown messages
// keep their place in the transcript as a bare "assistant: " without text.
QString roleAndText(const Message &message) {
    if (const auto *user = message.as<UserMessage>()) return (user->toolCallId ? u"tool: "_qs : u"user: "_qs) + user->content;
    if (message.as<AttachmentMessage>() || message.as<UnknownMessage>()) return u"assistant: "_qs;
    return u"assistant: "_qs + message.content().value_or(QString());
}

// The history sits in a std::any as either a list or a shared pointer to one. The pointer form of
// any_cast gives null on a mismatch, so another type or a null shared pointer means "no history"
// instead of an exception.
std::optional<MessageList> stopHistory(const HookInput &input) {
    const auto *stop = dynamic_cast<const StopInput *>(&input);
    if (!stop || !stop->history.has_value()) return std::nullopt;
    if (const auto *list = std::any_cast<MessageList>(&stop->history)) return *list;
    if (const auto *shared = std::any_cast<std::shared_ptr<MessageList>>(&stop->history); shared && *shared) return **shared;
    return std::nullopt;
}

HookExecutionResult promptHookError(const QString &label, const QString &text) { return HookExecutionResult::nonBlocking(label, text); }

}  // namespace

// Every occurrence of the placeholder is replaced: "Check $ARGUMENTS" with {"a":1} becomes "Check
// {"a":1}". The replacement works on a copy, since the prompt is also shown in results.
QString substituteHookArguments(const QString &prompt, const QString &inputJson) {
    if (prompt.contains(u"$ARGUMENTS"_qs)) {
        QString out = prompt;
        return out.replace(u"$ARGUMENTS"_qs, inputJson);
    }
    return prompt + u"\n\nARGUMENTS: "_qs + inputJson;
}

// A configured id that is not in the list, or whose model is not usable, falls back without an
// error. The fallback is returned as given, with no usability check here.
std::optional<AiModel> resolvePromptHookModel(const std::vector<AiModel> &available, const std::optional<QString> &modelId,
                                              const std::optional<AiModel> &smallFast) {
    if (modelId) {
        for (const AiModel &model : available)
            if (model.id == *modelId && model.isUsable()) return model;
    }
    return smallFast;
}

const QString &PromptHookExecutor::systemPrompt() {
    static const QString text = QStringLiteral(
        "You are evaluating a hook in the app.\n\nYour response must be a JSON object matching one of the following schemas:\n"
        "1. If the condition is met, return: {\"ok\": true}\n2. If the condition is not met, return: {\"ok\": false, \"reason\": "
        "\"Reason for why it is not met\"}");
    return text;
}

QCoro::Task<HookExecutionResult> PromptHookExecutor::run(HookConfigPtr config, HookInputPtr input, std::optional<int>,
                                                         HookPromptCallback, AbortSignalPtr signal) {
    const auto *prompt = dynamic_cast<const PromptHookConfig *>(config.get());
    if (!prompt) {
        co_return promptHookError(u"prompt:?"_qs, u"PromptHookExecutor received non-prompt config: "_qs + (config ? hookConfigName(*config) : u"null"_qs));
    }
    const QString label = u"prompt:"_qs + shortenHookText(prompt->prompt);
    // These live outside the try so that the code after it can tell the cases apart: no client, no
    // answer, or a timeout.
    std::shared_ptr<LlmJsonClient> client;
    QString failure;
    bool timedOut = false;
    std::optional<Json> answer;
    try {
        if (_clientFor) {
            auto resolving = _clientFor(prompt->model);
            client = co_await std::move(resolving);
        }
        if (client) {
            QString userText = substituteHookArguments(prompt->prompt, QString::fromStdString(inputToJson(*input).dump()));
            // The transcript goes first and the condition last, joined by blank lines: "user: hi",
            // "assistant: done", then the prompt.
            if (const auto history = stopHistory(*input); history && !history->empty()) {
                QStringList rendered;
                for (const MessagePtr &message : *history) rendered << roleAndText(*message);
                userText = rendered.join(u"\n\n"_qs) + u"\n\n"_qs + userText;
            }
            JsonCompletionOptions options;
            options.temperature = 0.3;
            options.maxTokens = 2500;
            // Without a configured timeout the request gets 30 s, passed on as 30000 ms.
            options.timeout = std::chrono::milliseconds(std::chrono::seconds(config->timeout.value_or(std::chrono::seconds(30))));
            options.signal = signal;
            auto completing = client->completeJson(systemPrompt(), userText, options);
            answer = co_await std::move(completing);
        }
    } catch (const RequestTimeoutError &error) {
        failure = error.message();
        timedOut = true;
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    // No client and no failure text means there was nothing to ask. A resolver that threw with a
    // message falls through to the failure result below.
    if (!client && failure.isEmpty()) co_return promptHookError(label, u"Prompt hook failed: No active AI model available"_qs);
    if (!answer) {
        // Checked before the timeout and the error, so that a cancelled request is reported as
        // cancelled whatever exception it ended with.
        if (signal && signal->aborted()) co_return HookExecutionResult::withOutcome(label, HookOutcome::cancelled);
        if (timedOut) co_return promptHookError(label, u"Prompt hook timed out: "_qs + prompt->prompt);
        co_return promptHookError(label, u"Prompt hook failed with error: "_qs + failure);
    }
    const auto ok = answer->find("ok");
    const auto reasonIt = answer->find("reason");
    // A wrong type, such as {"ok": "yes"}, is an error and does not block. A missing or null "ok"
    // passes this check and counts as not met below.
    if ((ok != answer->end() && !ok->is_boolean() && !ok->is_null()) || (reasonIt != answer->end() && !reasonIt->is_string() && !reasonIt->is_null()))
        co_return promptHookError(label, u"Prompt hook failed with error: unexpected answer "_qs + QString::fromStdString(answer->dump()));
    // Only a literal true succeeds, and its reason is ignored. An empty object blocks with an
    // empty reason.
    if (ok != answer->end() && ok->is_boolean() && ok->get<bool>()) co_return HookExecutionResult::withOutcome(label, HookOutcome::success);
    const QString reason = reasonIt != answer->end() && reasonIt->is_string() ? reasonIt->get<QString>() : QString();
    HookExecutionResult result = HookExecutionResult::withOutcome(label, HookOutcome::blocking);
    result.error = u"Prompt hook condition was not met: "_qs + reason;
    result.blockingCommand = prompt->prompt;
    result.preventContinuation = true;
    result.stopReason = reason;
    co_return result;
}

}  // namespace tl
