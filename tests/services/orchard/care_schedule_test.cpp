// The care schedule against the real local backend: manual tasks and completions written locally
// first and reaching their backend tables, re-marks under one id, edits that keep where a task
// came from; the store as the orchard's schedule repository for the shared schedule tools; the
// daily list following it; and ticks through the mutator that log an inspection.
#include <gtest/gtest.h>

#include <QUuid>

#include "services/capability_tools/capability_tools.h"
#include "services/orchard/care_daily_tasks.h"
#include "services/sync/sync_client_fixture.h"
#include "support/qt_gtest_printers.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

#ifdef TL_TEST_HAS_BACKEND
namespace {

// Each test gets its own signed-in device and a set of repositories built over that device's local
// database. The daily list and the mutator in the tests reach the schedule through repositoryOf,
// so a tick made by one is read back by the other from the same store.
class CareScheduleTest : public BackendSuite {
protected:
    // The device has to start first, because the repositories take raw pointers to its client,
    // database and sync objects. The user id and the table readiness are passed as callables, so
    // they are looked up on the device at the time of use and not fixed here.
    void SetUp() override {
        a.start(config.url, config.publishableKey, uniqueEmail("careschedule"), true);
        auto uid = [this] { return a.client->currentUserId(); };
        auto ready = [this](QString table) { return a.controller->ensureTableReady(table); };
        trees = std::make_shared<TreeRepository>(a.db.get(), a.generic.get(), uid, ready);
        careLogs = std::make_shared<CareLogRepository>(a.db.get(), a.generic.get(), uid, ready);
        schedule = std::make_shared<CareScheduleRepository>(a.db.get(), a.generic.get(), uid);
        adapter = std::make_shared<OrchardScheduleAdapter>(schedule);
        generic = std::make_shared<GenericScheduleRepository>(a.client.get(), a.db.get(), ready);
    }
    // The orchard domain is served by the adapter over the care schedule store, and any other
    // domain id falls through to the generic repository. The cast is needed because the two
    // branches hold different pointer types.
    std::shared_ptr<ScheduleRepository> repositoryOf(const QString &domain) {
        return domain == u"orchard" ? std::static_pointer_cast<ScheduleRepository>(adapter) : generic;
    }
    // Reads through the client and not the local database, so it sees only what a push has
    // delivered. A row that has not arrived comes back as null, which is why callers that keep it
    // in a const value test is_object() before indexing it.
    Json backendRow(const char *table, const QString &id) {
        const Json rows = runTask(a.client->from(table).select("*").eq("id", id).execute());
        return rows.empty() ? Json() : rows[0];
    }
    /// Trees list newest created first; `age` sets them apart (stored creation times are whole seconds).
    TreeEntity addTree(const QString &cultivar, int ageSeconds = 0) {
        TreeEntity t;
        t.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        t.userId = a.userId();
        t.plantDate = QDateTime::currentDateTimeUtc();
        t.cultivarName = cultivar;
        t.createdAt = t.updatedAt = QDateTime::currentDateTimeUtc().addSecs(-ageSeconds);
        return runTask(trees->createTree(t));
    }
    QList<CareScheduleCompletion> completions() { return runTask(schedule->getAllCompletions()); }

    // Pushes run on after a write returns; the device must outlive them, or a later test meets
    // their answers.
    void TearDown() override {
        // Waits up to five seconds for the queue of this user's pending writes to drain.
        spinUntil([this] { return runTask(a.db->readPendingKindPrefix(a.userId())).isEmpty(); }, 5000);
        // The predicate never holds, so this runs out its full half second and lets answers arrive
        // that are still under way after the queue has emptied.
        spinUntil([] { return false; }, 500);
    }

    // Declared before the repositories so that it is destroyed after them, since they hold raw
    // pointers into it.
    SyncDevice a;
    std::shared_ptr<TreeRepository> trees;
    std::shared_ptr<CareLogRepository> careLogs;
    std::shared_ptr<CareScheduleRepository> schedule;
    std::shared_ptr<OrchardScheduleAdapter> adapter;
    std::shared_ptr<GenericScheduleRepository> generic;
};

// Follows manual tasks from creation through listing, archiving and editing, checking the local
// answer at once and the backend row by polling.
TEST_F(CareScheduleTest, TasksAreListedByTreeAndEditsKeepWhereTheyCameFrom) {
    // Late in the evening the local day is the due day, whatever the UTC day.
    const QDateTime lateEvening(QDate(2025, 6, 10), QTime(23, 45));
    // The time of day is dropped in local time: 23:45 on 10 June becomes midnight of 10 June.
    // Going through UTC could move it, for example to 04:45 on 11 June where local time is five
    // hours behind.
    const ManualCareTask forT = runTask(schedule->createManualTask(lateEvening, QStringLiteral("用雨水"), 7, QStringLiteral("浇水"), QStringLiteral("T")));
    EXPECT_EQ(forT.dueDate, QDateTime(QDate(2025, 6, 10), QTime(0, 0)));
    EXPECT_EQ(forT.source, ManualTaskSource::manual);
    const ManualCareTask loose = runTask(schedule->createManualTask(lateEvening.addDays(-1), std::nullopt, std::nullopt, QStringLiteral("施肥"), std::nullopt));
    // Bound to another tree, so it must stay out of T's list and still count when no tree is
    // given.
    runTask(schedule->createManualTask(lateEvening, std::nullopt, std::nullopt, QStringLiteral("别的树"), QStringLiteral("U")));
    const ManualCareTask archived = runTask(schedule->createManualTask(lateEvening, std::nullopt, std::nullopt, QStringLiteral("旧"), QStringLiteral("T")));
    runTask(schedule->archiveManualTask(archived.id));
    // Earliest due first (the rows' times of change are the backend's once their pushes return).
    QStringList listed;
    // A tree's list holds its own tasks and those of no tree. Here that is the loose one due on 9
    // June, then T's own due on 10 June; the archived one and U's are left out.
    for (const ManualCareTask &task : runTask(schedule->manualTasksForTree(QStringLiteral("T")))) listed << task.id;
    EXPECT_EQ(listed, (QStringList{loose.id, forT.id}));
    // Without a tree the list covers the whole user: T's task, the loose one and U's. The archived
    // task is not counted.
    EXPECT_EQ(runTask(schedule->manualTasksForTree(std::nullopt)).size(), 3);
    // The create call returns before its push has landed, so the backend is polled. The due date
    // travels as a plain calendar day with no time or zone.
    EXPECT_TRUE(spinUntil([&] {
        const Json row = backendRow(kManualTasksTable, forT.id);
        return row.is_object() && row["due_date"] == "2025-06-10" && row["repeat_every_days"] == 7 && row["title"] == "浇水";
    }));
    EXPECT_TRUE(spinUntil([&] {
        const Json row = backendRow(kManualTasksTable, archived.id);  // null until the push has arrived
        return row.is_object() && !row.value("archived_at", Json()).is_null();
    }));

    // A proposed task keeps its source, batch and recipe through an edit; the edit clears what it leaves out.
    Json proposed{{"id", "p1"}, {"user_id", toStd(a.userId())}, {"tree_id", "T"}, {"title", "修剪"}, {"notes", "轻剪"},
                  {"due_date", "2025-06-12"}, {"repeat_every_days", 30}, {"source", "ai_generated"}, {"source_recipe_kind", "pruning"},
                  {"source_recipe_id", "r1"}, {"ai_batch_id", "b1"}, {"created_at", "2025-06-01T00:00:00.000Z"},
                  {"updated_at", "2025-06-01T00:00:00.000Z"}};
    // The row goes straight into the local store, which gives the test a task whose source, recipe
    // and batch differ from those of a task created by hand.
    runTask(mirrorRowLocally(*a.db, QString::fromLatin1(kManualTasksTable), proposed));
    ManualCareTask edited = ManualCareTask::fromSupabaseRow(proposed);
    edited.title = QStringLiteral("重剪");
    // Resetting an optional means clearing the stored value, not leaving it as it was; the rereads
    // below expect nullopt for the notes, the repeat and the tree.
    edited.notes.reset();
    edited.repeatEveryDays.reset();
    edited.treeId.reset();
    runTask(schedule->updateManualTask(edited));
    // No task belongs to this tree, so only tasks of no tree are listed: the loose one due on 9
    // June and then p1, due on 12 June. Finding p1 at the end also shows that its tree was
    // cleared.
    const ManualCareTask reread = runTask(schedule->manualTasksForTree(QStringLiteral("elsewhere"))).last();
    EXPECT_EQ(reread.id, "p1");
    EXPECT_EQ(reread.title, "重剪");
    EXPECT_EQ(reread.notes, std::nullopt);
    EXPECT_EQ(reread.repeatEveryDays, std::nullopt);
    EXPECT_EQ(reread.treeId, std::nullopt);
    EXPECT_EQ(reread.source, ManualTaskSource::aiGenerated);
    EXPECT_EQ(reread.sourceRecipeKind, RecipeKind::pruning);
    EXPECT_EQ(reread.aiBatchId, "b1");
    // Both times were equal in the proposed row, so a later updatedAt shows that the edit stamped
    // it while createdAt was kept.
    EXPECT_GT(reread.updatedAt, reread.createdAt);

    // An update must not double as a create: an unknown id throws, and the lookup after it shows
    // that no row was left in the local store.
    ManualCareTask stranger = edited;
    stranger.id = QStringLiteral("not-here");
    EXPECT_THROW(runTask(schedule->updateManualTask(stranger)), StateError);
    EXPECT_FALSE(runTask(a.db->getGenericRow(QStringLiteral("not-here"), QString::fromLatin1(kManualTasksTable))));
}

// An occurrence is identified by its date key, source id, task source and tree. The test marks
// one, re-marks it, clears it and marks it again, following the row's id at each step.
TEST_F(CareScheduleTest, AnOccurrenceHasOneCompletionUntilItIsCleared) {
    const CareScheduleCompletion done =
        runTask(schedule->upsertCompletion(QStringLiteral("2025-06-10"), QStringLiteral("task"), CareCompletionStatus::done,
                                           CareTaskSource::manual, QStringLiteral("T"), QStringLiteral("log-1")));
    // The same four identifying values with another status and no care log: the existing row is
    // overwritten under its id, so log-1 does not linger on a skipped occurrence.
    const CareScheduleCompletion skipped = runTask(schedule->upsertCompletion(
        QStringLiteral("2025-06-10"), QStringLiteral("task"), CareCompletionStatus::skipped, CareTaskSource::manual, QStringLiteral("T")));
    EXPECT_EQ(skipped.id, done.id);
    EXPECT_EQ(skipped.careLogId, std::nullopt);  // a re-mark keeps only its own care log
    // Asserted and not merely expected, because the next line indexes the first element.
    ASSERT_EQ(completions().size(), 1);
    EXPECT_EQ(completions()[0].status, CareCompletionStatus::skipped);
    // Before the push lands this indexes a null value, which yields null and compares unequal, so
    // the polling simply goes on.
    EXPECT_TRUE(spinUntil([&] { return backendRow(kCompletionsTable, done.id)["status"] == "skipped"; }));

    // Clearing is a soft delete. The completion vanishes from the local lists at once, while the
    // backend row stays and receives a deleted_at time.
    runTask(schedule->clearCompletion(QStringLiteral("2025-06-10"), QStringLiteral("task"), CareTaskSource::manual, QStringLiteral("T")));
    EXPECT_TRUE(completions().isEmpty());
    EXPECT_TRUE(spinUntil([&] {
        const Json row = backendRow(kCompletionsTable, done.id);
        return row.is_object() && !row.value("deleted_at", Json()).is_null();
    }));
    // A cleared row is not revived: marking the same occurrence again starts a new row with a new
    // id.
    const CareScheduleCompletion again = runTask(schedule->upsertCompletion(
        QStringLiteral("2025-06-10"), QStringLiteral("task"), CareCompletionStatus::done, CareTaskSource::manual, QStringLiteral("T")));
    EXPECT_NE(again.id, done.id);
    // Compares whole completions, so the list must hold just the new mark, with equal fields and
    // without the cleared one.
    EXPECT_EQ(runTask(schedule->completionsForTree(QStringLiteral("T"))), (QList<CareScheduleCompletion>{again}));

    // Stored texts the enumerations do not know read as done and manual.
    Json odd = again.toJson();
    odd["id"] = "odd";
    odd["status"] = "later";
    odd["task_source"] = "robot";
    runTask(mirrorRowLocally(*a.db, QString::fromLatin1(kCompletionsTable), odd));
    for (const CareScheduleCompletion &read : runTask(schedule->completionsForTree(QStringLiteral("T")))) {
        EXPECT_EQ(read.status, CareCompletionStatus::done);
        EXPECT_EQ(read.taskSource, CareTaskSource::manual);
    }
    // The mirrored row counts beside the regular one although both name the same occurrence,
    // because it was put into the store without going through upsertCompletion.
    EXPECT_EQ(completions().size(), 2);
}

// Runs the domain-neutral tools over the adapter and checks each effect twice: in the care
// schedule store, and in a daily list that is loaded once and then has to follow the store by
// itself.
TEST_F(CareScheduleTest, TheSharedScheduleToolsWorkOnTheOrchardsOwnTasks) {
    const TreeEntity tree = addTree(QStringLiteral("富士"));
    const std::vector<AiToolPtr> tools = buildScheduleTools(QStringLiteral("orchard"), adapter);
    // Looks a tool up by name and returns a reference into the vector above, which must outlive
    // it. An unknown name throws, so a renamed tool fails the test with its name instead of
    // dereferencing nothing.
    auto tool = [&](const char *name) -> AiTool & {
        for (const AiToolPtr &t : tools)
            if (t->name() == QLatin1String(name)) return *t;
        throw std::runtime_error(name);
    };
    const Json created = runTask(tool("g_schedule_create").execute({{"title", "浇水"}, {"dueDate", toStd(QDate::currentDate().toString(Qt::ISODate))}})).data;
    const QString taskId = fromStd(created["task"]["id"].get<std::string>());
    // value(0) yields a default task when the list is empty, so a missing task fails the
    // comparison instead of reading out of range.
    EXPECT_EQ(runTask(schedule->manualTasksForTree(std::nullopt)).value(0).id, taskId);

    DailyTaskList list({[] { return QList<DailyTaskList::ScheduleDomain>{{QStringLiteral("orchard"), QStringLiteral("植物")}}; },
                        [this](const QString &d) { return repositoryOf(d); },
                        [this](QString table) { return a.controller->ensureTableReady(table); }, trees});
    // Loading finishes later, hence the wait. The task does not repeat, so it yields a single
    // item.
    list.reload();
    ASSERT_TRUE(spinUntil([&] { return list.items().size() == 1; }));
    EXPECT_EQ(list.items()[0].status, std::nullopt);

    // A mark made by the tool without a tree shows on the task-less occurrence.
    runTask(tool("g_schedule_complete").execute({{"sourceId", toStd(taskId)}, {"occurrenceKey", toStd(QDate::currentDate().toString(Qt::ISODate))}, {"status", "done"}}));
    // No reload is called here: the list has to notice the write. The emptiness check comes first
    // so that the index is valid on each pass of the loop.
    ASSERT_TRUE(spinUntil([&] { return !list.items().isEmpty() && list.items()[0].status == CareCompletionStatus::done; }));
    // The tool was given no tree, and the mark carries an empty one. The item still takes its
    // status from it, and the task still shows under the user's tree.
    EXPECT_EQ(completions().value(0).treeId, "");
    EXPECT_EQ(list.itemsForTree(tree.id).size(), 1);

    // Archiving: an id that is none of the user's tasks is an error, not a success.
    EXPECT_THROW(runTask(tool("g_schedule_archive").execute({{"id", "nope"}})), StateError);
    EXPECT_EQ(runTask(tool("g_schedule_archive").execute({{"id", toStd(taskId)}})).data, (Json{{"success", true}}));
    ASSERT_TRUE(spinUntil([&] { return list.items().isEmpty(); }));
}

// Two tasks are ticked, one bound to the older tree and one bound to none. Only the bound one may
// leave a care log, although the other is displayed under the newest tree.
TEST_F(CareScheduleTest, TickingOffAnOrchardTaskLogsAnInspectionOnItsOwnTreeOnly) {
    const TreeEntity first = addTree(QStringLiteral("富士"));  // the newest
    // Created an hour earlier by its stored time, so the tree the list treats as newest is the
    // other one, and a log landing on the wrong tree would show.
    const TreeEntity bound = addTree(QStringLiteral("嘎啦"), 3600);
    const ManualCareTask loose = runTask(schedule->createManualTask(QDateTime::currentDateTime(), QStringLiteral("  叶背也看看 "), 7,
                                                                    QStringLiteral("检查"), std::nullopt));
    const ManualCareTask own = runTask(schedule->createManualTask(QDateTime::currentDateTime(), QStringLiteral("  叶背也看看 "),
                                                                  std::nullopt, QStringLiteral("检查嫁接口"), bound.id));
    DailyTaskList list({[] { return QList<DailyTaskList::ScheduleDomain>{{QStringLiteral("orchard"), QStringLiteral("植物")}}; },
                        [this](const QString &d) { return repositoryOf(d); },
                        [this](QString table) { return a.controller->ensureTableReady(table); }, trees});
    list.reload();
    // The weekly task appears twice, today and seven days ahead, and the bound one once, which
    // makes three.
    ASSERT_TRUE(spinUntil([&] { return list.items().size() == 3; }));
    CareScheduleMutator mutator({careLogs, schedule, [this](const QString &d) { return repositoryOf(d); },
                                 [this] { return a.client->currentUserId(); }, {}});
    // The weekly task has two items with the same source id, so the bucket is needed to pick
    // today's. If nothing matches, the default item makes the caller's comparison fail. It
    // searches the live list, so each call sees the current status.
    auto itemOf = [&](const ManualCareTask &task) {
        for (const DailyTaskItem &item : list.items())
            if (item.sourceId == task.id && item.bucket == TaskBucket::today) return item;
        return DailyTaskItem{};
    };

    // The task of its own tree logs there.
    runTask(mutator.markDone(itemOf(own)));
    const QList<CareLogEntity> logs = runTask(careLogs->getLogsForTree(bound.id));
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs[0].actionType, CareActionType::inspection);
    // The note is a check mark, the title, a dash and the task's notes with their outer spaces
    // trimmed.
    EXPECT_EQ(logs[0].notes, "✓ 检查嫁接口 — 叶背也看看");
    EXPECT_TRUE(spinUntil([&] { return backendRow(kCareLogsTable, logs[0].id)["action_type"] == "inspection"; }));

    // A task of no tree is shown under the newest tree but leaves that tree's records alone.
    const DailyTaskItem looseToday = itemOf(loose);
    // The precondition of the rest: the item does carry the newest tree's id, so the mutator
    // cannot tell from that id alone that the task has no tree.
    ASSERT_EQ(looseToday.associatedId, first.id);
    runTask(mutator.markDone(looseToday));
    ASSERT_TRUE(spinUntil([&] { return itemOf(loose).status == CareCompletionStatus::done; }));
    EXPECT_TRUE(runTask(careLogs->getLogsForTree(first.id)).isEmpty());
    // The one log in the whole account is that of the bound task.
    EXPECT_EQ(runTask(careLogs->getRecentLogs(10)).size(), 1);
    for (const CareScheduleCompletion &mark : completions())
        if (mark.sourceId == loose.id) { EXPECT_EQ(mark.careLogId, std::nullopt); }
}

// The item of a task without a tree takes its associated id from whichever tree is newest, and
// that changes when a tree is added. The mark is therefore stored without a tree, and this test
// moves the newest tree to show that the tick still matches.
TEST_F(CareScheduleTest, TickingOffAnOrchardTaskSurvivesANewTree) {
    // Dated an hour back so that the tree added later in the test is certain to be newer, even
    // with creation times kept in whole seconds.
    const TreeEntity first = addTree(QStringLiteral("富士"), 3600);
    const ManualCareTask task = runTask(schedule->createManualTask(QDateTime::currentDateTime(), QStringLiteral("  叶背也看看 "), 7,
                                                                   QStringLiteral("检查"), std::nullopt));
    DailyTaskList list({[] {
                            return QList<DailyTaskList::ScheduleDomain>{{QStringLiteral("orchard"), QStringLiteral("植物")},
                                                                        {QStringLiteral("cooking"), QStringLiteral("烹饪")}};
                        },
                        [this](const QString &d) { return repositoryOf(d); },
                        [this](QString table) { return a.controller->ensureTableReady(table); }, trees});
    list.reload();
    ASSERT_TRUE(spinUntil([&] { return list.items().size() == 2; }));  // today and a week ahead
    const DailyTaskItem today = list.items()[0];
    EXPECT_EQ(today.bucket, TaskBucket::today);

    // Records what the mutator reports as changed. It names the displayed tree, here orchard/
    // followed by the first tree's id, while the stored mark names none.
    QStringList invalidated;
    CareScheduleMutator mutator({careLogs, schedule, [this](const QString &d) { return repositoryOf(d); },
                                 [this] { return a.client->currentUserId(); },
                                 [&](const QString &domain, const QString &id) { invalidated << domain + u'/' + id; }});
    runTask(mutator.markDone(today));
    EXPECT_EQ(invalidated, QStringList{QStringLiteral("orchard/") + first.id});
    const CareScheduleCompletion mark = completions().value(0);
    EXPECT_EQ(mark.treeId, "");
    EXPECT_EQ(mark.sourceId, task.id);
    ASSERT_TRUE(spinUntil([&] { return list.items().value(0).status == CareCompletionStatus::done; }));
    // The ticked occurrence leaves the grouped view's today bucket but stays in items() and in the
    // tree's list, which still counts two: today's and next week's.
    EXPECT_TRUE(list.grouped()[TaskBucket::today].isEmpty());
    EXPECT_EQ(list.itemsForTree(first.id).size(), 2);
    EXPECT_TRUE(spinUntil([&] { return backendRow(kCompletionsTable, mark.id)["status"] == "done"; }));

    // A tree added later becomes the first; the tick stays.
    const TreeEntity second = addTree(QStringLiteral("嘎啦"));
    // Waiting for the new associated id makes sure the list has rebuilt with the second tree
    // before the status is checked.
    ASSERT_TRUE(spinUntil([&] { return list.items().value(0).associatedId == second.id; }));
    EXPECT_EQ(list.items()[0].status, CareCompletionStatus::done);

    // Skipping the next one writes no log; clearing opens it again and keeps the earlier log.
    runTask(mutator.markSkipped(list.items()[1]));
    ASSERT_TRUE(spinUntil([&] { return list.items().value(1).status == CareCompletionStatus::skipped; }));
    runTask(mutator.clear(list.items()[0]));
    ASSERT_TRUE(spinUntil([&] { return list.items().value(0).status == std::nullopt; }));
    // The task has no tree, so the tick, the skip and the clearing have all passed without a
    // single log being written.
    EXPECT_TRUE(runTask(careLogs->getRecentLogs(10)).isEmpty());

    // Another domain's task is marked through its own repository, without an associated id.
    runTask(generic->createTask(std::nullopt, QStringLiteral("cooking"), QDateTime::currentDateTime(), std::nullopt, std::nullopt, QStringLiteral("炖汤")));
    // The two orchard items plus the new one; the list also picks up a write made through the
    // generic repository.
    ASSERT_TRUE(spinUntil([&] { return list.items().size() == 3; }));
    DailyTaskItem soup;
    for (const DailyTaskItem &item : list.items())
        if (item.domainId == u"cooking") soup = item;
    // An item of a domain without trees carries the domain id as its associated id. The mutator
    // must not store it: the completion read back below has none.
    EXPECT_EQ(soup.associatedId, "cooking");
    EXPECT_EQ(soup.ownerLabel, "烹饪");
    runTask(mutator.markDone(soup));
    const QList<ScheduleCompletion> cooked = runTask(generic->completionsForDomain(QStringLiteral("cooking"), std::nullopt));
    ASSERT_EQ(cooked.size(), 1);
    EXPECT_EQ(cooked[0].associatedId, std::nullopt);
    EXPECT_TRUE(runTask(careLogs->getRecentLogs(10)).isEmpty());  // only orchard ticks of a tree log care
}

// A second account tries to read, change and delete the first one's rows directly on the backend,
// which has to enforce ownership without help from the local repositories.
TEST_F(CareScheduleTest, AnotherUserCanNeitherReadNorWriteTheSchedule) {
    const ManualCareTask task = runTask(schedule->createManualTask(QDateTime::currentDateTime(), std::nullopt, std::nullopt, QStringLiteral("浇水"), std::nullopt));
    const CareScheduleCompletion mark = runTask(schedule->upsertCompletion(QStringLiteral("2025-06-10"), task.id, CareCompletionStatus::done,
                                                                           CareTaskSource::manual, QString()));
    // Both rows must have arrived first. Otherwise the empty answers below would only show that
    // nothing was there to find.
    ASSERT_TRUE(spinUntil([&] { return backendRow(kManualTasksTable, task.id).is_object() && backendRow(kCompletionsTable, mark.id).is_object(); }));
    SyncDevice b;
    b.start(config.url, config.publishableKey, uniqueEmail("careschedule-hostile"), true);
    for (const auto &[table, id] : {std::pair{kManualTasksTable, task.id}, std::pair{kCompletionsTable, mark.id}}) {
        SCOPED_TRACE(table);
        EXPECT_TRUE(runTask(b.client->from(table).select("*").eq("id", id).execute()).empty());
        // The answer is an empty set and not an error: for this user the filter matches no row, so
        // nothing is updated and nothing comes back.
        EXPECT_TRUE(runTask(b.client->from(table).update(Json{{"title", "改"}, {"status", "skipped"}}).eq("id", toStd(id)).select().execute()).empty());
        // The result says nothing by itself, so the row is read again through the owner's client:
        // still present, not marked deleted and with its owner unchanged.
        runTask(b.client->from(table).remove().eq("id", toStd(id)).execute());
        const Json mine = backendRow(table, id);
        EXPECT_TRUE(mine["deleted_at"].is_null());
        EXPECT_EQ(mine["user_id"], toStd(a.userId()));
    }
    EXPECT_EQ(backendRow(kManualTasksTable, task.id)["title"], "浇水");
    EXPECT_EQ(backendRow(kCompletionsTable, mark.id)["status"], "done");
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
