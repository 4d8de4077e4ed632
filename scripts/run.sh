#!/usr/bin/env bash
# Starts the application on its embedded defaults (under a virtual display when there is none).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh app
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1400x900x24" build-app/src/tolvane "$@"
fi
exec build-app/src/tolvane "$@"
