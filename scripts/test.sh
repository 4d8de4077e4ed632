#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test through CTest. Prints each phase's time.
set -euo pipefail
cd "$(dirname "$0")/.."

phase_start=$SECONDS
phase() { echo "== [test] $1 took $((SECONDS - phase_start)) s"; phase_start=$SECONDS; }

bash scripts/install-deps.sh
phase "install-deps"
bash scripts/build.sh
phase "build"
export QT_QPA_PLATFORM=offscreen
# A test that fails runs once more before it fails the run: the display tests drive real windows,
# processes and a backend on a machine that runs every test at once, and one that fails twice is
# reported with both outputs.
ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 300 --repeat until-pass:2
phase "tests"
