#!/usr/bin/env bash
# Configures and builds Tolvane.
#   scripts/build.sh          everything (application, backend, tests, test tools) into build/,
#                             in the test configuration: optimised, without debug information
#   scripts/build.sh app      only the application and the local backend into build-app/,
#                             optimised, with line-level debug information (what scripts/run.sh
#                             starts)
#   scripts/build.sh bench    the benchmarks, optimised, into build-bench/ (scripts/bench.sh)
#   scripts/build.sh sanitize the core, the backend and their logic tests with AddressSanitizer and
#                             UndefinedBehaviorSanitizer into build-asan/ (scripts/sanitize.sh)
#   scripts/build.sh all T..  the test configuration, only the named targets
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/tolvane-ccache}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-8G}"
# Paths relative to the checkout, so that another clone of the same sources hits the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"

kind="${1:-all}"
[ $# -gt 0 ] && shift
targets=("$@")
case "$kind" in
  app)
    dir=build-app
    # Debug information of lines only (-g1): a backtrace still names functions, files and lines,
    # and a compile takes about a quarter less time than with full -g (objects a third the size).
    config=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_BUILD_TESTS=OFF
            "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
    [ ${#targets[@]} -gt 0 ] || targets=(tolvane tolvane-backend)
    ;;
  bench)
    dir=build-bench
    config=(-DCMAKE_BUILD_TYPE=Release)
    [ ${#targets[@]} -gt 0 ] || targets=(tolvane_benchmarks)
    ;;
  sanitize)
    dir=build-asan
    # -Og: an instrumented unity batch compiles in about 57 % of its -O1 time and runs nearly as fast.
    config=(-DCMAKE_BUILD_TYPE=TestBuild -DCMAKE_CXX_FLAGS_TESTBUILD=-Og -DCMAKE_C_FLAGS_TESTBUILD=-Og -DTOLVANE_SANITIZE=ON)
    [ ${#targets[@]} -gt 0 ] || targets=(tolvane_tests tolvane_backend_tests)
    ;;
  all)
    dir=build
    # Tests need speed of building more than speed of running: -O1 without debug information.
    config=(-DCMAKE_BUILD_TYPE=TestBuild -DCMAKE_CXX_FLAGS_TESTBUILD=-O1 -DCMAKE_C_FLAGS_TESTBUILD=-O1)
    ;;
  *) echo "usage: scripts/build.sh [all|app|bench|sanitize] [targets...]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja "${config[@]}" >/dev/null
# As many compiles as memory holds: a machine that runs short of memory stalls every build on it.
source scripts/build-jobs.sh
tolvane_build_jobs "$kind"
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$dir" --parallel "$jobs" --target "${targets[@]}"
else
  cmake --build "$dir" --parallel "$jobs"
fi
