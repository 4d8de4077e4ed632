/*
 * Connects a conversation's memory to the three places that use it: the file tools, the prompt
 * blocks and the attachment of each user turn. The functions only read their inputs and hand back
 * callables that own copies of what they need, so those can run long after the inputs are gone.
 * `composeMemoryPromptInputs` wraps builders already present in the service configuration, so
 * these must be set before it runs. The turn attachment it installs picks notes through
 * `memorySelectorCompletion` when a small fast model is set.
 */
#include "bootstrap/memory_composition.h"

#include <chrono>

#include "bootstrap/ai_settings_source.h"
#include "memdir/application/memory_service.h"
#include "memdir/application/memory_write_guard.h"
#include "memdir/data/memory_paths.h"
#include "prompts/personas/persona.h"
#include "prompts/personas/system_prompt.h"
#include "query/ai_service.h"
#include "services/api/llm_json_client.h"
#include "services/state/read_file_state.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_scope.h"
#include "tools/memory_tool_set.h"
#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"

namespace tl {

ConversationMemoryToolSeams conversationMemoryToolSeams(const MemoryCompositionInputs &in) {
    const QString userId = in.userId;
    // Without a getter from the conversation, the fallback returns the id copied above; capturing
    // `in` would leave a dangling reference once this function returns.
    CurrentUserIdProvider currentUser = in.currentUserId ? in.currentUserId : CurrentUserIdProvider([userId] { return userId; });
    const MemoryWriteGuard guard;
    MemoryWriteHookServices services;
    services.memoryService = in.memoryService;
    services.pushProjectFile = in.pushProjectFile;
    services.deleteProjectFile = in.deleteProjectFile;
    services.pushAgentMemoryFile = in.pushAgentMemoryFile;
    services.deleteAgentMemoryFile = in.deleteAgentMemoryFile;
    ConversationMemoryToolSeams seams;
    seams.writeContentGate = guard.gateWrite();
    seams.deleteContentGate = guard.gateDelete();
    seams.postWriteHook = buildMemoryWriteHook(services, currentUser, in.projectId);
    seams.postDeleteHook = buildMemoryDeleteHook(services, currentUser, in.projectId);
    seams.deletePathGate = conversationDeletePathGate(currentUser, in.projectId);
    return seams;
}

// The returned callable fails with the same StateError whether the model source is unset or it
// resolves to no model, so a caller has one failure to handle for both.
MemorySelector::Completion memorySelectorCompletion(const MemoryCompositionInputs &in) {
    auto smallFastModel = in.smallFastModel;
    auto scope = in.scope;
    return [smallFastModel, scope](QString systemPrompt, QString userPrompt, AbortSignalPtr signal) -> QCoro::Task<Json> {
        // A coroutine lambda's captures live in the closure, not in the coroutine frame. These
        // local copies keep the model source and the scope alive across the suspensions, even if
        // the closure is destroyed meanwhile.
        const auto modelSource = smallFastModel;
        const std::shared_ptr<SessionScope> owner = scope;
        if (!modelSource) throw StateError(QStringLiteral("No small fast model for memory selection"));
        auto resolving = modelSource();
        const std::optional<AiModel> model = co_await std::move(resolving);
        if (!model) throw StateError(QStringLiteral("No small fast model for memory selection"));
        // The temperature and the token limit are given here and again in `options`; a change has
        // to touch both places.
        LlmJsonClient client(model->chat(), 0.1, 256);
        JsonCompletionOptions options;
        // This is a raw pointer into the session scope; `owner` keeps the scope alive until the
        // call has finished. Without a scope no cost is recorded.
        options.cost = owner ? owner->costAccumulator.get() : nullptr;
        options.maxTokens = 256;
        options.temperature = 0.1;
        options.timeout = std::chrono::seconds(30);
        options.signal = signal;
        auto completing = client.completeJson(systemPrompt, userPrompt, options);
        Json answer = co_await std::move(completing);
        co_return answer;
    };
}

namespace {

// Puts static sections first, then dynamic ones, then `lastBlock`. With three static sections, one
// dynamic and a non-empty last block the result has five entries; with an empty last block it has
// four, not a blank fifth.
QStringList memoryRunPrefix(const MemoryCompositionInputs &in, const QString &lastBlock) {
    AiSettingsSource *settings = in.settings;
    // Without settings, or without an active persona, the "general" persona supplies the sections.
    const std::optional<QString> personaId = settings ? settings->activePersonaId() : std::nullopt;
    ResolvedSystemPrompt resolved;
    resolved.staticSections = PromptComposer::getActivePersona(personaId.value_or(QStringLiteral("general")))->staticSections();
    SystemPromptOverrides overrides;
    if (settings) overrides = SystemPromptOverrides{settings->customSystemPrompt(), settings->appendSystemPrompt()};
    const ResolvedSystemPrompt effective = buildEffectiveSystemPrompt(resolved, overrides);
    QStringList blocks = effective.staticSections + effective.dynamicSections;
    if (!lastBlock.isEmpty()) blocks << lastBlock;
    return blocks;
}

}  // namespace

QStringList buildSharedCachePrefix(const MemoryCompositionInputs &in) {
    // Without a memory service the null string counts as empty, so the prefix ends with the
    // persona and override blocks.
    return memoryRunPrefix(in, in.memoryService ? in.memoryService->buildGuidelinesSection() : QString());
}

QStringList buildConsolidatorPrefix(const MemoryCompositionInputs &in) {
    return memoryRunPrefix(in, in.memoryService ? in.memoryService->buildSystemPromptSection() : QString());
}

// Each wrapper keeps the previous builder by value and calls it first, so calling this twice on
// one configuration would nest the wrappers. A builder that is unset stays unset.
void composeMemoryPromptInputs(const MemoryCompositionInputs &in, AiServiceConfig &config) {
    // The runtime context names this machine once it is known, so the model can copy its label.
    if (auto snapshotOf = config.envSnapshotBuilder) {
        config.envSnapshotBuilder = [snapshotOf](const MessageList &messages) {
            std::optional<EnvSnapshot> snapshot = snapshotOf(messages);
            // A line the earlier builder already set is kept. The identity is looked up again for
            // each snapshot that lacks the line, so one that becomes known later still appears.
            if (snapshot && !snapshot->deviceRuntimeLine)
                if (const std::optional<DeviceIdentity> device = currentDeviceIdentity()) snapshot->deviceRuntimeLine = device->runtimeLine();
            return snapshot;
        };
    }
    // The device line above applies with or without memory; from here on everything needs the
    // service, and `memorySectionBuilder` is left as it was.
    if (!in.memoryService) return;

    std::shared_ptr<MemoryService> shared = in.memoryService;
    // The guidelines name this project's memory folder: each conversation's prompt carries its own.
    if (auto contextOf = config.promptContextBuilder) {
        config.promptContextBuilder = [contextOf, shared](const QSet<QString> &toolNames) {
            std::optional<PromptContext> context = contextOf(toolNames);
            if (context) {
                context->memoryEnabled = true;
                // Passed as a function, so the section is built when the prompt asks for it and
                // not when the context is made.
                context->memoryGuidelines = [shared] { return shared->buildGuidelinesSection(); };
            }
            return context;
        };
    }

    // The conversation's own service: its surfaced notes are this conversation's.
    std::shared_ptr<MemoryService> service =
        in.smallFastModel ? shared->withSelector(std::make_shared<MemorySelector>(memorySelectorCompletion(in)))
                          : shared->withSelector(nullptr);
    auto readState = in.scope ? in.scope->readFileState : nullptr;
    const QString userId = in.userId;
    const QString projectId = in.projectId;
    config.memorySectionBuilder = [service, readState, userId, projectId](QString userQuery, QStringList recentTools,
                                                                         AbortSignalPtr signal) -> QCoro::Task<MemoryAttachment> {
        // Copied into the coroutine frame for the same reason as in `memorySelectorCompletion`:
        // the closure may be gone after the suspension below.
        const std::shared_ptr<MemoryService> held = service;
        const std::shared_ptr<ReadFileState> state = readState;
        const QString user = userId;
        const QString project = memoryProjectIdOrSandbox(projectId);
        // A note the model already read with the Read tool is not offered again.
        auto shouldSkip = [state, user, project](MemoryScope scope, QString slug) {
            // Without read state, or before the sandbox is warmed, nothing is skipped: a note may
            // then be offered although it was read.
            if (!state || !FileToolsSandbox::isWarmed()) return false;
            try {
                const QString dir = scope == MemoryScope::user ? FileToolsSandbox::projectMemoryPath(user, project)
                                                               : FileToolsSandbox::communityMemoryPath();
                // The lookup key must equal the path under which the read was recorded. For the
                // folder "/m" and the slug "build" it is "/m/build.md".
                return state->get(dir + QLatin1Char('/') + slug + QStringLiteral(".md")).has_value();
            } catch (const std::exception &) {
                // A path that cannot be worked out counts as not read, so the attachment is still
                // built.
                return false;
            }
        };
        auto building = held->buildMemoryAttachment(recentTools, shouldSkip, signal, userQuery);
        const RelevantMemories built = co_await std::move(building);
        MemoryAttachment attachment;
        attachment.text = built.text;
        // The flag is shared because copies of the `commit` function must agree: once one copy has
        // run, the others return at once.
        auto committed = std::make_shared<bool>(false);
        const QList<MemoryRef> picked = built.picked;
        const qint64 bytes = built.bytes;
        // Building the attachment does not mark its notes as surfaced; only this call does, so an
        // attachment that is dropped uncommitted leaves them unmarked. The flag is set before
        // `commitSurfaced`, so notes are not counted twice even if that call throws.
        attachment.commit = [held, committed, picked, bytes] {
            if (*committed) return;
            *committed = true;
            held->commitSurfaced(picked, bytes);
        };
        co_return attachment;
    };
}

}  // namespace tl
