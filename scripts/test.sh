#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest (scripts/ctest-run.sh).
# Prints each phase's time.
set -euo pipefail
cd "$(dirname "$0")/.."

phase_start=$SECONDS
phase() { echo "== [test] $1 took $((SECONDS - phase_start)) s"; phase_start=$SECONDS; }

bash scripts/install-deps.sh
phase "install-deps"
mkdir -p build
bash scripts/build.sh 2>&1 | tee build/build-output.log
phase "build"
# In CI (CI=true) any compiler warning fails the run; the compiler cache repeats a cached
# compile's warnings, so a warm build shows them too. The build prints none, the libraries'
# headers included: a warning our code causes inside a library's template (a value that may be
# read unset, say) is reported at the library's line, so those count as ours too.
if [ "${CI:-}" = true ]; then
  ours=$(grep -E "^[^ :]+(:[0-9]+){0,2}: warning: " build/build-output.log | sort -u || true)
  if [ -n "$ours" ]; then
    echo "$ours" >&2
    echo "test.sh: $(wc -l <<<"$ours") compiler warning(s)" >&2
    exit 1
  fi
fi
export QT_QPA_PLATFORM=offscreen
# Every test runs once; only a failed display test (real windows, processes and a backend on a
# machine that runs every test at once) runs a second time, and each one that needed it is named
# on the last lines and in build/tests-retried.txt. CTest's summary closes the run (its own time
# is CTest's "Total Test time").
bash scripts/ctest-run.sh build --parallel "$(nproc)" --timeout 300
