// The tool calls of one answer through a whole turn over loopback: each call's argument text
// is parsed once, and the steps after it (hooks, permissions, dispatch) work on that value,
// including an input a hook rewrote.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "../support/coro_test.h"
#include "../support/fake_tool.h"
#include "../support/qt_gtest_printers.h"
#include "../support/scripted_model_server.h"
#include "services/api/cc_message_packer.h"
#include "query/ai_service.h"
#include "utils/file_tools_sandbox.h"
#include "utils/hooks/hook_input.h"
#include "utils/hooks/hook_registry.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::ScriptedToolCall;
using test::ScriptedTurn;

namespace {

/// A registry that counts how often argument text is parsed.
class CountingRegistry : public ToolRegistry {
public:
    // Counts before handing over to the base class, so a text that fails to decode is counted as
    // well.
    DecodedToolArguments decodeArguments(const QString &arguments) const override {
        ++parses[arguments];
        return ToolRegistry::decodeArguments(arguments);
    }
    // Keyed by the text alone, so two calls with the same arguments would share one count; a test
    // has to give each call its own text. It is mutable because decodeArguments() is const.
    mutable QHash<QString, int> parses;
};

class PipelineReadTool : public test::FakeTool {
public:
    using FakeTool::FakeTool;
    // This sets Echo apart from Writer: an Echo call runs although no hook allows it, while a
    // Writer call without a hook's decision ends in a question to the user.
    bool isReadOnlyTool() const override { return true; }
};

// A plain success carries no permission decision and no new input; a hook that wants either sets
// it on the returned value.
HookExecutionResult hookSuccess(const QString &name) {
    return HookExecutionResult::withOutcome(name, HookOutcome::success);
}

class ToolCallPipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes gtest skip the test body, though TearDown() still runs.
        ASSERT_TRUE(_appData.isValid());
        FileToolsSandbox::setAppDataRootForTesting(_appData.path());
        // The server has to be running before its baseUrl() is copied into the model below.
        ASSERT_TRUE(server.start());
        model.id = QStringLiteral("custom:test");
        AiSubModel chat;
        chat.protocol = AiModelProtocol::openaiCompat;
        chat.baseUrl = server.baseUrl();
        chat.model = QStringLiteral("test-model");
        chat.apiKey = QStringLiteral("test-key");
        model.children[QStringLiteral("chat")] = chat;

        auto echo = std::make_shared<PipelineReadTool>(QStringLiteral("Echo"));
        echo->safe = true;
        // The lambda is a coroutine, and its captured this lives in the closure, not in the
        // coroutine frame. The closure stays alive because it is stored in the tool, which the
        // registry holds; input is a by-value parameter and so belongs to the frame.
        echo->run = [this](Json input) -> QCoro::Task<ToolOutcome> {
            ran.push_back({QStringLiteral("Echo"), input});
            co_return ToolOutcome::fromData(Json{{"echo", true}});
        };
        registry->registerTool(echo);
        auto writer = std::make_shared<test::FakeTool>(QStringLiteral("Writer"));
        writer->run = [this](Json input) -> QCoro::Task<ToolOutcome> {
            ran.push_back({QStringLiteral("Writer"), input});
            co_return ToolOutcome::fromData(Json{{"written", true}});
        };
        registry->registerTool(writer);

        // Built on the first request and then kept, so each later call gets the same endpoint
        // object.
        config.currentEndpoint = [this] {
            if (!endpoint) endpoint = buildChatEndpoint(model, std::make_shared<DefaultMessagePacker>(true));
            return endpoint;
        };
        config.toolRegistry = registry;
        config.sessionIdProvider = [] { return QStringLiteral("session-1"); };
        config.permissionContextProvider = [] { return TlPermissionContext(); };
        // These callbacks supply no executor and no configured hooks, which leaves the internal
        // hooks given to useHooks() as the ones that take part.
        config.hookDispatcher = std::make_shared<HookDispatcher>(
            [](const HookConfig &) { return HookExecutorPtr(); }, [](const QString &) { return std::nullopt; },
            [](HookEvent, const QString &) { return HookConfigList(); }, [](const HookConfigPtr &, const QString &) {});
    }
    // The override is static and would outlast this fixture, whose temporary folder is deleted
    // right after.
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    // Call this before the first send(), which builds the service from config and then keeps it.
    // The lambda owns a copy of the list and hands out the entries of the requested event in their
    // given order.
    void useHooks(InternalHookList hooks) {
        config.hookRegistryRef = [hooks](HookEvent event, const QString &) {
            HookEventBundle bundle;
            for (const InternalHookEntry &entry : hooks)
                if (entry.event == event) bundle.internal.push_back(entry);
            return bundle;
        };
    }

    // Appends the prompt to the shared message list, then runs the whole turn to its end before
    // returning. Answers and tool results are read from messages afterwards, and emitted events
    // from the events vector.
    QString send(const QString &prompt) {
        messages->push_back(std::make_shared<UserMessage>(prompt));
        if (!service) service = std::make_unique<AiService>(config);
        AgentEventSink sink = [this](const AgentEvent &event) { events.push_back(event); };
        return test::runTask(service->sendMessage(cancel, messages, sink, true));
    }

    QTemporaryDir _appData;
    test::ScriptedModelServer server;
    AiModel model;
    ChatEndpointPtr endpoint;
    std::shared_ptr<CountingRegistry> registry = std::make_shared<CountingRegistry>();
    AiServiceConfig config;
    // Made on the first send(). Being declared after server, registry and config, it is destroyed
    // before them.
    std::unique_ptr<AiService> service;
    std::shared_ptr<MessageList> messages = std::make_shared<MessageList>();
    std::shared_ptr<TurnCancelToken> cancel = std::make_shared<TurnCancelToken>();
    std::vector<AgentEvent> events;
    // Tool name and input in the order the tools ran; the input is the one dispatch passed, so it
    // includes what dispatch adds.
    std::vector<std::pair<QString, Json>> ran;
};

TEST_F(ToolCallPipelineTest, EachCallsArgumentTextIsParsedOnceOnEveryRoad) {
    // A PreToolUse hook allows the write and rewrites its input; the PostToolUse hooks record
    // the input each call ran with.
    QHash<QString, Json> postInputs;
    useHooks({{HookEvent::preToolUse, QStringLiteral("rewriter"),
               [](HookInputPtr input) -> QCoro::Task<HookExecutionResult> {
                   HookExecutionResult result = hookSuccess(QStringLiteral("rewriter"));
                   const auto *pre = dynamic_cast<const PreToolUseInput *>(input.get());
                   // toolUseId is optional, and an absent id compares unequal. Only w1 gets a
                   // decision: w2 goes to the same tool but leaves this hook with a plain success.
                   if (pre && pre->toolUseId == std::optional<QString>(QStringLiteral("w1"))) {
                       result.permissionBehavior = HookPermissionBehavior::allow;
                       // The new input is a Json value. Were a later step to turn it into text and
                       // decode it again, that text would appear as an extra key in parses.
                       result.updatedInput = Json{{"path", "from-hook"}};
                   }
                   co_return result;
               }},
              {HookEvent::postToolUse, QStringLiteral("recorder"),
               [&postInputs](HookInputPtr input) -> QCoro::Task<HookExecutionResult> {
                   if (const auto *post = dynamic_cast<const PostToolUseInput *>(input.get()))
                       postInputs[post->toolUseId.value_or(QString())] = post->toolInput;
                   co_return hookSuccess(QStringLiteral("recorder"));
               }}});

    // Four different texts, one for each road: a read that runs, a write the hook allows, a call
    // whose JSON breaks off after the colon, and a write that must be asked about.
    const QString echoArgs = QStringLiteral(R"({"text": "hi"})");
    const QString writeArgs = QStringLiteral(R"({"path": "from-model"})");
    const QString brokenArgs = QStringLiteral(R"({"text": )");
    const QString askedArgs = QStringLiteral(R"({"path": "asked"})");
    ScriptedTurn turn;
    turn.toolCalls = {ScriptedToolCall{QStringLiteral("e1"), QStringLiteral("Echo"), {echoArgs}},
                      ScriptedToolCall{QStringLiteral("w1"), QStringLiteral("Writer"), {writeArgs}},
                      ScriptedToolCall{QStringLiteral("e2"), QStringLiteral("Echo"), {brokenArgs}},
                      ScriptedToolCall{QStringLiteral("w2"), QStringLiteral("Writer"), {askedArgs}}};
    // Only one answer is queued, so the test also relies on the turn stopping without a second
    // request to the model.
    server.enqueue(turn);

    // The unhooked write is asked about, so the turn ends after this answer.
    EXPECT_EQ(send(QStringLiteral("go")), QString());

    for (const QString &text : {echoArgs, writeArgs, brokenArgs, askedArgs}) {
        SCOPED_TRACE(text.toStdString());
        // value() gives 0 for a text that was never parsed, so both a skipped and a repeated parse
        // fail here.
        EXPECT_EQ(registry->parses.value(text), 1);
    }
    // Catches parses of any other text, such as a serialised form of the hook's input, which the
    // loop above would not notice.
    EXPECT_EQ(registry->parses.size(), 4);

    // The rewritten input reached the tool (with the call's id, as dispatch adds it) and the
    // PostToolUse hooks; the read ran as written.
    ASSERT_EQ(ran.size(), 2u);
    // The order follows the answer: e1, then w1. Neither the broken e2 nor the waiting w2 reached
    // a tool.
    EXPECT_EQ(ran[0], std::make_pair(QStringLiteral("Echo"), Json{{"text", "hi"}, {"_tool_use_id", "e1"}}));
    EXPECT_EQ(ran[1], std::make_pair(QStringLiteral("Writer"), Json{{"path", "from-hook"}, {"_tool_use_id", "w1"}}));
    // The hooks see the input without _tool_use_id, unlike the tools, so that key must not leak
    // into what they receive.
    EXPECT_EQ(postInputs.value(QStringLiteral("w1")), (Json{{"path", "from-hook"}}));
    EXPECT_EQ(postInputs.value(QStringLiteral("e1")), (Json{{"text", "hi"}}));

    // The undecodable call is answered with the decoder's error and its text; the unhooked
    // write waits for the user.
    const UserMessage *broken = nullptr;
    // The pointer found here stays valid because the message list keeps owning the message.
    for (const MessagePtr &message : *messages) {
        const auto *user = message->as<UserMessage>();
        if (user && user->toolCallId == QStringLiteral("e2")) broken = user;
    }
    ASSERT_TRUE(broken);
    EXPECT_TRUE(broken->isError);
    EXPECT_EQ(broken->toolUseResult->value("error", QString()), QStringLiteral("Invalid JSON arguments"));
    EXPECT_EQ(broken->toolUseResult->value("raw", QString()), brokenArgs);
    std::vector<AgentPermissionAskEvent> asks;
    for (const AgentEvent &event : events)
        if (const auto *ask = std::get_if<AgentPermissionAskEvent>(&event)) asks.push_back(*ask);
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].toolCallId, QStringLiteral("w2"));
}

}  // namespace

}  // namespace TL_UNITY_ID
