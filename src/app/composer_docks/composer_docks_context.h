#pragma once
// What the composer's docks need of the signed-in user, as the QML singleton "ComposerDocks":
// the enabled models with the conversation's current one and the switch between them, and the
// sticker favourites (the live list with URLs signed for showing, add, move to front, delete,
// pick). It follows the auth scope: sign-in builds a fresh sticker controller, sign-out drops it.
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/components/row_list_model.h"
#include "app/composer_docks/sticker_favorites.h"

class QQmlEngine;
class QJSEngine;

namespace tl {

class AuthScope;
class ChatSessionContext;
class SettingsContext;
class SignedInScope;
class LocalDatabaseWatch;

class ComposerDocksContext : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(ComposerDocks)
    QML_SINGLETON
    /// The enabled models: {id, name, builtIn, ratio}.
    Q_PROPERTY(tl::RowListModelBase *models READ models CONSTANT)
    Q_PROPERTY(QString currentModelId READ currentModelId NOTIFY modelsChanged)
    Q_PROPERTY(bool stickersAvailable READ stickersAvailable NOTIFY stickersChanged)
    /// The favourites: {id, objectPath, url, mimeType}.
    Q_PROPERTY(tl::RowListModelBase *stickers READ stickers CONSTANT)
    /// The host handles picked stickers itself (the friend chat); otherwise "[收藏表情]" is sent.
    Q_PROPERTY(bool stickerHandled READ stickerHandled WRITE setStickerHandled NOTIFY stickersChanged)
public:
    explicit ComposerDocksContext(QObject *parent);
    ~ComposerDocksContext() override;
    /// The context handed to the engine; an engine handed none makes its own.
    static ComposerDocksContext *create(QQmlEngine *engine, QJSEngine *);

    void followAuthScope(AuthScope *auth);
    /// The main page's chat, where picked photos and sent stickers go.
    void setChatSession(ChatSessionContext *chat);
    /// The user's settings, whose AI language the dictation follows.
    void attachSettings(SettingsContext *settings);
    /// The AI language of the user's settings (none while they are not loaded).
    std::optional<QString> aiLanguage() const;
    void setScope(SignedInScope *scope);
    /// Test wiring: a controller and storage of the caller's (none: signed out).
    void setStickerController(std::shared_ptr<ChatStickerFavoritesController> controller,
                              std::shared_ptr<FriendAttachmentRemoteDataSource> storage);
    ChatStickerFavoritesController *stickerController() const { return _stickers.get(); }

    MapListModel *models() const { return _models.get(); }
    QString currentModelId() const { return _currentModelId; }
    bool stickersAvailable() const { return _stickers != nullptr; }
    MapListModel *stickers() const { return _stickerRows.get(); }
    const std::vector<ChatStickerFavorite> &favorites() const { return _favorites; }
    bool stickerHandled() const { return _stickerHandled; }
    void setStickerHandled(bool on);

    /// Reloads the enabled models and the conversation's current model.
    Q_INVOKABLE void refreshModels(const QString &conversationId);
    /// Shows a model list: rows {id, name, builtIn, ratio} and the current model's id.
    void showModels(QVariantList models, QString currentModelId);
    Q_INVOKABLE void selectModel(const QString &conversationId, const QString &modelId);
    QCoro::Task<void> loadModels(QString conversationId);
    QCoro::Task<void> switchModel(QString conversationId, QString modelId);

    /// The agent chat's "照片" action: picks images and attaches them to the open conversation.
    Q_INVOKABLE void pickPhotosForChat();
    Q_INVOKABLE void warmupStickers();
    /// The add tile: a file picker for one image, then the add.
    Q_INVOKABLE void pickAndAddSticker();
    Q_INVOKABLE void addStickerFromFile(const QString &path);
    Q_INVOKABLE void moveStickerToFront(const QString &id);
    Q_INVOKABLE void deleteSticker(const QString &id);
    Q_INVOKABLE void pickSticker(const QString &id);
    QCoro::Task<void> addStickerFromLocalFile(QString path);
    QCoro::Task<void> moveToFront(QString id);
    QCoro::Task<void> remove(QString id);

Q_SIGNALS:
    void modelsChanged();
    void stickersChanged();
    /// A picked sticker for the host: objectPath, signedUrl, mimeType, width, height, sizeBytes.
    void stickerPicked(const QVariantMap &sticker);

private:
    void applyFavorites(std::vector<ChatStickerFavorite> favorites);
    void rebuildStickerRows();
    QCoro::Task<void> signShown(std::vector<QString> objectPaths);
    std::optional<ChatStickerFavorite> favoriteById(const QString &id) const;

    QPointer<SignedInScope> _scope;
    QPointer<ChatSessionContext> _chat;
    QPointer<SettingsContext> _settings;
    QMetaObject::Connection _scopeConnection;
    std::unique_ptr<MapListModel> _models;
    QString _currentModelId;
    int _modelsGeneration = 0;

    std::shared_ptr<FriendAttachmentRemoteDataSource> _storage;
    std::shared_ptr<ChatStickerFavoritesController> _stickers;
    std::unique_ptr<StickerUrlSigner> _signer;
    std::unique_ptr<LocalDatabaseWatch> _watch;
    std::vector<ChatStickerFavorite> _favorites;
    std::unique_ptr<MapListModel> _stickerRows;
    bool _stickerHandled = false;
};

}  // namespace tl
