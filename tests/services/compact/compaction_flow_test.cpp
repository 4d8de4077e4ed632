// Compaction, session notes, away recaps and prompt suggestions over loopback: a real agent
// service and model clients against the scripted model server, in both wire protocols.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include "../../support/coro_test.h"
#include "../../support/scripted_model_server.h"
#include "bootstrap/background_model_composition.h"
#include "bootstrap/conversation_composition.h"
#include "services/api/cc_message_packer.h"
#include "query/ai_service.h"
#include "services/api/open_ai_client.h"
#include "types/agent_event.h"
#include "services/away_summary/away_summary.h"
#include "services/compact/auto_compactor.h"
#include "services/compact/compactor.h"
#include "services/compact/context_usage.h"
#include "services/compact/microcompactor.h"
#include "services/prompt_suggestion/prompt_suggestion.h"
#include "services/session_memory/session_memory.h"
#include "services/state/read_file_state.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_scope.h"
#include "services/state/session_skill_state.h"
#include "tool_registry.h"
#include "utils/file_tools_sandbox.h"
#include "utils/hooks/hook_registry.h"
#include "utils/messages.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::ScriptedToolCall;
using test::ScriptedTurn;

namespace {

// Runs compaction, session notes, away recaps and prompt suggestions against a scripted server.
// The fixture points the chat endpoint at that server and builds the agent service from config at
// first use. A test queues the server's turns in the order it expects the requests, sends a
// prompt, then examines the recorded requests, the events and the shared message list. The fixture
// tests run once for each wire protocol; the last test drives AwayRecapDriver alone through plain
// callbacks.
const QString kSession = QStringLiteral("session-1");

ScriptedTurn textTurn(const QString &text) {
    ScriptedTurn turn;
    turn.textChunks = {text};
    return turn;
}

ScriptedTurn toolTurn(const QString &id, const QString &name, const QString &arguments) {
    ScriptedTurn turn;
    turn.toolCalls = {ScriptedToolCall{id, name, {arguments}}};
    return turn;
}

// A message of one repeated character, so a test can tell from a long run of that letter whether
// the message reached a request.
std::shared_ptr<UserMessage> textOf(qsizetype chars, QChar fill) { return std::make_shared<UserMessage>(QString(chars, fill)); }

MessagePtr answer(const QString &text) {
    return std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{text}});
}

// Pairs with readResult through the same id: the call is an assistant message, and its result a
// user message that carries the id and the tool name.
MessagePtr readCall(const QString &id) {
    ToolUseBlock use;
    use.toolCallId = id;
    use.toolName = QStringLiteral("Read");
    use.arguments = Json{{"file_path", "/w/a.txt"}};
    return std::make_shared<AssistantMessage>(std::vector<ContentBlock>{use});
}

MessagePtr readResult(const QString &id, const QString &text) {
    auto message = std::make_shared<UserMessage>(text);
    message->toolCallId = id;
    message->toolName = QStringLiteral("Read");
    return message;
}

// Finds no executor and no configured hooks, so no hook from a settings file can run. Hooks in the
// global registry still reach the service when a test sets hookRegistryRef.
HookDispatcherPtr internalHooksOnly() {
    return std::make_shared<HookDispatcher>(
        [](const HookConfig &) { return HookExecutorPtr(); }, [](const QString &) { return std::nullopt; },
        [](HookEvent, const QString &) { return HookConfigList(); }, [](const HookConfigPtr &, const QString &) {});
}

// Holds what a conversation needs around the service. Members are public to the tests, so a test
// can change config or the model before the first send.
class CompactionFlowTest : public ::testing::TestWithParam<AiModelProtocol> {
protected:
    void SetUp() override {
        ASSERT_TRUE(_appData.isValid());
        // Moves the app data into the temporary folder, so the notes files written by the tests
        // stay out of the real one.
        FileToolsSandbox::setAppDataRootForTesting(_appData.path());
        // The hook registry is shared by the whole process, so hooks left by an earlier test would
        // otherwise run here too.
        globalHookRegistry().resetForTesting();
        // Lies below the roughly 30000 tokens of longConversation, so sending a prompt after it
        // triggers compaction.
        qputenv(AutoCompactor::kThresholdEnvVar, "20000");
        // Started before its base address is copied into the chat model below.
        ASSERT_TRUE(server.start());
        model.id = QStringLiteral("custom:test");
        model.displayName = QStringLiteral("Test model");
        model.contextWindow = 200000;
        AiSubModel chat;
        chat.protocol = GetParam();
        chat.baseUrl = server.baseUrl();
        chat.model = QStringLiteral("test-model");
        chat.apiKey = QStringLiteral("test-key");
        model.children[QStringLiteral("chat")] = chat;

        scope = createSessionScope();
        config.currentEndpoint = [this] { return endpoint(); };
        config.toolRegistry = registry;
        config.sessionIdProvider = [] { return kSession; };
        config.userIdProvider = [] { return QStringLiteral("u1"); };
        config.projectIdProvider = [] { return QStringLiteral("p1"); };
        config.costAccumulator = scope->costAccumulator;
        config.readFileState = scope->readFileState;
        config.skills = scope->skillState;
        config.autoCompactor = std::make_shared<AutoCompactor>();
        // The summariser asks through the same endpoint as the conversation, so its requests take
        // their turns from the same script.
        config.compactor = std::make_shared<Compactor>(conversationCompactSummariser([this] { return endpoint(); }, scope, kSession));
        config.sessionMemory = memory;
        memory->registerConversation(kSession, {{}, [] { return QStringLiteral("u1"); }, [] { return QStringLiteral("p1"); }});
    }
    // The environment variable, the hook registry and the data root outlive the fixture, so they
    // are put back for the tests that follow.
    void TearDown() override {
        qunsetenv(AutoCompactor::kThresholdEnvVar);
        globalHookRegistry().resetForTesting();
        FileToolsSandbox::setAppDataRootForTesting(QString());
    }

    // Built once and then reused, so a change to the model after the first call has no effect on
    // the endpoint.
    ChatEndpointPtr endpoint() {
        if (!activeEndpoint) activeEndpoint = buildChatEndpoint(model, std::make_shared<DefaultMessagePacker>(true));
        return activeEndpoint;
    }
    // Created on first use, which leaves a test time to complete config; the notes worker test
    // adds its hooks that way.
    AiService &service() {
        if (!_service) _service = std::make_unique<AiService>(config);
        return *_service;
    }
    // Appends the prompt and runs the turn to its end, returning the final text. The service works
    // on the same list, so a compaction during the turn is visible in messages afterwards.
    QString send(const QString &prompt) {
        messages->push_back(std::make_shared<UserMessage>(prompt));
        return test::runTask(service().sendMessage(cancel, messages, [this](const AgentEvent &e) { events.push_back(e); }, true));
    }
    int eventCount(const QString &kind) const {
        int n = 0;
        for (const AgentEvent &event : events)
            if (agentEventKindName(event) == kind) ++n;
        return n;
    }
    // The body is raw JSON, so a line break in a prompt appears as a backslash and an n. The index
    // must exist, so tests check the number of requests first.
    QString requestText(int index) const { return QString::fromUtf8(server.requests().at(index).body); }
    /// About 30000 tokens of older conversation: twelve exchanges.
    void longConversation() {
        // Twelve pairs of 5000 characters each make 120000 characters, about 30000 tokens at four
        // characters per token. Pair i uses the letters 'a' + i and 'A' + i, so 'a' marks the
        // oldest pair and 'l' the newest.
        for (int i = 0; i < 12; ++i) {
            messages->push_back(textOf(5000, QChar('a' + i)));
            messages->push_back(answer(QString(5000, QChar('A' + i))));
        }
    }
    void writeNotes(const QString &text) {
        QDir().mkpath(getSessionMemoryDir(*memory, kSession, QStringLiteral("p1")));
        QFile file(getSessionMemoryPath(*memory, kSession, QStringLiteral("p1")));
        // A failed assertion here returns from this helper only; the calling test goes on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    }

    // Declared first and therefore destroyed last, after the service and the server are gone.
    QTemporaryDir _appData;
    test::ScriptedModelServer server;
    AiModel model;
    std::shared_ptr<SessionScope> scope;
    std::shared_ptr<SessionMemory> memory = std::make_shared<SessionMemory>();
    std::shared_ptr<ToolRegistry> registry = std::make_shared<ToolRegistry>();
    AiServiceConfig config;
    std::shared_ptr<MessageList> messages = std::make_shared<MessageList>();
    std::shared_ptr<TurnCancelToken> cancel = std::make_shared<TurnCancelToken>();
    std::vector<AgentEvent> events;

private:
    ChatEndpointPtr activeEndpoint;
    // Declared last, so the service is destroyed before the members it was built from.
    std::unique_ptr<AiService> _service;
};

}  // namespace

TEST_P(CompactionFlowTest, ALongConversationCompactsByItsSessionNotesFirst) {
    longConversation();
    // Puts a marker under one heading of the template, which lets the request be checked for the
    // text of the notes.
    writeNotes(loadSessionMemoryTemplate().replace("# Current State\n", "# Current State\nNOTES-MARKER: fixing the parser\n"));
    server.enqueue(textTurn(QStringLiteral("Carrying on.")));

    EXPECT_EQ(send(QStringLiteral("and now?")), QStringLiteral("Carrying on."));
    EXPECT_EQ(eventCount("AgentCompactStartEvent"), 1);
    EXPECT_EQ(eventCount("AgentCompactDoneEvent"), 1);
    // No summariser was needed: the only request is the turn's own.
    ASSERT_EQ(server.requests().size(), 1);
    const QString request = requestText(0);
    EXPECT_TRUE(request.contains("NOTES-MARKER: fixing the parser"));
    EXPECT_TRUE(request.contains("Recent messages are preserved verbatim."));
    EXPECT_FALSE(request.contains(QString(5000, 'a')));  // the oldest exchange is behind the boundary
    EXPECT_TRUE(request.contains(QString(5000, 'l')));   // the newest ones are kept verbatim

    const std::size_t cutoff = compactCutoffIndex(*messages);
    // Guards the subtraction below, since an unsigned 0 - 1 would wrap to a huge index.
    ASSERT_GT(cutoff, 0u);
    // The boundary message stands directly before the cutoff and the summary at the cutoff itself.
    const auto *boundary = messages->at(cutoff - 1)->as<SystemMessage>();
    ASSERT_TRUE(boundary && boundary->preservedSegment);
    EXPECT_EQ(boundary->payload["trigger"], "auto");
    // Each kept message stands once, after the summary.
    QSet<QString> uuids;
    // The kept messages are placed after the summary, so a message that also stayed in its old
    // place would show up here as a repeated uuid.
    for (const MessagePtr &message : *messages) {
        EXPECT_FALSE(uuids.contains(message->uuid)) << message->uuid.toStdString();
        uuids.insert(message->uuid);
    }
    EXPECT_TRUE(messages->at(cutoff)->as<UserMessage>()->isCompactSummary);
}

TEST_P(CompactionFlowTest, WithoutNotesOldResultsAreClearedAndTheSummaryIsRetriedWhenTooLong) {
    longConversation();
    // No notes are written in this test, so the summary has to come from the model. The three Read
    // results give the clearing of old results something to work on.
    for (int i = 0; i < 3; ++i) {
        messages->push_back(readCall(QStringLiteral("r%1").arg(i)));
        messages->push_back(readResult(QStringLiteral("r%1").arg(i), QStringLiteral("RESULT-%1").arg(i)));
    }
    messages->push_back(answer(QStringLiteral("read them")));
    scope->readFileState->set("/w/recent.txt", "RECENT FILE BODY", false, 2000);
    // Longer than the budget for a restored file, and with a lower last value than recent.txt,
    // which makes it the older of the two.
    scope->readFileState->set("/w/older.txt", QString(30000, 'o'), false, 1000);

    ScriptedTurn tooLong;
    tooLong.httpStatus = 413;
    tooLong.errorBody = R"({"error":{"type":"request_too_large","message":"prompt is too long"}})";
    // The order of the queue is the order of the requests: the refused summary, the repeated
    // summary, then the turn itself.
    server.enqueue(tooLong);
    // Has both tags, to show below that the summary text is kept and the analysis is dropped.
    server.enqueue(textTurn(QStringLiteral("<analysis>long thoughts</analysis>\n<summary>\nSUMMARY-MARKER\n</summary>")));
    server.enqueue(textTurn(QStringLiteral("Carrying on.")));

    EXPECT_EQ(send(QStringLiteral("and now?")), QStringLiteral("Carrying on."));
    EXPECT_EQ(eventCount("AgentCompactDoneEvent"), 1);
    ASSERT_EQ(server.requests().size(), 3);
    // The retried summary request lost its oldest entries and starts with the marker.
    const QString first = requestText(0);
    const QString retry = requestText(1);
    EXPECT_TRUE(first.contains(QString(5000, 'a')));
    // The list holds 24 messages of long conversation, 6 for the reads, 1 answer and the prompt:
    // 32. A fifth of that, rounded down, is 6, which takes the pairs a, b and c and leaves d as
    // the first.
    EXPECT_FALSE(retry.contains(QString(5000, 'a')));
    EXPECT_FALSE(retry.contains(QString(5000, 'c')));  // a fifth of 32 entries: the six oldest went
    EXPECT_TRUE(retry.contains(QString(5000, 'd')));
    EXPECT_TRUE(retry.contains("REMINDER: Do NOT call any tools."));
    // The oldest Read result was cleared before summarising; the two newest results stayed.
    EXPECT_FALSE(first.contains("RESULT-0"));
    EXPECT_TRUE(first.contains("[Old tool result content cleared]"));
    EXPECT_TRUE(first.contains("RESULT-2"));

    const QString turn = requestText(2);
    // The doubled backslash matches the escaped line break in the JSON body.
    EXPECT_TRUE(turn.contains("Summary:\\nSUMMARY-MARKER"));
    EXPECT_FALSE(turn.contains("long thoughts"));
    // Recent files come back, the long one cut to its budget; the read state starts afresh.
    EXPECT_TRUE(turn.contains("RECENT FILE BODY"));
    EXPECT_TRUE(turn.contains("file content truncated for compaction"));
    // At most 20000 characters of the long file may come back, so a run of 20001 must not occur.
    EXPECT_FALSE(turn.contains(QString(20001, 'o')));
    // The files' text now stands in the conversation, but the record of what was read is empty
    // after compaction.
    EXPECT_EQ(scope->readFileState->length(), 0);
}

TEST_P(CompactionFlowTest, TheNotesWorkerEditsTheNotesThroughTheModel) {
    ConversationInputs in;
    in.conversationId = kSession;
    in.userId = QStringLiteral("u1");
    in.projectId = QStringLiteral("p1");
    in.scope = scope;
    in.currentEndpoint = [this] { return endpoint(); };
    in.sessionMemory = memory;
    composeBackgroundModelUses(backgroundModelInputsOf(in), config);  // registers the worker and its hook; suggestions stay off without settings
    config.hookDispatcher = internalHooksOnly();
    // The service looks up its hooks through this callback; without it the notes hook registered
    // above would not be found.
    config.hookRegistryRef = [](HookEvent event, const QString &sessionId) { return globalHookRegistry().bundleFor(event, sessionId); };
    // Far above the roughly 10500 tokens built below, so no compaction uses up a scripted turn.
    qputenv(AutoCompactor::kThresholdEnvVar, "900000");

    for (int i = 0; i < 3; ++i) {
        messages->push_back(textOf(14000, QChar('a' + i)));
        messages->push_back(answer(QStringLiteral("noted")));
    }
    const QString notesPath = getSessionMemoryPath(*memory, kSession, QStringLiteral("p1"));
    // old_string has to match a line of the notes template exactly. The new text repeats that line
    // and adds one, so the template's own wording is kept.
    const Json edit{{"file_path", notesPath.toStdString()},
                    {"old_string", "_Step by step, what was attempted, done? Very terse summary for each step_\n"},
                    {"new_string", "_Step by step, what was attempted, done? Very terse summary for each step_\n- read three files\n"}};
    // The first turn answers the prompt, the second lets the worker call Edit, and the third ends
    // the worker after it has seen the result of the edit.
    server.enqueue(textTurn(QStringLiteral("All three read.")));
    server.enqueue(toolTurn(QStringLiteral("e1"), QStringLiteral("Edit"), QString::fromStdString(edit.dump())));
    server.enqueue(textTurn(QStringLiteral("Notes updated.")));

    EXPECT_EQ(send(QStringLiteral("summarise the files")), QStringLiteral("All three read."));
    QElapsedTimer waited;
    waited.start();
    // send returns when the conversation's own turn is over while the worker still runs, so the
    // event loop has to be kept going. The third request alone is not enough, as the extraction
    // ends after its reply; ten seconds bound the wait.
    while ((server.requests().size() < 3 || memory->state(kSession).extractionInProgress) &&
           waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(server.requests().size(), 3);
    EXPECT_FALSE(memory->state(kSession).extractionInProgress);

    const QString workerRequest = requestText(1);
    EXPECT_TRUE(workerRequest.contains("You are a session memory extractor."));
    EXPECT_TRUE(workerRequest.contains("<current_notes_content>"));
    const Json body = server.requests().at(1).json;
    QStringList tools;
    // One protocol nests the name under "function" and the other has it directly on the tool, so
    // both shapes are read.
    for (const Json &tool : body.value("tools", Json::array()))
        tools << QString::fromStdString(tool.contains("function") ? tool["function"].value("name", "") : tool.value("name", ""));
    EXPECT_EQ(tools, (QStringList{"Read", "Edit"}));
    EXPECT_TRUE(getSessionMemoryContent(*memory, kSession, QStringLiteral("p1"))->contains("- read three files\n"));
    // The notes cover the conversation up to its newest message, the answer just given.
    EXPECT_EQ(memory->state(kSession).lastSummarizedMessageId, messages->back()->uuid);
}

TEST_P(CompactionFlowTest, TheContextReportAndTheManualCompaction) {
    // Without the override the threshold is worked out from the model's own limits.
    qunsetenv(AutoCompactor::kThresholdEnvVar);
    longConversation();
    const auto usage = test::runTask(service().analyzeContextUsage(*messages));
    ASSERT_TRUE(usage);
    qint64 sum = 0;
    for (const ContextCategory &category : usage->categories) sum += category.tokens;
    EXPECT_EQ(sum, 200000);  // the rows, the buffer and the free space fill the window
    EXPECT_EQ(usage->categories.back().name, "Free space");
    EXPECT_EQ(usage->modelName, "Test model");

    // "/compact focus" skips the notes and passes the instructions to the summariser.
    writeNotes(loadSessionMemoryTemplate() + "\nsomething\n");
    // The command itself is in the list, as it would be in a chat, so the test can check that it
    // is left out of the text to summarise.
    messages->push_back(std::make_shared<UserMessage>(QStringLiteral("/compact focus on tests")));
    server.enqueue(textTurn(QStringLiteral("<summary>MANUAL</summary>")));
    const auto result = test::runTask(service().compactConversationManually(*messages, QStringLiteral("focus on tests")));
    ASSERT_TRUE(result);
    // The one request is the summary; the context report above was worked out without asking the
    // model.
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(requestText(0).contains("Additional Instructions:\\nfocus on tests"));
    EXPECT_FALSE(requestText(0).contains("/compact focus on tests"));
    EXPECT_EQ(result->boundaryMessage->payload["trigger"], "manual");
    EXPECT_FALSE(result->summaryMessage->content.contains("read the full transcript"));
    // Without instructions the notes serve.
    const auto fromNotes = test::runTask(service().compactConversationManually(*messages, QString()));
    ASSERT_TRUE(fromNotes);
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(fromNotes->summaryMessage->content.contains("something"));
}

TEST_P(CompactionFlowTest, AwayRecapAndPromptSuggestionAskTheModel) {
    // Even positions are user messages and odd ones answers. With 46 there are more than the recap
    // sends, so its limit shows.
    for (int i = 0; i < 46; ++i) messages->push_back(i % 2 ? answer(QStringLiteral("a%1").arg(i)) : textOf(10, QChar('q')));
    server.enqueue(textTurn(QStringLiteral("Building the parser; next, run the tests.")));
    auto packer = std::make_shared<DefaultMessagePacker>(true);
    LlmProviderConfig provider;
    provider.baseUrl = server.baseUrl();
    provider.apiKey = QStringLiteral("test-key");
    provider.model = QStringLiteral("test-model");
    // This client is built directly, not from the test's protocol parameter, so the recap request
    // has the same shape in both runs.
    auto client = std::make_shared<OpenAiClient>(provider);
    const auto recap = test::runTask(generateAwaySummary(scope->costAccumulator.get(), *messages, client.get(),
                                                         [packer](MessageList m) { return packer->packOpenAi(std::move(m)); },
                                                         memory, QStringLiteral("p1"), kSession, makeAbortSignal()));
    EXPECT_EQ(recap, QStringLiteral("Building the parser; next, run the tests."));
    const Json sent = server.requests().at(0).json["messages"];
    ASSERT_EQ(sent.size(), 31u);  // the last 30 and the prompt
    // The content is dumped to text first, so the check does not depend on whether it is a string
    // or a list of blocks.
    EXPECT_TRUE(QString::fromStdString(sent.back()["content"].dump()).contains("The user stepped away and is coming back."));

    // The suggestion trigger of the composition asks the model once and delivers the answer.
    ConversationInputs in;
    in.conversationId = kSession;
    in.userId = QStringLiteral("u1");
    in.projectId = QStringLiteral("p1");
    in.scope = scope;
    in.currentEndpoint = [this] { return endpoint(); };
    auto settings = std::make_shared<UserSettings>();
    // A settings reader is what the notes worker test leaves out; with one, the composition sets
    // up the suggestion trigger used below.
    in.settingsReader = [settings] { return UserSettingsPtr(settings); };
    PromptSuggestionStore suggestions;
    in.promptSuggestions = &suggestions;
    composeBackgroundModelUses(backgroundModelInputsOf(in), config);
    // The spaces around the text check that the suggestion is trimmed before it is stored.
    server.enqueue(textTurn(QStringLiteral("  run the tests  ")));
    config.promptSuggestionTrigger(*messages, std::nullopt);
    QElapsedTimer waited;
    waited.start();
    // The trigger does not hand back the answer, so the store is polled while the event loop runs,
    // for ten seconds at most.
    while (!suggestions.suggestion(kSession) && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    const auto suggestion = suggestions.suggestion(kSession);
    ASSERT_TRUE(suggestion);
    EXPECT_EQ(suggestion->suggestionText, "run the tests");
    EXPECT_EQ(suggestion->kind, "user_intent");
    EXPECT_TRUE(requestText(1).contains("You are a helpful assistant."));
    EXPECT_TRUE(requestText(1).contains("SUGGESTION MODE"));
}

// Runs each fixture test with both protocols. The function gives the runs readable suffixes, which
// must consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Protocols, CompactionFlowTest,
                         ::testing::Values(AiModelProtocol::openaiCompat, AiModelProtocol::varavavav),
                         [](const auto &info) { return info.param == AiModelProtocol::openaiCompat ? std::string("OpenAi") : std::string("Messages"); });

// Exercises the driver with callbacks over local variables, so the test controls when the
// conversation is busy and counts how often a recap is generated.
TEST(AwayRecap, OneRecapPerAbsenceAndNoneWhileBusy) {
    MessageList messages = {std::make_shared<UserMessage>(QStringLiteral("hi")), answer(QStringLiteral("hello"))};
    bool busy = false;
    int generated = 0;
    AwayRecapDriver::Hooks hooks;
    hooks.isBusy = [&] { return busy; };
    hooks.messages = [&] { return messages; };
    // Completes without awaiting anything, so the driver gets its text without a wait.
    hooks.generate = [&](MessageList, AbortSignalPtr) -> QCoro::Task<std::optional<QString>> {
        ++generated;
        co_return QStringLiteral("recap");
    };
    // The recap goes into the list as an awaySummary message. That message is how a later absence
    // can tell that the newest user message has already been recapped.
    hooks.append = [&](const QString &text) {
        auto recap = std::make_shared<SystemMessage>(SystemSubtype::awaySummary);
        recap->content = text;
        messages.push_back(recap);
    };
    // A delay of 30 milliseconds stands for the length of absence, which keeps the test short.
    AwayRecapDriver driver(hooks, std::chrono::milliseconds(30));
    // Gives up after three seconds without reporting a failure, so the state is checked again
    // after the waits that matter.
    auto waitFor = [](auto condition) {
        QElapsedTimer t;
        t.start();
        while (!condition() && t.elapsed() < 3000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    };

    // Leaving the foreground starts the timer; the recap is generated when it runs out.
    driver.onForegroundChanged(false);
    waitFor([&] { return generated == 1; });
    EXPECT_EQ(generated, 1);
    EXPECT_TRUE(hasAwaySummaryAfterLastUserMessage(messages));
    // Away again without a new user message: no second recap.
    driver.onForegroundChanged(true);
    driver.onForegroundChanged(false);
    // Waiting for the timer to end shows that the absence ran its course and still made no recap.
    waitFor([&] { return !driver.timerActive(); });
    EXPECT_EQ(generated, 1);

    // A new message, then away while busy: pending until idle.
    messages.push_back(std::make_shared<UserMessage>(QStringLiteral("next")));
    busy = true;
    driver.onForegroundChanged(true);
    driver.onForegroundChanged(false);
    waitFor([&] { return driver.pending(); });
    EXPECT_TRUE(driver.pending());
    busy = false;
    // The busy flag is cleared first, so the isBusy callback already agrees with the news; the
    // recap held back then runs without a new absence.
    driver.onBusyChanged(false);
    waitFor([&] { return generated == 2; });
    EXPECT_EQ(generated, 2);
    // Coming back clears everything.
    driver.onForegroundChanged(false);
    driver.onForegroundChanged(true);
    EXPECT_FALSE(driver.timerActive());
    EXPECT_FALSE(driver.pending());
}

}  // namespace TL_UNITY_ID
