// Grep over a large generated tree through the ripgrep engine, with the exclusions the Grep tool
// passes, side by side with running ripgrep directly and reading its whole output: listing the
// files with a match (plain, and sorted newest first and cut to the page as the engine does) and
// the matching lines as JSON.
#include <benchmark/benchmark.h>

#include "services/search/ripgrep_search_engine.h"
#include "support/coro_test.h"
#include "utils/permissions/dangerous_paths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace {

// 40 folders of 100 files of about 8 KiB each; every tenth file holds the needle.
struct LargeTree {
    LargeTree() {
        root = QDir(dir.path()).canonicalPath();
        QByteArray filler;
        for (int i = 0; i < 120; ++i) filler += "the quick brown fox jumps over the lazy dog " + QByteArray::number(i) + "\n";
        for (int d = 0; d < 40; ++d) {
            const QString folder = QStringLiteral("%1/d%2/sub").arg(root).arg(d);
            QDir().mkpath(folder);
            for (int f = 0; f < 100; ++f) {
                QFile file(QStringLiteral("%1/f%2.txt").arg(folder).arg(f));
                if (!file.open(QIODevice::WriteOnly)) continue;
                file.write(filler);
                if (f % 10 == 0) file.write("here is the needle_token we look for\n");
                file.write(filler);
            }
        }
    }
    QTemporaryDir dir;
    QString root;
};

LargeTree &tree() {
    static LargeTree t;
    return t;
}

QString rgPath() { return QStandardPaths::findExecutable(QStringLiteral("rg")); }

tl::GrepRequest request(tl::GrepOutputMode mode, const QString &pattern) {
    tl::GrepRequest r;
    r.cwd = tree().root;
    r.path = tree().root;
    r.pattern = pattern;
    r.outputMode = mode;
    r.excludeGlobs = tl::readExcludeGlobs();
    return r;
}

/// The engine's figure: `pattern` "needle_token" is in every tenth file, "lazy" in every file.
void grepWithEngine(benchmark::State &state, tl::GrepOutputMode mode, const QString &pattern) {
    if (rgPath().isEmpty()) {
        state.SkipWithError("rg is not installed");
        return;
    }
    tree();  // built before the clock runs, as for the peer
    tl::RipgrepSearchEngine engine(rgPath());
    qint64 items = 0;
    for (auto _ : state) {
        const tl::GrepResult r = tl::test::runTask(engine.grep(request(mode, pattern)));
        items = mode == tl::GrepOutputMode::content ? r.numLines.value_or(0) : qint64(r.numFiles);
    }
    state.counters["items"] = double(items);
}

/// ripgrep on its own with the same arguments (and `extra`), its output read to the end.
void grepWithRg(benchmark::State &state, tl::GrepOutputMode mode, const QString &pattern, const QStringList &extra = {}) {
    if (rgPath().isEmpty()) {
        state.SkipWithError("rg is not installed");
        return;
    }
    tree();
    QStringList args = tl::RipgrepSearchEngine::buildArgs(request(mode, pattern), {}, false);
    args << extra << QStringLiteral(".");
    qint64 lines = 0;
    for (auto _ : state) {
        QProcess p;
        p.setWorkingDirectory(tree().root);
        p.start(rgPath(), args);
        p.waitForFinished(-1);
        lines = p.readAllStandardOutput().count('\n');
    }
    state.counters["items"] = double(lines);
}

const QStringList kSortedLikeTheEngine{QStringLiteral("--sortr=modified")};

void BM_GrepFiles(benchmark::State &state) { grepWithEngine(state, tl::GrepOutputMode::filesWithMatches, QStringLiteral("needle_token")); }
void BM_GrepFilesRg(benchmark::State &state) { grepWithRg(state, tl::GrepOutputMode::filesWithMatches, QStringLiteral("needle_token")); }
void BM_GrepFilesRgSorted(benchmark::State &state) {
    grepWithRg(state, tl::GrepOutputMode::filesWithMatches, QStringLiteral("needle_token"), kSortedLikeTheEngine);
}
void BM_GrepAllFiles(benchmark::State &state) { grepWithEngine(state, tl::GrepOutputMode::filesWithMatches, QStringLiteral("lazy")); }
void BM_GrepAllFilesRg(benchmark::State &state) { grepWithRg(state, tl::GrepOutputMode::filesWithMatches, QStringLiteral("lazy")); }
void BM_GrepAllFilesRgSorted(benchmark::State &state) {
    grepWithRg(state, tl::GrepOutputMode::filesWithMatches, QStringLiteral("lazy"), kSortedLikeTheEngine);
}
void BM_GrepContent(benchmark::State &state) { grepWithEngine(state, tl::GrepOutputMode::content, QStringLiteral("needle_token")); }
void BM_GrepContentRg(benchmark::State &state) { grepWithRg(state, tl::GrepOutputMode::content, QStringLiteral("needle_token")); }

BENCHMARK(BM_GrepFiles)->Name("GrepLargeTree/tolvane")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepFilesRg)->Name("GrepLargeTree/peer:rg")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepFilesRgSorted)->Name("GrepLargeTree/peer:rg-sorted")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepAllFiles)->Name("GrepLargeTreeEveryFile/tolvane")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepAllFilesRg)->Name("GrepLargeTreeEveryFile/peer:rg")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepAllFilesRgSorted)->Name("GrepLargeTreeEveryFile/peer:rg-sorted")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepContent)->Name("GrepLargeTreeContent/tolvane")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepContentRg)->Name("GrepLargeTreeContent/peer:rg")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
