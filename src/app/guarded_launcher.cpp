/*
 * Awaits a task in a coroutine of its own, catches whatever it throws and passes the message to
 * the callback, or to the log when there is none.
 */
#include "app/guarded_launcher.h"

#include "utils/log.h"

namespace tl {
namespace {
QCoro::Task<void> run(QPointer<QObject> owner, bool hadOwner, QCoro::Task<void> task,
                      std::function<void(const QString &)> onError) {
    QString error;
    try {
        co_await std::move(task);
        co_return;
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    // A null pointer can mean two things here: a destroyed owner silences the report, while a call
    // made without an owner still reports.
    if (hadOwner && !owner) co_return;
    if (onError) onError(error);
    else logLine(QStringLiteral("[ui] task failed: ") + error);
}
}  // namespace

void launchGuarded(QObject *owner, QCoro::Task<void> task, std::function<void(const QString &)> onError) {
    run(QPointer<QObject>(owner), owner != nullptr, std::move(task), std::move(onError));
}

}  // namespace tl
