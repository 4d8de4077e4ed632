#!/usr/bin/env bash
# Installs the Debian and npm packages that building, running and testing Tolvane need.
# Idempotent: apt-get update runs only when something is missing.
#   scripts/install-deps.sh               everything, the test peers included
#   scripts/install-deps.sh --app         only what building and running the application and its
#                                         backend need (what scripts/run.sh installs)
#   scripts/install-deps.sh [folder...]   every system package; npm packages only below the folders
set -euo pipefail
cd "$(dirname "$0")/.."

app_only=false
if [ "${1:-}" = --app ]; then
  app_only=true
  shift
fi

# What the application and its backend need to build and run.
PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # Qt 6.4 and friends
  qt6-base-dev qt6-base-private-dev qt6-websockets-dev qt6-httpserver-dev qt6-svg-dev
  qt6-pdf-dev qt6-image-formats-plugins libqt6sql6-sqlite
  qcoro-qt6-dev qtkeychain-qt6-dev
  # the Qt Quick interface
  qt6-declarative-dev qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml qml6-module-qtqml-models
  qml6-module-qtqml-workerscript
  # the code editor: the monaco-editor npm package (assets/monaco) in a web view, over a web channel
  qt6-webengine-dev qml6-module-qtwebengine qt6-webchannel-dev qml6-module-qtwebchannel
  # a plant's location: the device's position (GeoClue2, or the NMEA plugin on a log file);
  # its map picker shows Leaflet from npm (assets/leaflet)
  qt6-positioning-dev qml6-module-qtpositioning libqt6positioning6-plugins
  # voice clips of the composer: Qt Multimedia over GStreamer (AAC from libav, input through
  # PulseAudio); the recorder test runs a private pulseaudio with a null source as microphone
  qt6-multimedia-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  gstreamer1.0-pulseaudio pulseaudio
  # the coding workspace's previews: audio and PDF in Qt Quick (DOCX: assets/docx_preview from npm)
  qml6-module-qtmultimedia qml6-module-qtquick-pdf
  # the emoji of the composer's emoji panel
  fonts-noto-color-emoji
  # the symbols the interface draws as icons (copy, shield, key…) that no other font has
  fonts-symbola
  # HTML parsing of fetched web pages
  libxml2-dev
  # libraries
  nlohmann-json3-dev libsqlitecpp-dev libsqlite3-dev libyaml-cpp-dev libarchive-dev
  libsodium-dev zlib1g-dev
  # SIMD JSON parsing: the fast path of the one JSON parse
  libsimdjson-dev
  # JSON Schema checks of MCP elicitation forms (header-only)
  libvalijson-dev
  # QR codes of the sign-in page
  libqrencode-dev
  # the scanning page's QR decoder
  libzxing-dev
  # runtime tools
  ripgrep jq xvfb xauth fonts-noto-cjk nodejs npm
  # the Material Design icons of the domain features and the cooking pages
  fonts-material-design-icons-iconfont
  # the build makes the "seti" file-icon font from the seti-icons SVGs (assets/fonts)
  python3-fontforge
)

# What only the tests, their peers and the benchmarks need.
TEST_PACKAGES=(
  # tools the read-only command tests run for real
  tree procps file findutils
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # an independent YAML reader the frontmatter tests compare against
  python3-yaml
  # the work environment tests make a real virtual environment and build small deb and bzip2 archives
  python3-venv bzip2 binutils
  # the hosted backend's migrations are applied to a private PostgreSQL cluster in a test
  postgresql-15 postgresql-client-15
  # the decoder the sign-in page's display test reads its QR codes with
  zbar-tools
  # language servers the language-server and plugin-recommendation tests talk to
  clangd python3-pylsp
  # the sqlite3 shell: tests read the local database's schema with it
  sqlite3
  # the MCP bundle tests zip a bundle folder the way its author would
  zip
  # interface tests under a virtual display: input driving and a notification-area host
  xdotool xclip trayer
  # an independent decoder that checks the chat images we write (identify)
  imagemagick
  # HEIC and WebP pictures the photo capture tests make (heif-enc, cwebp)
  libheif-examples webp
  # headless rendering of the HTML insights report in its test
  chromium
  # load for the repeated test runs that show waits holding on a busy machine
  stress-ng
  # the HTTP load the backend's load figures put on it (PostgreSQL's pgbench is their peer)
  wrk
  # the clock an hour ahead and behind that the two-devices display test gives each device
  libfaketime
)
$app_only || PACKAGES+=("${TEST_PACKAGES[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# nodejs/npm may come from outside Debian's packages; a working node on PATH is enough.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "[install-deps] installing: ${missing[*]}"
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "[install-deps] all system packages present"
fi

# Node.js packages of the application's assets (the editor, the map, the DOCX preview, the icon
# font sources the build reads) and of the test areas that speak to real JavaScript peers: every
# folder under assets/ and tests/ (only assets/ with --app; or under the folders given as
# arguments) with a package.json gets its node_modules (from its lock file when there is one). A node_modules whose installed packages are those of its lock file is kept, also
# when it is older than the checkout (a fresh clone with copied node_modules).
installed_as_locked() {
  local q='[.packages | to_entries[] | select(.key != "") | [.key, .value.version]] | sort'
  [ -f "$1/package-lock.json" ] && [ -f "$1/node_modules/.package-lock.json" ] &&
    [ "$(jq -c "$q" "$1/package-lock.json")" = "$(jq -c "$q" "$1/node_modules/.package-lock.json")" ]
}
roots=("$@")
if [ ${#roots[@]} -eq 0 ]; then
  if $app_only; then roots=(assets); else roots=(tests assets); fi
fi
if command -v npm >/dev/null 2>&1; then
  while IFS= read -r pkg; do
    dir=$(dirname "$pkg")
    if [ ! -d "$dir/node_modules" ] || { [ "$pkg" -nt "$dir/node_modules" ] && ! installed_as_locked "$dir"; }; then
      echo "[install-deps] npm packages in $dir"
      if [ -f "$dir/package-lock.json" ]; then
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      else
        (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
      fi
    fi
  done < <(find "${roots[@]}" -name package.json -not -path "*/node_modules/*" 2>/dev/null)
fi
