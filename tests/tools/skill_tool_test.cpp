// The Skill tool of a composed conversation, with the model played by the scripted server:
// an inline skill's prompt follows the tool result, a fork skill falls back to inline while
// forks are off, and an argument stays literal inside the snippet that real bash runs.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "bootstrap/conversation_composition.h"
#include "bootstrap/skill_registry_composition.h"
#include "bootstrap/slash_command_composition.h"
#include "services/api/cc_message_packer.h"
#include "prompts/skills/skill_registry.h"
#include "query/ai_service.h"
#include "services/api/chat_endpoint.h"
#include "prompts/skills/skill_listing.h"
#include "services/state/session_scope.h"
#include "services/state/session_skill_state.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "support/scripted_model_server.h"
#include "tool_registry.h"
#include "tools/skill_tool.h"
#include "utils/permissions/session_rules_controller.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Runs conversations against a scripted model server and checks what the Skill and Agent tools
// return and what text reaches the model in its requests. The fixture writes skill files under a
// temporary data root, points an endpoint at the server and fills one ConversationInputs, from
// which the tests compose a registry and, where a whole turn is played, a service. Model replies
// are queued before the turn starts, in the order the requests will arrive, and the recorded
// request bodies are read afterwards. Further skill or agent files are written before the registry
// is composed.
void writeSkill(const QString &path, const QString &text) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

// The arguments go in as JSON text in a single piece. The turn holds a tool call and no text, so
// the conversation asks the server again once the tool has run; queue another turn behind it.
test::ScriptedTurn callSkill(const QString &id, const Json &input) {
    test::ScriptedTurn turn;
    turn.toolCalls = {test::ScriptedToolCall{id, QStringLiteral("Skill"), {QString::fromStdString(input.dump())}}};
    return turn;
}

// A turn with text and no tool call ends the loop of whoever asked, be it the main conversation or
// a sub-agent.
test::ScriptedTurn answer(const QString &text) {
    test::ScriptedTurn turn;
    turn.textChunks = {text};
    return turn;
}

// GoogleTest builds a new fixture for each test, so the directory, server, composer and session
// scope start fresh and nothing granted or invoked in one test shows in the next.
class SkillToolTurn : public ::testing::Test {
protected:
    void SetUp() override {
        // Must come first: skillsPath() below and the agent paths in the tests are derived from
        // this root.
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        // The server has to be running before baseUrl() is read for the endpoint. A failure here
        // ends SetUp, and GoogleTest then skips the test body.
        ASSERT_TRUE(server.start());
        AiModel model;
        model.id = QStringLiteral("custom:skills");
        AiSubModel chat;
        chat.protocol = AiModelProtocol::openaiCompat;
        chat.baseUrl = server.baseUrl();
        chat.model = QStringLiteral("test-model");
        chat.apiKey = QStringLiteral("k");
        model.children[QStringLiteral("chat")] = chat;
        endpoint = buildChatEndpoint(model, std::make_shared<DefaultMessagePacker>(true));
        projectRoot = appData.filePath(QStringLiteral("work"));
        QDir().mkpath(projectRoot);
        const QString skills = FileToolsSandbox::skillsPath(QStringLiteral("u1"));
        // printf reuses its format for each further argument, so an argument split at its spaces
        // would print several bracket pairs. A single pair in the output proves that $0 arrived as
        // one word.
        writeSkill(skills + QStringLiteral("/echo/SKILL.md"),
                   QStringLiteral("---\nname: echo\ndescription: Echo the argument\n---\nThe argument was: !`printf '[%s]' $0`\n"));
        // Two tests share this skill: called by the model it falls back to inline, called as a
        // slash command it forks. With the argument "now" the body becomes "Do it in a fork: now".
        writeSkill(skills + QStringLiteral("/forky/SKILL.md"),
                   QStringLiteral("---\nname: forky\ndescription: Runs in a fork\ncontext: fork\n---\nDo it in a fork: $ARGUMENTS\n"));
        // One bare tool name and one rule with a pattern, because the two are treated differently
        // when the skill's grants are applied.
        writeSkill(skills + QStringLiteral("/granting/SKILL.md"),
                   QStringLiteral("---\nname: granting\ndescription: Grants tools\nallowed-tools: Read, Bash(git status:*)\n---\nGo.\n"));

        inputs.conversationId = QStringLiteral("conv-skills");
        // Has to be the user whose skills directory was filled above, or the composer would not
        // find the three skills.
        inputs.userId = QStringLiteral("u1");
        inputs.projectId = QStringLiteral("p1");
        inputs.projectRoot = projectRoot;
        // The scope carries the session's permission rules and its record of invoked skills; tests
        // write to the former and read the latter.
        inputs.scope = createSessionScope();
        inputs.skills = composer;
        // The endpoint is read through the fixture at the time of the call, so whatever keeps this
        // function must not be used after the test ends.
        inputs.currentEndpoint = [this] { return endpoint; };
    }
    // The root is process-wide state, while the directory it names is deleted with the fixture, so
    // the path must not stay set for later tests.
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    // Needs at least one recorded request, since back() on an empty list is undefined. The body is
    // raw JSON text, so quotes and line breaks inside message texts appear escaped.
    QString lastRequestBody() const { return QString::fromUtf8(server.requests().back().body); }

    QTemporaryDir appData;
    test::ScriptedModelServer server;
    ChatEndpointPtr endpoint;
    QString projectRoot;
    std::shared_ptr<SkillRegistryComposer> composer = std::make_shared<SkillRegistryComposer>();
    ConversationInputs inputs;
};

TEST_F(SkillToolTurn, InlineSkillPromptFollowsTheResultWithTheArgumentLiteralInItsSnippet) {
    // The user allows printf; the snippet passes only because the argument stays inside its one
    // printf command (a "; rm" segment would need a rule of its own).
    inputs.scope->sessionRules->addAllow(PermissionRule{QStringLiteral("Bash"), QStringLiteral("printf:*")});
    const auto registry = composeToolRegistry(inputs);
    ASSERT_TRUE(registry->lookup(QStringLiteral("Skill")));
    const auto service = composeAiService(inputs, registry);

    // The name carries a leading slash and a trailing space, and both are accepted. The single
    // quotes group the argument text: $0 becomes ; rm -rf ~ without the quotes, which is what the
    // printed brackets must contain.
    server.enqueue(callSkill(QStringLiteral("s1"), Json{{"skill", "/echo "}, {"args", "'; rm -rf ~'"}}));
    server.enqueue(answer(QStringLiteral("done")));
    auto messages = std::make_shared<MessageList>();
    messages->push_back(std::make_shared<UserMessage>(QStringLiteral("echo something")));
    EXPECT_EQ(test::runTask(service->sendMessage(std::make_shared<TurnCancelToken>(), messages, {}, true)), QStringLiteral("done"));

    // The first request drew the tool call; the last one carries the tool result and the skill's
    // prompt.
    const QString second = lastRequestBody();
    // The tool result is JSON inside a JSON string, so its quotes stand as \" in the body and are
    // escaped once more for C++.
    EXPECT_TRUE(second.contains(QStringLiteral("\\\"status\\\":\\\"inline\\\""))) << second.toStdString();
    EXPECT_TRUE(second.contains(QStringLiteral("<command-name>/echo</command-name>")));
    // bash printed the whole argument as one word; nothing after ";" ran as a command
    EXPECT_TRUE(second.contains(QStringLiteral("The argument was: [; rm -rf ~]"))) << second.toStdString();
    // The run also leaves exactly one entry in the session's own record, apart from the messages
    // sent to the model.
    ASSERT_EQ(inputs.scope->skillState->getInvokedSkillsForAgent().size(), 1u);
}

TEST_F(SkillToolTurn, ForkSkillRunsInlineWhileForksAreOff) {
    const auto registry = composeToolRegistry(inputs);
    const auto service = composeAiService(inputs, registry);
    // Only two turns are queued, the call and the closing answer. A sub-agent would have needed a
    // turn of its own in between.
    server.enqueue(callSkill(QStringLiteral("s2"), Json{{"skill", "forky"}, {"args", "now"}}));
    server.enqueue(answer(QStringLiteral("ok")));
    auto messages = std::make_shared<MessageList>();
    messages->push_back(std::make_shared<UserMessage>(QStringLiteral("fork it")));
    test::runTask(service->sendMessage(std::make_shared<TurnCancelToken>(), messages, {}, true));
    const QString second = lastRequestBody();
    EXPECT_TRUE(second.contains(QStringLiteral("inline-fork-fallback"))) << second.toStdString();
    EXPECT_TRUE(second.contains(QStringLiteral("Do it in a fork: now")));
}

TEST_F(SkillToolTurn, ValidationPermissionsAndConversationGrants) {
    const auto registry = composeToolRegistry(inputs);
    // The cast gives null, and the test stops, if another type is registered under this name. From
    // here on the tool is called directly and the model server takes no part.
    auto tool = std::dynamic_pointer_cast<InvokeSkillTool>(registry->lookup(QStringLiteral("Skill")));
    ASSERT_TRUE(tool);
    const auto validate = [&](Json input) { return test::runTask(tool->validateInput(input)); };
    // Code 1 marks a malformed name and code 2 an unknown one. The message shows the offending
    // value as JSON, so the number gives 3 and a missing key reads as null.
    EXPECT_EQ(validate(Json{{"skill", 3}}), ToolValidation::invalid(QStringLiteral("Invalid skill format: 3"), 1));
    EXPECT_EQ(validate(Json::object()), ToolValidation::invalid(QStringLiteral("Invalid skill format: null"), 1));
    EXPECT_EQ(validate(Json{{"skill", "nope"}}), ToolValidation::invalid(QStringLiteral("Unknown skill: nope"), 2));
    EXPECT_TRUE(validate(Json{{"skill", " /echo"}}).ok);

    // The skill without allowed-tools runs unasked; the one that lists them asks first, and the
    // question names what it would grant.
    EXPECT_TRUE(isAllow(tool->checkPermissions(Json{{"skill", "echo"}})));
    const PermissionDecision ask = tool->checkPermissions(Json{{"skill", "granting"}});
    // Checked before std::get, which throws when the variant holds another alternative.
    ASSERT_TRUE(std::holds_alternative<PermissionAskConfirm>(ask));
    const auto &confirm = std::get<PermissionAskConfirm>(ask);
    EXPECT_EQ(confirm.title, QStringLiteral("Skill"));
    EXPECT_FALSE(confirm.destructive);
    EXPECT_EQ(confirm.message, QStringLiteral("Execute skill: granting\nAllowed tools for this conversation: Read, Bash(git status:*)"));

    // The bare tool name stays allowed for the rest of the conversation (a later user turn
    // keeps it); the rule with a pattern is no tool name and is left out.
    const ToolOutcome outcome = test::runTask(tool->execute(Json{{"skill", "granting"}}));
    EXPECT_EQ(outcome.data["status"], "inline");
    EXPECT_EQ(buildSessionPermissionContext(inputs).alwaysAllowTools, QSet<QString>{QStringLiteral("Read")});
    // Composes the skill inputs for a next turn and announces a new user message, the point at
    // which a grant limited to one turn would be dropped.
    AiServiceConfig config;
    composeSkillInputs(skillInputsOf(inputs), config);
    config.skillListingInjector->noteTurn({std::make_shared<UserMessage>(QStringLiteral("next"))});
    EXPECT_EQ(buildSessionPermissionContext(inputs).alwaysAllowTools, QSet<QString>{QStringLiteral("Read")});

    // Running an unknown skill gives an error in the data, not an exception, along with the names
    // that do exist. The fixture wrote three; the check leaves room for more.
    const ToolOutcome missing = test::runTask(tool->execute(Json{{"skill", "ghost"}}));
    EXPECT_EQ(missing.data["error"], "Command not found: ghost");
    EXPECT_TRUE(missing.data["available"].size() >= 3u);
    // A name with the mcp__ prefix is checked for its format first, so this one is not reported as
    // "Command not found".
    EXPECT_EQ(test::runTask(tool->execute(Json{{"skill", "mcp__nounderscore"}})).data["error"],
              "Invalid MCP skill name format: mcp__nounderscore");
}

}  // namespace

// "/forky" with `context: fork` runs in a sub-agent through the conversation's Skill tool and
// hands back the sub-agent's answer.
TEST_F(SkillToolTurn, ASlashForkSkillRunsInASubAgent) {
    const auto registry = composeToolRegistry(inputs);
    SlashCommandWiring wiring;
    // Hands out the one registry whatever it is asked for, so the slash command reaches the same
    // Skill tool as the conversation.
    wiring.toolRegistry = [registry](const QString &) { return registry; };
    wiring.skillCommands = [this](const QString &) { return composer->registryFor(skillInputsOf(inputs))->commands(); };
    // The single queued turn is the sub-agent's answer; the main conversation makes no model call
    // of its own.
    server.enqueue(answer(QStringLiteral("forked answer")));
    const std::optional<SlashCommandOutcome> outcome =
        test::runTask(makeSlashCommandRunner(wiring)(inputs.conversationId, QStringLiteral("/forky now"), CommandCallContext{}));
    ASSERT_TRUE(outcome);
    // The messages are dumped to JSON and joined, so line breaks around the answer show up as \n
    // escapes in the expected text.
    QString texts;
    for (const MessagePtr &m : outcome->messages) texts += fromStd(m->toJson().dump());
    EXPECT_TRUE(texts.contains(QStringLiteral("<local-command-stdout>\\nforked answer\\n</local-command-stdout>"))) << texts.toStdString();
    // Exactly one request: the forked prompt went straight to the sub-agent, as the next check on
    // its body confirms.
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(lastRequestBody().contains(QStringLiteral("Do it in a fork: now"))) << lastRequestBody().toStdString();
}

// An agent definition's `skills:` are in the sub-agent's first request, found under the
// agent's own prefix too; a skill that is not there is skipped.
TEST_F(SkillToolTurn, ASubAgentStartsWithTheSkillsItsDefinitionLists) {
    writeSkill(FileToolsSandbox::skillsPath(QStringLiteral("u1")) + QStringLiteral("/house-style/SKILL.md"),
               QStringLiteral("---\nname: house-style\ndescription: How we write\n---\n\n   Write in short sentences.\n"));
    // writeSkill() only creates folders and writes text, so it serves for agent files too. One
    // listed skill exists and the other does not.
    writeSkill(FileToolsSandbox::userAgentsPath(QStringLiteral("u1")) + QStringLiteral("/helper.md"),
               QStringLiteral("---\nname: helper\ndescription: Helps with writing\nskills: house-style, missing-skill\n---\nYou help.\n"));
    const auto registry = composeToolRegistry(inputs);
    const auto service = composeAiService(inputs, registry);
    test::ScriptedTurn spawn;
    spawn.toolCalls = {test::ScriptedToolCall{
        QStringLiteral("a1"), QStringLiteral("Agent"),
        {QString::fromStdString(Json{{"description", "write it"}, {"prompt", "draft a note"}, {"subagent_type", "helper"}}.dump())}}};
    // Both levels draw from one queue: request 0 is the main conversation and starts the agent,
    // request 1 is the sub-agent, request 2 is the main conversation again with the agent's
    // result.
    server.enqueue(spawn);
    server.enqueue(answer(QStringLiteral("drafted")));
    server.enqueue(answer(QStringLiteral("all done")));
    auto messages = std::make_shared<MessageList>();
    messages->push_back(std::make_shared<UserMessage>(QStringLiteral("get help")));
    test::runTask(service->sendMessage(std::make_shared<TurnCancelToken>(), messages, {}, true), std::chrono::seconds(60));
    // Guards at(1) below, the sub-agent's first request.
    ASSERT_GE(server.requests().size(), 2);
    const QString first = QString::fromUtf8(server.requests().at(1).body);
    EXPECT_TRUE(first.contains(QStringLiteral("<command-name>house-style</command-name>"))) << first.toStdString();
    EXPECT_TRUE(first.contains(QStringLiteral("<skill-format>true</skill-format>\\n\\n"))) << first.toStdString();
    EXPECT_TRUE(first.contains(QStringLiteral("Write in short sentences.")));
    // Looks for the closing tag rather than the bare name, so a mere mention of the missing skill
    // would not fail the test.
    EXPECT_FALSE(first.contains(QStringLiteral("missing-skill</command-name>")));
}

// The active project's own agents can be started, with their own prompt; one named like the
// user's agent takes its place.
TEST_F(SkillToolTurn, TheProjectsAgentsRunAndOverrideTheUsers) {
    writeSkill(FileToolsSandbox::userAgentsPath(QStringLiteral("u1")) + QStringLiteral("/helper.md"),
               QStringLiteral("---\nname: helper\ndescription: Helps in general\n---\nYou help in general.\n"));
    writeSkill(FileToolsSandbox::projectAgentsPath(QStringLiteral("u1"), QStringLiteral("p1")) + QStringLiteral("/helper.md"),
               QStringLiteral("---\nname: helper\ndescription: Knows this project's conventions\n---\nYou follow the project's conventions.\n"));
    // The file is called migrations.md but the agent migration-writer; it is started by the name
    // in its header.
    writeSkill(FileToolsSandbox::projectAgentsPath(QStringLiteral("u1"), QStringLiteral("p1")) + QStringLiteral("/migrations.md"),
               QStringLiteral("---\nname: migration-writer\ndescription: Writes database migrations\n---\nYou write migrations.\n"));
    const auto registry = composeToolRegistry(inputs);
    const auto service = composeAiService(inputs, registry);
    auto spawn = [](const char *id, const char *type) {
        test::ScriptedTurn turn;
        turn.toolCalls = {test::ScriptedToolCall{
            QString::fromLatin1(id), QStringLiteral("Agent"),
            {QString::fromStdString(Json{{"description", "help"}, {"prompt", "tidy the module"}, {"subagent_type", type}}.dump())}}};
        return turn;
    };
    // Requests alternate between the levels: 0 main, 1 helper, 2 main, 3 migration-writer, 4 main.
    // Changing the order of these lines would hand a reply to the wrong asker and shift the
    // indexes read below.
    server.enqueue(spawn("a1", "helper"));
    server.enqueue(answer(QStringLiteral("tidied")));
    server.enqueue(spawn("a2", "migration-writer"));
    server.enqueue(answer(QStringLiteral("written")));
    server.enqueue(answer(QStringLiteral("all done")));
    auto messages = std::make_shared<MessageList>();
    messages->push_back(std::make_shared<UserMessage>(QStringLiteral("get help")));
    test::runTask(service->sendMessage(std::make_shared<TurnCancelToken>(), messages, {}, true), std::chrono::seconds(60));
    // The exact count makes sure that neither agent took an extra turn, which would move request
    // 3.
    ASSERT_EQ(server.requests().size(), 5);
    const QString helper = QString::fromUtf8(server.requests().at(1).body);
    EXPECT_TRUE(helper.contains(QStringLiteral("You follow the project's conventions."))) << helper.toStdString();
    // The user's prompt must be gone altogether: the project's agent replaces it and is not added
    // to it.
    EXPECT_FALSE(helper.contains(QStringLiteral("You help in general.")));
    const QString writer = QString::fromUtf8(server.requests().at(3).body);
    EXPECT_TRUE(writer.contains(QStringLiteral("You write migrations."))) << writer.left(2000).toStdString();
}

}  // namespace TL_UNITY_ID
