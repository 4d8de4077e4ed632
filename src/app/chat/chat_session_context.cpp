/*
 * Joins the chat providers of the signed-in user to QML: state coming from the providers is
 * flattened into QVariant fields and change signals, and calls from the view are passed on to a
 * conversation's controller. The auth scope starts the flow by handing in providers, whose signals
 * then lead to followConversation when the open conversation changes and to applyState when its
 * state does. The fields _providers and _conversationId are shared by most of the methods, which
 * check them for null, disposed or empty before use. Slow work runs in coroutines that log their
 * exceptions, so a view call returns without a result and the outcome shows up later through state
 * or signals.
 */
#include "app/chat/chat_session_context.h"
#include "app/state/pending_input_provider.h"

#include "app/chat/away_recap_binding.h"
#include "app/chat/tool_card_views.h"
#include "app/engine_contexts.h"

#include <QCoreApplication>
#include <QJSValue>
#include <QJsonDocument>
#include <QQmlEngine>

#include <qcoro/qcorotask.h>

#include "bootstrap/auth_scope.h"
#include "bootstrap/signed_in_scope.h"
#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "chat_session/cc_chat_state.h"
#include "chat_session/cc_rewind.h"
#include "query/command_queue.h"
#include "services/billing/credits.h"
#include "services/prompt_suggestion/prompt_suggestion.h"
#include "services/state/auto_mode_checking.h"
#include "services/state/session_scope.h"
#include "utils/file_history.h"
#include "app/main_page.h"
#include "app/settings/settings_context.h"
#include "app/state/preference_stores.h"
#include "prompts/personas/persona.h"
#include "services/settings_sync/user_settings_controller.h"
#include "app/toast.h"
#include "services/chat_images/cc_chat_image_store.h"

#include <QFile>
#include <QFileInfo>
#include "utils/log.h"
#include "app/guarded_launcher.h"
#include "tool_registry.h"
#include "utils/shell/exec_shell.h"
#include "utils/shell/shell_mode_runner.h"

namespace tl {

namespace {

// The composer does not wait for the turn: the controller reports through its state, and a
// failure that still escapes is logged rather than lost.
QCoro::Task<void> runComposerSend(QPointer<DurevudChatSessionController> controller, QString text) {
    // The caller drops the returned task at once and the coroutine runs on by itself. Both
    // parameters are therefore taken by value: the copies live in the coroutine frame across the
    // wait, where references to the caller's variables would dangle.
    if (!controller) co_return;
    try {
        auto send = controller->send(text);
        co_await std::move(send);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] send failed: ") + QString::fromUtf8(e.what()));
    }
}

// An absent description or source becomes an empty string, so the view can bind both as plain
// text. The options keep their order, and the key of an option is what answerHookPrompt takes
// back.
QVariant hookPromptVariant(const HookPromptPtr &request) {
    // A variant holding nullptr arrives in QML as null, while a default-constructed QVariant would
    // arrive as undefined. The view can then compare with null.
    if (!request) return QVariant::fromValue(nullptr);
    QVariantList options;
    for (const HookPromptOption &o : request->options)
        options << QVariantMap{{QStringLiteral("key"), o.key},
                               {QStringLiteral("label"), o.label},
                               {QStringLiteral("description"), o.description.value_or(QString())}};
    return QVariantMap{{QStringLiteral("prompt"), request->prompt},
                       {QStringLiteral("message"), request->message},
                       {QStringLiteral("source"), request->source.value_or(QString())},
                       {QStringLiteral("options"), options}};
}

// Same flow as runComposerSend, with the attachments carried in options. They are moved into the
// frame and from there into the controller, so the caller must not read them after the call.
QCoro::Task<void> runComposedSend(QPointer<DurevudChatSessionController> controller, QString text,
                                  ChatSendOptions options) {
    if (!controller) co_return;
    try {
        auto send = controller->send(text, std::move(options));
        co_await std::move(send);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] send failed: ") + QString::fromUtf8(e.what()));
    }
}

// None reaches QML as null; "" is a present, still empty text.
QVariant optionalText(const std::optional<QString> &text) { return text ? QVariant(*text) : QVariant::fromValue(nullptr); }

// QJsonDocument takes an object or an array as its root, so the value is wrapped under "v" and
// unwrapped after the conversion. A bare 5 travels as {"v":5} and comes back as 5. Callers that
// need a list add toList(), which turns a JSON null into an empty list.
QVariant askJsonVariant(const Json &value) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(Json{{"v", value}}.dump())).toVariant().toMap().value("v");
}

// QML undefined arrives as an invalid variant and QML null as a null one; both mean that nothing
// was given. An empty string is neither and stays a present value, so an emptied text field
// differs from an untouched one.
std::optional<QString> askOptionalText(const QVariant &value) {
    if (!value.isValid() || value.isNull()) return std::nullopt;
    return value.toString();
}

// Flattens a permission ask for the view. The first three keys exist for both types of ask; "kind"
// tells the view which of the further keys to expect, and it is absent when the ask is neither a
// confirm nor a choice.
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
        // Order and length must match extraApprovals: the view sends back a position in this list,
        // and resolvePlanApproval uses that number as an index into the controller's own list.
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
    // The answer task was created by the caller, on the controller, and is just awaited here. Asks
    // of both kinds go through this one place, so logging and the final signal are the same for
    // all the ways to answer.
    try {
        co_await std::move(answer);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] answering an ask failed: ") + QString::fromUtf8(e.what()));
    }
    // Emitted after a failure as well as after a success, so a view that waits for the answer to
    // be handled is released in both cases. The context may have been destroyed during the wait,
    // hence the check of the QPointer.
    if (context) Q_EMIT context->askAnswered(toolUseId);
}

}  // namespace

ChatSessionContext::ChatSessionContext(QObject *parent) : QObject(parent), _rows(new ChatRowListModel(this)) {
    new AwayRecapBinding(this);
    // The draft persona is read from the providers, so new providers can change what the persona
    // properties return even when the settings stay the same.
    connect(this, &ChatSessionContext::providersChanged, this, &ChatSessionContext::personasChanged);
    connect(ChatDisplayModeStore::changes(), &ChatDisplayModeSignal::changed, this, [this] {
        // The rows are built for one display mode, which applyState reads from the store itself.
        // Applying the current state again is what rebuilds them; without usable providers an
        // empty state takes its place.
        applyState(_providers && !_providers->isDisposed() ? _providers->activeState() : ChatState{});
        Q_EMIT displayModeChanged();
    });
}

void ChatSessionContext::attachSettings(SettingsContext *settings) {
    // Attaching the same settings again must not add a second follower. For a different object the
    // old connection is cut first, so changes of the previous settings no longer reach this
    // context.
    if (_settings == settings) return;
    disconnect(_settingsFollow);
    _settings = settings;
    if (settings)
        _settingsFollow = settings->followSettings(
            this,
            [](const UserSettings *s) {
                // Picks the two settings that the persona properties depend on. While no settings
                // are loaded it yields the default enabled list and an empty active id, which
                // draftPersonaId resolves to "general".
                return s ? std::make_tuple(s->enabledPersonaIds, s->activePersonaId) : std::make_tuple(UserSettings::defaults().enabledPersonaIds, QString());
            },
            [this] { Q_EMIT personasChanged(); });
    Q_EMIT personasChanged();
}

QString ChatSessionContext::displayMode() const { return chatDisplayModeName(ChatDisplayModeStore::value()); }

// Lists the whole registry, whatever the user has enabled; the view combines it with
// enabledPersonaIds. The "alwaysEnabled" flag is true for the id "general" alone.
QVariantList ChatSessionContext::personas() const {
    QVariantList out;
    for (const PersonaPtr &persona : PersonaRegistry::all())
        out << QVariantMap{{QStringLiteral("id"), persona->id},
                           {QStringLiteral("name"), persona->displayName},
                           {QStringLiteral("icon"), persona->icon},
                           {QStringLiteral("alwaysEnabled"), persona->id == QLatin1String("general")}};
    return out;
}

QStringList ChatSessionContext::enabledPersonaIds() const {
    // Two things can be missing here: the settings context and the settings inside it. Either way
    // the fixed pair below is returned, so the persona list is not empty before the settings
    // arrive.
    const UserSettingsPtr settings = _settings ? _settings->settings() : nullptr;
    return settings ? settings->enabledPersonaIds : QStringList{QStringLiteral("general"), QStringLiteral("office")};
}

QString ChatSessionContext::draftPersonaId() const {
    // The empty conversation follows the user's active persona until a persona is picked for it.
    if (_providers && _providers->hasExplicitPersona(QString()))
        if (const std::optional<QString> picked = _providers->conversationPersona(QString())) return *picked;
    const UserSettingsPtr settings = _settings ? _settings->settings() : nullptr;
    // Last two steps of the fallback: the active persona from the settings, then "general" when
    // there are no settings or the stored id is empty. The result is therefore not empty unless an
    // empty id was explicitly picked for the draft.
    return settings && !settings->activePersonaId.isEmpty() ? settings->activePersonaId : QStringLiteral("general");
}

// A pick is stored twice: under the empty conversation id, where draftPersonaId looks first, and
// as the user's active persona in the settings. Either store may be missing without stopping the
// other.
void ChatSessionContext::selectDraftPersona(const QString &personaId) {
    if (_providers) _providers->selectPersona(QString(), personaId, true);
    // The change is passed as a function of the current settings rather than as a finished object,
    // so the other settings are carried over from the value that is current when the function
    // runs.
    if (UserSettingsController *controller = _settings ? _settings->settingsController() : nullptr)
        controller->updateValue([personaId](const UserSettings &current) {
            UserSettings next = current;
            next.activePersonaId = personaId;
            return next;
        });
    Q_EMIT personasChanged();
}

ChatSessionContext::~ChatSessionContext() = default;

// Has the signature that Qt expects of the factory of a QML singleton. The engine decides which
// instance is returned, so contexts of different engines are looked up separately.
ChatSessionContext *ChatSessionContext::create(QQmlEngine *engine, QJSEngine *) {
    return engineContextOrOwn<ChatSessionContext>(engine);
}

DurevudChatProviders *ChatSessionContext::providers() const { return _providers; }

PromptSuggestionStore *ChatSessionContext::promptSuggestions() const { return _promptSuggestions; }

void ChatSessionContext::setPromptSuggestions(PromptSuggestionStore *suggestions) { _promptSuggestions = suggestions; }

PendingInputProvider *ChatSessionContext::handOvers() const { return _handOvers; }

void ChatSessionContext::setHandOvers(PendingInputProvider *handOvers) { _handOvers = handOvers; }

void ChatSessionContext::followAuthScope(AuthScope *auth) {
    // Runs for a sign-in and, with a null scope, for a sign-out. The three setters accept null and
    // then detach from the previous user's objects and reset what the view shows.
    followSignedInScope(this, _scopeConnection, auth, [this](SignedInScope *scope) {
        // Drafts go first: setProviders below emits providersChanged, and a handler of that signal
        // must not find the text the previous user was typing.
        _composerDrafts.clear();
        setProviders(scope ? scope->chats() : nullptr);
        setBalanceStream(scope ? scope->balance() : nullptr);
        setAutoModeChecking(scope ? &scope->autoModeChecking() : nullptr);
    });
}

void ChatSessionContext::setAutoModeChecking(AutoModeCheckingState *checking) {
    if (_autoModeChecking == checking) return;
    // Removes this context's connections to the old tracker in one call. Without it, a change
    // there would still make the view read the new tracker again.
    if (_autoModeChecking) disconnect(_autoModeChecking, nullptr, this, nullptr);
    _autoModeChecking = checking;
    if (checking)
        connect(checking, &AutoModeCheckingState::changed, this, [this](const QString &id) {
            // The tracker reports for all its conversations by id, and the view shows one. When
            // the open conversation changes, followConversation emits the same signal, because the
            // answer depends on both the tracker and the id.
            if (id == _conversationId) Q_EMIT autoModeCheckingChanged();
        });
    Q_EMIT autoModeCheckingChanged();
}

void ChatSessionContext::setBalanceStream(BalanceStream *balance) {
    if (_balance) disconnect(_balance, nullptr, this, nullptr);
    _balance = balance;
    // The credits banner speaks of a balance that ran out: a new user without a balance row
    // has none yet, and sees no banner until the backend keeps one.
    auto show = [this](const std::optional<CreditBalance> &value) {
        // The value is tested first, so the calls with nullopt below do not touch _balance at all.
        // Credits of 0 without a row give an invalid variant and no banner; credits of 0 with a
        // row give 0.0, a balance that really ran out.
        const bool known = value && _balance && _balance->hasRow();
        const QVariant shown = known ? QVariant(double(value->credits)) : QVariant();
        // Several sources call this function, and a failure can be followed by the destruction of
        // the stream. Comparing first keeps repeated equal results from waking the view again.
        if (shown == _creditBalance) return;
        _creditBalance = shown;
        Q_EMIT creditBalanceChanged();
    };
    if (!balance) {
        show(std::nullopt);
        return;
    }
    // Failure and destruction both count as an unknown balance, so a stale figure does not stay on
    // screen. The lambda is copied into each connection, and passing this as context object ends
    // those connections with the context.
    connect(balance, &BalanceStream::changed, this, show);
    connect(balance, &BalanceStream::failed, this, [show] { show(std::nullopt); });
    connect(balance, &QObject::destroyed, this, [show] { show(std::nullopt); });
    // The stream may have received its value before it was connected here, in which case no signal
    // would follow. Reading the value once fills that gap.
    show(balance->value());
}

bool ChatSessionContext::autoModeChecking() const {
    return _autoModeChecking && _autoModeChecking->isChecking(_conversationId);
}

void ChatSessionContext::setProviders(DurevudChatProviders *providers) {
    // Disposed providers are treated as none from here on, so the rest of the method can call them
    // freely and the comparison below sees the effective value.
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
        // The composer's chips follow the attachments the controller adds and removes.
        connect(providers, &DurevudChatProviders::pendingImageTokenInsertChanged, this, [this] { Q_EMIT imageChipAdded(); });
        connect(providers, &DurevudChatProviders::pendingFileTokenInsertChanged, this, [this] { Q_EMIT fileChipAdded(); });
        connect(providers, &DurevudChatProviders::pendingImageTokenRemoveChanged, this, [this](std::optional<int> at) {
            // The request is taken out of the store before the view is told. Setting it back to
            // nullopt may itself be reported as a change, and this check ends such a report
            // instead of looping or passing on a missing position.
            if (!at || !_providers) return;
            _providers->setPendingImageTokenRemove(std::nullopt);
            Q_EMIT imageChipRemoved(*at);
        });
        connect(providers, &DurevudChatProviders::pendingFileTokenRemoveChanged, this, [this](std::optional<int> at) {
            // Works like the image token above: consume first, then signal. The position was
            // passed by value, so it is still valid after the store has been cleared.
            if (!at || !_providers) return;
            _providers->setPendingFileTokenRemove(std::nullopt);
            Q_EMIT fileChipRemoved(*at);
        });
        // Signed out while the context lives on: show nothing of that user.
        connect(providers, &QObject::destroyed, this, [this] {
            followConversation(QString());
            applyState(ChatState{});
            Q_EMIT providersChanged();
        });
    }
    Q_EMIT providersChanged();
    // The conversation is set before the state, because applyState looks up a pending rewind under
    // _conversationId. With null providers both calls run with empty values, which clears what the
    // view shows.
    followConversation(providers ? providers->currentConversationId() : QString());
    applyState(providers ? providers->activeState() : ChatState{});
}

void ChatSessionContext::followConversation(const QString &conversationId) {
    // The id can stay the same while the providers behind it were replaced, for example when both
    // users are on the empty conversation. Queue and registry are then resolved again, but no
    // conversation change is announced.
    if (_conversationId == conversationId) {
        followQueue();
        followToolRegistry();
        return;
    }
    // Must come before the calls and signals below: the queue, the tool registry, the auto mode
    // flag and the pending rewind are all read by this id.
    _conversationId = conversationId;
    followQueue();
    followToolRegistry();
    Q_EMIT conversationChanged();
    Q_EMIT autoModeCheckingChanged();
    Q_EMIT pendingRewindChanged();
}

// Finds the queue of the open conversation through its session scope. Any missing link, such as no
// providers, an empty id or no scope, leaves the pointer null, and the preview then becomes the
// empty one.
void ChatSessionContext::followQueue() {
    std::shared_ptr<CommandQueue> queue;
    if (_providers && !_providers->isDisposed() && !_conversationId.isEmpty() && _providers->services().sessionScope)
        if (std::shared_ptr<SessionScope> scope = _providers->services().sessionScope(_conversationId))
            queue = scope->commandQueue;
    // The connection is renewed for a different queue alone; connecting again to the same one
    // would refresh twice per change. The member shares ownership, so the queue stays alive as
    // long as it is followed.
    if (queue != _queue) {
        disconnect(_queueConnection);
        _queue = queue;
        if (_queue) _queueConnection = connect(_queue.get(), &CommandQueue::changed, this, [this] { refreshQueuePreview(); });
    }
    refreshQueuePreview();
}

void ChatSessionContext::followToolRegistry() {
    // The tool cards of the open conversation are drawn by its own tools (names, file links,
    // results); without them every card would show a bare tool name.
    ToolCardViews::setDefaultRegistry([providers = _providers, id = _conversationId]() -> std::shared_ptr<const ToolRegistry> {
        // The id is captured, while the registry is looked up anew at each call, so a registry
        // that appears later is found. The setter is static and its default is shared, which is
        // why followConversation installs a fresh lookup for the newly opened conversation.
        if (!providers || providers->isDisposed() || id.isEmpty() || !providers->services().toolRegistry) return nullptr;
        return providers->services().toolRegistry(id);
    });
}

void ChatSessionContext::refreshQueuePreview() {
    const QVariantMap next = _queue ? buildQueuePreview(_queue->snapshot()) : buildQueuePreview({});
    // A queue can change without changing the preview, for instance when a fifth task notification
    // replaces another one. Comparing the built maps spares the view such updates.
    if (next == _queuePreview) return;
    _queuePreview = next;
    Q_EMIT queueChanged();
}

// Commands keep their queue order; task notifications are counted and placed after them, wherever
// they stood. A prompt "a", a bash command "ls" and five notifications give "↳ a", "> ls", three
// "◷" rows and a "more" text that counts the remaining 2. With three or fewer, "more" is empty.
QVariantMap ChatSessionContext::buildQueuePreview(const std::vector<std::shared_ptr<const QueuedCommand>> &snapshot) {
    QVariantList rows;
    int notifications = 0;
    for (const auto &command : snapshot) {
        if (command->mode == CommandMode::taskNotification) {
            ++notifications;
            continue;
        }
        rows << QVariantMap{{QStringLiteral("marker"), command->mode == CommandMode::bash ? QStringLiteral(">") : QStringLiteral("↳")},
                            {QStringLiteral("text"), command->value}};
    }
    for (int i = 0; i < std::min(notifications, 3); ++i)
        rows << QVariantMap{{QStringLiteral("marker"), QStringLiteral("◷")}, {QStringLiteral("text"), QStringLiteral("后台任务完成")}};
    const QString more = notifications > 3 ? QStringLiteral("还有 %1 条任务通知").arg(notifications - 3) : QString();
    return QVariantMap{{QStringLiteral("rows"), rows}, {QStringLiteral("more"), more}};
}

void ChatSessionContext::applyState(const ChatState &state) {
    // The id of the open ask is handed to the rows too, so the model knows which tool call is
    // waiting for the user. An empty id stands for no ask.
    _rows->setMessages(state.isBusy, state.messages, ChatDisplayModeStore::value(), state.iterationDurations,
                       state.pendingPermission ? state.pendingPermission->toolUseId : QString());
    // The cached fields are all overwritten from the given state, none is merged. That is why
    // passing a default ChatState is enough to clear the display after a sign-out.
    _busy = state.isBusy;
    _errorText = state.error ? state.error->text : QString();
    _streamingText = optionalText(state.streamingText);
    _streamingThinking = optionalText(state.streamingThinking);
    _hasMoreHistory = state.hasMoreHistory;
    _isLoadingHistory = state.isLoadingHistory;
    _hasPendingAsk = bool(state.pendingPermission);
    _bashModeInput = optionalText(state.bashModeInput);
    _bashModeCwd = state.bashModeCwd.value_or(QString());
    // The byte count is converted to double, the number type of JavaScript, which represents whole
    // numbers exactly up to 2 to the power of 53. Without progress the property is null rather
    // than an empty map.
    _bashModeProgress = state.bashModeProgress ? QVariant(QVariantMap{{QStringLiteral("output"), state.bashModeProgress->output},
                                                                      {QStringLiteral("elapsedSeconds"), state.bashModeProgress->elapsedSeconds},
                                                                      {QStringLiteral("lineCount"), state.bashModeProgress->lineCount},
                                                                      {QStringLiteral("byteCount"), double(state.bashModeProgress->byteCount)}})
                                               : QVariant::fromValue(nullptr);
    // An absent budget figure becomes an invalid variant, which QML sees as undefined, unlike the
    // text fields above, whose absence is null. Bindings have to test accordingly.
    _liveBudgetTokens = state.liveBudgetTokens ? QVariant(double(*state.liveBudgetTokens)) : QVariant();
    _liveBudgetLimit = state.liveBudgetLimit ? QVariant(double(*state.liveBudgetLimit)) : QVariant();
    _activeHookLabels = state.activeHookLabels;
    _hookPrompt = hookPromptVariant(state.hookPrompt);
    const QString askId = state.pendingPermission ? state.pendingPermission->toolUseId : QString();
    // Comparing ids alone would miss an ask with an empty id that follows no ask: both ids are "",
    // but one side is null and the other is not. An ask that keeps its id is not rebuilt, so
    // streaming updates do not reset the view's ask card.
    const bool askChanged = askId != _pendingAskId || (state.pendingPermission.get() == nullptr) != _pendingAsk.isNull();
    if (askChanged) {
        _pendingAskId = askId;
        _pendingAsk = askMapOf(state.pendingPermission);
    }
    // Sent after the last field is set, so a binding that reads several properties sees them all
    // from the same state. The ask has its own signal because it changes far less often than the
    // streamed text.
    Q_EMIT chatStateChanged();
    if (askChanged) Q_EMIT pendingAskChanged();
    // The rewind card is computed from the message list, which has just been replaced, so its
    // message may have appeared or gone. States without a stored request for this conversation
    // skip the signal.
    if (_pendingRewind.contains(_conversationId)) Q_EMIT pendingRewindChanged();
}

void ChatSessionContext::takeHandedBack(const QString &conversationId) {
    // The composer shows the current conversation, or the empty one a first send came from.
    if (!_providers || (conversationId != _providers->currentConversationId() && !conversationId.isEmpty())) return;
    // Ends a notification that has nothing to deliver, before anything is taken. The check after
    // the take covers the same case for the taken value.
    if (!_providers->pendingInput(conversationId)) return;
    const std::optional<PendingChatInput> input = _providers->takePendingInput(conversationId);
    if (!input) return;
    // Text goes out through both signals, once alone and once together with its attachments. An
    // input with one image and no text triggers the second signal alone; a fully empty input
    // triggers neither.
    if (!input->text.isEmpty()) Q_EMIT inputHandedBack(input->text);
    if (!input->text.isEmpty() || !input->refs.empty() || !input->files.empty())
        Q_EMIT composerInputHandedBack(input->text, input->refs, input->files);
}

bool ChatSessionContext::send(const QString &text) {
    // Trimming serves the test for blank text; the text itself is sent with its spaces and line
    // breaks. A result of true means that the send was started, not that it succeeded.
    if (!_providers || _providers->isDisposed() || text.trimmed().isEmpty()) return false;
    DurevudChatSessionController *controller = _providers->activeController();
    if (!controller) return false;
    runComposerSend(controller, text);
    return true;
}

void ChatSessionContext::cancel() {
    // A conversation without a controller has no turn to stop, so hasController is asked before
    // the controller is fetched. The same order is kept in the other methods that work on
    // _conversationId.
    if (!_providers || _providers->isDisposed() || !_providers->hasController(_conversationId)) return;
    if (DurevudChatSessionController *controller = _providers->controller(_conversationId)) controller->cancelTurn();
}

void ChatSessionContext::loadOlder() {
    if (!_providers || _providers->isDisposed()) return;
    DurevudChatSessionController *controller = _providers->activeController();
    if (!controller) return;
    // The controller is a parameter and not a capture on purpose: the lambda object dies at the
    // end of this statement while the coroutine may still be waiting. Parameters are copied into
    // the coroutine frame, captures are not.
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
    // The three known words map to the three answers. Any other word returns without answering, so
    // a misspelled choice leaves the ask open and is not taken for a denial.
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
    // Reads the ask from the controller's current state and not from the cached map, which holds
    // converted copies. If the ask has meanwhile become a choice or gone away, the cast gives null
    // and nothing is answered.
    const auto *confirm = controller ? dynamic_cast<const PendingConfirmPermission *>(controller->state().pendingPermission.get())
                                     : nullptr;
    // The index comes from the view and refers to the list it was shown, so both ends are checked.
    // With two approvals, 0 and 1 pass, while -1 and 2 are ignored.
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
    // Answers are stored as strings whatever type the view used: a number 3 becomes "3". An empty
    // map gives an empty JSON object, which is still submitted.
    for (auto it = answers.begin(); it != answers.end(); ++it) answerMap[it.key().toStdString()] = it.value().toString().toStdString();
    std::optional<Json> notes;
    QVariant plain = annotations;
    // An object passed from QML into a QVariant parameter can arrive wrapped in a QJSValue, which
    // QJsonDocument cannot convert. Unwrapping gives the plain map; the null test has to follow
    // it, since a wrapped null is not a null variant.
    if (plain.metaType() == QMetaType::fromType<QJSValue>()) plain = plain.value<QJSValue>().toVariant();
    if (plain.isValid() && !plain.isNull()) {
        // The text form is the bridge between Qt's JSON and the Json type. Text that does not
        // parse becomes a null value, and just a non-empty object is passed on: {} and a plain
        // string both end as no annotations.
        const Json parsed = parseJson(QJsonDocument::fromVariant(plain).toJson(QJsonDocument::Compact)).value_or(Json());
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

namespace tl {

namespace {

// Searches the messages the controller holds right now, so a message from older history that is
// not loaded is not found. Null covers that case as well as a missing controller.
MessagePtr shownMessage(DurevudChatProviders *providers, const QString &conversationId, const QString &uuid) {
    if (!providers || providers->isDisposed() || !providers->hasController(conversationId)) return nullptr;
    DurevudChatSessionController *controller = providers->controller(conversationId);
    if (!controller) return nullptr;
    for (const MessagePtr &m : controller->state().messages)
        if (m->uuid == uuid) return m;
    return nullptr;
}

// Returns shared ownership, so the history stays valid for a rewind that is still running when the
// session scope is released.
std::shared_ptr<FileHistoryState> fileHistoryOf(DurevudChatProviders *providers, const QString &conversationId) {
    if (!providers || providers->isDisposed() || conversationId.isEmpty() || !providers->services().sessionScope) return nullptr;
    std::shared_ptr<SessionScope> scope = providers->services().sessionScope(conversationId);
    return scope ? scope->fileHistory : nullptr;
}

}  // namespace

void ChatSessionContext::answerHookPrompt(const QVariant &key) {
    if (!_providers || _providers->isDisposed() || !_providers->hasController(_conversationId)) return;
    std::optional<QString> answer;
    // Null and undefined both become an answer without a key, which is still delivered to the
    // controller. An empty string, in contrast, is passed as a key.
    if (key.isValid() && !key.isNull()) answer = key.toString();
    if (DurevudChatSessionController *controller = _providers->controller(_conversationId)) controller->answerHookPrompt(answer);
}

// Just the uuid is stored; message and preview are looked up at each read. If the message is no
// longer in the list, the card disappears from the view while the stored request stays, and it
// shows again should the message return.
QVariant ChatSessionContext::pendingRewind() const {
    const QString uuid = _pendingRewind.value(_conversationId);
    const MessagePtr target = uuid.isEmpty() ? nullptr : shownMessage(_providers, _conversationId, uuid);
    if (!target) return QVariant::fromValue(nullptr);
    return QVariantMap{{QStringLiteral("uuid"), uuid}, {QStringLiteral("preview"), rewindPreviewText(*target)}};
}

void ChatSessionContext::requestRewind(const QString &messageUuid) {
    if (_conversationId.isEmpty()) return;
    const MessagePtr target = shownMessage(_providers, _conversationId, messageUuid);
    // User messages alone can be rewound to, so the request for any other type is dropped here. An
    // accepted one replaces the earlier request of the same conversation; other conversations keep
    // theirs and show them when reopened.
    if (!target || !target->as<UserMessage>()) return;
    _pendingRewind.insert(_conversationId, messageUuid);
    Q_EMIT pendingRewindChanged();
}

void ChatSessionContext::dismissRewind() {
    if (_pendingRewind.remove(_conversationId) > 0) Q_EMIT pendingRewindChanged();
}

// Null means that there are no figures, either because the conversation has no file history or
// because the history has none for this message. That differs from a map of zeros, which says that
// nothing changed.
QVariant ChatSessionContext::rewindDiffStats(const QString &messageUuid) const {
    const std::shared_ptr<FileHistoryState> history = fileHistoryOf(_providers, _conversationId);
    const std::optional<DiffStats> stats = history ? fileHistoryGetDiffStats(*history, messageUuid) : std::nullopt;
    if (!stats) return QVariant::fromValue(nullptr);
    return QVariantMap{{QStringLiteral("files"), stats->filesChanged},
                       {QStringLiteral("insertions"), stats->insertions},
                       {QStringLiteral("deletions"), stats->deletions}};
}

void ChatSessionContext::rewind(const QString &messageUuid, const QString &option) {
    // The id is copied before anything runs. The coroutine below starts at once, up to its first
    // wait, and if that changes the open conversation, the card removed at the end must still be
    // the one this rewind belongs to.
    const QString id = _conversationId;
    const MessagePtr target = shownMessage(_providers, id, messageUuid);
    DurevudChatSessionController *controller =
        target && _providers && _providers->hasController(id) ? _providers->controller(id) : nullptr;
    if (controller) {
        // What the restore needs is passed as parameters and so kept in the frame: the history and
        // the message remain available even if the message list is cut during the run. The option
        // word is converted before the start.
        [](QPointer<DurevudChatSessionController> c, std::shared_ptr<FileHistoryState> history, MessagePtr message,
           RewindOption chosen) -> QCoro::Task<void> {
            try {
                auto run = restoreRewind(c.data(), history, message, chosen);
                co_await std::move(run);
            } catch (const std::exception &e) {
                logLine(QStringLiteral("[chat] rewind failed: ") + QString::fromUtf8(e.what()));
            }
        }(controller, fileHistoryOf(_providers, id), target, rewindOptionFromString(option));
    }
    // The card goes away whether or not the message could still be found.
    if (_pendingRewind.remove(id) > 0) Q_EMIT pendingRewindChanged();
}

bool ChatSessionContext::canRedoRewind() const {
    if (!_providers || _providers->isDisposed() || _conversationId.isEmpty() || !_providers->hasController(_conversationId))
        return false;
    DurevudChatSessionController *controller = _providers->controller(_conversationId);
    return controller && controller->canRedoRewind();
}

void ChatSessionContext::redoRewind() { launchGuarded(this, awaitRedoRewind()); }

// The uuid names the answer that can be tried again; an empty string tells the view to offer no
// retry.
QString ChatSessionContext::retryableAnswer() const {
    if (!_providers || _providers->isDisposed() || _conversationId.isEmpty() || !_providers->hasController(_conversationId))
        return QString();
    DurevudChatSessionController *controller = _providers->controller(_conversationId);
    const std::shared_ptr<const AssistantMessage> answer = controller ? controller->retryableAnswer() : nullptr;
    return answer ? answer->uuid : QString();
}

void ChatSessionContext::retryAnswer(const QString &rowKey) {
    if (!_providers || _providers->isDisposed() || !_providers->hasController(_conversationId)) return;
    QPointer<DurevudChatSessionController> controller = _providers->controller(_conversationId);
    if (!controller) return;
    // A text row's key is the answer's uuid, a colon and the block's position.
    const QString uuid = rowKey.section(u':', 0, -2);
    [](QPointer<DurevudChatSessionController> c, QString answer) -> QCoro::Task<void> {
        try {
            auto run = c->retryAnswer(answer);
            co_await std::move(run);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[chat] retry failed: ") + QString::fromUtf8(e.what()));
        }
    }(controller, uuid.isEmpty() ? rowKey : uuid);
}

// The awaitable form of redoRewind, for callers that need to know when the redo has ended. A
// failure is logged and swallowed here, so the task finishes normally in that case too.
QCoro::Task<void> ChatSessionContext::awaitRedoRewind() {
    if (!_providers || _providers->isDisposed() || !_providers->hasController(_conversationId)) co_return;
    QPointer<DurevudChatSessionController> controller = _providers->controller(_conversationId);
    if (!controller) co_return;
    try {
        auto redo = controller->redoRewind();
        co_await std::move(redo);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] redo failed: ") + QString::fromUtf8(e.what()));
    }
}

bool ChatSessionContext::moveShellToBackground(const QString &toolUseId) { return requestShellBackground(toolUseId); }

// A command run in bash mode has no tool call, so its run id is derived from the conversation. It
// then takes the same path as the shell of a tool.
bool ChatSessionContext::moveBashModeToBackground() { return requestShellBackground(shellModeRunId(_conversationId)); }

// The tl:: prefix selects the free function. Without it the name would find this method itself and
// recurse without end.
bool ChatSessionContext::cancelToolCall(const QString &toolUseId) { return tl::cancelToolCall(toolUseId); }

// ---- The composer ----

bool ChatSessionContext::sendComposed(const QString &text, std::vector<ChatImageRef> images,
                                      std::vector<ChatFileRef> files) {
    if (!_providers || _providers->isDisposed()) return false;
    // Attachments count as content: one image with blank text can be sent here, while send, which
    // has text alone, refuses blank input.
    if (text.trimmed().isEmpty() && images.empty() && files.empty()) return false;
    DurevudChatSessionController *controller = _providers->activeController();
    if (!controller) return false;
    ChatSendOptions options;
    // The vectors are moved, so the emptiness test above has to come first; afterwards images and
    // files must not be read.
    options.refs = std::move(images);
    options.files = std::move(files);
    runComposedSend(controller, text, std::move(options));
    return true;
}

std::vector<ChatImageRef> ChatSessionContext::pendingImages() const {
    return _providers ? _providers->pendingRefs(_providers->currentConversationId()) : std::vector<ChatImageRef>{};
}

std::vector<ChatFileRef> ChatSessionContext::pendingFiles() const {
    return _providers ? _providers->pendingFiles(_providers->currentConversationId()) : std::vector<ChatFileRef>{};
}

void ChatSessionContext::setPendingImages(std::vector<ChatImageRef> images) {
    if (_providers && !_providers->isDisposed()) _providers->setPendingRefs(_providers->currentConversationId(), std::move(images));
}

void ChatSessionContext::setPendingFiles(std::vector<ChatFileRef> files) {
    if (_providers && !_providers->isDisposed()) _providers->setPendingFiles(_providers->currentConversationId(), std::move(files));
}

namespace {
// Uses the lookup for loaded queues, unlike followQueue, which goes through the session scope. The
// check for editable commands and the pop share this helper, so both look at the same queue.
std::shared_ptr<CommandQueue> loadedQueueOf(DurevudChatProviders *providers, const QString &conversationId) {
    if (!providers || providers->isDisposed() || conversationId.isEmpty()) return nullptr;
    const auto &lookup = providers->services().loadedCommandQueue;
    return lookup ? lookup(conversationId) : nullptr;
}
}  // namespace

bool ChatSessionContext::hasEditableQueued() const {
    const std::shared_ptr<CommandQueue> queue = loadedQueueOf(_providers, _conversationId);
    return queue && queue->hasEditableCommands();
}

// No queue gives nullopt, which leaves the composer as it is. Otherwise the queue receives the
// caret and the current text and works out the combined result.
std::optional<PoppedEditable> ChatSessionContext::popEditableQueued(int caret, const QString &currentInput) {
    const std::shared_ptr<CommandQueue> queue = loadedQueueOf(_providers, _conversationId);
    if (!queue) return std::nullopt;
    return queue->popAllEditable(caret, currentInput);
}

std::optional<QString> ChatSessionContext::signedInUserId() const {
    // The services are callbacks that may be unset, so the callback is tested before it is called.
    // An unset one counts as signed out.
    if (!_providers || _providers->isDisposed() || !_providers->services().signedInUserId) return std::nullopt;
    return _providers->services().signedInUserId();
}

CommandList ChatSessionContext::skillCommands() const {
    if (!_providers || _providers->isDisposed() || !_providers->services().skillCommands) return {};
    return _providers->services().skillCommands(conversationId());
}

QCoro::Task<void> ChatSessionContext::attachImage(QByteArray bytes) {
    // Both objects can go away while the image is being saved, on closing the view or signing out.
    // Guarded pointers taken before the wait make this visible afterwards; a raw member access
    // would not.
    QPointer<ChatSessionContext> self(this);
    QPointer<DurevudChatProviders> providers(_providers);
    const std::optional<QString> user = signedInUserId();
    if (!providers || !user) {
        AppToast::error(QStringLiteral("请先登录"));
        co_return;
    }
    if (bytes.isEmpty()) co_return;
    // Fixed before the wait, so the image lands in the conversation it was added to even if the
    // user opens another one meanwhile.
    const QString conversation = providers->currentConversationId();
    try {
        // The name "draft" is used for storage alone, when the conversation has no id yet. The
        // reference is still added under the original, empty id, so it shows up in the composer of
        // the empty conversation.
        auto save = saveChatImage(bytes, conversation.isEmpty() ? QStringLiteral("draft") : conversation, *user);
        const ChatImageRef ref = co_await std::move(save);
        if (!self || !providers || providers->isDisposed()) co_return;
        if (DurevudChatSessionController *controller = providers->controller(conversation)) controller->addRef(ref);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] attaching an image failed: ") + QString::fromUtf8(e.what()));
        AppToast::error(QStringLiteral("图片处理失败: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> ChatSessionContext::attachFiles(QStringList paths) {
    QPointer<ChatSessionContext> self(this);
    if (paths.isEmpty()) co_return;
    // Signed out there is no composer to take them: say so instead of dropping them silently.
    if (!_providers || _providers->isDisposed() || !signedInUserId()) {
        AppToast::error(QStringLiteral("请先登录"));
        co_return;
    }
    const AttachmentSplit split = splitAttachments(paths);
    // Other files first, as references (their content is read when the message is sent).
    if (DurevudChatSessionController *controller = _providers->controller(_providers->currentConversationId()))
        for (const QString &path : split.others) controller->addFile(ChatFileRef{path, std::nullopt, std::nullopt});
    QStringList empty;
    for (const QString &path : split.images) {
        QFile file(path);
        // A file that cannot be opened and one without content both end as empty bytes. Such an
        // image is skipped and its name collected, while the remaining ones are still attached.
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        if (bytes.isEmpty()) {
            // Logs the size on disk beside the bytes read, to tell the cases apart: -1 means that
            // the file does not exist, 0 that it is empty, and a positive size that it could not
            // be read.
            const QFileInfo info(path);
            logLine(QStringLiteral("[chat-image] empty read: path=%1 name=%2 statSize=%3 readBytes=%4")
                        .arg(path, info.fileName())
                        .arg(info.exists() ? info.size() : -1)
                        .arg(bytes.size()));
            empty << info.fileName();
            continue;
        }
        // Images are saved one after the other, so they are added in the order of the given paths
        // and one file's content is processed at a time.
        auto attach = attachImage(bytes);
        co_await std::move(attach);
        // The next round calls a member function again, which needs a living context, so the loop
        // ends here if it was destroyed during the wait.
        if (!self) co_return;
    }
    // The names are reported together once the loop is done, so several unreadable images lead to
    // one message instead of one each.
    if (const std::optional<QString> toast = emptyImagesToast(empty)) AppToast::error(*toast);
}

void ChatSessionContext::attachDroppedFiles(const QList<QUrl> &urls) {
    QStringList paths;
    // Drops from a browser can carry web addresses, which have no path to read. Of two local files
    // and one web address, the two files are attached and the address is left out; the hint below
    // appears when no local file remains.
    for (const QUrl &url : urls)
        if (url.isLocalFile()) paths << url.toLocalFile();
    if (paths.isEmpty()) {
        AppToast::info(QStringLiteral("请拖入图片或文件"));
        return;
    }
    launchGuarded(this, attachFiles(paths));
}

}  // namespace tl
