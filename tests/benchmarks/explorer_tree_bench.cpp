// A full explorer load of a root holding 10,000 entries with 200 folders open: the listing and
// restore of every open folder, which is the work a reload does off the interface thread.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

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

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

/// The processor time of every thread of this process but the calling one, in milliseconds.
double otherThreadsCpuMs() {
    const QString self = QString::number(gettid());
    double ns = 0;
    for (const QString &id : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (id == self) continue;
        QFile stat(QStringLiteral("/proc/self/task/%1/schedstat").arg(id));
        if (stat.open(QIODevice::ReadOnly)) ns += stat.readAll().split(' ').value(0).toDouble();
    }
    return ns / 1e6;
}

bool hasChildProcesses() {
    for (const QString &id : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile children(QStringLiteral("/proc/self/task/%1/children").arg(id));
        if (children.open(QIODevice::ReadOnly) && !children.readAll().trimmed().isEmpty()) return true;
    }
    return false;
}

/// Waits, at most three seconds, until what the benchmarks before this one left has settled:
/// their writes are on the disk (a restore's reads otherwise queue behind their write-back), no
/// child program of theirs runs and no other thread of this process takes more than a trickle of
/// processor time. What they freed goes back first: the chat area's benchmark before this one
/// leaves its views for deletion on the event loop and a large heap with holes, and in its wake
/// the restore's own processor time doubled (50 ms against 22-26 ms alone). Returns the
/// milliseconds waited.
double waitForQuiescence(const QString &onFileSystem) {
    QElapsedTimer waited;
    waited.start();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ::malloc_trim(0);
    if (const int fd = ::open(onFileSystem.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY); fd >= 0) {
        ::syncfs(fd);
        ::close(fd);
    }
    while (waited.elapsed() < 3000) {
        const double before = otherThreadsCpuMs();
        QThread::msleep(100);
        if (otherThreadsCpuMs() - before < 2 && !hasChildProcesses()) break;
    }
    return double(waited.nsecsElapsed()) / 1e6;
}

void BM_ExplorerRestoreOpenFolders(benchmark::State &state) {
    // The tree is made before the timing starts: creating its 10,000 files inside the first
    // timed pass made the figure swing from tens to hundreds of milliseconds between runs.
    const ExplorerTree &t = tree();
    // The first restore of folders made moments ago is not what a restore costs: it writes the
    // access time of all 201 folders (their entries changed after they were last read), and each
    // of those writes may wait for the file system's journal. That pass runs here, untimed, and
    // its time is shown beside the figure, so that every timed pass restores the same folders in
    // the same state (read before, their entries in the system's caches).
    if (t.firstPassMs < 0) {
        QElapsedTimer clock;
        clock.start();
        auto roots = tl::buildExplorerRoots({t.root}, t.expandState);
        benchmark::DoNotOptimize(roots);
        t.firstPassMs = double(clock.nsecsElapsed()) / 1e6;
    }
    const double settledMs = waitForQuiescence(t.root);
    const double cpuBefore = threadCpuMs();
    const double othersBefore = otherThreadsCpuMs();
    for (auto _ : state) {
        auto roots = tl::buildExplorerRoots({t.root}, t.expandState);
        benchmark::DoNotOptimize(roots);
    }
    const double passes = double(state.iterations());
    state.counters["first_listing_ms"] = t.firstPassMs;
    state.counters["settled_ms"] = settledMs;
    // The restore's own processor time per pass: the wall time less any wait for the processor.
    state.counters["restore_cpu_ms"] = (threadCpuMs() - cpuBefore) / passes;
    state.counters["other_threads_cpu_ms"] = (otherThreadsCpuMs() - othersBefore) / passes;
}
// Repeated, so that one pass slowed by other work on the machine does not make the figure: the
// report gives the median and the fastest of the repetitions.
BENCHMARK(BM_ExplorerRestoreOpenFolders)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

}  // namespace TL_UNITY_ID
