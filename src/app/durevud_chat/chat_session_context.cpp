#include "app/durevud_chat/chat_session_context.h"

#include <QCoreApplication>
#include <QJSValue>
#include <QJsonDocument>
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

QVariant askJsonVariant(const Json &value) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(Json{{"v", value}}.dump())).toVariant().toMap().value("v");
}

std::optional<QString> askOptionalText(const QVariant &value) {
    if (!value.isValid() || value.isNull()) return std::nullopt;
    return value.toString();
}

QVariant askMapOf(const PendingPermissionPtr &pending) {
    if (!pending) return QVariant::fromValue(nullptr);
    QVariantMap map{{"toolUseId", pending->toolUseId}, {"toolName", pending->toolName}, {"inputJson", pending->inputJson}};
    if (const auto *confirm = dynamic_cast<const PendingConfirmPermission *>(pending.get())) {
        map.insert("kind", QStringLiteral("confirm"));
        map.insert("toolDescription", confirm->toolDescription);
        map.insert("fromSubagent", confirm->fromSubagent);
        map.insert("title", confirm->title);
        map.insert("description", confirm->description);
        map.insert("confirmLabel", confirm->confirmLabel);
        map.insert("cancelLabel", confirm->cancelLabel);
        map.insert("destructive", confirm->destructive);
        map.insert("riskLevel", optionalText(confirm->riskLevel));
        map.insert("explanation", optionalText(confirm->explanation));
        map.insert("suggestion", optionalText(confirm->suggestion));
        map.insert("suggestedUpdates", askJsonVariant(confirm->suggestedUpdates).toList());
        map.insert("suggestedRuleContent", optionalText(confirm->suggestedRuleContent));
        QVariantList approvals;
        for (const PlanExitApproval &a : confirm->extraApprovals)
            approvals << QVariantMap{{"label", a.label}, {"mode", permissionModeWireName(a.mode)}};
        map.insert("extraApprovals", approvals);
        map.insert("planFilePath", optionalText(confirm->planFilePath));
    } else if (const auto *choice = dynamic_cast<const PendingChoicePermission *>(pending.get())) {
        map.insert("kind", QStringLiteral("choice"));
        map.insert("questions", askJsonVariant(choice->questions).toList());
    }
    return map;
}

/// Runs an answer without blocking the view and tells it when the answer has been handled.
QCoro::Task<void> runAskAnswer(QPointer<ChatSessionContext> context, QString toolUseId, QCoro::Task<void> answer) {
    try {
        co_await std::move(answer);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] answering an ask failed: ") + QString::fromUtf8(e.what()));
    }
    if (context) Q_EMIT context->askAnswered(toolUseId);
}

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
    const QString askId = state.pendingPermission ? state.pendingPermission->toolUseId : QString();
    const bool askChanged = askId != _pendingAskId || (state.pendingPermission.get() == nullptr) != _pendingAsk.isNull();
    if (askChanged) {
        _pendingAskId = askId;
        _pendingAsk = askMapOf(state.pendingPermission);
    }
    Q_EMIT chatStateChanged();
    if (askChanged) Q_EMIT pendingAskChanged();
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

void ChatSessionContext::resolvePending(const QString &choice, const QVariant &acceptFeedback, const QVariant &editedPlan,
                                        const QVariant &editedRuleContent) {
    if (!_providers || _providers->isDisposed() || _pendingAskId.isEmpty()) return;
    DurevudChatSessionController *controller = _providers->activeController();
    if (!controller) return;
    ConfirmPendingChoice answer = ConfirmPendingChoice::deny;
    if (choice == QLatin1String("allowOnce")) answer = ConfirmPendingChoice::allowOnce;
    else if (choice == QLatin1String("alwaysAllow")) answer = ConfirmPendingChoice::alwaysAllow;
    else if (choice != QLatin1String("deny")) return;
    runAskAnswer(this, _pendingAskId,
                 controller->resolvePending(answer, askOptionalText(acceptFeedback), askOptionalText(editedPlan),
                                            askOptionalText(editedRuleContent)));
}

void ChatSessionContext::rejectPendingWithReason(const QString &reason) {
    if (!_providers || _providers->isDisposed() || _pendingAskId.isEmpty()) return;
    if (DurevudChatSessionController *controller = _providers->activeController())
        runAskAnswer(this, _pendingAskId, controller->rejectPendingWithReason(reason));
}

void ChatSessionContext::resolvePlanApproval(int index, const QVariant &acceptFeedback, const QVariant &editedPlan) {
    if (!_providers || _providers->isDisposed() || _pendingAskId.isEmpty()) return;
    DurevudChatSessionController *controller = _providers->activeController();
    const auto *confirm = controller ? dynamic_cast<const PendingConfirmPermission *>(controller->state().pendingPermission.get())
                                     : nullptr;
    if (!confirm || index < 0 || index >= confirm->extraApprovals.size()) return;
    runAskAnswer(this, _pendingAskId,
                 controller->resolvePlanApproval(confirm->extraApprovals.at(index), askOptionalText(acceptFeedback),
                                                 askOptionalText(editedPlan)));
}

void ChatSessionContext::submitChoice(const QVariantMap &answers, const QVariant &annotations) {
    if (!_providers || _providers->isDisposed() || _pendingAskId.isEmpty()) return;
    DurevudChatSessionController *controller = _providers->activeController();
    if (!controller) return;
    Json answerMap = Json::object();
    for (auto it = answers.begin(); it != answers.end(); ++it) answerMap[it.key().toStdString()] = it.value().toString().toStdString();
    std::optional<Json> notes;
    QVariant plain = annotations;
    if (plain.metaType() == QMetaType::fromType<QJSValue>()) plain = plain.value<QJSValue>().toVariant();
    if (plain.isValid() && !plain.isNull()) {
        const Json parsed = Json::parse(QJsonDocument::fromVariant(plain).toJson(QJsonDocument::Compact).toStdString(),
                                        nullptr, false);
        if (parsed.is_object() && !parsed.empty()) notes = parsed;
    }
    runAskAnswer(this, _pendingAskId, controller->submitChoice(std::move(answerMap), std::move(notes)));
}

void ChatSessionContext::dismissChoice() {
    if (!_providers || _providers->isDisposed() || _pendingAskId.isEmpty()) return;
    if (DurevudChatSessionController *controller = _providers->activeController())
        runAskAnswer(this, _pendingAskId, controller->dismissChoice());
}

}  // namespace tl
