#!/usr/bin/env bash
# Builds the benchmarks (optimised, in build-bench/) and prints one line per figure. Where a
# figure is measured against a peer in the same run (benchmarks named "<figure>/tolvane" and
# "<figure>/peer:<name>"), a line with the ratio follows.
#   scripts/bench.sh [google-benchmark flags, e.g. --benchmark_filter=BashParse]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh >/dev/null
bash scripts/build.sh bench >/dev/null
out=$(mktemp)
log=$(mktemp)
trap 'rm -f "$out" "$log"' EXIT
# The code under test logs as it works; its lines are shown only when the run fails.
if ! QT_QPA_PLATFORM=offscreen build-bench/tests/tolvane_benchmarks --benchmark_format=console \
  --benchmark_out="$out" --benchmark_out_format=json "$@" >/dev/null 2>"$log"; then
  tail -n 40 "$log" >&2
  exit 1
fi
jq -r '
  def rate: if .items_per_second then " (\(.items_per_second | floor) \(.label // "items")/s)" else "" end;
  def line: "\(.name): \(.real_time * 1000 | round / 1000) \(.time_unit)\(rate)\(if .error_occurred then " ERROR: \(.error_message)" else "" end)";
  .benchmarks as $all
  | ($all[] | line),
    ($all[] | select(.name | endswith("/tolvane")) as $ours
      | ($ours.name | sub("/tolvane$"; "")) as $figure
      | $all[] | select(.name | startswith($figure + "/peer:")) as $peer
      | "\($figure): tolvane takes \(($ours.real_time / $peer.real_time * 100 | round) / 100)x the time of \($peer.name | sub(".*/peer:"; ""))")
' "$out"
