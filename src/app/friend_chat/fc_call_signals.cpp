/*
 * Turns the rows of a conversation into call events. One pass keeps the newest "rtc_call" row per
 * channel; the first delivery with rows only sets the watermark, and later ones give events for
 * rows above it. Handled ids and the watermark live in the tracker, so a repeated delivery gives
 * nothing new.
 */
#include "app/friend_chat/fc_call_signals.h"

#include "app/friend_chat/fc_chat_controller.h"

namespace tl {
namespace {

QString payloadText(const Json &payload, const char *key) {
    if (!payload.is_object() || !payload.contains(key) || payload.at(key).is_null()) return {};
    const Json &v = payload.at(key);
    return v.is_string() ? fromStd(v.get<std::string>()) : fromStd(v.dump());
}

}  // namespace

bool isRtcEventNewer(const LocalFriendMessage &a, const LocalFriendMessage &b) {
    if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
    if (a.userSeq != b.userSeq) return a.userSeq > b.userSeq;
    return a.id > b.id;
}

// handle() also uses this as the list of reply actions: an action with no text here yields no
// event.
QString rtcReplyToast(const QString &action) {
    if (action == QStringLiteral("accept")) return QStringLiteral("对方已接听（RTC 引擎接入待下一阶段）");
    if (action == QStringLiteral("reject")) return QStringLiteral("对方已拒绝通话");
    if (action == QStringLiteral("hangup")) return QStringLiteral("对方已挂断");
    return {};
}

QList<RtcSignalEvent> FcCallSignalTracker::handle(const QList<LocalFriendMessage> &rows, const QString &userId) {
    if (rows.isEmpty()) return {};
    QStringList channels;
    QHash<QString, LocalFriendMessage> latest;
    for (const LocalFriendMessage &row : rows) {
        if (row.msgType != QStringLiteral("rtc_call")) continue;
        const QString channel = payloadText(decodeFriendPayload(row.payload), "channel_id");
        if (channel.isEmpty()) continue;
        const auto it = latest.find(channel);
        if (it == latest.end()) {
            channels << channel;
            latest.insert(channel, row);
        } else if (isRtcEventNewer(row, *it)) {
            *it = row;
        }
    }
    // An empty list has returned above without priming. If the newest signal here has user
    // sequence 7, the watermark becomes 7; a later delivery with 8 (invite) and then 9 (hangup) of
    // one call gives just the hangup and moves it to 9.
    if (!_primed) {
        for (const QString &c : channels) _watermark = std::max(_watermark, latest.value(c).userSeq);
        _primed = true;
        return {};
    }
    QList<RtcSignalEvent> events;
    for (const QString &channel : channels) {
        const LocalFriendMessage row = latest.value(channel);
        if (row.userSeq <= _watermark || _handled.contains(row.id)) continue;
        _handled.insert(row.id);
        // The user's own signals move the watermark too, though they give no event.
        _watermark = row.userSeq;
        if (row.senderId == userId) continue;
        const Json payload = decodeFriendPayload(row.payload);
        RtcSignalEvent e;
        e.action = payloadText(payload, "action");
        e.channelId = channel;
        e.callType = payloadText(payload, "call_type");
        // A missing or null call_type becomes "audio"; an empty string in the payload stays empty.
        if (e.callType.isEmpty() && !(payload.contains("call_type") && payload.at("call_type").is_string())) e.callType = QStringLiteral("audio");
        if (e.action == QStringLiteral("invite")) e.kind = RtcSignalEvent::incomingInvite;
        else if (!rtcReplyToast(e.action).isEmpty()) e.kind = RtcSignalEvent::friendReply;
        else continue;
        events << e;
    }
    return events;
}

}  // namespace tl
