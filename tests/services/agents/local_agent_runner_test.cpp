// Sub-agent runs over loopback against the scripted model server, in both wire protocols: the
// turn loop, tool calls with their permission steps, the stop gate and SubagentStop hooks, the
// partial result, abort and detach, and the sidechain transcript each run writes.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "../../support/coro_test.h"
#include "../../support/fake_tool.h"
#include "../../support/scripted_model_server.h"
#include "services/api/cc_message_packer.h"
#include "services/agents/local_agent_runner.h"
#include "services/api/chat_endpoint.h"
#include "services/state/session_cost_accumulator.h"
#include "services/sync/session_store/session_paths.h"
#include "tasks/local_agent/local_agent_task.h"
#include "utils/file_tools_sandbox.h"
#include "utils/hooks/hook_config.h"
#include "utils/hooks/hook_executor.h"
#include "utils/messages.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::ScriptedToolCall;
using test::ScriptedTurn;

namespace {

// An answer without tool calls is what the runner takes as an attempt to finish, so it is the turn
// that goes on to the stop gate and the SubagentStop hooks.
ScriptedTurn say(const QString &text) {
    ScriptedTurn turn;
    turn.textChunks = {text};
    return turn;
}

// With no text given the turn gets no text chunk at all, which is how a model answers when it only
// calls tools. Such an answer later reads as "assistant: call:Grep" in the sidechain shape.
ScriptedTurn callTools(QList<ScriptedToolCall> calls, const QString &text = {}) {
    ScriptedTurn turn;
    if (!text.isEmpty()) turn.textChunks = {text};
    turn.toolCalls = std::move(calls);
    return turn;
}

// The arguments are raw JSON text, as a model would send them, so the runner's own parsing is part
// of what is tested.
ScriptedToolCall toolCall(const QString &id, const QString &name, const QString &arguments) {
    return ScriptedToolCall{id, name, {arguments}};
}

// Grep is built from this type. In default permission mode its calls run without an ask, whereas
// Writer below asks each time.
class ReadOnlyFake : public test::FakeTool {
public:
    using FakeTool::FakeTool;
    bool isReadOnlyTool() const override { return true; }
};

/// What the sidechain file says, one (type, text) pair a line; tool results as "result:<id>".
QStringList sidechainShape(const QString &path) {
    QFile file(path);
    // A marker instead of an empty list keeps a file that was never written apart from one that
    // was written but is empty.
    if (!file.open(QIODevice::ReadOnly)) return {QStringLiteral("<missing>")};
    QStringList shape;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // Splitting on the newline leaves an empty piece after the last line, which must not reach
        // the JSON parser.
        if (line.trimmed().isEmpty()) continue;
        const MessagePtr message = Message::fromJsonLine(QString::fromUtf8(line));
        // A tool result is also a UserMessage, so toolCallId is looked at first. Results are
        // reduced to their id and their content is dropped, while isMeta separates text fed back
        // to the model from the real prompt.
        if (const auto *user = message->as<UserMessage>()) {
            shape << (user->toolCallId ? QStringLiteral("result:") + *user->toolCallId
                                       : (user->isMeta ? QStringLiteral("meta:") : QStringLiteral("user:")) + user->content);
        } else if (const auto *assistant = message->as<AssistantMessage>()) {
            // Text and calls share one entry, with the calls in their order in the message:
            // "Looking." plus one Grep call gives "assistant:Looking. call:Grep".
            QString text = QStringLiteral("assistant:") + assistant->content().value_or(QString());
            for (const auto &call : assistant->toolCalls().value_or(std::vector<ToolCall>())) text += QStringLiteral(" call:") + call.name;
            shape << text;
        } else {
            shape << QStringLiteral("other");
        }
    }
    return shape;
}

// Every test runs once per protocol, and googletest builds a fresh fixture for each, so counters,
// event names and the request list start empty. Within one test they add up over all runs.
class SubagentRunnerTest : public ::testing::TestWithParam<AiModelProtocol> {
protected:
    void SetUp() override {
        ASSERT_TRUE(_appData.isValid());
        // This root is global state rather than part of the fixture, so TearDown has to reset it
        // or later tests would use a folder that has been deleted.
        FileToolsSandbox::setAppDataRootForTesting(_appData.path());
        ASSERT_TRUE(server.start());
        model.id = QStringLiteral("custom:test");
        AiSubModel chat;
        chat.protocol = GetParam();
        chat.baseUrl = server.baseUrl();
        chat.model = QStringLiteral("test-model");
        chat.apiKey = QStringLiteral("test-key");
        model.children[QStringLiteral("chat")] = chat;
        endpoint = buildChatEndpoint(model, std::make_shared<DefaultMessagePacker>(true));

        auto grep = std::make_shared<ReadOnlyFake>(QStringLiteral("Grep"));
        // The closure is stored in the tool, which the registry owns. That matters because a
        // lambda coroutine reads its captures through the closure object, which must outlive the
        // call.
        grep->run = [this](Json input) -> QCoro::Task<ToolOutcome> {
            ++grepRuns;
            // The counter is raised before the callback runs, so a callback that reads grepRuns
            // sees the number of the call in progress.
            if (onGrep) onGrep();
            // The default for "q" lets tests call Grep with "{}"; the result then carries an empty
            // string instead of the lookup throwing.
            co_return ToolOutcome::fromData(Json{{"found", input.value("q", std::string())}});
        };
        registry->registerTool(grep);
        auto writer = std::make_shared<test::FakeTool>(QStringLiteral("Writer"));
        // Writer never allows itself: each call yields an ask, so it runs only if something
        // outside the tool approves.
        writer->permissions = [](const Json &) -> PermissionDecision {
            PermissionAskConfirm ask;
            ask.title = QStringLiteral("Write it");
            ask.message = QStringLiteral("changes a file");
            return ask;
        };
        writer->run = [this](Json) -> QCoro::Task<ToolOutcome> {
            ++writerRuns;
            co_return ToolOutcome::fromData(Json{{"written", true}});
        };
        registry->registerTool(writer);
    }
    // googletest calls this even when an ASSERT in SetUp has failed, so the root is reset in that
    // case too.
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    // Each call makes a new runner, but all of them share the fixture's tool registry, task
    // registry, cost accumulator and event list. Tests set gates, hooks and ask handlers on the
    // returned object before they call run().
    LocalAgentRunnerPtr runner() {
        auto r = std::make_shared<LocalAgentRunner>();
        r->openAiClient = endpoint->openAiClient;
        // The endpoint's protocol decides which client exists. The second one is copied only when
        // there is no OpenAI client, so the rest of the fixture need not know the protocol.
        if (!r->openAiClient) r->varavavavClient = endpoint->varavavavClient;
        r->packer = endpoint->packer;
        r->toolRegistry = registry;
        r->taskRegistry = tasks;
        r->userId = QStringLiteral("u1");
        r->projectId = QStringLiteral("p1");
        r->sessionId = QStringLiteral("s1");
        r->costAccumulator = cost;
        // The mode is read from the fixture at each call and not frozen when the runner is built.
        // The captured `this` also means a runner must not outlive the fixture.
        r->permissionContextProvider = [this] {
            TlPermissionContext context;
            context.mode = mode;
            return context;
        };
        r->onEvent = [this](const AgentEvent &event) { eventNames << agentEventKindName(event); };
        return r;
    }
    // The three ids must equal those set in runner(), otherwise the path points at a file no run
    // writes.
    QString sidechain(const QString &agentId) { return SessionPaths::sidechainFile(u"u1"_qs, u"p1"_qs, u"s1"_qs, agentId); }
    // The index counts requests over the whole test, not per run, and must be below the number
    // received so far.
    QString requestText(int index) const { return QString::fromUtf8(server.requests().at(index).body); }

    // Members are destroyed in reverse order, so the folder, declared first, is removed after the
    // server and the registries are gone.
    QTemporaryDir _appData;
    test::ScriptedModelServer server;
    AiModel model;
    ChatEndpointPtr endpoint;
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    TaskRegistryPtr tasks = std::make_shared<TaskRegistry>(QStringLiteral("s1"));
    std::shared_ptr<SessionCostAccumulator> cost = std::make_shared<SessionCostAccumulator>();
    PermissionMode mode = PermissionMode::defaultMode;
    QStringList eventNames;
    int grepRuns = 0;
    int writerRuns = 0;
    // Empty unless a test sets it, hence the check before Grep calls it.
    std::function<void()> onGrep;
};

TEST_P(SubagentRunnerTest, ToolCallsRunInsideTheSubAgentAndTheSidechainRecordsEachStep) {
    // Queued turns are served in order, one per request: the first request gets the Grep call, and
    // the second, which carries the tool's result, gets the closing text.
    server.enqueue(callTools({toolCall(u"c1"_qs, u"Grep"_qs, uR"({"q":"apples"})"_qs)}, u"Looking."_qs));
    server.enqueue(say(u"Found apples."_qs));
    std::vector<AgentProgress> progress;
    LocalAgentRunOptions options;
    options.onProgressUpdate = [&](const AgentProgress &p) { progress.push_back(p); };

    const AgentToolResult result =
        test::runTask(runner()->run(u"a00000001"_qs, {u"Grep"_qs}, u"find apples"_qs, u"You search."_qs, options));

    EXPECT_EQ(result.text, u"Found apples."_qs);
    EXPECT_EQ(result.toolUses, 1);
    // Each request sends the conversation again, so adding up the inputs would count the history
    // twice. Here 12 is taken once and 7 for each of the two answers, which makes 26.
    EXPECT_EQ(result.totalTokens, 12 + 7 + 7);  // the latest input, every output
    EXPECT_TRUE(result.usage.has_value());
    EXPECT_EQ(grepRuns, 1);
    // A fatal check, because front() on an empty vector is undefined.
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress.front().recentActivities.front().toolName, u"Grep"_qs);

    EXPECT_EQ(sidechainShape(sidechain(u"a00000001"_qs)),
              QStringList({u"user:find apples"_qs, u"assistant:Looking. call:Grep"_qs, u"result:c1"_qs, u"assistant:Found apples."_qs}));
    // only the allowed tool is offered, the system prompt goes with every call, and the tool's
    // result reaches the second call
    ASSERT_EQ(server.requests().size(), 2);
    EXPECT_TRUE(requestText(0).contains(u"You search."_qs));
    // The quotes in the pattern make it match a whole JSON string, so the word inside other text
    // does not count.
    EXPECT_TRUE(requestText(0).contains(u"\"Grep\""_qs));
    // Writer is registered but missing from the tool list passed to run(), so it must not be
    // offered.
    EXPECT_FALSE(requestText(0).contains(u"\"Writer\""_qs));
    EXPECT_TRUE(requestText(1).contains(u"apples"_qs));
    // A run that finishes normally reports no AgentSubagentDoneEvent through onEvent; the list
    // ends with the last assistant message.
    EXPECT_EQ(eventNames, QStringList({u"AgentSubagentMessageEvent"_qs, u"AgentSubagentToolCallEvent"_qs,
                                       u"AgentSubagentToolResultEvent"_qs, u"AgentSubagentMessageEvent"_qs}));
}

// With a cap of 0 the model is never called, so no turn is queued for the first run. The prompt is
// still written to the sidechain, and a fixed sentence stands in for the missing answer.
TEST_P(SubagentRunnerTest, TurnCapsOfZeroAndOne) {
    LocalAgentRunOptions zero;
    zero.maxTurns = 0;
    const AgentToolResult none = test::runTask(runner()->run(u"a00000002"_qs, {}, u"task"_qs, u"sys"_qs, zero));
    EXPECT_EQ(none.text, u"Subagent stopped without a final answer."_qs);
    EXPECT_EQ(none.totalTokens, 0);
    EXPECT_EQ(none.toolUses, 0);
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(sidechainShape(sidechain(u"a00000002"_qs)), QStringList({u"user:task"_qs}));

    server.enqueue(callTools({toolCall(u"c1"_qs, u"Grep"_qs, u"{}"_qs)}, u"Halfway."_qs));
    LocalAgentRunOptions one;
    one.maxTurns = 1;
    // The tools of the last permitted turn still run, although their results are never sent. The
    // text of that answer, "Halfway.", becomes the result. Passing {} as the tool list leaves Grep
    // usable.
    const AgentToolResult capped = test::runTask(runner()->run(u"a00000003"_qs, {}, u"task"_qs, u"sys"_qs, one));
    EXPECT_EQ(capped.text, u"Halfway."_qs);
    EXPECT_EQ(grepRuns, 1);
    // The zero-turn run sent nothing, so this one request belongs to the capped run.
    EXPECT_EQ(server.requests().size(), 1);
}

// Three answers are needed because two separate checks each refuse once. "first" is sent back by
// the gate, "second" passes the gate but is blocked by the hook, and "third" passes both.
TEST_P(SubagentRunnerTest, StopGateAndABlockingSubagentStopHookSendTheModelBack) {
    server.enqueue(say(u"first"_qs));
    server.enqueue(say(u"second"_qs));
    server.enqueue(say(u"third"_qs));
    auto r = runner();
    int gateCalls = 0;
    // Returned text refuses the stop and goes to the model as a meta message; nullopt lets the run
    // continue towards its end.
    r->stopGate = [&](const MessageList &) -> std::optional<QString> {
        if (++gateCalls == 1) return u"Check your work."_qs;
        return std::nullopt;
    };
    std::vector<bool> activeFlags;
    InternalHookEntry hook;
    hook.event = HookEvent::subagentStop;
    hook.name = QStringLiteral("gatekeeper");
    // The flags are captured by reference, which works because runTask returns only after the run
    // is over. The hook itself is copied into the bundle callback further down.
    hook.callback = [&activeFlags](HookInputPtr input) -> QCoro::Task<HookExecutionResult> {
        const auto *stop = dynamic_cast<const SubagentStopInput *>(input.get());
        // A failed cast records false instead of dereferencing null, and the comparison at the end
        // would then fail on the second entry.
        activeFlags.push_back(stop && stop->stopHookActive);
        HookExecutionResult result;
        result.hookName = QStringLiteral("gatekeeper");
        // The flag has just been pushed, so a size of 1 means this is the first call. From the
        // second call on the default outcome is returned, which lets the run end.
        if (activeFlags.size() == 1) {
            result.outcome = HookOutcome::blocking;
            result.error = QStringLiteral("tests are missing");
        }
        co_return result;
    };
    // These callbacks yield no executor and no configured hooks, so only the internal hook
    // supplied through hookBundleFor can act.
    r->hookDispatcher = std::make_shared<HookDispatcher>([](const HookConfig &) { return HookExecutorPtr(); },
                                                         [](const QString &) { return std::nullopt; },
                                                         [](HookEvent, const QString &) { return HookConfigList(); },
                                                         [](const HookConfigPtr &, const QString &) {});
    // Other events get an empty bundle, so the hook cannot fire on the tool or prompt events of
    // the run.
    r->hookBundleFor = [hook](HookEvent event, const QString &) {
        HookEventBundle bundle;
        if (event == HookEvent::subagentStop) bundle.internal.push_back(hook);
        return bundle;
    };

    const AgentToolResult result = test::runTask(r->run(u"a00000004"_qs, {}, u"task"_qs, u"sys"_qs));
    EXPECT_EQ(result.text, u"third"_qs);
    // The first flag is false even though the gate had already sent the model back once: only an
    // earlier block by a stop hook sets stopHookActive, not the gate.
    EXPECT_EQ(activeFlags, std::vector<bool>({false, true}));
    // The gate's text is recorded as it is, while the hook's error gets the heading "Stop hook
    // feedback:". Both are meta messages, so they are not mistaken for the user's prompt.
    EXPECT_EQ(sidechainShape(sidechain(u"a00000004"_qs)),
              QStringList({u"user:task"_qs, u"assistant:first"_qs, u"meta:Check your work."_qs, u"assistant:second"_qs,
                           u"meta:Stop hook feedback:\ntests are missing"_qs, u"assistant:third"_qs}));
}

/// Blocks the first time it runs, then lets the run finish.
class BlockOnceExecutor : public HookExecutor {
public:
    // Read by the test afterwards to prove that the hook was asked again after it had blocked.
    int runs = 0;
    // The inputs are left unnamed because the outcome depends only on how often the executor has
    // run.
    QCoro::Task<HookExecutionResult> run(HookConfigPtr, HookInputPtr, std::optional<int>, HookPromptCallback, AbortSignalPtr) override {
        HookExecutionResult result;
        result.hookName = QStringLiteral("command:check");
        if (++runs == 1) {
            result.outcome = HookOutcome::blocking;
            result.error = QStringLiteral("not yet");
        }
        co_return result;
    }
};

// Here the conversation supplies an empty bundle for each event, so the block can come only from
// sessionHooksFor. This guards against skipping the stop step whenever the bundle is empty.
TEST_P(SubagentRunnerTest, TheSubAgentsOwnStopHooksRunWithoutAnyConversationHooks) {
    server.enqueue(say(u"first"_qs));
    server.enqueue(say(u"second"_qs));
    auto executor = std::make_shared<BlockOnceExecutor>();
    auto r = runner();
    // Whatever the config, the same fake executor is returned, so the command "check" is never
    // launched as a process.
    r->hookDispatcher = std::make_shared<HookDispatcher>([executor](const HookConfig &) -> HookExecutorPtr { return executor; },
                                                         [](const QString &) { return std::nullopt; },
                                                         [](HookEvent, const QString &) { return HookConfigList(); },
                                                         [](const HookConfigPtr &, const QString &) {});
    r->hookBundleFor = [](HookEvent, const QString &) { return HookEventBundle(); };
    auto own = std::make_shared<CommandHookConfig>();
    own->command = u"check"_qs;
    // The hook is handed out only for the stop event and this one agent id, which must match the
    // first argument of run().
    r->sessionHooksFor = [own](HookEvent event, const QString &id) {
        return event == HookEvent::subagentStop && id == u"a00000012"_qs ? HookConfigList{own} : HookConfigList();
    };
    const AgentToolResult result = test::runTask(r->run(u"a00000012"_qs, {}, u"task"_qs, u"sys"_qs));
    EXPECT_EQ(result.text, u"second"_qs);
    // One run blocks after "first", the other lets "second" through.
    EXPECT_EQ(executor->runs, 2);
}

// Both passes share the server and the counters, and each queues its own two turns. The agent ids
// differ so that each run writes its own sidechain.
TEST_P(SubagentRunnerTest, AFailedSecondCallGivesThePartialResultOnlyWhenAllowed) {
    for (bool partial : {true, false}) {
        SCOPED_TRACE(partial);
        server.enqueue(callTools({toolCall(u"c1"_qs, u"Grep"_qs, u"{}"_qs)}, u"Got halfway."_qs));
        ScriptedTurn broken;
        // The first call succeeds and its tool runs, so by the time of the error there is text and
        // a tool count to hand back.
        broken.httpStatus = 400;
        broken.errorBody = R"({"error":{"message":"bad request"}})";
        server.enqueue(broken);
        auto r = runner();
        r->partialResultOnError = partial;
        if (partial) {
            const AgentToolResult result = test::runTask(r->run(u"a00000005"_qs, {}, u"task"_qs, u"sys"_qs));
            EXPECT_EQ(result.text, u"Got halfway."_qs);
            // The partial result keeps the tool count along with the last text.
            EXPECT_EQ(result.toolUses, 1);
        } else {
            // Without partialResultOnError the failure reaches the caller. The type of the
            // exception is deliberately left open here.
            EXPECT_ANY_THROW(test::runTask(r->run(u"a00000006"_qs, {}, u"task"_qs, u"sys"_qs)));
        }
    }
}

// The task is registered under the same id that is later passed to run(), so the run has an entry
// in the task registry.
TEST_P(SubagentRunnerTest, AnAbortStopsBeforeTheNextCallAndEndsWithTheDoneEvent) {
    auto task = newLocalAgentTaskState(u"general-purpose"_qs, u"d"_qs, false, u"/o"_qs, u"task"_qs, u"a00000007"_qs);
    registerAsyncAgent(tasks, task);
    server.enqueue(callTools({toolCall(u"c1"_qs, u"Grep"_qs, u"{}"_qs), toolCall(u"c2"_qs, u"Grep"_qs, u"{}"_qs),
                              toolCall(u"c3"_qs, u"Grep"_qs, u"{}"_qs)}));
    bool aborted = false;
    onGrep = [&] {
        // Setting the flag inside the second call shows that a running tool is not cut off: c2
        // finishes and is recorded, and c3 never starts.
        if (grepRuns == 2) aborted = true;  // while the second call runs
    };
    LocalAgentRunOptions options;
    // A function rather than a value, so the runner can ask again between calls and see the
    // change.
    options.isAborted = [&] { return aborted; };
    // An abort surfaces as an exception and not as a partial result. c3 therefore gets no result
    // line in the sidechain, unlike the calls left over after a hook's stop.
    EXPECT_THROW(test::runTask(runner()->run(u"a00000007"_qs, {}, u"task"_qs, u"sys"_qs, options)), SubagentAbortedException);
    EXPECT_EQ(grepRuns, 2);
    EXPECT_EQ(sidechainShape(sidechain(u"a00000007"_qs)),
              QStringList({u"user:task"_qs, u"assistant: call:Grep call:Grep call:Grep"_qs, u"result:c1"_qs, u"result:c2"_qs}));
    EXPECT_EQ(eventNames.last(), u"AgentSubagentDoneEvent"_qs);
}

TEST_P(SubagentRunnerTest, MovingToTheBackgroundDuringAModelCallDetaches) {
    ScriptedTurn slow = say(u"late"_qs);
    // The answer takes at least 400 ms and the signal comes after 50 ms, so the signal is sure to
    // arrive while the model call is pending.
    slow.eventDelayMs = 400;
    server.enqueue(slow);
    auto signal = std::make_shared<OneShotSignal>();
    // The timer fires from the event loop that runTask keeps turning. The lambda holds a reference
    // to the signal, so the timer's context object cannot vanish before it fires.
    QTimer::singleShot(50, signal.get(), [signal] { signal->complete(); });
    LocalAgentRunOptions options;
    options.backgroundSignal = signal;
    LocalAgentRunnerPtr r = runner();
    // A weak pointer watches the runner without keeping it alive, so it expires exactly when the
    // last owner lets go.
    const std::weak_ptr<LocalAgentRunner> held = r;
    EXPECT_THROW(test::runTask(r->run(u"a00000008"_qs, {}, u"task"_qs, u"sys"_qs, options)), SubagentDetachedException);
    // Detaching is not an end: the done event that an abort reports must be absent here.
    EXPECT_FALSE(eventNames.contains(u"AgentSubagentDoneEvent"_qs));
    // The abandoned call keeps its runner alive until it ends on its own.
    r.reset();
    // Waiting also protects the fixture, because the runner's callbacks hold `this` and must not
    // be called after the test object is gone. The 30 seconds are only an upper limit.
    EXPECT_TRUE(test::spinUntil([&] { return held.expired(); }, 30000)) << "the abandoned call never ended";
}

TEST_P(SubagentRunnerTest, AsksAreRefusedOrForwardedToTheParentsHandler) {
    server.enqueue(callTools({toolCall(u"c1"_qs, u"Writer"_qs, u"{}"_qs)}));
    server.enqueue(say(u"done"_qs));
    // No askHandlerProvider is set, so there is nobody to ask. The call is refused, the refusal
    // goes to the model as the tool's result, and the run carries on to "done".
    test::runTask(runner()->run(u"a00000009"_qs, {}, u"task"_qs, u"sys"_qs));
    EXPECT_EQ(writerRuns, 0);
    EXPECT_TRUE(requestText(1).contains(u"PermissionRequired"_qs));
    EXPECT_TRUE(requestText(1).contains(u"A subagent cannot prompt for approval"_qs));

    server.enqueue(callTools({toolCall(u"c2"_qs, u"Writer"_qs, u"{}"_qs)}));
    server.enqueue(say(u"done"_qs));
    auto r = runner();
    QStringList asked;
    // The provider returns the handler, and the handler answers the ask; true means approved. The
    // list is captured by reference through both lambdas and outlives the run.
    r->askHandlerProvider = [&asked]() -> SubagentAskHandler {
        return [&asked](QString tool, QString, PermissionAskConfirm ask, std::optional<PermissionExplanation>,
                        std::optional<QString>) -> QCoro::Task<bool> {
            asked << tool + u':' + ask.title;
            co_return true;
        };
    };
    test::runTask(r->run(u"a00000010"_qs, {}, u"task"_qs, u"sys"_qs));
    EXPECT_EQ(asked, QStringList({u"Writer:Write it"_qs}));
    // The refused run left the counter at 0, so this one run of Writer comes from the approved
    // call.
    EXPECT_EQ(writerRuns, 1);
}

// A PreToolUse hook that stops the run ends the sub-agent as it ends the main agent's turn: the
// rest of the answer's calls are answered with the stop and the model is not called again.
TEST_P(SubagentRunnerTest, APreToolUseHookThatStopsEndsTheRunAsItEndsTheMainTurn) {
    server.enqueue(callTools({toolCall(u"c1"_qs, u"Grep"_qs, u"{}"_qs), toolCall(u"c2"_qs, u"Grep"_qs, u"{}"_qs)}, u"Searching."_qs));
    // Queued although it should stay unused: if the runner did call again, it would get a normal
    // answer and the request count below would show the mistake.
    server.enqueue(say(u"never asked"_qs));
    auto r = runner();
    InternalHookEntry hook;
    hook.event = HookEvent::preToolUse;
    hook.name = QStringLiteral("brake");
    hook.callback = [](HookInputPtr) -> QCoro::Task<HookExecutionResult> {
        HookExecutionResult result;
        result.hookName = QStringLiteral("brake");
        // The outcome is left at its default, so the hook does not block the call it sees. It only
        // asks the run to end afterwards, which is why c1 still executes.
        result.preventContinuation = true;
        result.stopReason = QStringLiteral("enough");
        co_return result;
    };
    r->hookDispatcher = std::make_shared<HookDispatcher>([](const HookConfig &) { return HookExecutorPtr(); },
                                                         [](const QString &) { return std::nullopt; },
                                                         [](HookEvent, const QString &) { return HookConfigList(); },
                                                         [](const HookConfigPtr &, const QString &) {});
    r->hookBundleFor = [hook](HookEvent event, const QString &) {
        HookEventBundle bundle;
        if (event == HookEvent::preToolUse) bundle.internal.push_back(hook);
        return bundle;
    };
    const AgentToolResult result = test::runTask(r->run(u"a00000013"_qs, {}, u"task"_qs, u"sys"_qs));
    // No closing answer exists, so the text of the last assistant message is used.
    EXPECT_EQ(result.text, u"Searching."_qs);
    EXPECT_EQ(server.requests().size(), 1) << "the model is not called after the stop";
    EXPECT_EQ(grepRuns, 1) << "the call the hook saw still runs; the next one is stopped";
    // c2 has a result line although Grep ran once: a call that is skipped by the stop is still
    // answered, so the recorded history has no open calls.
    EXPECT_EQ(sidechainShape(sidechain(u"a00000013"_qs)),
              QStringList({u"user:task"_qs, u"assistant:Searching. call:Grep call:Grep"_qs, u"result:c1"_qs, u"result:c2"_qs}));
}

TEST_P(SubagentRunnerTest, AForkStartsFromTheCleanedParentHistoryWithItsExactSchemasAndCannotFork) {
    MessageList parent;
    parent.push_back(std::make_shared<UserMessage>(u"parent question"_qs));
    ToolUseBlock open{u"x1"_qs, u"Grep"_qs};
    // The parent's last message holds a call, x1, that has no result yet. Model APIs reject such a
    // history, so the whole message must go, including its text "dangling".
    parent.push_back(std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{u"dangling"_qs}, open}));
    // The fixture registers only Grep and Writer, so the reply to this Agent call comes from the
    // runner's fork rule and not from a tool.
    server.enqueue(callTools({toolCall(u"c1"_qs, u"Agent"_qs, uR"({"prompt":"x"})"_qs)}));
    server.enqueue(say(u"forked answer"_qs));
    auto r = runner();
    r->isForkChild = true;
    LocalAgentRunOptions options;
    options.forkContextMessages = parent;
    options.forkedPromptMessages = MessageList{std::make_shared<UserMessage>(u"<fork-boilerplate>do it"_qs)};
    // The schemas are sent as given instead of being built from the registry. That is why Writer
    // is absent from the request even though the tool list is empty.
    options.exactToolSchemas = std::vector<Json>{registry->lookup(u"Grep"_qs)->toOpenAiSchema(), Json{{"type", "function"}}};
    // The prompt argument is empty because the fork's instructions travel in forkedPromptMessages,
    // after the parent's history.
    const AgentToolResult result = test::runTask(r->run(u"a00000011"_qs, {}, QString(), u"parent system"_qs, options));
    EXPECT_EQ(result.text, u"forked answer"_qs);
    EXPECT_TRUE(requestText(0).contains(u"parent question"_qs));
    EXPECT_FALSE(requestText(0).contains(u"dangling"_qs));
    EXPECT_FALSE(requestText(0).contains(u"\"Writer\""_qs));
    // The refusal is an ordinary tool result, so the fork goes on and can still answer.
    EXPECT_TRUE(requestText(1).contains(u"Fork is not available inside a forked worker."_qs));
    // the prompt line comes first even when it is empty
    EXPECT_EQ(sidechainShape(sidechain(u"a00000011"_qs)).first(), u"user:"_qs);
}

// The last argument names the two variants, giving test names that end in /OpenAi or /Messages.
// googletest allows only letters, digits and underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(BothProtocols, SubagentRunnerTest,
                         ::testing::Values(AiModelProtocol::openaiCompat, AiModelProtocol::varavavav),
                         [](const auto &info) { return info.param == AiModelProtocol::openaiCompat ? "OpenAi" : "Messages"; });

TEST(SubagentRunnerPieces, ArgumentsUsageAndIncompleteToolCalls) {
    // Whatever is not a JSON object, be it no text, an array or a number, becomes an empty object,
    // so tools can look up keys without checking the type first.
    EXPECT_EQ(LocalAgentRunner::parseArgsSafe(QString()), Json::object());
    EXPECT_EQ(LocalAgentRunner::parseArgsSafe(u"[1,2]"_qs), Json::object());
    EXPECT_EQ(LocalAgentRunner::parseArgsSafe(u"42"_qs), Json::object());
    EXPECT_EQ(LocalAgentRunner::parseArgsSafe(u"{\"a\":1}"_qs), (Json{{"a", 1}}));

    ProgressTracker tracker;
    // The two usage records use the key names of the two protocols. The later input replaces the
    // earlier one and includes cached tokens, 40 + 10 + 2 = 52, while outputs add up, 5 + 3 = 8.
    tracker.recordUsage(Json{{"prompt_tokens", 100}, {"completion_tokens", 5}});
    tracker.recordUsage(Json{{"input_tokens", 40}, {"cache_read_input_tokens", 10}, {"cache_creation_input_tokens", 2}, {"output_tokens", 3}});
    EXPECT_EQ(tracker.latestInputTokens, 52);
    EXPECT_EQ(tracker.outputTokens, 8);
    // Seven calls named "0" to "6" go in and only the latest five are kept, so the oldest one left
    // is "2".
    for (int i = 0; i < 7; ++i) tracker.recordToolCall(QString::number(i), Json::object());
    const AgentProgress snapshot = tracker.snapshot();
    // Recorded after the snapshot was taken, to show that the snapshot is a copy and does not
    // change with the tracker.
    tracker.recordToolCall(u"later"_qs, Json::object());
    EXPECT_EQ(snapshot.recentActivities.size(), 5);
    EXPECT_EQ(snapshot.recentActivities.front().toolName, u"2"_qs);

    // an assistant message whose two calls got one result is dropped whole; the result stays
    ToolUseBlock a{u"t1"_qs, u"Grep"_qs};
    ToolUseBlock b{u"t2"_qs, u"Grep"_qs};
    auto answered = std::make_shared<UserMessage>(u"r1"_qs);
    // This id is what turns a plain user message into the result of call t1; t2 stays unanswered.
    answered->toolCallId = u"t1"_qs;
    const MessageList history{std::make_shared<UserMessage>(u"q"_qs),
                              std::make_shared<AssistantMessage>(std::vector<ContentBlock>{a, b}), answered};
    const MessageList kept = LocalAgentRunner::filterIncompleteToolCalls(history);
    ASSERT_EQ(kept.size(), 2u);
    // Pointers are compared, so the message must be passed through as the same object and not as a
    // copy.
    EXPECT_EQ(kept.back(), answered);
}

}  // namespace

}  // namespace TL_UNITY_ID
