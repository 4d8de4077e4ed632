// Parse throughput of the bash parser over the comparison corpus (commands per second) and over
// one script of about 100 KB, each side by side with the reference grammar's own C parser
// compiled natively into this benchmark.
#include <benchmark/benchmark.h>

#ifdef TL_BENCH_TREE_SITTER_BASH
#include <tree_sitter/api.h>
extern "C" const TSLanguage *tree_sitter_bash(void);
#endif

#include "utils/bash/bash_ast.h"

#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <algorithm>
#include <vector>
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

/// A maintenance script of about 100 KB: one block of functions, loops, tests, expansions,
/// quoting and a heredoc, repeated with its names numbered, so that it is long without being
/// one construct over and over.
QString longScript() {
    static const QString block = QStringLiteral(R"(# --- step %1: rotate the logs of service %1
log_dir_%1="${LOG_ROOT:-/var/log}/svc-%1"
backup_%1() {
    local src="$1" dest="${2:-/backup/svc-%1}"
    if [[ -d "$src" && ! -e "$dest/lock" ]]; then
        mkdir -p "$dest" && cp -a "$src"/*.log "$dest"/ 2>/dev/null || echo "copy failed: $src" >&2
    elif [ -f "$dest/lock" ]; then
        echo 'locked, skipping' >> "$dest/skipped.txt"
    else
        return 1
    fi
}
for f in "$log_dir_%1"/*.log; do
    size=$(stat -c %s "$f")
    if (( size > 1048576 )); then
        gzip -9 "$f" && mv "$f.gz" "${f%.log}-$(date +%Y%m%d).log.gz"
    fi
done
case "$MODE" in
    full|all) backup_%1 "$log_dir_%1" ;;
    quick) find "$log_dir_%1" -name '*.tmp' -mtime +7 -delete ;;
    *) printf '%s\n' "unknown mode: $MODE" ;;
esac
count=0
while read -r line; do
    count=$((count + 1))
    [[ $line == *ERROR* ]] && echo "$count: ${line:0:80}" | tee -a errors-%1.txt
done < <(grep -v '^#' "$log_dir_%1/app.log")
cat > "/tmp/report-%1.txt" <<EOF
Service %1 processed $count lines on $(hostname)
EOF
ps aux | grep -v grep | awk '{print $2, $11}' | sort -k2 | head -n 20
export PATH="$HOME/bin:$PATH" STEP=%1
)");
    QString script;
    for (int i = 1; script.size() < 100 * 1024; ++i) script += block.arg(i);
    return script;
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

void BM_BashParseScript(benchmark::State& state) {
    const QString script = longScript();
    // The script fits the node budget: with the clock held still it always parses.
    if (!tl::parseBashSource(script, [] { return qint64(0); })) {
        state.SkipWithError("the script does not fit the parser's node budget");
        return;
    }
    // The parser also gives up past 50 ms of wall time, which a machine busy with other work
    // can cost: such a parse ends early with null, so it is counted ("over_budget"), not timed.
    // The figures p50 and p99 are those of the parses that fit.
    std::vector<double> fitted;
    int64_t overBudget = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        auto root = tl::parseBashSource(script);
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        if (root) fitted.push_back(ms);
        else ++overBudget;
        benchmark::DoNotOptimize(root);
    }
    state.counters["over_budget"] = double(overBudget);
    if (!fitted.empty()) {
        std::sort(fitted.begin(), fitted.end());
        state.counters["p50_ms"] = fitted[fitted.size() / 2];
        state.counters["p99_ms"] = fitted[std::min(fitted.size() - 1, fitted.size() * 99 / 100)];
    }
    state.SetBytesProcessed(state.iterations() * script.toUtf8().size());
}
BENCHMARK(BM_BashParseScript)->Name("BashParseScript/tolvane")->Unit(benchmark::kMillisecond);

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

void BM_TreeSitterBashScript(benchmark::State& state) {
    const QByteArray script = longScript().toUtf8();
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, tree_sitter_bash());
    for (auto _ : state) {
        TSTree* tree = ts_parser_parse_string(parser, nullptr, script.constData(), uint32_t(script.size()));
        benchmark::DoNotOptimize(tree);
        ts_tree_delete(tree);
    }
    ts_parser_delete(parser);
    state.SetBytesProcessed(state.iterations() * script.size());
}
BENCHMARK(BM_TreeSitterBashScript)->Name("BashParseScript/peer:tree-sitter-native")->Unit(benchmark::kMillisecond);
#endif

}  // namespace

}  // namespace TL_UNITY_ID
