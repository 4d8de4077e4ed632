#pragma once
// One sent message on its way to becoming a turn, and the turn itself, in steps: the asks an
// earlier turn left open are refused, the input joins the conversation, a slash command may
// answer it locally, the model and agent service are looked for (each missing piece refuses the
// input and hands it back), the agent runs, and its messages are stamped and written. The
// session controller starts one per send; the view state it changes stays the controller's.
#include <QPointer>
#include <QString>

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "chat_session/cc_chat_errors.h"
#include "types/chat_file_ref.h"
#include "types/chat_image_ref.h"
#include "types/message.h"

namespace tl {

class AiService;
class ChatTranscriptWriter;
class DurevudChatSessionController;

/// What a send hands its turn.
struct ChatTurnInput {
    QString text;
    std::vector<ChatImageRef> refs;
    std::vector<ChatFileRef> files;
    std::optional<QString> originDeviceId;
    std::optional<QString> originDeviceName;
    /// What the queue hands in instead of typed text.
    MessageList preInjected;
};

class ChatTurnRunner {
public:
    ChatTurnRunner(DurevudChatSessionController &controller, ChatTurnInput input);
    ~ChatTurnRunner();
    ChatTurnRunner(const ChatTurnRunner &) = delete;
    ChatTurnRunner &operator=(const ChatTurnRunner &) = delete;

    /// Runs the turn to its end. Stops at the first step that refuses the input, and once the
    /// controller is gone or disposed. The runner must outlive the task.
    QCoro::Task<void> run();

private:
    /// False once the controller is gone or disposed.
    bool live() const;
    DurevudChatSessionController &controller() const { return *_controller; }
    /// What this send put into the conversation: the user message, or what the queue handed in.
    MessageList turnInput() const;
    MessageList inputAndInjected() const;

    QCoro::Task<bool> refuseOpenAsks();
    QCoro::Task<bool> addTurnInput();
    QCoro::Task<bool> runSlashCommand();
    QCoro::Task<std::shared_ptr<AiService>> serviceForTurn();
    void refuseTurn(ChatError error);
    QCoro::Task<void> runAgent(std::shared_ptr<AiService> service);
    QCoro::Task<void> finishFailedTurn(std::shared_ptr<AiService> service, std::exception_ptr failure);
    QCoro::Task<void> cutBlockedPrompt(QString blockedUuid);
    QCoro::Task<void> finishTurn(std::shared_ptr<AiService> service, MessageList before, bool cancelled);

    QPointer<DurevudChatSessionController> _controller;
    const QString _id;
    ChatTurnInput _input;
    std::shared_ptr<MessageList> _working;
    std::optional<QString> _persona;
    std::shared_ptr<UserMessage> _userMessage;
    MessageList _injected;  // what a slash command added
    std::unique_ptr<ChatTranscriptWriter> _transcript;
};

}  // namespace tl
