// The background task panel in the shell's window under the offscreen platform: the list scrolled
// down stays where it is when a task starts or ends while it is shown, and the rows that stay keep
// their delegates and the details opened under one of them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtTest/QTest>

#include "app/app_layout_manager.h"
#include "app/app_shell.h"
#include "app/chat/chat_session_context.h"
#include "app/menu/app_commands.h"
#include "app/router.h"
#include "app/tasks/task_views.h"
#include "support/coro_test.h"
#include "support/quick_item_search.h"
#include "support/signed_in_auth.h"
#include "tasks/local_shell/local_shell_task.h"
#include "tasks/tasks_provider.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::spinUntil;

namespace {

/// The shell whose task views follow a conversation of the test's, with its background tasks.
struct BackgroundTasksShell : ::testing::Test {
    QTemporaryDir root;
    tl::test::SignedInAuth auth;
    DefaultUserSettingsSource settings;
    std::unique_ptr<ChatSessionContext> chat;
    std::unique_ptr<TaskViews> taskViews;
    std::unique_ptr<AppShell> shell;
    QString conversation;

    void SetUp() override {
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        AppLayoutManager::resetForTesting();
        AppCommandRegistry::registerAll();
        AppKeybindingRegistry::registerAll();
        static int serial = 0;
        conversation = QStringLiteral("conv-background-shell-%1").arg(++serial);
        chat = std::make_unique<ChatSessionContext>(nullptr);
        taskViews = std::make_unique<TaskViews>(chat.get());
        taskViews->setModeSource([](const QString &) { return QString(); });
        taskViews->follow(conversation, QStringLiteral("u1"));
        AppShellOptions options;
        options.desktopCloseBehavior = false;
        shell = std::make_unique<AppShell>(&auth, &settings, options);
        shell->providePageContexts({chat.get(), taskViews.get()});
        ASSERT_TRUE(shell->load());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shell->window()));
        shell->router()->go(QStringLiteral("/"));
    }
    void TearDown() override {
        if (taskViews) taskViews->closePanel();
        shell.reset();
        disposeTasksFor(conversation);
        taskViews.reset();
        chat.reset();
        AppLayoutManager::resetForTesting();
        FileToolsSandbox::setAppDataRootForTesting({});
    }
    QQuickItem *find(const QString &name) const { return tl::test::itemNamed(shell->window(), name); }
    /// A running shell task, newer than every one before it (the panel lists the newest first).
    void startShell(const QString &id, int secondsAgo) {
        auto task = std::make_shared<LocalShellTaskState>(QStringLiteral("make"), QStringLiteral("build ") + id, id, QString(), std::nullopt);
        task->status = TaskStatus::Running;
        task->startTime = QDateTime::currentDateTimeUtc().addSecs(-secondsAgo);
        tasksFor(conversation)->registerTask(task);
    }
};

}  // namespace

TEST_F(BackgroundTasksShell, TheScrolledListKeepsItsPlaceRowsAndOpenDetailsAsTasksStartAndEnd) {
    for (int i = 0; i < 16; ++i) startShell(QStringLiteral("b%1").arg(i, 8, 10, QLatin1Char('0')), 1000 - i);
    taskViews->setPanelView(QStringLiteral("background"));
    QQuickItem *scroller = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        scroller = find(QStringLiteral("taskPanelScroller"));
        return scroller && find(QStringLiteral("backgroundRow_b00000000"))
               && scroller->property("contentHeight").toReal() > scroller->height() + 200;
    }, 5000));
    // The oldest tasks at the list's end in view, the details of one of them open.
    const QString opened = QStringLiteral("b00000001");
    taskViews->setExpandedTaskId(opened);
    ASSERT_TRUE(spinUntil([&] { return find(QStringLiteral("backgroundTaskDetail")) != nullptr; }, 5000));
    test::spin(800);  // the rows' entrance is over
    const qreal bottom = std::floor(scroller->property("contentHeight").toReal() - scroller->height());
    scroller->setProperty("contentY", bottom);
    const QPointer<QQuickItem> row = find(QStringLiteral("backgroundRow_") + opened);
    const QPointer<QQuickItem> detail = find(QStringLiteral("backgroundTaskDetail"));
    ASSERT_TRUE(row && detail);

    const auto update = [&](const char *id, std::function<void(LocalShellTaskState &)> change) {
        tasksFor(conversation)->updateTaskState<LocalShellTaskState>(QString::fromLatin1(id), std::move(change));
    };
    const struct {
        const char *what;
        std::function<void()> change;
        const char *listed;  // a row the list shows afterwards
        const char *gone;    // one it no longer shows
    } changes[] = {
        {"a task starts", [&] { startShell(QStringLiteral("b00000099"), 0); }, "b00000099", nullptr},
        {"the open task reports progress", [&] { update("b00000001", [](LocalShellTaskState &t) { t.description = "build step 2"; }); },
         "b00000001", nullptr},
        {"a task ends", [&] { update("b00000010", [](LocalShellTaskState &t) { t.status = TaskStatus::Completed; }); }, "b00000011",
         "b00000010"},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.what);
        c.change();
        test::spin(300);
        EXPECT_TRUE(find(QStringLiteral("backgroundRow_") + QString::fromLatin1(c.listed)));
        if (c.gone) { EXPECT_FALSE(find(QStringLiteral("backgroundRow_") + QString::fromLatin1(c.gone))); }
        EXPECT_DOUBLE_EQ(scroller->property("contentY").toReal(), bottom) << "the list stays scrolled";
        EXPECT_EQ(find(QStringLiteral("backgroundRow_") + opened), row) << "the row in view keeps its delegate";
        EXPECT_EQ(find(QStringLiteral("backgroundTaskDetail")), detail) << "and its open details";
    }
    ASSERT_TRUE(row);
    QQuickItem *description = tl::test::itemNamed(row, QStringLiteral("backgroundTaskDescription"));
    ASSERT_TRUE(description);
    EXPECT_EQ(description->property("text").toString(), QStringLiteral("build step 2")) << "the kept row shows the progress";
}

}  // namespace TL_UNITY_ID
