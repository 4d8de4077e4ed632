/*
 * Turns one conversation's stored messages into the bubbles of a list model, and hands what the
 * user sends to that conversation's controller. Picking a friend or a context runs attachFriend,
 * which drops the old subscriptions and makes new ones. From then on a delivery of rows goes
 * through onRows: call signals are picked out, the scroll model is fed, and rebuildList derives
 * the bubbles again from the kept rows. A change in the scroll model, the media links or the
 * context leads to the same rebuild. Sends run as coroutines, and pictures are compressed to JPEG
 * on the way.
 */
#include "app/friend_chat/fc_chat_page.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>


#include "app/chat/cc_message_bubble.h"
#include "app/engine_contexts.h"
#include "app/composer_docks/composer_docks_context.h"
#include "app/friend_chat/fc_chat_controller.h"
#include "app/friend_chat/fc_display_name.h"
#include "app/friend_chat/fc_friendships_controller.h"
#include "app/friend_chat/fc_media_links.h"
#include "app/friend_chat/fc_message_streams.h"
#include "app/friend_chat/fc_page_rules.h"
#include "app/friend_chat/fc_pages.h"
#include "app/friend_chat/friend_chat_context.h"
#include "app/guarded_launcher.h"
#include "app/router.h"
#include "app/toast.h"
#include "services/friend_chat/backend_storage_address.h"
#include "services/sync/local_database.h"
#include "utils/bounded_reply_body.h"
#include "utils/image_upload_compression.h"

namespace tl {
namespace {

// Judges by the name alone, without opening the file. Case is ignored: "Photo.JPG" is lowered
// first and then matches ".jpg".
bool isImageFileName(const QString &path) {
    static const QStringList extensions = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".heic", ".heif", ".bmp"};
    const QString lower = path.toLower();
    return std::any_of(extensions.begin(), extensions.end(), [&](const QString &e) { return lower.endsWith(e); });
}

/// What a row loads: a local file as a file address; a storage link as the links show it (a
/// run-out one signed again, "" while that is under way).
QString mediaUrlText(const FriendMediaSource &source, const LocalFriendMessage &message, const Json &payload, FriendChatContext *ctx) {
    if (source.kind == FriendMediaSource::localFile) return QUrl::fromLocalFile(source.location).toString();
    if (source.kind != FriendMediaSource::remoteUrl || !ctx) return source.location;
    // The path inside the storage is optional: when it is absent or not a string, the link is
    // asked for with an empty path.
    const Json objectPath = payload.value("object_path", Json());
    return ctx->mediaLinks()->linkFor(source.location, objectPath.is_string() ? fromStd(objectPath.get<std::string>()) : QString(),
                                      message.createdAt);
}

/// The backend's time of the conversation's newest row it has taken: what the open chat has shown.
std::optional<QDateTime> newestBackendTime(const QList<LocalFriendMessage> &rows) {
    std::optional<QDateTime> newest;
    // Compares times instead of trusting the order of the list. Rows with a negative userSeq are
    // passed over, and if no others are left the result is empty.
    for (const LocalFriendMessage &m : rows)
        if (m.userSeq >= 0 && (!newest || m.createdAt > *newest)) newest = m.createdAt;
    return newest;
}

}  // namespace

// The manager is held by reference, so it has to outlive the download. The URL is a copy in the
// coroutine's own frame.
QCoro::Task<QByteArray> downloadCapped(QNetworkAccessManager &network, QUrl url, qint64 maxBytes, int timeoutMs) {
    QNetworkRequest request(url);
    request.setTransferTimeout(timeoutMs);
    // No redirect is followed, so the bytes can only come from the address that was asked for.
    request.setMaximumRedirectsAllowed(0);
    // The coroutine may be resumed from within one of the reply's own signals, where deleting the
    // reply at once is not allowed. deleteLater waits for the event loop, and the unique_ptr makes
    // it happen on the throwing paths too.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(network.get(request), [](QNetworkReply *r) { r->deleteLater(); });
    // The download stops once it grows past the cap: taken as it arrives, since the progress
    // signal comes at most every 100 ms, long after a fast host has sent far more.
    QNetworkReply *raw = reply.get();
    BoundedReplyBody body(raw, maxBytes);
    if (!co_await body.takeUntilFinished()) throw std::runtime_error("贴图过大");
    const int status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Status 0 means that no HTTP answer came, as when the connection fails or times out. It is
    // tested before the range so that the network's own error text is reported instead of a bare
    // 0.
    if (status == 0) throw std::runtime_error(raw->errorString().toStdString());
    if (status < 200 || status > 299) throw std::runtime_error(QStringLiteral("下载失败(%1)").arg(status).toStdString());
    co_return std::move(body.bytes());
}

// ---- list model ----

QHash<int, QByteArray> FriendMessageListModel::roleNames() const {
    // QML delegates bind to these names as strings, so a renamed one breaks them without a compile
    // error.
    return {{IdRole, "messageId"},   {SenderRole, "senderId"}, {IsMeRole, "isMe"},         {KindRole, "kind"},
            {TextRole, "text"},      {MediaUrlRole, "mediaUrl"}, {StatusRole, "status"},   {AvatarRole, "avatarUrl"},
            {ShowTimeRole, "showTime"}, {TimeRole, "time"},     {BoxWidthRole, "boxWidth"}, {BoxHeightRole, "boxHeight"},
            {DurationRole, "duration"}, {IsAnchorRole, "isAnchor"}};
}

QVariant FriendMessageListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= _rows.size()) return {};
    const Row &r = _rows.at(index.row());
    switch (role) {
    case IdRole: return r.message.id;
    case SenderRole: return r.message.senderId;
    case IsMeRole: return r.isMe;
    case KindRole: return r.kind;
    case TextRole: return r.message.content;
    case MediaUrlRole: return r.mediaUrl;
    // The two negative marks of userSeq become display states: -1 gives 1, -2 gives 2, and another
    // value, such as 57, gives 0.
    case StatusRole: return r.message.userSeq == -1 ? 1 : r.message.userSeq == -2 ? 2 : 0;
    case AvatarRole: return r.avatarUrl;
    case ShowTimeRole: return r.showTime;
    case TimeRole: return r.message.createdAt.toLocalTime();
    case BoxWidthRole: return r.boxWidth;
    case BoxHeightRole: return r.boxHeight;
    case DurationRole: return r.duration;
    case IsAnchorRole: return r.isAnchor;
    }
    return {};
}

// Picks the smallest change that describes the new list: nothing, an insertion at the front,
// single changed rows, or a reset. The less is announced, the more delegates the view keeps.
void FriendMessageListModel::setRows(const QList<Row> &ascending) {
    QList<Row> rows(ascending.crbegin(), ascending.crend());
    if (rows == _rows) return;
    // Rows added at the newest end keep the older rows' delegates (a playing voice clip).
    const qsizetype added = rows.size() - _rows.size();
    // With old rows [c, b, a] and new rows [d, c, b, a], added is 1 and the old list equals the
    // new one from index 1 on, so only row 0 is inserted. Rows are compared whole: if an older one
    // also changed, this fails and the list is reset. An empty old list passes, so the first fill
    // is an insertion.
    if (added > 0 && std::equal(_rows.cbegin(), _rows.cend(), rows.cbegin() + added)) {
        beginInsertRows({}, 0, int(added - 1));
        _rows = rows;
        endInsertRows();
        return;
    }
    // Same messages in the same order, as when a send finishes or a link is signed again: only the
    // rows that differ are announced.
    if (rows.size() == _rows.size()) {
        bool sameIds = true;
        for (qsizetype i = 0; i < rows.size() && sameIds; ++i) sameIds = rows[i].message.id == _rows[i].message.id;
        if (sameIds) {
            for (qsizetype i = 0; i < rows.size(); ++i)
                if (!(rows[i] == _rows[i])) {
                    _rows[i] = rows[i];
                    Q_EMIT dataChanged(index(int(i)), index(int(i)));
                }
            return;
        }
    }
    // What remains are lists that shrank, were reordered or grew at the old end. From [c, b] to
    // [c, b, a], the new list from index 1 is [b, a], which does not match, so the view starts
    // over.
    beginResetModel();
    _rows = rows;
    endResetModel();
}

// ---- session ----

FriendChatSession::FriendChatSession(QObject *parent) : QObject(parent) {}

FriendChatSession::~FriendChatSession() {
    // Done while the members still exist: the mark-read callback given to the scroll model reads
    // _rows, which is declared after _scroll and so is destroyed before it.
    if (_scroll) _scroll->dispose();
}

void FriendChatSession::setContext(FriendChatContext *context) {
    _context = context;
    // Stays set even when the context is null or is deleted later: context() then gives null and
    // does not fall back to the friend pages.
    _ownContext = true;
    attachFriend();
}

FriendChatContext *FriendChatSession::context() const {
    if (_ownContext) return _context.data();
    FriendPages *pages = friendPages();
    return pages ? pages->context() : nullptr;
}

FriendPages *FriendChatSession::friendPages() const { return engineContextFor<FriendPages>(this); }

FriendChatController *FriendChatSession::controller() const { return _controller; }

void FriendChatSession::setFriendId(const QString &friendId) {
    // Setting the same friend again must not reach attachFriend, which would throw away the scroll
    // model and go back to loading.
    if (friendId == _friendId) return;
    _friendId = friendId;
    attachFriend();
}

// Used for a new friend as well as a new context. Everything tied to the former conversation is
// taken down first, and the page works with no friend or context: it then has an empty list and no
// controller.
void FriendChatSession::attachFriend() {
    _calls.reset();
    // The watch goes first, so that no more rows of the former friend are asked for. The scroll
    // model is disposed before _rows is cleared, since its mark-read callback reads them.
    _watch.reset();
    if (_scroll) _scroll->dispose();
    _scroll.reset();
    _rows.clear();
    // loading() is true until the first delivery. An empty conversation also ends it, because
    // onRows sets the flag whatever the number of rows.
    _hasRows = false;
    // The context can stay the same from one friend to the next, so without this each switch would
    // add another connection and repeat the rebuilds.
    disconnect(_controllerConnection);
    disconnect(_linksConnection);
    disconnect(_friendConnection);
    _controller = nullptr;
    FriendChatContext *ctx = context();
    if (ctx) {
        _linksConnection = connect(ctx->mediaLinks(), &FriendMediaLinks::refreshed, this, &FriendChatSession::rebuildList);
        // The friendships load and the profile arrives after the page opens: the friend's name and
        // avatar (on every bubble of theirs) come then.
        _friendConnection = connect(ctx, &FriendChatContext::changed, this, [this] {
            Q_EMIT titleChanged();
            rebuildList();
        });
    }
    if (!_friendId.isEmpty() && ctx) {
        // The callbacks below may run after the context is gone, so they hold it weakly and test
        // it each time.
        QPointer<FriendChatContext> guard(ctx);
        // A copy, because setFriendId changes _friendId before the old scroll model is disposed.
        // Reading the member in the callbacks could put one friend's read time under another's
        // name.
        const QString friendId = _friendId;
        _scroll = std::make_unique<FcChatScrollModel>(
            [guard, friendId]() -> QCoro::Task<std::optional<QDateTime>> {
                if (!guard || !guard->lastRead()) co_return std::nullopt;
                const auto &markers = guard->lastRead()->markers();
                const auto it = markers.constFind(friendId);
                // A friend without a marker gives an empty result, which keeps "never read" apart
                // from any real time.
                co_return it == markers.cend() ? std::nullopt : std::optional<QDateTime>(*it);
            },
            ctx->userId().value_or(QString()),
            [this, guard, friendId] {
                if (guard && guard->lastRead()) guard->lastRead()->markRead(friendId, newestBackendTime(_rows));
            });
        connect(_scroll.get(), &FcChatScrollModel::changed, this, &FriendChatSession::rebuildList);
        // Without a signed-in user there is no controller. The session's methods test for that, so
        // the conversation can still be shown while sends do nothing.
        if (ctx->userId()) {
            _controller = ctx->chatController(_friendId);
            _controllerConnection = connect(_controller, &FriendChatController::stateChanged, this, &FriendChatSession::stateChanged);
        }
        // Comes after the scroll model is made, since onRows feeds it. The callback holds a bare
        // this, which is why the session itself owns the watch.
        _watch = ctx->watchConversation(_friendId, [this](const QList<LocalFriendMessage> &rows) { onRows(rows); });
        if (ctx->profiles()) {
            // Put off to the next turn of the event loop, so both the context and the friend are
            // looked at again. After two quick switches, both calls refresh the friend chosen
            // last.
            QTimer::singleShot(0, this, [this, guard] {
                if (guard && guard->profiles() && !_friendId.isEmpty()) launchGuarded(this, guard->profiles()->refreshByIds({_friendId}));
            });
        }
    }
    // _rows is empty here, so this clears the former friend's bubbles. The signals follow once the
    // new parts are in place, so that bindings which read scroll or title again get the new
    // values.
    rebuildList();
    Q_EMIT friendChanged();
    Q_EMIT stateChanged();
    Q_EMIT titleChanged();
}

void FriendChatSession::onRows(const QList<LocalFriendMessage> &rows) {
    // Each delivery replaces the kept rows as a whole; nothing is merged with the former ones.
    _rows = rows;
    _hasRows = true;
    const QString me = userId().value_or(QString());
    for (const RtcSignalEvent &e : _calls.handle(rows, me)) {
        // Dialogs and toasts come after the frame that found the signal.
        QTimer::singleShot(0, this, [this, e] {
            if (e.kind == RtcSignalEvent::incomingInvite) {
                Q_EMIT incomingCall(e.callType, e.channelId);
            } else {
                Q_EMIT friendReplied(e.action);
                AppToast::info(rtcReplyToast(e.action));
            }
        });
    }
    // Fed before the rebuild, which asks the scroll model which rows show and where the unread
    // ones begin. If feeding sets off a rebuild of its own, the second one finds equal rows in
    // setRows and announces nothing.
    if (_scroll) _scroll->feed(rows);
    rebuildList();
    Q_EMIT stateChanged();
}

// Works everything out anew from _rows and the context and keeps no state of its own, so it may be
// called at any time and as often as needed.
void FriendChatSession::rebuildList() {
    FriendChatContext *ctx = context();
    const QString me = userId().value_or(QString());
    const QUrl backend = ctx ? ctx->backendUrl() : QUrl();
    QString friendAvatar;
    if (ctx && ctx->friendships()) {
        // The friendship's avatar comes first, and the profile's is used only if that one is
        // missing or blank. The choice is then put into its shown form for the backend's address.
        const auto f = findFriendshipById(ctx->friendships()->friendships(), _friendId);
        if (f) friendAvatar = f->avatarUrl.value_or(QString()).trimmed();
        if (friendAvatar.isEmpty() && ctx->profiles()) friendAvatar = ctx->profiles()->profiles().value(_friendId).avatarUrl.value_or(QString()).trimmed();
        friendAvatar = shownFriendAvatar(friendAvatar, backend);
    }
    const QList<LocalFriendMessage> shown = _scroll ? _scroll->visible(_rows) : _rows;
    const std::optional<QString> anchor = _scroll ? _scroll->firstUnreadId() : std::nullopt;
    QList<FriendMessageListModel::Row> rows;
    std::optional<QDateTime> previous;
    for (const LocalFriendMessage &m : shown) {
        FriendMessageListModel::Row r;
        r.message = m;
        const Json payload = decodeFriendPayload(m.payload);
        const FriendMediaSource media = friendMediaSource(m, me, backend);
        if (m.msgType == QStringLiteral("text")) {
            r.kind = QStringLiteral("text");
        } else if (m.msgType == QStringLiteral("image")) {
            r.kind = isStickerPayload(payload) ? QStringLiteral("sticker") : QStringLiteral("image");
            // The box is worked out from the payload, not from the picture, so the bubble has its
            // size before anything is loaded.
            const QSize box = r.kind == QStringLiteral("sticker") ? stickerDisplaySize(payload) : photoDisplaySize(payload);
            r.boxWidth = box.width();
            r.boxHeight = box.height();
            r.mediaUrl = mediaUrlText(media, m, payload, ctx);
        } else if (m.msgType == QStringLiteral("audio")) {
            r.kind = QStringLiteral("audio");
            r.duration = voiceDurationSeconds(payload);
            r.boxWidth = voiceBubbleWidth(r.duration);
            r.mediaUrl = mediaUrlText(media, m, payload, ctx);
        } else {
            // Other message types still get a row, so the model has exactly one for each message
            // the scroll model shows.
            r.kind = QStringLiteral("none");
        }
        r.isMe = m.senderId == me;
        r.avatarUrl = r.isMe ? QString() : friendAvatar;
        // A message the backend has not taken has no time yet (this device's clock is no one's).
        if (m.userSeq >= 0) {
            // previous moves on with each row the backend has taken, even if its time is not
            // shown. With rows at 10:00, unsent, and 10:01, the last is compared with 10:00: the
            // unsent one is skipped.
            r.showTime = shouldShowMergedTimestamp(m.createdAt, previous);
            previous = m.createdAt;
        }
        r.isAnchor = anchor && *anchor == m.id;
        rows << r;
    }
    _list.setRows(rows);
}

QString FriendChatSession::title() const {
    FriendChatContext *ctx = context();
    // Missing collections are replaced by empty ones, so the name can be resolved from the
    // friend's id alone before anything has loaded.
    return resolveFriendDisplayNameFromMaps(_friendId, ctx && ctx->friendships() ? ctx->friendships()->friendships() : QList<LocalFriendship>(),
                                            ctx && ctx->profiles() ? ctx->profiles()->profiles() : QHash<QString, RemoteUserRow>());
}

QString FriendChatSession::errorText() const { return _controller ? _controller->state().error.value_or(QString()) : QString(); }

bool FriendChatSession::isBusy() const { return _controller && (_controller->state().sending || _controller->state().uploadingMedia); }

bool FriendChatSession::showVideoCall() const {
    // Asks the pages directly and not context(), so a session that was given its own context but
    // has no pages shows no video call.
    FriendPages *pages = friendPages();
    return pages && pages->friendsOn();
}

std::optional<QString> FriendChatSession::userId() const {
    FriendChatContext *ctx = context();
    return ctx ? ctx->userId() : std::nullopt;
}

ComposerDrafts *FriendChatSession::drafts() const {
    FriendChatContext *ctx = context();
    return ctx ? &ctx->composerDrafts() : ComposerHost::drafts();
}

void FriendChatSession::attachComposer(QObject *commandBarModel) {
    auto *model = qobject_cast<CommandBarModel *>(commandBarModel);
    if (!model) return;
    // The host supplies the conversation's id and the store of drafts, so it is set before the
    // draft is restored.
    model->setHost(this);
    model->restoreDraft();
    // The page stays when another friend is picked: the composer keeps each friend's unsent
    // text apart, so that what was typed for one is never sent to the next.
    connect(this, &FriendChatSession::friendChanged, model, [this, model] { model->conversationChanged(_friendId); });
}

// True means that the send was started, not that it arrived. Trimming serves only the test for
// blank text: what was typed is passed on with its spaces. Images and files are ignored, as this
// host never has pending ones.
bool FriendChatSession::send(const QString &text, std::vector<ChatImageRef>, std::vector<ChatFileRef>) {
    if (!_controller || text.trimmed().isEmpty()) return false;
    launchGuarded(_controller, _controller->sendText(text));
    return true;
}

void FriendChatSession::sendVoice(const QString &path, int durationSeconds) {
    if (_controller) launchGuarded(_controller, _controller->sendAudioFile(path, durationSeconds));
}

void FriendChatSession::sendSticker(const QVariantMap &s) {
    if (!_controller) return;
    // A missing key becomes a JSON null and not 0, so an unknown width stays distinct from a real
    // number; a width of 120 is passed as 120.
    auto number = [&](const char *key) { return s.value(QLatin1String(key)).isValid() ? Json(s.value(QLatin1String(key)).toLongLong()) : Json(); };
    launchGuarded(_controller, _controller->sendSticker(s.value("signedUrl").toString(), s.value("objectPath").toString(),
                                                       s.value("mimeType").toString(), number("width"), number("height"), number("sizeBytes")));
}

void FriendChatSession::resend(const QString &messageId) {
    if (_controller) launchGuarded(_controller, _controller->resendMessage(messageId));
}

void FriendChatSession::pickGalleryImage() {
    // Cancelling the dialog gives an empty path. The patterns match the extensions in
    // isImageFileName, so a change to one belongs in both.
    const QString path = QFileDialog::getOpenFileName(nullptr, QStringLiteral("选择图片"), QString(),
                                                      QStringLiteral("图片 (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.heic *.heif)"));
    if (path.isEmpty()) return;
    launchGuarded(this, sendImageFile(path));
}

QCoro::Task<void> FriendChatSession::sendImageFile(QString path) { co_await sendCompressedImage(compressFileToJpegOffThread(path), path); }

// sourcePath goes to the compressor and localPath to the message. A picture pasted from the
// clipboard has neither, so pasteImage passes both empty.
QCoro::Task<void> FriendChatSession::sendImageBytes(QByteArray bytes, QString sourcePath, QString localPath) {
    co_await sendCompressedImage(compressToJpegOffThread(std::move(bytes), sourcePath), localPath);
}

QCoro::Task<void> FriendChatSession::sendCompressedImage(QCoro::Task<QByteArray> compressing, QString localPath) {
    // The session can be destroyed while the picture is being compressed, so its members are
    // reached through this pointer after the wait.
    QPointer<FriendChatSession> self(this);
    QByteArray jpeg;
    // Failures are caught here and shown, not passed on, so one bad picture does not stop
    // pasteFiles from sending the rest.
    try {
        jpeg = co_await std::move(compressing);
    } catch (const std::exception &e) {
        AppToast::error(QStringLiteral("图片发送失败: ") + QString::fromUtf8(e.what()));
        co_return;
    }
    QPointer<FriendChatController> controller = self ? self->_controller : nullptr;
    if (jpeg.isEmpty() || !controller) {
        AppToast::error(QStringLiteral("图片发送失败: ") + QStringLiteral("图片无法读取"));
        co_return;
    }
    // Measures the JPEG that is really sent, as its size may differ from the source's. One that
    // cannot be decoded is sent with 0 by 0.
    const QImage image = QImage::fromData(jpeg);
    try {
        co_await controller->sendImageBytes(jpeg, image.isNull() ? 0 : image.width(), image.isNull() ? 0 : image.height(), localPath);
    } catch (const std::exception &e) {
        AppToast::error(QStringLiteral("图片发送失败: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> FriendChatSession::pasteImage(QByteArray bytes) { co_await sendImageBytes(std::move(bytes), QString(), QString()); }

// Sends the pictures one after another, each waiting for the one before, so they go out in the
// order of the list. Files that are skipped are collected and reported once at the end.
QCoro::Task<void> FriendChatSession::pasteFiles(QStringList paths) {
    QPointer<FriendChatSession> self(this);
    QStringList empty;
    bool unsupported = false;
    for (const QString &path : paths) {
        if (!isImageFileName(path)) {
            unsupported = true;
            continue;
        }
        // QFileInfo also gives size 0 for a file that does not exist, so a path that has vanished
        // is reported as empty too.
        if (QFileInfo(path).size() == 0) {
            // Keeps what follows the last backslash: "C:\pics\a.png" becomes "a.png", and a path
            // without backslashes stays whole.
            empty << path.section(u'\\', -1);
            continue;
        }
        co_await sendImageFile(path);
        if (!self) co_return;
    }
    // A single empty file is named, while several give only their number: three of them show one
    // toast with the count 3.
    if (empty.size() == 1) AppToast::error(QStringLiteral("这个文件读出来是空的：") + empty.front());
    else if (empty.size() > 1) AppToast::error(QStringLiteral("这些文件读出来是空的（%1 个）").arg(empty.size()));
    if (unsupported) AppToast::error(QStringLiteral("暂不支持发送文件给好友"));
}

void FriendChatSession::startCall() {
    if (!_controller) return;
    // Captures nothing on purpose. The lambda object is gone once startCall returns, while the
    // coroutine may still be waiting; parameters are copied into its frame, but captures would
    // dangle.
    auto run = [](QPointer<FriendChatSession> self, QPointer<FriendChatController> c) -> QCoro::Task<void> {
        const std::optional<QString> channel = co_await c->startCall();
        // The calling dialog is asked for only when a channel came back and the page still exists.
        if (channel && self) Q_EMIT self->outgoingCall(*channel);
    };
    launchGuarded(this, run(this, _controller));
}

void FriendChatSession::sendCallReply(const QString &action, const QString &callType, const QString &channelId) {
    if (!_controller) return;
    // A hangup carries the video text whatever the call type, and other actions follow the type:
    // "accept" with "audio" gives the audio text.
    const QString content = action == QStringLiteral("hangup") || callType == QStringLiteral("video") ? QStringLiteral("视频通话")
                                                                                                      : QStringLiteral("音频通话");
    launchGuarded(_controller, _controller->sendRtcSignal(action, callType, channelId, content));
    if (action == QStringLiteral("accept")) AppToast::info(QStringLiteral("已接听（RTC 引擎接入待下一阶段）"));
}

void FriendChatSession::openProfile(const QString &userId) {
    // A blank id would lead to a route without a user, so it is ignored; so is the call when there
    // is no router.
    if (userId.trimmed().isEmpty()) return;
    FriendPages *pages = friendPages();
    if (auto *router = pages ? pages->router() : nullptr) router->push(QStringLiteral("/friends/profile/") + userId.trimmed());
}

void FriendChatSession::addStickerToFavorites(const QString &messageId) {
    // Searches all kept rows, not just the visible ones; an unknown id does nothing. The message
    // is copied into the coroutine, so a delivery that replaces _rows meanwhile does no harm.
    // Exceptions from addSticker end in the toast given here.
    for (const LocalFriendMessage &m : _rows)
        if (m.id == messageId) {
            launchGuarded(this, addSticker(m), [](const QString &error) { AppToast::error(QStringLiteral("添加收藏失败: ") + error); });
            return;
        }
}

// Reports each failure by throwing, with a text fit for the user, since the caller puts it into a
// toast.
QCoro::Task<QByteArray> FriendChatSession::stickerBytes(LocalFriendMessage message) {
    const QString content = message.content.trimmed();
    if (content.isEmpty()) throw std::runtime_error("贴图地址为空");
    FriendChatContext *ctx = context();
    const FriendMediaSource source = friendMediaSource(message, userId().value_or(QString()), ctx ? ctx->backendUrl() : QUrl());
    if (source.kind == FriendMediaSource::localFile) {
        QFile file(source.location);
        if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(file.errorString().toStdString());
        co_return file.readAll();
    }
    if (source.kind != FriendMediaSource::remoteUrl) throw std::runtime_error("贴图地址无效");
    // Made at the first download and used again for later ones. The session is its parent and so
    // deletes it.
    if (!_network) _network = new QNetworkAccessManager(this);
    co_return co_await downloadCapped(*_network, QUrl(source.location), kStickerDownloadMaxBytes, kStickerDownloadTimeoutMs);
}

QCoro::Task<void> FriendChatSession::addSticker(LocalFriendMessage message) {
    ComposerDocksContext *docks = engineContextFor<ComposerDocksContext>(this);
    ChatStickerFavoritesController *favorites = docks ? docks->stickerController() : nullptr;
    if (!favorites) {
        AppToast::error(QStringLiteral("收藏贴图不可用，请先登录"));
        co_return;
    }
    QPointer<FriendChatSession> self(this);
    const Json payload = decodeFriendPayload(message.payload);
    // Each step is tested because reading a JSON value as the wrong type throws. Without a usable
    // type the text is empty, and the extension is worked out with the message's content as the
    // other clue.
    const QString mime = payload.is_object() && payload.contains("mime_type") && payload.at("mime_type").is_string()
                             ? fromStd(payload.at("mime_type").get<std::string>()).trimmed()
                             : QString();
    const QString extension = stickerFileExtension(mime, message.content);
    const QByteArray bytes = co_await stickerBytes(message);
    const ChatStickerAddResult result = co_await favorites->addSticker(bytes, extension);
    // The sticker has been added by now; if the page has closed meanwhile, only the toast is left
    // out.
    if (!self) co_return;
    AppToast::success(result == ChatStickerAddResult::deduped ? QStringLiteral("已存在，已置顶") : QStringLiteral("已添加到收藏"));
}

}  // namespace tl
