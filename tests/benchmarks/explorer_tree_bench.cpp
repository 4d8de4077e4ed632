// A full explorer load of a root holding 10,000 entries with 200 folders open: the listing and
// restore of every open folder, which is the work a reload does off the interface thread.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>

#include "services/coding_workspace/explorer_scan.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

namespace {

/// 200 folders of 49 files each plus 200 files at the top: 10,000 entries, every folder open.
struct ExplorerTree {
    ExplorerTree() {
        root = dir.path();
        expandState.insert(root, true);
        for (int a = 0; a < 200; ++a) {
            const QString folder = QStringLiteral("%1/d%2").arg(root).arg(a, 3, 10, QLatin1Char('0'));
            QDir().mkpath(folder);
            expandState.insert(folder, true);
            for (int f = 0; f < 49; ++f) {
                QFile file(QStringLiteral("%1/f%2.txt").arg(folder).arg(f));
                if (file.open(QIODevice::WriteOnly)) file.write("x");
            }
            QFile top(QStringLiteral("%1/t%2.txt").arg(root).arg(a));
            if (top.open(QIODevice::WriteOnly)) top.write("x");
        }
    }
    QTemporaryDir dir;
    QString root;
    QHash<QString, bool> expandState;
    mutable double firstPassMs = -1;  // the first restore of the new tree, untimed
};

ExplorerTree &tree() {
    static ExplorerTree t;
    return t;
}

void BM_ExplorerRestoreOpenFolders(benchmark::State &state) {
    // The tree is made before the timing starts: creating its 10,000 files inside the first
    // timed pass made the figure swing from tens to hundreds of milliseconds between runs.
    const ExplorerTree &t = tree();
    // The first restore of folders made moments ago is not what a restore costs: it writes the
    // access time of all 201 folders (their entries changed after they were last read), and each
    // of those writes may wait for the file system's journal, which in the full run is still busy
    // with what the benchmarks before this one wrote and deleted. A first pass that reaches the
    // benchmark's minimum time (half a second) is the only pass timed and is reported as the
    // figure: 570 ms in a full run against 23-39 ms alone. That pass runs here, untimed, and its
    // time is shown beside the figure, so that every timed pass restores the same folders in the
    // same state (read before, their entries in the system's caches).
    if (t.firstPassMs < 0) {
        QElapsedTimer clock;
        clock.start();
        auto roots = tl::buildExplorerRoots({t.root}, t.expandState);
        benchmark::DoNotOptimize(roots);
        t.firstPassMs = double(clock.nsecsElapsed()) / 1e6;
    }
    for (auto _ : state) {
        auto roots = tl::buildExplorerRoots({t.root}, t.expandState);
        benchmark::DoNotOptimize(roots);
    }
    state.counters["first_listing_ms"] = t.firstPassMs;
}
// Repeated, so that one pass slowed by other work on the machine does not make the figure: the
// report gives the median and the fastest of the repetitions.
BENCHMARK(BM_ExplorerRestoreOpenFolders)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

}  // namespace TL_UNITY_ID
