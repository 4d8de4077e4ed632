#!/usr/bin/env bash
# Builds the benchmarks (optimised, in build-bench/) and prints one line per figure. Where a
# figure is measured against a peer in the same run (benchmarks named "<figure>/tolvane" and
# "<figure>/peer:<name>"), a line with the ratio follows. Exits non-zero when the run fails or
# any benchmark reports an error.
#   scripts/bench.sh [google-benchmark flags, e.g. --benchmark_filter=BashParse]
# TOLVANE_BENCH_EXE names an already built benchmark executable and TOLVANE_BENCH_BACKEND the
# backend the load figures run: nothing is installed or built (the test build's harness test runs
# every benchmark once this way).
# TOLVANE_BENCH_CORES=N runs every benchmark, and every process the load figures start, on the N
# cores that were the idlest over one second before the run: a quiet figure beside the busy one
# of a plain run, in the same checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(mktemp)
load=$(mktemp)
uploads=$(mktemp)
attacks=$(mktemp)
log=$(mktemp)
trap 'rm -f "$out" "$load" "$uploads" "$attacks" "$log"' EXIT
if [ -n "${TOLVANE_BENCH_CORES:-}" ] && { ! [[ "$TOLVANE_BENCH_CORES" =~ ^[1-9][0-9]*$ ]] || [ "$TOLVANE_BENCH_CORES" -gt "$(nproc)" ]; }; then
  echo "bench.sh: TOLVANE_BENCH_CORES must be a number of cores from 1 to $(nproc)" >&2
  exit 2
fi
exe="${TOLVANE_BENCH_EXE:-}"
backend="${TOLVANE_BENCH_BACKEND:-build-bench/backend/tolvane-backend}"
if [ -z "$exe" ]; then
  # The system packages and the npm packages the benchmarks build from (the test peers' are not
  # needed); what installing and building print is shown only when they fail.
  if ! { bash scripts/install-deps.sh tests/benchmarks assets && bash scripts/build.sh bench; } >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    echo "bench.sh: installing or building the benchmarks failed" >&2
    exit 1
  fi
  exe=build-bench/tests/tolvane_benchmarks
fi
# The N idlest cores, by their idle share over one second, as taskset's list.
idlest_cores() {
  local before after
  before=$(grep '^cpu[0-9]' /proc/stat)
  sleep 1
  after=$(grep '^cpu[0-9]' /proc/stat)
  # Fields of a core: user nice system idle iowait irq softirq steal (guest time is in user).
  paste -d' ' <(echo "$before") <(echo "$after") | awk '{
      all = 0
      for (i = 2; i <= 9; i++) all += $(i + 11) - $i
      idle = ($16 + $17) - ($5 + $6)
      print substr($1, 4), (all > 0 ? idle / all : 1) }' |
    sort -k2,2gr | head -n "$1" | cut -d' ' -f1 | sort -n | paste -sd,
}
# The cores are chosen once the build has ended, which would have kept them busy.
pin=()
if [ -n "${TOLVANE_BENCH_CORES:-}" ]; then
  cores=$(idlest_cores "$TOLVANE_BENCH_CORES")
  pin=(taskset -c "$cores")
  echo "on cores $cores (the $TOLVANE_BENCH_CORES idlest over a second)"
fi
# Runs a step with its error output set aside, shown (its end) only when the step fails.
step() {
  local what=$1
  shift
  if ! "$@" 2>"$log"; then
    tail -n 40 "$log" >&2
    echo "bench.sh: $what failed" >&2
    exit 1
  fi
}
# The code under test logs as it works; its lines are shown only when the run fails.
step "the benchmark run" "${pin[@]}" env QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$exe" --benchmark_format=console \
  --benchmark_out="$out" --benchmark_out_format=json "$@" >/dev/null
# The backend under load runs as its own process against wrk, beside PostgreSQL under pgbench,
# followed by the size of its log after that load and one LIKE over a long row beside SQLite's own
# LIKE over the same row: its figures join the executable's in one report.
step "the load run" "${pin[@]}" python3 scripts/bench_backend_load.py --backend "$backend" --out "$load" "$@"
# The backend's memory while twenty clients upload large objects with only the publishable key.
step "the upload run" "${pin[@]}" python3 scripts/bench_backend_uploads.py --backend "$backend" --out "$uploads" "$@"
# A victim's sign-in, read and write beside each kind of hostile or careless local client, with
# the backend's largest resident memory and log meanwhile.
step "the attack run" "${pin[@]}" python3 scripts/bench_backend_attacks.py --backend "$backend" --out "$attacks" "$@"
[ -s "$out" ] || echo '{"benchmarks": []}' >"$out"
jq -s '.[0] + {benchmarks: [.[].benchmarks[]]}' "$out" "$load" "$uploads" "$attacks" >"$log" && cp "$log" "$out"
# A figure is the median over its runs (several with --benchmark_repetitions=N, where the
# fastest run is shown too): on a machine busy with other work the median and the minimum say
# more than the mean. Google Benchmark appends "/real_time" or "/manual_time" to the names of
# benchmarks timed that way, and "/process_time" to those that measure the whole process's CPU;
# figures pair up by the name without them. A "/process_time" figure is that CPU time (the
# JSON's cpu_time), not the wall time, and its line says so.
jq -r '
  def med: sort | if length % 2 == 1 then .[length / 2 | floor] else (.[length / 2 - 1] + .[length / 2]) / 2 end;
  def ms: . * 1000 | round / 1000;
  [.benchmarks[] | select(.run_type != "aggregate")] as $runs
  | (if ($runs | length) > 0 then $runs else [.benchmarks[] | select(.aggregate_name == "median")] end) as $use
  | [$use[].run_name] | reduce .[] as $n ([]; if index([$n]) then . else . + [$n] end)
  | [.[] as $n | [$use[] | select(.run_name == $n)] | ($n | endswith("/process_time")) as $cpu | {
      name: ($n | sub("(/process_time)?(/(real|manual)_time)?$"; "")), runs: length,
      unit: (.[0].time_unit + (if $cpu then " CPU" else "" end)),
      error: (map(select(.error_occurred // false)) | if length > 0 then .[0].error_message else null end),
      median: (map(if $cpu then .cpu_time else .real_time end) | med),
      min: (map(if $cpu then .cpu_time else .real_time end) | min),
      p50: (if .[0].p50_ms then map(.p50_ms) | med else null end),
      p99: (if .[0].p99_ms then map(.p99_ms) | med else null end),
      over: (if .[0].over_budget != null then map(.over_budget) | add else null end),
      rss: (if .[0].rss_before_mb then "\(map(.rss_before_mb) | max) MB before and \(map(.rss_after_mb) | max) MB after" else null end),
      rate: (if .[0].items_per_second then map(.items_per_second) | med else null end), label: .[0].label}]
  | sort_by(.name) as $figs
  | ($figs[] | if .error then "\(.name): ERROR: \(.error)"
               else "\(.name): \(if .runs > 1 then "median " else "" end)\(.median | ms) \(.unit)"
                  + (if .runs > 1 then ", min \(.min | ms) \(.unit) (\(.runs) runs)" else "" end)
                  + (if .p50 then " p50 \(.p50 | ms) ms" else "" end)
                  + (if .p99 then " p99 \(.p99 | ms) ms" else "" end)
                  + (if (.over // 0) > 0 then ", \(.over) parse(s) past the time budget, not timed" else "" end)
                  + (if .rate then " (\(.rate | floor) \(.label // "items")/s)" elif .label then " (\(.label))" else "" end)
                  + (if .rss then ", backend resident \(.rss)" else "" end) end),
    ($figs[] | select(.name | endswith("/tolvane")) as $ours
      | ($ours.name | sub("/tolvane$"; "")) as $figure
      | $figs[] | select(.name | startswith($figure + "/peer:")) as $peer
      | ($peer.name | sub(".*/peer:"; "")) as $peerName
      | if $ours.error or $peer.error or $peer.median <= 0 or $peer.min <= 0
        then "\($figure): no ratio against \($peerName) (a side reported an error)"
        else "\($figure): tolvane takes \(($ours.median / $peer.median * 100 | round) / 100)x the time of \($peerName)"
             + (if $ours.runs > 1 then " (fastest runs: \(($ours.min / $peer.min * 100 | round) / 100)x)" else "" end) end)
' "$out"
errors=$(jq '[.benchmarks[] | select(.error_occurred // false)] | length' "$out")
if [ "$errors" -gt 0 ]; then
  echo "bench.sh: $errors benchmark(s) reported an error" >&2
  exit 1
fi
