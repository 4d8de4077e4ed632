#include "chat_session/cc_chat_transcript_writer.h"

#include "chat_session/cc_chat_errors.h"
#include "chat_session/cc_session_store_repository.h"
#include "utils/log.h"

namespace tl {

ChatTranscriptWriter::ChatTranscriptWriter(std::shared_ptr<DurevudChatRepository> repository, QString conversationId)
    : _repository(std::move(repository)), _conversationId(std::move(conversationId)) {}

ChatTranscriptWriter::~ChatTranscriptWriter() = default;

QCoro::Task<void> ChatTranscriptWriter::loggedWrite(QCoro::Task<void> write,
                                                    std::shared_ptr<std::optional<ChatError>> failure) {
    try {
        co_await std::move(write);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("  ! incremental persist failed: ") + QString::fromUtf8(e.what()));
        if (failure && !*failure) *failure = chatErrorOf(e);
    }
}

void ChatTranscriptWriter::append(MessageList messages) {
    if (!_repository || messages.empty()) return;
    _pending.push_back(loggedWrite(_repository->appendMessages(_conversationId, std::move(messages)), _failure));
}

void ChatTranscriptWriter::patch(std::shared_ptr<const AssistantMessage> message) {
    if (!_repository || !message) return;
    _pending.push_back(loggedWrite(_repository->patchMessage(_conversationId, std::move(message)), _failure));
}

QCoro::Task<void> ChatTranscriptWriter::appendNow(MessageList messages) {
    if (!_repository || messages.empty()) co_return;
    auto write = loggedWrite(_repository->appendMessages(_conversationId, std::move(messages)), _failure);
    co_await std::move(write);
}

QCoro::Task<void> ChatTranscriptWriter::settle() {
    std::vector<QCoro::Task<void>> pending = std::move(_pending);
    _pending.clear();
    for (QCoro::Task<void> &write : pending) {
        try {
            co_await std::move(write);
        } catch (...) {
        }
    }
}

}  // namespace tl
