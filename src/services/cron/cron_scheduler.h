#pragma once
// Fires scheduled prompts: a 30-second tick sends each due prompt through the fire action, and
// the first start loads the durable tasks and reports (never runs) the one-shot ones missed
// while the application was not running.
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/cron/cron_store.h"

namespace tl {

class CronScheduler : public QObject {
    Q_OBJECT
public:
    /// The prompt and the conversation that scheduled it ("" when none is known).
    using FireAction = std::function<QCoro::Task<void>(QString prompt, QString conversationId)>;
    using Clock = std::function<qint64()>;

    static constexpr int kTickMs = 30000;
    static constexpr qint64 kRecurringMaxAgeMs = 604800000;

    CronScheduler(CronStorePtr store, FireAction fire, Clock clock = {}, QObject *parent = nullptr);
    ~CronScheduler() override;

    /// Starts the periodic tick and the load; a second start does nothing.
    void start();
    void stop();
    bool isRunning() const { return _timer != nullptr; }
    /// The load and missed scan, started once.
    QCoro::Task<void> ensureLoaded();
    /// One tick (the timer's work); returns at once while another tick runs.
    QCoro::Task<void> tick();

    const CronStorePtr &store() const { return _store; }

    static std::vector<CronTask> findMissedTasks(const std::vector<CronTask> &tasks, qint64 now);
    static QString buildMissedTaskNotification(const std::vector<CronTask> &tasks);

private:
    QCoro::Task<void> loadAndScanMissed();
    QCoro::Task<void> doTick();

    CronStorePtr _store;
    FireAction _fire;
    Clock _clock;
    QTimer *_timer = nullptr;
    bool _ticking = false;
    bool _loadBegun = false;
    bool _loadDone = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

/// The user's store ("" gives a memory-only store), built on first use; `cronRoot` overrides
/// the user's cron folder (tests).
CronStorePtr cronStoreFor(const QString &userId, const QString &cronRoot = {});
/// The user's scheduler, once `startCronScheduler` built it.
CronScheduler *cronSchedulerFor(const QString &userId);
/// Builds (once) and starts the user's scheduler over its store.
CronScheduler *startCronScheduler(const QString &userId, CronScheduler::FireAction fire);
/// Stops and forgets the user's scheduler and store (sign-out).
void disposeCronFor(const QString &userId);

}  // namespace tl
