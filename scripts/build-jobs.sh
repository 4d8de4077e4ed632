# Sourced by the build scripts: how many compiles to run at once for a configuration.
#   tolvane_build_jobs KIND   sets $jobs and prints one line saying why
# A compile's memory depends on the configuration (peak resident size of one compiler process,
# measured on the largest unity batches); as many compiles run as the memory holds, and no more
# than there are cores. TOLVANE_BUILD_JOBS overrides the reckoning (and is reserved as reckoned).
# Builds running beside each other share the memory: each notes what it may take at its peak
# (its jobs times a compile's peak) in a folder of reservations for as long as its script runs,
# and a build that starts takes only what the others have not reserved. What their compilers
# already hold is missing from the memory available as well: counted twice, it errs on the
# side of fewer jobs. A build that would get fewer than a quarter of its cores because of the
# others' reservations waits for them to end (TOLVANE_BUILD_WAIT seconds at most, 600 unless
# set) instead: its jobs are fixed when it starts, and one started small stays small after the
# build beside it has ended.
tolvane_build_jobs() {
  local per_job_mb cores available_mb label others_mb free_mb f pid mb waited=0 wanted
  case "$1" in
    sanitize) per_job_mb=2200; label="instrumented" ;;
    app)      per_job_mb=1400; label="RelWithDebInfo" ;;
    bench)    per_job_mb=1400; label="Release" ;;
    *)        per_job_mb=1300; label="test-configuration" ;;  # -O1, no debug information
  esac
  cores=$(nproc)
  local reservations="/tmp/tolvane-build-reservations-$(id -u)" lock_fd
  mkdir -p "$reservations"
  # One build at a time reads and writes the reservations, so that two starting at once do not
  # both count the same memory as theirs. A reservation ends with the script that made it.
  exec {lock_fd}>"$reservations/.lock"
  wanted=$(( cores / 4 > 1 ? cores / 4 : 1 ))
  while :; do
    flock "$lock_fd"
    others_mb=0
    for f in "$reservations"/*; do
      [ -f "$f" ] || continue
      pid=${f##*/}
      if [ "$pid" != "$$" ] && kill -0 "$pid" 2>/dev/null; then
        read -r mb <"$f" && others_mb=$((others_mb + mb))
      else
        rm -f "$f"
      fi
    done
    available_mb=$(awk '/MemAvailable/ {print int($2 / 1024)}' /proc/meminfo)
    free_mb=$((available_mb - others_mb))
    [ -z "${TOLVANE_BUILD_JOBS:-}" ] && [ "$others_mb" -gt 0 ] && [ $((free_mb / per_job_mb)) -lt "$wanted" ] &&
      [ "$waited" -lt "${TOLVANE_BUILD_WAIT:-600}" ] || break
    flock -u "$lock_fd"
    [ "$waited" -gt 0 ] || echo "== [build] waiting for the builds beside this one to end ($((others_mb / 1024)) GB reserved, $((available_mb / 1024)) GB available)"
    sleep 5
    waited=$((waited + 5))
  done
  [ "$waited" -eq 0 ] || echo "== [build] waited $waited s for the builds beside this one"
  if [ -n "${TOLVANE_BUILD_JOBS:-}" ]; then
    jobs=$TOLVANE_BUILD_JOBS
  else
    jobs=$((free_mb / per_job_mb))
    [ "$jobs" -ge 1 ] || jobs=1
    [ "$jobs" -le "$cores" ] || jobs=$cores
  fi
  echo $((jobs * per_job_mb)) >"$reservations/$$"
  trap "rm -f '$reservations/$$'" EXIT
  flock -u "$lock_fd"
  exec {lock_fd}>&-
  if [ -n "${TOLVANE_BUILD_JOBS:-}" ]; then
    echo "== [build] $jobs jobs (TOLVANE_BUILD_JOBS)"
    return
  fi
  local beside=""
  [ "$others_mb" -eq 0 ] || beside=" ($((available_mb / 1024)) GB available, $((others_mb / 1024)) GB reserved by builds running beside this one)"
  echo "== [build] $jobs jobs: $((free_mb / 1024)) GB free for compiles$beside, up to $per_job_mb MB per $label compile, $cores cores"
}
