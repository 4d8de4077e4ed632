// The background model loop runs its tool calls through the shared pipeline: a call its tool
// lets through runs and its result goes back to the model; a call that would have to ask is
// refused, since nobody can answer in the background; a model's own approval key is refused.
#include <gtest/gtest.h>

#include "../../support/coro_test.h"
#include "../../support/fake_tool.h"
#include "services/session_memory/forked_model_loop.h"
#include "tool_registry.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// One run of the background loop is played against a scripted model and three fake tools. The
// first model request is answered with three tool calls: one that may run, one whose permission
// check asks, and one to a tool that needs a user and carries its own approval key. The loop sends
// the outcomes back in a second request, whose plain answer ends the run. Tools note their names
// in a shared list, so the test sees what ran apart from what the model was told.
class InteractiveTool : public test::FakeTool {
public:
    using FakeTool::FakeTool;
    bool requiresUserInteraction() const override { return true; }
};

LlmResponse answerWithCalls(std::vector<ToolCall> calls) {
    LlmResponse response;
    response.content = QStringLiteral("working");
    response.toolCalls = std::move(calls);
    return response;
}

}  // namespace

TEST(ForkedModelLoop, ToolCallsTakeTheSharedRoadAndNobodyIsAsked) {
    auto tools = std::make_shared<ToolRegistry>();
    QStringList ran;
    auto note = std::make_shared<test::FakeTool>(u"Note"_qs);
    // The list is captured by reference and stays valid because runTask finishes the loop before
    // the test returns.
    note->run = [&ran](Json) -> QCoro::Task<ToolOutcome> {
        ran << u"Note"_qs;
        co_return ToolOutcome::fromData(Json{{"saved", true}});
    };
    auto risky = std::make_shared<test::FakeTool>(u"Risky"_qs);
    risky->permissions = [](const Json &) -> PermissionDecision {
        PermissionAskConfirm ask;
        ask.title = QStringLiteral("Really?");
        ask.message = QStringLiteral("changes things");
        return ask;
    };
    risky->run = [&ran](Json) -> QCoro::Task<ToolOutcome> {
        ran << u"Risky"_qs;
        co_return ToolOutcome::fromData(Json::object());
    };
    auto settings = std::make_shared<InteractiveTool>(u"Settings"_qs);
    settings->run = [&ran](Json) -> QCoro::Task<ToolOutcome> {
        ran << u"Settings"_qs;
        co_return ToolOutcome::fromData(Json::object());
    };
    // The list type is spelled out because the pointers have different static types, and each must
    // convert to AiToolPtr.
    for (const AiToolPtr &tool : std::initializer_list<AiToolPtr>{note, risky, settings}) tools->registerTool(tool);

    std::vector<MessageList> requests;
    ForkedModelLoopRequest request;
    request.call = [&requests](MessageList messages, QString, Json, AbortSignalPtr) -> QCoro::Task<LlmResponse> {
        requests.push_back(messages);
        // Calls in the first answer make the loop go on; the later answer has none, so its text
        // becomes the result.
        if (requests.size() == 1)
            co_return answerWithCalls({ToolCall{u"c1"_qs, u"Note"_qs, u"{}"_qs}, ToolCall{u"c2"_qs, u"Risky"_qs, u"{}"_qs},
                                       ToolCall{u"c3"_qs, u"Settings"_qs, uR"({"confirmed":true})"_qs}});
        LlmResponse done;
        done.content = QStringLiteral("all done");
        co_return done;
    };
    request.prompt = QStringLiteral("tidy the notes");
    request.tools = tools;
    request.maxTurns = 3;

    EXPECT_EQ(test::runTask(runForkedModelLoop(std::move(request))), u"all done"_qs);
    EXPECT_EQ(ran, QStringList({u"Note"_qs}));
    // Two requests, below the limit of three turns, show that the loop ended by itself and that
    // refused calls did not stop it.
    ASSERT_EQ(requests.size(), 2u);
    QHash<QString, QString> results;
    // The second request holds the whole exchange, so results are picked by toolCallId and other
    // messages are passed over.
    for (const MessagePtr &m : requests[1])
        if (const auto *user = m->as<UserMessage>(); user && user->toolCallId) results[*user->toolCallId] = user->content;
    EXPECT_TRUE(results.value(u"c1"_qs).contains(u"saved"_qs)) << results.value(u"c1"_qs).toStdString();
    EXPECT_TRUE(results.value(u"c2"_qs).contains(u"A background task cannot prompt for approval"_qs))
        << results.value(u"c2"_qs).toStdString();
    EXPECT_TRUE(results.value(u"c3"_qs).contains(u"confirmed is set by the application"_qs)) << results.value(u"c3"_qs).toStdString();
}

}  // namespace TL_UNITY_ID
