// The Agent tool and the task tools over loopback: a parent turn whose model calls Agent runs a
// sub-agent against the same scripted server and gets its answer back; a background sub-agent
// ends with a task notification; TaskStop, TaskOutput and SendMessage work on its task.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "../../support/coro_test.h"
#include "../../support/fake_tool.h"
#include "../../support/scripted_model_server.h"
#include "../../support/test_helpers.h"
#include "services/api/cc_message_packer.h"
#include "feature_flags.h"
#include "query/ai_service.h"
#include "services/agent_memory/agent_memory.h"
#include "services/agents/fork_subagent.h"
#include "services/api/chat_endpoint.h"
#include "services/state/session_cost_accumulator.h"
#include "services/sync/session_store/session_paths.h"
#include "tasks/local_agent/local_agent_task.h"
#include "utils/task_notification_sink.h"
#include "tools/agent_tool/agent_name_registry.h"
#include "tools/agent_tool/agent_tool.h"
#include "tools/agent_tool/task_tools.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::ScriptedToolCall;
using test::ScriptedTurn;

namespace {

// One reply sent as a single text chunk. Tests pass a delayMs of 200 or 500 when the run must
// still be going while they cancel, poll or stop it; with the default 0 it gets no delay.
ScriptedTurn answer(const QString &text, int delayMs = 0) {
    ScriptedTurn turn;
    turn.textChunks = {text};
    turn.eventDelayMs = delayMs;
    return turn;
}

// One reply holding a single tool call and no text. The arguments are serialised to JSON and sent
// as one piece, so argument streaming in fragments is not exercised here.
ScriptedTurn calling(const QString &id, const QString &name, const Json &arguments) {
    ScriptedTurn turn;
    turn.toolCalls = {ScriptedToolCall{id, name, {QString::fromStdString(arguments.dump())}}};
    return turn;
}

// A scripted tool that reports itself read-only. It stands for both the sub-agent's Grep and the
// MCP lookup; what a call does comes from the run callback set on the instance.
class SearchFake : public test::FakeTool {
public:
    using FakeTool::FakeTool;
    bool isReadOnlyTool() const override { return true; }
};

// The fixture keeps two tool registries: parentTools holds Agent and the task tools, childTools
// holds what a sub-agent may use. Parent and sub-agent share one scripted server, so replies must
// be enqueued in the order in which the two will ask for them. The test parameter picks the wire
// protocol.
class AgentToolTest : public ::testing::TestWithParam<AiModelProtocol> {
protected:
    // The order matters: the app data root moves to the temporary folder before anything writes a
    // file, and the server starts before its base URL is copied into the model, from which the
    // endpoint is then built.
    void SetUp() override {
        ASSERT_TRUE(_appData.isValid());
        FileToolsSandbox::setAppDataRootForTesting(_appData.path());
        ASSERT_TRUE(server.start());
        model.id = QStringLiteral("custom:test");
        model.displayName = QStringLiteral("Test model");
        AiSubModel chat;
        chat.protocol = GetParam();
        chat.baseUrl = server.baseUrl();
        chat.model = QStringLiteral("test-model");
        chat.apiKey = QStringLiteral("test-key");
        model.children[QStringLiteral("chat")] = chat;
        endpoint = buildChatEndpoint(model, std::make_shared<DefaultMessagePacker>(true));
        installTaskNotificationSink([this](const std::optional<QString> &session, const QString &text) {
            notifications << session.value_or(QStringLiteral("<none>")) + u'|' + text;
        });

        // Grep goes into childTools only, so a Grep call that succeeds must have been made by a
        // sub-agent and not by the parent.
        auto grep = std::make_shared<SearchFake>(QStringLiteral("Grep"));
        grep->run = [](Json) -> QCoro::Task<ToolOutcome> { co_return ToolOutcome::fromData(Json{{"hits", 3}}); };
        childTools->registerTool(grep);

        AgentToolDeps deps;
        // The registry is rebuilt on each call, which lets a test push to extraAgents after SetUp
        // and still have its agent found at the next dispatch.
        deps.subagents = [this] {
            std::vector<SubagentDefinitionPtr> all = buildDefaultSubagentRegistry().all();
            all.insert(all.end(), extraAgents.begin(), extraAgents.end());
            return SubagentRegistry(all);
        };
        deps.tasks = tasks;
        // Each call builds a new runner. The second client is set only when the endpoint has no
        // OpenAI client, so the runner follows the protocol under test.
        deps.runnerFactory = [this] {
            auto runner = std::make_shared<LocalAgentRunner>();
            runner->openAiClient = endpoint->openAiClient;
            if (!runner->openAiClient) runner->varavavavClient = endpoint->varavavavClient;
            runner->packer = endpoint->packer;
            runner->toolRegistry = childTools;
            // The runner writes to the same task registry that the task tools read. With separate
            // registries, TaskOutput and TaskStop would not find the launched agent.
            runner->taskRegistry = tasks;
            // These three ids decide where the transcript is stored. They must match the ones in
            // sidechain() and in the direct readSidechainMessages calls, or the tests would look
            // in another folder.
            runner->userId = QStringLiteral("u1");
            runner->projectId = QStringLiteral("p1");
            runner->sessionId = QStringLiteral("s1");
            runner->costAccumulator = cost;
            runner->permissionContextProvider = [] { return TlPermissionContext(); };
            return runner;
        };
        deps.userId = [] { return QStringLiteral("u1"); };
        deps.conversationId = [] { return QStringLiteral("s1"); };
        // Returns the member as it is at the time of the call, so a test could change permissions
        // after SetUp and have the change count.
        deps.permissionContext = [this] { return permissions; };
        deps.names = names;
        // Stands in for real MCP connections: it records the requested specs, hands out mcpTool,
        // and counts cleanups. Comparing mcpSpecs.size() with mcpCleanups shows whether each
        // connect was followed by a close.
        deps.connectMcpServers = [this](std::vector<AgentMcpServerSpec> specs) -> QCoro::Task<AgentMcpConnections> {
            mcpSpecs.push_back(specs);
            AgentMcpConnections connections;
            connections.tools = {mcpTool};
            connections.cleanup = [this]() -> QCoro::Task<void> {
                ++mcpCleanups;
                co_return;
            };
            co_return connections;
        };
        // The tool is kept in a member as well as in the registry because bindTurn is called on
        // the instance itself, and the dispatched tool has to be that same instance.
        agentTool = std::make_shared<AgentTool>(deps);
        parentTools->registerTool(agentTool);
        auto getter = [this] { return tasks; };
        parentTools->registerTool(std::make_shared<TaskOutputTool>(getter, [] { return QStringLiteral("u1"); }));
        parentTools->registerTool(std::make_shared<TaskStopTool>(getter));
        // SendMessage shares the name registry with the Agent tool; that is how a name given at
        // launch, such as "slowpoke", can later be used as an address.
        parentTools->registerTool(std::make_shared<SendMessageTool>(getter, names));
    }
    // The sink lambda captures this, so it has to be removed before the fixture is destroyed. The
    // feature flags and the app data root are global too and would otherwise carry over into the
    // next test.
    void TearDown() override {
        installTaskNotificationSink(nullptr);
        resetFeatureFlagsForTesting();
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }

    // Waits for the tool's result and returns its data. A foreground Agent call has finished its
    // run by then; a background one has only been launched, so the caller must wait for a
    // notification. The fixed id toolu_1 reappears in that notification.
    Json dispatch(const QString &tool, const Json &input) {
        DispatchOptions options;
        options.toolUseId = QStringLiteral("toolu_1");
        return test::runTask(parentTools->dispatch(QString::fromStdString(input.dump()), tool, options)).data;
    }
    // The cast gives null when the task is not a local agent. Tests look the task up again after
    // each step instead of keeping an earlier pointer, so they see the current state.
    std::shared_ptr<const LocalAgentTaskState> agentTask(const QString &id) const {
        return std::dynamic_pointer_cast<const LocalAgentTaskState>(tasks->get(id));
    }
    QString sidechain(const QString &agentId) { return SessionPaths::sidechainFile(u"u1"_qs, u"p1"_qs, u"s1"_qs, agentId); }

    QTemporaryDir _appData;
    test::ScriptedModelServer server;
    AiModel model;
    ChatEndpointPtr endpoint;
    std::shared_ptr<ToolRegistry> parentTools = std::make_shared<ToolRegistry>();
    std::shared_ptr<ToolRegistry> childTools = std::make_shared<ToolRegistry>();
    TaskRegistryPtr tasks = std::make_shared<TaskRegistry>(QStringLiteral("s1"));
    std::shared_ptr<AgentNameRegistry> names = std::make_shared<AgentNameRegistry>();
    std::shared_ptr<SessionCostAccumulator> cost = std::make_shared<SessionCostAccumulator>();
    std::shared_ptr<AgentTool> agentTool;
    TlPermissionContext permissions;
    QStringList notifications;
    std::vector<SubagentDefinitionPtr> extraAgents;
    // Not registered in childTools: a sub-agent can reach this tool only through the connections
    // returned by connectMcpServers.
    std::shared_ptr<SearchFake> mcpTool = std::make_shared<SearchFake>(QStringLiteral("mcp__docs__lookup"));
    std::vector<std::vector<AgentMcpServerSpec>> mcpSpecs;
    int mcpCleanups = 0;
};

TEST_P(AgentToolTest, AParentTurnThatCallsAgentGetsTheSubAgentsAnswerAndItsSidechain) {
    // Four replies for four requests: the parent's Agent call, the sub-agent's Grep call, the
    // sub-agent's answer, the parent's closing text. Request 0 is therefore the parent's and
    // request 1 the sub-agent's first, which the check of childRequest relies on.
    server.enqueue(calling(u"call_agent"_qs, u"Agent"_qs,
                           Json{{"description", "Count hits"}, {"prompt", "How many hits?"}, {"subagent_type", "general-purpose"}}));
    server.enqueue(calling(u"c_grep"_qs, u"Grep"_qs, Json::object()));  // the sub-agent searches
    server.enqueue(answer(u"There are 3 hits."_qs));                       // and answers
    server.enqueue(answer(u"The helper found 3 hits."_qs));                // the parent's last word

    // The service gets the same endpoint, ids and cost accumulator as the sub-agent's runner, so
    // both sides work within one session.
    AiServiceConfig config;
    config.currentEndpoint = [this] { return endpoint; };
    config.toolRegistry = parentTools;
    config.sessionIdProvider = [] { return QStringLiteral("s1"); };
    config.userIdProvider = [] { return QStringLiteral("u1"); };
    config.projectIdProvider = [] { return QStringLiteral("p1"); };
    config.costAccumulator = cost;
    AiService service(config);
    auto messages = std::make_shared<MessageList>();
    messages->push_back(std::make_shared<UserMessage>(u"count the hits"_qs));
    QStringList events;
    const QString reply = test::runTask(service.sendMessage(std::make_shared<TurnCancelToken>(), messages,
                                                            [&](const AgentEvent &e) { events << agentEventKindName(e); }, true));
    EXPECT_EQ(reply, u"The helper found 3 hits."_qs);

    // A tool result is stored as a user message that carries the id of the call it answers, so the
    // search goes by toolCallId and not by position.
    const UserMessage *result = nullptr;
    for (const MessagePtr &message : *messages)
        if (const auto *user = message->as<UserMessage>(); user && user->toolCallId == u"call_agent"_qs) result = user;
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->content.contains(u"There are 3 hits."_qs)) << result->content.toStdString();
    // Besides the answer, the result tells the parent how to continue with this agent later.
    EXPECT_TRUE(result->content.contains(u"use SendMessage with to:"_qs));
    // the sub-agent's events reached the parent turn's sink through the binding
    EXPECT_TRUE(events.contains(u"AgentSubagentStartEvent"_qs));
    EXPECT_TRUE(events.contains(u"AgentSubagentToolCallEvent"_qs));
    EXPECT_TRUE(events.contains(u"AgentSubagentDoneEvent"_qs));

    ASSERT_EQ(tasks->snapshot().size(), 1u);
    const auto task = agentTask(tasks->snapshot().front()->id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, TaskStatus::Completed);
    // The id comes from the parent model's own call here, not from the dispatch helper, which
    // shows that the turn passes it on to the task.
    EXPECT_EQ(task->toolUseId, u"call_agent"_qs);
    EXPECT_TRUE(notifications.isEmpty());  // a foreground result goes straight back
    EXPECT_TRUE(QFileInfo::exists(sidechain(task->id)));
    // The output file is a link to the sidechain, not a second copy, so whoever reads the output
    // file reads the transcript itself.
    EXPECT_EQ(QFileInfo(task->outputFile).symLinkTarget(), QFileInfo(sidechain(task->id)).absoluteFilePath());
    // the sub-agent got its own system prompt and only its filtered tools
    const QString childRequest = QString::fromUtf8(server.requests().at(1).body);
    EXPECT_TRUE(childRequest.contains(u"You are an agent for the app's AI copilot."_qs));
    // The quotes make this match a tool name in the JSON. childTools has no TaskStop, so a hit
    // would mean that the parent's tools had reached the sub-agent.
    EXPECT_FALSE(childRequest.contains(u"\"TaskStop\""_qs));
}

TEST_P(AgentToolTest, ABackgroundRunNotifiesItsConversationAndCanBeReadBack) {
    // The ampersand here and the angle brackets in the description are deliberate: the
    // notification must escape them, while TaskOutput must return the answer unescaped.
    server.enqueue(answer(u"Background work & done."_qs));
    const Json launched = dispatch(u"Agent"_qs, Json{{"description", "Tidy <notes>"}, {"prompt", "tidy"}, {"run_in_background", true}});
    ASSERT_TRUE(envelopeOk(launched)) << launched.dump();
    const Json data = launched["data"];
    EXPECT_EQ(data["status"], "async_launched");
    const QString id = data["agentId"].get<QString>();
    EXPECT_TRUE(isValidTaskId(id));
    EXPECT_FALSE(data["canReadOutputFile"].get<bool>());  // the child has neither Read nor Bash
    // The run goes on after the launch has returned, so the test waits for the notice before it
    // reads the final state.
    ASSERT_TRUE(test::spinUntil([&] { return !notifications.isEmpty(); }));

    const auto task = agentTask(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, TaskStatus::Completed);
    EXPECT_TRUE(task->notified);
    // The whole text is compared, spacing included. Token total and duration are taken from the
    // task's result because they can differ from run to run; the tool count is 0 since the script
    // holds only a text reply.
    const QString expected = QStringLiteral("s1|<task-notification>\n  <task-id>") + id +
                             QStringLiteral("</task-id>\n  <task-type>local_agent</task-type>\n  <tool-use-id>toolu_1</tool-use-id>\n"
                                            "  <output-file>") +
                             task->outputFile +
                             QStringLiteral("</output-file>\n  <status>completed</status>\n"
                                            "  <summary>Agent &quot;Tidy &lt;notes&gt;&quot; completed</summary>\n"
                                            "  <result>Background work &amp; done.</result>\n  <usage><total_tokens>") +
                             QString::number(task->result->totalTokens) + QStringLiteral("</total_tokens><tool_uses>0</tool_uses><duration_ms>") +
                             QString::number(task->result->durationMs) + QStringLiteral("</duration_ms></usage>\n</task-notification>");
    EXPECT_EQ(notifications.first(), expected);

    const Json output = dispatch(u"TaskOutput"_qs, Json{{"task_id", id}});
    EXPECT_EQ(output["data"]["retrieval_status"], "success");
    EXPECT_EQ(output["data"]["task"]["result"], "Background work & done.");

    // once the task is forgotten the answer comes from its output file (the sidechain)
    tasks->evictTask(id);
    // The id is all that is left to go by. The expected value is the bare answer, so the
    // transcript's records must be parsed and not returned raw.
    const Json fromDisk = dispatch(u"TaskOutput"_qs, Json{{"task_id", id}});
    EXPECT_EQ(fromDisk["data"]["task"]["result"], "Background work & done.");
}

TEST_P(AgentToolTest, TaskStopKillsARunningBackgroundAgentAndSendMessageQueuesForIt) {
    // The delay keeps the agent running while the message is queued, the output polled and the
    // task stopped. With an immediate reply it could finish first, and the message would resume it
    // instead of waiting in the queue.
    server.enqueue(answer(u"too late"_qs, 500));
    const Json launched =
        dispatch(u"Agent"_qs, Json{{"description", "Slow"}, {"prompt", "wait"}, {"run_in_background", true}, {"name", "slowpoke"}});
    const QString id = launched["data"]["agentId"].get<QString>();

    const Json queued = dispatch(u"SendMessage"_qs, Json{{"to", "slowpoke"}, {"message", "hurry"}});
    EXPECT_EQ(queued["data"]["success"], true);
    EXPECT_EQ(queued["data"]["agentId"], id.toStdString());
    // The agent is still running, so the message waits in pendingMessages and no second run
    // starts.
    EXPECT_EQ(agentTask(id)->pendingMessages, QStringList({u"hurry"_qs}));

    // With block set to false the call does not wait for the agent; a task that is still running
    // is reported as "timeout".
    const Json listed = dispatch(u"TaskOutput"_qs, Json{{"task_id", id}, {"block", false}});
    EXPECT_EQ(listed["data"]["retrieval_status"], "timeout");

    const Json stopped = dispatch(u"TaskStop"_qs, Json{{"task_id", id}});
    EXPECT_EQ(stopped["data"]["success"], true);
    EXPECT_EQ(stopped["data"]["task_type"], "local_agent");
    EXPECT_EQ(agentTask(id)->status, TaskStatus::Killed);
    // The status is already Killed when TaskStop returns, but the notice may come later, so it is
    // waited for separately.
    ASSERT_TRUE(test::spinUntil([&] { return !notifications.isEmpty(); }));
    EXPECT_TRUE(notifications.first().contains(u"<status>killed</status>"_qs));
    EXPECT_TRUE(notifications.first().contains(u"Agent &quot;Slow&quot; was stopped"_qs));

    // Stopping twice is an error that names the state reached, and it differs from the "not_found"
    // given for an id that no task has.
    const Json again = dispatch(u"TaskStop"_qs, Json{{"task_id", id}});
    EXPECT_EQ(again["data"]["error"], "notRunning");
    EXPECT_EQ(again["data"]["message"].get<QString>(), u"Task "_qs + id + u" is not running (status=killed)"_qs);
    EXPECT_EQ(dispatch(u"TaskStop"_qs, Json{{"task_id", "a99999999"}})["data"]["error"], "not_found");
}

TEST_P(AgentToolTest, AgentIdsFromDataAreCheckedBeforeTheyNameAFile) {
    // a file outside the tasks folder that a crafted id would reach
    QDir(_appData.path()).mkpath(QStringLiteral("user_u1"));
    // The content is a well-formed assistant record, so if the id "../secret" were followed,
    // "leaked" would come back as an answer. A file that could not be parsed would make this check
    // pass for the wrong reason.
    QFile secret(_appData.path() + QStringLiteral("/user_u1/secret.out"));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write(R"({"type":"assistant","uuid":"x","timestamp":"2026-01-01T00:00:00Z","content_blocks":[{"type":"text","text":"leaked"}]})");
    secret.close();
    const Json read = dispatch(u"TaskOutput"_qs, Json{{"task_id", "../secret"}});
    EXPECT_EQ(read["data"]["retrieval_status"], "not_ready");

    EXPECT_THROW(readSidechainMessages(u"../../s1"_qs, u"u1"_qs, u"p1"_qs, u"s1"_qs), ArgumentError);
    // This id begins like a real one, so checking only its start would not be enough; the
    // separator further in must be refused too. A well-formed id without a file is no error and
    // gives an empty list.
    EXPECT_THROW(readSidechainMessages(u"a1234/../x"_qs, u"u1"_qs, u"p1"_qs, u"s1"_qs), ArgumentError);
    EXPECT_TRUE(readSidechainMessages(u"a12345678"_qs, u"u1"_qs, u"p1"_qs, u"s1"_qs).empty());
}

TEST_P(AgentToolTest, AFinishedAgentResumesFromItsSidechainUnderTheSameId) {
    server.enqueue(answer(u"first answer"_qs));
    const Json launched = dispatch(u"Agent"_qs, Json{{"description", "Helper"}, {"prompt", "start"}, {"run_in_background", true}});
    const QString id = launched["data"]["agentId"].get<QString>();
    ASSERT_TRUE(test::spinUntil([&] { return notifications.size() == 1; }));

    // The second reply has to be queued before SendMessage, because the resumed run sends its
    // request without further action by the test.
    server.enqueue(answer(u"second answer"_qs));
    // Addressed by id, since no name was given at launch. The agent has finished, so the message
    // starts a new run in place of joining a queue.
    const Json resumed = dispatch(u"SendMessage"_qs, Json{{"to", id}, {"message", "and then?"}});
    EXPECT_EQ(resumed["data"]["resumed"], true);
    ASSERT_TRUE(test::spinUntil([&] { return notifications.size() == 2; }));
    EXPECT_TRUE(notifications.last().contains(u"<result>second answer</result>"_qs));
    // Still one task: the resumed run takes over the old entry, whose prompt is now the new
    // message.
    ASSERT_EQ(tasks->snapshot().size(), 1u);
    EXPECT_EQ(agentTask(id)->prompt, u"and then?"_qs);
    // the resumed call carried the earlier exchange
    const QString request = QString::fromUtf8(server.requests().last().body);
    EXPECT_TRUE(request.contains(u"first answer"_qs));
    EXPECT_TRUE(request.contains(u"and then?"_qs));
}

TEST_P(AgentToolTest, AnAgentWithAMemoryIsToldItsFolderAndItsIndex) {
    auto reviewer = std::make_shared<SubagentDefinition>();
    reviewer->agentType = u"reviewer"_qs;
    reviewer->whenToUse = u"Reviews changes"_qs;
    reviewer->getSystemPrompt = [] { return u"You review changes."_qs; };
    reviewer->memory = AgentMemoryScope::project;
    extraAgents.push_back(reviewer);
    // The folder depends on agent type, scope, project and user. It is computed with the ids the
    // run uses, and the index is written before the launch so that the first request can already
    // contain it.
    const QString folder = getAgentMemoryDir(u"reviewer"_qs, AgentMemoryScope::project, u"p1"_qs, u"u1"_qs);
    test::writeFile(folder + u"/MEMORY.md"_qs, "- the team prefers small commits\n");

    server.enqueue(answer(u"Looks fine."_qs));
    // Without run_in_background the call returns after the run has ended, so the request can be
    // inspected without waiting.
    dispatch(u"Agent"_qs, Json{{"description", "Review"}, {"prompt", "review it"}, {"subagent_type", "reviewer"}});
    ASSERT_FALSE(server.requests().isEmpty());
    const QString request = QString::fromUtf8(server.requests().last().body);
    EXPECT_TRUE(request.contains(u"You review changes."_qs));
    EXPECT_TRUE(request.contains(u"# Persistent Agent Memory"_qs));
    EXPECT_TRUE(request.contains(folder)) << request.toStdString();
    EXPECT_TRUE(request.contains(u"- the team prefers small commits"_qs));
}

TEST_P(AgentToolTest, AnAgentWithMcpServersGetsTheirToolsForItsRunOnly) {
    auto researcher = std::make_shared<SubagentDefinition>();
    researcher->agentType = u"researcher"_qs;
    researcher->whenToUse = u"Looks things up"_qs;
    // The server is named by reference only, with no definition of its own; the same reference
    // must arrive at connectMcpServers.
    researcher->mcpServers = std::vector<AgentMcpServerSpec>{{u"docs"_qs, std::nullopt}};
    extraAgents.push_back(researcher);
    int lookups = 0;
    // The callback holds a reference to a local counter. That works because the runs in this test
    // are in the foreground and end before the counter goes out of scope.
    mcpTool->run = [&](Json) -> QCoro::Task<ToolOutcome> {
        ++lookups;
        co_return ToolOutcome::fromData(Json{{"page", "found"}});
    };

    server.enqueue(calling(u"c_lookup"_qs, u"mcp__docs__lookup"_qs, Json::object()));
    server.enqueue(answer(u"Found it."_qs));
    dispatch(u"Agent"_qs, Json{{"description", "Look up"}, {"prompt", "find the page"}, {"subagent_type", "researcher"}});
    EXPECT_EQ(lookups, 1);
    ASSERT_EQ(mcpSpecs.size(), 1u);
    EXPECT_EQ(mcpSpecs.front().front().reference, u"docs"_qs);
    // The count is already 1 when dispatch returns, so the connections are closed as part of the
    // run.
    EXPECT_EQ(mcpCleanups, 1);

    // A failing run closes its connections too; an agent without servers connects none.
    ScriptedTurn refused;
    refused.httpStatus = 400;
    refused.errorBody = R"({"error":{"type":"invalid_request_error","message":"bad"}})";
    server.enqueue(refused);
    dispatch(u"Agent"_qs, Json{{"description", "Look up"}, {"prompt", "again"}, {"subagent_type", "researcher"}});
    EXPECT_EQ(mcpCleanups, 2);
    server.enqueue(answer(u"plain"_qs));
    dispatch(u"Agent"_qs, Json{{"description", "Plain"}, {"prompt", "go"}, {"subagent_type", "general-purpose"}});
    // Two specs were recorded, one for each researcher run. The general-purpose run added none, so
    // connecting depends on the agent's own definition.
    EXPECT_EQ(mcpSpecs.size(), 2u);
}

TEST_P(AgentToolTest, ABackgroundRunOutlivesTheTurnThatStartedIt) {
    // The 200 ms delay lets the cancel below arrive while the agent is still waiting for its
    // reply.
    server.enqueue(answer(u"finished anyway"_qs, 200));
    auto cancel = std::make_shared<TurnCancelToken>();
    // Binding must come before the launch, so that the run starts with the parent's token in
    // reach. The test then shows that a background run does not end when this token is cancelled.
    agentTool->bindTurn(AgentTurnBinding{nullptr, cancel, std::nullopt});
    const Json launched = dispatch(u"Agent"_qs, Json{{"description", "Long"}, {"prompt", "go"}, {"run_in_background", true}});
    cancel->cancel();  // the user stops the parent's turn
    ASSERT_TRUE(test::spinUntil([&] { return !notifications.isEmpty(); }));
    EXPECT_EQ(agentTask(launched["data"]["agentId"].get<QString>())->status, TaskStatus::Completed);
}

// Runs each fixture test once per protocol, with the suffix OpenAi or Messages in the test name.
INSTANTIATE_TEST_SUITE_P(BothProtocols, AgentToolTest, ::testing::Values(AiModelProtocol::openaiCompat, AiModelProtocol::varavavav),
                         [](const auto &info) { return info.param == AiModelProtocol::openaiCompat ? "OpenAi" : "Messages"; });

// Nothing is launched here, so the tool gets only the dependencies that its texts and checks need:
// no runner, tasks or server.
TEST(AgentToolPresentation, DescriptionValidationAndNames) {
    AgentToolDeps deps;
    deps.subagents = [] { return buildDefaultSubagentRegistry(); };
    TlPermissionContext permissions;
    // Captured by reference, so the deny rule added further down takes effect in the same tool
    // object.
    deps.permissionContext = [&permissions] { return permissions; };
    AgentTool tool(deps);

    const QString description = tool.description();
    EXPECT_TRUE(description.contains(u"- general-purpose: General-purpose agent"_qs));
    EXPECT_TRUE(description.contains(u"- Explore: Fast agent specialized for exploring codebases."_qs));
    EXPECT_TRUE(description.contains(u"(Tools: all available)"_qs));
    EXPECT_FALSE(description.contains(u"session-memory"_qs));

    permissions.rules.session.deny << PermissionRule{u"Agent"_qs, u"Explore"_qs};
    EXPECT_FALSE(tool.description().contains(u"- Explore:"_qs));
    // The codes in order of checking: 1 for a missing description, 2 for a blank prompt, 3 for an
    // unknown type, 4 for a type denied by a rule. "explore" gives 3 because case counts, while
    // "Explore" gives 4 through the rule added above. No code means valid.
    const struct {
        Json input;
        std::optional<qint64> code;
    } cases[] = {
        {Json{{"prompt", "p"}}, 1},
        {Json{{"description", "d"}, {"prompt", "  "}}, 2},
        {Json{{"description", "d"}, {"prompt", "p"}, {"subagent_type", "session-memory"}}, 3},
        {Json{{"description", "d"}, {"prompt", "p"}, {"subagent_type", "explore"}}, 3},
        {Json{{"description", "d"}, {"prompt", "p"}, {"subagent_type", "Explore"}}, 4},
        {Json{{"description", "d"}, {"prompt", "p"}, {"subagent_type", "Plan"}}, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input.dump());
        const ToolValidation validation = test::runTask(tool.validateInput(c.input));
        EXPECT_EQ(validation.errorCode, c.code);
    }

    // Words w0 to w30, one more than the limit of 30. Exactly 30 words come back unchanged; 31 are
    // cut after w29 and get an ellipsis, and the double spaces between them shrink to single ones.
    QStringList thirtyOne;
    for (int i = 0; i < 31; ++i) thirtyOne << u"w"_qs + QString::number(i);
    EXPECT_EQ(*tool.renderToolUseMessage(Json{{"description", thirtyOne.mid(0, 30).join(u' ')}}, false), thirtyOne.mid(0, 30).join(u' '));
    EXPECT_EQ(*tool.renderToolUseMessage(Json{{"description", thirtyOne.join(u"  ")}}, false), thirtyOne.mid(0, 30).join(u' ') + u"…"_qs);
    EXPECT_EQ(tool.userFacingName(Json{{"subagent_type", "general-purpose"}}), u"Agent"_qs);
    EXPECT_EQ(tool.userFacingName(Json{{"subagent_type", "Plan"}}), u"Plan"_qs);
    // Without a type the text still begins with the colon; with one, the type comes first in
    // brackets.
    EXPECT_EQ(*tool.toAutoClassifierInput(Json{{"prompt", "go"}}), u": go"_qs);
    EXPECT_EQ(*tool.toAutoClassifierInput(Json{{"prompt", "go"}, {"subagent_type", "Plan"}}), u"(Plan): go"_qs);
}

TEST(ForkMessages, TheParentsCallsBecomeStartedResultsBeforeTheDirective) {
    ToolUseBlock agent{u"t1"_qs, u"Agent"_qs};
    ToolUseBlock other{u"t2"_qs, u"Grep"_qs};
    auto assistant = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{agent, other});
    const MessageList forked = buildForkedMessages(u"check it"_qs, assistant);
    // One copy of the assistant message, one result for each of its two calls, then the directive:
    // 1 + 2 + 1 = 4. The copy has a new uuid so that it is not taken for the original.
    ASSERT_EQ(forked.size(), 4u);
    EXPECT_NE(forked[0]->uuid, assistant->uuid);
    EXPECT_EQ(*forked[1]->as<UserMessage>()->toolCallId, u"t1"_qs);
    EXPECT_EQ(forked[2]->as<UserMessage>()->content, u"Fork started — processing in background"_qs);
    EXPECT_TRUE(forked[3]->as<UserMessage>()->content.endsWith(u"</fork-boilerplate>\n\nYour directive: check it"_qs));
    // The directive message alone is enough to recognise a fork child.
    EXPECT_TRUE(isInForkChild(MessageList{forked[3]}));
    // With no calls to answer, only the directive remains.
    EXPECT_EQ(buildForkedMessages(u"d"_qs, std::make_shared<AssistantMessage>()).size(), 1u);

    // resume cleaning: trailing unanswered calls and empty replies go
    auto call = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{ToolUseBlock{u"t3"_qs, u"Grep"_qs}});
    auto result = std::make_shared<UserMessage>(u"r"_qs);
    result->toolCallId = u"t3"_qs;
    auto empty = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{u" "_qs}, ThinkingBlock{u""_qs}});
    auto spoken = std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{u"hi"_qs}});
    // Of the five messages, q and spoken stay. The blank reply is dropped, and so are the closing
    // call t3 and its result, which leaves a history that ends on spoken text.
    const MessageList cleaned = sanitizeHistoryForResume(MessageList{std::make_shared<UserMessage>(u"q"_qs), empty, spoken, call, result});
    ASSERT_EQ(cleaned.size(), 2u);
    EXPECT_EQ(cleaned[1], spoken);
}

}  // namespace

}  // namespace TL_UNITY_ID
