#!/usr/bin/env bash
# Runs the tests of a build folder once through CTest, then once more only those failed tests
# that drove a real display (Xvfb): their windows, pointer and processes share a loaded machine
# with every other test. Any other test that fails fails the run at once, and so does a display
# test that fails twice. Every test that passed only on its second run is listed on the last
# lines ("retried: none" when there was none) and in <build>/tests-retried.txt; the closing line
# is CTest's summary, counted over the whole run.
#   scripts/ctest-run.sh BUILD_DIR [ctest options...]
set -uo pipefail
build="${1:?usage: scripts/ctest-run.sh BUILD_DIR [ctest options...]}"
shift
build=$(cd "$build" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every test's temporary folders go below this run's own folder, so a test killed at its timeout
# (whose folders are never removed) leaves nothing behind once the run ends. It is open to every
# user as /tmp is: the database server's tests run it as its own user.
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR"
chmod 755 "$work"
chmod 1777 "$TMPDIR"
# The display tests note their names here as their display starts (tests/support/xvfb_session.h).
export TL_DISPLAY_TESTS="$work/display-tests"
: >"$TL_DISPLAY_TESTS"
retried_file="$build/tests-retried.txt"
: >"$retried_file"
failed_log="$build/Testing/Temporary/LastTestsFailed.log"

status=0
ctest --test-dir "$build" --output-on-failure "$@" 2>&1 | tee "$work/first.log" || status=$?
summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+$' "$work/first.log" | tail -n 1)
if [ -z "$summary" ]; then
  echo "ctest-run.sh: CTest ran no tests or gave no summary (exit $status)" >&2
  exit "$(( status == 0 ? 1 : status ))"
fi
total=$(sed -E 's/.* out of ([0-9]+)$/\1/' <<<"$summary")
failed_first=$(sed -E 's/^[0-9]+% tests passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")

# Split the failed tests ("number:name" a line) into display tests and the others.
display_numbers=()
display_names=()
others=()
if [ "$failed_first" -gt 0 ] && [ -f "$failed_log" ]; then
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    number=${line%%:*}
    name=${line#*:}
    if grep -Fxq -- "$name" "$TL_DISPLAY_TESTS"; then
      display_numbers+=("$number")
      display_names+=("$name")
    else
      others+=("$name")
    fi
  done <"$failed_log"
fi

still_failing=("${others[@]}")
retried=()
if [ ${#display_numbers[@]} -gt 0 ]; then
  echo
  echo "== Display tests that failed run once more: ${display_names[*]}"
  ids=$(IFS=,; echo "${display_numbers[*]}")
  rm -f "$failed_log"  # CTest leaves the file as it was when nothing fails
  ctest --test-dir "$build" --output-on-failure "$@" -I "0,0,0,$ids" 2>&1 | tee "$work/second.log" || true
  second_failed=()
  if [ -f "$failed_log" ]; then
    while IFS= read -r line; do
      [ -n "$line" ] && second_failed+=("${line#*:}")
    done <"$failed_log"
  fi
  # Without a summary the second run did not happen as asked (a lost CTest): nothing passed.
  second_ran=$(grep -cE "^[0-9]+% tests passed, [0-9]+ tests failed out of ${#display_numbers[@]}\$" "$work/second.log")
  for name in "${display_names[@]}"; do
    if [ "$second_ran" -eq 0 ] || printf '%s\n' "${second_failed[@]}" | grep -Fxq -- "$name"; then
      still_failing+=("$name")
    else
      retried+=("$name")
    fi
  done
fi

echo
if [ ${#retried[@]} -eq 0 ]; then
  echo "retried: none"
else
  printf '%s\n' "${retried[@]}" >"$retried_file"
  echo "retried (passed only on their second run): ${#retried[@]}"
  printf '  %s\n' "${retried[@]}"
fi
if [ ${#others[@]} -gt 0 ]; then
  echo "failed without a second run (not display tests): ${#others[@]}"
  printf '  %s\n' "${others[@]}"
fi
failed=${#still_failing[@]}
if [ "$failed" -gt 0 ]; then
  echo "The following tests FAILED:"
  printf '  %s\n' "${still_failing[@]}"
fi
# CTest's own summary line over the whole run (it rounds, and says 99% while anything failed).
passed=$((total - failed))
percent=$(( (passed * 200 + total) / (2 * total) ))
if [ "$failed" -gt 0 ] && [ "$percent" -gt 99 ]; then percent=99; fi
echo "${percent}% tests passed, ${failed} tests failed out of ${total}"
if [ "$failed" -gt 0 ]; then exit 1; fi
# CTest can fail without a failed test (a test it could not find or start): that fails too.
if [ "$failed_first" -eq 0 ] && [ "$status" -ne 0 ]; then exit "$status"; fi
exit 0
