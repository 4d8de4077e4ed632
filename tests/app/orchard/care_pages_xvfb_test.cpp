// The care pages on a virtual X display, driven with real input through xdotool against the real
// local backend: the daily tasks page's two empty states, the manual task editor's missing-title
// message and its save, the due badges of overdue and upcoming tasks, and the care logs tab's
// date groups with their metrics lines (screenshots of the task list and of the diary).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "support/model_backend_fixture.h"
#include "support/harness_display_fixture.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class CarePagesOnDisplayTest : public tl::test::HarnessDisplayFixture<tl::test::ModelBackendFixture> {
protected:
    CarePagesOnDisplayTest() : HarnessDisplayFixture(174) {}
    bool shows(const QString &text, int ms = 20000) {
        return spinUntil([&] { return ask("find " + text) != "NONE"; }, ms);
    }
};

TEST_F(CarePagesOnDisplayTest, TasksShowTheirBadgesAndTheDiaryItsGroups) {
    const auto [email, password] = signUpUser("carepages");
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(),
                         {"--app-data", dir.path(), "--size", "1100x800", "--backend-url", config.url, "--backend-key",
                          config.publishableKey, "--email", email, "--password", password, "--sync"}));
    ASSERT_TRUE(x.waitReady()) << output.toStdString();

    // The orchard's tasks are listed while its persona is among the user's.
    ASSERT_EQ(ask("personas general,pomology"), "OK");
    ASSERT_EQ(ask("go /orchard/tasks"), "OK");
    ASSERT_TRUE(waitText("dailyEmptyTitle", "从一株植物开始")) << output.toStdString();
    EXPECT_EQ(ask("visible addCustomTask"), "NO");

    const QString treeId = ask("registertree 富士");
    ASSERT_NE(treeId, "NONE");
    ASSERT_TRUE(waitText("dailyEmptyTitle", "今天没有待办"));

    // A custom task from the empty state: a missing title is asked for, then it is created.
    // The empty state is laid out again as the tree arrives: a click during that can miss.
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
        click("addCustomTask");
        opened = spinUntil([&] { return ask("visible taskSaveButton") == "YES"; }, 5000);
    }
    ASSERT_TRUE(opened) << x.screenshot("t-editor-missing.png").toStdString();
    click("taskSaveButton");
    ASSERT_TRUE(waitText("taskEditorError", "请填写任务标题"));
    click("taskTitleField");
    x.xdotool({"type", "--delay", "20", "huanpen"});
    EXPECT_EQ(ask("visible taskEditorError"), "NO");  // typing clears the message
    click("taskSaveButton");
    ASSERT_TRUE(spinUntil([&] { return ask("visible taskSection_today") == "YES"; }, 20000))
        << ask("text dailyEmptyTitle").toStdString();
    EXPECT_EQ(ask("text taskTitle"), "TEXT huanpen");

    for (const QString &task : {"-1 " + treeId + " 浇透水", "-3 " + treeId + " 施薄肥", "1 " + treeId + " 疏果"})
        ASSERT_EQ(ask("caretask " + task), "OK");
    ASSERT_TRUE(shows("3 天前")) << output.toStdString();
    EXPECT_TRUE(shows("昨天"));
    EXPECT_TRUE(shows("明天"));
    EXPECT_EQ(ask("visible taskSection_overdue"), "YES");
    EXPECT_EQ(ask("visible taskSection_upcoming"), "YES");
    spin(300);
    ASSERT_FALSE(x.screenshot("t-daily-tasks.png").isEmpty());

    // The diary: the empty state, then today's, this week's (tomorrow's) and an old month's logs.
    ASSERT_EQ(ask("go /orchard/records"), "OK");
    ASSERT_TRUE(shows("还没有护理记录"));
    // Logs of today, of another day of this week (never yesterday, which has its own group) and
    // of March 2024, with a tree that no longer exists.
    const QDate today = QDate::currentDate();
    const int thisWeek = today.dayOfWeek() >= 3 ? 2 : -2;  // days ago
    ASSERT_NE(ask("carelog " + treeId + " water 0 {\"amount_ml\":500,\"amount_g\":200}"), "NONE");
    ASSERT_NE(ask("carelog " + treeId + " soil_amendment " + QString::number(thisWeek) +
                  " {\"soil_mix\":{\"organic\":0.3,\"perlite\":0.2}}"), "NONE");
    ASSERT_NE(ask("carelog gone-tree repot " + QString::number(QDate(2024, 3, 15).daysTo(today)) + " {\"pot_diameter_cm\":18}"), "NONE");
    ASSERT_TRUE(shows("2024 年 3 月")) << output.toStdString();
    EXPECT_TRUE(shows("今天"));
    EXPECT_TRUE(shows("本周"));
    EXPECT_TRUE(shows("500 ml"));
    EXPECT_TRUE(shows("有机 30% · 珍 20% · 土 0%"));
    EXPECT_TRUE(shows("盆径 18 cm"));
    EXPECT_TRUE(shows("已删除的植物"));
    spin(300);
    ASSERT_FALSE(x.screenshot("t-care-logs.png").isEmpty());
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
