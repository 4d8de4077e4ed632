#pragma once
// The two moves every sync service makes with the outbox (pending_ops): send a change now or
// queue it when sending fails, and later send the queued changes one by one.
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>

#include <qcoro/qcorotask.h>

#include "services/sync/local_database_rows.h"

namespace tl {

class LocalDatabase;

using OutboxStep = std::function<QCoro::Task<void>()>;
using OutboxFailure = std::function<void(const std::exception &)>;

/// Runs `send`; when it throws, tells `onFailure` and runs `queue`. Whether it was sent.
QCoro::Task<bool> sendOrQueue(OutboxStep send, OutboxStep queue, OutboxFailure onFailure = {});

/// Sends the queued operations of `kinds` in queueing order through `send` (which throws on
/// failure). A sent operation leaves the queue; a failed one stays with its attempts counted.
/// `onFailure` hears of each failure (a null operation: the queue could not be read). Answers
/// how many were sent.
using OutboxSend = std::function<QCoro::Task<void>(PendingOp op)>;
using OutboxDrainFailure = std::function<void(const PendingOp *op, const std::exception &)>;
QCoro::Task<int> drainOutbox(LocalDatabase *db, QString userId, QStringList kinds, OutboxSend send,
                             OutboxDrainFailure onFailure = {});

}  // namespace tl
