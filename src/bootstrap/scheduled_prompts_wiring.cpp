#include "bootstrap/scheduled_prompts_wiring.h"

#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "services/cron/cron_scheduler.h"
#include "services/todos/todo_controller.h"
#include "utils/log.h"

namespace tl {

void startScheduledPrompts(ScheduledPromptsInputs inputs) {
    // `chatsOf` is asked at each firing, not at start, and only before the first suspension; the
    // prompt is a by-value parameter and so stays in the coroutine's frame.
    auto fire = [chatsOf = inputs.chats](QString prompt, QString conversationId) -> QCoro::Task<void> {
        DurevudChatProviders *chats = chatsOf ? chatsOf() : nullptr;
        if (!chats) co_return;
        DurevudChatSessionController *controller =
            conversationId.isEmpty() ? chats->activeController() : chats->controller(conversationId);
        if (!controller) co_return;
        auto send = controller->send(prompt);
        co_await send;
    };
    // A scheduler that fails to start is logged and does not stop the caller.
    try {
        startCronScheduler(inputs.userId, fire);
    } catch (const std::exception &error) {
        logLine(QStringLiteral("[cron] scheduler not started: %1").arg(QString::fromUtf8(error.what())));
    }
}

void stopScheduledPrompts(const QString &userId) {
    disposeCronFor(userId);
    forgetTodosOf(userId);
}

}  // namespace tl
