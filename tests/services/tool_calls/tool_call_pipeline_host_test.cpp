// The shared tool-call pipeline with a small host standing in for a caller: a question goes to
// the host, which leaves it pending, allows it or refuses it; a model's own approval keys refuse
// the call before any question; a host that takes calls one at a time sees each result before
// the next call and can stop between calls.
#include <gtest/gtest.h>

#include "../../support/coro_test.h"
#include "../../support/fake_tool.h"
#include "services/tool_calls/tool_call_pipeline.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Its interaction flag is a plain field, so a test can switch it after construction; here it is
// set before the pipeline runs.
class AskingTool : public test::FakeTool {
public:
    using FakeTool::FakeTool;
    bool interactive = false;
    bool requiresUserInteraction() const override { return interactive; }
};

// Holds the answers a test wants given and records what the pipeline tells it. The four lists grow
// in call order, so comparing their sizes and contents shows how far a call got.
class FakeHost : public ToolCallHost {
public:
    std::shared_ptr<ToolRegistry> tools = std::make_shared<ToolRegistry>();
    ToolCallAnswer reply;
    bool serial = false;
    std::function<void()> onBeforeCall;
    QStringList asked;
    QStringList announced;
    QStringList arrived;
    QStringList appended;  // "id:content"

    std::shared_ptr<ToolRegistry> registry() const override { return tools; }
    // With no permission context here, the questions in these tests come from the permissions
    // callback a test sets on its tool.
    std::optional<TlPermissionContext> permissionContext() const override { return std::nullopt; }
    AbortSignalPtr cancelSignal() const override { return nullptr; }
    bool oneCallAtATime() const override { return serial; }
    void beforeCall() override {
        // Calling an empty std::function throws std::bad_function_call, and tests that don't set
        // the hook rely on this check.
        if (onBeforeCall) onBeforeCall();
    }
    QCoro::Task<ToolCallAnswer> answer(ToolCallQuestion question) override {
        // std::get throws when the question holds another kind of ask, so a question that isn't a
        // confirmation can't be recorded as one.
        asked << question.call.id + u':' + std::get<PermissionAskConfirm>(question.ask).title;
        co_return ToolCallAnswer(reply);  // a copy: co_return of a member moves it out
    }
    void announce(const ToolCallQuestion &question) override { announced << question.call.id; }
    void callArrived(const ToolCall &call, const Json &) override { arrived << call.id; }
    void append(MessagePtr) override {}
    void appendToolResult(const FinishedToolCall &finished, const QString &content) override {
        appended << finished.call.id + u':' + content;
    }
};

// The tool keeps a reference to runs, so the counter must outlive the pipeline's run. The count
// goes up before the result is built: the first run yields "done":1, which the allowed case looks
// for.
std::shared_ptr<AskingTool> addTool(FakeHost &host, const QString &name, int &runs) {
    auto tool = std::make_shared<AskingTool>(name);
    tool->run = [&runs](Json) -> QCoro::Task<ToolOutcome> {
        ++runs;
        co_return ToolOutcome::fromData(Json{{"done", runs}});
    };
    host.tools->registerTool(tool);
    return tool;
}

}  // namespace

TEST(ToolCallPipelineHost, AQuestionIsLeftPendingAllowedOrRefusedAsTheHostAnswers) {
    // The asks column serves twice, as the expected end.asks and as the number of announcements. A
    // refusal counts in neither, but its own message must still reach the appended result.
    const struct {
        const char *name;
        ToolCallAnswer reply;
        int asks;
        int runs;
        const char *result;  // part of the appended result, "" for none appended
    } cases[] = {
        {"pending", ToolCallAnswer::pending(), 1, 0, ""},
        {"allowed", ToolCallAnswer::allow(), 0, 1, "\"done\":1"},
        {"refused", ToolCallAnswer::refuse(Json{{"ok", false}, {"error", "PermissionRequired"}, {"message", "nobody to ask"}}),
         0, 0, "nobody to ask"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new host and counter for each row keep one answer's records out of the next.
        FakeHost host;
        host.reply = c.reply;
        int runs = 0;
        auto tool = addTool(host, u"Writer"_qs, runs);
        tool->permissions = [](const Json &) -> PermissionDecision {
            PermissionAskConfirm ask;
            ask.title = QStringLiteral("Write it");
            return ask;
        };
        const std::vector<ToolCall> calls{ToolCall{u"c1"_qs, u"Writer"_qs, u"{}"_qs}};
        ToolCallPipeline pipeline(host, calls);
        const ToolBatchEnd end = test::runTask(pipeline.run());
        // The host is asked once whatever it replies; the replies differ in what happens
        // afterwards.
        EXPECT_EQ(host.asked, QStringList({u"c1:Write it"_qs}));
        EXPECT_EQ(end.asks, c.asks);
        EXPECT_EQ(host.announced.size(), c.asks) << "only a pending question is announced";
        EXPECT_EQ(runs, c.runs);
        if (*c.result) {
            // ASSERT leaves the test when the list is empty, before appended[0] could read past
            // its end.
            ASSERT_EQ(host.appended.size(), 1);
            EXPECT_TRUE(host.appended[0].contains(QString::fromUtf8(c.result))) << host.appended[0].toStdString();
        } else {
            EXPECT_TRUE(host.appended.isEmpty()) << "a pending call has no result yet";
        }
    }
}

TEST(ToolCallPipelineHost, AModelsOwnApprovalKeysRefuseTheCallBeforeAnyQuestion) {
    FakeHost host;
    // The host would allow the call and the tool would ask for confirmation, so zero runs and an
    // empty asked list show that the arguments alone stopped it.
    host.reply = ToolCallAnswer::allow();
    int runs = 0;
    auto tool = addTool(host, u"ExitPlanMode"_qs, runs);
    tool->interactive = true;
    tool->permissions = [](const Json &) -> PermissionDecision { return PermissionAskConfirm{}; };
    const std::vector<ToolCall> calls{ToolCall{u"c1"_qs, u"ExitPlanMode"_qs, uR"({"confirmed": true, "mode_choice": "x"})"_qs}};
    ToolCallPipeline pipeline(host, calls);
    test::runTask(pipeline.run());
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(host.asked.isEmpty());
    ASSERT_EQ(host.appended.size(), 1);
    // The refusal names both offending keys, joined by a comma.
    EXPECT_TRUE(host.appended[0].contains(u"confirmed, mode_choice is set by the application"_qs)) << host.appended[0].toStdString();
}

TEST(ToolCallPipelineHost, CallsTakenOneAtATimeAreAnsweredInTurnAndTheHostCanStopBetweenThem) {
    FakeHost host;
    host.serial = true;
    int runs = 0;
    auto tool = addTool(host, u"Read"_qs, runs);
    tool->safe = true;  // would run side by side in a batch
    // The hook runs before a call is recorded as arrived. Traced through: before c1 both lists
    // hold 0, before c2 both hold 1, before c3 both hold 2 and the hook throws. So c3 never
    // arrives.
    host.onBeforeCall = [&] {
        // Each earlier call is answered and appended before the next one arrives.
        EXPECT_EQ(host.appended.size(), host.arrived.size());
        if (host.arrived.size() == 2) throw StateError(u"stopped"_qs);
    };
    const std::vector<ToolCall> calls{ToolCall{u"c1"_qs, u"Read"_qs, u"{}"_qs}, ToolCall{u"c2"_qs, u"Read"_qs, u"{}"_qs},
                                      ToolCall{u"c3"_qs, u"Read"_qs, u"{}"_qs}};
    ToolCallPipeline pipeline(host, calls);
    // The host's exception passes out of run() to the caller, while the results of c1 and c2 stay
    // appended.
    EXPECT_THROW(test::runTask(pipeline.run()), StateError);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(host.arrived, QStringList({u"c1"_qs, u"c2"_qs}));
    ASSERT_EQ(host.appended.size(), 2);
    EXPECT_TRUE(host.appended[0].startsWith(u"c1:"_qs));
    EXPECT_TRUE(host.appended[1].startsWith(u"c2:"_qs));
}

}  // namespace TL_UNITY_ID
