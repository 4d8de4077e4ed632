#include "services/compact/compactor.h"

#include "utils/hooks/hook_registry.h"
#include "utils/messages.h"
#include "utils/text.h"

namespace tl {

namespace {

// A single tool result rarely matters to a summary beyond its gist; long ones are cut so the
// summarising request stays far below the context window it is meant to relieve.
constexpr qsizetype kMaxToolResultChars = 4000;

}  // namespace

const QString Compactor::kSummarySystemPrompt = QStringLiteral(
    "You are a helpful assistant that summarises conversations between a user and an AI assistant "
    "so the conversation can continue after its earlier messages are removed from the context.");

const QString Compactor::kSummaryInstructions = QStringLiteral(
    "Write a detailed summary of the conversation above. It replaces the conversation, so include everything "
    "needed to continue the work without it:\n"
    "1. The user's requests and intent, in the order they were made.\n"
    "2. Key technical details, decisions and constraints.\n"
    "3. Files, commands and tools involved, with the important findings and changes.\n"
    "4. Errors met and how they were resolved.\n"
    "5. The work in progress at the end and the next step, if any.\n"
    "Write in the language of the conversation. Reply with the summary only.");

const QString Compactor::kBoundaryText = QStringLiteral("Conversation compacted");

const QString Compactor::kSummaryPreamble = QStringLiteral(
    "This session continues an earlier conversation whose messages were compacted to save context. "
    "The summary below covers the earlier part of the conversation.\n\n");

const QString Compactor::kContinueWithoutQuestions = QStringLiteral(
    "\n\nContinue the conversation from where it left off without asking the user any further questions. "
    "Resume the last task you were working on.");

Compactor::Compactor(CompactSummariser summariser) : _summariser(std::move(summariser)) {}

QString Compactor::renderForSummary(const Message &message) {
    if (const auto *user = message.as<UserMessage>()) {
        if (user->toolCallId) {
            QString head = QStringLiteral("Tool result");
            if (user->toolName) head += QStringLiteral(" (") + *user->toolName + QStringLiteral(")");
            if (user->isError) head += QStringLiteral(" [error]");
            return head + QStringLiteral(":\n") + ellipsize(user->content, kMaxToolResultChars);
        }
        QString head = user->isCompactSummary ? QStringLiteral("Summary of an earlier part")
                       : user->isMeta         ? QStringLiteral("Context")
                                              : QStringLiteral("User");
        QString text = head + QStringLiteral(":\n") + user->content;
        if (user->photoRefs && !user->photoRefs->empty())
            text += QStringLiteral("\n[%1 image(s) attached]").arg(user->photoRefs->size());
        return text;
    }
    if (const auto *assistant = message.as<AssistantMessage>()) {
        QStringList parts;
        if (auto text = assistant->content(); text && !text->isEmpty()) parts << *text;
        if (auto calls = assistant->toolCalls()) {
            for (const auto &call : *calls)
                parts << QStringLiteral("[called tool %1 with arguments %2]").arg(call.name, call.arguments);
        }
        if (parts.isEmpty()) return {};
        return QStringLiteral("Assistant:\n") + parts.join(QLatin1Char('\n'));
    }
    return {};
}

Json Compactor::buildSummaryRequest(const MessageList &messages) {
    QStringList rendered;
    for (const auto &message : messages) {
        if (!message) continue;
        const QString text = renderForSummary(*message);
        if (!text.isEmpty()) rendered << text;
    }
    const QString conversation = QStringLiteral("<conversation>\n") + rendered.join(QStringLiteral("\n\n")) +
                                 QStringLiteral("\n</conversation>\n\n") + kSummaryInstructions;
    Json request = Json::array();
    request.push_back({{"role", "system"}, {"content", kSummarySystemPrompt}});
    request.push_back({{"role", "user"}, {"content", conversation}});
    return request;
}

QCoro::Task<CompactionResult> Compactor::compactConversation(MessageList messages, std::shared_ptr<HookDispatcher>,
                                                             HookRegistryRef, bool isAutomatic,
                                                             qint64 preCompactTokenCount, ReadFileState *,
                                                             QString sessionId, SessionSkillState *,
                                                             CompactConversationOptions options) {
    Q_UNUSED(sessionId);
    const MessageList view = filterLlmView(messages);
    qint64 summarised = 0;
    for (const auto &message : view)
        if (message && !renderForSummary(*message).isEmpty()) ++summarised;
    if (summarised == 0) throw CompactionError(QStringLiteral("Not enough messages to compact."));

    if (!_summariser) throw CompactionError(QStringLiteral("No summariser configured for compaction."));
    auto summarising = _summariser(buildSummaryRequest(view));
    const QString rawSummary = co_await std::move(summarising);
    const QString summary = rawSummary.trimmed();
    if (summary.isEmpty()) throw CompactionError(QStringLiteral("Compaction failed: the summary was empty."));

    auto boundary = std::make_shared<SystemMessage>(SystemSubtype::compactBoundary);
    boundary->content = kBoundaryText;
    boundary->payload = Json::object();
    boundary->payload["trigger"] = isAutomatic ? "auto" : "manual";
    boundary->payload["pre_tokens"] = preCompactTokenCount;
    boundary->payload["messages_summarized"] = summarised;

    QString text = kSummaryPreamble + summary;
    if (options.suppressFollowUpQuestions) text += kContinueWithoutQuestions;
    auto summaryMessage = std::make_shared<UserMessage>(text);
    summaryMessage->isCompactSummary = true;
    summaryMessage->isVisibleInTranscriptOnly = true;
    summaryMessage->parentUuid = boundary->uuid;

    CompactionResult result;
    result.boundaryMarker = std::move(boundary);
    result.summaryMessage = std::move(summaryMessage);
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
