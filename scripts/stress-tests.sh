#!/usr/bin/env bash
# Runs tests in several copies at once beside a CPU load of this machine's own cores, round after
# round for a set time, and lists every test that failed in any copy with its first failure line.
# A test that holds only on a quiet machine fails here. A tool for developers, not a step of CI.
#   scripts/stress-tests.sh [options] -- [what to run]
#     -n COPIES    copies running at once (default 4)
#     -t SECONDS   how long to go on starting rounds (default 600); a round begun runs to its end
#     -l WORKERS   CPU-bound workers beside them (default: the cores this script may use, nproc;
#                  0: none)
#     -d DIR       the build folder (default build)
#   What to run, after "--":
#     -L LABEL [-R REGEX]        tests of a CTest label and/or name pattern, each copy one ctest
#     -R REGEX                   (run one after another within a copy)
#     BINARY [--gtest_filter=F]  one test executable, each copy one process
# Under `taskset -c 0,1` the copies and the load share those two cores.
set -uo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,/^set -uo/{/^set/d;s/^# \{0,1\}//;p}' "$0" >&2
  exit 2
}
copies=4
seconds=600
workers=$(nproc)
build=build
while getopts "n:t:l:d:" option; do
  case "$option" in
    n) copies=$OPTARG ;;
    t) seconds=$OPTARG ;;
    l) workers=$OPTARG ;;
    d) build=$OPTARG ;;
    *) usage ;;
  esac
done
shift $((OPTIND - 1))
[ "${1:-}" != "--" ] || shift
[ $# -gt 0 ] || usage
if [ "$1" = -L ] || [ "$1" = -R ]; then
  run=(ctest --test-dir "$build" --output-on-failure --no-tests=error "$@")
  # The executables' lists of tests are made once here: made by several copies at once, each
  # would write over the others'.
  ctest --test-dir "$build" -N "$@" >/dev/null
else
  run=("$@")
fi

work=$(mktemp -d)
# Its temporary folders open to every user, as /tmp is: the database server's tests run it as
# its own user.
chmod 755 "$work"
export QT_QPA_PLATFORM=offscreen
load_pids=()
stop_load() {
  local pid
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait "${load_pids[@]}" 2>/dev/null
}
trap 'stop_load; rm -rf "$work"' EXIT
if [ "$workers" -eq 0 ]; then
  :  # the machine's own load alone
elif command -v stress-ng >/dev/null 2>&1; then
  stress-ng --cpu "$workers" --quiet >/dev/null 2>&1 &
  load_pids+=($!)
else
  for ((i = 0; i < workers; i++)); do
    sh -c 'while :; do :; done' &
    load_pids+=($!)
  done
fi

echo "== [stress] ${copies} copies of: ${run[*]}"
echo "== [stress] beside ${workers} CPU-bound workers, rounds started for ${seconds} s"
started=$SECONDS
copy() {
  local n=$1 round=0
  while [ $((SECONDS - started)) -lt "$seconds" ]; do
    round=$((round + 1))
    # Each run its own temporary folders, removed after it.
    local tmp="$work/tmp-$n-$round"
    mkdir -p "$tmp"
    chmod 1777 "$tmp"
    TMPDIR="$tmp" "${run[@]}" >"$work/copy-$n-round-$round.log" 2>&1
    echo $? >"$work/copy-$n-round-$round.status"
    rm -rf "$tmp"
  done
}
copy_pids=()
for ((n = 1; n <= copies; n++)); do
  copy "$n" &
  copy_pids+=($!)
done
wait "${copy_pids[@]}"
rounds=$(find "$work" -name '*.status' | wc -l)
echo "== [stress] ${rounds} runs in $((SECONDS - started)) s, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# Each failed test once, with how many runs it failed in and the first failure line seen. CTest
# names a failed test on its status line, its output following; a test executable names it in
# its own "[  FAILED  ]" line, and a test it was running when it died is the last one begun.
for log in "$work"/*.log; do
  awk -v status="$(cat "${log%.log}.status")" '
    function note(test, why) { if (!(test in seen)) { seen[test] = 1; noted++; print test "\t" why } }
    /Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)/ {
      if (current != "" && first == "") note(current, kind)
      current = $0; sub(/.*Test +#[0-9]+: /, "", current); sub(/ .*/, "", current)
      kind = $0; sub(/.*\*\*\*/, "", kind); sub(/ +[0-9.]+ sec.*/, "", kind); first = ""; next
    }
    /^\[ RUN      \] / { running = $4; failure = ""; next }
    /^\[       OK \] / { running = ""; next }
    /: Failure$|ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer/ {
      line = $0; if ((getline more) > 0 && more !~ /: Failure$/) line = line " " more
      if (current != "" && first == "") { first = line; note(current, line) }
      if (failure == "") failure = line
      next
    }
    /^\[  FAILED  \] [^ ]+ \(/ { if (current == "") note($4, failure == "" ? "failed" : failure); running = ""; next }
    END {
      if (current != "" && first == "") note(current, kind)
      if (current == "" && running != "" && status != 0) note(running, "ended while running (exit " status ")")
      # Failed without naming a test (no tests found, a build folder missing): said all the same.
      if (status != 0 && noted == 0) note("(a run as a whole)", "exit " status ": " last)
    }
    NF { last = $0 }' "$log"
done | awk -F'\t' '{ count[$1]++; if (!($1 in why)) why[$1] = $2 }
  END { for (t in count) printf "%s\t%d\t%s\n", t, count[t], why[t] }' | sort >"$work/failed.txt"

if [ ! -s "$work/failed.txt" ]; then
  echo "== [stress] no test failed"
  exit 0
fi
echo "== [stress] failed (test, runs it failed in, first failure):"
awk -F'\t' -v runs="$rounds" '{ printf "  %s  %d of %d runs\n      %s\n", $1, $2, runs, $3 }' "$work/failed.txt"
exit 1
