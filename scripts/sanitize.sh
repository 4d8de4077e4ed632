#!/usr/bin/env bash
# Builds the core library, the backend and their logic tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ and runs those tests: any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."

phase_start=$SECONDS
phase() { echo "== [sanitize] $1 took $((SECONDS - phase_start)) s"; phase_start=$SECONDS; }

bash scripts/build.sh sanitize
phase "build"
export QT_QPA_PLATFORM=offscreen
# Memory errors and undefined behaviour end the process at the first finding. Leaks are not
# checked: Qt's and the tests' process-wide objects live until exit by design.
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:detect_stack_use_after_return=0:strict_string_checks=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$PWD/scripts/ubsan-suppressions.txt"
ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)" --timeout 600
phase "tests"
