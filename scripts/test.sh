#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest (scripts/ctest-run.sh).
# Prints each phase's time.
set -euo pipefail
cd "$(dirname "$0")/.."

phase_start=$SECONDS
phase() { echo "== [test] $1 took $((SECONDS - phase_start)) s"; phase_start=$SECONDS; }

bash scripts/install-deps.sh
phase "install-deps"
bash scripts/build.sh
phase "build"
export QT_QPA_PLATFORM=offscreen
# Every test runs once; only a failed display test (real windows, processes and a backend on a
# machine that runs every test at once) runs a second time, and each one that needed it is named
# on the last lines and in build/tests-retried.txt. CTest's summary closes the run (its own time
# is CTest's "Total Test time").
bash scripts/ctest-run.sh build --parallel "$(nproc)" --timeout 300
