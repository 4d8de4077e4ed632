/*
 * Connects the composer to a chat session and to the system clipboard through the two interfaces
 * the composer knows. Calls go from the composer through the host to the chat, while the chat's
 * signals go straight to the model over connections the host sets up and later cuts. The host owns
 * neither the chat nor the model. Without a chat it answers with empty values, so the composer
 * works the same way with or without one.
 */
#include "app/composer/chat_session_composer_host.h"

#include <QBuffer>
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QUrl>

#include "app/composer/command_bar_model.h"
#include "app/chat/chat_session_context.h"
#include "app/engine_contexts.h"

namespace tl {

namespace {

// Not a QObject itself, so it can't be the context of its connections and has to keep them to end
// them.
class ChatSessionComposerHost final : public ComposerHost {
public:
    ChatSessionComposerHost(CommandBarModel *model, ChatSessionContext *chat) : _chat(chat) {
        // With no chat there is nothing to connect, and every method below takes its empty branch.
        if (!chat) return;
        // The model is the context object, so the connection ends when either the chat or the
        // model is destroyed. That is why the lambdas may hold both as plain pointers.
        _connections << QObject::connect(chat, &ChatSessionContext::conversationChanged, model,
                         [model, chat] { model->conversationChanged(chat->conversationId()); });
        _connections << QObject::connect(chat, &ChatSessionContext::chatStateChanged, model, [model] { model->busyChangedByHost(); });
        _connections << QObject::connect(chat, &ChatSessionContext::imageChipAdded, model, [model] { model->imageChipAdded(); });
        _connections << QObject::connect(chat, &ChatSessionContext::fileChipAdded, model, [model] { model->fileChipAdded(); });
        _connections << QObject::connect(chat, &ChatSessionContext::imageChipRemoved, model, [model](int at) { model->imageChipRemoved(at); });
        _connections << QObject::connect(chat, &ChatSessionContext::fileChipRemoved, model, [model](int at) { model->fileChipRemoved(at); });
        _connections << QObject::connect(chat, &ChatSessionContext::composerInputHandedBack, model,
                         [model](const QString &text, const std::vector<ChatImageRef> &images,
                                 const std::vector<ChatFileRef> &files) { model->inputHandedBack(text, images, files); });
    }

    ~ChatSessionComposerHost() override {
        // The chat and the model can both outlive the host. Left in place, the connections would
        // still feed the model after it had been given another host, and it would hear from two
        // chats. Disconnecting one that has already ended does nothing.
        for (const QMetaObject::Connection &c : _connections) QObject::disconnect(c);
    }

    QString conversationId() const override { return _chat ? _chat->conversationId() : QString(); }
    // The drafts belong to the chat, so the pointer must not be kept beyond the chat's life, and
    // it is null without one.
    ComposerDrafts *drafts() const override { return _chat ? &_chat->composerDrafts() : nullptr; }
    bool busy() const override { return _chat && _chat->busy(); }
    std::vector<ChatImageRef> pendingImages() const override { return _chat ? _chat->pendingImages() : std::vector<ChatImageRef>{}; }
    std::vector<ChatFileRef> pendingFiles() const override { return _chat ? _chat->pendingFiles() : std::vector<ChatFileRef>{}; }
    void setPendingImages(std::vector<ChatImageRef> images) override {
        if (_chat) _chat->setPendingImages(std::move(images));
    }
    void setPendingFiles(std::vector<ChatFileRef> files) override {
        if (_chat) _chat->setPendingFiles(std::move(files));
    }
    bool send(const QString &text, std::vector<ChatImageRef> images, std::vector<ChatFileRef> files) override {
        // False without a chat, so the caller can tell that nothing was sent.
        return _chat && _chat->sendComposed(text, std::move(images), std::move(files));
    }
    void cancelTurn() override {
        if (_chat) _chat->cancel();
    }
    bool canRedoRewind() const override { return _chat && _chat->canRedoRewind(); }
    QCoro::Task<void> redoRewind() override {
        if (!_chat) co_return;
        // The task is held in this coroutine's frame until it has finished.
        auto redo = _chat->awaitRedoRewind();
        co_await std::move(redo);
    }
    bool hasEditableQueued() const override { return _chat && _chat->hasEditableQueued(); }
    std::optional<PoppedEditable> popQueued(int caret, const QString &text) override {
        return _chat ? _chat->popEditableQueued(caret, text) : std::nullopt;
    }
    std::optional<QString> userId() const override { return _chat ? _chat->signedInUserId() : std::nullopt; }
    CommandList commands() const override {
        // The built-in commands come first and the chat's skills after them; without a chat the
        // built-in ones are still offered.
        CommandList all = builtInCommands();
        if (_chat) {
            // Kept in a local so that begin and end below belong to the same list.
            const CommandList skills = _chat->skillCommands();
            all.insert(all.end(), skills.begin(), skills.end());
        }
        return all;
    }
    PromptSuggestionStore *promptSuggestions() const override { return _chat ? _chat->promptSuggestions() : nullptr; }
    PendingInputProvider *handOvers() const override { return _chat ? _chat->handOvers() : nullptr; }
    QCoro::Task<void> pasteFiles(QStringList paths) override {
        if (!_chat) co_return;
        // paths was taken by value and lives in this coroutine's frame, so it stays valid until
        // the attaching is done, even where the caller's list is gone.
        auto attach = _chat->attachFiles(paths);
        co_await std::move(attach);
    }
    QCoro::Task<void> pasteImage(QByteArray bytes) override {
        if (!_chat) co_return;
        auto attach = _chat->attachImage(bytes);
        co_await std::move(attach);
    }

private:
    // Becomes null when the chat is destroyed first; from then on the host behaves as if it had
    // been made without one.
    QPointer<ChatSessionContext> _chat;
    QList<QMetaObject::Connection> _connections;
};

class SystemComposerClipboard final : public ComposerClipboard {
public:
    QString text() const override {
        const QClipboard *clipboard = QGuiApplication::clipboard();
        return clipboard ? clipboard->text() : QString();
    }
    QStringList files() const override {
        QStringList out;
        const QClipboard *clipboard = QGuiApplication::clipboard();
        const QMimeData *data = clipboard ? clipboard->mimeData() : nullptr;
        // Copied links to web pages are also URLs. Only those that name a local file are kept
        // below, so a clipboard holding nothing but web links gives an empty list.
        if (!data || !data->hasUrls()) return out;
        for (const QUrl &url : data->urls())
            if (url.isLocalFile()) out << url.toLocalFile();
        return out;
    }
    QByteArray imageBytes() const override {
        const QClipboard *clipboard = QGuiApplication::clipboard();
        const QMimeData *data = clipboard ? clipboard->mimeData() : nullptr;
        if (!data || !data->hasImage()) return {};
        const QImage image = qvariant_cast<QImage>(data->imageData());
        // The clipboard may announce an image whose data doesn't convert to one; that counts as no
        // image.
        if (image.isNull()) return {};
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        // PNG keeps every pixel and the transparency. The buffer writes straight into bytes, which
        // is therefore complete when it is returned.
        image.save(&buffer, "PNG");
        return bytes;
    }
};

}  // namespace

std::unique_ptr<ComposerHost> makeChatSessionComposerHost(CommandBarModel *model) {
    // The model serves twice: its engine leads to the chat, and it receives the chat's signals.
    return std::make_unique<ChatSessionComposerHost>(model, engineContextFor<ChatSessionContext>(model));
}

std::unique_ptr<ComposerClipboard> makeSystemComposerClipboard() { return std::make_unique<SystemComposerClipboard>(); }

}  // namespace tl
