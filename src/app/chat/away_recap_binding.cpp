/*
 * Connects an AwayRecapDriver to the open chat. Two inputs feed the driver, the application's
 * foreground state and the chat's busy flag, and four hooks let it ask whether the chat is busy,
 * read the messages, generate a recap and append it. The hooks look up the chat, its providers and
 * the conversation when they are called, so they follow a conversation change and yield nothing
 * once one of these is missing.
 */
#include "app/chat/away_recap_binding.h"

#include <QGuiApplication>

#include "app/chat/chat_session_context.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "services/away_summary/away_summary.h"

namespace tl {

namespace {
// Read when a binding is constructed without an explicit delay, so a changed value affects
// bindings created later.
std::chrono::milliseconds g_awayRecapDelay = std::chrono::seconds(300);
}  // namespace

std::chrono::milliseconds AwayRecapBinding::defaultDelay() { return g_awayRecapDelay; }
void AwayRecapBinding::setDefaultDelayForTesting(std::chrono::milliseconds delay) { g_awayRecapDelay = delay; }

AwayRecapBinding::AwayRecapBinding(ChatSessionContext *chat, std::chrono::milliseconds delay) : QObject(chat), _chat(chat) {
    // hasController is asked first, so a conversation without a controller gives null here.
    const auto controller = [this]() -> DurevudChatSessionController * {
        DurevudChatProviders *providers = _chat ? _chat->providers() : nullptr;
        if (!providers || providers->isDisposed() || _chat->conversationId().isEmpty()) return nullptr;
        return providers->hasController(_chat->conversationId()) ? providers->controller(_chat->conversationId()) : nullptr;
    };
    AwayRecapDriver::Hooks hooks;
    hooks.isBusy = [this] { return _chat && _chat->busy(); };
    hooks.messages = [controller] {
        DurevudChatSessionController *c = controller();
        return c ? c->state().messages : MessageList{};
    };
    hooks.generate = [this](MessageList messages, AbortSignalPtr signal) -> QCoro::Task<std::optional<QString>> {
        DurevudChatProviders *providers = _chat ? _chat->providers() : nullptr;
        const QString id = _chat ? _chat->conversationId() : QString();
        if (!providers || id.isEmpty() || !providers->services().awayRecap) co_return std::nullopt;
        // Everything reached through this is read before the co_await, so nothing of the binding
        // is touched after the coroutine resumes.
        auto recap = providers->services().awayRecap(id, std::move(messages), signal);
        co_return co_await std::move(recap);
    };
    hooks.append = [controller](const QString &recap) {
        DurevudChatSessionController *c = controller();
        if (!c) return;
        auto message = std::make_shared<SystemMessage>(SystemSubtype::awaySummary);
        message->content = recap;
        c->appendMessage(message);
    };
    // Must exist before the connections below, whose handlers use _driver without a check.
    _driver = std::make_unique<AwayRecapDriver>(std::move(hooks), delay);

    // Every state but "active" counts as away (another window having the focus included).
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) { setForeground(state == Qt::ApplicationActive); });
    connect(chat, &ChatSessionContext::chatStateChanged, this, [this] {
        const bool busy = _chat && _chat->busy();
        // chatStateChanged may arrive with the busy flag unchanged, and the driver is told about
        // real flips alone.
        if (busy == _busy) return;
        _busy = busy;
        _driver->onBusyChanged(busy);
    });
}

AwayRecapBinding::~AwayRecapBinding() = default;

void AwayRecapBinding::setForeground(bool foreground) { _driver->onForegroundChanged(foreground); }

}  // namespace tl
