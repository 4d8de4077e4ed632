// Grep over a large generated tree through the ripgrep engine, side by side with running
// ripgrep directly with the same arguments and reading its whole output.
#include <benchmark/benchmark.h>

#include "services/search/ripgrep_search_engine.h"
#include "support/coro_test.h"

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

tl::GrepRequest request() {
    tl::GrepRequest r;
    r.cwd = tree().root;
    r.path = tree().root;
    r.pattern = QStringLiteral("needle_token");
    r.outputMode = tl::GrepOutputMode::filesWithMatches;
    return r;
}

void BM_GrepLargeTree(benchmark::State &state) {
    if (rgPath().isEmpty()) {
        state.SkipWithError("rg is not installed");
        return;
    }
    tl::RipgrepSearchEngine engine(rgPath());
    qint64 files = 0;
    for (auto _ : state) {
        const tl::GrepResult r = tl::test::runTask(engine.grep(request()));
        files = r.numFiles;
    }
    state.counters["files"] = double(files);
}
BENCHMARK(BM_GrepLargeTree)->Name("GrepLargeTree/tolvane")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GrepLargeTreeRg(benchmark::State &state) {
    if (rgPath().isEmpty()) {
        state.SkipWithError("rg is not installed");
        return;
    }
    tree();
    QStringList args = tl::RipgrepSearchEngine::buildArgs(request(), {}, false);
    args << QStringLiteral(".");
    qint64 lines = 0;
    for (auto _ : state) {
        QProcess p;
        p.setWorkingDirectory(tree().root);
        p.start(rgPath(), args);
        p.waitForFinished(-1);
        lines = p.readAllStandardOutput().count('\n');
    }
    state.counters["files"] = double(lines);
}
BENCHMARK(BM_GrepLargeTreeRg)->Name("GrepLargeTree/peer:rg")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
