// The daily list built from fixed schedules, trees and a fixed "now" in a fixed zone: which days
// a task occurs on, the buckets, the tree an orchard occurrence is shown under and keyed by,
// completions joined by their key, and the grouping of the open ones.
#include <gtest/gtest.h>

#include <ctime>

#include "services/orchard/care_daily_tasks.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;

namespace {

/// Runs the test in Asia/Shanghai (no daylight saving), as the user's machine would be.
class DailyTasksTest : public ::testing::Test {
protected:
    void SetUp() override {
        _savedTz = qgetenv("TZ");
        qputenv("TZ", "Asia/Shanghai");
        tzset();
    }
    void TearDown() override {
        if (_savedTz.isNull()) qunsetenv("TZ");
        else qputenv("TZ", _savedTz);
        tzset();
    }
    // 2025-06-10 21:30 local: late in the evening, when the UTC day is already the local one's.
    QDateTime now() const { return QDateTime(QDate(2025, 6, 10), QTime(21, 30)); }
    QDateTime day(int offset) const { return QDateTime(QDate(2025, 6, 10).addDays(offset), QTime(0, 0)); }

    static ScheduleTask task(const QString &id, const QDateTime &due, std::optional<qint64> repeat,
                             std::optional<QString> associatedId = std::nullopt, const QString &persona = QStringLiteral("orchard")) {
        ScheduleTask t;
        t.id = id;
        t.userId = QStringLiteral("u");
        t.persona = persona;
        t.title = QStringLiteral("浇水 ") + id;
        t.dueDate = due;
        t.repeatEveryDays = repeat;
        t.associatedId = associatedId;
        return t;
    }
    static ScheduleCompletion completion(const QString &taskId, const QString &key, std::optional<QString> associatedId,
                                         const QString &status = QStringLiteral("done")) {
        ScheduleCompletion c;
        c.id = taskId + key;
        c.sourceId = taskId;
        c.occurrenceKey = key;
        c.associatedId = associatedId;
        c.status = status;
        return c;
    }
    static TreeEntity tree(const QString &id, std::optional<QString> cultivar) {
        TreeEntity t;
        t.id = id;
        t.cultivarName = cultivar;
        return t;
    }
    QStringList keys(const QList<QDateTime> &dates) const {
        QStringList out;
        for (const QDateTime &d : dates) out << QString::number(day(0).daysTo(d));
        return out;
    }

private:
    QByteArray _savedTz;
};

TEST_F(DailyTasksTest, ATaskOccursOnItsDueDayAndEveryIntervalWithinTheWindow) {
    const QDateTime horizon = day(8);
    const struct {
        const char *what;
        QDateTime due;
        std::optional<qint64> repeat;
        QStringList days;  // offsets from today
    } cases[] = {
        {"due today, weekly", day(0), 7, {"0", "7"}},
        {"due 40 days ago, weekly: from the first on or after 30 days ago", day(-40), 7, {"-26", "-19", "-12", "-5", "2"}},
        {"due 60 days ago, once", day(-60), std::nullopt, {"-60"}},
        {"due in 20 days, once", day(20), std::nullopt, {"20"}},
        {"interval 0 is once", day(-3), 0, {"-3"}},
        {"a negative interval is once", day(-3), -2, {"-3"}},
        {"due late in the evening: that local day", QDateTime(QDate(2025, 6, 12), QTime(23, 50)), 30, {"2"}},
        {"due beyond the horizon, repeating", day(9), 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(keys(expandScheduleTask(c.due, c.repeat, horizon, now())), c.days);
    }
}

TEST_F(DailyTasksTest, OccurrencesAreBucketedKeyedAndShownUnderTheirTree) {
    // Trees newest created first: "new" is the first tree.
    const QList<TreeEntity> trees{tree(QStringLiteral("new"), QStringLiteral("富士")), tree(QStringLiteral("old"), std::nullopt)};
    ScheduleDomainSnapshot orchard{QStringLiteral("orchard"), QStringLiteral("植物"), {}, {}};
    orchard.tasks = {task(QStringLiteral("mine"), day(-1), std::nullopt),                        // bound to no tree
                     task(QStringLiteral("old-task"), day(0), 7, QStringLiteral("old")),          // its tree has no cultivar
                     task(QStringLiteral("gone-task"), day(3), std::nullopt, QStringLiteral("gone"))};  // its tree was deleted
    orchard.completions = {completion(QStringLiteral("mine"), QStringLiteral("2025-06-09"), QString()),
                           completion(QStringLiteral("old-task"), QStringLiteral("2025-06-17"), QStringLiteral("old"), QStringLiteral("odd"))};
    ScheduleDomainSnapshot cooking{QStringLiteral("cooking"), QStringLiteral("烹饪"), {task(QStringLiteral("soup"), day(1), std::nullopt, {}, QStringLiteral("cooking"))}, {}};

    const QList<DailyTaskItem> items = buildDailyTasks({orchard, cooking}, trees, now());
    ASSERT_EQ(items.size(), 5);
    // Earliest first.
    EXPECT_EQ(items[0].sourceId, "mine");
    EXPECT_EQ(items[0].associatedId, "new");
    EXPECT_EQ(items[0].ownerLabel, "我的待办");
    EXPECT_EQ(items[0].completionKey, (CareScheduleCompletionKey{QString(), CareTaskSource::manual, QStringLiteral("mine"), QStringLiteral("2025-06-09")}));
    EXPECT_EQ(items[0].bucket, TaskBucket::overdue);
    EXPECT_EQ(items[0].status, CareCompletionStatus::done);
    EXPECT_FALSE(items[0].recurring);

    EXPECT_EQ(items[1].sourceId, "old-task");
    EXPECT_EQ(items[1].ownerLabel, "—");
    EXPECT_EQ(items[1].bucket, TaskBucket::today);
    EXPECT_TRUE(items[1].recurring);
    EXPECT_EQ(items[1].status, std::nullopt);
    EXPECT_EQ(items[1].completionKey.associatedId, "old");

    EXPECT_EQ(items[2].domainId, "cooking");
    EXPECT_EQ(items[2].associatedId, "cooking");
    EXPECT_EQ(items[2].ownerLabel, "烹饪");
    EXPECT_EQ(items[2].bucket, TaskBucket::upcoming);

    EXPECT_EQ(items[3].sourceId, "gone-task");
    EXPECT_EQ(items[3].associatedId, "new");
    EXPECT_EQ(items[3].ownerLabel, "富士");

    EXPECT_EQ(items[4].completionKey.occurrenceKey, "2025-06-17");
    EXPECT_EQ(items[4].status, CareCompletionStatus::done);  // a status neither done nor skipped

    const auto grouped = groupDailyTasks(items);
    ASSERT_EQ(grouped.keys(), allTaskBuckets());
    EXPECT_TRUE(grouped[TaskBucket::overdue].isEmpty());  // its only occurrence is marked
    ASSERT_EQ(grouped[TaskBucket::today].size(), 1);
    EXPECT_EQ(grouped[TaskBucket::upcoming].size(), 2);

    // A new tree becoming the first moves where the task-less occurrence is shown, not its mark.
    const QList<DailyTaskItem> later = buildDailyTasks({orchard}, QList<TreeEntity>{tree(QStringLiteral("newer"), std::nullopt)} + trees, now());
    EXPECT_EQ(later[0].associatedId, "newer");
    EXPECT_EQ(later[0].status, CareCompletionStatus::done);
    // Without trees the orchard shows nothing.
    EXPECT_EQ(buildDailyTasks({orchard, cooking}, {}, now()).size(), 1);
    EXPECT_EQ(taskBucketSymbol(TaskBucket::upcoming), QStringLiteral("⏭️"));
    EXPECT_EQ(taskBucketLabel(TaskBucket::overdue), "过期");
}

TEST(CareScheduleMutatorNotes, TheTickLogNamesTheTaskAndItsTrimmedNotes) {
    EXPECT_EQ(CareScheduleMutator::careLogNotes(QStringLiteral("浇水"), QStringLiteral("  用雨水  ")), "✓ 浇水 — 用雨水");
    EXPECT_EQ(CareScheduleMutator::careLogNotes(QStringLiteral("浇水"), QStringLiteral("   ")), "✓ 浇水");
    EXPECT_EQ(CareScheduleMutator::careLogNotes(QStringLiteral("浇水"), std::nullopt), "✓ 浇水");
}

}  // namespace

}  // namespace TL_UNITY_ID
