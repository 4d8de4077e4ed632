#!/usr/bin/env bash
# Runs every test (logic, widgets offscreen, backend, conformance) through CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d build ] || bash scripts/build.sh
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure --parallel "$(nproc)" --timeout 300
