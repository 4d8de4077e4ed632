#!/usr/bin/env bash
# Starts the application on its embedded defaults (under a virtual display when there is none).
# Prints one line as each step starts and how long the step took; the first build compiles
# everything and takes some minutes, later ones only what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

step_start=$SECONDS
step() { echo "== [run] $1"; step_start=$SECONDS; }
took() { echo "== [run] ... took $((SECONDS - step_start)) s"; }

step "1/3 checking the system packages"
bash scripts/install-deps.sh --app
took
step "2/3 building the application and its backend into build-app/"
bash scripts/build.sh app
took
step "3/3 starting the window"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" build-app/src/tolvane "$@"
fi
exec build-app/src/tolvane "$@"
