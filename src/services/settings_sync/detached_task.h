#pragma once
// Starting asynchronous work without waiting for it: the work runs to its end on the event
// loop, and a failure is written as a debug line under the given tag instead of escaping.
#include <QString>

#include <qcoro/qcorotask.h>

namespace tl {

void startDetached(QCoro::Task<void> task, const QString &tag);
/// A task that is already complete.
QCoro::Task<void> completedTask();

}  // namespace tl
