// Find in files with 20,000 matches: the controller's search through ripgrep until its final
// snapshot, and the results document the "Find Results" tab puts into its editor, formatted from
// that snapshot (the editor's own drawing is not part of the figure).
#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "services/coding_workspace/find_controller.h"
#include "services/coding_workspace/find_results_format.h"
#include "services/coding_workspace/open_tabs.h"
#include "support/coro_test.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

namespace {

// 200 files of 100 matching lines each, with a line of context between the matches.
struct MatchTree {
    MatchTree() {
        QByteArray body;
        for (int i = 0; i < 100; ++i) body += "const value = needle(" + QByteArray::number(i) + ");\n// between\n";
        for (int f = 0; f < 200; ++f) {
            const QString folder = QStringLiteral("%1/d%2").arg(dir.path()).arg(f % 20);
            QDir().mkpath(folder);
            QFile file(QStringLiteral("%1/f%2.ts").arg(folder).arg(f));
            if (file.open(QIODevice::WriteOnly)) file.write(body);
        }
    }
    QTemporaryDir dir;
};

void BM_FindTwentyThousandMatches(benchmark::State &state) {
    if (QStandardPaths::findExecutable(QStringLiteral("rg")).isEmpty()) {
        state.SkipWithError("rg is not installed");
        return;
    }
    static MatchTree tree;
    tl::OpenTabsNotifier tabs;
    tl::FindController find(tabs);
    find.setProjectRootsReader([] { return QStringList{tree.dir.path()}; });
    find.setRgPathReader([] { return std::optional<QString>(QStandardPaths::findExecutable(QStringLiteral("rg"))); });
    find.setQuery(QStringLiteral("needle"));
    qint64 lines = 0;
    for (auto _ : state) {
        const auto summary = tl::test::runTask(find.search());
        const auto &r = *find.state().results;
        const tl::FormattedResults doc = tl::formatFindResults(r.baseDir, r.fileMatches, r.statusText, r.title, r.whereLine);
        lines = qint64(doc.targets.size());
        if (!summary || summary->matchCount < 20000) state.SkipWithError("the search did not find 20,000 matches");
        benchmark::DoNotOptimize(summary);
    }
    state.counters["documentLines"] = double(lines);
}

}  // namespace

BENCHMARK(BM_FindTwentyThousandMatches)->Name("FindInFiles20000Matches/tolvane")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace TL_UNITY_ID
