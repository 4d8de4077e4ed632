// Parse throughput of the bash parser over the comparison corpus (commands per second), side by
// side with the reference grammar's own C parser compiled natively into this benchmark.
#include <benchmark/benchmark.h>

#ifdef TL_BENCH_TREE_SITTER_BASH
#include <tree_sitter/api.h>
extern "C" const TSLanguage *tree_sitter_bash(void);
#endif

#include "utils/bash/bash_ast.h"

#include <QFile>
#include <QStringList>
#include "support/unity_id.h"

namespace TL_UNITY_ID {

namespace {

QStringList loadCorpus() {
    QFile f(QStringLiteral(":/bench/utils/bash/corpus.txt"));  // embedded by tests/CMakeLists.txt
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
BENCHMARK(BM_BashParseCorpus)->Name("BashParse/tolvane")->Unit(benchmark::kMillisecond);

#ifdef TL_BENCH_TREE_SITTER_BASH
void BM_TreeSitterBashCorpus(benchmark::State& state) {
    std::vector<QByteArray> corpus;
    for (const QString& cmd : loadCorpus()) corpus.push_back(cmd.toUtf8());
    if (corpus.empty()) {
        state.SkipWithError("corpus not found");
        return;
    }
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, tree_sitter_bash());
    for (auto _ : state) {
        for (const QByteArray& cmd : corpus) {
            TSTree* tree = ts_parser_parse_string(parser, nullptr, cmd.constData(), uint32_t(cmd.size()));
            benchmark::DoNotOptimize(tree);
            ts_tree_delete(tree);
        }
    }
    ts_parser_delete(parser);
    state.SetItemsProcessed(state.iterations() * qint64(corpus.size()));
    state.SetLabel("commands");
}
BENCHMARK(BM_TreeSitterBashCorpus)->Name("BashParse/peer:tree-sitter-native")->Unit(benchmark::kMillisecond);
#endif

}  // namespace

}  // namespace TL_UNITY_ID
