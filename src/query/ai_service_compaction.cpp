// AiService: auto-compaction before a turn (and forced when the model rejects a prompt as too
// long) and the vision pre-analysis of composite models.
#include <QNetworkAccessManager>

#include "durevud_chat/cc_message_packer.h"
#include "query/ai_service.h"
#include "services/compact/auto_compact_tracking_state.h"
#include "services/compact/auto_compactor.h"
#include "services/compact/compaction_result.h"
#include "services/compact/compactor.h"
#include "services/compact/context_estimate.h"
#include "services/compact/microcompactor.h"
#include "services/compact/session_memory_compaction.h"
#include "services/state/session_cost_accumulator.h"
#include "services/vision/vision_pre_analysis.h"
#include "utils/messages.h"

namespace tl {

QCoro::Task<void> AiService::maybeAutoCompact(std::shared_ptr<MessageList> messages, AgentEventSink onEvent, bool force) {
    if (!_config.autoCompactor || !_config.compactor) co_return;
    const std::optional<AiModel> model = activeModel();
    if (!model) co_return;
    if (!autoCompactState().canTry()) co_return;
    if (messages->empty()) co_return;

    const qint64 estimate = estimateContextTokens(*messages, lastUsage, lastUsageIndex);
    const qint64 threshold = _config.autoCompactor->autoCompactThreshold(*model);
    if (!force && estimate < threshold) co_return;

    auto report = [&](const AgentEvent &event) {
        if (onEvent) onEvent(event);
    };
    report(AgentCompactStartEvent{});
    bool failed = false;
    try {
        const QString sessionId = _config.sessionIdProvider ? _config.sessionIdProvider() : QString();
        const QString projectId = _config.projectIdProvider ? _config.projectIdProvider() : QString();
        const std::optional<QString> transcriptPath = _transcriptPath();
        const MessageList tail(messages->begin() + qsizetype(compactCutoffIndex(*messages)), messages->end());

        SessionMemoryCompactionOptions memoryOptions;
        memoryOptions.transcriptPath = transcriptPath;
        memoryOptions.autoCompactThreshold = threshold;
        auto memoryTask = trySessionMemoryCompaction(_config.hookDispatcher, _config.hookRegistryRef, tail, projectId,
                                                     sessionId, QStringLiteral("auto"), memoryOptions);
        std::optional<CompactionResult> result = co_await std::move(memoryTask);
        if (!result) {
            microcompactor->clearOldToolResults(*messages);
            CompactConversationOptions options;
            options.suppressFollowUpQuestions = true;
            options.transcriptPath = transcriptPath;
            auto compactTask = _config.compactor->compactConversation(*messages, _config.hookDispatcher, _config.hookRegistryRef,
                                                                      true, estimate, _config.readFileState.get(), sessionId,
                                                                      _config.skills.get(), options);
            result = co_await std::move(compactTask);
        }

        spliceCompactionResult(*messages, *result, _buildPlanModeAttachment());

        lastUsage.reset();
        lastUsageIndex = -1;
        autoCompactState().reset();
        _config.sectionEvaluator->invalidate();
        if (_config.instructionsInvalidate) _config.instructionsInvalidate();
        report(AgentCompactDoneEvent{});
    } catch (const std::exception &error) {
        log(QStringLiteral("  auto-compaction failed: ") + QString::fromUtf8(error.what()));
        failed = true;
    }
    if (failed) {
        autoCompactState().noteFailure();
        report(AgentCompactErrorEvent{});
    }
}

QCoro::Task<void> AiService::_maybeRunVisionPreAnalysis(std::shared_ptr<MessageList> messages) {
    const std::shared_ptr<QNetworkAccessManager> downloads = DefaultMessagePacker::sharedHttp();
    std::shared_ptr<OpenAiClient> client = visionPreAnalysisClient();
    std::shared_ptr<const PromptLibrary> library = _config.promptLibrary;
    auto task = runVisionPreAnalysis(*messages, client.get(), library.get(), _config.costAccumulator.get(),
                                     [this](const QString &line) { log(line); }, downloads.get());
    co_await std::move(task);
}

}  // namespace tl
