# Sourced by the build scripts: how many compiles to run at once for a configuration.
#   tolvane_build_jobs KIND   sets $jobs and prints one line saying why
# A compile's memory depends on the configuration (peak resident size of one compiler process,
# measured on the largest unity batches); as many compiles run as the memory now available holds,
# and no more than there are cores. TOLVANE_BUILD_JOBS overrides the reckoning.
tolvane_build_jobs() {
  local per_job_mb cores available_mb label
  case "$1" in
    sanitize) per_job_mb=2200; label="instrumented" ;;
    app)      per_job_mb=1400; label="RelWithDebInfo" ;;
    bench)    per_job_mb=1400; label="Release" ;;
    *)        per_job_mb=1300; label="test-configuration" ;;  # -O1, no debug information
  esac
  cores=$(nproc)
  if [ -n "${TOLVANE_BUILD_JOBS:-}" ]; then
    jobs=$TOLVANE_BUILD_JOBS
    echo "== [build] $jobs jobs (TOLVANE_BUILD_JOBS)"
    return
  fi
  available_mb=$(awk '/MemAvailable/ {print int($2 / 1024)}' /proc/meminfo)
  jobs=$((available_mb / per_job_mb))
  [ "$jobs" -ge 1 ] || jobs=1
  [ "$jobs" -le "$cores" ] || jobs=$cores
  echo "== [build] $jobs jobs: $((available_mb / 1024)) GB available, up to $per_job_mb MB per $label compile, $cores cores"
}
