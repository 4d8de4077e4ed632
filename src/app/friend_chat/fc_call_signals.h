#pragma once
// Call signals in an open conversation: small "rtc_call" messages (invite, accept, reject,
// hangup) that share a channel id per call. The tracker decides which signals are new and acts on
// each at most once, however often the list is delivered: signals present when the conversation
// opens are never acted on, and of several signals of one call in one delivery only the newest
// counts (an invitation and its hang-up together are just the hang-up).
#include <QList>
#include <QSet>
#include <QString>

#include "services/sync/local_database_rows.h"

namespace tl {

struct RtcSignalEvent {
    enum Kind { incomingInvite, friendReply } kind = incomingInvite;
    QString action;
    QString channelId;
    QString callType;  // "audio" when the signal names none
};

/// Whether signal a is newer than b: by time, then user sequence, then id.
bool isRtcEventNewer(const LocalFriendMessage &a, const LocalFriendMessage &b);
/// The toast of a friend's reply ("" for an action that has none).
QString rtcReplyToast(const QString &action);

class FcCallSignalTracker {
public:
    void reset() { *this = FcCallSignalTracker(); }
    /// The friend's signals to act on, in the order their calls were first met.
    QList<RtcSignalEvent> handle(const QList<LocalFriendMessage> &rows, const QString &userId);
    qint64 watermark() const { return _watermark; }

private:
    QSet<QString> _handled;
    bool _primed = false;
    qint64 _watermark = -1;
};

}  // namespace tl
