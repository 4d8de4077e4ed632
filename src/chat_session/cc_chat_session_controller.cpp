#include "chat_session/cc_chat_session_controller.h"

#include <QPointer>
#include <QRegularExpression>

#include "chat_session/cc_chat_providers.h"
#include "prompts/utils/process_user_input/process_slash_command.h"
#include "chat_session/cc_conversation_titler.h"
#include "chat_session/cc_hook_prompt_gate.h"
#include "chat_session/cc_rewind.h"
#include "chat_session/cc_session_store_repository.h"
#include "chat_session/cc_unresolved_tool_uses.h"
#include "feature_flags.h"
#include "query/ai_service.h"
#include "query/command_queue.h"
#include "utils/token_budget.h"
#include "services/state/session_scope.h"
#include "services/state/session_skill_state.h"
#include "services/sync/session_store/session_metadata_cache.h"
#include "services/sync/session_store/session_store.h"
#include "utils/abort_signal.h"
#include "utils/file_history.h"
#include "utils/log.h"
#include "utils/messages.h"
#include "utils/query_profiler.h"

// Designated initialisers name only the fields a change touches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tl {

namespace {

ChatError chatErrorOf(const std::exception &e) {
    if (const auto *unavailable = dynamic_cast<const ChatServiceUnavailableException *>(&e))
        return ChatError{unavailable->message(), QStringLiteral("ChatServiceUnavailableException")};
    if (const auto *blocked = dynamic_cast<const UserPromptSubmitBlockedException *>(&e))
        return ChatError{blocked->message(), QStringLiteral("UserPromptSubmitBlockedException")};
    if (const auto *tlError = dynamic_cast<const TlError *>(&e)) return ChatError{tlError->message(), QStringLiteral("Error")};
    return ChatError{QString::fromUtf8(e.what()), QStringLiteral("Error")};
}

ChatError chatUnavailable(const char *text) {
    return ChatError{QString::fromUtf8(text), QStringLiteral("ChatServiceUnavailableException")};
}

/// The first failed transcript write of a turn, which the turn then reports in the chat.
using ChatWriteFailure = std::shared_ptr<std::optional<ChatError>>;

/// A transcript write that logs its failure and, when `failure` is given, keeps it there.
QCoro::Task<void> chatLoggedWrite(QCoro::Task<void> write, ChatWriteFailure failure = nullptr) {
    try {
        co_await std::move(write);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("  ! incremental persist failed: ") + QString::fromUtf8(e.what()));
        if (failure && !*failure) *failure = chatErrorOf(e);
    }
}

/// One line written straight to the session store, not waited for; a failure is dropped.
QCoro::Task<void> chatAppendToStoreQuietly(std::shared_ptr<SessionStore> store, QString id, MessagePtr message) {
    try {
        MessageList one;
        one.push_back(std::move(message));
        auto append = store->appendEntries(id, std::move(one));
        co_await std::move(append);
    } catch (...) {
    }
}

QCoro::Task<void> chatAwaitAll(std::vector<QCoro::Task<void>> writes) {
    for (auto &w : writes) {
        try {
            co_await std::move(w);
        } catch (...) {
        }
    }
}

bool chatContainsByIdentity(const MessageList &list, const MessagePtr &m) {
    return std::find(list.begin(), list.end(), m) != list.end();
}

/// "/name args" where the name has the form of a command name.
bool chatLooksLikeSlashCommand(const QString &text) {
    const std::optional<ParsedSlashCommand> parsed = parseSlashCommand(text);
    return parsed && looksLikeCommand(parsed->commandName);
}

/// A user prompt in the counting of thinking blocks: not a tool result, not meta, not queued.
bool chatIsUserPrompt(const Message &m) {
    const auto *u = m.as<UserMessage>();
    return u && !u->toolCallId && !u->isMeta && !u->isQueuedPrompt;
}

QString chatMcpDisplayText(const Json &blocks) {
    QString out;
    for (const Json &b : blocks) {
        if (!b.is_object()) continue;
        const std::string type = b.value("type", std::string());
        if (type == "image")
            out += QStringLiteral("[Image]\n");
        else if (type == "text")
            out += QString::fromStdString(b.value("text", std::string())) + u'\n';
    }
    while (!out.isEmpty() && out.back().isSpace()) out.chop(1);
    return out;
}

QString chatJsonText(const Json &value) {
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and state

DurevudChatSessionController::DurevudChatSessionController(DurevudChatProviders *ref, QString conversationId, QObject *parent)
    : QObject(parent), _ref(ref), _conversationId(std::move(conversationId)) {
    if (!_conversationId.isEmpty()) {
        _hydrateModel(_conversationId);
        ++_loadGeneration;
        _loadMessages(_conversationId, _loadGeneration);
        _initImageIndex(_conversationId);
    }
}

DurevudChatSessionController::~DurevudChatSessionController() {
    _disposed = true;
    _settleHookPrompts();
}

void DurevudChatSessionController::dispose() {
    if (_disposed) return;
    _disposed = true;
    if (_turnToken) _turnToken->cancel();
    if (_bashToken) _bashToken->cancel();
    _settleHookPrompts();
    // A waiting sub-agent is refused rather than left hanging; a held answer has no turn left.
    _answerSubagent(false);
    _heldResume.reset();
}

void DurevudChatSessionController::publishState(ChatState next) {
    if (_disposed) return;
    _state = std::move(next);
    Q_EMIT stateChanged(_state);
}

qint64 DurevudChatSessionController::nowMs() const {
    if (_ref && _ref->services().clockMs) return _ref->services().clockMs();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------
// Loading and paging

QCoro::Task<void> DurevudChatSessionController::_loadMessages(QString conversationId, quint64 generation) {
    if (_dispatching) co_return;
    QPointer<DurevudChatSessionController> self(this);
    _loading = true;
    struct LoadingReset {
        QPointer<DurevudChatSessionController> owner;
        ~LoadingReset() {
            if (owner) owner->_loading = false;
        }
    } loadingReset{self};
    publishState(ChatState());
    const quint64 inputs = _inputGeneration;
    const int limit = _state.loadedLimit;
    try {
        std::shared_ptr<DurevudChatRepository> repository = _ref->services().repository;
        if (!repository)
            throw StateError(QStringLiteral("durevudChatRepositoryProvider read before sign-in (no SessionStore)."));
        // An answer that a crash cut off is written first, as the interrupted answer it was.
        if (const std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
            store && !_ref->activeTurns().contains(conversationId)) {
            auto recover = store->recoverPartialAnswer(conversationId);
            if (co_await std::move(recover)) logLine(QStringLiteral("[chat] kept the interrupted answer of ") + conversationId);
            if (!self || _disposed) co_return;
        }
        auto list = repository->listMessages(conversationId, limit);
        const MessageList raw = co_await std::move(list);
        if (!self || _disposed) co_return;
        if (generation != _loadGeneration || _dispatching || _state.isBusy || inputs != _inputGeneration) co_return;
        const MessageList shown = filterUnresolvedToolUses(filterTranscriptView(raw));
        ChatState next;
        next.messages = shown;
        next.loadedLimit = limit;
        next.hasMoreHistory = int(raw.size()) >= limit;
        publishState(std::move(next));

        std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
        if (std::shared_ptr<SessionMetadataCache> cache = store ? store->metadataCache() : nullptr) {
            auto read = cache->getById(conversationId);
            const std::optional<LogOption> meta = co_await std::move(read);
            if (!self || _disposed) co_return;
            if (meta && meta->personaId && !meta->personaId->isEmpty())
                _ref->selectPersona(conversationId, *meta->personaId, false);
        }
        _restoreSnippedUuids(conversationId);
        _restoreInvokedSkills(conversationId);
    } catch (const std::exception &e) {
        if (!self || _disposed || generation != _loadGeneration || _dispatching) co_return;
        publish({.isBusy = false, .error = chatErrorOf(e), .isLoadingHistory = false});
    }
}

QCoro::Task<void> DurevudChatSessionController::_restoreSnippedUuids(QString conversationId) {
    QPointer<DurevudChatSessionController> self(this);
    try {
        std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
        if (!store || !_ref->services().aiService) co_return;
        auto resolve = _ref->services().aiService(conversationId);
        std::shared_ptr<AiService> service = co_await std::move(resolve);
        if (!service) co_return;
        auto load = store->loadSession(conversationId);
        const MessageList all = co_await std::move(load);
        const QSet<QString> snipped = SessionStore::collectSnippedUuids(all);
        if (snipped.isEmpty()) co_return;
        service->snippedUuids() = snipped;
    } catch (...) {
    }
}

QCoro::Task<void> DurevudChatSessionController::_restoreInvokedSkills(QString conversationId) {
    try {
        std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
        if (!store) co_return;
        std::shared_ptr<SessionScope> scope =
            _ref->services().sessionScope ? _ref->services().sessionScope(conversationId) : nullptr;
        auto load = store->loadSession(conversationId);
        const MessageList all = co_await std::move(load);
        if (scope && scope->skillState) SessionSkillState::restoreInvokedSkillsFromMessages(all, *scope->skillState);
    } catch (...) {
    }
}

QCoro::Task<void> DurevudChatSessionController::_hydrateModel(QString conversationId) {
    QPointer<DurevudChatSessionController> self(this);
    try {
        std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
        std::shared_ptr<SessionMetadataCache> cache = store ? store->metadataCache() : nullptr;
        if (!cache) co_return;
        auto read = cache->getById(conversationId);
        const std::optional<LogOption> meta = co_await std::move(read);
        if (!self || _disposed) co_return;
        if (meta && meta->modelId && !meta->modelId->isEmpty() && _ref->services().hydrateModel)
            _ref->services().hydrateModel(conversationId, *meta->modelId);
    } catch (...) {
    }
}

QCoro::Task<void> DurevudChatSessionController::loadOlderMessages() {
    if (_dispatching || _state.isBusy || _state.isLoadingHistory || !_state.hasMoreHistory || _conversationId.isEmpty())
        co_return;
    QPointer<DurevudChatSessionController> self(this);
    const quint64 generation = _loadGeneration;
    const int oldLimit = _state.loadedLimit;
    publish({.isLoadingHistory = true, .clearError = true});
    try {
        std::shared_ptr<DurevudChatRepository> repository = _ref->services().repository;
        if (!repository)
            throw StateError(QStringLiteral("durevudChatRepositoryProvider read before sign-in (no SessionStore)."));
        auto list = repository->listMessages(_conversationId, oldLimit + 50);
        const MessageList raw = co_await std::move(list);
        if (!self || _disposed || generation != _loadGeneration || _dispatching) co_return;
        publish({.messages = filterUnresolvedToolUses(filterTranscriptView(raw)),
                 .loadedLimit = oldLimit + 50,
                 .hasMoreHistory = int(raw.size()) >= oldLimit + 50,
                 .isLoadingHistory = false});
    } catch (const std::exception &e) {
        if (!self || _disposed || generation != _loadGeneration || _dispatching) co_return;
        publish({.error = chatErrorOf(e), .isLoadingHistory = false});
    }
}

QCoro::Task<void> DurevudChatSessionController::refreshIfIdle() {
    if (_disposed || _conversationId.isEmpty() || _dispatching || _loading || _state.isBusy || _state.pendingPermission ||
        !_state.messages.empty())
        co_return;
    ++_loadGeneration;
    auto load = _loadMessages(_conversationId, _loadGeneration);
    co_await std::move(load);
}

QCoro::Task<void> DurevudChatSessionController::reloadIfIdle() {
    if (_disposed || _conversationId.isEmpty() || _dispatching || _loading || _state.isBusy || _state.pendingPermission) co_return;
    ++_loadGeneration;
    auto load = _loadMessages(_conversationId, _loadGeneration);
    co_await std::move(load);
}

// ---------------------------------------------------------------------------------------------
// Sending

QCoro::Task<void> DurevudChatSessionController::send(QString text, ChatSendOptions options) {
    if (_disposed) co_return;
    if (_conversationId.isEmpty()) {
        auto create = _sendNewConversation(std::move(text), std::move(options));
        co_await std::move(create);
        co_return;
    }
    QPointer<DurevudChatSessionController> self(this);
    const QString id = _conversationId;
    if (_ref->services().touchConversation) _ref->services().touchConversation(id);

    if (std::shared_ptr<SessionStore> store = _ref->services().sessionStore) {
        auto readMeta = store->getMetadata(id);
        const std::optional<LogOption> meta = co_await std::move(readMeta);
        auto readDevice = store->deviceId();
        const QString myDevice = co_await std::move(readDevice);
        if (!self || _disposed) co_return;
        if (meta && !meta->deviceId.isEmpty() && meta->deviceId != myDevice) {
            publish({.error = ChatError{QStringLiteral("这是其他设备的会话，请先创建分支再编辑"), QStringLiteral("StateError")}});
            // Nothing the user typed is lost: the composer gets the text back (its attachments
            // were never taken out of it).
            _handBackInput(text, options.refs.value_or(std::vector<ChatImageRef>{}),
                           options.files.value_or(std::vector<ChatFileRef>{}));
            co_return;
        }
    }

    const QString trimmed = text.trimmed();
    std::vector<ChatImageRef> refs = options.refs ? *options.refs : _ref->pendingRefs(id);
    std::vector<ChatFileRef> files = options.files ? *options.files : _ref->pendingFiles(id);
    if (trimmed.isEmpty() && refs.empty() && files.empty()) co_return;
    const bool bashMode = trimmed.startsWith(u'!');

    // While the queue processor is between its turns, input joins the queue it works through.
    if (!_state.isBusy && !_dispatching && !_queueRunning) {
        _dispatching = true;
        std::exception_ptr failure;
        try {
            auto run = _sendImpl(refs, trimmed, files, options.originDeviceId, options.originDeviceName, {});
            co_await std::move(run);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self) co_return;
        _dispatching = false;
        _runHeldAnswer();
        _processQueueIfIdle();
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    if (bashMode) {
        auto queue = _enqueueBash(trimmed.mid(1));
        co_await std::move(queue);
    } else {
        auto queue = _enqueuePrompt(refs, trimmed, files, options.originDeviceId, options.originDeviceName);
        co_await std::move(queue);
    }
}

QCoro::Task<void> DurevudChatSessionController::_sendNewConversation(QString text, ChatSendOptions options) {
    if (_dispatching) co_return;
    QPointer<DurevudChatSessionController> self(this);
    QPointer<DurevudChatProviders> ref(_ref);
    _dispatching = true;
    // The composer's attachments go with the text into the new conversation.
    if (!options.refs) options.refs = _ref->pendingRefs(QString());
    if (!options.files) options.files = _ref->pendingFiles(QString());
    std::exception_ptr failure;
    try {
        auto create = _ref->services().createConversation();
        const QString newId = co_await std::move(create);
        if (!ref) co_return;
        const ChatSessionServices &services = ref->services();
        if (services.setupConversation) services.setupConversation(newId, QStringLiteral("startup"));
        if (ref->hasExplicitPersona(QString()))
            if (const std::optional<QString> persona = ref->conversationPersona(QString()))
                ref->selectPersona(newId, *persona, true);
        if (services.inheritModel) {
            auto inherit = services.inheritModel(newId);
            co_await std::move(inherit);
            if (!ref) co_return;
        }
        if (self) {
            ref->setPendingRefs(QString(), {});
            ref->setPendingFiles(QString(), {});
        }
        DurevudChatSessionController *target = ref->controller(newId);
        if (target) {
            auto forward = target->send(text, options);
            co_await std::move(forward);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) _dispatching = false;
    if (failure) std::rethrow_exception(failure);
}

void DurevudChatSessionController::_handBackInput(const QString &text, const std::vector<ChatImageRef> &refs,
                                                  const std::vector<ChatFileRef> &files) {
    if (!_ref) return;
    _ref->setPendingInput(_conversationId, PendingChatInput{text, refs, files});
}

QCoro::Task<std::shared_ptr<AiService>> DurevudChatSessionController::_requireService(QString conversationId) {
    std::shared_ptr<AiService> service;
    if (_ref->services().aiService) {
        auto resolve = _ref->services().aiService(conversationId);
        service = co_await std::move(resolve);
    }
    if (!service) throw ChatServiceUnavailableException(QString::fromUtf8(kNoModelText));
    // Every caller reinstalls them, so hook questions and sub-agent asks always reach the live
    // controller.
    service->requestPrompt = chatHookPromptHandler(this);
    if (const auto &scopeOf = _ref->services().sessionScope)
        if (const std::shared_ptr<SessionScope> scope = scopeOf(conversationId))
            scope->subagentAskHandler = chatSubagentAskHandler(this);
    co_return service;
}

QCoro::Task<std::optional<PermissionMode>> DurevudChatSessionController::_readPermissionMode(QString conversationId) {
    if (!_ref->services().permissionMode) co_return std::nullopt;
    try {
        auto read = _ref->services().permissionMode(conversationId);
        co_return co_await std::move(read);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] permission mode unavailable: ") + QString::fromUtf8(e.what()));
    }
    co_return std::nullopt;
}

QCoro::Task<void> DurevudChatSessionController::_sendImpl(std::vector<ChatImageRef> refs, QString text,
                                                          std::vector<ChatFileRef> files,
                                                          std::optional<QString> originDeviceId,
                                                          std::optional<QString> originDeviceName, MessageList preInjected) {
    QPointer<DurevudChatSessionController> self(this);
    const QString id = _conversationId;
    ++_inputGeneration;
    // Once the conversation moves on, the last rewind can no longer be undone.
    if (std::shared_ptr<SessionScope> scope = _ref->services().sessionScope ? _ref->services().sessionScope(id) : nullptr)
        scope->redoRewind.reset();
    if (text.startsWith(u'!') && preInjected.empty()) {
        auto bash = _runBashTurn(text.mid(1), refs, files);
        co_await std::move(bash);
        co_return;
    }
    startQueryProfile();
    std::vector<QCoro::Task<void>> writes;
    // A turn whose messages could not be saved ends as failed, with the reason in the chat.
    const auto writeFailure = std::make_shared<std::optional<ChatError>>();
    auto working = std::make_shared<MessageList>(_state.messages);
    std::shared_ptr<DurevudChatRepository> repository = _ref->services().repository;
    const std::optional<QString> persona = _ref->conversationPersona(id);

    // Asks left open by an earlier turn are refused before the new input.
    if (_state.pendingPermission || !_askQueue.empty()) {
        std::vector<PendingPermissionPtr> asks;
        if (PendingPermissionPtr shown = _state.pendingPermission) {
            _dequeueAsk(shown);
            asks.push_back(shown);
        }
        for (const PendingPermissionPtr &queued : _askQueue) asks.push_back(queued);
        _askQueue.clear();
        publish({.clearPendingPermission = true});
        for (const PendingPermissionPtr &ask : asks) {
            const Json envelope = _rejectPayload();
            auto rejection = std::make_shared<UserMessage>(chatJsonText(envelope));
            rejection->toolUseResult = envelope;
            rejection->toolCallId = ask->toolUseId;
            rejection->toolName = ask->toolName;
            rejection->personaId = persona;
            working->push_back(rejection);
            if (!repository) continue;
            try {
                auto write = repository->appendMessages(id, MessageList{rejection});
                co_await std::move(write);
            } catch (const std::exception &e) {
                logLine(QStringLiteral("  ! incremental persist failed: ") + QString::fromUtf8(e.what()));
            }
            if (!self || _disposed) co_return;
        }
    }

    std::optional<PermissionMode> mode;
    if (preInjected.empty() && _ref->services().permissionMode) {
        auto read = _readPermissionMode(id);
        mode = co_await std::move(read);
        if (!self || _disposed) co_return;
    }
    const bool isSlash = preInjected.empty() && chatLooksLikeSlashCommand(text);

    std::shared_ptr<UserMessage> userMessage;
    if (preInjected.empty()) {
        userMessage = std::make_shared<UserMessage>(text);
        userMessage->isSlashCommand = isSlash;
        if (!refs.empty()) userMessage->photoRefs = refs;
        if (!files.empty()) userMessage->fileRefs = files;
        userMessage->personaId = persona;
        userMessage->originDeviceId = originDeviceId;
        userMessage->originDeviceName = originDeviceName;
        userMessage->permissionMode = mode;
        working->push_back(userMessage);
    } else {
        working->insert(working->end(), preInjected.begin(), preInjected.end());
    }
    const MessageList turnInput = userMessage ? MessageList{userMessage} : preInjected;

    if (userMessage) {
        std::shared_ptr<SessionScope> scope = _ref->services().sessionScope ? _ref->services().sessionScope(id) : nullptr;
        if (scope && scope->fileHistory) {
            scope->fileHistory->currentTurnMessageId = [uuid = userMessage->uuid] { return std::optional<QString>(uuid); };
            [](std::shared_ptr<SessionScope> s, QString uuid) -> QCoro::Task<void> {
                try {
                    auto snapshot = fileHistoryMakeSnapshot(*s->fileHistory, uuid);
                    co_await std::move(snapshot);
                } catch (const std::exception &e) {
                    logLine(QStringLiteral("[chat] file snapshot failed: ") + QString::fromUtf8(e.what()));
                }
            }(scope, userMessage->uuid);
        }
    }

    _thinkingStartMs.reset();
    _thinkingCounter = 0;
    _turnStartMs = nowMs();
    _waitingMs = 0;
    _waitStartMs.reset();
    publish({.messages = *working, .isBusy = true, .iterationDurations = IterationDurations{}, .clearError = true,
             .clearStreaming = true});
    // The attachments now belong to the message; a refusal below hands them back with the text.
    _ref->setPendingRefs(id, {});
    if (!files.empty()) _ref->setPendingFiles(id, {});

    // A refusal before the turn takes the input back out of the view and hands it to the composer.
    MessageList injected;  // what a slash command added
    auto refuse = [&](ChatError error) {
        _resetTurnTiming();
        MessageList rolledBack;
        for (const MessagePtr &m : _state.messages)
            if (!chatContainsByIdentity(turnInput, m) && !chatContainsByIdentity(injected, m)) rolledBack.push_back(m);
        publish({.messages = rolledBack, .isBusy = false, .error = std::move(error)});
        if (userMessage) _handBackInput(text, refs, files);
    };

    // Slash commands run before the model is looked for: a local command needs none.
    if (preInjected.empty() && _ref->services().slashCommands && text.trimmed().startsWith(u'/')) {
        bool shouldQuery = true;
        try {
            auto run = _ref->services().slashCommands(id, text, commandCallContext(working));
            const std::optional<SlashCommandOutcome> outcome = co_await std::move(run);
            if (!self || _disposed) co_return;
            if (outcome) {
                if (!outcome->messages.empty()) {
                    QSet<QString> uuids;
                    for (const MessagePtr &m : outcome->messages) uuids.insert(m->uuid);
                    std::erase_if(*working, [&](const MessagePtr &m) { return uuids.contains(m->uuid); });
                    working->insert(working->end(), outcome->messages.begin(), outcome->messages.end());
                    injected = outcome->messages;
                }
                if (!outcome->allowedTools.isEmpty() && _ref->services().allowTools)
                    _ref->services().allowTools(id, outcome->allowedTools);
                shouldQuery = outcome->shouldQuery;
            }
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[chat] slash command failed: ") + QString::fromUtf8(e.what()));
            if (!self || _disposed) co_return;
        }
        publish({.messages = *working, .clearError = true});
        if (!shouldQuery) {
            if (repository) {
                MessageList written = turnInput;
                written.insert(written.end(), injected.begin(), injected.end());
                auto write = chatLoggedWrite(repository->appendMessages(id, written), writeFailure);
                co_await std::move(write);
                if (!self || _disposed) co_return;
            }
            _resetTurnTiming();
            publish({.isBusy = false, .error = *writeFailure});
            co_return;
        }
    }

    queryCheckpoint(QStringLiteral("query_context_loading_start"));
    ChatEndpointPtr endpoint;
    std::optional<ChatError> endpointFailure;
    try {
        if (_ref->services().chatEndpoint) {
            auto resolve = _ref->services().chatEndpoint(id);
            endpoint = co_await std::move(resolve);
        }
    } catch (const std::exception &e) {
        endpointFailure = chatErrorOf(e);
    }
    if (!self || _disposed) co_return;
    if (!endpoint || (!endpoint->openAiClient && !endpoint->varavavavClient)) {
        refuse(endpointFailure.value_or(chatUnavailable(kNoModelText)));
        co_return;
    }

    std::shared_ptr<AiService> service;
    std::optional<ChatError> serviceFailure;
    try {
        auto require = _requireService(id);
        service = co_await std::move(require);
    } catch (const std::exception &e) {
        serviceFailure = chatErrorOf(e);
    }
    if (!self || _disposed) co_return;
    if (serviceFailure) {
        refuse(*serviceFailure);
        co_return;
    }
    queryCheckpoint(QStringLiteral("query_context_loading_end"));

    if (!_ref->services().signedInUserId || !_ref->services().signedInUserId()) {
        refuse(chatUnavailable(kNotAuthenticatedText));
        co_return;
    }

    if (repository) {
        MessageList written = turnInput;
        written.insert(written.end(), injected.begin(), injected.end());
        writes.push_back(chatLoggedWrite(repository->appendMessages(id, written), writeFailure));
    }

    const MessageList before = *working;
    if (isTokenBudgetEnabled()) {
        std::optional<qint64> budget = parseTokenBudget(text);
        if (!budget) budget = service->turnBudget;
        service->snapshotOutputTokensForTurn(budget);
    }

    auto token = std::make_shared<TurnCancelToken>();
    _turnToken = token;
    _markTurnActive();
    bool isUserPromptSubmission = bool(userMessage);
    for (const MessagePtr &m : preInjected)
        if (const auto *u = m->as<UserMessage>(); u && !u->isMeta && !u->toolCallId) isUserPromptSubmission = true;

    std::exception_ptr failure;
    try {
        AgentEventSink onEvent = [self, working, service](const AgentEvent &event) {
            if (self) self->_onTurnEvent(event, working, service);
        };
        auto run = service->sendMessage(token, working, onEvent, isUserPromptSubmission);
        co_await std::move(run);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && _turnToken == token) {
        _turnToken.reset();
        _clearTurnActive();
    }
    if (!self || _disposed) co_return;

    if (failure) {
        _resetTurnTiming();
        service->snapshotOutputTokensForTurn(std::nullopt);
        ChatError error{QStringLiteral("unknown error"), QStringLiteral("Error")};
        bool blocked = false;
        std::optional<QString> blockedUuid;
        try {
            std::rethrow_exception(failure);
        } catch (const UserPromptSubmitBlockedException &e) {
            error = chatErrorOf(e);
            blocked = true;
            blockedUuid = e.blockedMessageUuid;
        } catch (const std::exception &e) {
            error = chatErrorOf(e);
        } catch (...) {
        }
        if (blocked) {
            // The prompt stays in the file but is cut off the active chain.
            auto settle = chatAwaitAll(std::move(writes));
            co_await std::move(settle);
            std::shared_ptr<SessionStore> store = self ? _ref->services().sessionStore : nullptr;
            if (store && blockedUuid) {
                try {
                    auto load = store->loadSession(id);
                    const MessageList all = co_await std::move(load);
                    for (std::size_t i = 0; i < all.size(); ++i)
                        if (all[i]->uuid == *blockedUuid) {
                            store->setActiveTail(id, i == 0 ? std::optional<QString>()
                                                            : std::optional<QString>(all[i - 1]->uuid));
                            break;
                        }
                } catch (const std::exception &e) {
                    logLine(QStringLiteral("[chat] pinning the active tail failed: ") + QString::fromUtf8(e.what()));
                }
            }
            if (self && !_disposed)
                publish({.messages = *working, .isBusy = false, .error = error, .clearStreaming = true, .clearLiveBudget = true});
            co_return;
        }
        publish({.messages = *working, .isBusy = false, .error = error, .clearStreaming = true, .clearLiveBudget = true});
        auto settle = chatAwaitAll(std::move(writes));
        co_await std::move(settle);
        co_return;
    }

    _annotateIterationDurations(*working, before);
    if (!_state.pendingPermission) {
        _applyTurnDuration(*working, before);
        if (!token->isCancelled()) _applyTurnBudget(*working, before, *service);
        service->snapshotOutputTokensForTurn(std::nullopt);
        // Only this turn's own answer carries figures; an earlier turn's answer is left alone.
        const std::shared_ptr<const AssistantMessage> last = _lastAssistant(*working);
        if (last && repository && (last->turnDurationMs || last->budgetTokens) &&
            !chatContainsByIdentity(before, std::static_pointer_cast<const Message>(last)))
            writes.push_back(chatLoggedWrite(repository->patchMessage(id, last), writeFailure));
    }
    publish({.messages = *working, .isBusy = false, .clearStreaming = true, .clearLiveBudget = true});

    MessageList fresh;
    for (const MessagePtr &m : *working)
        if (!chatContainsByIdentity(before, m)) fresh.push_back(m);
    if (!fresh.empty() && repository) writes.push_back(chatLoggedWrite(repository->appendMessages(id, fresh), writeFailure));

    _maybeAutoRename(_firstAssistantReply(*working, before.size()), id, text);

    auto settle = chatAwaitAll(std::move(writes));
    co_await std::move(settle);
    if (*writeFailure && self && !_disposed) publish({.error = *writeFailure});
}

void DurevudChatSessionController::_markTurnActive() {
    if (!_disposed && !_conversationId.isEmpty()) _ref->markTurnActive(_conversationId);
}

void DurevudChatSessionController::_clearTurnActive() {
    _dropPartialAnswer();
    if (!_disposed && !_conversationId.isEmpty()) _ref->clearTurnActive(_conversationId);
}

void DurevudChatSessionController::_keepPartialAnswerSoon() {
    if (_disposed || _conversationId.isEmpty() || !_ref->services().sessionStore) return;
    if (!_partialAnswerTimer) {
        _partialAnswerTimer = new QTimer(this);
        _partialAnswerTimer->setSingleShot(true);
        _partialAnswerTimer->setInterval(200);
        connect(_partialAnswerTimer, &QTimer::timeout, this, [this] {
            const std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
            if (!_disposed && store && _state.streamingText && !_state.streamingText->isEmpty())
                store->savePartialAnswer(_conversationId, *_state.streamingText);
        });
    }
    if (!_partialAnswerTimer->isActive()) _partialAnswerTimer->start();
}

void DurevudChatSessionController::_dropPartialAnswer() {
    if (_partialAnswerTimer) _partialAnswerTimer->stop();
    if (_conversationId.isEmpty()) return;
    if (const std::shared_ptr<SessionStore> store = _ref->services().sessionStore) store->clearPartialAnswer(_conversationId);
}

void DurevudChatSessionController::cancelTurn() {
    if (_turnToken) _turnToken->cancel();
    if (_bashToken) _bashToken->cancel();
}

void DurevudChatSessionController::appendMessage(MessagePtr message) {
    if (_conversationId.isEmpty() || !message) return;
    MessageList next = _state.messages;
    next.push_back(message);
    publish({.messages = next});
    _persistIncremental({message});
}

void DurevudChatSessionController::_persistIncremental(MessageList messages) {
    if (messages.empty() || _conversationId.isEmpty()) return;
    std::shared_ptr<DurevudChatRepository> repository = _ref->services().repository;
    if (!repository) return;
    chatLoggedWrite(repository->appendMessages(_conversationId, std::move(messages)));
}

Json DurevudChatSessionController::_rejectPayload(const std::optional<QString> &reason) {
    const QString head = QStringLiteral(
        "The user doesn't want to proceed with this tool use. The tool use was rejected (eg. if it was a file edit, "
        "the new_string was NOT written to the file). ");
    const QString message = reason && !reason->isEmpty()
                                ? head + QStringLiteral("To tell you how to proceed, the user said:\n") + *reason
                                : head + QStringLiteral("STOP what you are doing and wait for the user to tell you how to proceed.");
    Json j = Json::object();
    j["ok"] = false;
    j["error"] = "UserCancelled";
    j["message"] = toStd(message);
    return j;
}

// ---------------------------------------------------------------------------------------------
// Turn timing, budget and titles

void DurevudChatSessionController::_resetTurnTiming() {
    _turnStartMs.reset();
    _waitingMs = 0;
    _waitStartMs.reset();
}

IterationDurations DurevudChatSessionController::_consumeIterDuration(const IterationDurations &current) {
    if (!_thinkingStartMs || _thinkingCounter == 0) return current;
    IterationDurations next = current;
    if (!next.count(_thinkingCounter)) next[_thinkingCounter] = std::chrono::milliseconds(nowMs() - *_thinkingStartMs);
    _thinkingStartMs.reset();
    return next;
}

void DurevudChatSessionController::_annotateIterationDurations(MessageList &list, const MessageList &before) {
    int counter = 0;
    std::vector<std::optional<int>> numbers(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (chatIsUserPrompt(*list[i])) counter = 0;
        if (const auto *a = list[i]->as<AssistantMessage>())
            for (const ContentBlock &b : a->contentBlocks)
                if (b.as<ThinkingBlock>()) {
                    ++counter;
                    if (!numbers[i]) numbers[i] = counter;
                }
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto *a = list[i]->as<AssistantMessage>();
        if (!a || a->iterationDurationMs || !numbers[i] || chatContainsByIdentity(before, list[i])) continue;
        const auto it = _state.iterationDurations.find(*numbers[i]);
        if (it == _state.iterationDurations.end()) continue;
        list[i] = std::make_shared<AssistantMessage>(a->copyWith({.iterationDurationMs = it->second.count()}));
    }
}

std::shared_ptr<const AssistantMessage> DurevudChatSessionController::_applyTurnDuration(MessageList &list,
                                                                                         const MessageList &before) {
    if (!_turnStartMs) return nullptr;
    if (_waitStartMs) {
        _waitingMs += nowMs() - *_waitStartMs;
        _waitStartMs.reset();
    }
    const qint64 worked = nowMs() - *_turnStartMs - _waitingMs;
    _turnStartMs.reset();
    _waitingMs = 0;
    if (worked <= 30000) return nullptr;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const auto *a = (*it)->as<AssistantMessage>();
        if (!a) continue;
        if (chatContainsByIdentity(before, *it)) return nullptr;  // this turn gave no answer of its own
        auto stamped = std::make_shared<AssistantMessage>(a->copyWith({.turnDurationMs = worked}));
        *it = stamped;
        return stamped;
    }
    return nullptr;
}

std::shared_ptr<const AssistantMessage> DurevudChatSessionController::_applyTurnBudget(MessageList &list,
                                                                                       const MessageList &before,
                                                                                       AiService &service) {
    const std::optional<qint64> budget = service.turnBudget;
    if (!budget || *budget <= 0) return nullptr;
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const auto *a = (*it)->as<AssistantMessage>();
        if (!a) continue;
        if (chatContainsByIdentity(before, *it)) return nullptr;
        auto stamped = std::make_shared<AssistantMessage>(a->copyWith({.budgetTokens = service.turnOutputTokens(),
                                                                       .budgetLimit = *budget,
                                                                       .budgetNudges = qint64(service.budgetContinuationCount)}));
        *it = stamped;
        return stamped;
    }
    return nullptr;
}

std::shared_ptr<const AssistantMessage> DurevudChatSessionController::_lastAssistant(const MessageList &list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if ((*it)->as<AssistantMessage>()) return std::static_pointer_cast<const AssistantMessage>(*it);
    return nullptr;
}

QString DurevudChatSessionController::_firstAssistantReply(const MessageList &list, std::size_t from) {
    for (std::size_t i = from; i < list.size(); ++i)
        if (const auto *a = list[i]->as<AssistantMessage>()) {
            const QString text = a->content().value_or(QString()).trimmed();
            if (!text.isEmpty()) return text;
        }
    return QString();
}

QCoro::Task<void> DurevudChatSessionController::_maybeAutoRename(QString reply, QString conversationId, QString text) {
    QPointer<DurevudChatProviders> ref(_ref);
    try {
        if (!ref || !ref->services().conversationTitle || !ref->services().titler) co_return;
        auto find = ref->services().conversationTitle(conversationId);
        const std::optional<QString> title = co_await std::move(find);
        if (!ref || !title) co_return;
        const QString current = title->trimmed();
        if (!current.isEmpty() && current != QStringLiteral("新对话") && !current.startsWith(QStringLiteral("会话 ")))
            co_return;
        if (text.trimmed().isEmpty()) co_return;
        std::shared_ptr<ConversationTitler> titler = ref->services().titler;
        auto generate = titler->generate(reply, conversationId, text);
        const std::optional<QString> generated = co_await std::move(generate);
        if (!ref || !generated || generated->trimmed().isEmpty()) co_return;
        auto rename = ref->services().renameConversation(conversationId, *generated);
        co_await std::move(rename);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] automatic title failed: ") + QString::fromUtf8(e.what()));
    }
}

// ---------------------------------------------------------------------------------------------
// Live agent events

std::optional<qint64> DurevudChatSessionController::_liveBudgetLimit(const AiService *service) {
    if (!service || !service->turnBudget || *service->turnBudget < 1) return std::nullopt;
    return service->turnBudget;
}

std::optional<qint64> DurevudChatSessionController::_liveBudgetTokens(const AiService *service) {
    if (!_liveBudgetLimit(service)) return std::nullopt;
    return service->turnOutputTokens();
}

void DurevudChatSessionController::_onTurnEvent(const AgentEvent &event, const std::shared_ptr<MessageList> &working,
                                                const std::shared_ptr<AiService> &service) {
    if (_disposed) return;
    if (const auto *system = std::get_if<AgentSystemMessageEvent>(&event)) {
        _handleSystemMessageEvent(*system);
        return;
    }
    if (const auto *snip = std::get_if<AgentSnipBoundaryEvent>(&event)) {
        _persistSnipBoundary(*snip);
        publish({.messages = *working, .lastEvent = event, .clearStreaming = true});
        return;
    }
    if (std::holds_alternative<AgentCompactDoneEvent>(event)) {
        publish({.messages = *working, .lastEvent = event, .clearStreaming = true});
        return;
    }
    if (const auto *ask = std::get_if<AgentPermissionAskEvent>(&event)) {
        _enqueueAsk(*ask, *working);
        return;
    }
    if (std::holds_alternative<AgentAssistantMessageEvent>(event)) {
        // The turn's context attachments stand before its answer in the conversation; they
        // arrive without an event of their own, so they are written ahead of the answer (the
        // store skips the ones it already holds).
        MessageList attachments;
        for (const MessagePtr &m : *working)
            if (m->as<AttachmentMessage>()) attachments.push_back(m);
        _persistIncremental(std::move(attachments));
    }
    _applyLiveEvent(event);
    if (std::holds_alternative<AgentTextDeltaEvent>(event)) _keepPartialAnswerSoon();
    else if (std::holds_alternative<AgentAssistantMessageEvent>(event)) _dropPartialAnswer();
    publish({.lastEvent = event,
             .liveBudgetTokens = _liveBudgetTokens(service.get()),
             .liveBudgetLimit = _liveBudgetLimit(service.get())});
}

void DurevudChatSessionController::_applyLiveEvent(const AgentEvent &event) {
    MessageList copy = _state.messages;
    IterationDurations durations = _state.iterationDurations;
    std::optional<QString> thinking = _state.streamingThinking;
    std::optional<QString> streamed = _state.streamingText;
    QStringList hooks = _state.activeHookLabels;
    bool listChanged = false;
    bool touched = false;
    bool durationsChanged = false;

    auto closeThinking = [&] {
        if (!_thinkingStartMs || _thinkingCounter <= 0) return;
        if (!durations.count(_thinkingCounter)) {
            durations[_thinkingCounter] = std::chrono::milliseconds(nowMs() - *_thinkingStartMs);
            durationsChanged = true;
        }
        _thinkingStartMs.reset();
    };
    auto lastAssistantIndex = [&]() -> int {
        for (int i = int(copy.size()) - 1; i >= 0; --i)
            if (copy[std::size_t(i)]->as<AssistantMessage>()) return i;
        return -1;
    };
    auto patchHead = [&](const std::function<std::vector<ContentBlock>(std::vector<ContentBlock>)> &transform) {
        const int i = lastAssistantIndex();
        if (i < 0) return;
        const auto *old = copy[std::size_t(i)]->as<AssistantMessage>();
        auto next = std::make_shared<AssistantMessage>(*old);
        next->contentBlocks = transform(old->contentBlocks);
        copy[std::size_t(i)] = next;
        listChanged = true;
    };

    if (const auto *e = std::get_if<AgentUserInputEvent>(&event)) {
        copy.push_back(e->message);
        _persistIncremental({e->message});
        listChanged = true;
    } else if (const auto *e = std::get_if<AgentMetaMessageEvent>(&event)) {
        copy.push_back(e->message);
        _persistIncremental({e->message});
        listChanged = true;
    } else if (const auto *e = std::get_if<AgentHookBlockEvent>(&event)) {
        auto note = std::make_shared<UserMessage>(QStringLiteral("[") + e->hookName + QStringLiteral("]: ") + e->reason);
        note->isMeta = true;
        copy.push_back(note);
        _persistIncremental({note});
        listChanged = true;
    } else if (const auto *e = std::get_if<AgentToolResultMessageEvent>(&event)) {
        const auto *result = e->message ? e->message->as<UserMessage>() : nullptr;
        bool shown = false;
        if (result && result->toolCallId)
            for (const MessagePtr &m : copy)
                if (const auto *u = m->as<UserMessage>(); u && u->toolCallId == result->toolCallId) {
                    shown = true;
                    break;
                }
        if (!shown && e->message) {
            copy.push_back(e->message);
            _persistIncremental({e->message});
            listChanged = true;
        }
    } else if (const auto *e = std::get_if<AgentAssistantMessageEvent>(&event)) {
        closeThinking();
        MessagePtr message = e->message;
        if (const auto *a = message ? message->as<AssistantMessage>() : nullptr) {
            const auto it = durations.find(_thinkingCounter);
            if (it != durations.end() && !a->iterationDurationMs)
                message = std::make_shared<AssistantMessage>(a->copyWith({.iterationDurationMs = it->second.count()}));
        }
        if (message) {
            copy.push_back(message);
            _persistIncremental({message});
            listChanged = true;
        }
        streamed.reset();
        thinking.reset();
        touched = true;
    } else if (const auto *e = std::get_if<AgentToolCallEvent>(&event)) {
        closeThinking();
        const QString callId = e->call.id;
        patchHead([&](std::vector<ContentBlock> blocks) {
            for (ContentBlock &b : blocks)
                if (const auto *use = b.as<ToolUseBlock>(); use && use->toolCallId == callId) {
                    ToolUseBlock running = *use;
                    running.isRunning = true;
                    b = running;
                    break;
                }
            return blocks;
        });
    } else if (const auto *e = std::get_if<AgentToolResultEvent>(&event)) {
        const QString callId = e->toolCallId;
        const QString output = _formatToolOutput(e->result);
        patchHead([&](std::vector<ContentBlock> blocks) {
            for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
                if (const auto *use = it->as<ToolUseBlock>(); use && use->toolCallId == callId) {
                    ToolUseBlock done = *use;
                    done.output = output;
                    done.isRunning = false;
                    *it = done;
                    break;
                }
            return blocks;
        });
    } else if (const auto *e = std::get_if<AgentReasoningDeltaEvent>(&event)) {
        if (!_thinkingStartMs) _thinkingStartMs = nowMs();
        if (!thinking || thinking->isEmpty()) ++_thinkingCounter;
        thinking = thinking.value_or(QString()) + e->text;
        touched = true;
    } else if (const auto *e = std::get_if<AgentTextDeltaEvent>(&event)) {
        closeThinking();
        streamed = streamed.value_or(QString()) + e->text;
        touched = true;
    } else if (const auto *e = std::get_if<AgentIterationStartEvent>(&event)) {
        if (e->transition == LoopContinue::MaxOutputTokensEscalate || e->transition == LoopContinue::StopHookBlocking) {
            const int i = lastAssistantIndex();
            if (i >= 0) {
                int thinkingBlocks = 0;
                for (const ContentBlock &b : copy[std::size_t(i)]->as<AssistantMessage>()->contentBlocks)
                    if (b.as<ThinkingBlock>()) ++thinkingBlocks;
                if (thinkingBlocks > 0) {
                    for (int k = _thinkingCounter - thinkingBlocks + 1; k <= _thinkingCounter; ++k) durations.erase(k);
                    durationsChanged = true;
                    _thinkingCounter -= thinkingBlocks;
                    _thinkingStartMs.reset();
                }
                copy.erase(copy.begin() + i, copy.end());
                listChanged = true;
            }
        }
        streamed.reset();
        thinking.reset();
        touched = true;
    } else if (std::holds_alternative<AgentThinkingEvent>(event)) {
        closeThinking();
    } else if (const auto *e = std::get_if<AgentHookProgressEvent>(&event)) {
        if (!e->outcome)
            hooks.append(e->label);
        else
            hooks.removeOne(e->label);
        touched = true;
    }

    if (!listChanged && !touched && !durationsChanged) return;
    publish({.messages = copy,
             .iterationDurations = durations,
             .streamingThinking = thinking,
             .streamingText = streamed,
             .activeHookLabels = hooks});
}

void DurevudChatSessionController::_handleSystemMessageEvent(const AgentSystemMessageEvent &event) {
    if (_disposed || _conversationId.isEmpty() || !event.message) return;
    MessageList next = _state.messages;
    next.push_back(event.message);
    publish({.messages = next});
    if (std::shared_ptr<SessionStore> store = _ref->services().sessionStore) {
        chatAppendToStoreQuietly(store, _conversationId, event.message);
    }
}

void DurevudChatSessionController::_persistSnipBoundary(const AgentSnipBoundaryEvent &event) {
    if (_disposed || _conversationId.isEmpty()) return;
    std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
    if (!store) return;
    auto boundary = std::make_shared<SystemMessage>(SystemSubtype::snipBoundary);
    const int n = int(event.removedUuids.size());
    boundary->content = QStringLiteral("Context snipped (%1 %2)").arg(n).arg(n == 1 ? QStringLiteral("entry") : QStringLiteral("entries"));
    boundary->isMeta = true;
    boundary->snipMetadata = SnipMetadata{event.removedUuids, event.reason};
    chatAppendToStoreQuietly(store, _conversationId, boundary);
}

std::optional<ToolCall> DurevudChatSessionController::_findToolCall(const MessageList &messages, const QString &toolCallId) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const auto *a = (*it)->as<AssistantMessage>();
        if (!a) continue;
        if (const auto calls = a->toolCalls())
            for (const ToolCall &call : *calls)
                if (call.id == toolCallId) return call;
    }
    return std::nullopt;
}

void DurevudChatSessionController::_enqueueAsk(const AgentPermissionAskEvent &event, const MessageList &messages) {
    const std::optional<ToolCall> call = _findToolCall(messages, event.toolCallId);
    PendingPermissionPtr pending = _pendingFromEvent(event, call ? std::optional<QString>(call->arguments) : std::nullopt);
    _askQueue.push_back(pending);
    if (!_state.pendingPermission) _waitStartMs = nowMs();
    publish({.lastEvent = AgentEvent(event), .pendingPermission = _state.pendingPermission ? _state.pendingPermission : pending});
}

PendingPermissionPtr DurevudChatSessionController::_pendingFromEvent(const AgentPermissionAskEvent &event,
                                                                     const std::optional<QString> &arguments) const {
    if (const auto *confirm = std::get_if<PermissionAskConfirm>(&event.ask)) {
        auto p = std::make_shared<PendingConfirmPermission>();
        p->toolUseId = event.toolCallId;
        p->toolName = event.toolName;
        p->inputJson = arguments.value_or(QStringLiteral("{}"));
        p->title = confirm->title;
        p->toolDescription = confirm->toolDescription.value_or(QString());
        p->description = confirm->message;
        p->confirmLabel = confirm->confirmLabel;
        p->cancelLabel = confirm->cancelLabel;
        p->destructive = confirm->destructive;
        p->extraApprovals = confirm->extraApprovals;
        p->planFilePath = confirm->planFilePath;
        p->suggestedRuleContent = event.ruleContent;
        if (event.explanation) {
            const PermissionExplanation &x = *event.explanation;
            p->riskLevel = x.level == RiskLevel::high     ? QStringLiteral("high")
                           : x.level == RiskLevel::medium ? QStringLiteral("medium")
                                                          : QStringLiteral("low");
            p->explanation = x.reason;
            p->suggestion = x.suggestion;
            p->suggestedUpdates = Json::array();
            for (const PermissionUpdate &update : x.suggestions) p->suggestedUpdates.push_back(_permissionUpdateToJson(update));
        }
        return p;
    }
    auto p = std::make_shared<PendingChoicePermission>();
    p->toolUseId = event.toolCallId;
    p->toolName = event.toolName;
    p->inputJson = arguments.value_or(QStringLiteral("{}"));
    if (const auto *choice = std::get_if<PermissionAskChoice>(&event.ask)) p->questions = choice->questions;
    return p;
}

void DurevudChatSessionController::_dequeueAsk(const PendingPermissionPtr &pending) {
    if (!pending) return;
    const QString id = pending->toolUseId;
    std::erase_if(_askQueue, [&](const PendingPermissionPtr &p) { return p->toolUseId == id; });
}

QString DurevudChatSessionController::_formatToolOutput(const Json &result) {
    if (!result.is_object() || result.empty()) return QString();
    auto textOf = [&](const char *key) -> std::optional<QString> {
        const auto it = result.find(key);
        if (it == result.end() || it->is_null()) return std::nullopt;
        return chatJsonText(*it);
    };
    QStringList parts;
    const auto stdoutText = textOf("stdout");
    const auto stderrText = textOf("stderr");
    const auto outputText = textOf("output");
    const auto errorText = textOf("error");
    std::optional<QString> contentText;
    if (const auto it = result.find("content"); it != result.end()) contentText = _contentAsDisplayText(*it);
    if (stdoutText && !stdoutText->isEmpty()) parts << *stdoutText;
    if (stderrText && !stderrText->isEmpty()) parts << QStringLiteral("STDERR:\n") + *stderrText;
    if (outputText && !outputText->isEmpty()) parts << *outputText;
    if (contentText && !contentText->isEmpty()) parts << *contentText;
    if (errorText && !errorText->isEmpty()) parts << QStringLiteral("ERROR:\n") + *errorText;
    if (!parts.isEmpty()) return parts.join(QStringLiteral("\n\n"));
    QStringList lines;
    for (auto it = result.begin(); it != result.end(); ++it)
        lines << QString::fromStdString(it.key()) + QStringLiteral(": ") + chatJsonText(it.value());
    return lines.join(u'\n');
}

std::optional<QString> DurevudChatSessionController::_contentAsDisplayText(const Json &content) {
    if (content.is_string()) return QString::fromStdString(content.get<std::string>());
    if (content.is_array()) return chatMcpDisplayText(content);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Composer attachments

QCoro::Task<void> DurevudChatSessionController::_initImageIndex(QString conversationId) {
    QPointer<DurevudChatSessionController> self(this);
    try {
        std::shared_ptr<SessionStore> store = _ref->services().sessionStore;
        if (!store) co_return;
        auto load = store->loadSession(conversationId);
        const MessageList all = co_await std::move(load);
        if (!self || _disposed) co_return;
        int highest = 0;
        for (const MessagePtr &m : all)
            if (const auto *u = m->as<UserMessage>(); u && u->photoRefs)
                for (const ChatImageRef &r : *u->photoRefs) highest = std::max(highest, r.index);
        // An image numbered meanwhile keeps its number; the next one never repeats it.
        _nextImageNumber = std::max(_nextImageNumber, highest + 1);
    } catch (...) {
    }
}

int DurevudChatSessionController::_nextImageIndex(const std::vector<ChatImageRef> &pending) {
    if (_nextImageNumber == 0) {
        int highest = 0;
        for (const MessagePtr &m : _state.messages)
            if (const auto *u = m->as<UserMessage>(); u && u->photoRefs)
                for (const ChatImageRef &r : *u->photoRefs) highest = std::max(highest, r.index);
        for (const ChatImageRef &r : pending) highest = std::max(highest, r.index);
        _nextImageNumber = highest + 1;
    }
    return _nextImageNumber++;
}

ChatImageRef DurevudChatSessionController::addRef(ChatImageRef ref) {
    std::vector<ChatImageRef> pending = _ref->pendingRefs(_conversationId);
    if (ref.index < 1) ref.index = _nextImageIndex(pending);
    for (const ChatImageRef &p : pending)
        if (p.index == ref.index) return ref;
    pending.push_back(ref);
    _ref->setPendingRefs(_conversationId, std::move(pending));
    _ref->raiseImageTokenInsert();
    return ref;
}

void DurevudChatSessionController::addFile(ChatFileRef ref) {
    std::vector<ChatFileRef> pending = _ref->pendingFiles(_conversationId);
    pending.push_back(std::move(ref));
    _ref->setPendingFiles(_conversationId, std::move(pending));
    _ref->raiseFileTokenInsert();
}

void DurevudChatSessionController::removeRef(int index) {
    std::vector<ChatImageRef> pending = _ref->pendingRefs(_conversationId);
    for (std::size_t i = 0; i < pending.size(); ++i)
        if (pending[i].index == index) {
            pending.erase(pending.begin() + std::ptrdiff_t(i));
            _ref->setPendingRefs(_conversationId, std::move(pending));
            _ref->setPendingImageTokenRemove(int(i));
            return;
        }
}

void DurevudChatSessionController::removeFile(int position) {
    std::vector<ChatFileRef> pending = _ref->pendingFiles(_conversationId);
    if (position < 0 || position >= int(pending.size())) return;
    pending.erase(pending.begin() + position);
    _ref->setPendingFiles(_conversationId, std::move(pending));
    _ref->setPendingFileTokenRemove(position);
}

}  // namespace tl

#pragma GCC diagnostic pop
