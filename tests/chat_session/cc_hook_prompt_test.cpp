// A command hook's question is shown on the conversation as a card and the user's answer goes
// back to the hook; questions asked together are shown one after another; a late or repeated
// answer does nothing; a controller that is gone answers none at once.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "chat_session/cc_chat_providers.h"
#include "chat_session/cc_chat_session_controller.h"
#include "support/hooks_in_folder.h"
#include "support/coro_test.h"
#include "utils/hooks/executors/async_hook_registry.h"
#include "utils/hooks/executors/command_hook_executor.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_input.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;
using test::spinUntil;

namespace {

class HookPromptTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        resetAsyncHookRegistryForTesting();
        chats = std::make_unique<DurevudChatProviders>(ChatSessionServices{});
        controller = chats->controller(QStringLiteral("conversation-1"));
    }
    void TearDown() override {
        chats.reset();
        resetAsyncHookRegistryForTesting();
    }
    static HookInputPtr hookPromptInput() {
        auto in = std::make_shared<PreToolUseInput>();
        in->sessionId = "conversation-1";
        in->toolName = "Bash";
        in->toolInput = Json{{"command", "deploy"}};
        in->toolUseId = "tu1";
        return in;
    }
    static QCoro::Task<std::optional<QString>> askLater(HookPromptCallback handler, QString id) {
        HookPromptRequest request;
        request.prompt = id;
        request.message = QStringLiteral("question ") + id;
        auto ask = handler(request);
        co_return co_await std::move(ask);
    }

    QTemporaryDir dir;
    CommandHookExecutor executor{test::projectAt(dir.path())};  // hooks run in the temporary folder
    std::unique_ptr<DurevudChatProviders> chats;
    DurevudChatSessionController *controller = nullptr;
};

}  // namespace

TEST_F(HookPromptTest, AnAnsweredCardReachesTheWaitingHook) {
    QFile script(dir.filePath("ask.sh"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(R"SH(#!/bin/bash
read -r input
echo '{"prompt":"p1","message":"Deploy now?","options":[{"key":"yes","label":"Yes","description":"ship it"},{"key":"no","label":"No"}]}'
read -r answer
printf '%s' "$answer" > answer.json
jq -cn --arg m "chose $(printf '%s' "$answer" | jq -r .selected)" '{systemMessage:$m}'
)SH");
    script.close();
    const HookConfigPtr hook = HookConfig::fromJson(Json{{"type", "command"}, {"command", "./ask.sh"}});
    auto run = executor.run(hook, hookPromptInput(), 0, chatHookPromptHandler(controller), nullptr);

    ASSERT_TRUE(spinUntil([&] { return bool(controller->state().hookPrompt); }, 10000));
    const HookPromptRequest shown = *controller->state().hookPrompt;
    EXPECT_EQ(shown.prompt, QStringLiteral("p1"));
    EXPECT_EQ(shown.message, QStringLiteral("Deploy now?"));
    EXPECT_EQ(shown.source, QStringLiteral("command:./ask.sh"));
    ASSERT_EQ(shown.options.size(), 2u);

    controller->answerHookPrompt(QStringLiteral("yes"));
    controller->answerHookPrompt(QStringLiteral("no"));  // repeated: ignored
    const HookExecutionResult result = runTask(std::move(run), std::chrono::seconds(20));
    EXPECT_EQ(result.systemMessage, QStringLiteral("chose yes"));
    QFile answer(dir.filePath("answer.json"));
    ASSERT_TRUE(answer.open(QIODevice::ReadOnly));
    EXPECT_EQ(answer.readAll(), QByteArray(R"({"prompt_response":"p1","selected":"yes"})"));
    EXPECT_FALSE(controller->state().hookPrompt) << "the card goes once answered";
}

TEST_F(HookPromptTest, QuestionsAskedTogetherAreShownOneAfterAnother) {
    controller->answerHookPrompt(QStringLiteral("early"));  // nothing on show: nothing happens
    const HookPromptCallback handler = chatHookPromptHandler(controller);
    auto first = askLater(handler, QStringLiteral("q1"));
    auto second = askLater(handler, QStringLiteral("q2"));
    ASSERT_TRUE(spinUntil([&] { return bool(controller->state().hookPrompt); }));
    EXPECT_EQ(controller->state().hookPrompt->prompt, QStringLiteral("q1"));

    controller->answerHookPrompt(QStringLiteral("a1"));
    EXPECT_EQ(runTask(std::move(first)), QStringLiteral("a1"));
    ASSERT_TRUE(spinUntil([&] { return controller->state().hookPrompt && controller->state().hookPrompt->prompt == "q2"; }));
    controller->answerHookPrompt(std::nullopt);  // "Skip"
    EXPECT_EQ(runTask(std::move(second)), std::nullopt);
    EXPECT_FALSE(controller->state().hookPrompt);
}

TEST_F(HookPromptTest, AQuestionNobodyCanAnswerEndsAtOnce) {
    const HookPromptCallback handler = chatHookPromptHandler(controller);
    auto waiting = askLater(handler, QStringLiteral("q1"));
    ASSERT_TRUE(spinUntil([&] { return bool(controller->state().hookPrompt); }));
    chats->evict(QStringLiteral("conversation-1"));  // the conversation's scope goes
    EXPECT_EQ(runTask(std::move(waiting), std::chrono::seconds(2)), std::nullopt) << "the waiting hook is released";
    EXPECT_EQ(runTask(askLater(handler, QStringLiteral("q2")), std::chrono::seconds(2)), std::nullopt)
        << "asked after disposal: not shown, not waited for";
}

}  // namespace TL_UNITY_ID
