/*
 * Runs the local-first sends of one conversation as coroutines. A send sets its state flag,
 * inserts an optimistic row under a new id, uploads its bytes if it has any, and hands content,
 * payload and that id to pushAndFinalize(), which marks the row failed unless the push reached the
 * backend. Work after the first await goes through the shared Parts and a QPointer, because the
 * controller can be deleted while a coroutine is suspended. Call signals skip the optimistic row,
 * and resendMessage() starts from a stored failed row.
 */
#include "app/friend_chat/fc_chat_controller.h"

#include <QFile>
#include <QPointer>
#include <QUrl>
#include <QUrlQuery>
#include <QUuid>

#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "services/supabase/backend_types.h"
#include "services/friend_chat/friend_chat_sync_service.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"

namespace tl {
namespace {

QString newId() { return QUuid::createUuid().toString(QUuid::WithoutBraces); }

bool isWebUrl(const QString &text) {
    return text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) || text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
}

QString errorText(const std::exception &e) { return friendSendFailureText(e); }

}  // namespace

QString friendSendFailureText(const std::exception &error) {
    const auto *refused = dynamic_cast<const BackendException *>(&error);
    if (!refused) return QString::fromUtf8(error.what());  // this device's own reasons, already worded
    // Code or status alone decides: a 403 with some other code still gives the not-friends
    // sentence, and status 0 counts as a network failure only after the codes are ruled out.
    const BackendError &e = refused->error();
    // The backend's rules refuse a message between two users who are not friends (never were,
    // or one has deleted the other).
    if (e.code == QLatin1String("42501") || e.status == 403) return QStringLiteral("对方还不是你的好友，或已将你删除，消息未发送");
    if (e.code == QLatin1String("23514") || e.status == 413) return QStringLiteral("消息太长，未发送");
    if (e.status == 0) return QStringLiteral("网络连接异常，消息未发送");
    return QStringLiteral("消息未发送，请稍后重试");
}

Json decodeFriendPayload(const QString &text) { return jsonObjectOrEmpty(text); }

bool friendAttachmentLinkExpired(const QString &url, const QDateTime &createdAt, const QDateTime &nowUtc) {
    // The expiry instant itself counts as expired: with an expiry of 12:00:00 the link is valid at
    // 11:59:59 and no longer at 12:00:00. The message's age matters only when no expiry can be
    // read.
    if (const auto expiry = signedUrlExpiry(url)) return nowUtc >= *expiry;
    return createdAt.secsTo(nowUtc) >= FriendAttachmentRemoteDataSource::signedUrlSeconds;
}

// An empty optional keeps the field's value, so passing nullopt cannot remove an error; clearError
// does that, and it wins when an error is passed as well.
FriendChatControllerState FriendChatControllerState::copyWith(std::optional<bool> sending_, std::optional<bool> uploadingMedia_,
                                                              std::optional<QString> error_, bool clearError) const {
    FriendChatControllerState s = *this;
    if (sending_) s.sending = *sending_;
    if (uploadingMedia_) s.uploadingMedia = *uploadingMedia_;
    if (error_) s.error = error_;
    if (clearError) s.error.reset();
    return s;
}

FriendChatController::FriendChatController(QString friendId, QString userId, LocalDatabase *db, FriendChatSyncService *sync,
                                           FriendAttachmentRemoteDataSource *attachments, std::shared_ptr<void> lifetime,
                                           QObject *parent)
    : QObject(parent),
      _parts(std::make_shared<const Parts>(Parts{std::move(friendId), std::move(userId), db, sync, attachments, std::move(lifetime)})) {}

// Attachments are not part of the test: text and stickers go without them, and an upload without
// them throws, which marks the row failed.
bool FriendChatController::canSend() const { return !_parts->userId.isEmpty() && _parts->db && _parts->sync; }

// Stores before it emits, so a handler reading state() sees the new value; an equal state emits
// nothing.
void FriendChatController::setState(const FriendChatControllerState &state) {
    if (state == _state) return;
    _state = state;
    Q_EMIT stateChanged();
}

namespace {

using Parts = FriendChatController::Parts;
using PartsPtr = FriendChatController::PartsPtr;

QCoro::Task<void> insertOptimisticFriendMessage(PartsPtr parts, QString id, QString content, QString kind, Json payload) {
    auto row = LocalFriendMessagesCompanion::insert(id, parts->userId, parts->friendId, kind, content, -1, QDateTime::currentDateTimeUtc());
    row.payload = fromStd(payload.dump());
    auto insert = parts->db->insertLocalFriendMessage(std::move(row));
    co_await std::move(insert);
}

/// Uploads the bytes under a new object path of the user; returns (object path, signed link).
QCoro::Task<std::pair<QString, QString>> uploadFriendAttachment(PartsPtr parts, QByteArray bytes, bool image) {
    if (!parts->attachments) throw StateError(QStringLiteral("attachments are not available"));
    // A new id for each upload means that a resend does not overwrite the object of an earlier
    // try. Anything that is not an image is stored as .m4a audio.
    const QString objectPath = parts->userId + u'/' + newId() + (image ? QStringLiteral(".jpg") : QStringLiteral(".m4a"));
    auto uploading = parts->attachments->uploadBytesAndSign(std::move(bytes), image ? QStringLiteral("image/jpeg") : QStringLiteral("audio/mp4"),
                                                            objectPath);
    const FriendAttachmentUploadResult uploaded = co_await std::move(uploading);
    co_return std::make_pair(uploaded.objectPath, uploaded.signedUrl);
}

}  // namespace

// Static, so that the row is marked even when the controller has gone. The flags stay as they are;
// the send that set one clears it.
QCoro::Task<void> FriendChatController::markFailed(PartsPtr parts, QPointer<FriendChatController> self, QString localId, QString error) {
    auto mark = parts->db->markFriendMessageFailed(localId);
    co_await std::move(mark);
    if (self && !error.isEmpty()) self->setState(self->_state.copyWith(std::nullopt, std::nullopt, error));
}

QCoro::Task<void> FriendChatController::pushAndFinalize(PartsPtr parts, QPointer<FriendChatController> self, QString content,
                                                        QString kind, Json payload, QString localId) {
    // co_await is not allowed inside a catch handler, so the outcome is kept here and the row is
    // marked after the try. By then failure is set: the uploaded case has returned, a queued push
    // left an empty text (row failed, no error shown) and an exception left its sentence.
    std::optional<QString> failure;
    try {
        auto push = parts->sync->pushMessageInsert(content, kind, payload, parts->friendId, localId);
        const FriendChatPushResult result = co_await std::move(push);
        // Uploaded: the backend's row, stored under the same id, took this row's place.
        if (result == FriendChatPushResult::uploaded) co_return;
        // Queued: the queue delivers it later, and that delivery replaces this row.
        failure = QString();
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    auto mark = markFailed(parts, self, localId, *failure);
    co_await std::move(mark);
}

QCoro::Task<void> FriendChatController::sendText(QString text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || !canSend()) co_return;
    // Copied before the first await, after which the controller may be gone; from there on only
    // parts and self are used.
    const PartsPtr parts = _parts;
    QPointer<FriendChatController> self(this);
    setState(_state.copyWith(true, std::nullopt, std::nullopt, true));
    const QString id = newId();
    auto insert = insertOptimisticFriendMessage(parts, id, trimmed, QStringLiteral("text"), Json::object());
    co_await std::move(insert);
    auto push = pushAndFinalize(parts, self, trimmed, QStringLiteral("text"), Json::object(), id);
    co_await std::move(push);
    // The error is left out of this copy, so one set by pushAndFinalize() stays on show.
    if (self) self->setState(self->_state.copyWith(false));
}

// Uploads nothing: the given link is the row's content from the start, and the "sticker" flag
// tells it from a photo. resendMessage() therefore finds a web link as content and pushes it again
// without reading a file.
QCoro::Task<void> FriendChatController::sendSticker(QString url, QString objectPath, QString mimeType, Json width, Json height,
                                                    Json sizeBytes) {
    if (!canSend()) co_return;
    const PartsPtr parts = _parts;
    QPointer<FriendChatController> self(this);
    setState(_state.copyWith(true, std::nullopt, std::nullopt, true));
    const QString id = newId();
    const Json payload{{"sticker", true}, {"object_path", toStd(objectPath)}, {"mime_type", toStd(mimeType)},
                       {"width", width}, {"height", height}, {"size_bytes", sizeBytes}};
    auto insert = insertOptimisticFriendMessage(parts, id, url, QStringLiteral("image"), payload);
    co_await std::move(insert);
    auto push = pushAndFinalize(parts, self, url, QStringLiteral("image"), payload, id);
    co_await std::move(push);
    if (self) self->setState(self->_state.copyWith(false));
}

// Until the upload is done, the row's content is the local path. After a failure resendMessage()
// reads the file at that path, not these bytes, so the file has to remain for as long as the row
// may be resent.
QCoro::Task<void> FriendChatController::sendImageBytes(QByteArray jpeg, int width, int height, QString localPath) {
    if (!canSend()) co_return;
    const PartsPtr parts = _parts;
    QPointer<FriendChatController> self(this);
    setState(_state.copyWith(std::nullopt, true, std::nullopt, true));
    const QString id = newId();
    Json payload{{"width", width}, {"height", height}, {"size", qint64(jpeg.size())}, {"local_path", toStd(localPath)}};
    auto insert = insertOptimisticFriendMessage(parts, id, localPath, QStringLiteral("image"), payload);
    co_await std::move(insert);
    std::optional<QString> failure;
    try {
        auto uploading = uploadFriendAttachment(parts, jpeg, true);
        const auto [objectPath, url] = co_await std::move(uploading);
        // The path means nothing on the friend's device, so it leaves the pushed payload; the row
        // inserted above was given its own copy with the path.
        payload.erase("local_path");
        payload["object_path"] = toStd(objectPath);
        auto push = pushAndFinalize(parts, self, url, QStringLiteral("image"), payload, id);
        co_await std::move(push);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure) {
        auto mark = markFailed(parts, self, id, *failure);
        co_await std::move(mark);
    }
    if (self) self->setState(self->_state.copyWith(std::nullopt, false));
}

QCoro::Task<void> FriendChatController::sendAudioFile(QString filePath, int durationSeconds) {
    if (!canSend()) co_return;
    const PartsPtr parts = _parts;
    QPointer<FriendChatController> self(this);
    setState(_state.copyWith(std::nullopt, true, std::nullopt, true));
    const QString id = newId();
    Json payload{{"duration", durationSeconds}, {"local_path", toStd(filePath)}};
    auto insert = insertOptimisticFriendMessage(parts, id, filePath, QStringLiteral("audio"), payload);
    co_await std::move(insert);
    std::optional<QString> failure;
    try {
        // The file is read after the row is in place, so one that cannot be opened gives a failed
        // row with the reason instead of no message at all.
        QFile file(filePath);
        if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("cannot read %1: %2").arg(filePath, file.errorString()));
        auto uploading = uploadFriendAttachment(parts, file.readAll(), false);
        const auto [objectPath, url] = co_await std::move(uploading);
        payload.erase("local_path");
        payload["object_path"] = toStd(objectPath);
        auto push = pushAndFinalize(parts, self, url, QStringLiteral("audio"), payload, id);
        co_await std::move(push);
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    if (failure) {
        auto mark = markFailed(parts, self, id, *failure);
        co_await std::move(mark);
    }
    if (self) self->setState(self->_state.copyWith(std::nullopt, false));
}

// Nothing is caught here: an exception from the push goes to whoever awaits the signal, and no
// error is set in the state. FcCallSignalTracker::handle() reads these three payload keys.
QCoro::Task<void> FriendChatController::sendRtcSignal(QString action, QString callType, QString channelId, QString content) {
    if (!canSend()) co_return;
    const PartsPtr parts = _parts;
    const Json payload{{"action", toStd(action)}, {"channel_id", toStd(channelId)}, {"call_type", toStd(callType)}};
    // No optimistic row: a signal whose push fails simply waits in the queue.
    auto push = parts->sync->pushMessageInsert(content, QStringLiteral("rtc_call"), payload, parts->friendId);
    co_await std::move(push);
}

QCoro::Task<std::optional<QString>> FriendChatController::startCall() {
    if (!canSend()) co_return std::nullopt;
    // The id becomes the signal's channel_id, by which the tracker groups the signals of one call.
    // It is returned once the push has ended, delivered or queued.
    const QString channel = newId();
    auto signal = sendRtcSignal(QStringLiteral("invite"), QStringLiteral("video"), channel, QStringLiteral("视频通话"));
    co_await std::move(signal);
    co_return channel;
}

// Pushes under the row's own id, so that the backend's row replaces the failed one instead of
// adding a second. The sending and uploading flags do not change here.
QCoro::Task<void> FriendChatController::resendMessage(QString messageId) {
    if (!canSend()) co_return;
    const PartsPtr parts = _parts;
    QPointer<FriendChatController> self(this);
    auto reading = parts->db->getFriendMessageById(messageId);
    const std::optional<LocalFriendMessage> row = co_await std::move(reading);
    // Only the user's own failed rows: a friend's row never makes this device read or upload a
    // file its payload names.
    if (!row || row->senderId != parts->userId || row->userSeq != -2) co_return;
    auto withdrawing = parts->sync->withdrawQueuedMessage(messageId);
    if (co_await std::move(withdrawing) == FriendChatSyncService::Withdrawal::beingSent) co_return;
    Json payload = decodeFriendPayload(row->payload);
    std::optional<QString> failure;
    try {
        if (row->msgType == QLatin1String("text") || row->msgType == QLatin1String("rtc_call")) {
            auto push = pushAndFinalize(parts, self, row->content, row->msgType, payload, messageId);
            co_await std::move(push);
            co_return;
        }
        // Without a local_path the content serves, which sendImageBytes() and sendAudioFile() also
        // set to the local path. value() needs a JSON object, which decodeFriendPayload()
        // provides.
        const Json local = payload.value("local_path", Json());
        const QString localPath = local.is_string() ? fromStd(local.get<std::string>()) : row->content;
        payload.erase("local_path");
        if (isWebUrl(row->content)) {
            auto push = pushAndFinalize(parts, self, row->content, row->msgType, payload, messageId);
            co_await std::move(push);
            co_return;
        }
        QFile file(localPath);
        if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("cannot read %1: %2").arg(localPath, file.errorString()));
        const bool image = row->msgType == QLatin1String("image");
        auto uploading = uploadFriendAttachment(parts, file.readAll(), image);
        const auto [objectPath, url] = co_await std::move(uploading);
        payload["object_path"] = toStd(objectPath);
        auto push = pushAndFinalize(parts, self, url, row->msgType, payload, messageId);
        co_await std::move(push);
        co_return;
    } catch (const std::exception &e) {
        failure = errorText(e);
    }
    // Reached only through the catch, since each path in the try returns, so failure is set.
    auto mark = markFailed(parts, self, messageId, *failure);
    co_await std::move(mark);
}

// Takes the message by value because it must outlive the wait. A local path, a payload without
// object_path or a link still valid returns the content unchanged; otherwise a new link is
// awaited, and a failure to sign reaches the caller. The new link is not written back to the row
// here.
QCoro::Task<QString> FriendChatController::attachmentUrl(LocalFriendMessage message) {
    const Json payload = decodeFriendPayload(message.payload);
    const Json objectPath = payload.value("object_path", Json());
    const PartsPtr parts = _parts;
    if (!isWebUrl(message.content) || !objectPath.is_string() || !parts->attachments ||
        !friendAttachmentLinkExpired(message.content, message.createdAt, QDateTime::currentDateTimeUtc()))
        co_return message.content;
    auto sign = parts->attachments->createSignedUrl(fromStd(objectPath.get<std::string>()));
    co_return co_await std::move(sign);
}

}  // namespace tl
