#pragma once
// The links that show friend-chat media: messages and remark photos carry links signed for a
// limited time, so a link that has run out is signed again for the object it names and the
// fresh link is shown in its place. The stored link stays what the message or remark holds.
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

#include <qcoro/qcorotask.h>

namespace tl {

class FriendAttachmentRemoteDataSource;

class FriendMediaLinks : public QObject {
    Q_OBJECT
public:
    /// `attachments`: the signed-in user's attachment storage (none while signed out).
    explicit FriendMediaLinks(std::function<FriendAttachmentRemoteDataSource *()> attachments, QObject *parent = nullptr);
    /// Replaces the clock (UTC now) in tests.
    void setClock(std::function<QDateTime()> now) { _now = std::move(now); }

    /// The link to show for a stored one: itself while it holds, else the fresh link signed for
    /// it. While that is being signed: "" (nothing to load yet). When no fresh link can be had
    /// (no object named, no storage, signing failed): the stored link.
    /// `objectPath` may be empty: the object is then read from the link itself.
    /// `createdAt`: when the link was made (a link without an expiry of its own lives as long
    /// as the app asks links to live).
    QString linkFor(const QString &stored, const QString &objectPath, const QDateTime &createdAt);
    /// Forgets every fresh link (another user signed in).
    void clear();

Q_SIGNALS:
    /// A fresh link arrived: what shows links should ask again.
    void refreshed();

private:
    QCoro::Task<void> sign(QString stored, QString objectPath);

    std::function<FriendAttachmentRemoteDataSource *()> _attachments;
    std::function<QDateTime()> _now;
    QHash<QString, QString> _fresh;  // stored link → fresh link
    QSet<QString> _signing;
    QSet<QString> _failed;
};

/// The object a friend-attachment link names ("" when it is no signed link of that bucket).
QString friendAttachmentObjectPath(const QString &link);

}  // namespace tl
