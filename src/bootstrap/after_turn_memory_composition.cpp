/*
 * Wires the memory work that follows a turn into the AI service configuration as a single trigger.
 * `composeAfterTurnMemory` builds the memory extractor at once, but passes the episode extractor
 * and the consolidator as factories, so their settings, database and backend are looked up when
 * the step asks for them. Both agent runners turn a run request into a forked model loop over a
 * fresh tool set from `memoryRunTools`; they differ in history, cost, guard and progress reports.
 * For a dream, the evidence object joins the write guard to the consolidator, and the cost object
 * joins the model calls to the usage snapshot.
 */
#include "bootstrap/after_turn_memory_composition.h"

#include "bootstrap/background_model_composition.h"
#include "bootstrap/memory_composition.h"
#include "chat_session/cc_conversation_titler.h"
#include "feature_flags.h"
#include "memdir/application/after_turn_memory_step.h"
#include "memdir/application/episode_extractor.h"
#include "memdir/application/memory_consolidator_builder.h"
#include "memdir/application/memory_extractor.h"
#include "memdir/application/memory_service.h"
#include "memdir/application/memory_write_guard.h"
#include "memdir/data/memory_paths.h"
#include "query/ai_service.h"
#include "services/analytics/analytics_events.h"
#include "services/session_memory/forked_model_loop.h"
#include "services/state/read_file_state.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_scope.h"
#include "services/sync/session_store/session_store.h"
#include "tasks/tasks_provider.h"
#include "tool_registry.h"
#include "tools/memory_tool_set.h"
#include "utils/settings/user_settings.h"

namespace tl {

namespace {

// A dream without a configured turn limit still ends: the nested loop needs a bound.
constexpr int kDreamDefaultMaxTurns = 100;

// Wraps a finished list as the task that prompt builders must return. The list is taken by value,
// so the coroutine frame owns it.
QCoro::Task<QStringList> readyPromptBlocks(QStringList blocks) { co_return blocks; }

/// The Write and Edit "file_path" inputs of a reply, in order.
QStringList writtenPathsOf(const AssistantMessage &reply) {
    // Duplicates stay: a Write of a.md, a Read of b.md and an Edit of a.md give [a.md, a.md].
    QStringList paths;
    for (const ContentBlock &block : reply.contentBlocks) {
        const auto *use = block.as<ToolUseBlock>();
        if (!use || (use->toolName != QLatin1String("Write") && use->toolName != QLatin1String("Edit"))) continue;
        // `value()` throws on JSON that is not an object, so the kind is checked first. Arguments
        // of another kind, like a missing key, end as a null path that the next check drops.
        const Json path = use->arguments.is_object() ? use->arguments.value("file_path", Json()) : Json();
        if (path.is_string() && !path.get<std::string>().empty()) paths << fromStd(path.get<std::string>());
    }
    return paths;
}

/// The tools of one nested memory run: its own read state, writes confined to memory notes and
/// vetted by `guard`, every change handed to the memory service.
std::shared_ptr<ToolRegistry> memoryRunTools(const AfterTurnMemoryInputs &in, std::shared_ptr<const MemoryWriteGuard> guard) {
    MemoryToolSetInputs tools;
    const QString userId = in.userId;
    // The live id provider wins. The fallback captures a copy of the id, because the tools outlive
    // the reference `in`.
    tools.userId = in.currentUserId ? in.currentUserId : CurrentUserIdProvider([userId] { return userId; });
    tools.projectId = memoryProjectIdOrSandbox(in.projectId);
    tools.projectPaths = in.projectPaths;
    // A new read state per run: what the conversation has read does not count as read by the
    // nested agent, nor the other way round.
    tools.readFileState = std::make_shared<ReadFileState>();
    tools.guard = std::move(guard);
    tools.services.memoryService = in.memoryService;
    tools.searchEngine = in.searchEngine;
    const QString root = in.projectRoot;
    // An empty root is reported as no root, so the tools don't mistake "" for a folder.
    tools.projectRoot = [root]() -> std::optional<QString> {
        if (root.isEmpty()) return std::nullopt;
        return root;
    };
    return buildMemoryToolSet(tools);
}

// Drops the text the loop returns, since these runs matter for the notes they write. The request
// is a by-value parameter and therefore lives in this frame until the loop ends.
QCoro::Task<void> runNestedMemoryLoop(ForkedModelLoopRequest loop) {
    auto running = runForkedModelLoop(std::move(loop));
    co_await std::move(running);
}

/// The extraction agent: the conversation as history, its cost charged to the conversation;
/// every Write or Edit is reported as it is issued (a write the guard refuses included).
MemoryAgentRunner extractionRunner(const AfterTurnMemoryInputs &in) {
    const ForkedModelCaller caller = forkedModelCaller(in.currentEndpoint, in.scope, in.conversationId);
    // The runner is kept and called after this function returns, so it holds its own copy of the
    // inputs.
    AfterTurnMemoryInputs inputs = in;
    return [caller, inputs](MemoryAgentRunRequest request) {
        ForkedModelLoopRequest loop;
        loop.call = caller;
        loop.systemPrompt = request.systemPrompt;
        loop.forkContext = request.history;
        loop.prompt = request.userPrompt;
        // Tools and guard are built inside the runner, so two runs share neither.
        loop.tools = memoryRunTools(inputs, std::make_shared<MemoryWriteGuard>());
        loop.maxTurns = request.maxTurns.value_or(MemoryExtractor::kMaxTurns);
        loop.signal = request.cancelToken ? request.cancelToken->signal() : nullptr;
        // Copied out of `request`, which is gone once this plain lambda returns its task, while
        // replies still arrive later.
        auto onProgress = request.onProgress;
        loop.onReply = [onProgress](const AssistantMessage &reply) {
            if (!onProgress) return;
            // One call per path with a count of 1: a reply with two Writes reports twice, a reply
            // with only Reads not at all.
            for (const QString &path : writtenPathsOf(reply)) onProgress(QString(), 1, QStringList{path});
        };
        return runNestedMemoryLoop(std::move(loop));
    };
}

/// The dream agent: no history, its own cost accumulator, the guard bound to the run's evidence.
DreamAgentRunner dreamRunner(const AfterTurnMemoryInputs &in, std::shared_ptr<SessionCostAccumulator> cost,
                             std::shared_ptr<const DreamEvidence> evidence) {
    // Charges the accumulator passed in rather than the one of `in.scope`, which keeps the dream's
    // tokens apart for its usage snapshot.
    const ForkedModelCaller caller = forkedModelCaller(in.currentEndpoint, cost, in.conversationId);
    AfterTurnMemoryInputs inputs = in;
    return [caller, inputs, evidence](DreamRunRequest request) {
        ForkedModelLoopRequest loop;
        loop.call = caller;
        loop.systemPrompt = request.systemPrompt;
        loop.prompt = request.userPrompt;
        // The guard gets the same evidence object that `consolidatorFor` puts into the
        // consolidator's request; a separate object here would cut the two off from each other.
        loop.tools = memoryRunTools(inputs, std::make_shared<MemoryWriteGuard>(MemoryWriteGuard::DeviceGetter(), evidence));
        loop.maxTurns = request.maxTurns.value_or(kDreamDefaultMaxTurns);
        loop.signal = request.cancelToken ? request.cancelToken->signal() : nullptr;
        auto onProgress = request.onProgress;
        loop.onReply = [onProgress](const AssistantMessage &reply) {
            if (!onProgress) return;
            // Counts tool uses of every kind, while the paths cover Write and Edit alone. Text, a
            // Read and a Write give 2 uses and 1 path.
            int uses = 0;
            QStringList texts;
            for (const ContentBlock &block : reply.contentBlocks) {
                if (block.as<ToolUseBlock>()) ++uses;
                else if (const auto *text = block.as<TextBlock>()) texts << text->text;
            }
            // Called once for each reply, even one with no tool use; its text blocks are joined
            // without a separator and then trimmed.
            onProgress(texts.join(QString()).trimmed(), uses, writtenPathsOf(reply));
        };
        return runNestedMemoryLoop(std::move(loop));
    };
}

// Yields null when episodes are off or a needed service is missing. The parameters are values
// because the coroutine may be suspended while the clients are resolved.
QCoro::Task<std::shared_ptr<EpisodeExtractor>> episodeExtractorFor(AfterTurnMemoryInputs in,
                                                                   std::shared_ptr<const AfterTurnMemoryServices> services) {
    const UserSettingsPtr settings = in.settingsReader ? in.settingsReader() : nullptr;
    // Without settings this is true, but the feature list is then empty, so the check below still
    // ends with no extractor.
    const bool episodesOn = settings ? settings->episodesEnabled : true;
    const QStringList features = settings ? settings->enabledFeatureIds : QStringList();
    if (!episodesOn || !features.contains(QStringLiteral("general_episodes"))) co_return std::shared_ptr<EpisodeExtractor>();
    LocalDatabase *database = services->database ? services->database() : nullptr;
    GenericSyncService *sync = services->genericSync ? services->genericSync() : nullptr;
    if (!database || !sync) co_return std::shared_ptr<EpisodeExtractor>();
    SmallFastChatClients clients;
    // Without a provider both clients keep their default values, and the extractor is still built.
    if (services->smallFastChatClients) {
        auto resolving = services->smallFastChatClients();
        clients = co_await std::move(resolving);
    }
    EpisodeExtractorConfig config;
    config.database = database;
    config.sync = sync;
    // Built once per extractor: later calls of `prefixBuilder` return this same list.
    const QStringList blocks = buildSharedCachePrefix(in);
    config.prefixBuilder = [blocks] { return readyPromptBlocks(blocks); };
    config.openAiClient = clients.openAi;
    config.varavavavClient = clients.varavavav;
    const QString userId = in.userId;
    config.userId = in.currentUserId ? in.currentUserId : std::function<QString()>([userId] { return userId; });
    config.cost = in.scope ? in.scope->costAccumulator : nullptr;
    config.conversationId = in.conversationId;
    co_return std::make_shared<EpisodeExtractor>(std::move(config));
}

QCoro::Task<std::shared_ptr<MemoryConsolidator>> consolidatorFor(AfterTurnMemoryInputs in,
                                                                 std::shared_ptr<const AfterTurnMemoryServices> services,
                                                                 std::function<void(MessagePtr)> emitMessage) {
    // A gateway that was handed in wins over one made from the client.
    std::shared_ptr<ConsolidationGateway> gateway = services->gateway;
    if (!gateway && services->client) gateway = std::make_shared<SupabaseConsolidationGateway>(services->client);
    if (!gateway) co_return std::shared_ptr<MemoryConsolidator>();  // no backend: no lock, so no dream

    MemoryConsolidatorContainer container;
    const std::shared_ptr<MemoryService> shared = in.memoryService;
    // The id argument is ignored: every lookup gets the memory service of this conversation.
    container.memoryService = [shared](const QString &) { return shared; };
    const QString userId = in.userId;
    std::function<QString()> currentUser = in.currentUserId ? in.currentUserId : std::function<QString()>([userId] { return userId; });
    // Asks for the id at each call and turns "" into none, so a signed-out user is not treated as
    // a user with an empty id.
    container.currentUserId = [currentUser]() -> std::optional<QString> {
        const QString id = currentUser();
        if (id.isEmpty()) return std::nullopt;
        return id;
    };
    const std::shared_ptr<SessionStore> store = services->sessionStore;
    if (store) container.deviceId = [store] { return store->deviceId(); };
    container.gateway = gateway;
    container.sessionStore = store;
    BackendClient *client = services->client;
    container.logEvent = [client](const QString &event, Json properties) {
        if (!client) return;
        auto sending = logEvent(event, std::move(properties), client);
        // A QCoro task starts at once and runs on after its handle is dropped, so the event is
        // still sent.
        Q_UNUSED(sending);  // not awaited
    };

    MemoryConsolidatorRequest request;
    request.conversationId = in.conversationId;
    // When the hooks report saved paths, the conversation receives a memory-saved message labelled
    // "Improved", provided there is a way to emit one.
    request.taskHooks = makeDreamTaskHooks(tasksFor(in.conversationId), [emitMessage](const QStringList &paths) {
        if (emitMessage) emitMessage(memorySavedMessage(paths, QStringLiteral("Improved")));
    });
    auto evidence = std::make_shared<DreamEvidence>();
    request.evidence = evidence;
    request.projectId = memoryProjectIdOrSandbox(in.projectId);
    // A new accumulator for each consolidator, so the snapshot below starts from zero and counts
    // this dream's calls alone.
    auto cost = std::make_shared<SessionCostAccumulator>();
    request.agentRunner = dreamRunner(in, cost, evidence);
    const QStringList blocks = buildConsolidatorPrefix(in);
    request.systemPromptBuilder = [blocks] { return readyPromptBlocks(blocks); };
    // Reads the totals at the moment of the call, so it must share `cost` with the runner instead
    // of copying numbers now.
    request.usageSnapshot = [cost] {
        return ConsolidationUsage{cost->totalInputTokens, cost->totalOutputTokens, cost->totalCacheReadTokens,
                                  cost->totalCacheCreationTokens};
    };
    // `container` and `request` are locals of this coroutine and stay alive across the await.
    auto building = buildMemoryConsolidator(container, request);
    co_return co_await std::move(building);
}

}  // namespace

void composeAfterTurnMemory(const AfterTurnMemoryInputs &in, AiServiceConfig &config) {
    // Returning here leaves the trigger in `config` as it was.
    if (!in.memoryService || !in.afterTurnMemory || !isMemoryExtractEnabled()) return;
    const std::shared_ptr<const AfterTurnMemoryServices> services = in.afterTurnMemory;
    AfterTurnMemoryInputs inputs = in;

    AfterTurnMemoryStep step;
    // The prefix is rebuilt from the captured inputs at each request, unlike the fixed list given
    // to the episode extractor.
    step.extractor = std::make_shared<MemoryExtractor>(
        in.memoryService, [inputs] { return readyPromptBlocks(buildSharedCachePrefix(inputs)); }, extractionRunner(in));
    step.episodeExtractor = [inputs, services] { return episodeExtractorFor(inputs, services); };
    step.consolidator = [inputs, services](std::function<void(MessagePtr)> emitMessage) {
        return consolidatorFor(inputs, services, std::move(emitMessage));
    };
    config.memoryExtractTrigger = makeAfterTurnMemoryTrigger(std::move(step));
}

}  // namespace tl
