// Chat search over a large store: 2,000 conversations of about 100 KB each (200 MB of
// transcripts) with their summaries in the local database, searched for a word that the shown
// text of every tenth conversation holds and the tool output of others (which the search must
// pass over). Beside it ripgrep with the same pattern, case-insensitive, one match a file: over
// the transcripts the search covers (the 50 most recently modified, "rg") and over all of them
// ("rg-all-transcripts"). TOLVANE_BENCH_SMALL makes the store 200 conversations of about 10 KB.
#include <benchmark/benchmark.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUuid>

#include "chat_session/cc_chat_search.h"
#include "services/sync/local_database.h"
#include "services/sync/session_store/local_database_session_metadata_cache.h"
#include "services/sync/session_store/session_paths.h"
#include "services/sync/session_store/session_store.h"
#include "support/coro_test.h"
#include "types/message.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

namespace {

const QString kSearchUser = QStringLiteral("bench-user");
const QString kSearchWord = QStringLiteral("Persimmon");

tl::InstallationIdAccess fixedDevice() {
    tl::InstallationIdAccess sources;
    sources.platformId = []() -> std::optional<QString> { return QStringLiteral("bench-device"); };
    return sources;
}

/// One conversation as the store writes it: exchanges of a question, a tool call, its output
/// and an answer, linked one to the next, about `exchanges` × 3.4 KB.
QByteArray conversationText(int index, int exchanges) {
    QByteArray out;
    std::optional<QString> tail;
    auto add = [&](std::shared_ptr<tl::Message> m) {
        m->parentUuid = tail;
        out += m->toJsonLine().toUtf8() + '\n';
        tail = m->uuid;
    };
    QString listing;
    for (int i = 0; i < 24; ++i) listing += QStringLiteral("-rw-r--r-- 1 user user %1 notes-%2.txt\n").arg(1000 + i).arg(i);
    QString answer;
    for (int i = 0; i < 12; ++i)
        answer += QStringLiteral("柠檬树的叶子发黄，多半是缺铁或者浇水太多。Check the soil, water less often, feed it %1 times. ").arg(i);
    for (int e = 0; e < exchanges; ++e) {
        const bool last = e == exchanges - 1;
        add(std::make_shared<tl::UserMessage>(QStringLiteral("第 %1 个问题：我的柠檬树 %2 怎么了？请看看这些笔记。").arg(e).arg(index)));
        const QString call = QStringLiteral("call-%1-%2").arg(index).arg(e);
        add(std::make_shared<tl::AssistantMessage>(std::vector<tl::ContentBlock>{
            tl::TextBlock{QStringLiteral("我先看看文件。")},
            tl::ToolUseBlock{call, QStringLiteral("Bash"), tl::Json{{"command", "ls -la notes"}}}}));
        auto result = std::make_shared<tl::UserMessage>(listing + (last && index % 10 == 5 ? kSearchWord : QString()));
        result->toolCallId = call;
        add(result);
        const QString said = last && index % 10 == 0 ? answer + QStringLiteral("A ") + kSearchWord + QStringLiteral(" tree needs the same.") : answer;
        add(std::make_shared<tl::AssistantMessage>(std::vector<tl::ContentBlock>{tl::TextBlock{said}}));
    }
    return out;
}

struct SearchCorpus {
    SearchCorpus() {
        const bool small = qEnvironmentVariableIsSet("TOLVANE_BENCH_SMALL");
        const int conversations = small ? 200 : 2000;
        const int exchanges = small ? 3 : 30;
        tl::FileToolsSandbox::setAppDataRootForTesting(dir.path());
        db = tl::LocalDatabase::atPath(dir.filePath(QStringLiteral("local.db")), kSearchUser);
        store = std::make_shared<tl::SessionStore>(std::make_shared<tl::LocalDatabaseSessionMetadataCache>(db.get(), kSearchUser),
                                                   kSearchUser, fixedDevice());
        for (int i = 0; i < conversations; ++i) {
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            const QString path = tl::SessionPaths::sessionFile(kSearchUser, tl::kDefaultSandboxProject, id);
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly)) continue;
            const QByteArray text = conversationText(i, exchanges);
            file.write(text);
            bytes += text.size();
            allFiles << path;
        }
        tl::test::runTask(store->reconcileMetadataCache());
        // The search covers the most recently modified sessions, in the order the store lists them.
        for (const tl::LogOption &s : tl::test::runTask(store->listSessions())) {
            if (searchedFiles.size() == 50) break;
            searchedFiles << tl::SessionPaths::sessionFile(kSearchUser, tl::kDefaultSandboxProject, s.sessionId);
        }
    }
    QTemporaryDir dir;
    std::unique_ptr<tl::LocalDatabase> db;
    std::shared_ptr<tl::SessionStore> store;
    QStringList allFiles;
    QStringList searchedFiles;
    qint64 bytes = 0;
};

SearchCorpus &searchCorpus() {
    static SearchCorpus c;
    tl::FileToolsSandbox::setAppDataRootForTesting(c.dir.path());
    return c;
}

void BM_ChatSearch(benchmark::State &state) {
    SearchCorpus &c = searchCorpus();
    std::size_t hits = 0;
    for (auto _ : state) hits = tl::test::runTask(tl::searchFullText(c.store, kSearchWord)).size();
    state.counters["hits"] = double(hits);
    state.counters["MB"] = double(c.bytes) / 1e6;
}

/// ripgrep with the search's pattern over `files`: the files with a match.
void grepTranscripts(benchmark::State &state, const QStringList &(*files)(SearchCorpus &)) {
    const QString rg = QStandardPaths::findExecutable(QStringLiteral("rg"));
    if (rg.isEmpty()) {
        state.SkipWithError("rg is not installed");
        return;
    }
    SearchCorpus &c = searchCorpus();
    const QStringList args = QStringList{QStringLiteral("--no-config"), QStringLiteral("--ignore-case"), QStringLiteral("--fixed-strings"),
                                         QStringLiteral("--max-count"), QStringLiteral("1"), QStringLiteral("--files-with-matches"), kSearchWord} +
                             files(c);
    qint64 matched = 0;
    for (auto _ : state) {
        QProcess p;
        p.start(rg, args);
        p.waitForFinished(-1);
        matched = p.readAllStandardOutput().count('\n');
    }
    state.counters["hits"] = double(matched);
}

void BM_ChatSearchRg(benchmark::State &state) {
    grepTranscripts(state, [](SearchCorpus &c) -> const QStringList & { return c.searchedFiles; });
}
void BM_ChatSearchRgAll(benchmark::State &state) {
    grepTranscripts(state, [](SearchCorpus &c) -> const QStringList & { return c.allFiles; });
}

BENCHMARK(BM_ChatSearch)->Name("ChatSearch2000Conversations/tolvane")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChatSearchRg)->Name("ChatSearch2000Conversations/peer:rg")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChatSearchRgAll)->Name("ChatSearch2000Conversations/peer:rg-all-transcripts")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace TL_UNITY_ID
