// One agent turn that continues a long conversation, against the scripted model server over
// loopback, measured as the CPU time of the whole process (worker threads included), for a
// conversation of 10,000 messages and for a fresh one, with a model of the Messages API and one of
// OpenAI-compatible chat completions:
//   ContinuingConversation: as the chat window runs it: the conversation was loaded when it was
//     opened and stays with what runs its turns; the prompt is added, the agent service runs the
//     turn and only the turn's new messages are appended to the transcript (refreshing the
//     session's summary).
//   ReopenedConversation: as the agent driver runs it: a store that has not read the transcript
//     yet loads the session, the turn runs, and the whole conversation is appended (the store
//     writes only what the transcript does not hold yet). Letting go of the conversation read is
//     not counted: it comes when the conversation is closed, after the turn.
// The scripted server runs in this process, so its CPU is counted too: it reads only a request's
// model and stream flag, leaving it little more than Qt's reading of the request's bytes.
#include <benchmark/benchmark.h>

#include <QFile>

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "query/ai_service.h"
#include "services/api/custom_model_key_store.h"
#include "services/sync/session_test_support.h"
#include "support/coro_test.h"
#include "support/scripted_custom_model.h"
#include "support/scripted_model_server.h"
#include "support/unity_id.h"

// Under callgrind (--instr-atstart=no) only the measured turns are counted, on every thread.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TL_START_COUNTING() CALLGRIND_START_INSTRUMENTATION
#define TL_STOP_COUNTING() CALLGRIND_STOP_INSTRUMENTATION
#else
#define TL_START_COUNTING() (void)0
#define TL_STOP_COUNTING() (void)0
#endif

namespace TL_UNITY_ID {

namespace {

using namespace tl;

const QString kSession = QStringLiteral("0b6f3c4e-5a1d-4c2b-9e8f-7a6d5c4b3a21");

/// `count` messages of exchanges: a prompt, a tool call, its result and an answer.
MessageList history(int count) {
    MessageList out;
    for (int i = 0; int(out.size()) < count; ++i) {
        out.push_back(std::make_shared<UserMessage>(QStringLiteral("第 %1 个问题：这个函数为什么慢？").arg(i)));
        ToolUseBlock read;
        read.toolCallId = QStringLiteral("call-%1").arg(i);
        read.toolName = QStringLiteral("Read");
        read.arguments = Json{{"file_path", "/home/demo/project/src/parser.cpp"}};
        out.push_back(std::make_shared<AssistantMessage>(std::vector<ContentBlock>{TextBlock{QStringLiteral("先读一下。")}, read}));
        auto result = std::make_shared<UserMessage>(QStringLiteral("int parse(const char *text) { return 0; }"));
        result->toolCallId = read.toolCallId;
        result->toolName = read.toolName;
        out.push_back(result);
        out.push_back(std::make_shared<AssistantMessage>(
            std::vector<ContentBlock>{TextBlock{QStringLiteral("第 %1 处的循环每次都复制了字符串，改成引用即可。").arg(i)}}));
    }
    out.resize(std::size_t(count));
    return out;
}

void agentTurn(benchmark::State &state, bool reopened, AiModelProtocol protocol = AiModelProtocol::varavavav) {
    const int messages = int(state.range(0));
    CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
    test::SessionFixture fixture;
    test::ScriptedModelServer server;
    if (!server.start()) {
        state.SkipWithError("the scripted model server did not start");
        return;
    }
    AiModel model = test::scriptedCustomModel(server.baseUrl());
    model.contextWindow = 4'000'000;  // the long conversation is continued, not compacted
    model.children[QStringLiteral("chat")].protocol = protocol;
    InMemoryAiSettings settings;
    SignedInScopeConfig config;
    config.userId = QStringLiteral("user-1");
    config.settings = &settings;
    config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{model});
    config.projectRootFor = [&](const QString &) { return fixture.root.path(); };
    SignedInScope scope(config);
    scope.start();
    test::runTask(scope.setupConversation(kSession, QStringLiteral("startup")));
    std::shared_ptr<AiService> service = test::runTask(scope.aiService(kSession));
    if (!service) {
        state.SkipWithError("no agent service");
        return;
    }

    // The conversation as the store writes it, kept to be put back before each turn.
    const QString transcript = fixture.file(kDefaultSandboxProject, kSession);
    QDir().mkpath(QFileInfo(transcript).absolutePath());
    test::SessionFixture::writeFile(transcript, {});
    if (messages > 0) test::runTask(fixture.store()->appendEntries(kSession, history(messages)), std::chrono::minutes(2));
    const QByteArray original = test::SessionFixture::readFile(transcript);

    // With the summary cache the application keeps: every append refreshes the session's row.
    std::unique_ptr<SessionStore> kept = fixture.store(std::make_shared<test::MemoryMetadataCache>());
    std::shared_ptr<MessageList> open;
    // What a reopened turn read stays until the timing is paused: letting go of it comes after
    // the turn, when the conversation is closed or the driver ends.
    std::unique_ptr<SessionStore> store;
    std::shared_ptr<MessageList> conversation;
    const auto turn = [&] {
        if (reopened) {
            store = fixture.store(std::make_shared<test::MemoryMetadataCache>());
            conversation = std::make_shared<MessageList>(test::runTask(store->loadSession(kSession)));
            conversation->push_back(std::make_shared<UserMessage>(QStringLiteral("再看看第二个函数")));
            const QString answer = test::runTask(
                service->sendMessage(std::make_shared<TurnCancelToken>(), conversation, [](const AgentEvent &) {}, true));
            test::runTask(store->appendEntries(kSession, *conversation));
            return answer;
        }
        if (!open) open = std::make_shared<MessageList>(test::runTask(kept->loadSession(kSession)));
        const size_t before = open->size();
        open->push_back(std::make_shared<UserMessage>(QStringLiteral("再看看第二个函数")));
        const QString answer = test::runTask(
            service->sendMessage(std::make_shared<TurnCancelToken>(), open, [](const AgentEvent &) {}, true));
        test::runTask(kept->appendEntries(kSession, MessageList(open->begin() + qsizetype(before), open->end())));
        return answer;
    };
    // The conversation's first turn here also writes its session notes (a model call of its own);
    // the turns measured are the ones after it.
    server.enqueue(test::ScriptedTurn::okText());
    server.enqueue(test::ScriptedTurn::okText());
    test::SessionFixture::writeFile(transcript, original);
    turn();
    test::spinUntil([&] { return server.requests().size() >= 2; }, 20000);

    qint64 turns = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The last turn's conversation goes now, with what its background work (the session
        // notes' model call) still holds of it, so that the next turn does not pay for letting
        // go of it.
        const std::weak_ptr<const Message> previous =
            conversation && !conversation->empty() ? conversation->front() : MessagePtr();
        conversation.reset();
        store.reset();
        test::spinUntil([&] { return previous.expired(); }, 20000);
        // The reopened conversation starts from the same transcript each time; the open one
        // grows by a turn each time, as a chat does.
        if (reopened) test::SessionFixture::writeFile(transcript, original);
        // A growing conversation's session notes are written again now and then, with a model
        // call of their own: a spare answer is kept ready for it.
        while (server.pendingTurns() < 2) server.enqueue(test::ScriptedTurn::okText());
        server.clearRequests();
        state.ResumeTiming();
        TL_START_COUNTING();
        benchmark::DoNotOptimize(turn().data());
        TL_STOP_COUNTING();
        ++turns;
    }
    state.SetItemsProcessed(turns);
    state.SetLabel("turns");
    test::runTask(scope.dispose());
}
void continuingTurn(benchmark::State &state) { agentTurn(state, false); }
void reopenedTurn(benchmark::State &state) { agentTurn(state, true); }
void continuingOpenAiTurn(benchmark::State &state) { agentTurn(state, false, AiModelProtocol::openaiCompat); }
void reopenedOpenAiTurn(benchmark::State &state) { agentTurn(state, true, AiModelProtocol::openaiCompat); }
BENCHMARK(continuingTurn)->Name("BM_AgentTurnContinuingConversation")->Arg(10000)->Arg(0)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(continuingOpenAiTurn)->Name("BM_AgentTurnContinuingConversationOpenAi")->Arg(10000)->Arg(0)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(reopenedTurn)->Name("BM_AgentTurnReopenedConversation")->Arg(10000)->Arg(0)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(reopenedOpenAiTurn)->Name("BM_AgentTurnReopenedConversationOpenAi")->Arg(10000)->Arg(0)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace TL_UNITY_ID
