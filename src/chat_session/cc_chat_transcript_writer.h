#pragma once
// Writes one turn's messages to the conversation's transcript. Writes start at once and run
// beside the turn; the turn waits for them at its end. A write that fails is logged, and the
// first failure is kept so that the turn can end with its reason in the chat.
#include <QString>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "chat_session/cc_chat_state.h"
#include "types/message.h"

namespace tl {

class DurevudChatRepository;

class ChatTranscriptWriter {
public:
    /// Without a repository nothing is written.
    ChatTranscriptWriter(std::shared_ptr<DurevudChatRepository> repository, QString conversationId);
    ~ChatTranscriptWriter();
    ChatTranscriptWriter(const ChatTranscriptWriter &) = delete;
    ChatTranscriptWriter &operator=(const ChatTranscriptWriter &) = delete;

    bool writes() const { return bool(_repository); }
    /// Starts appending `messages` (nothing for an empty list).
    void append(MessageList messages);
    /// Starts rewriting the stored copy of `message` (its figures changed).
    void patch(std::shared_ptr<const AssistantMessage> message);
    /// Appends `messages` and waits for that write.
    QCoro::Task<void> appendNow(MessageList messages);
    /// Waits for every write started so far.
    QCoro::Task<void> settle();
    /// The first write that failed, as the chat shows it.
    const std::optional<ChatError> &failure() const { return *_failure; }

    /// One write that logs its failure and keeps the first one in `failure` (when given).
    static QCoro::Task<void> loggedWrite(QCoro::Task<void> write,
                                         std::shared_ptr<std::optional<ChatError>> failure = nullptr);

private:
    std::shared_ptr<DurevudChatRepository> _repository;
    QString _conversationId;
    std::shared_ptr<std::optional<ChatError>> _failure = std::make_shared<std::optional<ChatError>>();
    std::vector<QCoro::Task<void>> _pending;
};

}  // namespace tl
