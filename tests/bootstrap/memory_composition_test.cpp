// Long-term memory in a real conversation: the composed agent service sends the memory
// guidelines in its system prompt and the memory attachment (index and the notes the small
// model picked) in the turn; the conversation's file tools refuse a note holding a token and a
// note without a scope, write a good note and rebuild the index; the gates hold background
// memory runs to the user's own notes, as the file system resolves the path; an instruction file
// written in a conversation goes up under its project's id, the sandbox's without a project.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "../support/coro_test.h"
#include "../support/scripted_model_server.h"
#include "../support/test_helpers.h"
#include "bootstrap/ai_settings_source.h"
#include "bootstrap/conversation_composition.h"
#include "bootstrap/memory_composition.h"
#include "services/api/cc_message_packer.h"
#include "memdir/application/memory_providers.h"
#include "memdir/application/memory_service.h"
#include "memdir/data/memory_local_data_source.h"
#include "query/ai_service.h"
#include "services/state/read_file_state.h"
#include "services/state/session_scope.h"
#include "tool_registry.h"
#include "tools/memory_tool_set.h"
#include "tools/tool_path_resolver.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Both the chat endpoint and the small model are built from this shape, each with its own server
// address, so a request shows by where it lands which of the two was asked.
AiModel scriptedModel(const QString &id, const QString &baseUrl) {
    AiModel model;
    model.id = id;
    AiSubModel chat;
    chat.protocol = AiModelProtocol::openaiCompat;
    chat.baseUrl = baseUrl;
    chat.model = QStringLiteral("m");
    chat.apiKey = QStringLiteral("k");
    model.children[QStringLiteral("chat")] = chat;
    return model;
}

// Goes through the JSON writer so that line breaks and quotes in a note are escaped. The same
// string serves as the arguments of a scripted tool call and of a direct dispatch.
QString writeArgs(const QString &path, const QString &content) {
    return QString::fromStdString(Json{{"file_path", toStd(path)}, {"content", toStd(content)}}.dump());
}

// A file that cannot be opened reads as an empty string. A check that some text is absent
// therefore also passes when the file is missing, so pair it with a check for text that must be
// there.
QString readText(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Plays user u1 in project p1 over a temporary app data folder. The app data root and the device
// identity live outside the fixture, so both are reset around each test; otherwise one test would
// see the folder or device of another.
class MemoryCompositionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(appData.isValid());
        FileToolsSandbox::setAppDataRootForTesting(appData.path());
        forgetMemoryDeviceState();
        ASSERT_TRUE(chatServer.start() && smallServer.start());
        // The folder follows user_<user>/projects/<project>/memory below the app data root, the
        // layout the gates and the prompt are checked against.
        dir = appData.filePath(QStringLiteral("user_u1/projects/p1/memory"));
        // The short device id comes from the start of this value in lower case: ABCDEF12...
        // becomes abcdef12, which the first test expects in the identity and in the refusal text.
        providers = std::make_unique<MemoryProviders>(QStringLiteral("u1"), []() -> QCoro::Task<QString> {
            co_return QStringLiteral("ABCDEF1234567890abcdef1234567890");
        });
    }
    void TearDown() override {
        forgetMemoryDeviceState();
        // Ends the override, since the temporary folder disappears with the fixture and the root
        // must not keep pointing at it.
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }
    // Each call returns fresh inputs over the same servers, scope and providers. The memory
    // service is bound to p1 here, so a test that changes projectId afterwards must also replace
    // memoryService if it wants the other project's notes.
    ConversationInputs inputs() {
        ConversationInputs in;
        in.conversationId = QStringLiteral("conv-memory");
        in.userId = QStringLiteral("u1");
        in.projectId = QStringLiteral("p1");
        in.projectRoot = appData.filePath(QStringLiteral("work"));
        QDir().mkpath(in.projectRoot);
        in.scope = scope;
        const ChatEndpointPtr endpoint = buildChatEndpoint(scriptedModel(QStringLiteral("custom:chat"), chatServer.baseUrl()),
                                                           std::make_shared<DefaultMessagePacker>(true));
        // The endpoint is captured by value, so the shared pointer keeps it alive after this
        // function returns.
        in.currentEndpoint = [endpoint] { return endpoint; };
        const AiModel small = scriptedModel(QStringLiteral("custom:small"), smallServer.baseUrl());
        // The captured model lives in the lambda object and not in the coroutine frame. The body
        // never suspends, so it has finished with the model before the caller gets the task back.
        in.smallFastModel = [small]() -> QCoro::Task<std::optional<AiModel>> { co_return std::optional<AiModel>(small); };
        in.memoryService = providers->service(in.projectId);
        return in;
    }

    // Declared first and so destroyed last: the providers and servers are gone before the folder
    // is removed.
    QTemporaryDir appData;
    QString dir;
    // Two servers keep the counts apart: the conversation's own requests arrive at the first, the
    // choice of relevant notes at the second.
    test::ScriptedModelServer chatServer;
    test::ScriptedModelServer smallServer;
    std::unique_ptr<MemoryProviders> providers;
    std::shared_ptr<SessionScope> scope = createSessionScope();
};

}  // namespace

// One user message leads to two chat requests: the first is answered with three Write calls, the
// second carries their results. The notes picked by the small model are looked for in the second
// request, because the choice is still running when the first goes out.
TEST_F(MemoryCompositionTest, ARealTurnCarriesMemoryAndTheToolsGuardNotes) {
    test::writeFile(dir + QStringLiteral("/tea.md"),
                    "---\nname: tea\ndescription: Prefers green tea\ntype: user\napplies_to: all\n---\n\nGreen, no sugar.\n");
    // Scoped to device 99999999 while this device is abcdef12, so the note must stay out of the
    // rebuilt index.
    test::writeFile(dir + QStringLiteral("/laptop.md"),
                    "---\ndescription: The other laptop\napplies_to: Laptop (id 99999999)\n---\nx\n");
    // The device becomes known and the project's index is rebuilt for it once.
    test::runTask(providers->ensureDeviceIdentity(QStringLiteral("p1")));
    // An assertion and not an expectation, because the identity is dereferenced below and an empty
    // optional must end the test here.
    ASSERT_TRUE(currentDeviceIdentity().has_value());
    EXPECT_EQ(currentDeviceIdentity()->shortId, "abcdef12");
    EXPECT_TRUE(readText(dir + QStringLiteral("/MEMORY.md")).contains(QStringLiteral("- [tea](tea.md) \u2014 Prefers green tea")));
    EXPECT_FALSE(readText(dir + QStringLiteral("/MEMORY.md")).contains(QStringLiteral("laptop")));

    // Set on the scope object that inputs() hands to the conversation, so the composed tools see
    // this mode when the scripted writes run.
    scope->permissionMode = PermissionMode::acceptEdits;
    const ConversationInputs in = inputs();
    const auto registry = composeToolRegistry(in);
    const auto service = composeAiService(in, registry);

    // The prefix and 36 letters make a string of 40 characters in the form that the credential
    // check reports as github-pat.
    const QString token = QStringLiteral("ghp_") + QString(36, u'a');
    test::ScriptedTurn writes;
    writes.eventDelayMs = 300;  // the selection answers first
    // The good note first: a refused write aborts the writes queued after it.
    writes.toolCalls = {
        {QStringLiteral("w1"), QStringLiteral("Write"),
         {writeArgs(dir + "/coffee.md", "---\ndescription: Drinks coffee black\ntype: user\napplies_to: all\n---\nBlack.\n")}},
        {QStringLiteral("w2"), QStringLiteral("Write"),
         {writeArgs(dir + "/secret.md", "---\ndescription: key\ntype: reference\napplies_to: all\n---\nkey " + token + "\n")}},
        {QStringLiteral("w3"), QStringLiteral("Write"), {writeArgs(dir + "/noscope.md", "---\ndescription: d\ntype: user\n---\nx\n")}},
    };
    // Replies are handed out in the order they are queued: the tool calls answer the first
    // request, the plain text ends the turn after the second.
    chatServer.enqueue(writes);
    chatServer.enqueue(test::ScriptedTurn::okText());
    test::ScriptedTurn pick;
    // The small model answers with file names and not note titles; tea.md is the name under which
    // the note lies in the memory folder.
    pick.textChunks = {QStringLiteral("{\"selected_filenames\": [\"tea.md\"]}")};
    smallServer.enqueue(pick);

    auto messages = std::make_shared<MessageList>();
    messages->push_back(std::make_shared<UserMessage>(QStringLiteral("which tea do I like?")));
    test::runTask(service->sendMessage(nullptr, messages, {}, true));

    ASSERT_EQ(chatServer.requests().size(), 2);
    const QString first = QString::fromUtf8(chatServer.requests().at(0).body);
    EXPECT_TRUE(first.contains(QStringLiteral("# Memory System")));
    EXPECT_TRUE(first.contains(QStringLiteral("Memory files live under your per-user memory dir: `") + dir));
    EXPECT_TRUE(first.contains(QStringLiteral("- Device: ") + currentDeviceIdentity()->runtimeLine()));

    ASSERT_EQ(smallServer.requests().size(), 1);
    // The body is compared as raw JSON, where a line break is the two characters backslash and n,
    // hence the doubled backslash.
    EXPECT_TRUE(QString::fromUtf8(smallServer.requests().at(0).body).contains(QStringLiteral("User query:\\nwhich tea do I like?")));

    const Json &second = chatServer.requests().at(1).json;
    const QString secondText = QString::fromUtf8(chatServer.requests().at(1).body);
    EXPECT_TRUE(secondText.contains(QStringLiteral("## Relevant memories for this turn")));
    EXPECT_TRUE(secondText.contains(QStringLiteral("## Memory: tea [user] (today)")));
    QStringList toolResults;
    // Collects the tool messages in the order they stand in the request, which matches w1, w2 and
    // w3, so positions 0, 1 and 2 below are coffee, secret and noscope.
    for (const Json &message : second["messages"])
        if (message.value("role", std::string()) == "tool") toolResults << fromStd(message["content"].dump());
    ASSERT_EQ(toolResults.size(), 3);
    EXPECT_FALSE(toolResults.at(0).contains(QStringLiteral("error")));
    EXPECT_TRUE(toolResults.at(1).contains(QStringLiteral("content appears to contain secret credentials (detected: github-pat)")));
    EXPECT_TRUE(toolResults.at(2).contains(QStringLiteral("write rejected \u2014 Memory note is missing the `applies_to` frontmatter field")));
    // The refusal quotes this device's own id, so the model can correct the note with a scope that
    // fits.
    EXPECT_TRUE(toolResults.at(2).contains(QStringLiteral("(id abcdef12)`")));

    // The message alone does not prove a refusal; the files must also be missing from the disk.
    EXPECT_FALSE(QFile::exists(dir + QStringLiteral("/secret.md")));
    EXPECT_FALSE(QFile::exists(dir + QStringLiteral("/noscope.md")));
    EXPECT_TRUE(QFile::exists(dir + QStringLiteral("/coffee.md"))) << toolResults.at(0).toStdString();
    // The coffee note has no name field, so its index entry takes the title from the file name:
    // coffee.md gives [coffee](coffee.md), followed by the description.
    EXPECT_TRUE(readText(dir + QStringLiteral("/MEMORY.md")).contains(QStringLiteral("- [coffee](coffee.md) \u2014 Drinks coffee black")));
}

TEST_F(MemoryCompositionTest, EachConversationsPromptNamesItsOwnProjectsMemory) {
    // A conversation of another project composed later must not lend the first its memory folder.
    ConversationInputs first = inputs();
    // Without a small model there is no selection request, so the turn needs one scripted reply
    // from the chat server and nothing from the other.
    first.smallFastModel = {};
    const auto service = composeAiService(first, composeToolRegistry(first));
    ConversationInputs other = inputs();
    other.conversationId = QStringLiteral("conv-other");
    other.projectId = QStringLiteral("p2");
    other.smallFastModel = {};
    // Replaced together with projectId, since inputs() had already bound the service to p1.
    other.memoryService = providers->service(other.projectId);
    // This service never sends anything. Composing it after the first and keeping it alive is the
    // whole test: state shared between the two would show up as p2 in the first prompt.
    const auto otherService = composeAiService(other, composeToolRegistry(other));

    chatServer.enqueue(test::ScriptedTurn::okText());
    auto messages = std::make_shared<MessageList>();
    messages->push_back(std::make_shared<UserMessage>(QStringLiteral("hello")));
    test::runTask(service->sendMessage(nullptr, messages, {}, true));

    ASSERT_EQ(chatServer.requests().size(), 1);
    const QString body = QString::fromUtf8(chatServer.requests().at(0).body);
    EXPECT_TRUE(body.contains(QStringLiteral("Memory files live under your per-user memory dir: `") + dir));
    EXPECT_FALSE(body.contains(QStringLiteral("projects/p2/memory")));
}

TEST_F(MemoryCompositionTest, GatesFollowTheFileSystemToTheUsersOwnNotes) {
    QDir().mkpath(dir);
    // Ends in the same user_u1/projects/p1/memory as the real folder, so a gate that only looked
    // for that tail in the path would wrongly accept it.
    const QString elsewhere = appData.filePath(QStringLiteral("elsewhere/user_u1/projects/p1/memory"));
    QDir().mkpath(elsewhere);
    ASSERT_TRUE(QFile::link(elsewhere, dir + QStringLiteral("/linked")));
    // The link's target is never created; a write through it would create a file outside the
    // folder, so the gate must refuse it although nothing exists there yet.
    ASSERT_TRUE(QFile::link(elsewhere + QStringLiteral("/target.md"), dir + QStringLiteral("/escape.md")));

    const FilePathGate gate = memoryNotePathGate([] { return QStringLiteral("u1"); }, QStringLiteral("p1"));
    // Two cases look alike as text. Both sub/../note.md and linked/../note.md shorten to note.md,
    // but linked leads elsewhere, so its parent is a folder outside the user's memory and the path
    // is refused. The memory2 case shares the beginning of the folder's name without lying inside
    // it.
    const struct {
        QString path;
        bool allowed;
    } cases[] = {
        {dir + QStringLiteral("/note.md"), true},
        {dir + QStringLiteral("/sub/../note.md"), true},
        {dir + QStringLiteral("/MEMORY.md"), false},
        {dir + QStringLiteral("/note.txt"), false},
        {elsewhere + QStringLiteral("/note.md"), false},
        {dir + QStringLiteral("/linked/../note.md"), false},
        {dir + QStringLiteral("/escape.md"), false},
        {dir + QStringLiteral("/../memory2/note.md"), false},
        {appData.filePath(QStringLiteral("user_u2/projects/p1/memory/note.md")), false},
        {appData.filePath(QStringLiteral("user_u1/projects/p2/memory/note.md")), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        EXPECT_EQ(gate(c.path), c.allowed);
    }

    // The background tool set: a note outside the gate is refused before anything is written.
    MemoryToolSetInputs set;
    set.userId = [] { return QStringLiteral("u1"); };
    set.projectId = QStringLiteral("p1");
    set.resolver = ToolPathResolver(QStringLiteral("u1"), QStringLiteral("p1"), true, nullptr);
    set.services.memoryService = providers->service(QStringLiteral("p1"));
    const auto tools = buildMemoryToolSet(set);
    EXPECT_EQ(tools->toolNames(), (QStringList{"Read", "Write", "Edit", "Delete", "Glob", "Grep", "Bash"}));
    // Has a description and a scope, so when a write of it is refused the path is the only reason
    // left.
    const QString note = QStringLiteral("---\ndescription: d\napplies_to: all\n---\nx\n");
    const Json refused = test::runTask(tools->dispatch(writeArgs(elsewhere + QStringLiteral("/note.md"), note), QStringLiteral("Write"))).data;
    EXPECT_TRUE(QString::fromStdString(refused.dump()).contains(QStringLiteral("write rejected \u2014 path outside the permitted scope")));
    EXPECT_FALSE(QFile::exists(elsewhere + QStringLiteral("/note.md")));
    test::runTask(tools->dispatch(writeArgs(dir + QStringLiteral("/ok.md"), note), QStringLiteral("Write")));
    EXPECT_TRUE(QFile::exists(dir + QStringLiteral("/ok.md")));
    EXPECT_TRUE(readText(dir + QStringLiteral("/MEMORY.md")).contains(QStringLiteral("- [ok](ok.md)")));
    // The index is the store's alone.
    test::runTask(tools->dispatch(writeArgs(dir + QStringLiteral("/MEMORY.md"), note), QStringLiteral("Write")));
    EXPECT_TRUE(readText(dir + QStringLiteral("/MEMORY.md")).contains(QStringLiteral("- [ok](ok.md)")));
    EXPECT_FALSE(memoryNotePathGate([] { return QStringLiteral("u1"); }, QStringLiteral("p1"))(dir + QStringLiteral("/MEMORY.md")));

    // These paths are relative to the project folder. INSTRUCTIONS.md counts at the top level but
    // not under docs, and below rules a nested Markdown file counts while a .txt file does not.
    EXPECT_TRUE(isProjectInstructionPath(QStringLiteral("INSTRUCTIONS.md")));
    EXPECT_TRUE(isProjectInstructionPath(QStringLiteral("rules/a/b.md")));
    EXPECT_FALSE(isProjectInstructionPath(QStringLiteral("rules/a.txt")));
    EXPECT_FALSE(isProjectInstructionPath(QStringLiteral("docs/INSTRUCTIONS.md")));
}

TEST_F(MemoryCompositionTest, AnInstructionFileWrittenInAConversationSyncsUnderItsProjectOrTheSandboxsId) {
    const struct {
        QString projectId, folder;
    } cases[] = {{QStringLiteral("p1"), QStringLiteral("p1")}, {QString(), QStringLiteral("default-sandbox")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        // Shared with the callback, which is stored in the inputs and the tools composed from
        // them, so the list does not depend on this loop's locals.
        auto pushed = std::make_shared<QStringList>();
        ConversationInputs in = inputs();
        in.projectId = c.projectId;
        in.pushProjectFile = [pushed](QString path, QString projectId, QString ownerId) -> QCoro::Task<std::optional<QString>> {
            *pushed << projectId + u'|' + path + u'|' + ownerId;
            co_return std::nullopt;
        };
        // The file lies directly in the project folder, beside the memory folder and not in it.
        const QString file = appData.filePath(QStringLiteral("user_u1/projects/") + c.folder + QStringLiteral("/INSTRUCTIONS.md"));
        QDir().mkpath(QFileInfo(file).absolutePath());
        const auto registry = composeToolRegistry(in);
        const Json result = test::runTask(registry->dispatch(writeArgs(file, QStringLiteral("# rules\n")), QStringLiteral("Write"))).data;
        EXPECT_EQ(readText(file), QStringLiteral("# rules\n")) << result.dump();
        // Exactly one push is expected, finished by the time the dispatch ends. For p1 the entry
        // is p1|INSTRUCTIONS.md| with the path relative to the project folder and an empty owner
        // after the last bar.
        EXPECT_EQ(*pushed, QStringList{c.folder + QStringLiteral("|INSTRUCTIONS.md|")});
    }
}

TEST_F(MemoryCompositionTest, BackgroundRunPrefixesShareTheConversationsLeadingBlocks) {
    InMemoryAiSettings settings;
    settings.customPrompt = QStringLiteral("CUSTOM-PROMPT");
    settings.appendPrompt = QStringLiteral("APPENDED");
    ConversationInputs in = inputs();
    // The inputs keep a bare pointer, so the settings object must outlive them; it is declared
    // first for that.
    in.settings = &settings;
    const QStringList shared = buildSharedCachePrefix(memoryInputsOf(in));
    const QStringList consolidator = buildConsolidatorPrefix(memoryInputsOf(in));
    // At least two blocks are needed, or the comparison of everything but the last block would
    // compare two empty lists and prove nothing.
    ASSERT_GE(shared.size(), 2);
    ASSERT_EQ(shared.size(), consolidator.size());
    EXPECT_TRUE(shared.front().contains(QStringLiteral("CUSTOM-PROMPT")));
    // The two prefixes may differ only in their last block. Text that varies between the runs must
    // therefore come last, or the common beginning is lost.
    EXPECT_EQ(shared.mid(0, shared.size() - 1), consolidator.mid(0, consolidator.size() - 1));
    EXPECT_EQ(shared.last(), in.memoryService->buildGuidelinesSection());
    EXPECT_EQ(consolidator.last(), in.memoryService->buildSystemPromptSection());
    EXPECT_TRUE(consolidator.last().contains(QStringLiteral("<memory-index source=\"user\">")));

    in.memoryService = nullptr;
    // Without a memory service the guidelines block is left out altogether and not sent empty, so
    // the list is one shorter.
    EXPECT_EQ(buildSharedCachePrefix(memoryInputsOf(in)).size(), shared.size() - 1);
}

}  // namespace TL_UNITY_ID
