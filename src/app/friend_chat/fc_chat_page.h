#pragma once
// The friend chat page's state: the conversation's live rows, the scroll model that decides
// which of them show, the message list the view draws (newest first, for a list laid out from the
// bottom), the composer's sends (text, pasted images and files, voice clips, stickers), adding a
// received sticker to the favourites, and the call signals with their dialogs.
#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include "app/composer/command_bar_model.h"
#include "app/friend_chat/fc_call_signals.h"
#include "app/friend_chat/fc_chat_scroll.h"
#include "services/sync/local_database_rows.h"

class QNetworkAccessManager;

namespace tl {

class FriendChatContext;
class FriendChatController;
class FriendPages;
class LocalDatabaseWatch;

/// A GET of at most `maxBytes` that gives up after `timeoutMs` without progress; a status outside
/// 200..299 fails with "下载失败(<status>)", a larger body with "贴图过大".
QCoro::Task<QByteArray> downloadCapped(QNetworkAccessManager &network, QUrl url, qint64 maxBytes, int timeoutMs);

/// One conversation's rows as the bubbles draw them, newest first.
class FriendMessageListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1, SenderRole, IsMeRole, KindRole, TextRole, MediaUrlRole, StatusRole, AvatarRole,
        ShowTimeRole, TimeRole, BoxWidthRole, BoxHeightRole, DurationRole, IsAnchorRole
    };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(_rows.size()); }
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    struct Row {
        LocalFriendMessage message;
        QString kind;  // "text", "image", "sticker", "audio" or "none" (drawn as nothing)
        QString mediaUrl;
        QString avatarUrl;
        bool showTime = false;
        int boxWidth = 0, boxHeight = 0, duration = 0;
        bool isAnchor = false;
        bool isMe = false;
        bool operator==(const Row &) const = default;
    };
    /// The rows, oldest first as the conversation delivers them.
    void setRows(const QList<Row> &ascending);
    const QList<Row> &rows() const { return _rows; }

private:
    QList<Row> _rows;  // newest first
};

class FriendChatSession : public QObject, public ComposerHost {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString friendId READ friendId WRITE setFriendId NOTIFY friendChanged)
    Q_PROPERTY(QString title READ title NOTIFY titleChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ isBusy NOTIFY stateChanged)
    Q_PROPERTY(bool showVideoCall READ showVideoCall NOTIFY stateChanged)
    Q_PROPERTY(QObject *scroll READ scroll NOTIFY friendChanged)
    Q_PROPERTY(QObject *messages READ messages CONSTANT)
public:
    explicit FriendChatSession(QObject *parent = nullptr);
    ~FriendChatSession() override;
    /// Tests: the friend chat to use (default: the one the friend pages follow).
    void setContext(FriendChatContext *context);

    QString friendId() const { return _friendId; }
    void setFriendId(const QString &friendId);
    QString title() const;
    bool loading() const { return !_hasRows; }
    QString errorText() const;
    bool isBusy() const;
    bool showVideoCall() const;
    QObject *scroll() const { return _scroll.get(); }
    FcChatScrollModel *scrollModel() const { return _scroll.get(); }
    QObject *messages() const { return const_cast<FriendMessageListModel *>(&_list); }
    FriendMessageListModel &list() { return _list; }

    /// The composer of this page sends here.
    Q_INVOKABLE void attachComposer(QObject *commandBarModel);
    Q_INVOKABLE void sendVoice(const QString &path, int durationSeconds);
    Q_INVOKABLE void sendSticker(const QVariantMap &sticker);
    Q_INVOKABLE void resend(const QString &messageId);
    Q_INVOKABLE void pickGalleryImage();
    Q_INVOKABLE void startCall();
    Q_INVOKABLE void sendCallReply(const QString &action, const QString &callType, const QString &channelId);
    Q_INVOKABLE void addStickerToFavorites(const QString &messageId);
    Q_INVOKABLE void openProfile(const QString &userId);

    // ---- ComposerHost ----
    QString conversationId() const override { return _friendId; }
    bool busy() const override { return isBusy(); }
    std::vector<ChatImageRef> pendingImages() const override { return {}; }
    std::vector<ChatFileRef> pendingFiles() const override { return {}; }
    void setPendingImages(std::vector<ChatImageRef>) override {}
    void setPendingFiles(std::vector<ChatFileRef>) override {}
    bool send(const QString &text, std::vector<ChatImageRef> images, std::vector<ChatFileRef> files) override;
    void cancelTurn() override {}
    bool hasEditableQueued() const override { return false; }
    std::optional<PoppedEditable> popQueued(int, const QString &) override { return std::nullopt; }
    /// Each friend's unsent text stays with the friend chat, so that it waits when the user
    /// leaves the conversation and comes back.
    ComposerDrafts *drafts() const override;
    std::optional<QString> userId() const override;
    CommandList commands() const override { return {}; }
    QCoro::Task<void> pasteFiles(QStringList paths) override;
    QCoro::Task<void> pasteImage(QByteArray bytes) override;

    /// Sends one image file as a photo: compressed to JPEG, with its size.
    QCoro::Task<void> sendImageFile(QString path);
    QCoro::Task<void> sendImageBytes(QByteArray bytes, QString sourcePath, QString localPath);
    /// Sends the JPEG `compressing` makes (off the interface thread); a failure shows its toast.
    QCoro::Task<void> sendCompressedImage(QCoro::Task<QByteArray> compressing, QString localPath);
    /// The bytes of a sticker message: its own unsent file, or a download from the backend's
    /// storage (capped in size and time).
    QCoro::Task<QByteArray> stickerBytes(LocalFriendMessage message);
    QCoro::Task<void> addSticker(LocalFriendMessage message);

Q_SIGNALS:
    void friendChanged();
    void stateChanged();
    /// The friend's name changed: another friend, or the friendships or profiles it is read from.
    void titleChanged();
    /// The friend rings: show the incoming dialog once.
    void incomingCall(const QString &callType, const QString &channelId);
    /// A call of the user started: show the calling dialog.
    void outgoingCall(const QString &channelId);
    /// The friend answered the user's call: close the calling dialog.
    void friendReplied(const QString &action);

private:
    FriendChatContext *context() const;
    /// The friend pages of the engine that made this page (none in a test that made it).
    FriendPages *friendPages() const;
    void attachFriend();
    void onRows(const QList<LocalFriendMessage> &rows);
    void rebuildList();
    FriendChatController *controller() const;

    QPointer<FriendChatContext> _context;
    bool _ownContext = false;
    QString _friendId;
    std::unique_ptr<FcChatScrollModel> _scroll;
    std::unique_ptr<LocalDatabaseWatch> _watch;
    QList<LocalFriendMessage> _rows;
    bool _hasRows = false;
    FcCallSignalTracker _calls;
    FriendMessageListModel _list;
    QPointer<FriendChatController> _controller;
    QMetaObject::Connection _controllerConnection;
    QMetaObject::Connection _linksConnection;
    QMetaObject::Connection _friendConnection;
    QNetworkAccessManager *_network = nullptr;
};

}  // namespace tl
