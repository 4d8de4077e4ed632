#include "app/durevud_chat/chat_session_context.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include <qcoro/qcorotask.h>

#include "bootstrap/auth_scope.h"
#include "bootstrap/signed_in_scope.h"
#include "durevud_chat/cc_chat_providers.h"
#include "durevud_chat/cc_chat_session_controller.h"
#include "durevud_chat/cc_chat_state.h"
#include "utils/log.h"

namespace tl {

namespace {

QPointer<ChatSessionContext> g_chatSessionContext;

// The composer does not wait for the turn: the controller reports through its state, and a
// failure that still escapes is logged rather than lost.
QCoro::Task<void> runComposerSend(QPointer<DurevudChatSessionController> controller, QString text) {
    if (!controller) co_return;
    try {
        auto send = controller->send(text);
        co_await std::move(send);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] send failed: ") + QString::fromUtf8(e.what()));
    }
}

// None reaches QML as null; "" is a present, still empty text.
QVariant optionalText(const std::optional<QString> &text) { return text ? QVariant(*text) : QVariant::fromValue(nullptr); }

}  // namespace

ChatSessionContext::ChatSessionContext(QObject *parent) : QObject(parent), _rows(new ChatRowListModel(this)) {
    g_chatSessionContext = this;
}

ChatSessionContext::~ChatSessionContext() = default;

ChatSessionContext *ChatSessionContext::instance() {
    if (!g_chatSessionContext) new ChatSessionContext(qApp);
    return g_chatSessionContext;
}

ChatSessionContext *ChatSessionContext::create(QQmlEngine *, QJSEngine *) {
    ChatSessionContext *c = instance();
    QQmlEngine::setObjectOwnership(c, QQmlEngine::CppOwnership);
    return c;
}

DurevudChatProviders *ChatSessionContext::providers() const { return _providers; }

void ChatSessionContext::followAuthScope(AuthScope *auth) {
    disconnect(_scopeConnection);
    if (!auth) {
        setProviders(nullptr);
        return;
    }
    _scopeConnection = connect(auth, &AuthScope::scopeChanged, this, [this](SignedInScope *scope) {
        setProviders(scope && !scope->isDisposed() ? scope->chats() : nullptr);
    });
    SignedInScope *scope = auth->scope();
    setProviders(scope && !scope->isDisposed() ? scope->chats() : nullptr);
}

void ChatSessionContext::setProviders(DurevudChatProviders *providers) {
    if (providers && providers->isDisposed()) providers = nullptr;
    if (_providers == providers) return;
    if (_providers) disconnect(_providers, nullptr, this, nullptr);
    _providers = providers;
    if (providers) {
        connect(providers, &DurevudChatProviders::currentConversationChanged, this,
                [this](const QString &id) { followConversation(id); });
        connect(providers, &DurevudChatProviders::activeStateChanged, this, [this](const ChatState &s) { applyState(s); });
        connect(providers, &DurevudChatProviders::pendingInputChanged, this,
                [this](const QString &id) { takeHandedBack(id); });
        // Signed out while the context lives on: show nothing of that user.
        connect(providers, &QObject::destroyed, this, [this] {
            followConversation(QString());
            applyState(ChatState{});
            Q_EMIT providersChanged();
        });
    }
    Q_EMIT providersChanged();
    followConversation(providers ? providers->currentConversationId() : QString());
    applyState(providers ? providers->activeState() : ChatState{});
}

void ChatSessionContext::followConversation(const QString &conversationId) {
    if (_conversationId == conversationId) return;
    _conversationId = conversationId;
    Q_EMIT conversationChanged();
}

void ChatSessionContext::applyState(const ChatState &state) {
    _rows->setMessages(state.isBusy, state.messages, ChatDisplayMode::normal, state.iterationDurations);
    _busy = state.isBusy;
    _errorText = state.error ? state.error->text : QString();
    _streamingText = optionalText(state.streamingText);
    _streamingThinking = optionalText(state.streamingThinking);
    _hasMoreHistory = state.hasMoreHistory;
    _isLoadingHistory = state.isLoadingHistory;
    Q_EMIT chatStateChanged();
}

void ChatSessionContext::takeHandedBack(const QString &conversationId) {
    // The composer shows the current conversation, or the empty one a first send came from.
    if (!_providers || (conversationId != _providers->currentConversationId() && !conversationId.isEmpty())) return;
    if (!_providers->pendingInput(conversationId)) return;
    const std::optional<PendingChatInput> input = _providers->takePendingInput(conversationId);
    if (input && !input->text.isEmpty()) Q_EMIT inputHandedBack(input->text);
}

bool ChatSessionContext::send(const QString &text) {
    if (!_providers || _providers->isDisposed() || text.trimmed().isEmpty()) return false;
    DurevudChatSessionController *controller = _providers->activeController();
    if (!controller) return false;
    runComposerSend(controller, text);
    return true;
}

void ChatSessionContext::cancel() {
    if (!_providers || _providers->isDisposed() || !_providers->hasController(_conversationId)) return;
    if (DurevudChatSessionController *controller = _providers->controller(_conversationId)) controller->cancelTurn();
}

void ChatSessionContext::loadOlder() {
    if (!_providers || _providers->isDisposed()) return;
    DurevudChatSessionController *controller = _providers->activeController();
    if (!controller) return;
    [](QPointer<DurevudChatSessionController> c) -> QCoro::Task<void> {
        if (!c) co_return;
        try {
            auto load = c->loadOlderMessages();
            co_await std::move(load);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[chat] loading older messages failed: ") + QString::fromUtf8(e.what()));
        }
    }(controller);
}

}  // namespace tl
