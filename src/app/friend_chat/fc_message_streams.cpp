/*
 * Plain functions derive peers, latest messages and unread senders from a message list, and a
 * notifier object owns the read markers that unread messages are measured against. The notifier
 * fills its map from the preferences while it is constructed. After that markRead() changes the
 * map, signals, and writes the whole map back as JSON text in the shape the decoder accepts.
 */
#include "app/friend_chat/fc_message_streams.h"

#include "types/timestamp.h"
#include "utils/json.h"
#include "utils/preferences.h"

namespace tl {

QString friendMessagePeer(const LocalFriendMessage &message, const QString &userId) {
    return message.senderId == userId ? message.receiverId : message.senderId;
}

QHash<QString, LocalFriendMessage> friendLatestMessageMap(const QList<LocalFriendMessage> &messages,
                                                          const std::optional<QString> &userId) {
    QHash<QString, LocalFriendMessage> latest;
    if (!userId) return latest;
    // insert() replaces the earlier entry, so the last message in list order stays, whatever its
    // createdAt; a list in reverse order would leave each peer's first message instead.
    for (const LocalFriendMessage &m : messages) latest.insert(friendMessagePeer(m, *userId), m);
    return latest;
}

QSet<QString> friendUnreadPeerSet(const QList<LocalFriendMessage> &messages, const std::optional<QString> &userId,
                                  const QHash<QString, QDateTime> &lastRead) {
    QSet<QString> unread;
    if (!userId) return unread;
    for (const LocalFriendMessage &m : messages) {
        // A message the user sent to themselves is not unread. Unlike friendUnreadMessageCount(),
        // this does not look at userSeq.
        if (m.receiverId != *userId || m.senderId == *userId) continue;
        const auto marker = lastRead.constFind(m.senderId);
        if (marker == lastRead.constEnd() || m.createdAt > *marker) unread.insert(m.senderId);
    }
    return unread;
}

std::optional<QHash<QString, QDateTime>> decodeTimeMap(const QString &text) {
    const auto parsed = parseJson(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    QHash<QString, QDateTime> out;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        // One bad entry rejects the whole map, so the caller gets complete markers or none.
        if (!it.value().is_string()) return std::nullopt;
        const auto time = Timestamp::parseIso8601(fromStd(it.value().get<std::string>()));
        if (!time) return std::nullopt;
        out.insert(fromStd(it.key()), time->toDateTime().toUTC());
    }
    return out;
}

QString encodeTimeMap(const QHash<QString, QDateTime> &map) {
    Json out = Json::object();
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) out[toStd(it.key())] = toStd(Timestamp::fromDateTime(it.value()).toIso8601());
    return fromStd(out.dump());
}

FriendLastReadNotifier::FriendLastReadNotifier(Preferences &preferences, QObject *parent)
    : QObject(parent), _preferences(preferences) {
    load();
    _ready = true;
}

void FriendLastReadNotifier::load() {
    const std::optional<QString> stored = _preferences.getString(preferenceKey);
    if (!stored) return;
    const auto loaded = decodeTimeMap(*stored);
    if (!loaded) return;  // a broken text is overwritten by the next markRead
    // Markers set before the load finished win when they are newer.
    for (auto it = loaded->constBegin(); it != loaded->constEnd(); ++it)
        if (!_markers.contains(it.key()) || _markers.value(it.key()) < it.value()) _markers.insert(it.key(), it.value());
    // This runs inside the constructor, before anything can be connected, so a new owner has to
    // read markers() itself.
    Q_EMIT markersChanged();
}

void FriendLastReadNotifier::markRead(const QString &peerId, const std::optional<QDateTime> &upTo) {
    // An equal time is ignored too, which spares a signal and a write when the same message is
    // shown again: with a marker of 10:05, neither 10:03 nor 10:05 changes anything, 10:06 does.
    if (!upTo || (_markers.contains(peerId) && _markers.value(peerId) >= *upTo)) return;
    _markers.insert(peerId, upTo->toUTC());
    Q_EMIT markersChanged();
    _preferences.setString(preferenceKey, encodeTimeMap(_markers));
}

}  // namespace tl
