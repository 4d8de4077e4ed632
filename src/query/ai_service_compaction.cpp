// AiService: auto-compaction before a turn (and forced when the model rejects a prompt as too
// long) and the vision pre-analysis of composite models.
#include <QNetworkAccessManager>

#include "services/api/cc_message_packer.h"
#include "query/ai_service.h"
#include "services/compact/auto_compact_tracking_state.h"
#include "services/compact/auto_compactor.h"
#include "services/compact/compaction_result.h"
#include "services/compact/compactor.h"
#include "services/compact/context_estimate.h"
#include "services/compact/context_usage.h"
#include "services/compact/microcompactor.h"
#include "services/compact/session_memory_compaction.h"
#include "services/session_memory/session_memory.h"
#include "prompts/skills/skill_listing.h"
#include "services/state/session_cost_accumulator.h"
#include "prompts/personas/system_prompt.h"
#include "tool_registry.h"
#include "services/vision/vision_pre_analysis.h"
#include "utils/messages.h"

namespace tl {

namespace {

// Drops the session's marker of the last summarised message. It runs after a compaction has
// succeeded, by notes or by summary, because the marker names a message of the conversation as it
// was before. Without session notes there is nothing to clear.
void forgetSummarisedNotes(SessionMemory *memory, const QString &sessionId) {
    if (memory) memory->state(sessionId).lastSummarizedMessageId.reset();
}

}  // namespace

// Tries the session notes first and a model summary second, then splices the result into the
// caller's own list. The early returns send no event. `force` skips just the threshold test: a
// missing compactor, a missing model, an empty list or a closed canTry() still ends the call.
QCoro::Task<void> AiService::maybeAutoCompact(std::shared_ptr<MessageList> messages, AgentEventSink onEvent, bool force) {
    if (!_config.autoCompactor || !_config.compactor) co_return;
    const std::optional<AiModel> model = activeModel();
    if (!model) co_return;
    // The outcome of a run feeds this gate: reset() after a success, noteFailure() after a
    // failure.
    if (!autoCompactState().canTry()) co_return;
    if (messages->empty()) co_return;

    const qint64 estimate = estimateContextTokens(*messages, lastUsage, lastUsageIndex);
    const qint64 threshold = _config.autoCompactor->autoCompactThreshold(*model);
    // Reaching the threshold is enough: with a threshold of 100000, an estimate of 99999 returns
    // here and 100000 goes on.
    if (!force && estimate < threshold) co_return;

    auto report = [&](const AgentEvent &event) {
        if (onEvent) onEvent(event);
    };
    report(AgentCompactStartEvent{});
    bool failed = false;
    try {
        const QString sessionId = _config.sessionIdProvider ? _config.sessionIdProvider() : QString();
        const QString projectId = _config.projectIdProvider ? _config.projectIdProvider() : QString();
        const std::optional<QString> transcriptPath = currentTranscriptPath();
        // The notes path gets just the messages from the cutoff on: with 100 messages and a cutoff
        // of 40, the last 60. It is a separate list, so splicing `messages` later does not change
        // it.
        const MessageList tail(messages->begin() + qsizetype(compactCutoffIndex(*messages)), messages->end());

        SessionMemoryCompactionOptions memoryOptions;
        memoryOptions.transcriptPath = transcriptPath;
        memoryOptions.autoCompactThreshold = threshold;
        auto memoryTask = trySessionMemoryCompaction(_config.sessionMemory, _config.hookDispatcher, _config.hookRegistryRef, tail, projectId,
                                                     sessionId, QStringLiteral("auto"), memoryOptions);
        std::optional<CompactionResult> result = co_await std::move(memoryTask);
        if (result) {
            log(QStringLiteral("  auto-compaction: session notes stand in for the summary"));
        } else {
            // This works on the turn's whole list, not on `tail`. `estimate` was taken before this
            // step, so the compactor is told the size that set off the compaction, not the size
            // after clearing.
            microcompactor->clearOldToolResults(*messages);
            CompactConversationOptions options;
            options.suppressFollowUpQuestions = true;
            options.transcriptPath = transcriptPath;
            auto compactTask = _config.compactor->compactConversation(*messages, _config.hookDispatcher, _config.hookRegistryRef,
                                                                      true, estimate, _config.readFileState.get(), sessionId,
                                                                      _config.skills.get(), options);
            result = co_await std::move(compactTask);
        }

        // Both branches have filled `result` by now, as a failing summary throws instead. The list
        // is changed in place, so the caller that shares it goes on with the compacted
        // conversation, and the plan mode attachment is handed over to go with it.
        spliceCompactionResult(*messages, *result, _buildPlanModeAttachment());

        // The usage figures describe the list before the splice, and the index is a position in
        // it. An index of 57 kept for a list that now has 5 messages would mislead the next
        // estimateContextTokens() call.
        lastUsage.reset();
        lastUsageIndex = -1;
        autoCompactState().reset();
        forgetSummarisedNotes(_config.sessionMemory.get(), sessionId);
        // Prompt sections and instructions evaluated for the longer conversation are dropped, so
        // that the next model call builds them anew.
        _config.sectionEvaluator->invalidate();
        if (_config.instructionsInvalidate) _config.instructionsInvalidate();
        // Reported last, when the list and the state around it are already up to date for a
        // listener that reads them.
        report(AgentCompactDoneEvent{});
    } catch (const std::exception &error) {
        // The reason goes to the prompt log alone; the listener gets an error event without text.
        // The exception is not passed on, so a failed compaction does not end the turn.
        log(QStringLiteral("  auto-compaction failed: ") + QString::fromUtf8(error.what()));
        failed = true;
    }
    if (failed) {
        autoCompactState().noteFailure();
        report(AgentCompactErrorEvent{});
    }
}

// Works on its own list, taken by value, and returns the result without splicing it: applying it
// is up to the caller, and `lastUsage` and the auto-compaction state stay as they are. Unlike in
// maybeAutoCompact, errors reach the caller.
QCoro::Task<std::shared_ptr<const CompactionResult>> AiService::compactConversationManually(MessageList messages,
                                                                                            QString instructions) {
    if (!_config.compactor) throw CompactionError(QStringLiteral("Compaction is not available for this conversation."));
    // The command line itself is not part of what is summarised.
    if (!messages.empty()) {
        const auto *last = messages.back() ? messages.back()->as<UserMessage>() : nullptr;
        // A tool result whose text happens to start with /compact is kept, thanks to the
        // toolCallId test. Trimming lets "  /compact keep the names" count as the command.
        if (last && !last->toolCallId && last->content.trimmed().startsWith(QLatin1String("/compact"))) messages.pop_back();
    }
    // Counted after the command line was removed. The estimator belongs to the auto-compactor, so
    // without one the count is 0.
    const qint64 preTokens = _config.autoCompactor ? _config.autoCompactor->estimator().roughTokenCountForMany(messages) : 0;
    const QString sessionId = _config.sessionIdProvider ? _config.sessionIdProvider() : QString();
    const QString projectId = _config.projectIdProvider ? _config.projectIdProvider() : QString();

    // The notes call has no parameter for instructions, so a request that carries some goes
    // straight to the summary.
    if (instructions.isEmpty()) {
        const MessageList tail(messages.begin() + qsizetype(compactCutoffIndex(messages)), messages.end());
        auto memoryTask = trySessionMemoryCompaction(_config.sessionMemory, _config.hookDispatcher, _config.hookRegistryRef, tail, projectId,
                                                     sessionId, QStringLiteral("manual"));
        std::optional<CompactionResult> fromNotes = co_await std::move(memoryTask);
        if (fromNotes) {
            forgetSummarisedNotes(_config.sessionMemory.get(), sessionId);
            co_return std::make_shared<const CompactionResult>(std::move(*fromNotes));
        }
    }
    microcompactor->clearOldToolResults(messages);
    CompactConversationOptions options;
    if (!instructions.isEmpty()) options.customInstructions = instructions;
    auto compactTask = _config.compactor->compactConversation(messages, _config.hookDispatcher, _config.hookRegistryRef,
                                                              false, preTokens, _config.readFileState.get(), sessionId,
                                                              _config.skills.get(), options);
    CompactionResult result = co_await std::move(compactTask);
    // Reached only when the summary succeeded; if the await throws, the marker stays.
    forgetSummarisedNotes(_config.sessionMemory.get(), sessionId);
    co_return std::make_shared<const CompactionResult>(std::move(result));
}

// Collects what a model call would carry (messages, tools, system prompt, skills, instructions,
// session notes) and has the free function of the same name measure it.
QCoro::Task<std::shared_ptr<const ContextUsageData>> AiService::analyzeContextUsage(MessageList messages) {
    const std::optional<AiModel> model = activeModel();
    if (!model) co_return std::shared_ptr<const ContextUsageData>();
    ContextUsageInputs in;
    in.contextWindow = model->contextWindow;
    in.modelName = model->displayName.isEmpty() ? model->id : model->displayName;
    // A raw pointer, null without an auto-compactor. `_config` shares ownership of the
    // auto-compactor, which keeps the estimator there across the await below.
    in.estimator = _config.autoCompactor ? &_config.autoCompactor->estimator() : nullptr;
    // The part of the window above the auto-compaction threshold: a window of 200000 and a
    // threshold of 160000 give 40000.
    in.autocompactBuffer =
        _config.autoCompactor ? model->contextWindow - _config.autoCompactor->autoCompactThreshold(*model) : 0;
    // Measures the model's view of the conversation, not the full list.
    in.messages = filterLlmView(messages);

    const std::vector<AiToolPtr> tools = _config.toolRegistry ? _config.toolRegistry->tools() : std::vector<AiToolPtr>{};
    QSet<QString> toolNames;
    for (const AiToolPtr &tool : tools) {
        in.tools.push_back(tool);
        toolNames.insert(tool->name());
    }
    // Needs the complete name set, so the tool loop has to run first.
    const ResolvedSystemPrompt prompt = buildSystemPrompt(toolNames);
    in.systemPromptParts = prompt.staticSections + prompt.dynamicSections;
    if (_config.skillRegistry)
        for (const PromptCommandPtr &skill : _config.skillRegistry->all())
            in.skills.push_back({skill->name, skill->description, std::nullopt});

    auto instructionsTask = safeBuildInstructions();
    const QString instructions = co_await std::move(instructionsTask);
    if (!instructions.isEmpty())
        in.memoryFiles.push_back({QStringLiteral("instructions"), QStringLiteral("INSTRUCTIONS.md"), instructions});
    const QString sessionId = _config.sessionIdProvider ? _config.sessionIdProvider() : QString();
    const QString projectId = _config.projectIdProvider ? _config.projectIdProvider() : QString();
    const std::optional<QString> notes =
        _config.sessionMemory ? getSessionMemoryContent(*_config.sessionMemory, sessionId, projectId) : std::nullopt;
    if (notes && !notes->isEmpty())
        in.memoryFiles.push_back({QStringLiteral("session-memory"), QStringLiteral("session-memory"), *notes});
    // The `tl::` is needed: inside this member the bare name would find the member itself, which
    // takes a MessageList.
    co_return std::make_shared<const ContextUsageData>(tl::analyzeContextUsage(in));
}

// The shared pointers held as locals live in the coroutine frame. They keep the client and the
// prompt library alive while the task, which gets raw pointers, is awaited, even if the service
// moves to another endpoint meanwhile.
QCoro::Task<void> AiService::_maybeRunVisionPreAnalysis(std::shared_ptr<MessageList> messages) {
    const std::shared_ptr<QNetworkAccessManager> downloads = DefaultMessagePacker::sharedHttp();
    std::shared_ptr<OpenAiClient> client = visionPreAnalysisClient();
    std::shared_ptr<const PromptLibrary> library = _config.promptLibrary;
    // Photos are read under the same rules as when they are packed for the chat model.
    const auto *packing = dynamic_cast<const DefaultMessagePacker *>(packer().get());
    // A packer of another type yields default image sources.
    ChatImageSources sources = packing ? packing->imageSources() : ChatImageSources();
    auto task = runVisionPreAnalysis(*messages, client.get(), library.get(), _config.costAccumulator.get(),
                                     [this](const QString &line) { log(line); }, std::move(sources), downloads);
    co_await std::move(task);
}

}  // namespace tl
