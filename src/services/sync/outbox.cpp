/*
 * Both coroutines turn a failed send into a callback and a result instead of an exception. Errors
 * from queueing a change or counting an attempt still reach the caller.
 */
#include "services/sync/outbox.h"

#include "services/sync/local_database.h"

namespace tl {

QCoro::Task<bool> sendOrQueue(OutboxStep send, OutboxStep queue, OutboxFailure onFailure) {
    // C++ forbids co_await inside a catch handler, so the failure is only noted there and the
    // queueing runs afterwards.
    bool sent = true;
    try {
        auto sending = send();
        co_await std::move(sending);
    } catch (const std::exception &e) {
        if (onFailure) onFailure(e);
        sent = false;
    }
    if (!sent) {
        auto queueing = queue();
        co_await std::move(queueing);
    }
    co_return sent;
}

QCoro::Task<int> drainOutbox(LocalDatabase *db, QString userId, QStringList kinds, OutboxSend send,
                             OutboxDrainFailure onFailure) {
    QList<PendingOp> ops;
    try {
        auto reading = db->readPendingForKinds(userId, kinds);
        ops = co_await std::move(reading);
    } catch (const std::exception &e) {
        if (onFailure) onFailure(nullptr, e);
        co_return 0;
    }
    int count = 0;
    for (const PendingOp &op : ops) {
        bool sent = false;
        try {
            auto sending = send(op);
            co_await std::move(sending);
            // Removal shares the try with sending: if it throws, the operation counts as failed
            // and may be sent again, so `send` must tolerate repeats.
            auto removing = db->deletePending(op.id);
            co_await std::move(removing);
            sent = true;
        } catch (const std::exception &e) {
            if (onFailure) onFailure(&op, e);
        }
        // A failure does not stop the loop: with three operations and the second failing, the
        // answer is 2.
        if (sent) {
            ++count;
        } else {
            auto bumping = db->bumpAttempts(op.id);
            co_await std::move(bumping);
        }
    }
    co_return count;
}

}  // namespace tl
