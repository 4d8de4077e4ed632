/*
 * Drives the cron store and scheduler against a temporary directory, with a clock the tests set by
 * hand and a callback that records prompts instead of running them. A typical test adds tasks
 * through a store, moves the clock, then lets a scheduler load or tick and inspects what was
 * recorded and what the JSON file holds. The file is the only link between two persistent stores,
 * so building a second store plays the part of the next launch. Coroutines are run to their end
 * with runTask, which makes the order of steps in a test the order of effects.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QRegularExpression>
#include <QFile>
#include <QTemporaryDir>

#include "services/cron/cron_scheduler.h"
#include "services/cron/cron_store.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;

namespace {

// Local time, because the tests expect cron fields to match the local wall clock: "30 9 1 3 *"
// must mean 9:30 here whatever zone the machine is in.
qint64 at(int y, int mo, int d, int h, int mi) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::LocalTime).toMSecsSinceEpoch();
}

struct Fired {
    QString prompt;
    QString conversation;
};

class CronFixture : public ::testing::Test {
protected:
    QTemporaryDir root;
    // The cron expressions in the tests are picked relative to this moment, so changing it changes
    // which tasks count as due or missed.
    qint64 now = at(2025, 3, 1, 9, 0);
    std::vector<Fired> fired;

    // Each call gives a new store over the same directory. Nothing is shared in memory, so a task
    // seen by a later store must have come from the file.
    CronStorePtr store() { return std::make_shared<CronStore>(std::make_unique<FileCronPersistence>(QStringLiteral("u1"), root.path())); }
    // Both lambdas capture the fixture, so a scheduler must not outlive it. The clock lambda reads
    // the member at each call, so assigning to it in a test moves the scheduler's time at once.
    std::unique_ptr<CronScheduler> scheduler(CronStorePtr s) {
        return std::make_unique<CronScheduler>(
            s,
            [this](QString prompt, QString conversation) -> QCoro::Task<void> {
                fired.push_back({prompt, conversation});
                co_return;
            },
            [this] { return now; });
    }
    QString filePath() const { return QDir(root.path()).filePath(QStringLiteral("scheduled_tasks.json")); }
    // Reads the disk afresh on each call. A file that cannot be opened gives JSON null, while
    // malformed content makes the parse throw and so fails the test.
    Json file() const {
        QFile f(filePath());
        if (!f.open(QIODevice::ReadOnly)) return nullptr;
        return Json::parse(f.readAll().toStdString());
    }
};

}  // namespace

TEST_F(CronFixture, FileHoldsOnlyDurableTasksAndReadsBack) {
    auto s = store();
    // The two flags are recurring, then durable. This task recurs but is not durable, so no file
    // may appear.
    const CronTask session = runTask(s->add(QStringLiteral("*/5 * * * *"), QStringLiteral("ping"), now, true, false));
    EXPECT_FALSE(QFile::exists(filePath()));
    const CronTask durable = runTask(s->add(QStringLiteral("0 9 * * *"), QStringLiteral("daily"), now, true, true, QStringLiteral("c1")));
    const CronTask once = runTask(s->add(QStringLiteral("0 10 2 3 *"), QStringLiteral("once"), now, false, true));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{8}$")).match(session.id).hasMatch());
    const Json json = file();
    ASSERT_EQ(json["tasks"].size(), 2u);
    EXPECT_EQ(json["tasks"][0]["recurring"], true);
    // Being in the file already implies durable, so that flag is not written; recurring is left
    // out for a one-shot.
    EXPECT_FALSE(json["tasks"][0].contains("durable"));
    EXPECT_FALSE(json["tasks"][1].contains("recurring"));

    // A broken entry in the file drops only itself.
    Json edited = json;
    // Minute 61 is outside 0 to 59; the next entry has a valid expression but a string as its
    // creation time. Of four entries, two must load.
    edited["tasks"].push_back(Json{{"id", "deadbeef"}, {"cron", "61 * * * *"}, {"prompt", "x"}, {"createdAt", 1}});
    edited["tasks"].push_back(Json{{"id", "deadbee2"}, {"cron", "* * * * *"}, {"prompt", "x"}, {"createdAt", "1"}});
    QFile f(filePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::fromStdString(edited.dump()));
    f.close();
    auto fresh = store();
    runTask(fresh->load());
    ASSERT_EQ(fresh->length(), 2);
    EXPECT_EQ(fresh->list()[0], durable);
    EXPECT_EQ(fresh->list()[1], once);

    EXPECT_TRUE(runTask(fresh->remove(once.id)));
    EXPECT_FALSE(runTask(fresh->remove(once.id)));
    // The file held four entries before the removal. Now just the daily task remains, so the
    // rewrite dropped the two broken ones as well.
    EXPECT_EQ(file()["tasks"].size(), 1u);
}

TEST_F(CronFixture, ACorruptFileIsMovedAsideNotOverwritten) {
    QFile f(filePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("{\"tasks\": [ broken");
    f.close();
    auto s = store();
    // The failed load must not make the store unusable: the add that follows succeeds and begins a
    // new file with one task.
    EXPECT_THROW(runTask(s->load()), std::exception);
    runTask(s->add(QStringLiteral("0 9 * * *"), QStringLiteral("new"), now, true, true));
    const QStringList aside = QDir(root.path()).entryList({QStringLiteral("scheduled_tasks.json.corrupt-*")});
    ASSERT_EQ(aside.size(), 1);
    QFile kept(QDir(root.path()).filePath(aside[0]));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("{\"tasks\": [ broken"));
    EXPECT_EQ(file()["tasks"].size(), 1u);
}

TEST_F(CronFixture, MissedDurableOneShotIsReportedOnceAndNotRun) {
    {
        auto s = store();
        runTask(s->add(QStringLiteral("30 9 1 3 *"), QStringLiteral("water the plants"), now, false, true, QStringLiteral("c7")));
        runTask(s->add(QStringLiteral("0 9 * * *"), QStringLiteral("daily"), now, true, true, QStringLiteral("c7")));
    }
    // The one-shot was created at 9:00 and due at 9:30, so at 12:00 its time has passed without a
    // run.
    now = at(2025, 3, 1, 12, 0);  // the app was closed over 9:30
    auto s = store();
    auto sched = scheduler(s);
    sched->start();
    sched->start();  // a second start runs no second load
    // Waits for the load begun by start. One recorded prompt after two starts and this call shows
    // that they shared a single load.
    runTask(sched->ensureLoaded());
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].conversation, QStringLiteral("c7"));
    EXPECT_TRUE(fired[0].prompt.startsWith(QStringLiteral("The following one-shot scheduled task was missed")));
    EXPECT_FALSE(fired[0].prompt.contains(QStringLiteral("daily")));  // recurring tasks are not part of the scan
    EXPECT_TRUE(fired[0].prompt.contains(QStringLiteral("```\nwater the plants\n```")));
    EXPECT_EQ(s->length(), 1);  // the missed one is gone, also from the file
    EXPECT_EQ(file()["tasks"].size(), 1u);
    // Another start (the next launch) reports nothing again.
    auto again = scheduler(store());
    // Both schedulers record into the same list, so the first report must be cleared before the
    // second launch is judged.
    fired.clear();
    runTask(again->ensureLoaded());
    EXPECT_TRUE(fired.empty());
}

TEST_F(CronFixture, MissedNotificationText) {
    CronTask a;
    a.cron = QStringLiteral("5 9 1 3 *");
    a.prompt = QStringLiteral("one");
    a.createdAt = at(2025, 3, 1, 9, 5);
    EXPECT_EQ(CronScheduler::buildMissedTaskNotification({a}),
              QStringLiteral("The following one-shot scheduled task was missed while the app was not running. It has already "
                             "been removed from the schedule.\n\nDo NOT execute this prompt yet. First use the AskUserChoice "
                             "tool to ask whether to run it now. Only execute if the user confirms.\n\n[5 9 1 3 *, created "
                             "2025-03-01 09:05:00.000]\n```\none\n```"));
    // Passing the same task twice is enough to select the plural wording; a blank line separates
    // the entries.
    const QString two = CronScheduler::buildMissedTaskNotification({a, a});
    EXPECT_TRUE(two.contains(QStringLiteral("tasks were missed")));
    EXPECT_TRUE(two.contains(QStringLiteral("whether to run each one now")));
    EXPECT_TRUE(two.contains(QStringLiteral("```\n\n[5 9 1 3 *")));
}

TEST_F(CronFixture, TickFiresDueTasksIntoTheirConversation) {
    // Without a persistence object the store works in memory, which suits tasks that are all
    // non-durable.
    auto s = std::make_shared<CronStore>();
    auto sched = scheduler(s);
    const CronTask once = runTask(s->add(QStringLiteral("2 9 * * *"), QStringLiteral("once"), now, false, false, QStringLiteral("c1")));
    const CronTask every = runTask(s->add(QStringLiteral("* * * * *"), QStringLiteral("every"), now, true, false, QStringLiteral("c2")));
    // Created exactly the maximum age before the clock's start, so at the first tick, 30 seconds
    // later, it is past the limit.
    const CronTask old = runTask(s->add(QStringLiteral("0 * * * *"), QStringLiteral("old"), now - CronScheduler::kRecurringMaxAgeMs, true, false));

    now += 30000;  // 9:00:30: nothing is due
    runTask(sched->tick());
    EXPECT_EQ(fired.size(), 1u);  // the expired recurring task was due long ago
    EXPECT_EQ(fired[0].prompt, QStringLiteral("old"));
    EXPECT_FALSE(s->find(old.id));  // fired once more, then removed

    // Ten milliseconds past 9:01 the every-minute task is due, while the one-shot still waits for
    // 9:02.
    now = at(2025, 3, 1, 9, 1) + 10;
    fired.clear();
    runTask(sched->tick());
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(fired[0].conversation, QStringLiteral("c2"));
    now += 30000;  // the same minute: a recurring task fires once per match, not per tick
    fired.clear();
    runTask(sched->tick());
    EXPECT_TRUE(fired.empty());

    // The every-minute task passed 9:02, 9:03, 9:04 and 9:05 without a tick but fires once, not
    // four times. With the late one-shot that makes two prompts.
    now = at(2025, 3, 1, 9, 5);
    runTask(sched->tick());
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].prompt, QStringLiteral("once"));
    EXPECT_EQ(fired[0].conversation, QStringLiteral("c1"));
    EXPECT_FALSE(s->find(once.id));
    EXPECT_EQ(s->find(every.id)->lastFiredAt, now);
}

}  // namespace TL_UNITY_ID
