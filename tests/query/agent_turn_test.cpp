// Whole turns of the agent over loopback: a real agent service, turn loop, tool registry,
// message packer and model client against the scripted model server, in both wire protocols.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include "support/test_helpers.h"
#include "../support/coro_test.h"
#include "../support/fake_tool.h"
#include "../support/qt_gtest_printers.h"
#include "../support/scripted_model_server.h"
#include "services/api/cc_message_packer.h"
#include "feature_flags.h"
#include "query/ai_service.h"
#include "query/query_loop.h"
#include "utils/token_budget.h"
#include "services/api/llm_exceptions.h"
#include "services/compact/auto_compactor.h"
#include "services/compact/compactor.h"
#include "services/state/session_cost_accumulator.h"
#include "utils/file_tools_sandbox.h"
#include "utils/hooks/hook_registry.h"
#include "utils/log.h"
#include "utils/messages.h"
#include "utils/query_profiler.h"
#include "tools/snip_tool.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::ScriptedToolCall;
using test::ScriptedTurn;

namespace {

// Scripts a plain text reply. With `stop` left empty the turn keeps its default stop fields;
// otherwise both fields are set, so one script serves either wire protocol.
ScriptedTurn textTurn(const QString &text, const QString &stop = {}) {
    ScriptedTurn turn;
    turn.textChunks = {text};
    if (!stop.isEmpty()) {
        // The two protocols name the length stop differently: "length" becomes "max_tokens" in
        // `stopReason` and stays "length" in `finishReason`. Any other value goes into both fields
        // unchanged.
        turn.stopReason = stop == QStringLiteral("length") ? QStringLiteral("max_tokens") : stop;
        turn.finishReason = stop;
    }
    return turn;
}

// Scripts a reply made of tool calls, in the order given. Text is added only when there is some,
// so a call-only turn does not get an empty text chunk.
ScriptedTurn toolTurn(QList<ScriptedToolCall> calls, const QString &text = {}) {
    ScriptedTurn turn;
    if (!text.isEmpty()) turn.textChunks = {text};
    turn.toolCalls = std::move(calls);
    return turn;
}

// The argument JSON goes in as a one-element list, so the whole of it is a single piece.
ScriptedToolCall call(const QString &id, const QString &name, const QString &arguments) {
    return ScriptedToolCall{id, name, {arguments}};
}

/// A dispatcher that runs only the internal hooks of a bundle.
HookDispatcherPtr internalHooksOnly() {
    // The callbacks find no executor, no value and no configured hooks, and the last one does
    // nothing. What is left to run are the entries that a test puts into `bundle.internal` through
    // `config.hookRegistryRef`.
    return std::make_shared<HookDispatcher>(
        [](const HookConfig &) { return HookExecutorPtr(); }, [](const QString &) { return std::nullopt; },
        [](HookEvent, const QString &) { return HookConfigList(); }, [](const HookConfigPtr &, const QString &) {});
}

// Differs from its base only in reporting itself as read-only. The permission test depends on
// this: Echo runs without a question while Writer, a plain `FakeTool`, has to be asked for.
class ReadOnlyTool : public test::FakeTool {
public:
    using FakeTool::FakeTool;
    bool isReadOnlyTool() const override { return true; }
};

/// One conversation: an agent service wired to the scripted server.
class AgentTurnTest : public ::testing::TestWithParam<AiModelProtocol> {
protected:
    // Wires everything but builds neither the service nor the endpoint. Both are made on first
    // use, so a test can still change `config` and `model` before its first `send()`. A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(_appData.isValid());
        // The root is process-wide state, so it points into this test's temporary directory before
        // anything can write a file, and `TearDown` clears it again.
        FileToolsSandbox::setAppDataRootForTesting(_appData.path());
        ASSERT_TRUE(server.start());
        model.id = QStringLiteral("custom:test");
        model.displayName = QStringLiteral("Test model");
        AiSubModel chat;
        // The protocol is the test parameter. Each test body therefore runs once per protocol
        // against the same script and the same expectations.
        chat.protocol = GetParam();
        chat.baseUrl = server.baseUrl();
        chat.model = QStringLiteral("test-model");
        chat.apiKey = QStringLiteral("test-key");
        model.children[QStringLiteral("chat")] = chat;

        auto echo = std::make_shared<ReadOnlyTool>(QStringLiteral("Echo"));
        echo->safe = true;
        // A call without "text" echoes an empty string instead of failing, which lets several
        // tests call Echo with plain "{}". The counter shows how often the tool really ran.
        echo->run = [this](Json input) -> QCoro::Task<ToolOutcome> {
            ++echoRuns;
            co_return ToolOutcome::fromData(Json{{"echo", input.value("text", std::string())}});
        };
        registry->registerTool(echo);
        auto writer = std::make_shared<test::FakeTool>(QStringLiteral("Writer"));
        writer->run = [this](Json) -> QCoro::Task<ToolOutcome> {
            ++writerRuns;
            co_return ToolOutcome::fromData(Json{{"written", true}});
        };
        registry->registerTool(writer);

        // The endpoint is resolved through the fixture when the service asks for it, not here, so
        // changes a test makes to `model` after `SetUp` still count.
        config.currentEndpoint = [this] { return endpoint(); };
        config.toolRegistry = registry;
        config.sessionIdProvider = [] { return QStringLiteral("session-1"); };
        config.userIdProvider = [] { return QStringLiteral("u1"); };
        config.projectIdProvider = [] { return QStringLiteral("p1"); };
        config.costAccumulator = cost;
    }
    // Undoes the process-wide settings, the feature flag overrides and the sandbox root, so that
    // they don't leak into the next test.
    void TearDown() override {
        resetFeatureFlagsForTesting();
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }

    // Built once and then handed out again, so each request of a test shares one endpoint. Changes
    // to `model` after the first call no longer reach it.
    ChatEndpointPtr endpoint() {
        if (!activeEndpoint) activeEndpoint = buildChatEndpoint(model, std::make_shared<DefaultMessagePacker>(true));
        return activeEndpoint;
    }
    // Created from `config` on first use and kept, so state that spans turns survives between two
    // `send()` calls. Set up `config` before the first call; a later change needs a service of its
    // own, as in the memory test.
    AiService &service() {
        if (!_service) _service = std::make_unique<AiService>(config);
        return *_service;
    }

    // Runs one turn to its end and returns its final text. An empty prompt appends nothing;
    // together with `isPrompt` false it resumes the conversation from the list as it stands, for
    // example after an answered permission question.
    QString send(const QString &prompt, bool isPrompt = true) {
        if (!prompt.isEmpty()) messages->push_back(std::make_shared<UserMessage>(prompt));
        return test::runTask(service().sendMessage(cancel, messages, sink(), isPrompt));
    }
    // Records the event before passing it on, so an `onEvent` handler that cancels the turn still
    // finds the event in `events`. The handler is optional, hence the check.
    AgentEventSink sink() {
        return [this](const AgentEvent &event) {
            events.push_back(event);
            if (onEvent) onEvent(event);
        };
    }
    QStringList eventNames() const {
        QStringList names;
        for (const AgentEvent &event : events) names << agentEventKindName(event);
        return names;
    }
    // Returns copies of the events of one type, in the order they arrived. Events of other types
    // are skipped, so positions here are not positions in `events`.
    template <typename T>
    std::vector<T> eventsOf() const {
        std::vector<T> out;
        for (const AgentEvent &event : events)
            if (const auto *e = std::get_if<T>(&event)) out.push_back(*e);
        return out;
    }
    /// Kind letters of the conversation: u(ser) t(ool result) m(eta) a(ssistant) s(ystem) x (attachment).
    QString shape() const {
        // One letter per message, in list order: a prompt, a tool call, its result and the final
        // answer read "uata". Comparing this string checks the number, the kind and the order of
        // messages at once.
        QString out;
        for (const MessagePtr &message : *messages) {
            if (const auto *user = message->as<UserMessage>()) {
                // The tool call id is tested before the meta flag, so a tool result counts as "t"
                // even if it is also marked meta.
                out += user->toolCallId ? QLatin1Char('t') : user->isMeta ? QLatin1Char('m') : QLatin1Char('u');
            } else if (message->as<AssistantMessage>()) {
                out += QLatin1Char('a');
            } else if (message->as<SystemMessage>()) {
                out += QLatin1Char('s');
            } else {
                out += QLatin1Char('x');
            }
        }
        return out;
    }
    /// The request body's text, for checking what reached the model.
    QString requestText(int index) const {
        // Requests count from 0 in order of arrival, and the index must belong to a request
        // already received. The text is raw JSON, so quotes inside a message appear escaped.
        return QString::fromUtf8(server.requests().at(index).body);
    }

    QTemporaryDir _appData;
    test::ScriptedModelServer server;
    AiModel model;
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    std::shared_ptr<SessionCostAccumulator> cost = std::make_shared<SessionCostAccumulator>();
    AiServiceConfig config;
    std::shared_ptr<MessageList> messages = std::make_shared<MessageList>();
    std::shared_ptr<TurnCancelToken> cancel = std::make_shared<TurnCancelToken>();
    std::vector<AgentEvent> events;
    std::function<void(const AgentEvent &)> onEvent;
    int echoRuns = 0;
    int writerRuns = 0;

private:
    ChatEndpointPtr activeEndpoint;
    // Declared last and so destroyed first, while the server, the config and the members its
    // callbacks reach through `this` still exist.
    std::unique_ptr<AiService> _service;
};

TEST_P(AgentTurnTest, ToolRoundTripKeepsEveryMessageInOrderAndReportsEventsInOrder) {
    server.enqueue(toolTurn({call(QStringLiteral("call_1"), QStringLiteral("Echo"), QStringLiteral("{\"text\":\"hi\"}"))},
                            QStringLiteral("Let me echo.")));
    server.enqueue(textTurn(QStringLiteral("All done.")));

    // The returned text is that of the last reply alone; "Let me echo." from the first reply stays
    // in the list but is not part of the result.
    EXPECT_EQ(send(QStringLiteral("please echo")), QStringLiteral("All done."));
    EXPECT_EQ(echoRuns, 1);
    EXPECT_EQ(shape(), QStringLiteral("uata"));
    const auto *result = messages->at(2)->as<UserMessage>();
    ASSERT_TRUE(result && result->toolCallId);
    EXPECT_EQ(*result->toolCallId, QStringLiteral("call_1"));
    EXPECT_FALSE(result->isError);
    EXPECT_TRUE(result->content.contains(QStringLiteral("hi")));

    // The tool's result went back to the model in the second request.
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_TRUE(requestText(1).contains(QStringLiteral("call_1")));
    EXPECT_TRUE(requestText(1).contains(QStringLiteral("\\\"echo\\\"")) || requestText(1).contains(QStringLiteral("echo")));

    // Two iterations with the same five opening events. The first also has the call, its result
    // and the result's message, because it ran a tool. Each reply is one text chunk, so there is
    // one text delta per iteration.
    const QStringList expected{
        "AgentIterationStartEvent", "AgentThinkingEvent", "AgentTextDeltaEvent", "AgentAssistantMessageEvent",
        "AgentMessageEvent", "AgentToolCallEvent", "AgentToolResultEvent", "AgentToolResultMessageEvent",
        "AgentIterationStartEvent", "AgentThinkingEvent", "AgentTextDeltaEvent", "AgentAssistantMessageEvent",
        "AgentMessageEvent"};
    EXPECT_EQ(eventNames(), expected);
    const auto starts = eventsOf<AgentIterationStartEvent>();
    // The first iteration starts the turn and has no transition. The second exists because a tool
    // result has to go back to the model, which is reported as `NextTurn`.
    EXPECT_FALSE(starts[0].transition.has_value());
    EXPECT_EQ(starts[1].transition, LoopContinue::NextTurn);
}

TEST_P(AgentTurnTest, AnEndedTurnKeepsNoneOfTheConversationItSent) {
    // The snip tool reads the ids of the request the model saw; once the turn is over, a
    // conversation closed by its owner is let go of at once, not at the next turn.
    registry->registerTool(std::make_shared<SnipTool>());
    server.enqueue(textTurn(QStringLiteral("Done.")));
    EXPECT_EQ(send(QStringLiteral("hello")), QStringLiteral("Done."));
    // A weak pointer watches the prompt without keeping it alive.
    const std::weak_ptr<const Message> prompt = messages->front();
    // Replacing the list drops the fixture's hold on the old one. The prompt can only expire now
    // if neither the service nor the snip tool still holds the list or the message.
    messages = std::make_shared<MessageList>();
    EXPECT_TRUE(prompt.expired());
}

TEST_P(AgentTurnTest, PermissionAskEndsTheTurnAndTheAnsweredTurnResumes) {
    TlPermissionContext context;
    config.permissionContextProvider = [context] { return context; };
    // The call that needs an answer comes first, which shows that a waiting call does not keep a
    // later one from running.
    server.enqueue(toolTurn({call(QStringLiteral("w1"), QStringLiteral("Writer"), QStringLiteral("{}")),
                             call(QStringLiteral("e1"), QStringLiteral("Echo"), QStringLiteral("{\"text\":\"x\"}"))}));

    // The turn ends with an empty result while the question is open. Nothing waits inside the
    // service; the answer comes in as a message and a second `send()`.
    EXPECT_EQ(send(QStringLiteral("write it")), QString());
    EXPECT_EQ(writerRuns, 0);
    EXPECT_EQ(echoRuns, 1);
    // The running call's result is there, the asked call has none.
    EXPECT_EQ(shape(), QStringLiteral("uat"));
    EXPECT_EQ(*messages->back()->as<UserMessage>()->toolCallId, QStringLiteral("e1"));
    const auto asks = eventsOf<AgentPermissionAskEvent>();
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].toolCallId, QStringLiteral("w1"));
    EXPECT_EQ(asks[0].toolName, QStringLiteral("Writer"));
    EXPECT_TRUE(std::holds_alternative<PermissionAskConfirm>(asks[0].ask));
    // With Writer still unanswered no second request goes out, although Echo's result is already
    // in the list.
    EXPECT_EQ(server.requests().size(), 1);

    // The user allows: the call runs, its result is appended and a new turn starts.
    auto outcome = test::runTask(registry->dispatch(QStringLiteral("{}"), QStringLiteral("Writer")));
    // The caller builds the result message itself. The id has to be that of the asked call, "w1",
    // since it ties the result to the call in the assistant message.
    auto answered = std::make_shared<UserMessage>(QStringLiteral("{\"written\":true}"));
    answered->toolCallId = QStringLiteral("w1");
    answered->toolName = QStringLiteral("Writer");
    answered->toolUseResult = outcome.data;
    messages->push_back(answered);
    server.enqueue(textTurn(QStringLiteral("Written.")));
    // No prompt is added and `isPrompt` is false: the turn goes on from the result just appended.
    EXPECT_EQ(send(QString(), false), QStringLiteral("Written."));
    // The one run is the direct dispatch above; the resumed turn finds a result for "w1" and does
    // not run the call again.
    EXPECT_EQ(writerRuns, 1);
    // Results stand in the order they were finished, "e1" before "w1", and not in the order of the
    // calls.
    EXPECT_EQ(shape(), QStringLiteral("uatta"));
    EXPECT_TRUE(requestText(1).contains(QStringLiteral("w1")));
}

TEST_P(AgentTurnTest, LengthStopEscalatesOnceThenRecoversThreeTimesThenGivesUp) {
    // Has to be set before `send()`, because the endpoint is built from `model` once.
    model.maxOutputTokensEscalated = 16000;
    // Five cut replies are exactly what the turn uses up: the first request, the escalated one and
    // three recoveries. The last one, "part 4", becomes the result.
    for (int i = 0; i < 5; ++i) server.enqueue(textTurn(QStringLiteral("part %1").arg(i), QStringLiteral("length")));

    EXPECT_EQ(send(QStringLiteral("write a lot")), QStringLiteral("part 4"));
    ASSERT_EQ(server.requests().size(), 5);
    // Only the request right after the escalation carries the larger cap.
    EXPECT_EQ(server.requests().at(1).json.value("max_tokens", 0), 16000);
    EXPECT_NE(server.requests().at(2).json.value("max_tokens", 0), 16000);

    // The first iteration has no transition and is left out, so five requests give four
    // transitions.
    QList<LoopContinue> transitions;
    for (const auto &start : eventsOf<AgentIterationStartEvent>())
        if (start.transition) transitions << *start.transition;
    EXPECT_EQ(transitions, (QList<LoopContinue>{LoopContinue::MaxOutputTokensEscalate, LoopContinue::MaxOutputTokensRecovery,
                                                LoopContinue::MaxOutputTokensRecovery,
                                                LoopContinue::MaxOutputTokensRecovery}));
    // The escalated response was removed; the three recovered ones stay, each followed by the nudge.
    EXPECT_EQ(shape(), QStringLiteral("uamamama"));
    int nudges = 0;
    for (const MessagePtr &message : *messages)
        if (message->content().value_or(QString()).startsWith(QStringLiteral("[max_output_tokens reached]"))) ++nudges;
    EXPECT_EQ(nudges, 3);
    // The four continuations report no error; the single error event belongs to the turn as a
    // whole.
    EXPECT_EQ(eventsOf<AgentErrorEvent>().size(), 1u);
}

TEST_P(AgentTurnTest, PromptTooLongCompactsOnceAndRetries) {
    // Both the compactor and the object that decides on compaction are set before the service is
    // first used.
    config.autoCompactor = std::make_shared<AutoCompactor>();
    int summaries = 0;
    // Stands in for the summarising model call, so compaction adds nothing to the server's request
    // count. The counter tells how many compactions were tried.
    config.compactor = std::make_shared<Compactor>([&summaries](Json) -> QCoro::Task<QString> {
        ++summaries;
        co_return QStringLiteral("The user asked for a long thing.");
    });
    // An older exchange gives the compaction something to summarise, and "old answer" serves as
    // the marker that must be gone from the retried request.
    messages->push_back(std::make_shared<UserMessage>(QStringLiteral("old question")));
    auto old = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{QStringLiteral("old answer")}});
    messages->push_back(old);

    ScriptedTurn tooLong;
    tooLong.httpStatus = 400;
    // The message text says that the prompt was too long; status and error type alone would fit
    // other bad requests too.
    tooLong.errorBody = R"({"error":{"type":"invalid_request_error","message":"prompt is too long: 300000 tokens"}})";
    server.enqueue(tooLong);
    server.enqueue(textTurn(QStringLiteral("Short answer.")));

    EXPECT_EQ(send(QStringLiteral("new question")), QStringLiteral("Short answer."));
    EXPECT_EQ(summaries, 1);
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_EQ(eventsOf<AgentCompactStartEvent>().size(), 1u);
    EXPECT_EQ(eventsOf<AgentCompactDoneEvent>().size(), 1u);
    // A cutoff above 0 means that messages still stand in front of the boundary: the list keeps
    // the history, while the request leaves it out.
    const std::size_t cutoff = compactCutoffIndex(*messages);
    ASSERT_GT(cutoff, 0u);
    // The retried request only carries what follows the new boundary.
    EXPECT_FALSE(requestText(1).contains(QStringLiteral("old answer")));
    // These words come from the summary, so the model gets the summary in place of the old
    // messages.
    EXPECT_TRUE(requestText(1).contains(QStringLiteral("long thing")));

    // A second prompt-too-long in one turn is not compacted again: it fails the turn.
    server.enqueue(tooLong);
    server.enqueue(tooLong);
    // The first failure of this turn is compacted and retried, the second one is thrown to the
    // caller. Compaction is limited per turn, not per conversation, so `summaries` goes from 1 to
    // 2.
    EXPECT_THROW(send(QStringLiteral("again")), LlmHttpException);
    EXPECT_EQ(summaries, 2);
}

TEST_P(AgentTurnTest, PostSamplingHookThatKeepsBlockingIsGivenUpOnAtTheFourthBlock) {
    config.hookDispatcher = internalHooksOnly();
    InternalHookEntry always{HookEvent::postSampling, QStringLiteral("always_block"),
                             [](HookInputPtr) -> QCoro::Task<HookExecutionResult> {
                                 HookExecutionResult result = HookExecutionResult::withOutcome(
                                     QStringLiteral("always_block"), HookOutcome::blocking);
                                 result.error = QStringLiteral("not good enough");
                                 co_return result;
                             }};
    // Called with the event that is about to fire. Events other than `postSampling` get an empty
    // bundle, so the blocking hook touches no other stage of the turn.
    config.hookRegistryRef = [always](HookEvent event, const QString &) {
        HookEventBundle bundle;
        if (event == HookEvent::postSampling) bundle.internal.push_back(always);
        return bundle;
    };
    // One reply per attempt: three are blocked and asked for again, the fourth is blocked as well
    // but kept.
    for (int i = 1; i <= 4; ++i) server.enqueue(textTurn(QStringLiteral("answer %1").arg(i)));

    EXPECT_EQ(send(QStringLiteral("go")), QStringLiteral("answer 4"));
    EXPECT_EQ(server.requests().size(), 4);
    const auto blocks = eventsOf<AgentHookBlockEvent>();
    // Three block events for four blocks, since the fourth is reported as the error checked below.
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].hookName, QStringLiteral("always_block"));
    EXPECT_EQ(blocks[0].reason, QStringLiteral("not good enough"));
    const auto errors = eventsOf<AgentErrorEvent>();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().message, QStringLiteral("PostSamplingHook \"always_block\" kept blocking (4 attempts); giving up."));
    // Blocked answers do not stay in the list. Each leaves only a meta message with the hook's
    // name and reason, so the model learns why it is asked again.
    EXPECT_EQ(shape(), QStringLiteral("ummma"));
    EXPECT_EQ(messages->back()->content(), QStringLiteral("answer 4"));
    EXPECT_EQ(messages->at(1)->content(), QStringLiteral("[always_block]: not good enough"));
}

TEST_P(AgentTurnTest, PreToolUseHookThatStopsTheTurnLetsItsCallRunAndStopsTheRest) {
    config.hookDispatcher = internalHooksOnly();
    int hookRuns = 0;
    InternalHookEntry stopper{HookEvent::preToolUse, QStringLiteral("stopper"),
                              [&hookRuns](HookInputPtr) -> QCoro::Task<HookExecutionResult> {
                                  HookExecutionResult result =
                                      HookExecutionResult::withOutcome(QStringLiteral("stopper"), HookOutcome::success);
                                  // Only the first run asks for a stop, and it does so with a
                                  // success outcome. The hook thus lets its own call through and
                                  // ends what follows.
                                  if (++hookRuns == 1) {
                                      result.preventContinuation = true;
                                      result.stopReason = QStringLiteral("enough");
                                  }
                                  co_return result;
                              }};
    config.hookRegistryRef = [stopper](HookEvent event, const QString &) {
        HookEventBundle bundle;
        if (event == HookEvent::preToolUse) bundle.internal.push_back(stopper);
        return bundle;
    };
    server.enqueue(toolTurn({call(QStringLiteral("a"), QStringLiteral("Echo"), QStringLiteral("{}")),
                             call(QStringLiteral("b"), QStringLiteral("Echo"), QStringLiteral("{}")),
                             call(QStringLiteral("c"), QStringLiteral("Echo"), QStringLiteral("{}"))}));

    // A stopped turn has no final text, and the results are not sent back to the model.
    EXPECT_EQ(send(QStringLiteral("go")), QString());
    EXPECT_EQ(echoRuns, 1);
    EXPECT_EQ(server.requests().size(), 1);
    // All three calls have a result, although Echo ran once. The conversation never holds a
    // stopped call without an answer.
    EXPECT_EQ(shape(), QStringLiteral("uattt"));
    // Index 0 is the prompt, 1 the assistant message and 2 the result of the call that ran, so 3
    // and 4 are the stopped ones.
    for (int i : {3, 4}) {
        const auto *stopped = messages->at(std::size_t(i))->as<UserMessage>();
        EXPECT_TRUE(stopped->isError);
        EXPECT_EQ(stopped->toolUseResult->value("error", QString()), QStringLiteral("HookStoppedContinuation"));
        EXPECT_EQ(stopped->toolUseResult->value("message", QString()),
                  QStringLiteral("Execution stopped by PreToolUse hook: enough"));
    }
    ASSERT_FALSE(eventsOf<AgentErrorEvent>().empty());
    EXPECT_EQ(eventsOf<AgentErrorEvent>().back().message, QStringLiteral("Execution stopped by PreToolUse hook: enough"));
}

TEST_P(AgentTurnTest, TokenBudgetContinuesWithTheNudgeUntilTheTargetIsReached) {
    const QString prompt = QStringLiteral("refactor everything +1k");
    // The budget is handed over before the turn starts, as its usage is counted from this point.
    // "+1k" in the prompt parses to 1,000 tokens.
    service().snapshotOutputTokensForTurn(parseTokenBudget(prompt));
    ScriptedTurn first = textTurn(QStringLiteral("first pass"));
    // 100 of 1,000 is 10%, far from the target, so the loop adds a nudge and asks again.
    first.outputTokens = 100;
    ScriptedTurn second = textTurn(QStringLiteral("second pass"));
    // Usage adds up over the turn: 100 + 850 = 950, or 95%. That is close enough here to end the
    // turn without another nudge.
    second.outputTokens = 850;
    server.enqueue(first);
    server.enqueue(second);

    EXPECT_EQ(send(prompt), QStringLiteral("second pass"));
    ASSERT_EQ(server.requests().size(), 2);
    const QString nudge = QStringLiteral("Stopped at 10% of token target (100 / 1,000). Keep working — do not summarize.");
    // Each request is preceded by the turn's output-token usage attachment.
    EXPECT_EQ(shape(), QStringLiteral("uxamxa"));
    EXPECT_EQ(messages->at(3)->content(), nudge);
    // Index 4 is the attachment in front of the second request. It reports what the turn had used
    // by then, the 100 tokens of the first reply.
    const auto *usage = messages->at(4)->as<AttachmentMessage>()->attachment.as<OutputTokenUsageAttachment>();
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->turn, 100);
    EXPECT_EQ(usage->budget, 1000);
    EXPECT_TRUE(requestText(1).contains(QStringLiteral("Stopped at 10% of token target")));
    EXPECT_EQ(service().budgetContinuationCount, 1);
}

TEST_P(AgentTurnTest, CancelAtAnIterationBoundaryEndsTheTurnWithAnEmptyResult) {
    auto stopper = std::make_shared<test::FakeTool>(QStringLiteral("Stopper"));
    stopper->safe = true;
    // Cancels from inside a running tool. The tool still finishes; the loop sees the cancel before
    // it would make the next model call.
    stopper->run = [this](Json) -> QCoro::Task<ToolOutcome> {
        cancel->cancel();
        co_return ToolOutcome::fromData(Json::object());
    };
    registry->registerTool(stopper);
    server.enqueue(toolTurn({call(QStringLiteral("s1"), QStringLiteral("Stopper"), QStringLiteral("{}"))}));
    server.enqueue(textTurn(QStringLiteral("never sent")));

    EXPECT_EQ(send(QStringLiteral("stop soon")), QString());
    EXPECT_EQ(server.requests().size(), 1);
    // The second reply is still queued, which proves that it was never asked for.
    EXPECT_EQ(server.pendingTurns(), 1);
}

TEST_P(AgentTurnTest, CancelWhileTheStreamIsSilentReturnsTheTextGatheredSoFar) {
    ScriptedTurn stalled;
    stalled.textChunks = {QStringLiteral("Half an "), QStringLiteral("answer")};
    // The first delta arrives (after the protocol's opening events), then the server goes quiet.
    stalled.stallAfterEvents = GetParam() == AiModelProtocol::varavavav ? 4 : 3;
    server.enqueue(stalled);
    onEvent = [this](const AgentEvent &event) {
        // The cancel comes 50 ms after a delta and from the event loop, not from inside the sink,
        // so it meets the turn while it waits for a server that sends nothing more.
        if (std::holds_alternative<AgentTextDeltaEvent>(event)) QTimer::singleShot(50, [this] { cancel->cancel(); });
    };
    QElapsedTimer clock;
    clock.start();
    const QString result = send(QStringLiteral("talk"));
    // The turn has to end because of the cancel and not because some longer timeout ran out. Slow
    // builds get a wider limit.
    EXPECT_LT(clock.elapsed(), 5000 * tl::test::kSlowBuildFactor);
    // How many chunks arrive before the stall is left open: any non-empty beginning of the answer
    // passes, "Half an " as well as the whole text.
    EXPECT_TRUE(QStringLiteral("Half an answer").startsWith(result));
    EXPECT_FALSE(result.isEmpty());
    // The partial answer is also kept in the conversation as an assistant message.
    EXPECT_EQ(shape(), QStringLiteral("ua"));
}


TEST_P(AgentTurnTest, PromptLogWritesTheTimingLinesTheProfileReportAndOnePromptDumpPerRequest) {
    setFeatureFlagOverrides(Json{{"ai_prompt_log", true}});
    tl::test::capturedLog().clear();
    // The captured log is emptied before the sink is installed, so only lines from this turn are
    // searched.
    setLogSink(tl::test::captureLog);
    server.enqueue(toolTurn({call(QStringLiteral("e1"), QStringLiteral("Echo"), QStringLiteral("{}"))}));
    server.enqueue(textTurn(QStringLiteral("done")));
    startQueryProfile();
    EXPECT_EQ(send(QStringLiteral("profile me")), QStringLiteral("done"));
    // Removed before the checks, so the log no longer changes while it is read.
    setLogSink(nullptr);

    const QString log = tl::test::capturedLog().join(QLatin1Char('\n'));
    EXPECT_TRUE(log.contains(QStringLiteral("[TIMING][ai] iter#0 LLM call ")));
    EXPECT_TRUE(log.contains(QStringLiteral("[TIMING][ai]   all 1 tools total ")));
    EXPECT_TRUE(log.contains(QStringLiteral("QUERY PROFILING REPORT")));
    for (const char *mark : {"query_setup_start", "query_tool_schema_build_end", "query_api_request_sent",
                             "query_first_chunk_received", "query_tool_execution_end", "query_recursive_call", "query_end"})
        EXPECT_TRUE(log.contains(QLatin1String(mark))) << mark;
    // The dumps are filed under the user id, which must be the one that `userIdProvider` returns.
    // Two requests went out, hence two files.
    const QDir dumps(FileToolsSandbox::promptLogsPath(QStringLiteral("u1")));
    EXPECT_EQ(dumps.entryList({QStringLiteral("prompt_*.json")}, QDir::Files).size(), 2);
}

TEST_P(AgentTurnTest, MemoryAttachmentIsInjectedOnceAndItsBuilderIsStoppedWithTheTurn) {
    int commits = 0;
    QString query;
    config.memorySectionBuilder = [&](QString userQuery, QStringList, AbortSignalPtr) -> QCoro::Task<MemoryAttachment> {
        query = userQuery;
        // The attachment brings a commit callback along with its text. `commits` shows that the
        // service calls it once, when the memory is really used.
        co_return MemoryAttachment{[&commits] { ++commits; }, QStringLiteral("The user prefers tabs.")};
    };
    server.enqueue(toolTurn({call(QStringLiteral("e1"), QStringLiteral("Echo"), QStringLiteral("{}"))}));
    server.enqueue(textTurn(QStringLiteral("ok")));
    EXPECT_EQ(send(QStringLiteral("  format my code  ")), QStringLiteral("ok"));
    // The builder gets the prompt without its surrounding blanks.
    EXPECT_EQ(query, QStringLiteral("format my code"));
    EXPECT_EQ(commits, 1);
    // The memory stands as a meta message right behind the prompt. The second iteration adds no
    // other one, although it sends a request too.
    EXPECT_EQ(shape(), QStringLiteral("umata"));
    EXPECT_EQ(messages->at(1)->content(), QStringLiteral("<system-reminder>\nThe user prefers tabs.\n</system-reminder>"));
    EXPECT_TRUE(requestText(0).contains(QStringLiteral("The user prefers tabs.")));
    EXPECT_EQ(eventsOf<AgentMetaMessageEvent>().size(), 1u);

    // A builder still running when the user cancels is told to stop.
    AbortSignalPtr seen;
    // This builder never finishes by itself: it waits for its abort signal, so only the end of the
    // turn can release it.
    config.memorySectionBuilder = [&seen](QString, QStringList, AbortSignalPtr signal) -> QCoro::Task<MemoryAttachment> {
        seen = signal;
        auto wait = signal->onAborted();
        co_await std::move(wait);
        co_return MemoryAttachment{};
    };
    messages->clear();
    auto stopper = std::make_shared<test::FakeTool>(QStringLiteral("Stopper"));
    stopper->run = [this](Json) -> QCoro::Task<ToolOutcome> {
        cancel->cancel();
        co_return ToolOutcome::fromData(Json::object());
    };
    registry->registerTool(stopper);
    server.enqueue(toolTurn({call(QStringLiteral("s1"), QStringLiteral("Stopper"), QStringLiteral("{}"))}));
    // The fixture's service was made with the first builder, so the changed config needs a new
    // service.
    AiService other(config);
    messages->push_back(std::make_shared<UserMessage>(QStringLiteral("remember this")));
    EXPECT_EQ(test::runTask(other.sendMessage(cancel, messages, sink(), true)), QString());
    // Checked first, because an unset signal would mean that the builder was never started.
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->aborted());
}

TEST_P(AgentTurnTest, IterationCapCountsEveryContinuation) {
    config.maxIterations = 0;
    // With a cap of 0 the turn ends before the first request, so an empty script is enough and the
    // cap event is the only one.
    EXPECT_EQ(send(QStringLiteral("hello")), QString::fromLatin1(kAgentMaxIterations));
    EXPECT_EQ(server.requests().size(), 0);
    EXPECT_EQ(eventNames(), QStringList{"AgentMaxIterationsEvent"});
}

TEST_P(AgentTurnTest, IterationCapOfTwoAllowsTwoModelCalls) {
    config.maxIterations = 2;
    // Each reply asks for a tool, so the turn would go on without the cap. Two of the three
    // replies are used and the third stays queued.
    for (int i = 0; i < 3; ++i)
        server.enqueue(toolTurn({call(QStringLiteral("c%1").arg(i), QStringLiteral("Echo"), QStringLiteral("{}"))}));
    EXPECT_EQ(send(QStringLiteral("loop")), QString::fromLatin1(kAgentMaxIterations));
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_EQ(eventsOf<AgentMaxIterationsEvent>().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(BothProtocols, AgentTurnTest,
                         ::testing::Values(AiModelProtocol::openaiCompat, AiModelProtocol::varavavav),
                         [](const auto &info) {
                             // The returned text becomes the suffix of the test name, where
                             // GoogleTest wants a unique, plain alphanumeric word for each
                             // parameter.
                             return info.param == AiModelProtocol::varavavav ? std::string("Messages")
                                                                             : std::string("ChatCompletions");
                         });

}  // namespace

}  // namespace TL_UNITY_ID
