/*
 * Gives background work its access to the conversation's model. `forkedModelCaller` makes one
 * model call with a given history, prompt and tools, and the session-notes worker and prompt
 * suggestions run forked loops on top of it; the compact summariser calls the chat clients
 * directly. Each call asks for the endpoint again, so it follows a change of model.
 * `composeBackgroundModelUses` ties the notes worker and the suggestion trigger to one
 * conversation.
 */
#include "bootstrap/background_model_composition.h"

#include <QFileInfo>

#include "services/api/cc_message_packer.h"
#include "query/ai_service.h"
#include "services/api/open_ai_client.h"
#include "services/api/varavavav_chat_client.h"
#include "services/prompt_suggestion/prompt_suggestion.h"
#include "services/session_memory/session_memory.h"
#include "services/state/read_file_state.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_scope.h"
#include "tool_registry.h"
#include "tools/file_edit_tool.h"
#include "tools/file_read_tool.h"
#include "tools/tool_path_resolver.h"
#include "utils/errors.h"
#include "utils/log.h"
#include "utils/settings/user_settings.h"

namespace tl {

namespace {

const QString kSessionNotesWorkerPrompt = QStringLiteral(
    "You are a session memory extractor. Your only job is to use Edit to update the session notes file based on the "
    "instructions in the user prompt. Do exactly what is asked and nothing more. Stop immediately after editing the "
    "file.");
constexpr int kSessionNotesWorkerMaxTurns = 50;

}  // namespace

// Returns the reply text for a list of chat messages. An endpoint with both clients uses the
// OpenAI one, which takes the messages unchanged; the other needs them repacked.
CompactSummariser conversationCompactSummariser(std::function<ChatEndpointPtr()> endpointOf,
                                               std::shared_ptr<SessionScope> scope, QString conversationId) {
    return [endpointOf, scope, conversationId](Json chatMessages) -> QCoro::Task<QString> {
        const ChatEndpointPtr endpoint = endpointOf ? endpointOf() : nullptr;
        ChatCallOptions options;
        options.cost = scope ? scope->costAccumulator.get() : nullptr;
        options.sessionId = conversationId;
        if (endpoint && endpoint->openAiClient) {
            auto call = endpoint->openAiClient->chatCompletionRaw(chatMessages, options);
            co_return (co_await std::move(call)).content;
        }
        if (!endpoint || !endpoint->varavavavClient) throw StateError(QStringLiteral("No chat client for the conversation model"));
        VaravavavPack pack;
        pack.messages = Json::array();
        for (const Json &message : chatMessages) {
            const std::string role = message.value("role", std::string());
            // The pack takes the user and assistant roles alone: a system, a user and a tool
            // message leave one entry. Content that is not a string is packed as empty text.
            if (role != "user" && role != "assistant") continue;
            const QString text = message.contains("content") && message["content"].is_string()
                                     ? fromStd(message["content"].get<std::string>())
                                     : QString();
            pack.messages.push_back(Json{{"role", role}, {"content", Json::array({Json{{"type", "text"}, {"text", toStd(text)}}})}});
        }
        auto call = endpoint->varavavavClient->chatCompletion(pack, options);
        co_return (co_await std::move(call)).content;
    };
}

ForkedModelCaller forkedModelCaller(std::function<ChatEndpointPtr()> endpointOf, std::shared_ptr<SessionScope> scope,
                                    QString conversationId) {
    // Without a scope the accumulator is null, and the calls carry no cost target.
    return forkedModelCaller(std::move(endpointOf), scope ? scope->costAccumulator : nullptr, std::move(conversationId));
}

ForkedModelCaller forkedModelCaller(std::function<ChatEndpointPtr()> endpointOf, std::shared_ptr<SessionCostAccumulator> cost,
                                    QString conversationId) {
    return [endpointOf, cost, conversationId](MessageList messages, QString systemPrompt, Json tools,
                                              AbortSignalPtr signal) -> QCoro::Task<LlmResponse> {
        // Held by the frame: the closure may be copied away while the call runs.
        const ChatEndpointPtr endpoint = endpointOf ? endpointOf() : nullptr;
        // The options hold a raw pointer to the accumulator, so this copy keeps it alive until the
        // reply arrives.
        const std::shared_ptr<SessionCostAccumulator> accumulator = cost;
        const QString sessionId = conversationId;
        // The packer is required too, since both branches below convert the messages through it.
        if (!endpoint || !endpoint->packer || (!endpoint->openAiClient && !endpoint->varavavavClient))
            throw StateError(QStringLiteral("No chat client for the conversation model"));
        ChatCallOptions options;
        options.cost = accumulator.get();
        options.sessionId = sessionId;
        options.signal = signal;
        // An empty or non-array value leaves the option unset instead of sending an empty tool
        // list.
        if (tools.is_array() && !tools.empty()) options.tools = tools;
        if (endpoint->openAiClient) {
            auto packing = endpoint->packer->packOpenAi(messages);
            Json packed = co_await std::move(packing);
            Json request = Json::array();
            // This format carries the system prompt as the first message; the other branch sets it
            // as a field of the pack.
            request.push_back(Json{{"role", "system"}, {"content", systemPrompt}});
            for (Json &message : packed) request.push_back(std::move(message));
            auto call = endpoint->openAiClient->chatCompletionRaw(std::move(request), options);
            LlmResponse response = co_await std::move(call);
            co_return response;
        }
        auto packing = endpoint->packer->packVaravavavWire(messages);
        VaravavavPack pack = co_await std::move(packing);
        pack.system = systemPrompt;
        // Moved: the pack holds the whole conversation.
        auto call = endpoint->varavavavClient->chatCompletion(std::move(pack), options);
        LlmResponse response = co_await std::move(call);
        co_return response;
    };
}

namespace {

// Registers the conversation's notes worker in the signed-in user's table, and the hook that
// starts it over that table.
void registerSessionNotesWorker(const BackgroundModelInputs &in, const AiServiceConfig &config, const ForkedModelCaller &caller) {
    // Comes before `registerConversation`, so the hook is in place when the conversation is added.
    initSessionMemory(in.sessionMemory);
    SessionMemoryRegistration notes;
    notes.currentUserId = config.userIdProvider;
    notes.currentProjectId = config.projectIdProvider;
    const QString userId = in.userId;
    const QString projectId = in.projectId;
    // Captures ids and paths as values, because the runner is stored and called long after `in` is
    // gone. The unnamed first argument is not used.
    notes.runner = [caller, userId, projectId, projectPaths = in.projectPaths](
                       QString, QString prompt, QString notesPath, std::shared_ptr<ReadFileState> state,
                       MessageList messages) -> QCoro::Task<void> {
        const ToolPathResolver resolver(userId, projectId, true, projectPaths);
        // Read and Edit share the state handed to the runner, so a read recorded there counts for
        // the edit as well.
        auto readState = [state] { return state; };
        auto currentUser = [userId] { return userId; };
        auto tools = std::make_shared<ToolRegistry>();
        tools->registerTool(std::make_shared<FileReadTool>(readState, currentUser, ConditionalSkillActivator(), resolver));
        FileWriteSeams seams;
        seams.resolver = resolver;
        // Both sides are made absolute before they are compared: with /w as working directory,
        // "n.md" and "/w/n.md" name the same file.
        const QString notesFile = QFileInfo(notesPath).absoluteFilePath();
        // The worker may change the notes file and nothing else.
        seams.writePathGate = [notesFile](const QString &path) { return QFileInfo(path).absoluteFilePath() == notesFile; };
        tools->registerTool(std::make_shared<FileEditTool>(readState, currentUser, seams));
        ForkedModelLoopRequest request;
        request.call = caller;
        request.systemPrompt = kSessionNotesWorkerPrompt;
        // The conversation goes in as history, while the instructions follow as the prompt.
        request.forkContext = std::move(messages);
        request.prompt = prompt;
        request.tools = tools;
        request.maxTurns = kSessionNotesWorkerMaxTurns;
        auto loop = runForkedModelLoop(std::move(request));
        co_await std::move(loop);
    };
    in.sessionMemory->registerConversation(in.conversationId, std::move(notes));
}

}  // namespace

void composeBackgroundModelUses(const BackgroundModelInputs &in, AiServiceConfig &config) {
    // Both uses below share this caller, so their tokens are charged to the accumulator of
    // `in.scope`.
    const ForkedModelCaller caller = forkedModelCaller(in.currentEndpoint, in.scope, in.conversationId);

    // The session-notes worker of this conversation (its own notes, its own cost).
    if (in.sessionMemory) registerSessionNotesWorker(in, config, caller);

    // Prompt suggestions after every turn that ended normally.
    const std::function<UserSettingsPtr()> settingsReader = in.settingsReader;
    const QString conversationId = in.conversationId;
    BackgroundModelInputs inputs = in;
    // Replaces the trigger in `config`. It captures copies, since it runs after later turns when
    // `in` no longer exists.
    config.promptSuggestionTrigger = [caller, settingsReader, conversationId, inputs](MessageList history,
                                                                                     std::optional<UsageSnapshot> usage) {
        // Read after each turn, so switching suggestions on or off works without composing again.
        // Settings that are not loaded count as off.
        const UserSettingsPtr settings = settingsReader ? settingsReader() : nullptr;
        if (!inputs.promptSuggestions || !settings || !settings->ai.promptSuggestionEnabled) return;
        PromptSuggestionRequest request;
        request.enabled = true;
        request.history = std::move(history);
        request.lastUsage = usage;
        // The turn ended normally: no error, and no question waits for the user.
        request.planMode = inputs.permissionContext && inputs.permissionContext().mode == PermissionMode::plan;
        // Stores the text under this conversation's id, so a suggestion that arrives late still
        // lands with the conversation it was made for.
        request.deliver = [store = inputs.promptSuggestions, conversationId](const QString &text) {
            PromptSuggestion suggestion;
            suggestion.suggestionText = text;
            if (store) store->setSuggestion(conversationId, suggestion);
        };
        request.runner = [caller](MessageList messages, AbortSignalPtr signal) -> QCoro::Task<std::optional<QString>> {
            ForkedModelLoopRequest loop;
            loop.call = caller;
            loop.systemPrompt = QStringLiteral("You are a helpful assistant.");
            loop.forkContext = std::move(messages);
            loop.prompt = promptSuggestionInstructions();
            // One turn and no tools: the loop comes down to a single text reply.
            loop.maxTurns = 1;
            loop.signal = signal;
            auto running = runForkedModelLoop(std::move(loop));
            const QString text = (co_await std::move(running)).trimmed();
            // A reply of nothing but whitespace is trimmed to "" and reported as none, so no blank
            // suggestion is passed on.
            if (text.isEmpty()) co_return std::nullopt;
            co_return text;
        };
        // The request is a parameter and so lives in the coroutine frame; a capture would end with
        // this lambda while the run goes on.
        auto run = [](PromptSuggestionRequest request) -> QCoro::Task<void> {
            auto suggesting = runPromptSuggestion(std::move(request));
            const std::optional<QString> outcome = co_await std::move(suggesting);
            // No value means the suggestion was delivered; otherwise the text is the outcome that
            // gets logged.
            logLine(QStringLiteral("[prompt-suggestion] result=") + outcome.value_or(QStringLiteral("delivered")));
        };
        auto task = run(std::move(request));
        // Not awaited: the trigger returns at once and the suggestion is worked out while the
        // conversation goes on.
        Q_UNUSED(task);
    };
}

}  // namespace tl
