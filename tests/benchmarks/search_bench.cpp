// Grep over a large generated tree through the ripgrep engine, with the exclusions the Grep tool
// passes, side by side with running ripgrep directly. Files with a match: the engine's page (the
// 250 newest) against ripgrep's plain unsorted list ("rg") and against the same page made in a
// shell, ripgrep's list stat'ed, sorted newest first and cut to the page and the one entry that
// tells whether more follow ("rg-sorted-page"; ripgrep's own --sortr=modified orders the files only
// within each folder, so it does not give that page). Matching lines as JSON: ripgrep's output read
// up to the page and one, where the engine stops it too.
#include <benchmark/benchmark.h>

#include "services/search/ripgrep_search_engine.h"
#include "support/coro_test.h"
#include "utils/permissions/dangerous_paths.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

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

/// The entries in ripgrep's output: its lines, or in JSON its matching and context lines.
qint64 entriesIn(QByteArrayView out, tl::GrepOutputMode mode) {
    if (mode != tl::GrepOutputMode::content) return out.count('\n');
    return out.count("{\"type\":\"match\"") + out.count("{\"type\":\"context\"");
}

/// ripgrep on its own with the same arguments, its output read to the end or, with
/// `page`, until that many entries have come (then it is stopped, as `| head` would). Each
/// chunk's whole lines are counted once, as they come.
void grepWithRg(benchmark::State &state, tl::GrepOutputMode mode, const QString &pattern, qint64 page = -1) {
    if (rgPath().isEmpty()) {
        state.SkipWithError("rg is not installed");
        return;
    }
    tree();
    QStringList args = tl::RipgrepSearchEngine::buildArgs(request(mode, pattern), {}, false);
    args << QStringLiteral(".");
    qint64 entries = 0;
    for (auto _ : state) {
        QProcess p;
        p.setWorkingDirectory(tree().root);
        p.start(rgPath(), args);
        QByteArray out;
        qsizetype counted = 0;  // the bytes of `out` whose entries are in `entries`
        entries = 0;
        const auto countWholeLines = [&] {
            const qsizetype whole = out.lastIndexOf('\n') + 1;
            if (whole <= counted) return;
            entries += entriesIn(QByteArrayView(out).sliced(counted, whole - counted), mode);
            counted = whole;
        };
        while (page >= 0 && entries < page && p.waitForReadyRead(-1)) {
            out += p.readAllStandardOutput();
            countWholeLines();
        }
        if (page >= 0) p.kill();
        p.waitForFinished(-1);
        out += p.readAllStandardOutput();
        countWholeLines();
    }
    state.counters["items"] = double(page >= 0 ? std::min(entries, page) : entries);
}

// The default page of 250 and the entry after it.
constexpr qint64 kPageAndOne = tl::kDefaultHeadLimit + 1;

/// The engine's page of files made in a shell: ripgrep's list with the same arguments, each file's
/// modification time (to the nanosecond), newest first, the page and one.
void grepWithRgSortedPage(benchmark::State &state, const QString &pattern) {
    if (rgPath().isEmpty()) {
        state.SkipWithError("rg is not installed");
        return;
    }
    tree();
    QStringList quoted;
    for (QString arg : tl::RipgrepSearchEngine::buildArgs(request(tl::GrepOutputMode::filesWithMatches, pattern), {}, false))
        quoted << u'\'' + arg.replace(u'\'', QStringLiteral("'\\''")) + u'\'';
    const QString script = QStringLiteral("'%1' %2 . | xargs -d '\\n' stat --format '%.9Y %n' | sort -rn | head -n %3")
                               .arg(rgPath(), quoted.join(u' '), QString::number(kPageAndOne));
    qint64 entries = 0;
    for (auto _ : state) {
        QProcess p;
        p.setWorkingDirectory(tree().root);
        p.start(QStringLiteral("bash"), {QStringLiteral("-c"), script});
        p.waitForFinished(-1);
        if (p.exitCode() != 0) {
            state.SkipWithError(("the shell's page failed: " + p.readAllStandardError()).constData());
            return;
        }
        entries = p.readAllStandardOutput().count('\n');
    }
    state.counters["items"] = double(entries);
}

void BM_GrepFiles(benchmark::State &state) { grepWithEngine(state, tl::GrepOutputMode::filesWithMatches, QStringLiteral("needle_token")); }
void BM_GrepFilesRg(benchmark::State &state) { grepWithRg(state, tl::GrepOutputMode::filesWithMatches, QStringLiteral("needle_token")); }
void BM_GrepFilesRgSortedPage(benchmark::State &state) { grepWithRgSortedPage(state, QStringLiteral("needle_token")); }
void BM_GrepAllFiles(benchmark::State &state) { grepWithEngine(state, tl::GrepOutputMode::filesWithMatches, QStringLiteral("lazy")); }
void BM_GrepAllFilesRg(benchmark::State &state) { grepWithRg(state, tl::GrepOutputMode::filesWithMatches, QStringLiteral("lazy")); }
void BM_GrepAllFilesRgSortedPage(benchmark::State &state) { grepWithRgSortedPage(state, QStringLiteral("lazy")); }
void BM_GrepContent(benchmark::State &state) { grepWithEngine(state, tl::GrepOutputMode::content, QStringLiteral("needle_token")); }
void BM_GrepContentRg(benchmark::State &state) {
    grepWithRg(state, tl::GrepOutputMode::content, QStringLiteral("needle_token"), kPageAndOne);
}

BENCHMARK(BM_GrepFiles)->Name("GrepLargeTree/tolvane")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepFilesRg)->Name("GrepLargeTree/peer:rg")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepFilesRgSortedPage)->Name("GrepLargeTree/peer:rg-sorted-page")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepAllFiles)->Name("GrepLargeTreeEveryFile/tolvane")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepAllFilesRg)->Name("GrepLargeTreeEveryFile/peer:rg")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepAllFilesRgSortedPage)->Name("GrepLargeTreeEveryFile/peer:rg-sorted-page")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepContent)->Name("GrepLargeTreeContent/tolvane")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GrepContentRg)->Name("GrepLargeTreeContent/peer:rg")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace TL_UNITY_ID
