// Parse throughput of the bash parser over the comparison corpus (commands per second).
#include <benchmark/benchmark.h>

#include "utils/bash/bash_ast.h"

#include <QFile>
#include <QStringList>

#include <filesystem>

namespace {

QStringList loadCorpus() {
    const auto file = std::filesystem::path(__FILE__).parent_path() / ".." / "utils" / "bash" / "corpus.txt";
    QFile f(QString::fromStdString(file.string()));
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList cmds;
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& l = lines.at(i);
        if (l.isEmpty() || l.startsWith(QLatin1String("#%"))) continue;
        if (l == QLatin1String("<<<<")) {
            QStringList block;
            for (++i; i < lines.size() && lines.at(i) != QLatin1String(">>>>"); ++i) block << lines.at(i);
            cmds << block.join('\n') + '\n';
            continue;
        }
        cmds << l;
    }
    return cmds;
}

void BM_BashParseCorpus(benchmark::State& state) {
    const QStringList corpus = loadCorpus();
    if (corpus.isEmpty()) {
        state.SkipWithError("corpus not found");
        return;
    }
    for (auto _ : state) {
        for (const QString& cmd : corpus) benchmark::DoNotOptimize(tl::parseBashSource(cmd));
    }
    state.SetItemsProcessed(state.iterations() * corpus.size());
    state.SetLabel("commands");
}
BENCHMARK(BM_BashParseCorpus)->Unit(benchmark::kMillisecond);

}  // namespace
