#include "bootstrap/scheduled_prompts_wiring.h"

#include <QPointer>

#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "services/cron/cron_scheduler.h"
#include "services/todos/todo_controller.h"
#include "utils/log.h"

namespace tl {

void startScheduledPrompts(SignedInScope &scope) {
    QPointer<SignedInScope> guard(&scope);
    auto fire = [guard](QString prompt, QString conversationId) -> QCoro::Task<void> {
        if (!guard || guard->isDisposed()) co_return;
        DurevudChatProviders *chats = guard->chats();
        if (!chats) co_return;
        DurevudChatSessionController *controller =
            conversationId.isEmpty() ? chats->activeController() : chats->controller(conversationId);
        if (!controller) co_return;
        auto send = controller->send(prompt);
        co_await send;
    };
    try {
        startCronScheduler(scope.userId(), fire);
    } catch (const std::exception &error) {
        logLine(QStringLiteral("[cron] scheduler not started: %1").arg(QString::fromUtf8(error.what())));
    }
}

void stopScheduledPrompts(SignedInScope &scope) {
    disposeCronFor(scope.userId());
    forgetTodosOf(scope.userId());
}

}  // namespace tl
