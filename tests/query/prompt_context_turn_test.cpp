// The system prompt and per-turn context across a scripted multi-turn conversation: a real agent
// service with the composition's prompt inputs (persona and overrides from the settings,
// instruction files on disk, environment snapshot) against the scripted model server.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "../support/coro_test.h"
#include "../support/fake_tool.h"
#include "../support/qt_gtest_printers.h"
#include "../support/scripted_model_server.h"
#include "bootstrap/ai_settings_source.h"
#include "bootstrap/conversation_composition.h"
#include "services/api/cc_message_packer.h"
#include "feature_flags.h"
#include "query/ai_service.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_scope.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Wires an AiService configuration to the scripted server, with settings, instruction files and
// session state the tests can change between turns. The callbacks capture the fixture and inputs
// points at settings, so a change to a member shows up in the next turn without a new service.
// Members are destroyed in reverse order, which keeps settings alive longer than the inputs and
// config that refer to it.
class PromptContextTurnTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, though TearDown still runs.
        ASSERT_TRUE(appData.isValid() && projectRoot.isValid());
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        ASSERT_TRUE(server.start());
        model.id = QStringLiteral("custom:test");
        model.displayName = QStringLiteral("Test model");
        AiSubModel chat;
        chat.protocol = AiModelProtocol::openaiCompat;
        // Needs the server already started, as the address is read once here.
        chat.baseUrl = server.baseUrl();
        chat.model = QStringLiteral("test-model");
        chat.apiKey = QStringLiteral("test-key");
        model.children[QStringLiteral("chat")] = chat;

        settings.personaId = QStringLiteral("dev");
        settings.appendPrompt = QStringLiteral("APPENDED-BY-USER");
        settings.language = QStringLiteral("English");

        inputs.conversationId = QStringLiteral("session-1");
        inputs.userId = QStringLiteral("u1");
        inputs.projectId = QStringLiteral("p1");
        inputs.projectRoot = projectRoot.path();
        inputs.scope = createSessionScope();
        inputs.settings = &settings;
        // Only called later on, so the model is complete by the time the endpoint is built.
        inputs.currentEndpoint = [this] { return endpoint(); };

        config.currentEndpoint = inputs.currentEndpoint;
        config.costAccumulator = std::make_shared<SessionCostAccumulator>();
        config.toolRegistry = std::make_shared<ToolRegistry>();
        config.sessionIdProvider = [] { return QStringLiteral("session-1"); };
        config.userIdProvider = [] { return QStringLiteral("u1"); };
        config.projectIdProvider = [] { return QStringLiteral("p1"); };
        // The same scope as in inputs, so a permission mode set through one is seen through the
        // other.
        config.scope = inputs.scope;
        // Fills config from inputs, so it comes after the inputs are complete and before the two
        // providers below are replaced; the other way round it could overwrite them.
        composePromptInputs(inputs, config);
        // Built anew at each call, so it follows the scope's current permission mode.
        config.permissionContextProvider = [this] {
            return std::optional<TlPermissionContext>(buildSessionPermissionContext(inputs));
        };
        // The MCP servers of each turn and a fixed clock join the composed snapshot.
        auto composed = config.envSnapshotBuilder;
        // The composed builder is captured as a copy. Calling config.envSnapshotBuilder from
        // inside the lambda would call the lambda itself without end.
        config.envSnapshotBuilder = [this, composed](const MessageList &list) {
            std::optional<EnvSnapshot> snapshot = composed(list);
            // A fixed date lets the tests compare the exact date text in a request.
            snapshot->now = QDateTime(QDate(2026, 3, 2), QTime(9, 30));
            // Read at each snapshot, so assigning mcpServers between two sends acts as servers
            // connecting or disconnecting.
            snapshot->mcpInstructions = mcpServers;
            return snapshot;
        };
        // Hands the paths over once and leaves the list empty, so a file touched before turn 2 is
        // not reported again at turn 3.
        config.drainTouchedFilePaths = [this] { return std::exchange(touched, {}); };
    }
    // The application data root and the feature flags are global, so they are reset for the tests
    // that follow in this process.
    void TearDown() override {
        resetFeatureFlagsForTesting();
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }

    // Built on first use and then kept, so every turn shares one endpoint. A change to model after
    // the first call has no effect.
    ChatEndpointPtr endpoint() {
        if (!activeEndpoint) activeEndpoint = buildChatEndpoint(model, std::make_shared<DefaultMessagePacker>(true));
        return activeEndpoint;
    }
    // Creates missing parent folders first. The fatal check needs a void function and leaves only
    // this helper, not the calling test.
    void writeFile(const QString &path, const QString &text) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }
    // Runs one whole turn. The reply is queued before the call so that the server has it ready,
    // and the prompt joins the shared list that the service gets. With one reply per turn, turn n
    // is request n - 1.
    QString send(AiService &service, const QString &prompt) {
        server.enqueue(test::ScriptedTurn::okText());
        messages->push_back(std::make_shared<UserMessage>(prompt));
        return test::runTask(service.sendMessage(nullptr, messages, {}, true));
    }
    // The raw JSON body, in which a line break inside a text appears as a backslash and an n. That
    // is why the expected strings write "\\n".
    QString request(int index) const { return QString::fromUtf8(server.requests().at(index).body); }
    /// The attachment types in the conversation, in order.
    QStringList attachmentTypes() const {
        QStringList types;
        for (const MessagePtr &message : *messages)
            if (const auto *attachment = message->as<AttachmentMessage>()) types << attachment->attachment.type();
        return types;
    }
    // The announcements of MCP servers kept in the conversation, oldest first. A turn in which the
    // servers did not change leaves none.
    std::vector<McpInstructionsDeltaAttachment> deltas() const {
        std::vector<McpInstructionsDeltaAttachment> out;
        for (const MessagePtr &message : *messages)
            if (const auto *attachment = message->as<AttachmentMessage>())
                if (const auto *delta = std::get_if<McpInstructionsDeltaAttachment>(&attachment->attachment.kind()))
                    out.push_back(*delta);
        return out;
    }

    QTemporaryDir appData;
    QTemporaryDir projectRoot;
    test::ScriptedModelServer server;
    AiModel model;
    InMemoryAiSettings settings;
    ConversationInputs inputs;
    AiServiceConfig config;
    // Shared with the service, which adds its attachments to this same list; the helpers above
    // read them from there.
    std::shared_ptr<MessageList> messages = std::make_shared<MessageList>();
    std::vector<McpInstructionBlock> mcpServers;
    QStringList touched;

private:
    ChatEndpointPtr activeEndpoint;
};

TEST_F(PromptContextTurnTest, ContextArrivesOnceAndFollowsTheConversationAcrossTurns) {
    // Built from the user and project ids set in SetUp, under the temporary data root.
    const QString projectDir = appData.filePath(QStringLiteral("user_u1/projects/p1"));
    // The "@./style.md" pulls the second file into the instructions, which is why its text is
    // expected in the first request.
    writeFile(projectDir + QStringLiteral("/INSTRUCTIONS.md"), QStringLiteral("Use tabs. @./style.md"));
    writeFile(projectDir + QStringLiteral("/style.md"), QStringLiteral("STYLE-GUIDE-TEXT"));
    writeFile(projectDir + QStringLiteral("/rules/py.md"), QStringLiteral("---\npaths: \"**/*.py\"\n---\nPYTHON-RULE-TEXT"));
    // Set before the first send, so that turn 1 already carries the plan text.
    inputs.scope->permissionMode = PermissionMode::plan;
    mcpServers = {McpInstructionBlock::make(QStringLiteral("alpha"), QStringLiteral("ALPHA-HOWTO"))};
    AiService service(config);

    // Turn 1: persona prompt with the user's appended text, instructions, MCP announce, full plan text.
    send(service, QStringLiteral("turn 1"));
    const QString first = request(0);
    EXPECT_TRUE(first.contains(QStringLiteral("helps users with software engineering tasks")));
    EXPECT_TRUE(first.contains(QStringLiteral("# Scratchpad")));
    EXPECT_TRUE(first.contains(QStringLiteral("Always respond in English.")));
    EXPECT_TRUE(first.contains(QStringLiteral("APPENDED-BY-USER")));
    EXPECT_TRUE(first.contains(QStringLiteral("# instructions")));
    EXPECT_TRUE(first.contains(QStringLiteral("STYLE-GUIDE-TEXT")));
    // No Python file has been touched yet, so the rule must still be missing.
    EXPECT_FALSE(first.contains(QStringLiteral("PYTHON-RULE-TEXT")));
    EXPECT_TRUE(first.contains(QStringLiteral("## alpha\\nALPHA-HOWTO")));
    EXPECT_TRUE(first.contains(QStringLiteral("# Environment (this turn)")));
    EXPECT_TRUE(first.contains(QStringLiteral("Today's date: **2026-03-02**  (Monday, March 2, 2026)")));
    EXPECT_TRUE(first.contains(QStringLiteral("Plan mode is active.")));

    // Turn 2: a touched Python file brings its rule; nothing else is repeated.
    touched = {projectRoot.filePath(QStringLiteral("tool/run.py"))};
    send(service, QStringLiteral("turn 2"));
    EXPECT_TRUE(request(1).contains(QStringLiteral("PYTHON-RULE-TEXT")));
    EXPECT_TRUE(request(1).contains(QStringLiteral("STYLE-GUIDE-TEXT"))) << "instructions head every call";

    // Turn 3: alpha disconnects, beta connects.
    mcpServers = {McpInstructionBlock::make(QStringLiteral("beta"), QStringLiteral("BETA-HOWTO"))};
    send(service, QStringLiteral("turn 3"));
    EXPECT_TRUE(request(2).contains(QStringLiteral("The following MCP servers have disconnected. Their instructions above "
                                                   "no longer apply:\\nalpha")));
    // Turns 4 to 7: alpha comes back at turn 5 and is announced again.
    send(service, QStringLiteral("turn 4"));
    // Added next to beta, which stays connected, so the next announcement names alpha alone.
    mcpServers.push_back(McpInstructionBlock::make(QStringLiteral("alpha"), QStringLiteral("ALPHA-HOWTO")));
    for (int turn = 5; turn <= 7; ++turn) send(service, QStringLiteral("turn %1").arg(turn));

    const auto announced = deltas();
    // Turn 1 adds alpha, turn 3 swaps it for beta and turn 5 adds alpha again; turns 2, 4, 6 and 7
    // change nothing. Fatal, because the lines below index the list.
    ASSERT_EQ(announced.size(), 3u);
    EXPECT_EQ(announced[0].addedNames, QStringList{"alpha"});
    EXPECT_EQ(announced[1].addedNames, QStringList{"beta"});
    EXPECT_EQ(announced[1].removedNames, QStringList{"alpha"});
    EXPECT_EQ(announced[2].addedNames, QStringList{"alpha"});
    EXPECT_TRUE(announced[2].removedNames.isEmpty());

    // The unchanged environment and runtime context were sent once; plan mode: full on the first
    // prompt, then after five more prompts the short reminder.
    const QStringList types = attachmentTypes();
    // Seven turns were sent, so a count of 1 shows that the attachment was not repeated.
    EXPECT_EQ(types.count(QStringLiteral("dev_environment")), 1);
    EXPECT_EQ(types.count(QStringLiteral("runtime_context")), 1);
    EXPECT_EQ(types.count(QStringLiteral("nested_memory")), 1);
    QStringList planKinds;
    for (const MessagePtr &message : *messages)
        if (const auto *attachment = message->as<AttachmentMessage>())
            if (const auto *plan = std::get_if<PlanModeAttachment>(&attachment->attachment.kind())) planKinds << plan->reminderType;
    // Turn 1 brings the full text and turn 6, five prompts later, the short one; turn 7 adds
    // nothing. Turn 6 is request(5), checked next.
    EXPECT_EQ(planKinds, (QStringList{"full", "sparse"}));
    EXPECT_TRUE(request(5).contains(QStringLiteral("Plan mode still active (see full instructions earlier in conversation).")));
}

TEST_F(PromptContextTurnTest, CustomPromptReplacesThePersonaAndAToolChangeRecomputesTheSections) {
    settings.customPrompt = QStringLiteral("CUSTOM-ONLY");
    // One evaluator serves all three sends, so a section computed for an earlier turn could be
    // reused in a later one.
    auto memo = std::make_shared<SectionEvaluator>();
    config.sectionEvaluator = memo;
    AiService service(config);
    send(service, QStringLiteral("hello"));
    // The custom text takes the persona's place, but the user's appended text still follows after
    // a blank line.
    EXPECT_TRUE(request(0).contains(QStringLiteral("CUSTOM-ONLY\\n\\nAPPENDED-BY-USER")));
    EXPECT_FALSE(request(0).contains(QStringLiteral("software engineering tasks")));

    // The same service picks up the persona again, which shows that the settings are read at each
    // turn.
    settings.customPrompt.reset();
    send(service, QStringLiteral("again"));
    EXPECT_TRUE(request(1).contains(QStringLiteral("software engineering tasks")));
    // No such tool is registered yet, so the guidance must not mention it.
    EXPECT_FALSE(request(1).contains(QStringLiteral("use the AskUserQuestion tool to ask.")));
    // A new visible tool changes the memo key: the guidance is computed again and names it.
    auto ask = std::make_shared<test::FakeTool>(QStringLiteral("AskUserQuestion"));
    // The registry is shared with the running service, so the tool is visible from the next send
    // on.
    config.toolRegistry->registerTool(ask);
    send(service, QStringLiteral("third"));
    EXPECT_TRUE(request(2).contains(QStringLiteral("use the AskUserQuestion tool to ask.")));
}

// Calls the provider directly, without a service or a request; composePromptInputs has set it
// during SetUp.
TEST_F(PromptContextTurnTest, PermissionExplanationsFollowTheInterfaceLanguageOfTheSettings) {
    ASSERT_TRUE(config.localeProvider);
    EXPECT_EQ(config.localeProvider(), std::nullopt) << "no interface language set";
    settings.uiLanguage = QStringLiteral("en-US");
    EXPECT_EQ(config.localeProvider(), QString("en-US")) << "read at each ask, not once";
    // The language is still en-US here, so it is the unloaded state alone that hides it.
    settings.loaded = false;
    EXPECT_EQ(config.localeProvider(), std::nullopt) << "none without settings";
}

}  // namespace

}  // namespace TL_UNITY_ID
