/*
 * Turns successive row lists into three things: ids to hold back, an unread count with its anchor,
 * and scroll requests. The first feed starts one asynchronous load of the last read time, and
 * lists fed meanwhile wait in _pending; after that each list goes through onRows. The view's
 * reports through setOffset and setAnchorPartlyVisible release held rows and hide the capsule.
 * Scrolling waits one frame, so that it works on geometry reported after the change. Once
 * disposed, the model emits no changed signal and runs no deferred step.
 */
#include "app/friend_chat/fc_chat_scroll.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

#include <qcoro/qcorotimer.h>

#include "app/guarded_launcher.h"

namespace tl {

bool friendMessageCounts(const QString &msgType) {
    return msgType == QStringLiteral("text") || msgType == QStringLiteral("image") || msgType == QStringLiteral("audio");
}

// With a known, a new text b from the friend and a new text c of the user with userSeq -1, the
// result is incomingIds [b] and ownSendAppeared true. A new own row with another userSeq sets
// neither; onRows notices it by the changed last id.
FcRowsDiff diffFriendRows(const QSet<QString> &knownIds, const QString &userId, const QList<LocalFriendMessage> &rows) {
    FcRowsDiff diff;
    for (const LocalFriendMessage &row : rows) {
        if (knownIds.contains(row.id) || !friendMessageCounts(row.msgType)) continue;
        if (row.senderId != userId) diff.incomingIds << row.id;
        else if (row.userSeq == -1) diff.ownSendAppeared = true;
    }
    return diff;
}

FcChatScrollModel::FcChatScrollModel(LastReadLoader lastRead, QString userId, std::function<void()> markRead, QObject *parent)
    : QObject(parent), _lastRead(std::move(lastRead)), _userId(std::move(userId)), _markRead(std::move(markRead)) {}

FcChatScrollModel::~FcChatScrollModel() { _disposed = true; }

void FcChatScrollModel::dispose() { _disposed = true; }

void FcChatScrollModel::afterFrame(std::function<void()> step) {
    // Passing this as context drops the step when the model is destroyed; the check inside covers
    // a model that is disposed but still alive.
    QTimer::singleShot(frameMs, this, [this, step = std::move(step)] {
        if (!_disposed) step();
    });
}

void FcChatScrollModel::notify() {
    if (!_disposed) Q_EMIT changed();
}

void FcChatScrollModel::feed(const QList<LocalFriendMessage> &rows) {
    if (_disposed) return;
    if (_primed) {
        onRows(rows);
        return;
    }
    // Until priming ends the latest list replaces the one waiting, so prime counts from the newest
    // state.
    _pending = rows;
    if (_primingStarted) return;
    _primingStarted = true;
    launchGuarded(this, prime());
}

QCoro::Task<void> FcChatScrollModel::prime() {
    QPointer<FcChatScrollModel> self(this);
    const std::optional<QDateTime> lastRead = _lastRead ? co_await _lastRead() : std::nullopt;
    // The model may have been destroyed during the wait, so self has to be tested before any
    // member is read.
    if (!self || _disposed) co_return;
    const QList<LocalFriendMessage> rows = _pending.value_or(QList<LocalFriendMessage>());
    _pending.reset();
    _primed = true;
    for (const LocalFriendMessage &row : rows) _known.insert(row.id);
    _newestId = rows.isEmpty() ? QString() : rows.back().id;
    // With no last read time the epoch stands in, and the friend's countable messages after it are
    // all unread. A message created exactly at the last read time is not.
    const QDateTime since = lastRead.value_or(QDateTime::fromSecsSinceEpoch(0, Qt::UTC));
    for (const LocalFriendMessage &row : rows) {
        if (row.senderId == _userId || !friendMessageCounts(row.msgType) || !(row.createdAt > since)) continue;
        // Rows run from oldest to newest, so the first match is the oldest unread message.
        if (!_firstUnreadId) _firstUnreadId = row.id;
        ++_unreadCount;
    }
    notify();
    afterFrame([this] {
        evaluateUnreadCapsule();
        if (_markRead) _markRead();
    });
}

void FcChatScrollModel::evaluateUnreadCapsule() {
    // The capsule can turn on here and nowhere else, in the one step after priming; later calls
    // just hide it.
    if (!_firstUnreadId || !_attached) return;
    const bool show = !anchorPartlyVisible();
    if (show == _unreadCapsuleShown) return;
    _unreadCapsuleShown = show;
    notify();
}

void FcChatScrollModel::onRows(const QList<LocalFriendMessage> &rows) {
    // The comparison needs the ids of the previous list, so it must come before _known is
    // replaced.
    const FcRowsDiff diff = diffFriendRows(_known, _userId, rows);
    const QString newest = rows.isEmpty() ? QString() : rows.back().id;
    const bool newestChanged = newest != _newestId;
    _newestId = newest;
    QSet<QString> present;
    for (const LocalFriendMessage &row : rows) present.insert(row.id);
    _known = present;
    bool viewChanged = false;
    const qsizetype before = _frozen.size();
    // Held ids whose rows have gone are dropped, or frozenCount would still include them.
    _frozen.intersect(present);
    viewChanged = _frozen.size() != before;
    if (_firstUnreadId && !present.contains(*_firstUnreadId)) {
        _firstUnreadId.reset();
        _unreadCount = 0;
        _unreadCapsuleShown = false;
        viewChanged = true;
    }
    // An own send outranks arrivals in the same list: held rows are released, the new ones are not
    // held, and the view goes to the newest end.
    if (diff.ownSendAppeared) {
        if (!_frozen.isEmpty()) viewChanged = true;
        _frozen.clear();
        scrollToBottomSoon();
    } else if (!diff.incomingIds.isEmpty()) {
        if (!atBottom()) {
            for (const QString &id : diff.incomingIds) _frozen.insert(id);
            notify();
            return;
        }
        scrollToBottomSoon();
        if (_markRead) _markRead();
    } else if (newestChanged && atBottom()) {
        // Something else now ends the conversation (the user's message from another device, or
        // one this device's queue delivered): a view at the newest end stays there.
        scrollToBottomSoon();
    }
    if (viewChanged) notify();
}

QList<LocalFriendMessage> FcChatScrollModel::visible(const QList<LocalFriendMessage> &rows) const {
    if (_frozen.isEmpty()) return rows;
    QList<LocalFriendMessage> out;
    for (const LocalFriendMessage &row : rows)
        if (!_frozen.contains(row.id)) out << row;
    return out;
}

void FcChatScrollModel::scrollToBottomSoon() {
    afterFrame([this] {
        // Geometry is read when the step runs. With a viewport of 600 the limit is 900: an offset
        // of 1000 jumps, one of 500 is animated over 200 ms.
        if (!_attached || _offset <= 0.5) return;
        Q_EMIT scrollRequested(0, _offset > 1.5 * _viewport ? 0 : 200);
    });
}

void FcChatScrollModel::setOffset(qreal offset) {
    _offset = offset;
    if (_disposed || !_attached) return;
    bool viewChanged = false;
    // Stricter than atBottom: at offset 50 new arrivals already scroll in, but rows held earlier
    // stay hidden until the offset is 1 or less.
    if (!_frozen.isEmpty() && _offset <= 1.0) {
        _frozen.clear();
        if (_markRead) _markRead();
        viewChanged = true;
    }
    if (_unreadCapsuleShown && anchorPartlyVisible()) {
        _unreadCapsuleShown = false;
        viewChanged = true;
    }
    if (viewChanged) notify();
}

void FcChatScrollModel::setAnchorPartlyVisible(bool on) {
    _anchorVisible = on;
    if (_unreadCapsuleShown && anchorPartlyVisible()) {
        _unreadCapsuleShown = false;
        notify();
    }
}

void FcChatScrollModel::jumpToLatest() {
    // Release comes before the deferred scroll, so the view can lay out the returned rows first.
    if (!_frozen.isEmpty()) {
        _frozen.clear();
        notify();
    }
    scrollToBottomSoon();
    if (_markRead) _markRead();
}

void FcChatScrollModel::revealFirstUnread() { launchGuarded(this, revealFirstUnreadNow()); }

QCoro::Task<void> FcChatScrollModel::revealFirstUnreadNow() {
    if (_unreadCapsuleShown) {
        _unreadCapsuleShown = false;
        notify();
    }
    QPointer<FcChatScrollModel> self(this);
    // The list builds only the rows in view: climb by 90 % of a screen per frame until the
    // anchor row exists, at most 300 times.
    for (int i = 0; i < 300 && self && !_disposed && _attached; ++i) {
        if (_anchorBuilt) {
            Q_EMIT anchorRevealRequested();
            co_return;
        }
        if (_offset >= _maxExtent - 0.5) co_return;
        Q_EMIT scrollRequested(std::min(_offset + 0.9 * _viewport, _maxExtent), 0);
        // The pause lets the view build rows and report its new offset, extent and anchor before
        // the next round. With a viewport of 600 each round climbs 540, cut off at the maximum
        // extent.
        QTimer frame;
        frame.setSingleShot(true);
        frame.start(frameMs);
        co_await frame;
    }
}

}  // namespace tl
