/*
 * Runs a keychain job against a limit timer, checking every 20 ms whether its finished signal has
 * set the flag, and returns the job's error code or nullopt.
 */
#include "utils/keychain_job.h"

#include <QTimer>

#include <memory>

#include <qcoro/qcorosignal.h>

namespace tl {

QCoro::Task<std::optional<QKeychain::Error>> runKeychainJob(QKeychain::Job *job, int limitMs, QString *errorString) {
    job->setAutoDelete(false);
    std::unique_ptr<QKeychain::Job> owned(job);
    QTimer limit;
    limit.setSingleShot(true);
    bool finished = false;
    // The lambda writes to a local of this coroutine, so the connection must be cut before an
    // early return.
    QObject::connect(job, &QKeychain::Job::finished, job, [&finished] { finished = true; });
    limit.start(limitMs);
    job->start();
    while (!finished && limit.isActive()) {
        QTimer tick;
        tick.setSingleShot(true);
        tick.start(20);
        co_await qCoro(&tick, &QTimer::timeout);
    }
    if (!finished) {
        *errorString = QStringLiteral("no answer within %1 ms").arg(limitMs);
        job->disconnect();  // whatever it answers later reaches nobody
        // The job may still be running, so its deletion is left to the event loop.
        owned.release()->deleteLater();
        co_return std::nullopt;
    }
    *errorString = job->errorString();
    co_return job->error();
}

}  // namespace tl
