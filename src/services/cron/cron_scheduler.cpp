/*
 * Keeps a cron store and a scheduler for each user and sends due prompts through a fire action
 * given by the caller. Starting a scheduler sets up a repeating tick that compares each task's
 * next run with the clock, and beside it a single load that reports missed one-shot tasks. The
 * coroutines share ownership of the _alive flag, so after a wait they can learn that the scheduler
 * is gone without touching its members. The functions at the end manage the map that owns
 * everything per user.
 */
#include "services/cron/cron_scheduler.h"

#include <QDateTime>
#include <QHash>
#include <QPointer>

#include <qcoro/qcorotimer.h>

#include "utils/cron.h"
#include "utils/log.h"

namespace tl {

CronScheduler::CronScheduler(CronStorePtr store, FireAction fire, Clock clock, QObject *parent)
    : QObject(parent), _store(std::move(store)), _fire(std::move(fire)), _clock(std::move(clock)) {
    // An empty std::function tests false, so leaving the clock argument out selects the system
    // time.
    if (!_clock) _clock = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

CronScheduler::~CronScheduler() {
    *_alive = false;
    // The flag is cleared before this, so a coroutine resumed later sees false in its own copy of
    // the pointer.
    stop();
}

void CronScheduler::start() {
    if (_timer) return;
    _timer = new QTimer(this);
    _timer->setInterval(kTickMs);
    // tick() itself turns overlapping runs away, so the timer can keep its fixed pace.
    connect(_timer, &QTimer::timeout, this, [this] { QCoro::connect(tick(), this, [] {}); });
    _timer->start();
    // Not awaited: start() returns while the load may still be going. After a stop and a new start
    // it does not load again.
    QCoro::connect(ensureLoaded(), this, [] {});
}

void CronScheduler::stop() {
    if (!_timer) return;
    _timer->stop();
    // Deferred deletion, since stop() may be reached from code running under this timer's own
    // signal. A tick already under way is not cancelled by it.
    _timer->deleteLater();
    _timer = nullptr;
}

QCoro::Task<void> CronScheduler::ensureLoaded() {
    if (_loadBegun) {
        // The one load: later callers wait until it has finished.
        auto alive = _alive;
        // `*alive` must come first, because _loadDone is a member and may be read only while the
        // scheduler exists.
        while (*alive && !_loadDone) {
            QTimer wait;
            wait.setSingleShot(true);
            wait.start(10);
            co_await wait;
        }
        co_return;
    }
    // Set before the first suspension, so a second caller arriving during the load waits instead
    // of loading again.
    _loadBegun = true;
    auto alive = _alive;
    auto load = loadAndScanMissed();
    co_await load;
    if (*alive) _loadDone = true;
}

std::vector<CronTask> CronScheduler::findMissedTasks(const std::vector<CronTask> &tasks, qint64 now) {
    std::vector<CronTask> out;
    for (const auto &task : tasks) {
        // Counts from creation, so this is the task's first run. Created at 09:10 for "0 10 * * *"
        // and checked at 12:00, it was due at 10:00 and is missed.
        const auto next = nextCronRunMs(task.cron, task.createdAt);
        if (next && *next < now) out.push_back(task);
    }
    return out;
}

QString CronScheduler::buildMissedTaskNotification(const std::vector<CronTask> &tasks) {
    const bool one = tasks.size() == 1;
    QString text = one ? QStringLiteral("The following one-shot scheduled task was missed while the app was not running. "
                                        "It has already been removed from the schedule.\n\n")
                       : QStringLiteral("The following one-shot scheduled tasks were missed while the app was not running. "
                                        "They have already been removed from the schedule.\n\n");
    text += one ? QStringLiteral("Do NOT execute this prompt yet. First use the AskUserChoice tool to ask whether to run it now. "
                                 "Only execute if the user confirms.")
                : QStringLiteral("Do NOT execute these prompts yet. First use the AskUserChoice tool to ask whether to run each "
                                 "one now. Only execute if the user confirms.");
    text += QStringLiteral("\n\n");
    QStringList blocks;
    for (const auto &task : tasks) {
        const QString created = QDateTime::fromMSecsSinceEpoch(task.createdAt).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
        // All three values go into one arg() call, so a "%1" inside a prompt is left as it is;
        // chained calls would replace it.
        blocks << QStringLiteral("[%1, created %2]\n```\n%3\n```").arg(cronToHuman(task.cron), created, task.prompt);
    }
    return text + blocks.join(QStringLiteral("\n\n"));
}

QCoro::Task<void> CronScheduler::loadAndScanMissed() {
    auto alive = _alive;
    try {
        auto load = _store->load();
        co_await load;
    } catch (const std::exception &error) {
        logLine(QStringLiteral("[cron] load failed: %1").arg(QString::fromUtf8(error.what())));
    }
    if (!*alive) co_return;
    const qint64 now = _clock();
    std::vector<CronTask> candidates;
    // Recurring tasks are left to the tick, and tasks that are not durable never come from the
    // file.
    for (const auto &task : _store->list())
        if (!task.recurring && task.durable) candidates.push_back(task);
    const std::vector<CronTask> missed = findMissedTasks(candidates, now);
    if (missed.empty()) co_return;
    // Removed before the report, whose text says so. A failed write is ignored, as the store drops
    // the task from memory before writing.
    for (const auto &task : missed) {
        try {
            auto removal = _store->remove(task.id);
            co_await removal;
        } catch (const std::exception &) {
        }
    }
    if (!*alive) co_return;
    const QString notice = buildMissedTaskNotification(missed);
    // Missed tasks of one conversation are reported there; a mix goes to the current one.
    QString conversation = missed.front().conversationId;
    // Two tasks of conversation A keep A; one of A and one of B clear it.
    for (const auto &task : missed)
        if (task.conversationId != conversation) conversation.clear();
    try {
        auto fire = _fire(notice, conversation);
        co_await fire;
    } catch (const std::exception &error) {
        logLine(QStringLiteral("[cron] missed-task report failed: %1").arg(QString::fromUtf8(error.what())));
    }
}

QCoro::Task<void> CronScheduler::tick() {
    // A fire may outlast the interval; ticks arriving meanwhile are dropped, not queued.
    if (_ticking) co_return;
    _ticking = true;
    auto alive = _alive;
    try {
        auto work = doTick();
        co_await work;
    } catch (const std::exception &error) {
        logLine(QStringLiteral("[cron] tick failed: %1").arg(QString::fromUtf8(error.what())));
    }
    if (*alive) _ticking = false;
}

QCoro::Task<void> CronScheduler::doTick() {
    auto alive = _alive;
    const qint64 now = _clock();
    // Collected first, because firing and updating suspend and change the store's list.
    std::vector<CronTask> due;
    for (const auto &task : _store->list()) {
        // Counting from the last firing means a recurring task that is several runs behind fires
        // once, then continues from now.
        const auto next = nextCronRunMs(task.cron, task.lastFiredAt.value_or(task.createdAt));
        if (next && *next <= now) due.push_back(task);
    }
    for (const auto &task : due) {
        if (!*alive) co_return;
        // The limit is seven days from creation. An expired task still fires this last time and is
        // then removed.
        const bool expired = task.recurring && now - task.createdAt >= kRecurringMaxAgeMs;
        try {
            auto fire = _fire(task.prompt, task.conversationId);
            co_await fire;
        } catch (const std::exception &error) {
            // A failed firing is only logged; the update below still happens, so a one-shot task
            // is not retried.
            logLine(QStringLiteral("[cron] firing %1 failed: %2").arg(task.id, QString::fromUtf8(error.what())));
        }
        if (!*alive) co_return;
        try {
            if (!task.recurring || expired) {
                auto removal = _store->remove(task.id);
                co_await removal;
            } else {
                auto mark = _store->markFired(task.id, now);
                co_await mark;
            }
        } catch (const std::exception &error) {
            logLine(QStringLiteral("[cron] updating %1 failed: %2").arg(task.id, QString::fromUtf8(error.what())));
        }
    }
}

namespace {
struct CronUserState {
    CronStorePtr store;
    std::unique_ptr<CronScheduler> scheduler;
};
// The state cannot be copied because of its unique_ptr, so the hash holds it through a shared_ptr.
QHash<QString, std::shared_ptr<CronUserState>> &cronUsers() {
    static QHash<QString, std::shared_ptr<CronUserState>> map;
    return map;
}
}  // namespace

// `cronRoot` matters only on the call that creates the store; later calls return the existing one.
CronStorePtr cronStoreFor(const QString &userId, const QString &cronRoot) {
    auto &map = cronUsers();
    auto it = map.find(userId);
    if (it == map.end()) {
        auto state = std::make_shared<CronUserState>();
        std::unique_ptr<FileCronPersistence> persistence;
        if (!userId.isEmpty()) persistence = std::make_unique<FileCronPersistence>(userId, cronRoot);
        state->store = std::make_shared<CronStore>(std::move(persistence));
        it = map.insert(userId, state);
    }
    return (*it)->store;
}

CronScheduler *cronSchedulerFor(const QString &userId) {
    auto it = cronUsers().find(userId);
    return it == cronUsers().end() ? nullptr : (*it)->scheduler.get();
}

CronScheduler *startCronScheduler(const QString &userId, CronScheduler::FireAction fire) {
    auto store = cronStoreFor(userId);
    // cronStoreFor has just ensured the entry; without it, operator[] would insert a null pointer
    // and this would dereference it.
    auto &state = *cronUsers()[userId];
    // `fire` is used only when the scheduler is built; a later call keeps the first one.
    if (!state.scheduler) state.scheduler = std::make_unique<CronScheduler>(store, std::move(fire));
    state.scheduler->start();
    return state.scheduler.get();
}

void disposeCronFor(const QString &userId) {
    auto it = cronUsers().find(userId);
    if (it == cronUsers().end()) return;
    if ((*it)->scheduler) (*it)->scheduler->stop();
    // Destroys the scheduler, so pointers from cronSchedulerFor end here. The store lives on while
    // anyone holds it.
    cronUsers().erase(it);
}

}  // namespace tl
