// After a real turn over a scripted model: the composed agent starts its memory step, whose
// nested agent writes a note through the write guard (a note without a scope is refused) and
// the conversation gets a "memory_saved" message naming every path it tried to write.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "../support/coro_test.h"
#include "../support/qt_gtest_printers.h"
#include "../support/scripted_model_server.h"
#include "bootstrap/after_turn_memory_composition.h"
#include "bootstrap/conversation_composition.h"
#include "services/api/cc_message_packer.h"
#include "memdir/application/after_turn_memory_step.h"
#include "memdir/application/memory_providers.h"
#include "memdir/application/memory_service.h"
#include "query/ai_service.h"
#include "services/state/session_scope.h"
#include "tool_registry.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// The returned model has a single child under the key "chat", speaking the openaiCompat protocol
// to baseUrl, so its requests land on whichever server the test has started.
AiModel scriptedChatModel(const QString &baseUrl) {
    AiModel model;
    model.id = QStringLiteral("custom:chat");
    AiSubModel chat;
    chat.protocol = AiModelProtocol::openaiCompat;
    chat.baseUrl = baseUrl;
    chat.model = QStringLiteral("m");
    chat.apiKey = QStringLiteral("k");
    model.children[QStringLiteral("chat")] = chat;
    return model;
}

// Going through Json::dump escapes the newlines in the note's front matter; pasted into a string
// by hand, they would make the arguments invalid JSON.
QString writeArgs(const QString &path, const QString &content) {
    return fromStd(Json{{"file_path", toStd(path)}, {"content", toStd(content)}}.dump());
}

// A file that can't be opened reads as an empty string, the same as an empty file. The contains
// checks then simply fail, while proving that a file is absent needs QFile::exists.
QString readText(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

TEST(AfterTurnMemory, AScriptedTurnEndsWithANoteSavedThroughTheGuard) {
    QTemporaryDir appData;
    // The root is set through a static call and outlives this test's objects, so it comes before
    // anything that resolves a path and is put back at the end.
    FileToolsSandbox::setAppDataRootForTesting(appData.path());
    forgetMemoryDeviceState();
    test::ScriptedModelServer chat;
    ASSERT_TRUE(chat.start());
    MemoryProviders providers(QStringLiteral("u1"), []() -> QCoro::Task<QString> { co_return QStringLiteral("ABCDEF1234567890abcdef1234567890"); });
    test::runTask(providers.ensureDeviceIdentity(QStringLiteral("p1")));
    // Built from the same "u1" and "p1" given to the providers and the inputs; if these ids drift
    // apart, the scripted writes aim at a folder that isn't this project's.
    const QString dir = appData.filePath(QStringLiteral("user_u1/projects/p1/memory"));

    ConversationInputs in;
    in.conversationId = QStringLiteral("conv-after-turn");
    in.userId = QStringLiteral("u1");
    in.projectId = QStringLiteral("p1");
    in.scope = createSessionScope();
    const ChatEndpointPtr endpoint = buildChatEndpoint(scriptedChatModel(chat.baseUrl()), std::make_shared<DefaultMessagePacker>(true));
    // The lambda holds its own shared pointer, so each call returns the same endpoint.
    in.currentEndpoint = [endpoint] { return endpoint; };
    in.memoryService = providers.service(in.projectId);
    in.afterTurnMemory = std::make_shared<AfterTurnMemoryServices>();  // no backend: no episodes, no dream
    const auto service = composeAiService(in, composeToolRegistry(in));
    // Nothing after this can happen without the trigger, so a failed composition stops here
    // instead of in the long wait below.
    ASSERT_TRUE(service->config().memoryExtractTrigger);

    // Replies are queued in the order the requests will come: the user's turn, the extraction
    // agent's first request, then its request after the tool results.
    chat.enqueue(test::ScriptedTurn::okText());  // the user's turn
    test::ScriptedTurn writes;                   // the extraction agent
    // Both calls come in one reply. The notes differ where it matters in front matter: tea.md has
    // an applies_to line and noscope.md has none.
    writes.toolCalls = {
        {QStringLiteral("w1"), QStringLiteral("Write"),
         {writeArgs(dir + "/tea.md", "---\ndescription: Drinks green tea\ntype: user\napplies_to: all\n---\nGreen, no sugar.\n")}},
        {QStringLiteral("w2"), QStringLiteral("Write"), {writeArgs(dir + "/noscope.md", "---\ndescription: d\ntype: user\n---\nx\n")}},
    };
    chat.enqueue(writes);
    // Text without tool calls lets the nested agent finish.
    test::ScriptedTurn done;
    done.textChunks = {QStringLiteral("saved")};
    chat.enqueue(done);

    // Declared outside the callback because the notice may arrive after sendMessage's task has
    // completed.
    QList<MessagePtr> notices;
    auto messages = std::make_shared<MessageList>();
    messages->push_back(std::make_shared<UserMessage>(QStringLiteral("I only drink green tea, no sugar.")));
    test::runTask(service->sendMessage(nullptr, messages, [&notices](const AgentEvent &event) {
        if (const auto *system = std::get_if<AgentSystemMessageEvent>(&event)) notices << system->message;
    }, true));
    // The memory step can outlast the turn, so the event loop is spun for up to 10000 ms. Reading
    // notices[0] below relies on this assertion.
    ASSERT_TRUE(test::spinUntil([&] { return !notices.isEmpty(); }, 10000));

    const auto *saved = notices[0]->as<SystemMessage>();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->subtype, SystemSubtype::memorySaved);
    // The array is compared in order, w1's path before w2's, and includes the refused one:
    // written_paths is no proof that a file exists.
    EXPECT_EQ(saved->payload, (Json{{"written_paths", Json::array({toStd(dir + "/tea.md"), toStd(dir + "/noscope.md")})}, {"verb", "Saved"}}));
    EXPECT_TRUE(readText(dir + "/tea.md").contains(QStringLiteral("Green, no sugar.")));
    EXPECT_FALSE(QFile::exists(dir + "/noscope.md"));  // the guard refused it
    // No scripted call writes MEMORY.md, so its mention of tea.md comes from the program itself.
    EXPECT_TRUE(readText(dir + "/MEMORY.md").contains(QStringLiteral("tea.md")));

    // The nested agent shared the turn's system prompt and saw the conversation.
    ASSERT_EQ(chat.requests().size(), 3);
    // Index 0 is the user's turn, 1 the extraction agent's first request and 2 its follow-up; the
    // size check above keeps these indices in range.
    const Json extraction = chat.requests()[1].json["messages"];
    // Without this check, the comparison below could pass with two empty prompts.
    EXPECT_FALSE(service->lastSystemPrompt.isEmpty());
    EXPECT_EQ(extraction.front(), (Json{{"role", "system"}, {"content", toStd(service->lastSystemPrompt)}}));
    const QString asked = fromStd(extraction.back()["content"].get<std::string>());
    // The skill listing, the user's prompt, its meta context and the answer.
    EXPECT_TRUE(asked.startsWith(QStringLiteral("You are now acting as the memory extraction subagent. Analyze the most recent ~4 messages")))
        << asked.left(120).toStdString();
    // Searches the raw body, so the test doesn't fix which message carries the user's words.
    EXPECT_TRUE(QString::fromUtf8(chat.requests()[1].body).contains(QStringLiteral("I only drink green tea")));
    QStringList tools;
    for (const Json &tool : chat.requests()[1].json["tools"]) tools << fromStd(tool["function"]["name"].get<std::string>());
    // List equality pins both the set and the order: one tool more, fewer or moved fails here.
    EXPECT_EQ(tools, (QStringList{"Read", "Write", "Edit", "Delete", "Glob", "Grep", "Bash"}));

    // Undoes the state set up at the start, so later tests in this process don't inherit this
    // device identity or a deleted temporary folder.
    forgetMemoryDeviceState();
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

// Leaves out one requirement at a time: first afterTurnMemory, then memoryService. Either gap must
// leave memoryExtractTrigger unset.
TEST(AfterTurnMemory, ConversationsWithoutTheServicesRunNoProducers) {
    QTemporaryDir appData;
    FileToolsSandbox::setAppDataRootForTesting(appData.path());
    MemoryProviders providers(QStringLiteral("u1"), MemoryProviders::DeviceIdSource());
    ConversationInputs in;
    in.conversationId = QStringLiteral("conv-plain");
    in.userId = QStringLiteral("u1");
    in.projectId = QStringLiteral("p1");
    in.scope = createSessionScope();
    in.memoryService = providers.service(in.projectId);
    AiServiceConfig config;
    composeAfterTurnMemory(afterTurnMemoryInputsOf(in), config);
    EXPECT_FALSE(config.memoryExtractTrigger);
    // Now the services are present and the memory service is missing. The same config is reused,
    // which works because the check above found its trigger still unset.
    in.afterTurnMemory = std::make_shared<AfterTurnMemoryServices>();
    in.memoryService = nullptr;
    composeAfterTurnMemory(afterTurnMemoryInputsOf(in), config);
    EXPECT_FALSE(config.memoryExtractTrigger);
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

// Needs no model or turn. Using "Improved" rather than the "Saved" seen above shows that the verb
// is taken from the argument.
TEST(AfterTurnMemory, TheSavedNoticeCarriesThePathsAndTheVerb) {
    const MessagePtr message = memorySavedMessage({QStringLiteral("/m/a.md")}, QStringLiteral("Improved"));
    const Json line = message->toJson();
    EXPECT_EQ(line["subtype"], "memory_saved");
    EXPECT_EQ(line["payload"], (Json{{"written_paths", Json::array({"/m/a.md"})}, {"verb", "Improved"}}));
}

}  // namespace TL_UNITY_ID
