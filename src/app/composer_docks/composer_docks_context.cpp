/*
 * Feeds the composer's docks from the signed-in scope: a model list loaded on request and a
 * sticker list pushed by a database watch. A scope change clears both lists, cancels the standing
 * of running model loads and swaps the sticker controller together with its storage, signer and
 * watch. Actions called from the view start guarded coroutines, which hold weak pointers and check
 * them after waiting, since sign-out or destruction can happen in between. Sticker rows appear at
 * once with the URL at hand and are rebuilt when newly signed URLs arrive. Outcomes of user
 * actions are told through toasts.
 */
#include "app/composer_docks/composer_docks_context.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QQmlEngine>

#include "app/chat/chat_session_context.h"
#include "app/engine_contexts.h"
#include "app/settings/settings_context.h"
#include "app/guarded_launcher.h"
#include "app/toast.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "services/api/model_cost.h"
#include "services/sync/application/sync_scope.h"
#include "services/sync/local_database.h"

namespace tl {

namespace {

// The text is read as UTF-8, which matches messages built with toStdString(), so a model id thrown
// by switchModel comes back unchanged.
QString docksErrorText(const std::exception &e) { return QString::fromUtf8(e.what()); }

}  // namespace

// Both list models are made here and live as long as the context, which lets the view hold their
// pointers as constant properties. Later code replaces their rows, never the models themselves.
ComposerDocksContext::ComposerDocksContext(QObject *parent)
    : QObject(parent),
      _models(std::make_unique<MapListModel>(QList<QByteArray>{"id", "name", "builtIn", "ratio"}, QStringLiteral("id"))),
      _stickerRows(std::make_unique<MapListModel>(QList<QByteArray>{"id", "objectPath", "url", "mimeType"}, QStringLiteral("id"))) {
}
// Defined here because the header only forward-declares LocalDatabaseWatch, and destroying the
// unique_ptr to it needs the complete type.
ComposerDocksContext::~ComposerDocksContext() = default;

ComposerDocksContext *ComposerDocksContext::create(QQmlEngine *engine, QJSEngine *) {
    return engineContextOrOwn<ComposerDocksContext>(engine);
}

void ComposerDocksContext::attachSettings(SettingsContext *settings) { _settings = settings; }

// Gives no value both without a settings context and while its settings are not loaded; dictation
// then falls back to the display locale.
std::optional<QString> ComposerDocksContext::aiLanguage() const {
    const UserSettingsPtr settings = _settings ? _settings->settings() : nullptr;
    if (!settings) return std::nullopt;
    return settings->ai.language;
}

void ComposerDocksContext::setChatSession(ChatSessionContext *chat) { _chat = chat; }

void ComposerDocksContext::followAuthScope(AuthScope *auth) {
    followSignedInScope(this, _scopeConnection, auth, [this](SignedInScope *scope) { setScope(scope); });
}

// Runs for sign-in and sign-out alike; a null scope leaves both lists empty and stickers
// unavailable. The old models are cleared before anything else, so one user's list does not stay
// visible to the next.
void ComposerDocksContext::setScope(SignedInScope *scope) {
    _scope = scope;
    _models->clear();
    _currentModelId.clear();
    // A load begun under the previous scope compares its own number with this one when it resumes,
    // and so drops its result instead of filling the cleared list.
    ++_modelsGeneration;
    Q_EMIT modelsChanged();
    SyncScope *sync = scope ? scope->sync() : nullptr;
    BackendClient *client = scope ? scope->config().client : nullptr;
    // Stickers need every one of these parts. If one is absent the controller is set to null,
    // which also clears the favourites of the scope before.
    if (!scope || !sync || !sync->database() || !sync->generic() || !client) {
        setStickerController(nullptr, nullptr);
        return;
    }
    // The controller receives only a raw pointer to this storage, so the owning pointer is handed
    // over beside it and kept in _storage.
    std::shared_ptr<FriendAttachmentRemoteDataSource> storage = makeBackendFriendAttachments(client);
    auto controller = std::make_shared<ChatStickerFavoritesController>(scope->userId(), sync->database(), sync->generic(), storage.get());
    setStickerController(std::move(controller), std::move(storage));
}

// Replaces the sticker parts as one set. Passing two nulls is the signed-out state: rows are
// empty, there is no signer or watch, and stickersAvailable turns false.
void ComposerDocksContext::setStickerController(std::shared_ptr<ChatStickerFavoritesController> controller,
                                                std::shared_ptr<FriendAttachmentRemoteDataSource> storage) {
    // The old watch goes first, before the favourites it feeds are cleared and the new controller
    // takes its place.
    _watch.reset();
    _favorites.clear();
    _stickerRows->clear();
    _stickers = std::move(controller);
    _storage = std::move(storage);
    // The signer borrows the storage by raw pointer, so it has to be replaced whenever _storage
    // is.
    _signer = _storage ? std::make_unique<StickerUrlSigner>(_storage.get()) : nullptr;
    if (_stickers) {
        // The callback holds a weak pointer because a list may be delivered when the context no
        // longer exists.
        QPointer<ComposerDocksContext> self(this);
        _watch = _stickers->watchFavorites([self](std::vector<ChatStickerFavorite> list) {
            if (self) self->applyFavorites(std::move(list));
        });
    }
    Q_EMIT stickersChanged();
}

void ComposerDocksContext::setStickerHandled(bool on) {
    if (_stickerHandled == on) return;
    _stickerHandled = on;
    Q_EMIT stickersChanged();
}

// ---- Models ---------------------------------------------------------------------------------

void ComposerDocksContext::refreshModels(const QString &conversationId) {
    // Read afresh at every opening: another device may have added or removed a custom model.
    if (_scope) _scope->models().refresh();
    launchGuarded(this, loadModels(conversationId));
}

// The parameter is taken by value because the coroutine goes on after its caller has returned.
// Only the newest load may show its result: if one opening takes number 5 and a second takes 6,
// the first finds 5 against 6 on resuming and leaves without touching the rows.
QCoro::Task<void> ComposerDocksContext::loadModels(QString conversationId) {
    QPointer<SignedInScope> scope = _scope;
    QPointer<ComposerDocksContext> self(this);
    const int generation = ++_modelsGeneration;
    if (!scope) co_return;
    std::vector<AiModel> enabled;
    std::optional<QString> current;
    try {
        auto list = scope->models().enabledModels();
        enabled = co_await std::move(list);
        // The scope may have ended during the wait, and the next call goes through it.
        if (!scope) co_return;
        auto pick = scope->models().effectiveSessionModelId(conversationId);
        current = co_await std::move(pick);
    } catch (const std::exception &) {
        // A catalogue that cannot be read counts as no models.
    }
    // The self test must come first, as _modelsGeneration is a member. If only the second read
    // failed, `enabled` is already filled, so the list is still shown, with an empty current id.
    if (!self || generation != _modelsGeneration) co_return;
    QVariantList rows;
    for (const AiModel &m : enabled) {
        rows << QVariantMap{{"id", m.id},
                            {"name", m.displayName},
                            {"builtIn", m.source == AiModelSource::builtin},
                            {"ratio", modelCostRatioLabel(m)}};
    }
    showModels(std::move(rows), current.value_or(QString()));
}

// Rows and id are both in place before the signal, so a handler that reads them sees a matching
// pair.
void ComposerDocksContext::showModels(QVariantList models, QString currentModelId) {
    _models->setRows(models);
    _currentModelId = std::move(currentModelId);
    Q_EMIT modelsChanged();
}

void ComposerDocksContext::selectModel(const QString &conversationId, const QString &modelId) {
    launchGuarded(this, switchModel(conversationId, modelId));
}

// Looks the id up in a freshly read list rather than in the shown rows, since the model may have
// been removed after the panel was filled. A missing id is thrown as an error and ends in the same
// toast as a failed switch.
QCoro::Task<void> ComposerDocksContext::switchModel(QString conversationId, QString modelId) {
    QPointer<SignedInScope> scope = _scope;
    QPointer<ComposerDocksContext> self(this);
    if (!scope) co_return;
    try {
        auto list = scope->models().enabledModels();
        const std::vector<AiModel> enabled = co_await std::move(list);
        const auto it = std::find_if(enabled.begin(), enabled.end(), [&](const AiModel &m) { return m.id == modelId; });
        if (it == enabled.end()) throw std::runtime_error("model not available: " + modelId.toStdString());
        const AiModel model = *it;
        // When the user signs out during the wait, the switch ends here with neither toast nor
        // reload.
        if (!scope) co_return;
        auto select = scope->models().select(conversationId, model);
        co_await std::move(select);
        if (!self) co_return;
        AppToast::success(QStringLiteral("已切换到 ") + model.displayName);
    } catch (const std::exception &e) {
        if (self) AppToast::error(QStringLiteral("切换模型失败：") + docksErrorText(e));
    }
    // The reload runs after a failure too, so the panel shows the model that is really in effect
    // rather than the one tapped.
    if (!self) co_return;
    auto reload = loadModels(conversationId);
    co_await std::move(reload);
}

// ---- Stickers -------------------------------------------------------------------------------

void ComposerDocksContext::applyFavorites(std::vector<ChatStickerFavorite> favorites) {
    // Each delivery from the watch replaces the whole list. The rows are built before any signing,
    // so stickers appear without waiting for the network, and only paths with no cached URL are
    // then signed.
    _favorites = std::move(favorites);
    rebuildStickerRows();
    std::vector<QString> unsigned_;
    for (const auto &f : _favorites)
        if (_signer && !_signer->cached(f.objectPath)) unsigned_.push_back(f.objectPath);
    if (!unsigned_.empty()) launchGuarded(this, signShown(std::move(unsigned_)));
}

// Builds all rows anew from _favorites and the signer's cache. It runs once for each delivered
// list and once more after a signing round that brought something.
void ComposerDocksContext::rebuildStickerRows() {
    QList<QVariantMap> rows;
    for (const auto &f : _favorites) {
        // Shown through a URL signed now; until it is in, the stored one.
        const QString url = _signer ? _signer->cached(f.objectPath).value_or(f.signedUrl) : f.signedUrl;
        rows << QVariantMap{{"id", f.id}, {"objectPath", f.objectPath}, {"url", url}, {"mimeType", f.mimeType}};
    }
    _stickerRows->setRows(std::move(rows));
    Q_EMIT stickersChanged();
}

// Signs the paths one after another and rebuilds the rows once at the end. With three paths of
// which one fails, the two new URLs show after a single rebuild and the third keeps its stored
// one.
QCoro::Task<void> ComposerDocksContext::signShown(std::vector<QString> objectPaths) {
    QPointer<ComposerDocksContext> self(this);
    bool any = false;
    for (const QString &path : objectPaths) {
        // Checked before each path, because a wait in the previous round may have outlived the
        // context or seen the signer dropped by a sign-out.
        if (!self || !_signer) co_return;
        try {
            auto sign = _signer->sign(path);
            co_await std::move(sign);
            any = true;
        } catch (const std::exception &) {
            // The stored URL stays in use.
        }
    }
    // The rebuild reads the favourites as they are now, so a list delivered during signing is not
    // overwritten by an older one.
    if (self && any) rebuildStickerRows();
}

// Returns a copy, so a coroutine can keep using the favourite after the watch has replaced the
// list.
std::optional<ChatStickerFavorite> ComposerDocksContext::favoriteById(const QString &id) const {
    for (const auto &f : _favorites)
        if (f.id == id) return f;
    return std::nullopt;
}

void ComposerDocksContext::pickPhotosForChat() {
    const QStringList paths =
        QFileDialog::getOpenFileNames(nullptr, QString(), QString(), QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp *.bmp)"));
    if (paths.isEmpty()) return;
    // The chat is tested after the dialog closes, since it may have gone while the dialog was
    // open. A cancelled dialog gives an empty list and ends earlier.
    if (_chat) launchGuarded(this, _chat->attachFiles(paths));
}

void ComposerDocksContext::warmupStickers() {
    if (_stickers) launchGuarded(this, _stickers->warmupIfNeeded());
}

void ComposerDocksContext::pickAndAddSticker() {
    // Asked before the dialog opens, so a signed-out user does not choose a file in vain.
    if (!_stickers) {
        AppToast::error(QStringLiteral("收藏表情不可用，请先登录"));
        return;
    }
    const QString path = QFileDialog::getOpenFileName(nullptr, QString(), QString(), QStringLiteral("Images (*.gif *.png *.jpg *.jpeg *.webp)"));
    if (path.isEmpty()) return;
    addStickerFromFile(path);
}

void ComposerDocksContext::addStickerFromFile(const QString &path) { launchGuarded(this, addStickerFromLocalFile(path)); }

// Reads the file, takes the extension from its name and hands both to the controller. The sign-in
// test is repeated here because addStickerFromFile arrives without passing pickAndAddSticker.
QCoro::Task<void> ComposerDocksContext::addStickerFromLocalFile(QString path) {
    if (!_stickers) {
        AppToast::error(QStringLiteral("收藏表情不可用，请先登录"));
        co_return;
    }
    QPointer<ComposerDocksContext> self(this);
    // This shared pointer keeps the controller alive during the wait even if a sign-out clears
    // _stickers; moveToFront and remove do the same.
    std::shared_ptr<ChatStickerFavoritesController> controller = _stickers;
    try {
        QFile file(path);
        QByteArray bytes;
        if (file.open(QIODevice::ReadOnly)) bytes = file.readAll();
        // A file that cannot be opened and one with no content both end here, since either leaves
        // the bytes empty.
        if (bytes.isEmpty()) {
            AppToast::error(QStringLiteral("读取图片失败"));
            co_return;
        }
        const auto extension = extractStickerExtension(QFileInfo(path).fileName());
        if (!extension) {
            AppToast::error(QStringLiteral("不支持的文件类型"));
            co_return;
        }
        auto add = controller->addSticker(bytes, *extension);
        const ChatStickerAddResult result = co_await std::move(add);
        if (!self) co_return;
        // A sticker already among the favourites counts as success as well, with a text of its
        // own.
        AppToast::success(result == ChatStickerAddResult::deduped ? QStringLiteral("已存在，已置顶") : QStringLiteral("已添加到收藏"));
    } catch (const std::exception &e) {
        if (self) AppToast::error(QStringLiteral("添加收藏失败: ") + docksErrorText(e));
    }
}

void ComposerDocksContext::moveStickerToFront(const QString &id) { launchGuarded(this, moveToFront(id)); }
void ComposerDocksContext::deleteSticker(const QString &id) { launchGuarded(this, remove(id)); }

// An id no longer in the list is ignored without a message. The rows are not touched here: the new
// order shows when the watch delivers the changed list.
QCoro::Task<void> ComposerDocksContext::moveToFront(QString id) {
    const auto favorite = favoriteById(id);
    if (!_stickers || !favorite) co_return;
    QPointer<ComposerDocksContext> self(this);
    std::shared_ptr<ChatStickerFavoritesController> controller = _stickers;
    try {
        auto move = controller->moveToFront(*favorite);
        co_await std::move(move);
        if (self) AppToast::success(QStringLiteral("已移至最前"));
    } catch (const std::exception &e) {
        if (self) AppToast::error(QStringLiteral("操作失败: ") + docksErrorText(e));
    }
}

QCoro::Task<void> ComposerDocksContext::remove(QString id) {
    const auto favorite = favoriteById(id);
    if (!_stickers || !favorite) co_return;
    QPointer<ComposerDocksContext> self(this);
    std::shared_ptr<ChatStickerFavoritesController> controller = _stickers;
    try {
        auto del = controller->deleteSticker(*favorite);
        co_await std::move(del);
        if (self) AppToast::success(QStringLiteral("已删除"));
    } catch (const std::exception &e) {
        if (self) AppToast::error(QStringLiteral("删除失败: ") + docksErrorText(e));
    }
}

// The sticker goes to the host through the signal when stickerHandled is set; otherwise the chat
// is sent a fixed text.
void ComposerDocksContext::pickSticker(const QString &id) {
    const auto favorite = favoriteById(id);
    if (!favorite) return;
    if (_stickerHandled) {
        CommandBarSticker s = CommandBarSticker::fromFavorite(*favorite);
        if (_signer)
            if (auto fresh = _signer->cached(s.objectPath)) s.signedUrl = *fresh;
        // An unknown size becomes an invalid QVariant, which QML sees as undefined, so the host
        // can tell it from a real 0.
        auto opt = [](const std::optional<qint64> &v) { return v ? QVariant(*v) : QVariant(); };
        Q_EMIT stickerPicked(QVariantMap{{"objectPath", s.objectPath},
                                         {"signedUrl", s.signedUrl},
                                         {"mimeType", s.mimeType},
                                         {"width", opt(s.width)},
                                         {"height", opt(s.height)},
                                         {"sizeBytes", opt(s.sizeBytes)}});
        return;
    }
    if (_chat) _chat->send(QStringLiteral("[收藏表情]"));
}

}  // namespace tl
