/*
 * Carries friend messages and friendship rows between the backend and the local database, with an
 * outbox for writes that could not go out. Message sends and drains share one lane of numbered
 * tickets and so run one after another, while friendship pushes, pulls and withdrawals run outside
 * it. A pull stores a page first and moves that table's cursor afterwards. The collections of
 * sending, withdrawn and refused writes let a drain, a resend and a waiting send agree with each
 * other although each of them suspends at every database or backend call.
 */
#include "services/friend_chat/friend_chat_sync_service.h"

#include <QPointer>
#include <QScopeGuard>
#include <QUuid>

#include <qcoro/qcorosignal.h>

#include <algorithm>
#include <stdexcept>

#include "services/friend_chat/friend_chat_remote_data_source.h"
#include "services/sync/application/generic_sync_service.h"
#include "services/sync/local_database.h"
#include "utils/log.h"

namespace tl {
namespace {

QString failureText(const std::exception &e) { return QString::fromUtf8(e.what()); }

/// The time a deletion's remark says the conversation was cleared at, if it says so.
std::optional<QDateTime> conversationClearedAt(const Json &remark) {
    // Text that does not parse gives an invalid QDateTime, which is returned as none, so the
    // callers then clear or filter nothing.
    const QDateTime at = QDateTime::fromString(jsonString(remark, FriendChatSyncService::conversationClearedKey), Qt::ISODateWithMs);
    return at.isValid() ? std::optional<QDateTime>(at) : std::nullopt;
}

}  // namespace

// The database is held by a bare pointer and is not deleted here, so it has to outlive the work of
// this service; the remote source is shared.
FriendChatSyncService::FriendChatSyncService(QString userId, LocalDatabase *db, std::shared_ptr<FriendChatRemoteDataSource> remote,
                                             QObject *parent)
    : QObject(parent), _userId(std::move(userId)), _db(db), _remote(std::move(remote)) {}

FriendChatSyncService::~FriendChatSyncService() = default;

// Called after a suspension, because stop() may have run meanwhile. In a pull the exception
// becomes the failed result "signed out"; in a drain it skips the delete, so the write stays
// queued, and the liveness check then ends the loop.
void FriendChatSyncService::throwIfStopped() const {
    if (_stopped) throw std::runtime_error("signed out");
}

QCoro::Task<void> FriendChatSyncService::storeMessage(RemoteFriendMessageRow r) {
    auto row = LocalFriendMessagesCompanion::insert(r.id, r.senderId, r.receiverId, r.msgType, r.content, r.userSeq, r.createdAt);
    row.payload = fromStd(r.payload.dump());
    auto write = _db->upsertFriendMessage(std::move(row));
    co_await std::move(write);
}

QCoro::Task<void> FriendChatSyncService::storeFriendship(RemoteFriendshipRow r) {
    auto write = _db->upsertFriendshipFromSync(r.userId, r.friendId, r.status, r.alias, fromStd(r.remarkInfo.dump()), r.userSeq, r.mtime);
    co_await std::move(write);
    // The upsert may have suspended across a sign-out; this keeps the clearing below from starting
    // after it.
    throwIfStopped();
    // A deletion that cleared the conversation on one of the user's devices clears it here too
    // (while the deletion holds no message passes, so the whole conversation is the cleared one).
    if (r.status == QLatin1String("blocked") && conversationClearedAt(r.remarkInfo)) {
        auto clearing = _db->clearFriendConversation(r.friendId, _userId);
        co_await std::move(clearing);
    }
}

QCoro::Task<void> FriendChatSyncService::enterMessageLane() {
    // Both counters start at 0: the first caller draws ticket 0 and goes straight on, the second
    // draws 1 and waits until leaveMessageLane raises the served number to 1. The signal wakes all
    // waiters, and those whose number is not up wait again. Every entry needs exactly one leave,
    // or the later tickets never get their turn.
    const qint64 ticket = _laneTickets++;
    QPointer<FriendChatSyncService> self(this);
    while (self && _laneServing != ticket) co_await qCoro(this, &FriendChatSyncService::messageLaneMoved);
}

void FriendChatSyncService::leaveMessageLane() {
    // The number rises at once although the signal comes later: a caller that arrives in between
    // and draws the number now served enters without waiting.
    ++_laneServing;
    // Handed over from the event loop: the next writer never runs inside the frame that ends.
    QMetaObject::invokeMethod(this, [this] { Q_EMIT messageLaneMoved(); }, Qt::QueuedConnection);
}

QCoro::Task<FriendChatPushResult> FriendChatSyncService::pushMessageInsert(QString content, QString msgType, Json payload,
                                                                           QString receiverId, std::optional<QString> localId) {
    // The id is chosen here, before the first try, and kept by a queued resend: a send whose
    // answer was lost and that is sent again stays one message.
    const QString id = localId.value_or(QUuid::createUuid().toString(QUuid::WithoutBraces));
    QPointer<FriendChatSyncService> self(this);
    co_await enterMessageLane();
    // Gives up the turn on every way out, by return or by exception. It goes through the QPointer
    // because the service may be destroyed while this coroutine is suspended.
    const auto leave = qScopeGuard([self] {
        if (self) self->leaveMessageLane();
    });
    auto reading = _db->readPendingForKinds(_userId, {OutboxKind::friendMessageInsert});
    // Any message still in the outbox forces this one behind it. If A was queued after a lost
    // connection and B is sent now, B skips the direct insert, since it would otherwise reach the
    // backend before A.
    const bool earlierQueued = !(co_await std::move(reading)).isEmpty();
    if (!earlierQueued) {
        try {
            auto insert = _remote->insertMessage(id, content, msgType, payload, receiverId, _userId);
            RemoteFriendMessageRow row = co_await std::move(insert);
            auto store = storeMessage(std::move(row));
            co_await std::move(store);
            co_return FriendChatPushResult::uploaded;
        } catch (const std::exception &e) {
            // Refused for good (the two are not friends, the message is too large): sent again
            // later it would only be refused again, so the send fails now.
            if (!isTransientPushError(e)) throw;
            logLine(QStringLiteral("[friend_chat] message queued: ") + failureText(e));
        }
    }
    auto queue = _db->enqueue(friendMessageInsertOp(_userId, receiverId, msgType, content, fromStd(payload.dump()), id,
                                                    QDateTime::currentDateTimeUtc()));
    co_await std::move(queue);
    // With nothing queued earlier, the direct try has just failed for a passing reason, so the
    // message is left to a later drain and not tried again at once.
    if (!earlierQueued) co_return FriendChatPushResult::queued;
    // Behind earlier messages: the queue goes now, in order, this one last.
    _refusedQueued.insert(id, nullptr);
    // drainPending would draw a new ticket and wait for this very send to leave the lane, so the
    // drain runs directly under the turn already held. The null entry made above marks the id as
    // awaited: the drain fills in a refusal only where an entry exists.
    auto draining = drainInLane();
    co_await std::move(draining);
    if (!self) co_return FriendChatPushResult::queued;
    // take() removes the entry whatever the outcome; a null pointer means that the drain recorded
    // no refusal.
    if (const std::exception_ptr refusal = _refusedQueued.take(id)) std::rethrow_exception(refusal);
    // Without a refusal the outbox tells the outcome. The write is still there when it, or a
    // message before it, failed for now; an id no longer listed counts as uploaded.
    auto current = _db->readPendingForKinds(_userId, {OutboxKind::friendMessageInsert});
    const QList<PendingOp> left = co_await std::move(current);
    const bool waits = std::any_of(left.begin(), left.end(), [&id](const PendingOp &op) {
        return jsonString(jsonObjectOrEmpty(op.payloadJson), "message_id") == id;
    });
    co_return waits ? FriendChatPushResult::queued : FriendChatPushResult::uploaded;
}

QCoro::Task<FriendChatPushResult> FriendChatSyncService::pushFriendshipUpsert(QString friendId, QString status,
                                                                              std::optional<QString> alias,
                                                                              std::optional<Json> remarkInfo) {
    // Any failure in this block, a refusal included, leads to the queue. Telling a passing failure
    // from a final one is left to the drain, which drops a write that is refused for good.
    try {
        auto upsert = _remote->upsertFriendship(alias, friendId, remarkInfo, status, _userId);
        RemoteFriendshipRow row = co_await std::move(upsert);
        auto store = storeFriendship(std::move(row));
        co_await std::move(store);
        co_return FriendChatPushResult::uploaded;
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[friend_chat] friendship change queued: ") + failureText(e));
    }
    // A missing alias is written as null, while a missing remark leaves its key out. The staleness
    // check relies on that: it compares remarks only when the key is present.
    Json payload{{"status", toStd(status)}, {"alias", alias ? Json(toStd(*alias)) : Json()}};
    if (remarkInfo) payload["remark_info"] = *remarkInfo;
    auto queue = _db->enqueue(PendingOpsCompanion::insert(_userId, OutboxKind::friendshipUpsert, friendId, fromStd(payload.dump()),
                                                          QDateTime::currentDateTimeUtc()),
                              true);
    co_await std::move(queue);
    co_return FriendChatPushResult::queued;
}

// Friendships come before messages because both message filters read the stored friendship rows. A
// failure returns zero counts, but the pages stored so far and their cursors remain, so the next
// pull goes on from there.
QCoro::Task<FriendChatPullResult> FriendChatSyncService::pull() {
    int friendships = 0, messages = 0;
    try {
        for (;;) {
            auto cursorRead = _db->readCursor(_userId, friendshipsCursor);
            const qint64 cursor = co_await std::move(cursorRead);
            throwIfStopped();
            auto fetch = _remote->pullFriendshipsSince(cursor, FriendChatRemoteDataSource::pageSize, _userId);
            const QList<RemoteFriendshipRow> page = co_await std::move(fetch);
            throwIfStopped();
            if (page.isEmpty()) break;
            for (const RemoteFriendshipRow &row : page) {
                auto store = storeFriendship(row);
                co_await std::move(store);
                throwIfStopped();
            }
            // Written only once every row of the page is stored. A failure halfway leaves the old
            // cursor, and the next pull fetches the whole page again instead of skipping the rest
            // of it.
            auto cursorWrite = _db->writeCursor(_userId, friendshipsCursor, page.back().userSeq);
            co_await std::move(cursorWrite);
            throwIfStopped();
            friendships += int(page.size());
            // A page the backend cut at its byte bound holds fewer rows than asked for and is
            // not the last: only an empty page (or one that does not move the cursor) ends.
            if (page.back().userSeq <= cursor) break;
        }
        // Part of the same try: when this step fails, the pull ends before it asks for any message
        // page.
        auto dropping = dropFriendsGoneFromBackend();
        co_await std::move(dropping);
        for (;;) {
            auto cursorRead = _db->readCursor(_userId, messagesCursor);
            const qint64 cursor = co_await std::move(cursorRead);
            throwIfStopped();
            auto fetch = _remote->pullMessagesSince(cursor, FriendChatRemoteDataSource::pageSize, _userId);
            const QList<RemoteFriendMessageRow> page = co_await std::move(fetch);
            throwIfStopped();
            if (page.isEmpty()) break;
            auto blocking = blockedSenders(page);
            const QSet<QString> blocked = co_await std::move(blocking);
            throwIfStopped();
            QList<LocalFriendMessagesCompanion> rows;
            auto clearing = clearedConversations(page);
            const QHash<QString, QDateTime> cleared = co_await std::move(clearing);
            throwIfStopped();
            for (const RemoteFriendMessageRow &r : page) {
                // A skipped row is still covered by the cursor written below, so it is not fetched
                // again once the sender is no longer blocked.
                if (blocked.contains(r.senderId)) continue;
                // A message from the very moment of the clearing counts as cleared: with a
                // clearing at 12:00:00, one created at 12:00:00 is left out and one created at
                // 12:00:01 is stored.
                if (const auto at = cleared.constFind(r.receiverId); at != cleared.constEnd() && r.createdAt <= *at) continue;
                auto row = LocalFriendMessagesCompanion::insert(r.id, r.senderId, r.receiverId, r.msgType, r.content, r.userSeq,
                                                                r.createdAt);
                row.payload = fromStd(r.payload.dump());
                rows << row;
            }
            auto store = _db->insertOrReplaceFriendMessages(std::move(rows));
            co_await std::move(store);
            throwIfStopped();
            auto cursorWrite = _db->writeCursor(_userId, messagesCursor, page.back().userSeq);
            co_await std::move(cursorWrite);
            throwIfStopped();
            // Counts the rows fetched, not the rows stored: a page of 50 with 3 filtered out adds
            // 50.
            messages += int(page.size());
            // With the cursor at 40, a page ending at 55 moves it to 55 and the loop asks again. A
            // page ending at 40 or lower would bring the same request forever, so it ends the
            // loop.
            if (page.back().userSeq <= cursor) break;
        }
    } catch (const std::exception &e) {
        co_return FriendChatPullResult::failed(failureText(e));
    }
    co_return FriendChatPullResult::ok(friendships, messages);
}

QCoro::Task<void> FriendChatSyncService::dropFriendsGoneFromBackend() {
    auto listing = _remote->friendIdsOf(_userId);
    const std::optional<QSet<QString>> held = co_await std::move(listing);
    throwIfStopped();
    // No set is not the same as an empty set: without one nothing is touched, while an empty one
    // makes every local friend a candidate for dropping.
    if (!held) co_return;
    auto reading = _db->listFriendships(_userId);
    const QList<LocalFriendship> local = co_await std::move(reading);
    auto queuedReading = _db->readPendingForKinds(_userId, {OutboxKind::friendshipUpsert});
    QSet<QString> waiting;  // changes not sent yet: their rows are not on the backend yet
    for (const PendingOp &op : co_await std::move(queuedReading)) waiting.insert(op.rowId);
    throwIfStopped();
    for (const LocalFriendship &f : local) {
        // Each of these three conditions alone keeps the contact. A row with userSeq 12 that is
        // missing from the backend's set is dropped, unless a friendship change for that friend
        // still waits in the outbox.
        if (f.userSeq <= 0 || held->contains(f.friendId) || waiting.contains(f.friendId)) continue;
        logLine(QStringLiteral("[friend_chat] the account of friend %1 is gone: the contact and its conversation leave").arg(f.friendId));
        auto drop = _db->dropFriend(f.friendId, _userId);
        co_await std::move(drop);
        throwIfStopped();
    }
}

QCoro::Task<QSet<QString>> FriendChatSyncService::blockedSenders(QList<RemoteFriendMessageRow> page) {
    // Senders are gathered in a set first, so a page with many messages from one friend costs a
    // single friendship lookup. The user's own messages are never judged here.
    QSet<QString> senders, blocked;
    for (const RemoteFriendMessageRow &r : page)
        if (r.senderId != _userId) senders.insert(r.senderId);
    if (senders.isEmpty()) co_return blocked;
    // The user's latest word on a friend: a change still in the queue, else the stored row.
    auto reading = _db->readPendingForKinds(_userId, {OutboxKind::friendshipUpsert});
    const QList<PendingOp> queued = co_await std::move(reading);
    QHash<QString, QString> queuedStatus;
    // Several queued changes for one friend overwrite each other in the map, so the last one read
    // decides.
    for (const PendingOp &op : queued) queuedStatus.insert(op.rowId, jsonString(jsonObjectOrEmpty(op.payloadJson), "status"));
    for (const QString &sender : std::as_const(senders)) {
        QString status = queuedStatus.value(sender);
        // Presence in the map decides, not the text of the status. A queued change away from
        // "blocked" therefore outranks a stored row that still says "blocked". A sender with
        // neither a queued change nor a row is not blocked.
        if (!queuedStatus.contains(sender)) {
            auto read = _db->getFriendship(sender, _userId);
            const std::optional<LocalFriendship> row = co_await std::move(read);
            if (row) status = row->status;
        }
        if (status == QLatin1String("blocked")) blocked.insert(sender);
    }
    co_return blocked;
}

QCoro::Task<QHash<QString, QDateTime>> FriendChatSyncService::clearedConversations(QList<RemoteFriendMessageRow> page) {
    // The user's own messages pass blockedSenders untouched, so without this second filter a pull
    // could bring back the user's half of a conversation that was already cleared.
    QSet<QString> receivers;
    for (const RemoteFriendMessageRow &r : page)
        if (r.senderId == _userId) receivers.insert(r.receiverId);
    QHash<QString, QDateTime> cleared;
    for (const QString &receiver : std::as_const(receivers)) {
        auto read = _db->getFriendship(receiver, _userId);
        const std::optional<LocalFriendship> row = co_await std::move(read);
        // The time of the clearing counts only while the row says "blocked"; under any other
        // status an old remark filters nothing.
        if (!row || row->status != QLatin1String("blocked")) continue;
        if (const auto at = conversationClearedAt(jsonObjectOrEmpty(row->remarkInfo))) cleared.insert(receiver, *at);
    }
    co_return cleared;
}

QCoro::Task<bool> FriendChatSyncService::_isStaleFriendshipOp(QString friendId, Json payload) {
    auto read = _db->getFriendship(friendId, _userId);
    const std::optional<LocalFriendship> row = co_await std::move(read);
    // Without a local row nothing shows the change yet, so it has to be sent.
    if (!row) co_return false;
    // The row already shows the change: sending it again would only move the row's mtime (and,
    // for a request, announce it to the friend once more).
    const Json alias = payload.value("alias", Json());
    const QString opAlias = alias.is_string() ? fromStd(alias.get<std::string>()) : QString();
    // A null alias and a row without one both compare as empty text, so they match. A queued
    // "blocked" without an alias is stale against a "blocked" row without one, but not against a
    // row that has an alias.
    if (row->status != jsonString(payload, "status") || row->alias.value_or(QString()) != opAlias) co_return false;
    // A payload without the key says nothing about the remark and is judged by status and alias
    // alone.
    if (payload.contains("remark_info") && jsonObjectOrEmpty(row->remarkInfo) != payload["remark_info"]) co_return false;
    co_return true;
}

bool isExpiredCallSignal(const PendingOp &op, const Json &payload, const QDateTime &nowUtc) {
    // The limit itself still passes: a signal queued at 12:00:00 is sent at 12:01:00 and expired
    // at 12:01:01. A write without a valid queue time never expires.
    return op.kind == OutboxKind::friendMessageInsert && jsonString(payload, "msg_type") == QLatin1String("rtc_call") &&
           op.queuedAt.isValid() && op.queuedAt.secsTo(nowUtc) > FriendChatSyncService::kCallSignalLifetimeSeconds;
}

QCoro::Task<int> FriendChatSyncService::drainPending() {
    QPointer<FriendChatSyncService> self(this);
    co_await enterMessageLane();
    const auto leave = qScopeGuard([self] {
        if (self) self->leaveMessageLane();
    });
    // The lane is held until the inner drain has finished, because the guard is destroyed only
    // after the awaited result is in. No direct message send can slip between two queued ones.
    auto draining = drainInLane();
    co_return co_await std::move(draining);
}

QCoro::Task<int> FriendChatSyncService::drainInLane() {
    auto reading = _db->readPendingForKinds(_userId, {OutboxKind::friendshipUpsert, OutboxKind::friendMessageInsert});
    // This list is the plan for the whole pass; a write queued after this read waits for the next
    // drain.
    const QList<PendingOp> ops = co_await std::move(reading);
    QPointer<FriendChatSyncService> self(this);
    // The pointer is tested before the flag, since the service may be gone after any suspension.
    // Returning early leaves the remaining writes in the outbox.
    const auto live = [&self] { return self && !self->_stopped; };
    int handled = 0;
    bool messagesHeld = false;  // a message failed: the later ones wait behind it
    for (const PendingOp &op : ops) {
        if (!live()) co_return handled;
        // Only messages are held back. With message A, a friendship change and message B queued,
        // and A failing for now, the friendship change still goes out and B stays.
        if (messagesHeld && op.kind == OutboxKind::friendMessageInsert) continue;
        // A resend may have withdrawn the write since the queue was read.
        auto current = _db->readPendingForKinds(_userId, {op.kind});
        const QList<PendingOp> queued = co_await std::move(current);
        if (!live()) co_return handled;
        // The set covers a withdrawal whose delete has not landed yet, the fresh read covers rows
        // already deleted.
        if (_withdrawn.contains(op.id) || std::none_of(queued.begin(), queued.end(), [&op](const PendingOp &q) { return q.id == op.id; }))
            continue;
        // Nothing suspends between the check above and this mark, so a withdrawal either came
        // first and was seen, or finds the id here and answers beingSent.
        _sending.insert(op.id);
        // Empty means handled, true means failed for now, false means refused for good. The
        // handler below only records the outcome, because C++ does not allow co_await inside a
        // catch block.
        std::optional<bool> transient;  // set when the write failed
        QString failure;
        std::exception_ptr refusal;
        try {
            const Json payload = jsonObjectOrEmpty(op.payloadJson);
            if (op.kind == OutboxKind::friendshipUpsert) {
                auto stale = _isStaleFriendshipOp(op.rowId, payload);
                // A stale change skips the send but still reaches the delete below, so it leaves
                // the queue and counts as handled.
                if (!co_await std::move(stale)) {
                    throwIfStopped();
                    // Null stands for "not given" in both values and is passed on as no value. A
                    // missing status makes at() throw, which takes the failure path below.
                    const Json alias = payload.value("alias", Json());
                    const Json remark = payload.value("remark_info", Json());
                    auto upsert = _remote->upsertFriendship(alias.is_string() ? std::optional<QString>(fromStd(alias.get<std::string>()))
                                                                              : std::nullopt,
                                                            op.rowId, remark.is_object() ? std::optional<Json>(remark) : std::nullopt,
                                                            fromStd(payload.at("status").get<std::string>()), _userId);
                    RemoteFriendshipRow row = co_await std::move(upsert);
                    auto store = storeFriendship(std::move(row));
                    co_await std::move(store);
                }
            } else if (isExpiredCallSignal(op, payload, QDateTime::currentDateTimeUtc())) {
                // The call it belonged to is long over: delivered now it would ring the friend for nothing.
                logLine(QStringLiteral("[friend_chat] queued call signal %1 expired, dropped").arg(op.id));
            } else {
                const Json inner = payload.value("payload", Json());
                QString id = jsonString(payload, "message_id");
                if (id.isEmpty()) id = QUuid::createUuid().toString(QUuid::WithoutBraces);
                auto insert = _remote->insertMessage(id, jsonString(payload, "content"), fromStd(payload.at("msg_type").get<std::string>()),
                                                     inner.is_object() ? inner : Json::object(), op.rowId, _userId);
                RemoteFriendMessageRow row = co_await std::move(insert);
                // Stored under the id of the row that stood for it, which it replaces.
                auto store = storeMessage(std::move(row));
                co_await std::move(store);
            }
            // A sign-out during the send stops before the delete. The write then stays in the
            // outbox, and a later drain takes it up again.
            throwIfStopped();
            auto done = _db->deletePending(op.id);
            co_await std::move(done);
            ++handled;
        } catch (const std::exception &e) {
            transient = isTransientPushError(e);
            failure = failureText(e);
            refusal = std::current_exception();
        }
        if (!live()) co_return handled;
        if (transient && *transient) {
            logLine(QStringLiteral("[friend_chat] queued write %1 failed again: %2").arg(op.id).arg(failure));
            // The write keeps its place in the outbox. Setting the flag below makes the later
            // messages of this pass wait, so they cannot overtake it.
            auto bump = _db->bumpAttempts(op.id);
            co_await std::move(bump);
            if (op.kind == OutboxKind::friendMessageInsert) messagesHeld = true;
        } else if (transient) {
            // Refused for good: sending it again can only be refused again.
            logLine(QStringLiteral("[friend_chat] queued write %1 refused, dropped: %2").arg(op.id).arg(failure));
            // Only a send waiting in pushMessageInsert has an entry here, and it rethrows this
            // refusal once the drain returns. For any other write the refusal ends with the log
            // line.
            if (const auto waiting = _refusedQueued.find(jsonString(jsonObjectOrEmpty(op.payloadJson), "message_id"));
                waiting != _refusedQueued.end())
                *waiting = refusal;
            // A refused message does not hold back the ones after it: once out of the queue it can
            // no longer arrive behind them.
            auto drop = _db->deletePending(op.id);
            co_await std::move(drop);
            ++handled;
        }
        // Unmarked only after the outbox was updated, so a resend cannot withdraw the write while
        // its outcome is still being recorded.
        if (self) _sending.remove(op.id);
    }
    co_return handled;
}

QCoro::Task<FriendChatSyncService::Withdrawal> FriendChatSyncService::withdrawQueuedMessage(QString localId) {
    // Does not enter the lane, so a resend gets its answer even while a long drain holds it.
    auto reading = _db->readPendingForKinds(_userId, {OutboxKind::friendMessageInsert});
    const QList<PendingOp> ops = co_await std::move(reading);
    for (const PendingOp &op : ops) {
        if (jsonString(jsonObjectOrEmpty(op.payloadJson), "message_id") != localId) continue;
        // No suspension lies between this check and the mark below, so a drain cannot start on the
        // write in between.
        if (_sending.contains(op.id)) co_return Withdrawal::beingSent;
        _withdrawn.insert(op.id);  // before the delete lands: a drain must not pick it up meanwhile
        auto drop = _db->deletePending(op.id);
        co_await std::move(drop);
        co_return Withdrawal::withdrawn;
    }
    // Covers a message that was never queued as well as one whose write has already left the
    // outbox.
    co_return Withdrawal::notQueued;
}

QCoro::Task<QList<RemoteUserRow>> FriendChatSyncService::searchUsers(QString query) {
    const QString wanted = query.trimmed();
    auto search = _remote->searchUsers(wanted);
    QList<RemoteUserRow> rows = co_await std::move(search);
    // compare() gives 0 for equal text, so everything else is removed: a search for " sky " keeps
    // "Sky" and drops "skyline".
    rows.removeIf([&](const RemoteUserRow &r) { return r.username.compare(wanted, Qt::CaseInsensitive) != 0; });
    co_return rows;
}

}  // namespace tl
