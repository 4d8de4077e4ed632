// Prompt hooks and agent hooks against the scripted model server: a condition judged by the
// model, and one verified by a short sub-agent that answers through StructuredOutput.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "../../support/coro_test.h"
#include "../../support/fake_tool.h"
#include "../../support/scripted_model_server.h"
#include "services/api/cc_message_packer.h"
#include "services/agents/agent_hook_executor.h"
#include "services/api/chat_endpoint.h"
#include "services/api/llm_json_client.h"
#include "services/hooks/prompt_hook_executor.h"
#include "services/state/session_cost_accumulator.h"
#include "tool_registry.h"
#include "utils/file_tools_sandbox.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_input.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// A scripted model reply made of text and no tool call, which for the agent hook means a turn that
// ends without an answer.
test::ScriptedTurn say(const QString &text) {
    test::ScriptedTurn turn;
    turn.textChunks = {text};
    return turn;
}

// Points a chat model at a local scripted server, so both executors run their real request path
// while the test decides each reply. Replies must be enqueued before the run that uses them; they
// are served in order, and the request bodies can be read afterwards.
class HookExecutorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appData.isValid());
        // The root is set through a static function and outlives the test object, so `TearDown`
        // resets it before the temporary directory is removed.
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        ASSERT_TRUE(server.start());
        model.id = u"custom:fast"_qs;
        AiSubModel chat;
        chat.protocol = AiModelProtocol::openaiCompat;
        // Valid only once the server has started, which is why `start()` is asserted above.
        chat.baseUrl = server.baseUrl();
        chat.model = u"fast-model"_qs;
        chat.apiKey = u"k"_qs;
        model.children[u"chat"_qs] = chat;
        input->sessionId = u"s1"_qs;
        input->lastAssistantMessage = u"all done"_qs;
    }
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    HookExecutionResult runPrompt(const QString &prompt) {
        // The executor asks for its client through this callback. The optional argument is
        // ignored, so every prompt hook here talks to the scripted server.
        PromptHookExecutor executor([this](std::optional<QString>) -> QCoro::Task<std::shared_ptr<LlmJsonClient>> {
            co_return std::make_shared<LlmJsonClient>(model.chat(), 0.3, 2500);
        });
        auto config = std::make_shared<PromptHookConfig>();
        config->prompt = prompt;
        return test::runTask(executor.run(config, input, 0, {}, makeAbortSignal()));
    }
    // Runs the agent hook as if it were fired from a conversation owning `tools`. The registry is
    // shared, not copied, at this point, so a test can check afterwards that the run left it
    // unchanged.
    HookExecutionResult runAgent(const QString &prompt, std::shared_ptr<ToolRegistry> tools) {
        AgentHookDeps deps;
        const ChatEndpointPtr endpoint = buildChatEndpoint(model, std::make_shared<DefaultMessagePacker>(true));
        // The endpoint is built once outside and captured by value, so the callback stays usable
        // for as long as the executor keeps it.
        deps.smallFastEndpoint = [endpoint]() -> QCoro::Task<ChatEndpointPtr> { co_return endpoint; };
        deps.userId = [] { return u"u1"_qs; };
        deps.conversation = [tools](const QString &) -> std::optional<AgentHookConversation> {
            AgentHookConversation conversation;
            conversation.registry = tools;
            conversation.projectId = u"p1"_qs;
            conversation.permissionContext = [] { return TlPermissionContext(); };
            conversation.cost = std::make_shared<SessionCostAccumulator>();
            return conversation;
        };
        AgentHookExecutor executor(deps);
        auto config = std::make_shared<AgentHookConfig>();
        config->prompt = prompt;
        return test::runTask(executor.run(config, input, 0, {}, makeAbortSignal()));
    }
    // Index 0 is the first request of the whole test, not of the latest run. The body is raw JSON
    // text, so line breaks and quotes inside a prompt appear escaped.
    QString request(int index) const { return QString::fromUtf8(server.requests().at(index).body); }

    QTemporaryDir appData;
    test::ScriptedModelServer server;
    AiModel model;
    std::shared_ptr<StopInput> input = std::make_shared<StopInput>();
};

TEST_F(HookExecutorsTest, APromptHookBlocksWhenTheConditionIsNotMet) {
    server.enqueue(say(uR"({"ok": false, "reason": "no tests were run"})"_qs));
    const HookExecutionResult blocked = runPrompt(u"Were the tests run? Context: $ARGUMENTS"_qs);
    EXPECT_EQ(blocked.outcome, HookOutcome::blocking);
    EXPECT_EQ(blocked.error, u"Prompt hook condition was not met: no tests were run"_qs);
    EXPECT_TRUE(blocked.preventContinuation);
    // `stopReason` carries the model's bare reason, while `error` puts a fixed sentence before it.
    EXPECT_EQ(blocked.stopReason, u"no tests were run"_qs);
    EXPECT_EQ(blocked.blockingCommand, u"Were the tests run? Context: $ARGUMENTS"_qs);
    // The name shows a shortened prompt: 22 characters and three dots, 25 in all. The agent test's
    // prompt has 24 characters and appears whole.
    EXPECT_EQ(blocked.hookName, u"prompt:Were the tests run? Co..."_qs);
    EXPECT_TRUE(request(0).contains(u"You are evaluating a hook in the app."_qs));
    EXPECT_TRUE(request(0).contains(u"Context: {"_qs));
    // The placeholder was replaced in place by the input's JSON, so the input must not be appended
    // a second time.
    EXPECT_FALSE(request(0).contains(u"ARGUMENTS: "_qs));

    server.enqueue(say(uR"({"ok": true})"_qs));
    EXPECT_EQ(runPrompt(u"Is it done?"_qs).outcome, HookOutcome::success);
    // Without a placeholder the input is added after a blank line. The doubled backslashes match
    // the escaped line breaks in the JSON body.
    EXPECT_TRUE(request(1).contains(u"Is it done?\\n\\nARGUMENTS: {"_qs));

    // A reply with no `ok` counts as a condition not met and blocks, with nothing after the colon
    // because there is no reason either.
    server.enqueue(say(uR"({})"_qs));
    const HookExecutionResult empty = runPrompt(u"Is it done?"_qs);
    EXPECT_EQ(empty.outcome, HookOutcome::blocking);
    EXPECT_EQ(empty.error, u"Prompt hook condition was not met: "_qs);

    // The string "true" is not taken for the boolean. A malformed verdict is an error of the hook,
    // which does not block, unlike the missing field above.
    server.enqueue(say(uR"({"ok": "true"})"_qs));
    const HookExecutionResult wrong = runPrompt(u"Is it done?"_qs);
    EXPECT_EQ(wrong.outcome, HookOutcome::nonBlockingError);
    EXPECT_TRUE(wrong.error->startsWith(u"Prompt hook failed with error: "_qs));

    // A null client stands for having no model to ask: the run ends with an error result before
    // any request is made.
    PromptHookExecutor noModel([](std::optional<QString>) -> QCoro::Task<std::shared_ptr<LlmJsonClient>> { co_return std::shared_ptr<LlmJsonClient>(); });
    auto config = std::make_shared<PromptHookConfig>();
    config->prompt = u"x"_qs;
    EXPECT_EQ(test::runTask(noModel.run(config, input, 0, {}, nullptr)).error, u"Prompt hook failed: No active AI model available"_qs);
}

TEST_F(HookExecutorsTest, AnAgentHookRunsAShortSubAgentThatAnswersThroughStructuredOutput) {
    auto tools = std::make_shared<ToolRegistry>();
    auto grep = std::make_shared<test::FakeTool>(u"Grep"_qs);
    tools->registerTool(grep);
    // Registered so the test can show that the sub-agent is not offered it, although the
    // conversation has it.
    tools->registerTool(std::make_shared<test::FakeTool>(u"Agent"_qs));

    // stops once without answering (nudged), answers badly, then answers
    server.enqueue(say(u"I think it is fine."_qs));
    test::ScriptedTurn bad;
    // `ok` is a string where the schema wants a boolean, so this call has to be turned back and
    // the sub-agent given another turn.
    bad.toolCalls = {test::ScriptedToolCall{u"o1"_qs, u"StructuredOutput"_qs, {uR"({"ok":"yes"})"_qs}}};
    server.enqueue(bad);
    test::ScriptedTurn good;
    good.toolCalls = {test::ScriptedToolCall{u"o2"_qs, u"StructuredOutput"_qs, {uR"({"ok":false,"reason":"the build fails"})"_qs}}};
    server.enqueue(good);
    // A closing text for a turn after the accepted answer; the verdict comes from the tool call
    // before it.
    server.enqueue(say(u"Reported."_qs));

    const HookExecutionResult result = runAgent(u"Verify the build passes."_qs, tools);
    EXPECT_EQ(result.outcome, HookOutcome::blocking);
    EXPECT_EQ(result.error, u"Agent hook condition was not met: the build fails"_qs);
    // Differs from the prompt hook, which sets this flag for an unmet condition; here the outcome
    // blocks but continuation is not prevented.
    EXPECT_FALSE(result.preventContinuation);
    EXPECT_EQ(result.hookName, u"agent:Verify the build passes."_qs);
    EXPECT_TRUE(request(0).contains(u"You are verifying a stop condition in the app."_qs));
    EXPECT_TRUE(request(0).contains(u"\"StructuredOutput\""_qs));
    EXPECT_TRUE(request(0).contains(u"\"Grep\""_qs));
    // Matches the whole name field, since the bare word could occur elsewhere in the request.
    EXPECT_FALSE(request(0).contains(u"\"name\":\"Agent\""_qs));
    // Each request shows the reaction to the reply before it: request 1 follows the plain text and
    // carries the reminder, request 2 follows the badly typed call and carries the schema error.
    EXPECT_TRUE(request(1).contains(u"You MUST call the StructuredOutput tool"_qs));
    // The shared tool-call road checks the arguments against the schema before the tool runs.
    EXPECT_TRUE(request(2).contains(u"The parameter `ok` type is expected as `boolean` but provided as `string`"_qs))
        << request(2).toStdString();
    EXPECT_FALSE(tools->lookup(u"StructuredOutput"_qs)) << "the conversation's registry is left as it was";
}

}  // namespace

}  // namespace TL_UNITY_ID
