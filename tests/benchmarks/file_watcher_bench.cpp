// Starting the project watch on a large tree: 2,000 folders of 10 files each (20,000 files).
// Reports the folders under watch, which count against the kernel's per-user watch budget.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "services/coding_workspace/file_watcher_service.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

namespace {

struct WatchTree {
    WatchTree() {
        root = dir.path();
        for (int a = 0; a < 40; ++a)
            for (int b = 0; b < 50; ++b) {
                // 40 top folders holding 49 subfolders each: 40 × 50 = 2,000 folders with files.
                const QString folder = b == 0 ? QStringLiteral("%1/m%2").arg(root).arg(a)
                                              : QStringLiteral("%1/m%2/s%3").arg(root).arg(a).arg(b);
                QDir().mkpath(folder);
                for (int f = 0; f < 10; ++f) {
                    QFile file(QStringLiteral("%1/f%2.txt").arg(folder).arg(f));
                    if (file.open(QIODevice::WriteOnly)) file.write("x");
                }
            }
    }
    QTemporaryDir dir;
    QString root;
};

void BM_StartWatchingLargeTree(benchmark::State &state) {
    static WatchTree tree;
    tl::FileWatcherService service;
    for (auto _ : state) {
        service.startWatching(tree.root);
        state.PauseTiming();
        state.counters["watches"] = service.watchCount();
        service.stopWatching();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartWatchingLargeTree)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace TL_UNITY_ID
