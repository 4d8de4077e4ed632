/*
 * Runs a nested agent over a conversation so that new facts in it end up as memory notes. One
 * extraction runs at a time per extractor, and at most one further request waits behind it. A
 * cursor, the uuid of the last message already dealt with, marks where the next extraction starts;
 * both the message count in the prompt and the search for notes the main agent wrote itself begin
 * after it. It moves on when a run succeeds or when such notes are found.
 */
#include "memdir/application/memory_extractor.h"

#include "memdir/application/memory_selector.h"
#include "memdir/application/memory_service.h"
#include "memdir/data/memory_paths.h"
#include "memdir/prompts/memory_system_section.h"
#include "utils/text.h"

namespace tl {

namespace {

// Other kinds stay in the history handed to the agent but do not add to the number quoted in the
// prompt.
bool extractCountsMessage(const MessagePtr &m) {
    return m->kind() == MessageKind::user || m->kind() == MessageKind::assistant;
}

/// Index of the first message after the cursor's; 0 without a cursor; -1 when it is gone.
qsizetype firstAfterCursor(const MessageList &messages, const std::optional<QString> &cursor) {
    if (!cursor) return 0;
    // A cursor on the last message gives the list's size, so the callers' loops do nothing: with 5
    // messages and the cursor at index 4 the result is 5.
    for (size_t i = 0; i < messages.size(); ++i)
        if (messages[i]->uuid == *cursor) return qsizetype(i + 1);
    return -1;
}

// The agent receives the whole history, so n is what tells it how far back to look.
QString extractOpener(int n, const QString &manifest) {
    const QString count = QString::number(n);
    QStringList lines{
        QStringLiteral("You are now acting as the memory extraction subagent. Analyze the most recent ~") + count +
            QStringLiteral(" messages above and use them to update your persistent memory systems."),
        QString(),
        QStringLiteral("Available tools: Read, Write, Edit (writes restricted to the memory directory only), Glob, Grep, and "
                       "Bash (read-only). All other tools will be denied."),
        QString(),
        QStringLiteral("You MUST only use content from the last ~") + count +
            QStringLiteral(" messages to update your persistent memories. Do not waste any turns attempting to investigate or "
                           "verify that content further \u2014 no grepping source files, no reading code to confirm a pattern "
                           "exists, no git commands."),
    };
    // A blank manifest leaves out the heading and the advice about existing files.
    if (!manifest.trimmed().isEmpty()) {
        lines << QString() << QStringLiteral("## Existing memory files") << QString() << manifest << QString()
              << QStringLiteral("Check this list before writing \u2014 update an existing file rather than creating a duplicate. "
                                "Entries tagged `{applies_to: \u2026}` are scoped to specific machines: leave the ones that are "
                                "not for this machine untouched and use a different file name instead.");
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

int countVisibleSince(const MessageList &messages, const std::optional<QString> &cursor) {
    qsizetype from = firstAfterCursor(messages, cursor);
    // When the cursor's message is gone, everything counts as new: 8 visible messages give 8.
    if (from < 0) from = 0;
    int count = 0;
    for (size_t i = size_t(from); i < messages.size(); ++i)
        if (extractCountsMessage(messages[i])) ++count;
    return count;
}

// Goes by the name and path of each tool call, not by its outcome.
bool mainAgentWroteMemorySince(const MessageList &messages, const std::optional<QString> &cursor) {
    const qsizetype from = firstAfterCursor(messages, cursor);
    // With the cursor gone, old writes cannot be told from new ones, so the answer is no and the
    // extraction goes ahead.
    if (from < 0) return false;
    for (size_t i = size_t(from); i < messages.size(); ++i) {
        const auto *assistant = messages[i]->as<AssistantMessage>();
        if (!assistant) continue;
        const std::optional<std::vector<ToolCall>> calls = assistant->toolCalls();
        if (!calls) continue;
        for (const ToolCall &call : *calls) {
            if (call.name != QLatin1String("Write") && call.name != QLatin1String("Edit")) continue;
            // Arguments that do not parse to an object rule out this call only; later calls are
            // still examined.
            const std::optional<Json> args = parseJson(call.arguments);
            if (!args || !args->is_object()) continue;
            // Fetching the value as Json lets a path of the wrong type fail the string test below
            // instead of throwing.
            const Json path = args->value("file_path", Json(""));
            if (path.is_string() && isMemoryNotePath(fromStd(path.get<std::string>()))) return true;
        }
    }
    return false;
}

// Sections are trimmed before joining, so the empty entries between them give one blank line each.
QString buildExtractUserPrompt(const QString &manifest, const QString &memoryDir, int newMessageCount) {
    const QStringList parts{
        extractOpener(newMessageCount, manifest),
        QString(),
        QStringLiteral("If the user explicitly asks you to remember something, save it immediately as whichever type fits best. "
                       "If they ask you to forget something, find and remove the relevant entry."),
        QString(),
        ecmaTrim(memoryTypesSection()),
        QString(),
        ecmaTrim(memoryWhatNotToSaveSection()),
        QString(),
        ecmaTrim(memoryHowToSaveSection(memoryDir)),
    };
    return parts.join(QLatin1Char('\n'));
}

MemoryExtractor::MemoryExtractor(std::shared_ptr<MemoryService> memoryService, MemoryPrefixBuilder prefixBuilder,
                                 MemoryAgentRunner runner)
    : _memoryService(std::move(memoryService)), _prefixBuilder(std::move(prefixBuilder)), _runner(std::move(runner)) {}

// A call that finds a run in progress returns at once, before its messages are handled. If A is
// running when B and then C arrive, C runs after A, and B's callback is never called.
QCoro::Task<void> MemoryExtractor::extract(MessageList messages, MemorySavedCallback onSaved, QString systemPrompt) {
    if (_inFlight) {
        // The newest request replaces any that waits: bursts collapse into one more run.
        _pending = Pending{std::move(messages), std::move(systemPrompt), std::move(onSaved)};
        co_return;
    }
    // Set before the first suspension, so that a call arriving while the run waits is parked.
    _inFlight = true;
    std::exception_ptr failure;
    try {
        auto running = _runExtraction(std::move(messages), std::move(onSaved), std::move(systemPrompt));
        co_await std::move(running);
    } catch (...) {
        // The error is kept for later because co_await is not allowed inside a handler, and the
        // waiting request must still get its run.
        failure = std::current_exception();
    }
    // Must be cleared before the recursive call below, which would otherwise park its own request
    // and return.
    _inFlight = false;
    std::optional<Pending> next = std::move(_pending);
    // A moved-from optional still holds a value, so without the reset the emptied request would be
    // run again.
    _pending.reset();
    if (next) {
        auto again = extract(std::move(next->messages), std::move(next->onSaved), std::move(next->systemPrompt));
        co_await std::move(again);
    }
    // If the waiting request throws as well, its error leaves first and this one is lost.
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> MemoryExtractor::_runExtraction(MessageList messages, MemorySavedCallback onSaved, QString systemPrompt) {
    if (mainAgentWroteMemorySince(messages, _cursor)) {
        // The main agent already saved memories from this range.
        if (!messages.empty()) _cursor = messages.back()->uuid;
        co_return;
    }
    // A std::exception from any step inside, the prefix builder and callback included, ends here;
    // anything else travels up to extract.
    try {
        const QString manifest = formatMemoryManifest(_memoryService->listHeaders());
        const int n = countVisibleSince(messages, _cursor);
        const QString userPrompt = buildExtractUserPrompt(manifest, _memoryService->memoryDirPath(), n);
        QStringList blocks;
        if (_prefixBuilder) {
            auto building = _prefixBuilder();
            blocks = co_await std::move(building);
        }
        // A prompt passed in by the caller wins over the built blocks. Empty blocks are dropped,
        // so A, an empty block and B are joined with a single blank line between them.
        if (systemPrompt.isEmpty()) {
            QStringList kept;
            for (const QString &block : blocks)
                if (!block.isEmpty()) kept << block;
            systemPrompt = kept.join(QStringLiteral("\n\n"));
        }
        // Shared with the progress callback, so the list stays valid for as long as the runner
        // keeps that callback.
        auto written = std::make_shared<QStringList>();
        MemoryAgentRunRequest request;
        request.systemPrompt = systemPrompt;
        request.userPrompt = userPrompt;
        request.maxTurns = kMaxTurns;
        request.history = messages;
        request.onProgress = [written](const QString &, int, const QStringList &paths) { *written += paths; };
        // Nothing was covered without a runner, so the cursor is left alone.
        if (!_runner) co_return;
        auto running = _runner(std::move(request));
        co_await std::move(running);
        // Moved before the callback, so an exception from onSaved does not cause the same messages
        // to be extracted again.
        if (!messages.empty()) _cursor = messages.back()->uuid;
        // Paths are appended as reported, so a note edited twice can appear twice.
        if (!written->isEmpty() && onSaved) onSaved(*written);
    } catch (const std::exception &) {
        // The cursor stays: the next turn covers these messages again.
    }
}

}  // namespace tl
