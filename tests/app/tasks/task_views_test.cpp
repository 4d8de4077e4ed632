/*
 * Drives the task pills, the panel above the chat, the sub-agent page and the sub-agent card as
 * QML items in a window, and checks item properties together with the state of `TaskViews`. The
 * fixture hands the chat session and the task views to the QML engine and follows a fresh
 * conversation id, which is also the key under which tests register background tasks. QML reacts
 * through the event loop, so most effects are awaited with `spinUntil`, while some are checked at
 * once on purpose. The last two tests form a pair: one starts this same binary under Xvfb, and the
 * other takes the pictures in that process.
 */
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QQuickItemGrabResult>
#include <QStandardPaths>

#include "app/components/shared_controls_fixture.h"
#include "app/tasks/subagent_transcript_model.h"
#include "app/tasks/task_panel_overlay_model.h"
#include "app/tasks/task_views.h"
#include "app/chat/chat_session_context.h"
#include "app/engine_contexts.h"
#include "services/sync/session_store/session_paths.h"
#include "services/todos/todo_controller.h"
#include "support/coro_test.h"
#include "support/xvfb_session.h"
#include "support/peer_required.h"
#include "tasks/local_agent/local_agent_task.h"
#include "tasks/local_shell/local_shell_task.h"
#include "tasks/tasks_provider.h"
#include "utils/file_tools_sandbox.h"
#include "utils/shell/shell_provider.h"
#include "utils/shell/shell_test_support.h"
#include "app/state/preference_stores.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;

namespace {

// The shell's QML module in a window, the task views following a conversation of their own.
struct TaskViewsFixture : test::SharedControlsFixture {
    QString conversation;
    // The window's chat session and task views, handed to its engine as the composition does.
    std::unique_ptr<ChatSessionContext> chat;
    // Holds a plain pointer to `chat`. Members are destroyed in reverse order, so it must stay
    // declared after it.
    std::unique_ptr<TaskViews> taskViews;
    // The base class comes first because it provides `view`. Both contexts reach the engine before
    // a test creates QML that uses them.
    void SetUp() override {
        SharedControlsFixture::SetUp();
        chat = std::make_unique<ChatSessionContext>(nullptr);
        taskViews = std::make_unique<TaskViews>(chat.get());
        provideEngineContext(view->engine(), chat.get());
        provideEngineContext(view->engine(), taskViews.get());
        // Static, so it counts on across the tests of one process and no test meets tasks left
        // under an earlier id.
        static int serial = 0;
        conversation = QStringLiteral("conv-views-%1").arg(++serial);
        view->resize(720, 560);
        // An empty mode yields neither a plan nor a mode pill, so tests that do not set one see
        // task pills only.
        taskViews->setModeSource([](const QString &) { return QString(); });
        taskViews->follow(conversation, QStringLiteral("u1"));
        taskViews->closePanel();
    }
    // Besides the conversation, this puts back the static hooks for the auto-clear delay and the
    // transcript reader. They outlive a test, and a reader set by a test may refer to that test's
    // locals, so it must be cleared even when an assertion ended the test early. Both context
    // objects still exist while the base class tears down.
    void TearDown() override {
        taskViews->closePanel();
        disposeTasksFor(conversation);
        taskViews->follow(QString(), QString());
        TaskPanelOverlayModel::setAutoClearDelayForTesting(5000);
        SubagentTranscriptModel::setReaderForTesting(nullptr);
        forgetTodosOf(QString());
        SharedControlsFixture::TearDown();
    }
    // Fetched anew on each call, so it is the controller of whatever conversation the views follow
    // at that moment.
    std::shared_ptr<TodoController> todos() const { return taskViews->todoController(); }
    // Runs the coroutine to its end, so the entry exists and has its id when this returns.
    TodoEntry addTodo(const QString &subject) {
        return test::runTask(todos()->create(subject, QStringLiteral("d"), std::nullopt, Json::object()));
    }
    void setStatus(const QString &id, const char *status) {
        test::runTask(todos()->update(id, Json{{"status", status}}));
    }
    /// The chat's foot: a white pane with the pills, the dismiss layer and the panel.
    QQuickItem *chatFoot() {
        // Later siblings lie on top in Qt Quick: the dismiss layer covers the pills, and the panel
        // covers the layer. The pills get a reference to the layer through `dismissLayer`, since a
        // press on a pill meets the layer first.
        return make("Rectangle { color: 'white'; width: 720; height: 560\n"
                    "  TaskPillRow { objectName: 'pills'; anchors.bottom: parent.bottom; anchors.bottomMargin: 4; width: parent.width; dismissLayer: layer }\n"
                    "  TaskPanelDismissLayer { id: layer; anchors.fill: parent }\n"
                    "  TaskPanelOverlay { objectName: 'overlay'; anchors.fill: parent } }");
    }
    /// The first item named `name` under `root`, in the visual tree (delegates included).
    static QQuickItem *find(QQuickItem *root, const char *name) {
        // Accepting null lets a test search inside the result of another search. The walk goes
        // depth first and never tests `root` itself.
        if (!root) return nullptr;
        for (QQuickItem *child : root->childItems()) {
            if (child->objectName() == QLatin1String(name)) return child;
            if (QQuickItem *found = find(child, name)) return found;
        }
        return nullptr;
    }
    // The order is that of the list here, not of the layout. A pill counts as soon as its item
    // exists; position, size and visibility are not looked at, so tests that click also wait for
    // the layout.
    QStringList pillLabels(QQuickItem *root) {
        QStringList labels;
        for (const char *kind : {"plan", "mode", "tasks", "background"}) {
            QQuickItem *pill = find(root, (std::string("taskPill_") + kind).c_str());
            if (pill) labels << pill->property("label").toString();
        }
        return labels;
    }
    // A negative x stands for "the middle of the item". The point is turned into window
    // coordinates, so the click reaches whatever lies on top there, just as a real press would. A
    // missing item fails the test but only leaves this helper.
    void click(QQuickItem *item, QPointF at = {-1, -1}) {
        ASSERT_TRUE(item);
        const QPointF local = at.x() < 0 ? QPointF(item->width() / 2, item->height() / 2) : at;
        QTest::mouseClick(view.get(), Qt::LeftButton, {}, item->mapToScene(local).toPoint());
        test::spin(30);
    }
    // Only a state object, with no process behind it. The status is set before registering, so the
    // views never see the task in its initial state.
    std::shared_ptr<LocalShellTaskState> fakeShell(const QString &id, TaskStatus status) {
        auto t = std::make_shared<LocalShellTaskState>(QStringLiteral("make"), QStringLiteral("build ") + id, id, QString(), std::nullopt);
        t->status = status;
        tasksFor(conversation)->registerTask(t);
        return t;
    }
};

}  // namespace

TEST_F(TaskViewsFixture, PillsFollowPlanModeTasksAndBackgroundWork) {
    QQuickItem *foot = chatFoot();
    QQuickItem *pills = find(foot, "pills");
    EXPECT_EQ(pills->height(), 0);  // nothing to sum up: the row takes no space
    QString mode = QStringLiteral("plan");
    // The source reads `mode` by reference, so assigning the variable later tells nobody; the test
    // calls `refreshMode()` after each change.
    taskViews->setModeSource([&](const QString &) { return mode; });
    EXPECT_TRUE(test::spinUntil([&] { return pillLabels(foot) == QStringList{"Plan mode"} && pills->height() > 0; }, 5000))
        << pillLabels(foot).join(", ").toStdString();
    EXPECT_GT(pills->height(), 0);

    // Tapping the plan pill opens the plan notice.
    click(find(foot, "taskPill_plan"));
    EXPECT_EQ(taskViews->panelView(), QStringLiteral("plan"));
    EXPECT_TRUE(find(foot, "overlay")->isVisible());

    const TodoEntry a = addTodo(QStringLiteral("Read the logs"));
    addTodo(QStringLiteral("Fix the parser"));
    addTodo(QStringLiteral("Write the tests"));
    setStatus(a.id, "in_progress");
    fakeShell(QStringLiteral("b00000001"), TaskStatus::Running);
    EXPECT_TRUE(test::spinUntil([&] { return pillLabels(foot) == QStringList{"Plan mode", "3 tasks · 1 running", "1 shell"}; }, 5000))
        << pillLabels(foot).join(", ").toStdString();

    // Plan mode ends while its notice is open: the panel closes itself after a frame.
    mode = QStringLiteral("default");
    taskViews->refreshMode();
    // Checked without waiting: the overlay hides within `refreshMode()`, while `panelView` may
    // follow a little later and is awaited.
    EXPECT_FALSE(find(foot, "overlay")->isVisible());
    ASSERT_TRUE(test::spinUntil([this] { return taskViews->panelView() == QLatin1String("none"); }, 1000));
    EXPECT_EQ(pillLabels(foot), (QStringList{"3 tasks · 1 running", "1 shell"}));

    // A switch into Accept Edits (as an answer's "始终允许" makes it) shows as plan mode does,
    // and its pill opens a notice of what it means.
    mode = QStringLiteral("acceptEdits");
    taskViews->refreshMode();
    EXPECT_TRUE(test::spinUntil([&] { return pillLabels(foot) == QStringList{"Accept Edits", "3 tasks · 1 running", "1 shell"}; }, 5000))
        << pillLabels(foot).join(", ").toStdString();
    // Laid out in its row before the tasks pill.
    ASSERT_TRUE(test::spinUntil([&] {
        // A pill that exists may still have no size or sit at the row's start. Clicking it then
        // could hit the neighbour, so the tasks pill must already stand to its right.
        QQuickItem *pill = find(foot, "taskPill_mode");
        return pill && pill->width() > 0 && find(foot, "taskPill_tasks")->x() > pill->x() + pill->width();
    }, 5000));
    click(find(foot, "taskPill_mode"));
    EXPECT_EQ(taskViews->panelView(), QStringLiteral("mode"));
    EXPECT_TRUE(test::spinUntil([&] { return find(foot, "overlay")->isVisible(); }, 2000));
    // `TearDown()` still works with the views after the local variable is gone, so the reference
    // must not stay in the source.
    taskViews->setModeSource([](const QString &) { return QString(); });  // `mode` ends with this test
}

TEST_F(TaskViewsFixture, PanelTogglesSwitchesAndClosesOnAnyPress) {
    QQuickItem *foot = chatFoot();
    addTodo(QStringLiteral("One"));
    fakeShell(QStringLiteral("b00000002"), TaskStatus::Running);
    // Both pills laid out in their row.
    ASSERT_TRUE(test::spinUntil([&] {
        // A position above zero means the row has placed the background pill after the tasks pill;
        // before that both would lie at the same spot.
        QQuickItem *background = find(foot, "taskPill_background");
        return find(foot, "taskPill_tasks") && background && background->x() > 0 && find(foot, "pills")->height() > 0;
    }, 5000));
    click(find(foot, "taskPill_tasks"));
    EXPECT_EQ(taskViews->panelView(), QStringLiteral("tasks"));
    // Set only so that the switch to another view has something to clear, which the check of
    // `expandedTaskId` below confirms.
    taskViews->setExpandedTaskId(QStringLiteral("b00000002"));

    // The press on another pill first closes the panel, then its tap opens that pill's view.
    click(find(foot, "taskPill_background"));
    EXPECT_EQ(taskViews->panelView(), QStringLiteral("background"));
    EXPECT_EQ(taskViews->expandedTaskId(), QString());
    // A press on the active pill closes its panel (and does not open it again).
    click(find(foot, "taskPill_background"));
    EXPECT_EQ(taskViews->panelView(), QStringLiteral("none"));
    click(find(foot, "taskPill_background"));
    EXPECT_EQ(taskViews->panelView(), QStringLiteral("background"));
    // Any press elsewhere closes it, and so does Escape.
    click(foot, {300, 40});
    EXPECT_EQ(taskViews->panelView(), QStringLiteral("none"));
    click(find(foot, "taskPill_tasks"));
    ASSERT_EQ(taskViews->panelView(), QStringLiteral("tasks"));
    // Key presses go to the active window's focus item, so Escape would have no sure receiver
    // until activation is confirmed.
    view->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    const QString shots = tl::test::binaryDir() + QStringLiteral("/screenshots");
    QDir().mkpath(shots);
    test::spin(400);  // the rows' entrance
    // The pictures are for looking at and are not compared; the test is decided by `panelView`
    // alone.
    view->grabWindow().save(shots + QStringLiteral("/tasks-panel-before-escape.png"));
    QTest::keyClick(view.get(), Qt::Key_Escape);
    EXPECT_EQ(taskViews->panelView(), QStringLiteral("none"));
    test::spin(100);
    view->grabWindow().save(shots + QStringLiteral("/tasks-panel-after-escape.png"));

    // The panel's limits follow the space it is given.
    EXPECT_DOUBLE_EQ(TaskViews::panelMaxHeight(300), 165);
    EXPECT_DOUBLE_EQ(TaskViews::panelMaxHeight(1000), 380);
    EXPECT_DOUBLE_EQ(TaskViews::panelMaxWidth(400), 376);
    EXPECT_DOUBLE_EQ(TaskViews::panelMaxWidth(1200), 460);

    // The last background task ends while its view is open: the panel goes at once.
    click(find(foot, "taskPill_background"));
    ASSERT_EQ(taskViews->panelView(), QStringLiteral("background"));
    // The change runs on the registered state and the views hear of it during this call, which is
    // why the overlay is tested directly afterwards with no wait.
    tasksFor(conversation)->updateTaskState<LocalShellTaskState>(QStringLiteral("b00000002"), [](LocalShellTaskState &t) {
        t.status = TaskStatus::Completed;
    });
    EXPECT_FALSE(find(foot, "overlay")->isVisible());
    EXPECT_TRUE(test::spinUntil([this] { return taskViews->panelView() == QLatin1String("none"); }, 1000));
    EXPECT_EQ(pillLabels(foot), QStringList{"1 tasks"});
}

TEST_F(TaskViewsFixture, OpenPanelHidesTheConversationBehindIt) {
    // Black "conversation text" behind the whole foot: any see-through panel turns it grey.
    QQuickItem *foot = make("Rectangle { color: 'black'; width: 720; height: 560\n"
                            "  TaskPillRow { objectName: 'pills'; anchors.bottom: parent.bottom; width: parent.width; dismissLayer: layer }\n"
                            "  TaskPanelDismissLayer { id: layer; anchors.fill: parent }\n"
                            "  TaskPanelOverlay { objectName: 'overlay'; anchors.fill: parent } }");
    addTodo(QStringLiteral("One"));
    ASSERT_TRUE(test::spinUntil([&] { return find(foot, "taskPill_tasks") && find(foot, "pills")->height() > 0; }, 5000));
    click(find(foot, "taskPill_tasks"));
    ASSERT_EQ(taskViews->panelView(), QStringLiteral("tasks"));
    QQuickItem *shell = find(foot, "taskPanelShell");
    ASSERT_TRUE(shell);
    // Inside the frame, clear of its corners and of the rows' text; once the entrance is over.
    QColor seen;
    // The grabbed image is in device pixels, so the point is scaled by the pixel ratio. White at
    // half opacity over black would give about 128, so 250 passes only for a nearly solid panel;
    // while the entrance still fades, the loop keeps taking new pictures.
    EXPECT_TRUE(test::spinUntil([&] {
        const QImage shot = view->grabWindow();
        const QPointF at = shell->mapToScene(QPointF(shell->width() - 6, shell->height() - 8));
        seen = shot.pixelColor((at * shot.devicePixelRatio()).toPoint());
        return seen.red() >= 250 && seen.green() >= 250;
    }, 5000)) << seen.name().toStdString();
}

TEST_F(TaskViewsFixture, TaskListShowsWhatMattersAndClearsItselfWhenDone) {
    // Short enough to wait for within the test; `TearDown()` sets 5000 again.
    TaskPanelOverlayModel::setAutoClearDelayForTesting(300);
    QQuickItem *foot = chatFoot();
    std::vector<TodoEntry> entries;
    // Eleven is one more than the list shows, so exactly one entry must go to the overflow line.
    for (int i = 1; i <= 11; ++i) entries.push_back(addTodo(QStringLiteral("Step %1").arg(i)));
    // Index 1 is "Step 2", which now waits for "Step 1". Being blocked ranks it last among the
    // pending entries.
    test::runTask(todos()->update(entries[1].id, Json{{"addBlockedBy", Json::array({entries[0].id.toStdString()})}}));
    // Indices 8 to 10 are Steps 9 to 11.
    for (int i : {8, 9, 10}) setStatus(entries[i].id, "completed");   // completed while the views watch
    setStatus(entries[0].id, "in_progress");
    click(find(foot, "taskPill_tasks"));
    auto *overlay = find(foot, "overlay");
    // The cast gives null when the property holds another type, hence the assertion before its
    // rows are read.
    auto *state = overlay->property("model").value<TaskPanelOverlayModel *>();
    ASSERT_TRUE(state);
    QStringList order;
    for (const QVariant &row : state->todoRows()) order << row.toMap().value("title").toString();
    // Fresh completions first, then the one in progress, the unblocked pending entries, the
    // blocked one; the oldest of the rest is summed up.
    EXPECT_EQ(order, (QStringList{"Step 9", "Step 10", "Step 11", "Step 1", "Step 3", "Step 4", "Step 5", "Step 6", "Step 7", "Step 8"}));
    // Three fresh completions, one in progress and the six free pending Steps 3 to 8 fill the ten
    // places, which leaves the blocked "Step 2".
    EXPECT_EQ(state->overflowText(), QStringLiteral(" … +1 pending"));
    // The subtitle counts all eleven entries, hidden ones too: 3 + 1 + 7, where the seven open
    // ones are Steps 2 to 8.
    EXPECT_EQ(state->todoSubtitle(), QStringLiteral("11 tasks · 3 done · 1 in progress · 7 open"));
    EXPECT_EQ(state->todoRows().at(3).toMap().value("title"), QStringLiteral("Step 1"));
    bool sawBlocked = false;
    for (const QVariant &row : state->todoRows())
        if (row.toMap().value("blocked").toBool()) {
            sawBlocked = true;
            EXPECT_EQ(row.toMap().value("blockedText").toString(), QStringLiteral("  blocked by #") + entries[0].id);
        }
    EXPECT_FALSE(sawBlocked) << "Step 2 is hidden behind the overflow line";
    EXPECT_TRUE(find(foot, "todoOverflow")->isVisible());

    // An internal entry still open keeps the finished list.
    const TodoEntry internal = test::runTask(todos()->create(QStringLiteral("bookkeeping"), QStringLiteral("d"), std::nullopt, Json{{"_internal", true}}));
    for (const TodoEntry &e : entries) setStatus(e.id, "completed");
    // Twice the shortened delay, so a clearing that ignored the internal entry would have happened
    // by now.
    test::spin(600);
    // Eleven steps and the internal entry, which is included because of the `true`.
    EXPECT_EQ(todos()->list(true).size(), 12u);
    EXPECT_EQ(taskViews->panelView(), QStringLiteral("tasks"));

    // Once every entry is done, the list is emptied with its files, and the panel and pill go.
    setStatus(internal.id, "completed");
    ASSERT_TRUE(test::spinUntil([&] { return todos()->list(true).empty(); }, 3000));
    EXPECT_TRUE(test::spinUntil([this] { return taskViews->panelView() == QLatin1String("none"); }, 1000));
    EXPECT_EQ(pillLabels(foot), QStringList());
}

TEST_F(TaskViewsFixture, RealBackgroundShellShowsItsOutputAndStops) {
    test::ShellTempScope temp;
    ensureLocalShellKillerRegistered();
    QQuickItem *foot = chatFoot();
    auto provider = createBashShellProvider(test::systemBash());
    // Ends up in the command line of the loop's `sleep`, so the process searches below can tell
    // this test's processes from others on the machine.
    const QString tick = test::uniqueSleepSeconds(QStringLiteral("0.137"));
    const auto task = test::runTask(spawnShellTask(QStringLiteral("i=0; while true; do echo \"tick $i\"; i=$((i+1)); sleep %1; done").arg(tick),
                                                   QDir::homePath(), QStringLiteral("tick loop"), provider, tasksFor(conversation),
                                                   QStringLiteral("u1")),
                                    20s);
    EXPECT_TRUE(test::spinUntil([&] { return pillLabels(foot) == QStringList{"1 shell"} && find(foot, "pills")->height() > 0; }, 5000))
        << pillLabels(foot).join(", ").toStdString();
    // Passes at once if a `sleep` is alive and otherwise waits for one, since a single look can
    // fall into the gap between two rounds of the loop.
    ASSERT_FALSE(test::liveProcessesWith({QStringLiteral("sleep"), tick}).isEmpty()
                 && !test::spinUntil([&] { return !test::liveProcessesWith({QStringLiteral("sleep"), tick}).isEmpty(); }));

    click(find(foot, "taskPill_background"));
    // The temporary byte array lives until the end of the full expression, so the pointer stays
    // valid for the search.
    QQuickItem *row = find(foot, ("backgroundRow_" + task->id).toUtf8().constData());
    ASSERT_TRUE(row);
    EXPECT_EQ(find(row, "backgroundTaskStatus")->property("text").toString(), QStringLiteral("Running"));
    // Pressed near the left edge instead of the middle, level with the row's centre.
    click(row, {40, row->height() / 2});
    EXPECT_EQ(taskViews->expandedTaskId(), task->id);
    QQuickItem *detail = find(foot, "backgroundTaskDetail");
    ASSERT_TRUE(detail);
    QQuickItem *output = find(detail, "shellOutput");
    // The details tail the output file as it grows.
    ASSERT_TRUE(test::spinUntil([&] { return output->property("text").toString().contains(QLatin1String("tick 2")); }, 5000));
    // From "tick 0" to "tick 12" the file has at least 13 lines, more than the details show. That
    // makes the next check meaningful: ten lines are joined by nine line breaks.
    ASSERT_TRUE(test::spinUntil([&] { return output->property("text").toString().contains(QLatin1String("tick 12")); }, 8000));
    EXPECT_LE(output->property("text").toString().count(QLatin1Char('\n')), 9);
    EXPECT_EQ(find(detail, "shellStatus")->property("value").toString(), QStringLiteral("running"));
    EXPECT_EQ(find(detail, "shellCommand")->property("value").toString(), task->command);
    // Ten is the number of lines on show, not the number in the file.
    EXPECT_TRUE(find(detail, "shellOutputNote")->property("text").toString().startsWith(QLatin1String("Showing 10 lines")));

    // "Stop" ends the whole loop; the task leaves the list and the panel closes.
    QQuickItem *scroller = find(foot, "taskPanelScroller");
    // Scrolls to the end, since the stop button may lie below the visible part of the panel.
    scroller->setProperty("contentY", scroller->property("contentHeight").toReal() - scroller->height());
    // The press lands where the button rests: under load the panel's rows may still be moving.
    QQuickItem *stop = find(detail, "taskStopButton");
    ASSERT_TRUE(stop);
    QPointF resting = stop->mapToScene({0, 0});
    // Two looks in a row must find the same position, and the button's centre must lie inside the
    // window. Otherwise the click would go to a place the button has already left.
    ASSERT_TRUE(test::spinUntil([&] {
        const QPointF now = stop->mapToScene({0, 0});
        const bool still = now == resting;
        resting = now;
        return still && view->contentItem()->contains(view->contentItem()->mapFromItem(stop, QPointF(stop->width() / 2, stop->height() / 2)));
    }, 3000));
    click(stop);
    // `get()` is tested for null before the status is read, so a task missing from the registry
    // makes the wait go on instead of crashing the test.
    ASSERT_TRUE(test::spinUntil([&] { return tasksFor(conversation)->get(task->id)
                                              && tasksFor(conversation)->get(task->id)->status == TaskStatus::Killed; }, 5000));
    // A killed state alone would not prove that the loop's child processes ended, so they are
    // searched for as well.
    EXPECT_TRUE(test::spinUntil([&] { return test::liveProcessesWith({QStringLiteral("sleep"), tick}).isEmpty(); }, 3000));
    EXPECT_TRUE(test::spinUntil([this] { return taskViews->panelView() == QLatin1String("none"); }, 1000));
    EXPECT_EQ(pillLabels(foot), QStringList());
}

// The sub-agent's transcript shows as much as the main chat: the device's display mode.
TEST_F(TaskViewsFixture, SubagentPageFollowsTheChatDisplayMode) {
    // The display mode lives in a store shared by the whole process; an earlier test's choice
    // would break the "normal" expected below.
    ChatDisplayModeStore::resetForTesting();
    QTemporaryDir dir;
    // The transcript file is never written, as only the page's display mode is of interest here.
    QQuickItem *page = make(QByteArray("SubagentTranscriptPage { width: 640; height: 480; agentType: 'Explore'; path: '") +
                            dir.filePath(QStringLiteral("a1.jsonl")).toUtf8() + "' }");
    ASSERT_TRUE(page);
    auto *model = page->property("model").value<SubagentTranscriptModel *>();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->displayMode(), QStringLiteral("normal"));
    for (const auto &[mode, name] : {std::pair{ChatDisplayMode::verbose, "verbose"}, std::pair{ChatDisplayMode::quiet, "quiet"}}) {
        // The same model is asked again after each update, which shows that an open page follows
        // the store without being reopened.
        test::runTask(ChatDisplayModeStore::update(mode));
        EXPECT_EQ(model->displayMode(), QString::fromLatin1(name));
    }
    ChatDisplayModeStore::resetForTesting();
}

TEST_F(TaskViewsFixture, SubagentPageFollowsItsFileAndFlipsToDone) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a00000001.jsonl"));
    // Each call opens and closes the file, so a complete line is on disk before the page can read
    // it.
    auto append = [&](const Message &m, const QByteArray &extra = {}) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write(extra + m.toJsonLine().toUtf8() + "\n");
    };
    append(UserMessage(QStringLiteral("Survey the orchard notes")));
    // Ends with a tool call that has no result yet, so the run counts as unfinished and the page
    // keeps polling.
    append(AssistantMessage({TextBlock{QStringLiteral("Reading the notes.")},
                             ToolUseBlock{QStringLiteral("c1"), QStringLiteral("Read"), Json{{"file_path", "/notes.md"}}}}));
    QQuickItem *page = make(QByteArray("SubagentTranscriptPage { width: 640; height: 480; agentType: 'Explore'; description: ''; path: '")
                            + path.toUtf8() + "'; initialStatus: 'running' }");
    ASSERT_TRUE(page);
    auto *model = page->property("model").value<SubagentTranscriptModel *>();
    ASSERT_TRUE(model);
    ASSERT_TRUE(test::spinUntil([&] { return !model->loading(); }));
    EXPECT_EQ(model->messageCount(), 2);
    EXPECT_EQ(model->status(), QStringLiteral("running"));
    EXPECT_TRUE(model->polling());
    EXPECT_EQ(find(page, "subagentStatusLabel")->property("text").toString(), QStringLiteral("running"));
    // No description: the title is the agent type alone.
    EXPECT_EQ(find(page, "subagentPageTitle")->property("text").toString(), QStringLiteral("<b>Explore</b>"));

    // Blank lines change nothing; the tool's result and then a closing answer are followed.
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("   \n\n");
    }
    // Gives polling time to act; a reader that took blank lines for messages would show a changed
    // count.
    test::spin(900);
    EXPECT_EQ(model->messageCount(), 2);
    UserMessage result(QStringLiteral("the notes"));
    // The id matches the call written above, so this is the result of that `Read`. It is not a
    // reply of the agent, and the status therefore stays "running".
    result.toolCallId = QStringLiteral("c1");
    result.toolName = QStringLiteral("Read");
    append(result);
    ASSERT_TRUE(test::spinUntil([&] { return model->messageCount() == 3; }, 3000));
    EXPECT_EQ(model->status(), QStringLiteral("running"));
    // A reply with text and no tool call is what marks the run as completed. The status turns with
    // this read and polling ends with it.
    append(AssistantMessage({TextBlock{QStringLiteral("Three trees need nitrogen.")}}));
    ASSERT_TRUE(test::spinUntil([&] { return model->status() == QLatin1String("completed"); }, 3000));
    EXPECT_EQ(model->messageCount(), 4);
    EXPECT_FALSE(model->polling());
    EXPECT_EQ(find(page, "subagentStatusLabel")->property("text").toString(), QStringLiteral("done"));
    EXPECT_GT(model->rowModel()->count(), 0);
}

TEST_F(TaskViewsFixture, SubagentPageAppliesOnlyTheNewestRead) {
    // Reads finish when the test says so: the first (older) one after the second.
    std::vector<std::shared_ptr<QPromise<SidechainRead>>> pending;
    // Replaces the file reader. Each read gets a promise the test keeps, so nothing completes
    // until the test finishes it, in whatever order it likes.
    SubagentTranscriptModel::setReaderForTesting([&](const QString &) {
        auto promise = std::make_shared<QPromise<SidechainRead>>();
        promise->start();
        pending.push_back(promise);
        return promise->future();
    });
    // The number of lines doubles as the number of messages, so `messageCount` tells which read
    // was applied.
    auto readOf = [](int lines) {
        SidechainRead r;
        r.ok = true;
        r.lineCount = lines;
        for (int i = 0; i < lines; ++i) r.messages.push_back(std::make_shared<UserMessage>(QStringLiteral("m%1").arg(i)));
        return r;
    };
    SubagentTranscriptModel model;
    model.setPath(QStringLiteral("/nowhere/a.jsonl"));
    model.start();
    // Starts a second read while the one from `start()` is still open, so two are in flight: index
    // 0 is the older and index 1 the newer.
    model.readSidechain();
    ASSERT_EQ(pending.size(), 2u);
    pending[1]->addResult(readOf(3));
    pending[1]->finish();
    ASSERT_TRUE(test::spinUntil([&] { return model.messageCount() == 3; }, 1000));
    // The late result holds one message. If it were applied, the count would fall from 3 to 1 and
    // the page would go back in time.
    pending[0]->addResult(readOf(1));
    pending[0]->finish();
    test::spin(50);
    EXPECT_EQ(model.messageCount(), 3);
    EXPECT_FALSE(model.loading());

    // A page opened for a finished run reads once and never polls; a missing file is an empty list.
    SubagentTranscriptModel::setReaderForTesting(nullptr);
    // With the hook cleared, the default reader runs against a path that does not exist.
    SubagentTranscriptModel done;
    done.setPath(QStringLiteral("/nowhere/missing.jsonl"));
    // "failed" is a final status, so `start()` has no reason to keep watching the file.
    done.setInitialStatus(QStringLiteral("failed"));
    done.start();
    ASSERT_TRUE(test::spinUntil([&] { return !done.loading(); }));
    EXPECT_EQ(done.messageCount(), 0);
    EXPECT_FALSE(done.polling());
}

TEST_F(TaskViewsFixture, SubagentCardShowsRunAndOpensItsTranscript) {
    QQuickItem *card = make(
        "SubagentSummaryCard { width: 480; block: ({tool_call_id: 'call-7', tool_name: 'Agent', arguments: {description: '整理施肥计划', subagent_type: 'Explore'}}) }");
    ASSERT_TRUE(card);
    // The title joins `subagent_type` and `description` from the call's arguments, so it is there
    // before a result exists.
    EXPECT_EQ(find(card, "subagentTitle")->property("text").toString(), QStringLiteral("Explore: 整理施肥计划"));
    EXPECT_EQ(find(card, "subagentStatus")->property("text").toString(), QStringLiteral("Running"));
    // Setting the property stands in for the arriving tool result. 12345 tokens become 12.3k and
    // 1500 ms round to 2s.
    card->setProperty("agentResult", QVariantMap{{"status", "completed"}, {"agent_id", "a1b2c3d4e"}, {"tool_uses", 1},
                                                 {"total_tokens", 12345}, {"duration_ms", 1500}});
    EXPECT_EQ(find(card, "subagentStatus")->property("text").toString(), QStringLiteral("Done (1 tool use · 12.3k tokens · 2s)"));

    // The transcript of a finished run: its sidechain file in the sandbox project.
    QVariantMap request = test::runTask(taskViews->transcriptRequest(
        QStringLiteral("call-7"), card->property("agentResult"), QStringLiteral("Explore"), QStringLiteral("整理施肥计划")));
    EXPECT_EQ(request.value("status"), QStringLiteral("completed"));
    // The path is built from the user, the project, the followed conversation and the agent id, so
    // a request made under another conversation would point elsewhere.
    EXPECT_EQ(request.value("path"), SessionPaths::sidechainFile(QStringLiteral("u1"), QStringLiteral("default-sandbox"), conversation,
                                                                 QStringLiteral("a1b2c3d4e")));
    // No agent id and no task for the call: nothing opens. An agent id that is not a plain
    // name never becomes a path.
    EXPECT_TRUE(test::runTask(taskViews->transcriptRequest(QStringLiteral("call-8"), QVariant(), QString(), QString())).isEmpty());
    request = test::runTask(taskViews->transcriptRequest(QStringLiteral("call-7"), QVariantMap{{"status", "completed"}, {"agent_id", "../../x"}},
                                                                     QString(), QString()));
    // The request itself still comes back; only its path is empty.
    EXPECT_EQ(request.value("path"), QString());

    // A background launch: one line that opens the background panel, with a stop button while
    // its task may still be stopped; without agent id the page takes the task's id and status.
    auto state = newLocalAgentTaskState(QStringLiteral("Explore"), QStringLiteral("整理施肥计划"), true, QString(), QStringLiteral("p"),
                                        QStringLiteral("a00000042"), std::nullopt, QStringLiteral("call-9"));
    // The state carries the tool call id "call-9", and the card below has the same one. With no
    // agent id in the result, this match is how the card finds the task "a00000042".
    registerAsyncAgent(tasksFor(conversation), state);
    QQuickItem *bg = make("SubagentSummaryCard { width: 480; block: ({tool_call_id: 'call-9', tool_name: 'Agent', arguments: {}}); "
                          "agentResult: ({status: 'async_launched'}) }");
    EXPECT_TRUE(find(bg, "backgroundedAgentRow")->isVisible());
    EXPECT_EQ(bg->property("stoppableTaskId").toString(), QStringLiteral("a00000042"));
    request = test::runTask(taskViews->transcriptRequest(QStringLiteral("call-9"), bg->property("agentResult"), QString(), QString()));
    EXPECT_EQ(request.value("status"), QStringLiteral("running"));
    // The file is named after the task id, as the launch result brought no agent id.
    EXPECT_TRUE(request.value("path").toString().endsWith(QStringLiteral("/a00000042.jsonl")));
    click(find(bg, "backgroundedAgentRow"), {20, 8});
    EXPECT_EQ(taskViews->panelView(), QStringLiteral("background"));
    test::runTask(killAsyncAgent(QStringLiteral("a00000042"), tasksFor(conversation)));
    // The card was created before the kill, so this shows that it keeps watching its task and
    // drops the stop button by itself.
    EXPECT_TRUE(test::spinUntil([&] { return bg->property("stoppableTaskId").toString().isEmpty(); }, 5000));
}

// ---- screenshots on a real display ----

// The display half, started by the test below in its own process; CTest does not list it.
using TaskViewsChild = TaskViewsFixture;
// The alias gives this test a suite name of its own, so the parent's filter selects it alone while
// it still uses the whole fixture.
TEST_F(TaskViewsChild, SceneOnDisplay) {
    const QString dir = qEnvironmentVariable("TL_TASK_VIEWS_SCREENSHOTS");
    // In an ordinary run the variable is not set and the test is skipped. The parent test sets it
    // to the folder for the pictures.
    if (dir.isEmpty()) GTEST_SKIP() << "run by TaskViewsXvfb.Screenshots";
    test::ShellTempScope temp;
    ensureLocalShellKillerRegistered();
    view->resize(720, 560);
    QQuickItem *foot = chatFoot();
    const TodoEntry a = addTodo(QStringLiteral("读取果园记录"));
    const TodoEntry b = addTodo(QStringLiteral("整理施肥计划"));
    addTodo(QStringLiteral("写入 plan.md"));
    // Gives the picture a blocked row: the second entry waits for the first, which is then put in
    // progress.
    test::runTask(todos()->update(b.id, Json{{"addBlockedBy", Json::array({a.id.toStdString()})}}));
    test::runTask(todos()->update(a.id, Json{{"status", "in_progress"}, {"activeForm", "正在读取果园记录"}}));
    auto provider = createBashShellProvider(test::systemBash());
    // 400 steps of 0.05 s last at least 20 seconds, so the task is still running when both panel
    // pictures are taken; it is stopped right after them.
    const auto task = test::runTask(spawnShellTask(QStringLiteral("for i in $(seq 1 400); do echo \"build step $i ok\"; sleep 0.05; done"),
                                                   QDir::homePath(), QStringLiteral("npm run build"), provider, tasksFor(conversation),
                                                   QStringLiteral("u1")),
                                    20s);
    click(find(foot, "taskPill_tasks"));
    test::spin(500);
    ASSERT_TRUE(view->grabWindow().save(dir + QStringLiteral("/task-pills-panel.png")));
    click(find(foot, "taskPill_background"));
    QQuickItem *row = find(foot, ("backgroundRow_" + task->id).toUtf8().constData());
    ASSERT_TRUE(row);
    click(row, {40, row->height() / 2});
    // Lets the details open and fill with some output before the picture.
    test::spin(1500);
    ASSERT_TRUE(view->grabWindow().save(dir + QStringLiteral("/background-task-details.png")));
    test::runTask(stopTask(task->id, tasksFor(conversation)));

    QTemporaryDir files;
    const QString path = files.filePath(QStringLiteral("a00000001.jsonl"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(UserMessage(QStringLiteral("检查果园记录，找出需要追肥的果树")).toJsonLine().toUtf8() + "\n");
    f.write(AssistantMessage({TextBlock{QStringLiteral("我先读一下记录文件。")},
                              ToolUseBlock{QStringLiteral("c1"), QStringLiteral("Read"), Json{{"file_path", "/home/demo/orchard/notes.md"}}}})
                .toJsonLine().toUtf8() + "\n");
    // Closed before the page is made, so its first read finds both messages.
    f.close();
    QQuickItem *page = make(QByteArray("SubagentTranscriptPage { width: 720; height: 560; agentType: 'Explore'; description: '整理施肥计划'; path: '")
                            + path.toUtf8() + "'; initialStatus: 'running' }");
    test::spin(1200);
    ASSERT_TRUE(view->grabWindow().save(dir + QStringLiteral("/subagent-transcript.png")));
    // The page still follows the file, so it goes before the temporary directory is removed at the
    // end of the test.
    delete page;
}

// Needs a process of its own because Qt picks its platform plugin when the application starts; the
// running one cannot change to the Xvfb display.
TEST(TaskViewsXvfb, Screenshots) {
    const QString missing = test::XvfbSession::missingTools();
    if (!missing.isEmpty()) TL_PEER_MISSING() << missing.toStdString();
    test::XvfbSession x;
    ASSERT_TRUE(x.start(520)) << "no free display for Xvfb";
    // Screenshots go to the build folder; with TL_UPDATE_SCREENSHOTS=1 also to docs/screenshots.
    const QString dir = tl::test::binaryDir() + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    QProcess self;
    QProcessEnvironment env = x.env();
    // Serves as the switch for the child as well as its output folder, see the skip in
    // `SceneOnDisplay`.
    env.insert(QStringLiteral("TL_TASK_VIEWS_SCREENSHOTS"), dir);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    self.setProcessEnvironment(env);
    // Joins both output streams, so the log attached to a failure below shows the child's errors
    // too.
    self.setProcessChannelMode(QProcess::MergedChannels);
    self.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=TaskViewsChild.SceneOnDisplay"});
    ASSERT_TRUE(self.waitForStarted());
    // Waits with the event loop running, for at most 90 seconds, which leaves room for the child's
    // real shell task and its pauses.
    test::spinUntil([&] { return self.state() == QProcess::NotRunning; }, 90000);
    const QByteArray log = self.readAll();
    x.stop();
    EXPECT_EQ(self.exitCode(), 0) << log.toStdString();
    // An exit code of 0 is not enough: GoogleTest also returns it when the test was skipped or the
    // filter matched nothing. Only this line proves that one test ran and passed.
    EXPECT_TRUE(log.contains("[  PASSED  ] 1 test")) << log.toStdString();
    for (const char *name : {"task-pills-panel.png", "background-task-details.png", "subagent-transcript.png"}) {
        const QString file = dir + QLatin1Char('/') + QString::fromLatin1(name);
        EXPECT_TRUE(QFile::exists(file)) << name;
        if (qEnvironmentVariableIsSet("TL_UPDATE_SCREENSHOTS")) {
            const QString docs = tl::test::sourceDir() + QStringLiteral("/docs/screenshots/") + QString::fromLatin1(name);
            // `QFile::copy` does not overwrite, so an older picture has to be removed first or it
            // would stay.
            QFile::remove(docs);
            QFile::copy(file, docs);
        }
    }
}

}  // namespace TL_UNITY_ID
