#!/usr/bin/env bash
# Builds the core library, the backend and their logic tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ and runs those tests once. A sanitizer finding
# fails the run, and so does a test that fails without one: the instrumented code runs several
# times slower, and a test that waits on conditions rather than deadlines passes there too.
#
# The instrumented build takes about 13,000 CPU-seconds. On a machine with fewer cores than
# TOLVANE_SANITIZE_MIN_CORES (8) it would alone outlast CI's budget, so it is left out there.
set -euo pipefail
cd "$(dirname "$0")/.."

phase_start=$SECONDS
phase() { echo "== [sanitize] $1 took $((SECONDS - phase_start)) s"; phase_start=$SECONDS; }

cores=$(nproc)
if [ "$cores" -lt "${TOLVANE_SANITIZE_MIN_CORES:-8}" ]; then
  echo "== [sanitize] left out: $cores cores (the instrumented build needs ${TOLVANE_SANITIZE_MIN_CORES:-8} to fit CI's time)"
  exit 0
fi
bash scripts/build.sh sanitize
phase "build"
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
trap 'rm -f "$log"; rm -rf "$TMPDIR"' EXIT
status=0
ctest --test-dir build-asan --output-on-failure --parallel "$cores" --timeout 600 >"$log" 2>&1 || status=$?
phase "tests"
findings=$(grep -cE "ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer" "$log" || true)
if [ "$findings" -gt 0 ]; then
  # Each finding with the lines that say where it happened.
  grep -nE -A40 "ERROR: AddressSanitizer|runtime error:" "$log" | head -n 400 >&2
  echo "sanitize.sh: $findings sanitizer finding(s)" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  # Each failed test with its output.
  grep -nE -B2 -A60 "\*\*\*(Failed|Timeout|Exception)" "$log" | head -n 600 >&2
  echo "== [sanitize] no finding; these tests failed:"
  sed -n '/The following tests FAILED:/,$p' "$log" | grep -E "^\s+[0-9]+ - " || tail -n 20 "$log"
fi
grep -E "tests passed|Total Test time" "$log" || true
if [ "$status" -ne 0 ]; then exit 1; fi
