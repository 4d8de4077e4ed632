// The care pages' rules and view models over a signed-in user's local database: the care diary's
// date groups and metrics lines, the due labels; the daily tasks page's buckets, badges, empty
// states and entry actions; the manual task editor's validation and save; the proposal sheet's
// commit with its toast and the undo of the whole batch (the model answers from the scripted
// model server); and the care logs tab's groups.
#include <gtest/gtest.h>

#include "app/orchard/orchard_context.h"

#include <QSignalSpy>
#include <QUuid>

#include "app/orchard/care_pages_care_logs.h"
#include "app/orchard/care_pages_daily_tasks.h"
#include "app/orchard/care_pages_rules.h"
#include "app/orchard/care_pages_task_editor.h"
#include "app/orchard/care_pages_task_proposals.h"
#include "app/toast.h"
#include "services/orchard/orchard_local_fixture.h"
#include "services/orchard/orchard_views.h"
#include "services/supabase/backend_client.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "support/scripted_custom_model.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::orchard;
using namespace tl::test;

namespace {

// Builds an unsaved diary entry for tree t-1 with a fresh id. It sets neither userId nor
// createdAt: the grouping rules are tested without them, and a test that stores the entry fills
// them in first.
CareLogEntity logAt(const QDateTime &when, CareActionType action = CareActionType::water, Json metrics = Json::object()) {
    CareLogEntity log;
    log.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    log.treeId = QStringLiteral("t-1");
    log.actionType = action;
    log.performedAt = when;
    log.metrics = std::move(metrics);
    return log;
}

// Flattens each group to "title:count", so that one list comparison checks the order of the
// groups, their headings and their sizes together.
QStringList titlesOf(const QList<CareLogGroup> &groups) {
    QStringList out;
    for (const CareLogGroup &g : groups) out << g.title + u':' + QString::number(g.logs.size());
    return out;
}

TEST(CarePageRules, LogsFallIntoTodayYesterdayThisWeekAndMonths) {
    // Times are local and default to 09:00, so a case names an hour just where the order within a
    // day matters.
    const auto at = [](int y, int m, int d, int h = 9) { return QDateTime(QDate(y, m, d), QTime(h, 0)); };
    // Wednesday 2025-03-12: Monday's log is this week's, February's and January's go by month.
    const QList<CareLogEntity> logs{logAt(at(2025, 3, 12, 8)), logAt(at(2025, 3, 12, 18)), logAt(at(2025, 3, 11)), logAt(at(2025, 3, 10)),
                                    logAt(at(2025, 3, 14)),    logAt(at(2025, 3, 9)),      logAt(at(2025, 2, 3)),  logAt(at(2024, 12, 31))};
    // "Now" is Wednesday noon. The 18:00 log of the same day still counts as today, and Friday the
    // 14th as this week, so a log later than now is not dropped. Weeks start on Monday: Sunday the
    // 9th belongs to the week before and falls into the March group. The 08:00 log is passed
    // before the 18:00 one, so the check on the first entry below proves that the group is sorted.
    const QList<CareLogGroup> groups = groupCareLogs(logs, at(2025, 3, 12, 12));
    EXPECT_EQ(titlesOf(groups), (QStringList{"今天:2", "昨天:1", "本周:2", "2025 年 3 月:1", "2025 年 2 月:1", "2024 年 12 月:1"}));
    EXPECT_EQ(groups[0].logs[0].performedAt, at(2025, 3, 12, 18));  // newest first

    // On a Monday "本周" holds only later days; Sunday is yesterday.
    EXPECT_EQ(titlesOf(groupCareLogs({logAt(at(2025, 3, 10)), logAt(at(2025, 3, 9)), logAt(at(2025, 3, 13))}, at(2025, 3, 10, 12))),
              (QStringList{"今天:1", "昨天:1", "本周:1"}));
}

TEST(CarePageRules, MetricsLinesAndDayLabels) {
    // The rows pin which metric wins. Millilitres go before grams when both are present, and a
    // share absent from the soil mix reads as 0%. Metrics with no special form fall back to
    // key=value pairs, of which two are shown, so "note" is dropped. A null amount does not count
    // as an amount: it goes to the fallback and prints as null.
    const struct { Json metrics; QString line; } metrics[] = {
        {{{"amount_g", 200}}, "200 g"},
        {{{"amount_ml", 500}, {"amount_g", 200}}, "500 ml"},
        {{{"soil_mix", {{"organic", 0.3}, {"perlite", 0.2}}}}, "有机 30% · 珍 20% · 土 0%"},
        {{{"pot_diameter_cm", 18}, {"intensity", "light"}}, "盆径 18 cm · 强度 light"},
        {{{"ph", 6.5}, {"ec", "1.2"}, {"note", "x"}}, "ph=6.5 · ec=1.2"},
        {{{"amount_ml", nullptr}, {"x", 1}}, "amount_ml=null · x=1"},
        {Json::object(), ""},
    };
    for (const auto &c : metrics) {
        // Names the failing row by its metrics, since every row runs through the same expectation.
        SCOPED_TRACE(c.metrics.dump());
        EXPECT_EQ(formatCareMetrics(c.metrics), c.line);
    }
    // Zero and negative offsets both read as today. From a week on, the count is rounded to the
    // nearest unit: 10 days is 1.43 weeks and gives 1, 11 days is 1.57 weeks and gives 2, and 45
    // days, one and a half months of 30 days, gives 2.
    const struct { qint64 days; QString label; } proposalDays[] = {
        {-1, "今天"}, {0, "今天"}, {1, "明天"}, {5, "5 天后"}, {7, "1 周后"}, {10, "1 周后"}, {11, "2 周后"}, {45, "2 月后"}};
    for (const auto &c : proposalDays) EXPECT_EQ(proposalDayLabel(c.days), c.label) << c.days;
    // Unlike the proposal label, which turns -1 into today, the badge of an overdue task counts
    // backwards from today.
    EXPECT_EQ(dueBadgeText(TaskBucket::overdue, -1), "昨天");
    EXPECT_EQ(dueBadgeText(TaskBucket::overdue, -3), "3 天前");
    EXPECT_EQ(dueBadgeText(TaskBucket::today, 0), "今天");
    EXPECT_EQ(dueBadgeText(TaskBucket::upcoming, 1), "明天");
    EXPECT_EQ(dueBadgeText(TaskBucket::upcoming, 5), "5 天后");
}

// Runs the page models over real OrchardViews on a local database. Just the model's answers are
// scripted, and toasts are recorded instead of drawn. The models get their data through the
// context, so a test may add trees and tasks before or after it builds a model.
class CarePagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        // The model is built from the server's base URL, so the server has to be started first.
        model = tl::test::scriptedAuxiliaryModel(server.baseUrl());
        OrchardViews::Inputs in;
        // The views get plain pointers to the database and the client, which the fixture owns and
        // which must outlive them.
        in.db = f.db.get();
        in.client = &client;
        in.currentUserId = [this] { return std::optional<QString>(f.userId); };
        in.ensureReady = &OrchardLocalFixture::ready;
        in.auxiliaryModel = [this]() -> QCoro::Task<std::optional<AiModel>> { co_return std::optional<AiModel>(model); };
        views = std::make_unique<OrchardViews>(in);
        context.setViews(views.get());
        AppToast::setRootOverlay(&overlay);
        // Records a toast as "message|action", or as the bare message when it has no action, so
        // one string shows whether undo was offered. The id is kept because pressing the action
        // needs it.
        QObject::connect(&overlay, &ToastOverlay::toastShown, [this](int id, const QString &message, const QString &, const QString &action) {
            toasts << message + (action.isEmpty() ? QString() : u'|' + action);
            lastToast = id;
        });
    }
    // The overlay is registered globally and the context points at the views, so both links are
    // cut before the views are destroyed and the fixture's members go.
    void TearDown() override {
        AppToast::setRootOverlay(nullptr);
        context.setViews(nullptr);
        views.reset();
    }
    // Creates a task without notes or repeat interval, due at local midnight the given number of
    // days from today; a negative number makes it overdue. It waits for the write to finish, so
    // tasks added one after another are stored in that order.
    ManualCareTask addTask(const QString &title, int dueInDays, std::optional<QString> treeId = QStringLiteral("t-1")) {
        return runTask(views->careSchedule()->createManualTask(QDateTime(QDate::currentDate().addDays(dueInDays), QTime(0, 0)), std::nullopt,
                                                               std::nullopt, title, treeId));
    }
    // Searches every section for the title and returns an empty map when it is not listed, so
    // isEmpty() serves as the "not on the page" condition in the waits. The first match wins,
    // hence the distinct titles within a test.
    static QVariantMap itemTitled(const DailyTasksModel &model, const QString &title) {
        for (const QVariant &s : model.sections())
            for (const QVariant &i : s.toMap().value("items").toList())
                if (i.toMap().value("title") == title) return i.toMap();
        return {};
    }
    static QStringList sectionLabels(const DailyTasksModel &model) {
        QStringList out;
        for (const QVariant &s : model.sections()) out << s.toMap().value("label").toString();
        return out;
    }
    // Passing no tree returns the tasks of every tree as well as those bound to none. A ticked or
    // skipped task still counts here; deleting is what lowers the number.
    int liveTasks() { return int(runTask(views->careSchedule()->manualTasksForTree(std::nullopt)).size()); }

    ScriptedModelServer server;
    AiModel model;
    OrchardLocalFixture f;
    // No backend session: the tree has no selected recipes.
    BackendClient client{BackendConfig{}, QString()};
    // Declared after the database and the client, so that it is also destroyed before them.
    std::unique_ptr<OrchardViews> views;
    // The orchard the page models read, as the composition hands it to the window.
    OrchardContext context{nullptr};
    ToastOverlay overlay;
    QStringList toasts;
    int lastToast = 0;
};

TEST_F(CarePagesTest, DailyTasksShowTheirBucketsBadgesAndEmptyStates) {
    // The page is built before any tree exists and is never rebuilt below, so the later checks
    // also prove that it follows changes in the database.
    DailyTasksModel page(&context);
    ASSERT_TRUE(spinUntil([&] { return page.state() == "ready"; }));
    EXPECT_TRUE(page.sections().isEmpty());
    EXPECT_FALSE(page.hasTrees());  // "从一株植物开始"

    f.putTrees({f.tree("t-1", std::nullopt, QStringLiteral("富士"), QDateTime::currentDateTimeUtc().addYears(-1))});
    ASSERT_TRUE(spinUntil([&] { return page.hasTrees(); }));  // "今天没有待办"
    EXPECT_TRUE(page.sections().isEmpty());

    addTask("昨天的", -1);
    addTask("三天前的", -3);
    addTask("明天的", 1);
    addTask("五天后的", 5);
    // This task was added last, so once it is listed the other three are expected as well.
    ASSERT_TRUE(spinUntil([&] { return !itemTitled(page, "五天后的").isEmpty(); }));
    // No task is due today, and an empty bucket gets no section.
    EXPECT_EQ(sectionLabels(page), (QStringList{"过期", "即将"}));
    EXPECT_EQ(itemTitled(page, "昨天的").value("badge"), "昨天");
    EXPECT_EQ(itemTitled(page, "三天前的").value("badge"), "3 天前");
    EXPECT_EQ(itemTitled(page, "明天的").value("badge"), "明天");
    EXPECT_EQ(itemTitled(page, "五天后的").value("badge"), "5 天后");
    // The task stores the id t-1; the page resolves it to the tree's nickname.
    EXPECT_EQ(itemTitled(page, "明天的").value("ownerLabel"), "富士");
}

TEST_F(CarePagesTest, EntriesAreTickedSkippedOpenedAndDeleted) {
    f.putTrees({f.tree("t-1", std::nullopt, QStringLiteral("富士"), QDateTime::currentDateTimeUtc().addYears(-1))});
    const ManualCareTask task = addTask("浇水", 0);
    addTask("施肥", 0);
    DailyTasksModel page(&context);
    ASSERT_TRUE(spinUntil([&] { return !itemTitled(page, "施肥").isEmpty(); }));

    // Only open occurrences are listed: a ticked or skipped one leaves the page, removed from its
    // section in place (the list shown keeps its scroll and the other tiles).
    auto *today = qobject_cast<QAbstractItemModel *>(page.sectionModel()->get(0).value("items").value<QObject *>());
    ASSERT_TRUE(today);
    ASSERT_EQ(today->rowCount(), 2);
    // The spies are attached after both entries have loaded, so they count just what the tick
    // causes. A removed row keeps the view's scroll position, while a reset of either model would
    // lose it.
    QSignalSpy resets(today, &QAbstractItemModel::modelReset), removals(today, &QAbstractItemModel::rowsRemoved),
        sectionResets(page.sectionModel(), &QAbstractItemModel::modelReset);
    page.toggle(itemTitled(page, "浇水").value("key").toString());
    ASSERT_TRUE(spinUntil([&] { return itemTitled(page, "浇水").isEmpty(); }));
    // Compares the pointers, since a rebuilt model with equal contents would still make the view
    // start over.
    EXPECT_EQ(page.sectionModel()->get(0).value("items").value<QObject *>(), today) << "the section keeps its entries' model";
    EXPECT_EQ(today->rowCount(), 1);
    EXPECT_EQ(removals.size(), 1);
    EXPECT_EQ(resets.size() + sectionResets.size(), 0);
    // Ticking a manual task also writes to the diary: an inspection entry whose note is a check
    // mark followed by the task's title.
    const QList<CareLogEntity> logs = runTask(views->careLogs()->getLogsForTree("t-1"));
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs[0].actionType, CareActionType::inspection);
    EXPECT_EQ(logs[0].notes, "✓ 浇水");
    page.toggleSkip(itemTitled(page, "施肥").value("key").toString());
    ASSERT_TRUE(spinUntil([&] { return itemTitled(page, "施肥").isEmpty(); }));
    QStringList marks;
    for (const CareScheduleCompletion &c : runTask(views->careSchedule()->getAllCompletions())) marks << toString(c.status);
    // Sorted because the order in which completions are returned is not part of what is tested.
    marks.sort();
    EXPECT_EQ(marks, (QStringList{"CareCompletionStatus.done", "CareCompletionStatus.skipped"}));
    // A completion is addressed by the day of the occurrence, the task, its source and the tree.
    // Clearing it makes the occurrence open again, so the ticked entry returns to the page and can
    // be opened and deleted below.
    runTask(views->careSchedule()->clearCompletion(QDate::currentDate().toString(Qt::ISODate), task.id, CareTaskSource::manual, "t-1"));
    ASSERT_TRUE(spinUntil([&] { return !itemTitled(page, "浇水").isEmpty(); }));

    QVariantMap opened;
    QObject::connect(&page, &DailyTasksModel::editTask, [&](const QVariantMap &t) { opened = t; });
    page.openTask(itemTitled(page, "浇水").value("key").toString());
    ASSERT_TRUE(spinUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened.value("id"), task.id);
    EXPECT_EQ(opened.value("treeId"), "t-1");

    page.deleteTask(itemTitled(page, "浇水").value("key").toString());
    ASSERT_TRUE(spinUntil([&] { return itemTitled(page, "浇水").isEmpty(); }));
    // The task left is the skipped one: skipping hid its occurrence but kept the task.
    EXPECT_EQ(liveTasks(), 1);
}

TEST_F(CarePagesTest, TheEntryMenuActsOnItsOwnEntryAfterTheListChanged) {
    f.putTrees({f.tree("t-1", std::nullopt, QStringLiteral("富士"), QDateTime::currentDateTimeUtc().addYears(-1))});
    addTask("浇水", 0);
    const ManualCareTask pruning = addTask("修剪", 2);
    DailyTasksModel page(&context);
    ASSERT_TRUE(spinUntil([&] { return !itemTitled(page, "修剪").isEmpty(); }));

    // The menu opens on "修剪"; meanwhile another task arrives (a pull, a tool) and lands before it.
    const QString menuEntry = itemTitled(page, "修剪").value("key").toString();
    // Due in one day, it sorts ahead of the task due in two. An entry key based on position would
    // now point at the wrong task.
    addTask("施肥", 1);
    ASSERT_TRUE(spinUntil([&] { return !itemTitled(page, "施肥").isEmpty(); }));

    QVariantMap opened;
    QObject::connect(&page, &DailyTasksModel::editTask, [&](const QVariantMap &t) { opened = t; });
    page.openTask(menuEntry);
    ASSERT_TRUE(spinUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened.value("id"), pruning.id);

    page.deleteTask(menuEntry);
    // The result of the wait is not checked here, because the comparison of titles below fails
    // with a more telling message.
    spinUntil([&] { return liveTasks() == 2; });
    QStringList live;
    for (const ManualCareTask &t : runTask(views->careSchedule()->manualTasksForTree(std::nullopt))) live << t.title;
    live.sort();
    EXPECT_EQ(live, (QStringList{"施肥", "浇水"}));
    EXPECT_TRUE(spinUntil([&] { return itemTitled(page, "修剪").isEmpty(); }));

    // The menu's entry was ticked off meanwhile (it left the page): deleting still takes its task.
    const QString ticked = itemTitled(page, "施肥").value("key").toString();
    page.toggle(ticked);
    ASSERT_TRUE(spinUntil([&] { return itemTitled(page, "施肥").isEmpty(); }));
    page.deleteTask(ticked);
    ASSERT_TRUE(spinUntil([&] { return liveTasks() == 1; }));
    EXPECT_EQ(runTask(views->careSchedule()->manualTasksForTree(std::nullopt)).first().title, "浇水");
}

TEST_F(CarePagesTest, TheEditorAsksForATitleAndSavesWhatItShows) {
    f.putTrees({f.tree("t-1", std::nullopt, QStringLiteral("富士"), QDateTime::currentDateTimeUtc().addYears(-1)),
                f.tree("t-2", QStringLiteral("s-ap"), std::nullopt, QDateTime::currentDateTimeUtc().addYears(-1), 1)});
    ManualTaskEditorModel editor(&context);
    // Three choices: the two trees and the choice of none. The second tree has a species but no
    // nickname, which gives the label for a bound species checked below.
    ASSERT_TRUE(spinUntil([&] { return editor.treeChoices().size() == 3; }));
    EXPECT_EQ(editor.treeChoices().first().toMap().value("id"), QString()) << "first the choice of no tree";
    QStringList labels;
    for (const QVariant &c : editor.treeChoices()) labels << c.toMap().value("label").toString();
    EXPECT_TRUE(labels.contains("无（通用提醒）"));
    EXPECT_TRUE(labels.contains("富士"));
    EXPECT_TRUE(labels.contains("(已绑定种)"));

    int saved = 0;
    QObject::connect(&editor, &ManualTaskEditorModel::saved, [&] { ++saved; });
    // An empty id means a new task. A title of spaces counts as missing, and the error is there as
    // soon as the call returns, with nothing stored.
    editor.save({}, "   ", {}, QDate::currentDate().toString(Qt::ISODate), 0, {});
    EXPECT_EQ(editor.errorText(), "请填写任务标题");
    EXPECT_EQ(liveTasks(), 0);

    // The title is stored trimmed, blank notes become no notes, and the ISO date becomes local
    // midnight of that day.
    editor.save({}, " 换盆 ", "  ", QDate::currentDate().addDays(2).toString(Qt::ISODate), 7, "t-1");
    ASSERT_TRUE(spinUntil([&] { return saved == 1; }));
    QList<ManualCareTask> tasks = runTask(views->careSchedule()->manualTasksForTree(std::nullopt));
    ASSERT_EQ(tasks.size(), 1);
    EXPECT_EQ(tasks[0].title, "换盆");
    EXPECT_EQ(tasks[0].notes, std::nullopt);
    EXPECT_EQ(tasks[0].repeatEveryDays, 7);
    EXPECT_EQ(tasks[0].dueDate, QDateTime(QDate::currentDate().addDays(2), QTime(0, 0)));

    // Editing clears the interval and the tree and keeps where the task came from.
    editor.save(tasks[0].id, "换大盆", "用 30cm 盆", QDate::currentDate().toString(Qt::ISODate), 0, {});
    // Saving with an existing id updates that task, so the count stays at one. An interval of 0
    // and an empty tree id are stored as no value, not as 0 or an empty string.
    ASSERT_TRUE(spinUntil([&] { return saved == 2; }));
    tasks = runTask(views->careSchedule()->manualTasksForTree(std::nullopt));
    ASSERT_EQ(tasks.size(), 1);
    EXPECT_EQ(tasks[0].title, "换大盆");
    EXPECT_EQ(tasks[0].notes, "用 30cm 盆");
    EXPECT_EQ(tasks[0].repeatEveryDays, std::nullopt);
    EXPECT_EQ(tasks[0].treeId, std::nullopt);
    EXPECT_EQ(tasks[0].source, ManualTaskSource::manual);
}

TEST_F(CarePagesTest, ThreeCommittedProposalsAreUndoneByTheToastsAction) {
    f.putTrees({f.tree("t-1", std::nullopt, QStringLiteral("富士"), QDateTime::currentDateTimeUtc().addYears(-1))});
    ScriptedTurn turn;
    turn.textChunks = {fromStd(Json{{"tasks",
                                     {{{"title", "浇水"}, {"due_date_offset_days", 1}},
                                      {{"title", "施肥"}, {"due_date_offset_days", 3}, {"repeat_every_days", 14}},
                                      {{"title", "修剪"}, {"due_date_offset_days", 10}},
                                      {{"title", "观察"}, {"due_date_offset_days", 20}}}}}
                                   .dump())};
    // The answer has to be queued before the sheet opens, because opening it starts the request.
    server.enqueue(turn);
    // A task from outside the batch, to prove that undo removes just what the commit added.
    const ManualCareTask own = addTask("自己的", 2);

    TaskProposalSheetModel sheet(&context);
    int closed = 0;
    QObject::connect(&sheet, &TaskProposalSheetModel::committed, [&] { ++closed; });
    sheet.open("t-1");
    EXPECT_EQ(sheet.state(), "generating");
    ASSERT_TRUE(spinUntil([&] { return sheet.state() == "list"; }));
    EXPECT_TRUE(sheet.allSelected());
    // The text holds a date, the separator and a relative label; section() takes what follows the
    // first separator. An offset of 10 days gives 1 week, as in the label rules above.
    EXPECT_EQ(sheet.proposals()[0].toMap().value("dateText").toString().section(" · ", 1), "明天");
    EXPECT_EQ(sheet.proposals()[2].toMap().value("dateText").toString().section(" · ", 1), "1 周后");

    sheet.toggleAll(false);
    EXPECT_EQ(sheet.selectedCount(), 0);
    sheet.toggleAll(true);
    // With four proposals selected, toggling the one at index 3 deselects the last and leaves
    // three to commit.
    sheet.toggle(3);
    EXPECT_EQ(sheet.selectedCount(), 3);
    // Blank fields differ by kind: a blank title is ignored, while notes are taken over trimmed.
    // Editing leaves the proposal selected.
    sheet.applyEdit(0, "  ", "  清晨  ", QDate::currentDate().addDays(-1).toString(Qt::ISODate));
    EXPECT_EQ(sheet.proposals()[0].toMap().value("title"), "浇水");  // a blank title keeps the old one
    EXPECT_EQ(sheet.proposals()[0].toMap().value("notes"), "清晨");
    EXPECT_TRUE(sheet.proposals()[0].toMap().value("selected").toBool());

    sheet.commitAll();
    ASSERT_TRUE(spinUntil([&] { return closed == 1; }));
    ASSERT_TRUE(spinUntil([&] { return !toasts.isEmpty(); }));
    EXPECT_EQ(toasts.last(), "已添加 3 个任务|撤销");
    // Three committed proposals and the user's own task.
    EXPECT_EQ(liveTasks(), 4);

    overlay.pressAction(lastToast);
    // The second toast marks the end of the undo, so the tasks are read after it and not right
    // after the press.
    ASSERT_TRUE(spinUntil([&] { return toasts.last() == "已撤销"; }));
    const QList<ManualCareTask> left = runTask(views->careSchedule()->manualTasksForTree(std::nullopt));
    ASSERT_EQ(left.size(), 1);
    EXPECT_EQ(left[0].id, own.id);
}

TEST_F(CarePagesTest, TheCareLogsTabGroupsTheDiaryAndNamesDeletedTrees) {
    f.putTrees({f.tree("t-1", std::nullopt, QStringLiteral("富士"), QDateTime::currentDateTimeUtc().addYears(-1))});
    CareLogsModel tab(&context);
    ASSERT_TRUE(spinUntil([&] { return tab.state() == "empty"; }));

    CareLogEntity today = logAt(QDateTime::currentDateTime(), CareActionType::fertilize, {{"amount_g", 200}});
    // Fills in the owner and creation time that logAt leaves out, before the entry is stored.
    today.userId = f.userId;
    today.notes = QStringLiteral("薄肥勤施");
    today.createdAt = today.performedAt;
    CareLogEntity old = logAt(QDateTime(QDate(2024, 3, 5), QTime(8, 30)), CareActionType::prune);
    old.userId = f.userId;
    // No tree with this id is ever stored, which is how a log looks once its tree has been
    // deleted.
    old.treeId = QStringLiteral("t-gone");
    old.createdAt = old.performedAt;
    runTask(views->careLogs()->createLog(today));
    runTask(views->careLogs()->createLog(old));
    // The logs are written one after the other, so the tab may be ready with one group first; the
    // wait is for both.
    ASSERT_TRUE(spinUntil([&] { return tab.state() == "ready" && tab.groups().size() == 2; }));
    const QVariantMap first = tab.groups()[0].toMap();
    EXPECT_EQ(first.value("title"), "今天");
    const QVariantMap entry = first.value("logs").toList()[0].toMap();
    EXPECT_EQ(entry.value("treeLabel"), "富士");
    EXPECT_EQ(entry.value("metrics"), "200 g");
    EXPECT_EQ(entry.value("color"), "#10B981");
    const QVariantMap second = tab.groups()[1].toMap();
    // The fixed date in 2024 lies in neither the current week nor the day before, so its heading
    // is the month whenever the test runs.
    EXPECT_EQ(second.value("title"), "2024 年 3 月");
    const QVariantMap gone = second.value("logs").toList()[0].toMap();
    EXPECT_EQ(gone.value("treeLabel"), "已删除的植物");
    EXPECT_FALSE(gone.value("treeKnown").toBool());
    // The log survives its tree and keeps its own local time, with the hour padded to two digits.
    EXPECT_EQ(gone.value("time"), "08:30");
}

}  // namespace

}  // namespace TL_UNITY_ID
