#!/usr/bin/env bash
# Builds the core library, the backend and their logic tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ and runs those tests once. A sanitizer finding
# fails the run, and so does a test that fails without one: the instrumented code runs several
# times slower, and a test that waits on conditions rather than deadlines passes there too.
#
# It runs in two parts, each built and then tested: the backend (the program and its tests),
# then the logic tests (tolvane_tests and the helper programs they start). Under CI
# (TOLVANE_CI_START, the time CI began in seconds since the epoch; TOLVANE_CI_BUDGET, CI's time,
# 5,400 s) a part runs only when its cold cost fits the time left on this machine's cores; the
# backend part comes first and is reckoned as measured, the logic part with a margin for a busy
# machine, so that a machine short of time (2 cores) leaves out the logic part rather than the
# backend, where this project's memory errors were found. The last line says what was covered
# and what was not, and why.
set -euo pipefail
cd "$(dirname "$0")/.."

# A part's cost when nothing is cached, measured on the 15-core machine at -Og: CPU-seconds of
# its build (the backend links only the base library: 520 s; the logic part adds the core
# library and its tests, about 2,600 and 1,780 s), and the sum of its tests' times (the
# backend's 228 tests: 450 s; the 2,039 logic tests: 1,950 s).
parts=(backend logic)
declare -A targets=([backend]="tolvane-backend tolvane_backend_tests" [logic]="tolvane_tests")
declare -A label=([backend]=tolvane_backend_tests [logic]=tolvane_tests)
declare -A build_cpu=([backend]=600 [logic]=4400)
declare -A test_cpu=([backend]=450 [logic]=2000)
# What a part's cost is raised by, in percent, for a machine busier than the one it was measured
# on. None for the backend: should it run longer than reckoned, it is stopped at CI's time and
# what ran counts (see within); a margin there left 2 cores without any instrumented run.
declare -A margin=([backend]=0 [logic]=25)

cores=$(nproc)
budget=${TOLVANE_CI_BUDGET:-5400}
reserve=120  # what CI does after this script
covered=()
not_run=()
# The one closing line, whatever happened before it.
report() {
  local line=""
  [ ${#covered[@]} -eq 0 ] || line="covered: $(IFS=,; echo "${covered[*]}" | sed 's/,/, /g')"
  if [ ${#not_run[@]} -gt 0 ]; then
    [ -z "$line" ] || line+="; "
    line+="not run: $(IFS=';'; echo "${not_run[*]}" | sed 's/;/; /g')"
  fi
  echo "== [sanitize] ${line:-not run: stopped before the first part}"
}

phase_start=$SECONDS
phase() { echo "== [sanitize] $1 took $((SECONDS - phase_start)) s"; phase_start=$SECONDS; }

export QT_QPA_PLATFORM=offscreen
# Memory errors and undefined behaviour end the process at the first finding. Leaks are not
# checked: Qt's and the tests' process-wide objects live until exit by design.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:detect_stack_use_after_return=0:strict_string_checks=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/scripts/ubsan-suppressions.txt"
log=$(mktemp)
# The tests' temporary folders go below one folder of this run's, removed with it.
# Open to every user as /tmp is: the database server's tests run it as its own user.
export TMPDIR=$(mktemp -d)
chmod 1777 "$TMPDIR"
trap 'rm -f "$log"; rm -rf "$TMPDIR"; report' EXIT

# Under CI a part that was reckoned to fit but runs past CI's time (a machine busier than
# reckoned) is stopped there, and the last line says so: CI ends in its time either way.
left() { echo $(( TOLVANE_CI_START + budget - reserve - $(date +%s) )); }
within() {
  [ -n "${TOLVANE_CI_START:-}" ] || { "$@"; return; }
  local seconds
  seconds=$(left)
  timeout "$(( seconds > 0 ? seconds : 1 ))" "$@"
}

failed=0
for part in "${parts[@]}"; do
  # Seconds it takes on this machine's cores, with its margin.
  need=$(( (build_cpu[$part] + test_cpu[$part]) * (100 + margin[$part]) / 100 / cores ))
  if [ -n "${TOLVANE_CI_START:-}" ] && [ "$need" -gt "$(left)" ]; then
    not_run+=("$part because it needs about $need s on $cores cores and CI has $(left) s left")
    continue
  fi
  status=0
  # shellcheck disable=SC2086
  within bash scripts/build.sh sanitize ${targets[$part]} || status=$?
  if [ "$status" -eq 124 ]; then
    not_run+=("$part because its build had not ended when CI's time ran out")
    break
  elif [ "$status" -ne 0 ]; then
    not_run+=("$part because its build failed")
    exit 1
  fi
  phase "$part build"
  status=0
  within ctest --test-dir build-asan -L "^${label[$part]}\$" --output-on-failure --parallel "$cores" --timeout 600 >"$log" 2>&1 || status=$?
  phase "$part tests"
  findings=$(grep -cE "ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer" "$log" || true)
  if [ "$findings" -gt 0 ]; then
    # Each finding with the lines that say where it happened. (head stops reading early: the
    # broken pipe left behind must not end the script before it has said what failed.)
    grep -nE -A40 "ERROR: AddressSanitizer|runtime error:" "$log" | head -n 400 >&2 || true
    echo "sanitize.sh: $findings sanitizer finding(s) in the $part tests" >&2
    failed=1
  fi
  if [ "$status" -eq 124 ]; then
    # What ran before the stop counts: a finding in it fails the run.
    ran=$(grep -cE "^ *[0-9]+/[0-9]+ Test +#" "$log" || true)
    not_run+=("$part's tests after the first $ran because CI's time ran out ($findings finding(s) in those)")
    break
  fi
  if [ "$findings" -eq 0 ] && [ "$status" -ne 0 ]; then
    # Each failed test with its output.
    grep -nE -B2 -A60 "\*\*\*(Failed|Timeout|Exception)" "$log" | head -n 600 >&2 || true
    echo "== [sanitize] no finding; these $part tests failed:"
    sed -n '/The following tests FAILED:/,$p' "$log" | grep -E "^\s+[0-9]+ - " || tail -n 20 "$log"
    failed=1
  fi
  summary=$(grep -E "tests passed" "$log" || echo "no test summary")
  echo "== [sanitize] $part: $summary"
  if [ "$findings" -gt 0 ] || [ "$status" -ne 0 ]; then
    covered+=("$part (${label[$part]}: $summary, $findings finding(s))")
  else
    covered+=("$part (${label[$part]}: $summary)")
  fi
done
exit "$failed"
