/*
 * Wraps the given task in a second coroutine that owns it and catches what it throws, because once
 * the handle is dropped nobody is left to receive the exception.
 */
#include "services/settings_sync/detached_task.h"

#include <exception>

#include "utils/log.h"

namespace tl {
namespace {
// Both parameters are taken by value so that they live in the coroutine frame; a reference to
// `tag` could dangle once startDetached has returned.
QCoro::Task<void> guarded(QCoro::Task<void> task, QString tag) {
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        logLine(tag + QStringLiteral(" background work failed: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        logLine(tag + QStringLiteral(" background work failed"));
    }
}
}  // namespace

void startDetached(QCoro::Task<void> task, const QString &tag) { guarded(std::move(task), tag); }

QCoro::Task<void> completedTask() { co_return; }

}  // namespace tl
