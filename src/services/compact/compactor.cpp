/*
 * Replaces a conversation's history with a summary written by a model and gathers what the agent
 * needs to carry on. compactConversation() drives the rest: PreCompact hooks may add instructions,
 * the visible messages are flattened into plain role and content entries, and the summariser is
 * called, with the oldest entries cut off when the prompt is too long. After that come the file
 * attachments, the SessionStart and PostCompact hooks and the invoked skills. The conversation is
 * not changed here; the caller splices in the returned CompactionResult. The read-file state,
 * however, is cleared along the way.
 */
#include "services/compact/compactor.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

#include "services/compact/prompt_too_long_error.h"
#include "services/compact/token_estimator.h"
#include "services/state/read_file_state.h"
#include "services/state/session_skill_state.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "utils/messages.h"

namespace tl {

namespace {

const QString kCompactFileTruncationMarker =
    QStringLiteral("\n\n[... file content truncated for compaction; use Read on the path if you need the full text]");
const QString kCompactSkillTruncationMarker = QStringLiteral(
    "\n\n[... skill content truncated for compaction; use Read on the skill path if you need the full text]");
// Each re-attached file or skill is cut to this many characters, marker included.
constexpr qsizetype kCompactItemChars = 20000;

qint64 compactRoughTokens(const QString &text) { return TokenEstimator().roughTokenCountForString(text); }

// Whether to cut is decided by estimated tokens, but the cut itself is made in characters. The
// marker's length is taken off first, so a cut text never exceeds kCompactItemChars.
QString cutForCompaction(const QString &text, const QString &marker) {
    if (compactRoughTokens(text) <= Compactor::kMaxTokensPerItem) return text;
    return text.left(kCompactItemChars - marker.size()) + marker;
}

// Hook text is placed after the user's own instructions, or stands alone when there are none.
QString mergeHookInstructions(const std::optional<QString> &instructions, const QString &hookText) {
    if (instructions && !instructions->isEmpty()) return *instructions + QStringLiteral("\n\n") + hookText;
    return hookText;
}

}  // namespace

const QString Compactor::kBoundaryText = QStringLiteral("Conversation compacted");
const QString Compactor::kTruncatedHeadMarker = QStringLiteral("[earlier conversation truncated for compaction retry]");

Compactor::Compactor(CompactSummariser summariser, CompactRestoreExclusion excluded)
    : _summariser(std::move(summariser)), _excluded(std::move(excluded)) {}

// Replaces photos with text placeholders for the summarising request. Messages without photos are
// passed on by pointer; one with photos is rebuilt as a new object, because the original is shared
// with the conversation and must keep its images. Content "look" with images 1 and 2 becomes
// "look\n[Image #1] [Image #2]".
MessageList Compactor::_stripUnnecessary(const MessageList &messages) {
    MessageList out;
    out.reserve(messages.size());
    for (const MessagePtr &message : messages) {
        const auto *user = message ? message->as<UserMessage>() : nullptr;
        if (!user || !user->photoRefs || user->photoRefs->empty()) {
            out.push_back(message);
            continue;
        }
        QStringList tokens;
        for (const ChatImageRef &ref : *user->photoRefs) tokens << QStringLiteral("[Image #%1]").arg(ref.index);
        const QString joined = tokens.join(u' ');
        auto copy = std::make_shared<UserMessage>(user->content.isEmpty() ? joined
                                                                          : user->content + u'\n' + joined);
        // A new message would otherwise have an identity and time of its own, so these are carried
        // over.
        copy->uuid = user->uuid;
        copy->timestamp = user->timestamp;
        copy->parentUuid = user->parentUuid;
        copy->isMeta = user->isMeta;
        copy->isVisibleInTranscriptOnly = user->isVisibleInTranscriptOnly;
        copy->isCompactSummary = user->isCompactSummary;
        out.push_back(std::move(copy));
    }
    return out;
}

// Writes tool calls and tool results as bracketed text, so the request holds no structured tool
// entries that would have to be paired up. That also lets truncateHeadForRetry() cut between any
// two entries. Messages that are neither user nor assistant give nothing, and _packMessages()
// skips them.
std::optional<Json> Compactor::_entryToProviderMessage(const Message &message) {
    if (const auto *user = message.as<UserMessage>()) {
        // Keeps the entry from being sent with empty content.
        const QString content = user->content.isEmpty() ? QStringLiteral("(empty)") : user->content;
        if (!user->toolCallId) return Json{{"role", "user"}, {"content", content}};
        return Json{{"role", "user"},
                    {"content", QStringLiteral("[tool_result name=\"") + user->toolName.value_or(QStringLiteral("unknown")) +
                                    QStringLiteral("\"]: ") + content}};
    }
    if (const auto *assistant = message.as<AssistantMessage>()) {
        QStringList lines;
        const QString text = assistant->content().value_or(QString());
        if (!text.isEmpty()) lines << text;
        if (const auto calls = assistant->toolCalls())
            for (const ToolCall &call : *calls)
                lines << QStringLiteral("[tool_use name=\"") + call.name + QStringLiteral("\" input=") + call.arguments +
                             QStringLiteral("]");
        if (lines.isEmpty()) return std::nullopt;
        return Json{{"role", "assistant"}, {"content", lines.join(u'\n')}};
    }
    return std::nullopt;
}

Json Compactor::_packMessages(const MessageList &messages, const std::optional<QString> &instructions) {
    Json packed = Json::array();
    for (const MessagePtr &message : messages)
        if (message)
            if (auto entry = _entryToProviderMessage(*message)) packed.push_back(std::move(*entry));
    // The prompt must stay the last entry: truncateHeadForRetry() counts on it and drops from the
    // front.
    packed.push_back(Json{{"role", "user"}, {"content", buildCompactPrompt(instructions)}});
    return packed;
}

// Drops about a fifth of the history from the front. With 11 entries, 10 are history, so floor(10
// * 0.2) = 2 go and 9 remain. With 3 entries the fifth rounds down to 0 and is raised to 1,
// leaving one history entry and the prompt. With 2 or fewer there is nothing left to give up, and
// the empty result makes the caller rethrow.
std::optional<Json> Compactor::truncateHeadForRetry(const Json &packed) {
    const qint64 n = qint64(packed.size());
    if (n - 1 <= 1) return std::nullopt;
    // The cap of n - 2 keeps at least one history entry beside the prompt.
    const qint64 drop = std::min<qint64>(std::max<qint64>(1, qint64(std::floor(double(n - 1) * 0.2))), n - 2);
    Json rest = Json::array();
    for (qint64 i = drop; i < n; ++i) rest.push_back(packed[std::size_t(i)]);
    // The cut may land on an assistant entry; the marker then goes in front so that the request
    // still opens with a user turn.
    if (rest.front().value("role", std::string()) == "user") return rest;
    Json withMarker = Json::array({Json{{"role", "user"}, {"content", kTruncatedHeadMarker}}});
    for (auto &entry : rest) withMarker.push_back(std::move(entry));
    return withMarker;
}

MessageList Compactor::_snapshotAndRestoreReadFileState(ReadFileState &readFileState) const {
    // The copy has to be taken before the loop empties the state, as the attachments are built
    // from it.
    const std::shared_ptr<ReadFileState> snapshot = readFileState.clone();
    // Every file must be read afresh before the file tools may change it again.
    for (const QString &key : readFileState.keys()) readFileState.remove(key);
    return _createPostCompactFileAttachments(*snapshot);
}

MessageList Compactor::_createPostCompactFileAttachments(const ReadFileState &readFileState) const {
    struct Candidate {
        QString path;
        ReadFileEntry entry;
    };
    std::vector<Candidate> candidates;
    for (const QString &path : readFileState.keys()) {
        const std::optional<ReadFileEntry> entry = readFileState.get(path);
        // Partially read files are left out, since their stored content is not the whole file. An
        // unset _excluded excludes nothing.
        if (!entry || entry->partial || (_excluded && _excluded(path))) continue;
        candidates.push_back({path, *entry});
    }
    // Newest reads come first, so they get first claim on the budget; equal timestamps keep the
    // order of keys().
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.entry.timestamp > b.entry.timestamp; });
    // The count limit applies before the budget, so a file skipped below is not replaced by an
    // older one.
    if (candidates.size() > std::size_t(kMaxFilesToRestore)) candidates.resize(kMaxFilesToRestore);

    MessageList out;
    qint64 used = 0;
    for (const Candidate &candidate : candidates) {
        const QString text = cutForCompaction(candidate.entry.content, kCompactFileTruncationMarker);
        const qint64 tokens = compactRoughTokens(text);
        // Skips instead of stopping, so a smaller, older file can still fit. If the budget were
        // 100, sizes 60, 50 and 30 would keep the first and the third.
        if (used + tokens > kFileBudgetTokens) continue;
        out.push_back(compactMetaMessage(QStringLiteral("<file path=\"") + candidate.path + QStringLiteral("\">\n") + text +
                                         QStringLiteral("\n</file>")));
        used += tokens;
    }
    return out;
}

// Packs the invoked skills into one meta message, latest first, under a token budget that works
// like the one for files but with no limit on their number. Returns null without a skill state,
// without invoked skills or when none fits the budget.
std::shared_ptr<const UserMessage> Compactor::buildInvokedSkillsEntry(const SessionSkillState *skills) {
    if (!skills) return nullptr;
    InvokedSkillMap invoked = skills->getInvokedSkillsForAgent();
    if (invoked.empty()) return nullptr;
    std::stable_sort(invoked.begin(), invoked.end(),
                     [](const auto &a, const auto &b) { return a.second.invokedAt > b.second.invokedAt; });
    QStringList blocks;
    std::vector<InvokedSkill> records;
    qint64 used = 0;
    for (const auto &[key, skill] : invoked) {
        const QString text = cutForCompaction(skill.content, kCompactSkillTruncationMarker);
        const qint64 tokens = compactRoughTokens(text);
        if (used + tokens > kSkillBudgetTokens) continue;
        blocks << QStringLiteral("<skill name=\"") + skill.commandName + QStringLiteral("\" path=\"") + skill.skillRoot +
                      QStringLiteral("\">\n") + text + QStringLiteral("\n</skill>");
        // Records the text as cut, so the structured records match what the message shows.
        records.push_back(InvokedSkill{skill.commandName, skill.skillRoot, text});
        used += tokens;
    }
    if (blocks.isEmpty()) return nullptr;
    auto entry = compactMetaMessage(blocks.join(QStringLiteral("\n\n")));
    entry->invokedSkills = std::move(records);
    return entry;
}

// Being a coroutine, this uses readFileState and skills after several suspensions, so both objects
// must outlive the returned task. Errors reach the awaiting caller as exceptions.
QCoro::Task<CompactionResult> Compactor::compactConversation(MessageList messages, std::shared_ptr<HookDispatcher> hookDispatcher,
                                                             HookRegistryRef hookRegistryRef, bool isAutomatic,
                                                             qint64 preCompactTokenCount, ReadFileState *readFileState,
                                                             QString sessionId, SessionSkillState *skills,
                                                             CompactConversationOptions options) {
    QStringList displayLines;
    const QString trigger = isAutomatic ? QStringLiteral("auto") : QStringLiteral("manual");
    // This fallback path serves the hooks alone; the summary message mentions a transcript only if
    // options.transcriptPath was given.
    const QString hookTranscriptPath =
        options.transcriptPath ? *options.transcriptPath : transcriptPathFor(sessionId).value_or(QString());
    std::optional<QString> instructions = options.customInstructions;

    auto pre = std::make_shared<PreCompactInput>();
    pre->sessionId = sessionId;
    pre->trigger = trigger;
    pre->customInstructions = instructions;
    if (!hookTranscriptPath.isEmpty()) pre->transcriptPath = hookTranscriptPath;
    // Has to finish before the request is packed, because the hooks' output becomes part of the
    // instructions.
    auto preTask = dispatchCompactHooks(hookDispatcher, hookRegistryRef, pre, trigger);
    const std::optional<AggregatedHookResult> preResult = co_await std::move(preTask);
    if (preResult) {
        if (!preResult->outputs.isEmpty())
            instructions = mergeHookInstructions(instructions, preResult->outputs.join(QStringLiteral("\n\n")));
        displayLines << hookDisplayLines(QStringLiteral("PreCompact"), *preResult);
    }

    const MessageList view = filterLlmView(messages);
    // The PreCompact hooks have already run by the time this can throw.
    if (view.empty()) throw CompactionError(QStringLiteral("Compactor: LLM view is empty — nothing to summarise."));
    const MessageList stripped = _stripUnnecessary(view);
    Json packed = _packMessages(stripped, instructions);

    if (!_summariser) throw CompactionError(QStringLiteral("No summariser configured for compaction."));
    QString raw;
    int retries = 0;
    while (true) {
        // Carries the exception out of the handler so that the code below can examine it and
        // rethrow the same one.
        std::exception_ptr failure;
        try {
            auto summarising = _summariser(packed);
            raw = co_await std::move(summarising);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) break;
        // Errors other than an overlong prompt are not retried. The first call is not counted, so
        // a limit of 3 would allow up to 4 calls.
        if (!isPromptTooLongError(failure) || retries >= kMaxPromptTooLongRetries) std::rethrow_exception(failure);
        std::optional<Json> shorter = truncateHeadForRetry(packed);
        if (!shorter) std::rethrow_exception(failure);
        packed = std::move(*shorter);
        ++retries;
    }

    const QString summary = formatCompactSummary(raw);
    // The raw answer goes into the error, since formatting may have removed all of it.
    if (summary.isEmpty()) throw CompactionError(QStringLiteral("Compactor: summariser returned empty text. Raw=") + raw);

    auto boundary = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    boundary->content = kBoundaryText;
    boundary->payload = Json::object();
    boundary->payload["trigger"] = trigger;
    boundary->payload["pre_tokens"] = preCompactTokenCount;
    // Counts the messages in the model's view, including those that packing skipped or a retry cut
    // off.
    boundary->payload["messages_summarized"] = qint64(stripped.size());

    auto summaryMessage = std::make_shared<UserMessage>(
        getCompactUserSummaryMessage(summary, options.suppressFollowUpQuestions, options.transcriptPath));
    summaryMessage->isCompactSummary = true;
    summaryMessage->isVisibleInTranscriptOnly = true;

    CompactionResult result;
    // The read-file state is cleared here, after the summary has succeeded, so a failed request
    // leaves it untouched.
    result.fileAttachments = readFileState ? _snapshotAndRestoreReadFileState(*readFileState) : MessageList{};
    auto sessionStart = runSessionStartHooks(hookDispatcher, hookRegistryRef, sessionId);
    result.hookMessages = co_await std::move(sessionStart);

    auto post = std::make_shared<PostCompactInput>();
    post->sessionId = sessionId;
    post->trigger = trigger;
    post->compactSummary = summary;
    if (!hookTranscriptPath.isEmpty()) post->transcriptPath = hookTranscriptPath;
    auto postTask = dispatchCompactHooks(hookDispatcher, hookRegistryRef, post, trigger);
    const std::optional<AggregatedHookResult> postResult = co_await std::move(postTask);
    if (postResult) displayLines << hookDisplayLines(QStringLiteral("PostCompact"), *postResult);

    result.invokedSkillsEntry = buildInvokedSkillsEntry(skills);
    result.boundaryMessage = std::move(boundary);
    result.summaryMessage = std::move(summaryMessage);
    result.preTokens = preCompactTokenCount;
    result.messagesSummarized = qint64(stripped.size());
    if (!displayLines.isEmpty()) result.hookDisplayText = displayLines.join(u'\n');
    // preservedMessages stays empty on this path, so splicing the result moves no older messages.
    co_return result;
}

std::shared_ptr<const AttachmentMessage> Compactor::buildPlanModeAttachment(bool planExists,
                                                                            const QString &planFilePath) {
    PlanModeAttachment plan;
    plan.reminderType = QStringLiteral("full");
    plan.planFilePath = planFilePath;
    plan.planExists = planExists;
    return std::make_shared<AttachmentMessage>(Attachment(plan));
}

}  // namespace tl
