/*
 * Hands out usable links for stored attachment links and signs new ones in the background. linkFor
 * answers at once; when it has to start a signing it returns an empty string, and refreshed tells
 * the view to ask again. The outcome is kept under the stored link, as a fresh link or as a
 * failure.
 */
#include "app/friend_chat/fc_media_links.h"

#include <QPointer>
#include <QUrl>

#include "app/friend_chat/fc_chat_controller.h"
#include "app/guarded_launcher.h"
#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "utils/log.h"

namespace tl {

FriendMediaLinks::FriendMediaLinks(std::function<FriendAttachmentRemoteDataSource *()> attachments, QObject *parent)
    : QObject(parent), _attachments(std::move(attachments)), _now([] { return QDateTime::currentDateTimeUtc(); }) {}

QString FriendMediaLinks::linkFor(const QString &stored, const QString &objectPath, const QDateTime &createdAt) {
    const QDateTime now = _now();
    if (!friendAttachmentLinkExpired(stored, createdAt, now)) return stored;
    if (const auto it = _fresh.constFind(stored); it != _fresh.cend() && !friendAttachmentLinkExpired(*it, now, now)) return *it;
    // One signing per stored link is enough; further callers wait for the same refreshed signal.
    if (_signing.contains(stored)) return {};
    const QString object = objectPath.isEmpty() ? friendAttachmentObjectPath(stored) : objectPath;
    // After a failure the stored link is returned as it is, and no new attempt is made until
    // clear.
    if (object.isEmpty() || _failed.contains(stored) || !_attachments || !_attachments()) return stored;
    // Entered before the launch, because sign takes the entry out again to see whether its result
    // is still wanted.
    _signing.insert(stored);
    launchGuarded(this, sign(stored, object));
    return {};
}

void FriendMediaLinks::clear() {
    _fresh.clear();
    _signing.clear();
    _failed.clear();
}

QCoro::Task<void> FriendMediaLinks::sign(QString stored, QString objectPath) {
    QPointer<FriendMediaLinks> self(this);
    QString fresh;
    try {
        FriendAttachmentRemoteDataSource *attachments = _attachments();
        if (!attachments) throw std::runtime_error("signed out");
        auto signing = attachments->createSignedUrl(objectPath);
        fresh = co_await std::move(signing);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[friend_chat] no fresh link for ") + objectPath + QStringLiteral(": ") + QString::fromUtf8(e.what()));
    }
    if (!self || !self->_signing.remove(stored)) co_return;  // gone, or cleared meanwhile
    if (fresh.isEmpty()) _failed.insert(stored);
    else _fresh.insert(stored, fresh);
    Q_EMIT refreshed();
}

// A path ending in the marker and "a/b%20c.jpg" gives "a/b c.jpg"; the query is not part of the
// path. Without the marker the result is empty.
QString friendAttachmentObjectPath(const QString &link) {
    static const QString marker = QStringLiteral("/object/sign/") + FriendAttachmentRemoteDataSource::bucket + u'/';
    const QString path = QUrl(link).path(QUrl::FullyDecoded);
    const qsizetype at = path.indexOf(marker);
    return at < 0 ? QString() : path.mid(at + marker.size());
}

}  // namespace tl
