/*
 * Links the chat interface to the signed-in user's DurevudChatProviders. The scope decides which
 * providers are followed; their signals are turned into cached state, row updates and composer
 * signals, while sends, cancels and attachments travel back through a conversation's controller.
 * Controllers and queues are looked up at call time, so a switch of user or conversation needs no
 * clean-up here beyond setProviders. Work that waits runs in coroutines that hold QPointers,
 * because the context, the providers or a controller can go away before they resume.
 */
#include "app/durevud_chat/chat_session_context.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include <qcoro/qcorotask.h>

#include "bootstrap/auth_scope.h"
#include "bootstrap/signed_in_scope.h"
#include "durevud_chat/cc_chat_providers.h"
#include "durevud_chat/cc_chat_session_controller.h"
#include "durevud_chat/cc_chat_state.h"
#include "app/main_page.h"
#include "app/toast.h"
#include "durevud_chat/cc_chat_image_store.h"
#include "query/command_queue.h"

#include <QFile>
#include <QFileInfo>
#include "utils/log.h"

namespace tl {

namespace {

// Set by the constructor and cleared by QPointer when the object dies, so instance() never hands
// out a dangling pointer and builds a new context instead.
QPointer<ChatSessionContext> g_chatSessionContext;

// The composer does not wait for the turn: the controller reports through its state, and a
// failure that still escapes is logged rather than lost.
QCoro::Task<void> runComposerSend(QPointer<DurevudChatSessionController> controller, QString text) {
    // The task is started and dropped by send(), so both parameters are taken by value: they live
    // in the coroutine's own frame after the caller has returned.
    if (!controller) co_return;
    try {
        auto send = controller->send(text);
        co_await std::move(send);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] send failed: ") + QString::fromUtf8(e.what()));
    }
}

// The same detached send with attachments; the options are owned by this frame until they are
// moved into the controller's call.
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

}  // namespace

// The newest context becomes the one instance() answers, so one built directly with its own parent
// is also the one QML receives.
ChatSessionContext::ChatSessionContext(QObject *parent) : QObject(parent), _rows(new ChatRowListModel(this)) {
    g_chatSessionContext = this;
}

ChatSessionContext::~ChatSessionContext() = default;

ChatSessionContext *ChatSessionContext::instance() {
    // The result of new is not stored here because the constructor registers the object itself;
    // qApp as parent deletes it with the application.
    if (!g_chatSessionContext) new ChatSessionContext(qApp);
    return g_chatSessionContext;
}

ChatSessionContext *ChatSessionContext::create(QQmlEngine *, QJSEngine *) {
    ChatSessionContext *c = instance();
    // Without this the QML engine would own the singleton and delete it at its own end, while C++
    // code still reaches it through instance().
    QQmlEngine::setObjectOwnership(c, QQmlEngine::CppOwnership);
    return c;
}

DurevudChatProviders *ChatSessionContext::providers() const { return _providers; }

void ChatSessionContext::followAuthScope(AuthScope *auth) {
    // Dropped before anything else, so that a former AuthScope can no longer switch the providers.
    disconnect(_scopeConnection);
    if (!auth) {
        setProviders(nullptr);
        return;
    }
    _scopeConnection = connect(auth, &AuthScope::scopeChanged, this, [this](SignedInScope *scope) {
        setProviders(scope && !scope->isDisposed() ? scope->chats() : nullptr);
    });
    // The signal reports later changes only, so the scope that is already there is read once by
    // hand. A missing or disposed scope counts as signed out.
    SignedInScope *scope = auth->scope();
    setProviders(scope && !scope->isDisposed() ? scope->chats() : nullptr);
}

void ChatSessionContext::setProviders(DurevudChatProviders *providers) {
    if (providers && providers->isDisposed()) providers = nullptr;
    // Being told the same providers again must not connect the signals twice, which would make one
    // chip removal arrive as two.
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
            if (!at || !_providers) return;
            // The request is consumed before the chip signal goes out, so it cannot be applied a
            // second time. If the reset itself is announced as a change, that one carries no
            // position and ends at the check above.
            _providers->setPendingImageTokenRemove(std::nullopt);
            Q_EMIT imageChipRemoved(*at);
        });
        connect(providers, &DurevudChatProviders::pendingFileTokenRemoveChanged, this, [this](std::optional<int> at) {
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
    // The signals report changes only, so the conversation and state that already exist are pulled
    // in here; without providers both fall back to empty, which clears the former user's rows.
    followConversation(providers ? providers->currentConversationId() : QString());
    applyState(providers ? providers->activeState() : ChatState{});
}

void ChatSessionContext::followConversation(const QString &conversationId) {
    if (_conversationId == conversationId) return;
    _conversationId = conversationId;
    Q_EMIT conversationChanged();
}

// Copies the whole state before the one signal at the end, so a binding that reads several
// properties sees values from the same state. A null state.error becomes an empty text.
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
    // For example, with "c2" current, input handed back for "c1" stays stored, while input for ""
    // goes on to this look, which takes nothing when nothing is waiting.
    if (!_providers->pendingInput(conversationId)) return;
    const std::optional<PendingChatInput> input = _providers->takePendingInput(conversationId);
    if (!input) return;
    // Plain text and full input are two signals: input with text emits both, input with only an
    // image or a file emits just the second.
    if (!input->text.isEmpty()) Q_EMIT inputHandedBack(input->text);
    if (!input->text.isEmpty() || !input->refs.empty() || !input->files.empty())
        Q_EMIT composerInputHandedBack(input->text, input->refs, input->files);
}

// True means the turn was handed to a controller, not that it succeeded; later failures end up in
// the log. Text of blanks alone is refused.
bool ChatSessionContext::send(const QString &text) {
    if (!_providers || _providers->isDisposed() || text.trimmed().isEmpty()) return false;
    DurevudChatSessionController *controller = _providers->activeController();
    if (!controller) return false;
    runComposerSend(controller, text);
    return true;
}

void ChatSessionContext::cancel() {
    // Asks for an existing controller first, so a conversation without one has no turn to cancel
    // and is left alone.
    if (!_providers || _providers->isDisposed() || !_providers->hasController(_conversationId)) return;
    if (DurevudChatSessionController *controller = _providers->controller(_conversationId)) controller->cancelTurn();
}

void ChatSessionContext::loadOlder() {
    if (!_providers || _providers->isDisposed()) return;
    DurevudChatSessionController *controller = _providers->activeController();
    if (!controller) return;
    // The controller is passed as a parameter rather than captured: the lambda object is gone
    // after this statement, but parameters are kept in the coroutine frame.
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

// ---- The composer ----

bool ChatSessionContext::sendComposed(const QString &text, std::vector<ChatImageRef> images,
                                      std::vector<ChatFileRef> files) {
    if (!_providers || _providers->isDisposed()) return false;
    // Unlike send(), blank text is accepted as long as an image or a file goes with it.
    if (text.trimmed().isEmpty() && images.empty() && files.empty()) return false;
    DurevudChatSessionController *controller = _providers->activeController();
    if (!controller) return false;
    ChatSendOptions options;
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
// Null when signed out, when no conversation is chosen, when no lookup is installed or when the
// lookup finds no queue. The shared pointer keeps the queue alive while the caller uses it.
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

std::optional<PoppedEditable> ChatSessionContext::popEditableQueued(int caret, const QString &currentInput) {
    const std::shared_ptr<CommandQueue> queue = loadedQueueOf(_providers, _conversationId);
    if (!queue) return std::nullopt;
    return queue->popAllEditable(caret, currentInput);
}

// QML gets an empty map when there is no queue. Otherwise images and files are counts, such as 2
// and 0; the references themselves come from popEditableQueued().
QVariantMap ChatSessionContext::popQueuedInput(int caret, const QString &currentInput) {
    const std::optional<PoppedEditable> popped = popEditableQueued(caret, currentInput);
    if (!popped) return {};
    return {{"text", popped->text},
            {"cursorOffset", popped->cursorOffset},
            {"images", int(popped->imageRefs.size())},
            {"files", int(popped->fileRefs.size())}};
}

std::optional<QString> ChatSessionContext::signedInUserId() const {
    // The lookup is a function that may be unset, and calling an empty std::function would throw.
    if (!_providers || _providers->isDisposed() || !_providers->services().signedInUserId) return std::nullopt;
    return _providers->services().signedInUserId();
}

QCoro::Task<void> ChatSessionContext::attachImage(QByteArray bytes) {
    QPointer<ChatSessionContext> self(this);
    QPointer<DurevudChatProviders> providers(_providers);
    const std::optional<QString> user = signedInUserId();
    if (!providers || !user || bytes.isEmpty()) co_return;
    // Remembered before the save is awaited, so the image lands in the conversation it was added
    // to even if the user switches meanwhile.
    const QString conversation = providers->currentConversationId();
    try {
        // A conversation without an id is saved under "draft", but the controller below is still
        // looked up with the empty id.
        auto save = saveChatImage(bytes, conversation.isEmpty() ? QStringLiteral("draft") : conversation, *user);
        const ChatImageRef ref = co_await std::move(save);
        // Saving may outlast the context or the sign-in; the image is then not attached to
        // anything.
        if (!self || !providers || providers->isDisposed()) co_return;
        if (DurevudChatSessionController *controller = providers->controller(conversation)) controller->addRef(ref);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[chat] attaching an image failed: ") + QString::fromUtf8(e.what()));
        AppToast::error(QStringLiteral("图片添加失败：") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> ChatSessionContext::attachFiles(QStringList paths) {
    QPointer<ChatSessionContext> self(this);
    const AttachmentSplit split = splitAttachments(paths);
    QStringList empty;
    for (const QString &path : split.images) {
        QFile file(path);
        // A file that cannot be opened and one with no content both give empty bytes, so both are
        // named in the same toast.
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        if (bytes.isEmpty()) {
            empty << QFileInfo(path).fileName();
            continue;
        }
        // Awaited one at a time, so images are attached in the order of the paths. attachImage()
        // handles its own exceptions, so one failed save does not stop the rest.
        auto attach = attachImage(bytes);
        co_await std::move(attach);
        if (!self) co_return;
    }
    if (const std::optional<QString> toast = emptyImagesToast(empty)) AppToast::error(*toast);
    if (!_providers || _providers->isDisposed()) co_return;
    // The current conversation is read after the images have been waited for, so the other files
    // go to the one that is open at this point.
    if (DurevudChatSessionController *controller = _providers->controller(_providers->currentConversationId()))
        for (const QString &path : split.others) controller->addFile(ChatFileRef{path, std::nullopt, std::nullopt});
}

}  // namespace tl
