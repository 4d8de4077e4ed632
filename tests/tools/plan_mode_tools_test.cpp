// The plan-mode tools over a conversation's mode, with the plan file in a temporary app-data
// folder, called through a registry dispatch as the turn loop (and the host's re-run) call them.
#include "tools/plan_mode_tools.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "tool_registry.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

// Conversation state lives in plain fields here, and the tools reach it only through the callbacks
// in deps, so a test calls a tool and then reads mode and exits to see what it did. SetUp must
// fill deps before the tools are built from it. The callbacks capture this, which ties the tools
// to the life of the fixture.
struct PlanModeToolsTest : ::testing::Test {
    void SetUp() override {
        // The root is a static setting, so it is redirected before a plan path is asked for and
        // reset in TearDown. Otherwise later tests would be left with a deleted folder.
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        deps = PlanModeToolDeps{[] { return QStringLiteral("u1"); },
                                [] { return QStringLiteral("p1"); },
                                [] { return QStringLiteral("c1"); },
                                [this] {
                                    // A second entry must leave prePlan alone. Without this return
                                    // it would store plan as the earlier mode, and leaving would
                                    // lead straight back into plan.
                                    if (mode == PermissionMode::plan) return;
                                    prePlan = mode;
                                    mode = PermissionMode::plan;
                                },
                                [this] { return mode; },
                                [this](std::optional<PermissionMode> chosen) {
                                    // An explicit choice wins, and an empty optional falls back to
                                    // the mode saved on entry.
                                    mode = chosen.value_or(prePlan);
                                    ++exits;
                                }};
        registry.registerTool(std::make_shared<EnterPlanModeTool>(deps));
        // Kept in a member as well as in the registry, because the tests also call its permission
        // check and its formatting methods directly.
        exitTool = std::make_shared<ExitPlanModeTool>(deps, false);
        registry.registerTool(exitTool);
    }
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting({}); }
    Json call(const QString &tool, const Json &args) {
        // dispatch takes the arguments as JSON text, hence the dump. The result is the whole
        // envelope, with the tool's own payload under "data".
        return test::runTask(registry.dispatch(QString::fromStdString(args.dump()), tool)).data;
    }
    QString planPath() const { return deps.planFilePath(); }

    QTemporaryDir root;
    PlanModeToolDeps deps;
    PermissionMode mode = PermissionMode::acceptEdits;
    // Differs from mode on purpose: ending in acceptEdits shows that entry really recorded the
    // mode and did not just leave this default.
    PermissionMode prePlan = PermissionMode::defaultMode;
    int exits = 0;
    std::shared_ptr<ExitPlanModeTool> exitTool;
    ToolRegistry registry;
};

TEST_F(PlanModeToolsTest, ExitOutsidePlanModeIsRefusedBeforeAnyQuestion) {
    // The call is already confirmed, so the refusal can only come from the mode. The exit callback
    // must not have run either.
    const Json r = call("ExitPlanMode", {{"confirmed", true}});
    EXPECT_FALSE(envelopeOk(r));
    EXPECT_NE(r.dump().find("You are not in plan mode."), std::string::npos) << r.dump();
    EXPECT_EQ(exits, 0);
}

TEST_F(PlanModeToolsTest, EnterTwiceThenApproveWithoutAPlanRestoresTheFirstMode) {
    const Json entered = call("EnterPlanMode", Json::object());
    ASSERT_TRUE(envelopeOk(entered)) << entered.dump();
    call("EnterPlanMode", Json::object());
    EXPECT_EQ(mode, PermissionMode::plan);
    // Entering prepares the folder but does not create the plan file.
    EXPECT_TRUE(QDir(QFileInfo(planPath()).absolutePath()).exists());
    EXPECT_FALSE(QFile::exists(planPath()));
    const QString text = registry.lookup("EnterPlanMode")->formatToolResult(entered["data"]);
    EXPECT_TRUE(text.contains(QStringLiteral("\nYour plan file is: ") + planPath() + QStringLiteral("\n")));
    EXPECT_TRUE(text.endsWith(QStringLiteral("This is a read-only exploration and planning phase.\n")));

    // The question the user sees; the host's re-run carries the approval.
    const PermissionDecision asked = exitTool->checkPermissions(Json::object());
    const auto *confirm = std::get_if<PermissionAskConfirm>(&asked);
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->title, QStringLiteral("退出 plan 模式并开始实现？"));
    EXPECT_EQ(confirm->confirmLabel, QStringLiteral("开始实现"));
    EXPECT_EQ(confirm->cancelLabel, QStringLiteral("继续规划"));
    EXPECT_FALSE(confirm->destructive);
    EXPECT_EQ(confirm->extraApprovals, (QList<PlanExitApproval>{{QStringLiteral("以 Accept Edits 开始"), PermissionMode::acceptEdits}}));
    EXPECT_EQ(confirm->planFilePath, planPath());
    // The confirmed flag turns the same check into an allow, so the re-run does not ask again.
    EXPECT_TRUE(isAllow(exitTool->checkPermissions(Json{{"confirmed", true}})));

    const Json approved = call("ExitPlanMode", {{"confirmed", true}});
    ASSERT_TRUE(envelopeOk(approved)) << approved.dump();
    EXPECT_EQ(mode, PermissionMode::acceptEdits);
    // No plan file was written, so the result is the short text without a path or plan section.
    EXPECT_EQ(exitTool->formatToolResult(approved["data"]), QStringLiteral("User has approved exiting plan mode. You can now proceed."));
    EXPECT_EQ(exitTool->buildToolResultCard(approved["data"], false)->lines->at(0).text, QStringLiteral("● 已退出 plan 模式"));
}

TEST_F(PlanModeToolsTest, AnEditedPlanReplacesTheFileAndTheChosenModeWins) {
    call("EnterPlanMode", Json::object());
    QFile file(planPath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("1. draft");
    file.close();
    // Built with true, the tool offers two extra approvals, where the fixture's instance, built
    // with false, offers one.
    EXPECT_EQ(std::get<PermissionAskConfirm>(ExitPlanModeTool(deps, true).checkPermissions(Json::object())).extraApprovals.size(), 2);

    // Each optional field has a visible effect: mode_choice beats the saved acceptEdits,
    // edited_plan overwrites "1. draft" on disk, and accept_feedback ends up after the plan text.
    const Json r = call("ExitPlanMode", {{"confirmed", true}, {"mode_choice", "bypassPermissions"}, {"edited_plan", "1. final"},
                                         {"accept_feedback", "go"}});
    ASSERT_TRUE(envelopeOk(r)) << r.dump();
    EXPECT_EQ(mode, PermissionMode::bypassPermissions);
    // The same QFile can be reopened because it was closed after the draft, and this read sees
    // what the tool wrote.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("1. final"));
    EXPECT_EQ(exitTool->formatToolResult(r["data"]),
              QStringLiteral("User has approved your plan. You can now start coding. Start with updating your todo list if "
                             "applicable\n\nYour plan has been saved to: %1\nYou can refer back to it if needed during "
                             "implementation.\n\n## Approved Plan (edited by user):\n1. final\n\ngo")
                  .arg(planPath()));
    const auto card = exitTool->buildToolResultCard(r["data"], false);
    EXPECT_EQ(card->lines->at(0).text, QStringLiteral("● 用户批准了计划"));
    // Card lines are checked by position: the headline, then the line carrying the plan's path,
    // then a markdown line.
    EXPECT_EQ(card->lines->at(1).filePath, planPath());
    EXPECT_TRUE(card->lines->at(2).markdown);
    EXPECT_TRUE(exitTool->buildToolUseRejectedMessage(Json::object(), false)->isRejection);
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
