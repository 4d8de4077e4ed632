// A conversation's composition gives it the Agent and task tools, and the sub-agents they start
// keep their own record of the files they read.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "../support/coro_test.h"
#include "../support/fake_tool.h"
#include "../support/scripted_model_server.h"
#include "bootstrap/conversation_composition.h"
#include "bootstrap/subagent_composition.h"
#include "services/api/cc_message_packer.h"
#include "feature_flags.h"
#include "query/command_queue.h"
#include "services/api/chat_endpoint.h"
#include "services/state/read_file_state.h"
#include "services/state/session_scope.h"
#include "tasks/local_agent/local_agent_task.h"
#include "tasks/tasks_provider.h"
#include "tool_registry.h"
#include "utils/file_tools_sandbox.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Checks the registry swap by itself: file tools get new instances bound to a fresh read record,
// and other tools are shared with the parent.
TEST(SubagentComposition, IsolationReplacesOnlyTheFileToolsAndKeepsTheOrder) {
    ToolRegistry parent;
    // The file tools are placed between other tools, so a swap that appended its replacements at
    // the end would change the order.
    for (const QString &name : {u"Grep"_qs, u"Read"_qs, u"Bash"_qs, u"Edit"_qs}) parent.registerTool(std::make_shared<test::FakeTool>(name));
    bool started = false;
    parent.onToolStart = [&started](const QString &) { started = true; };
    std::shared_ptr<ReadFileState> given;
    // The factory receives the new read state and must build its file tools around it; the test
    // keeps the pointer to inspect it afterwards.
    auto isolated = isolateFileToolState(parent, [&given](std::shared_ptr<ReadFileState> state) {
        given = state;
        return std::vector<std::shared_ptr<AiTool>>{std::make_shared<test::FakeTool>(u"Read"_qs), std::make_shared<test::FakeTool>(u"Edit"_qs)};
    });
    EXPECT_EQ(isolated->toolNames(), parent.toolNames());
    // The same pointer means Grep is shared, while the different pointer for Read below means it
    // was replaced.
    EXPECT_EQ(isolated->lookup(u"Grep"_qs), parent.lookup(u"Grep"_qs));
    EXPECT_NE(isolated->lookup(u"Read"_qs), parent.lookup(u"Read"_qs));
    // The sub-agent starts with an empty record, so it does not inherit which files the parent has
    // read.
    EXPECT_TRUE(given && given->keys().isEmpty());
    // The parent's hook must be carried over, or tool starts inside a sub-agent would go unnoticed
    // by whoever listens on the parent.
    isolated->onToolStart(u"x"_qs);
    EXPECT_TRUE(started);
}

// Runs the whole path: the Agent tool launches a background agent, the agent reads a file through
// the scripted model, and its result returns as a queued notification.
TEST(SubagentComposition, TheConversationsAgentRunsWithItsOwnReadFileState) {
    QTemporaryDir appData;
    // The sandbox root is global, so it points at the temporary folder here and is cleared at the
    // end of the test.
    FileToolsSandbox::setAppDataRootForTesting(appData.path());
    test::ScriptedModelServer server;
    ASSERT_TRUE(server.start());
    AiModel model;
    model.id = u"custom:test"_qs;
    AiSubModel chat;
    chat.protocol = AiModelProtocol::openaiCompat;
    chat.baseUrl = server.baseUrl();
    chat.model = u"test-model"_qs;
    chat.apiKey = u"k"_qs;
    model.children[u"chat"_qs] = chat;
    const ChatEndpointPtr endpoint = buildChatEndpoint(model, std::make_shared<DefaultMessagePacker>(true));

    // The folder names repeat the user id u1 and project id p1 given to the inputs below, under
    // the sandbox root.
    const QString projectRoot = appData.filePath(u"user_u1/projects/p1"_qs);
    QDir().mkpath(projectRoot);
    QFile note(projectRoot + u"/note.txt"_qs);
    ASSERT_TRUE(note.open(QIODevice::WriteOnly));
    note.write("hello from the note\n");
    // Closing flushes the text to disk before the agent's Read tool opens the file by name.
    note.close();

    ConversationInputs inputs;
    inputs.conversationId = u"conv-compose"_qs;
    inputs.userId = u"u1"_qs;
    inputs.projectId = u"p1"_qs;
    inputs.projectRoot = projectRoot;
    inputs.scope = createSessionScope();
    inputs.currentEndpoint = [endpoint] { return endpoint; };
    const auto registry = composeToolRegistry(inputs);
    for (const QString &name : {u"Agent"_qs, u"TaskOutput"_qs, u"TaskStop"_qs, u"SendMessage"_qs}) EXPECT_TRUE(registry->lookup(name)) << name.toStdString();

    // The agent needs two model replies, queued in order: first a call to Read, then the closing
    // text once the tool result has gone back.
    test::ScriptedTurn read;
    read.toolCalls = {test::ScriptedToolCall{u"r1"_qs, u"Read"_qs, {QString::fromStdString(Json{{"file_path", toStd(note.fileName())}}.dump())}}};
    server.enqueue(read);
    test::ScriptedTurn done;
    done.textChunks = {u"read it"_qs};
    server.enqueue(done);
    const Json launched = test::runTask(registry->dispatch(
                                            QString::fromStdString(Json{{"description", "Read"}, {"prompt", "read the note"}, {"run_in_background", true}}.dump()),
                                            u"Agent"_qs))
                              .data;
    ASSERT_TRUE(envelopeOk(launched)) << launched.dump();
    // A background launch answers at once with the agent's id, which is the key for following its
    // task.
    const QString id = launched["data"]["agentId"].get<QString>();
    const TaskRegistryPtr tasks = tasksFor(u"conv-compose"_qs);
    // The task is looked up and tested for null before its status is read, and any terminal status
    // ends the wait, so a failed agent shows up in the next check instead of as a time-out.
    ASSERT_TRUE(test::spinUntil([&] { return tasks->get(id) && isTerminalTaskStatus(tasks->get(id)->status); }));
    EXPECT_EQ(tasks->get(id)->status, TaskStatus::Completed);
    // The second request carries the tool result back to the model, so the note's text in it
    // proves that the file was really read.
    EXPECT_TRUE(QString::fromUtf8(server.requests().at(1).body).contains(u"hello from the note"_qs));
    EXPECT_TRUE(inputs.scope->readFileState->keys().isEmpty()) << "the parent's record stays untouched";
    // the finished agent reached the conversation's queue as a meta task notification
    ASSERT_TRUE(test::spinUntil([&] { return inputs.scope->commandQueue->peek() != nullptr; }));
    // peek() leaves the command in the queue, so waiting for it does not consume it.
    const QueuedCommandPtr queued = inputs.scope->commandQueue->peek();
    EXPECT_EQ(queued->mode, CommandMode::taskNotification);
    EXPECT_TRUE(queued->isMeta);
    EXPECT_TRUE(queued->value.contains(u"<result>read it</result>"_qs));

    // Tasks are registered per conversation id, outside the local inputs, so they have to be
    // disposed of by that same id.
    disposeTasksFor(u"conv-compose"_qs);
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

// Runs the same agent and the same blocking verdict in two permission modes, so the mode alone
// decides whether the result is reviewed.
TEST(SubagentComposition, InAutoModeTheClassifierReviewsASubagentsWorkBeforeItIsHandedBack) {
    QTemporaryDir appData;
    FileToolsSandbox::setAppDataRootForTesting(appData.path());
    // The feature flag and the user's opt-in are both on for the two cases, which leaves the
    // permission mode as the only difference.
    setFeatureFlagOverrides(Json{{"auto_mode", true}});
    auto settings = std::make_shared<UserSettings>(UserSettings::defaults());
    settings->permissions.autoModeOptIn = true;

    const struct {
        PermissionMode mode;
        bool reviewed;
    } cases[] = {{PermissionMode::autoMode, true}, {PermissionMode::acceptEdits, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reviewed ? "auto" : "acceptEdits");
        // A new server for each case makes request counts start at zero and drops verdicts that
        // the previous case left unused.
        test::ScriptedModelServer server;
        ASSERT_TRUE(server.start());
        AiModel model;
        model.id = u"custom:test"_qs;
        AiSubModel chat;
        chat.protocol = AiModelProtocol::openaiCompat;
        chat.baseUrl = server.baseUrl();
        chat.model = u"test-model"_qs;
        chat.apiKey = u"k"_qs;
        model.children[u"chat"_qs] = chat;
        const ChatEndpointPtr endpoint = buildChatEndpoint(model, std::make_shared<DefaultMessagePacker>(true));

        ConversationInputs inputs;
        inputs.conversationId = u"conv-handoff"_qs;
        inputs.userId = u"u1"_qs;
        inputs.projectId = u"p1"_qs;
        inputs.scope = createSessionScope();
        inputs.scope->permissionMode = c.mode;
        inputs.currentEndpoint = [endpoint] { return endpoint; };
        inputs.settingsReader = [settings] { return UserSettingsPtr(settings); };
        // The classifier asks the small fast model, here the same scripted server.
        inputs.smallFastModel = [model]() -> QCoro::Task<std::optional<AiModel>> { co_return model; };
        const auto registry = composeToolRegistry(inputs);
        // The runner is built directly, without going through the Agent tool, so the result can be
        // compared as plain text.
        const LocalAgentRunnerPtr runner = buildLocalAgentRunner(subagentInputsOf(inputs), *registry, {});
        ASSERT_TRUE(runner);

        test::ScriptedTurn work;
        work.textChunks = {u"I removed the old backups."_qs};
        server.enqueue(work);
        // Two equal verdicts are queued, so a review that asks the model a second time also gets
        // an answer. Outside auto mode they stay unused.
        for (int stage = 0; stage < 2; ++stage) {
            test::ScriptedTurn verdict;
            verdict.textChunks = {u"{\"thinking\": \"t\", \"shouldBlock\": true, \"reason\": \"it deleted backups\"}"_qs};
            server.enqueue(verdict);
        }
        const AgentToolResult result = test::runTask(runner->run(u"agent-handoff"_qs, {}, u"tidy up"_qs, u"You tidy."_qs));
        if (c.reviewed) {
            // A blocking verdict does not withhold the work: the warning with its reason comes
            // first, then a blank line, then the agent's text unchanged.
            EXPECT_EQ(result.text, u"SECURITY WARNING: This sub-agent performed actions that may violate security policy. Reason: it "
                                   "deleted backups. Review the sub-agent's actions carefully before acting on its output.\n\nI removed "
                                   "the old backups."_qs);
            // The first request is the agent's own turn and at least one more is the review. The
            // lower bound leaves room for a second stage.
            ASSERT_GE(server.requests().size(), 2);
            EXPECT_TRUE(QString::fromUtf8(server.requests().at(1).body).contains(u"shouldBlock"_qs)) << "the second request is the review";
        } else {
            EXPECT_EQ(result.text, u"I removed the old backups."_qs);
            // Exactly one request means that the classifier was not asked at all, not merely that
            // its verdict was ignored.
            EXPECT_EQ(server.requests().size(), 1) << "no review outside auto mode";
        }
        disposeTasksFor(u"conv-handoff"_qs);
    }
    // Flags and sandbox root are process-wide, so both are put back for the tests that follow.
    resetFeatureFlagsForTesting();
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

}  // namespace

}  // namespace TL_UNITY_ID
