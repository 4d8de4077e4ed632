/*
 * Runs the memory work that follows a turn as a chain of up to three awaited stages: extraction,
 * episode extraction and consolidation. Each stage is optional and has its own try block, so a
 * failure is logged and the next stage still runs. The trigger wraps the chain in a plain callable
 * that starts it and returns without awaiting its end.
 */
#include "memdir/application/after_turn_memory_step.h"

#include "memdir/application/episode_extractor.h"
#include "memdir/application/memory_consolidator.h"
#include "memdir/application/memory_extractor.h"
#include "utils/log.h"

namespace tl {

MessagePtr memorySavedMessage(const QStringList &paths, const QString &verb) {
    auto message = std::make_shared<SystemMessage>(SystemSubtype::memorySaved);
    Json list = Json::array();
    for (const QString &path : paths) list.push_back(toStd(path));
    message->payload = Json{{"written_paths", list}, {"verb", toStd(verb)}};
    return message;
}

// The parameters are taken by value on purpose: the caller may be gone after the first suspension,
// and the coroutine frame then holds the only copies it can rely on.
QCoro::Task<void> runAfterTurnMemoryStep(AfterTurnMemoryStep step, MessageList messages, QString systemPrompt,
                                         std::function<void(MessagePtr)> emitMessage) {
    if (step.extractor) {
        try {
            MemorySavedCallback onSaved = [emitMessage](const QStringList &paths) {
                // An empty path list shows nothing, and a caller may pass no emitter at all.
                if (paths.isEmpty() || !emitMessage) return;
                emitMessage(memorySavedMessage(paths, QStringLiteral("Saved")));
            };
            auto extracting = step.extractor->extract(messages, onSaved, systemPrompt);
            co_await std::move(extracting);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[memory] extraction failed: ") + QString::fromUtf8(e.what()));
        }
    }
    if (step.episodeExtractor) {
        try {
            auto making = step.episodeExtractor();
            const std::shared_ptr<EpisodeExtractor> episodes = co_await std::move(making);
            // The factory may deliver null, which skips the stage without a log line.
            if (episodes) {
                auto extracting = episodes->extract(messages);
                co_await std::move(extracting);
            }
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[memory] episode extraction failed: ") + QString::fromUtf8(e.what()));
        }
    }
    if (step.consolidator) {
        try {
            // The emitter goes to the factory, so the consolidator can show its own messages.
            auto making = step.consolidator(emitMessage);
            const std::shared_ptr<MemoryConsolidator> consolidator = co_await std::move(making);
            if (consolidator) {
                auto consolidating = consolidator->maybeConsolidate(systemPrompt);
                const ConsolidationResult result = co_await std::move(consolidating);
                logLine(QStringLiteral("[memory] consolidation: ") + toString(result));
            }
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[memory] consolidation failed: ") + QString::fromUtf8(e.what()));
        }
    }
}

std::function<void(MessageList, QString, std::function<void(MessagePtr)>)> makeAfterTurnMemoryTrigger(AfterTurnMemoryStep step) {
    return [step](MessageList messages, QString systemPrompt, std::function<void(MessagePtr)> emitMessage) {
        // A QCoro task starts at once and runs on this thread up to its first real suspension.
        // Destroying the task object does not cancel the coroutine; its frame lives until it
        // finishes.
        auto running = runAfterTurnMemoryStep(step, std::move(messages), std::move(systemPrompt), std::move(emitMessage));
        Q_UNUSED(running);  // runs on by itself; the turn does not wait for it
    };
}

}  // namespace tl
