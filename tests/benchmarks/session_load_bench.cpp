// Loading a long transcript (lines per second): reading the file, decoding every line and
// rebuilding the conversation chain, as a session load does on a cache miss.
#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include "services/sync/session_store/session_transcript_io.h"
#include "types/message.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

namespace {

// A multiple of four, so the transcript ends on a finished round: 25,000 each of prompts, calls,
// results and answers. The writer and the items count share it, which keeps the lines per second
// true when it changes.
constexpr int kLines = 100'000;

/// A conversation of prompts, tool calls, results and answers, linked as the store writes it.
QString writeTranscript(const QTemporaryDir &dir) {
    const QString path = dir.filePath(QStringLiteral("session.jsonl"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray buffer;
    std::optional<QString> tail;
    for (int i = 0; i < kLines; ++i) {
        std::shared_ptr<tl::Message> m;
        switch (i % 4) {
        case 0: m = std::make_shared<tl::UserMessage>(QStringLiteral("question %1 with some words in it").arg(i)); break;
        case 1: {
            std::vector<tl::ContentBlock> blocks{tl::TextBlock{QStringLiteral("let me look")},
                                                 tl::ToolUseBlock{QStringLiteral("call-%1").arg(i), QStringLiteral("Bash"),
                                                                  tl::Json{{"command", "ls -la"}}}};
            m = std::make_shared<tl::AssistantMessage>(std::move(blocks));
            break;
        }
        case 2: {
            auto result = std::make_shared<tl::UserMessage>(QStringLiteral("total 0\n-rw-r--r-- 1 user user 0 file.txt"));
            result->toolCallId = QStringLiteral("call-%1").arg(i - 1);
            m = result;
            break;
        }
        default:
            m = std::make_shared<tl::AssistantMessage>(std::vector<tl::ContentBlock>{tl::TextBlock{QStringLiteral("answer %1").arg(i)}});
        }
        m->parentUuid = tail;
        tl::Json j = m->toJson();
        // The root carries an explicit null, whatever toJson wrote for an empty parent.
        if (!tail) j["parent_uuid"] = nullptr;
        buffer += QByteArray::fromStdString(j.dump()) + '\n';
        tail = m->uuid;
    }
    // QFile buffers its writes; its destructor flushes and closes on return, before the caller
    // reads the path.
    file.write(buffer);
    return path;
}

void BM_LoadTranscript100kLines(benchmark::State &state) {
    QTemporaryDir dir;
    const QString path = writeTranscript(dir);
    size_t chain = 0;
    // The transcript is written before the loop and stays untimed; freeing `lines` and `messages`
    // at the end of each pass is timed.
    for (auto _ : state) {
        const auto lines = tl::readTranscriptFile(path, QStringLiteral("bench"));
        const tl::MessageList messages = tl::buildChainFromLines(lines);
        chain = messages.size();
        benchmark::DoNotOptimize(messages.data());
    }
    // The last pass's length, to be set against the 100,000 lines written.
    state.counters["chain"] = double(chain);
    state.SetItemsProcessed(state.iterations() * kLines);
    state.SetLabel("items/s = lines per second");
}
BENCHMARK(BM_LoadTranscript100kLines)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace TL_UNITY_ID
