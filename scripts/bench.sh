#!/usr/bin/env bash
# Builds the benchmarks (optimised, in build-bench/) and prints one line per figure. Where a
# figure is measured against a peer in the same run (benchmarks named "<figure>/tolvane" and
# "<figure>/peer:<name>"), a line with the ratio follows. Exits non-zero when the run fails or
# any benchmark reports an error.
#   scripts/bench.sh [google-benchmark flags, e.g. --benchmark_filter=BashParse]
# TOLVANE_BENCH_EXE names an already built benchmark executable: nothing is installed or built
# (the test build's harness test runs every benchmark once this way).
set -euo pipefail
cd "$(dirname "$0")/.."
exe="${TOLVANE_BENCH_EXE:-}"
if [ -z "$exe" ]; then
  bash scripts/install-deps.sh >/dev/null
  bash scripts/build.sh bench >/dev/null
  exe=build-bench/tests/tolvane_benchmarks
fi
out=$(mktemp)
log=$(mktemp)
trap 'rm -f "$out" "$log"' EXIT
# The code under test logs as it works; its lines are shown only when the run fails.
if ! QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$exe" --benchmark_format=console \
  --benchmark_out="$out" --benchmark_out_format=json "$@" >/dev/null 2>"$log"; then
  tail -n 40 "$log" >&2
  echo "bench.sh: the benchmark run failed" >&2
  exit 1
fi
# Google Benchmark appends "/real_time" or "/manual_time" to the names of benchmarks timed that
# way; figures pair up by the name without it.
jq -r '
  def base: .name | sub("/(real|manual)_time$"; "");
  def rate: if .items_per_second then " (\(.items_per_second | floor) \(.label // "items")/s)" else "" end;
  def p50: if .p50_ms then " p50 \(.p50_ms * 1000 | round / 1000) ms" else "" end;
  def line: if .error_occurred then "\(.name): ERROR: \(.error_message)"
            else "\(.name): \(.real_time * 1000 | round / 1000) \(.time_unit)\(p50)\(rate)" end;
  [.benchmarks[] | select(.run_type != "aggregate" or .aggregate_name == "mean")] as $all
  | ($all[] | line),
    ($all[] | select(base | endswith("/tolvane")) as $ours
      | ($ours | base | sub("/tolvane$"; "")) as $figure
      | $all[] | select(base | startswith($figure + "/peer:")) as $peer
      | ($peer | base | sub(".*/peer:"; "")) as $peerName
      | if ($ours.error_occurred // false) or ($peer.error_occurred // false) or $peer.real_time <= 0
        then "\($figure): no ratio against \($peerName) (a side reported an error)"
        else "\($figure): tolvane takes \(($ours.real_time / $peer.real_time * 100 | round) / 100)x the time of \($peerName)" end)
' "$out"
errors=$(jq '[.benchmarks[] | select(.error_occurred // false)] | length' "$out")
if [ "$errors" -gt 0 ]; then
  echo "bench.sh: $errors benchmark(s) reported an error" >&2
  exit 1
fi
