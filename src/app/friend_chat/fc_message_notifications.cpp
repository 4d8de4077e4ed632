/*
 * A bridge compares each delivered list with what it remembers of earlier ones and announces only
 * what is new, through callbacks handed in as sinks. Deliveries are ignored until start() has run,
 * and dispose() ends the work for good. Messages are compared by their highest userSeq, requests
 * by friend id and mtime, and sounds then pass a throttle kept per asset. The two factory
 * functions at the end build callbacks that fit the sinks, one over D-Bus and one over sound
 * resources; both do nothing once their owner is destroyed.
 */
#include "app/friend_chat/fc_message_notifications.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QElapsedTimer>
#include <QPointer>
#include <QSoundEffect>
#include <QUrl>

#include "app/friend_chat/fc_display_name.h"

namespace tl {
namespace {

// The timer starts at the first call, so only the difference between two results means anything;
// setting the device's date does not disturb it.
qint64 monotonicMs() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

}  // namespace

// The limit is 64 UTF-16 units after trimming: a text of 64 is shown whole, one of 65 becomes its
// first 64 and an ellipsis. A type not listed here gets the general label.
QString friendMessagePreview(const LocalFriendMessage &message) {
    if (message.msgType == QLatin1String("text")) {
        const QString text = message.content.trimmed();
        if (text.isEmpty()) return QStringLiteral("[文本消息]");
        return text.size() > 64 ? text.left(64) + QStringLiteral("…") : text;
    }
    if (message.msgType == QLatin1String("image")) return QStringLiteral("[图片]");
    if (message.msgType == QLatin1String("audio")) return QStringLiteral("[语音]");
    if (message.msgType == QLatin1String("rtc_call")) return QStringLiteral("[通话邀请]");
    return QStringLiteral("[新消息]");
}

// A sender without a marker counts as wholly unread, and a message exactly at the marker as read:
// with a marker of 10:00, messages at 10:00 and 10:01 make 1.
int friendUnreadMessageCount(const QHash<QString, QDateTime> &lastRead, const QList<LocalFriendMessage> &messages,
                             const QString &userId) {
    int count = 0;
    for (const LocalFriendMessage &m : messages) {
        if (m.receiverId != userId || m.userSeq <= 0) continue;
        const auto marker = lastRead.constFind(m.senderId);
        if (marker == lastRead.constEnd() || m.createdAt > *marker) ++count;
    }
    return count;
}

FriendMessageNotificationBridge::FriendMessageNotificationBridge(FriendMessageNotificationSources sources,
                                                                 FriendMessageNotificationSinks sinks, QObject *parent)
    : QObject(parent), _sources(std::move(sources)), _sinks(std::move(sinks)) {}

FriendMessageNotificationBridge::~FriendMessageNotificationBridge() { dispose(); }

void FriendMessageNotificationBridge::start(bool paused) {
    if (_disposed || _started) return;
    _started = true;
    _paused = paused;
}

void FriendMessageNotificationBridge::dispose() {
    if (_disposed) return;
    _disposed = true;
    _sinks = {};
}

void FriendMessageNotificationBridge::onMessages(const QList<LocalFriendMessage> &messages) {
    if (_disposed || !_started) return;
    const std::optional<QString> userId = _sources.userId ? _sources.userId() : std::nullopt;
    if (!userId) return;  // a list seen while signed out is no baseline
    const LocalFriendMessage *newest = nullptr;
    for (const LocalFriendMessage &m : messages)
        if (m.receiverId == *userId && m.userSeq > 0 && (!newest || m.userSeq > newest->userSeq)) newest = &m;
    const qint64 highest = newest ? newest->userSeq : 0;
    // The first list seen while signed in is only remembered. When it is empty the mark becomes 0,
    // so the newest message of the next list passes the sequence check and its read marker decides
    // whether it is announced.
    if (!_messagesPrimed) {
        _highestSeq = highest;
        _messagesPrimed = true;
        return;
    }
    if (!newest || highest <= _highestSeq) return;
    // The mark moves before the read check, so a message is considered once even if it stays
    // silent: with a mark of 7, a list holding 8 and 9 looks at 9 and does not come back to 8.
    _highestSeq = highest;
    // Only the newest message of a batch is announced, and only while it is unread: the list
    // of a start holds messages read in an earlier run.
    const QHash<QString, QDateTime> lastRead = _sources.lastRead ? _sources.lastRead() : QHash<QString, QDateTime>();
    if (const auto marker = lastRead.constFind(newest->senderId); marker != lastRead.constEnd() && newest->createdAt <= *marker) return;
    if (_paused) {
        const int unread = friendUnreadMessageCount(lastRead, messages, *userId);
        QString title = resolveSenderName(newest->senderId);
        if (unread > 1) title += QStringLiteral("（%1条未读）").arg(unread);
        if (_sinks.notify) _sinks.notify(title, friendMessagePreview(*newest));
    } else {
        playInAppSound(messageSound);
    }
}

void FriendMessageNotificationBridge::onFriendRequests(const QList<LocalFriendship> &requests) {
    if (_disposed || !_started) return;
    QHash<QString, QDateTime> current;
    for (const LocalFriendship &f : requests) current.insert(f.friendId, f.mtime);
    if (!_requestsPrimed) {
        _previousRequests = current;
        _requestsPrimed = true;
        return;
    }
    bool fresh = false;
    // A request is fresh when its friend id was not in the previous list or its mtime is later
    // than before. The loop stops at the first one, since a whole batch plays one sound.
    for (auto it = current.constBegin(); it != current.constEnd() && !fresh; ++it) {
        const auto before = _previousRequests.constFind(it.key());
        fresh = before == _previousRequests.constEnd() || it.value() > *before;
    }
    _previousRequests = current;
    if (fresh) playInAppSound(requestSound);
}

void FriendMessageNotificationBridge::playInAppSound(const QString &asset) {
    const qint64 now = clockMs ? clockMs() : monotonicMs();
    const auto last = _lastPlayedMs.constFind(asset);
    // The same sound asked again within 600 ms is dropped.
    if (last != _lastPlayedMs.constEnd() && now - *last < 600) return;
    // Only a sound that goes through sets the time, so dropped ones do not extend the gap: asked
    // for at 0, 500 and 700 ms, it plays at 0 and 700.
    _lastPlayedMs.insert(asset, now);
    if (_sinks.playSound) _sinks.playSound(asset);
}

QString FriendMessageNotificationBridge::resolveSenderName(const QString &senderId) const {
    const QList<LocalFriendship> friendships = _sources.friendships ? _sources.friendships() : QList<LocalFriendship>();
    const QHash<QString, RemoteUserRow> profiles = _sources.profiles ? _sources.profiles() : QHash<QString, RemoteUserRow>();
    // The name every view shows (the profile cached in the friendship row counts: after a
    // restart the in-memory profiles are empty); a bare user id names nobody.
    return knownFriendNameFromMaps(senderId, friendships, profiles).value_or(QStringLiteral("好友新消息"));
}

std::function<void(const QString &, const QString &)> desktopNotifier(QObject *owner, const QString &busConnection) {
    // Shared by later calls and pending replies: it holds the id the service returned last, which
    // the next call sends back to replace that notification. 0 asks for a new one.
    auto lastId = std::make_shared<uint>(0);
    QPointer<QObject> guard(owner);
    return [lastId, guard, busConnection](const QString &title, const QString &body) {
        // The session bus is the process's: Qt connects it once, at its first use, and keeps it.
        QDBusConnection bus = busConnection.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(busConnection);
        if (!bus.isConnected() || !guard) return;
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                           QStringLiteral("/org/freedesktop/Notifications"),
                                                           QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
        call << QStringLiteral("TolvaneEngine") << *lastId << QString() << title << body << QStringList() << QVariantMap() << int(-1);
        // The owner is the watcher's parent, so a reply still pending when the owner is destroyed
        // is dropped with it.
        auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), guard);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [lastId](QDBusPendingCallWatcher *w) {
            const QDBusPendingReply<uint> reply = *w;
            if (reply.isValid()) *lastId = reply.value();
            w->deleteLater();
        });
    };
}

std::function<void(const QString &)> assetSoundPlayer(QObject *owner) {
    auto effects = std::make_shared<QHash<QString, QPointer<QSoundEffect>>>();
    QPointer<QObject> guard(owner);
    return [effects, guard](const QString &asset) {
        if (!guard) return;
        // A reference into the hash, so the assignment below keeps the effect for later plays of
        // this asset. The QPointer turns null if the effect is deleted, and a new one is then
        // made.
        QPointer<QSoundEffect> &effect = (*effects)[asset];
        if (!effect) {
            effect = new QSoundEffect(guard);
            effect->setSource(QUrl(QStringLiteral("qrc:/assets/") + asset));
        }
        effect->play();
    };
}

}  // namespace tl
