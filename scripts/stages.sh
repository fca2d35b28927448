# Sourced by test.sh and soak.sh: stages that print their wall time, and
# CTest runs with as many jobs as each kind of test can share the cores.

cores=$(nproc)

# The tests of these labels spend most of their time waiting (pauses, the
# peers' time-outs, the watchdog in scaled time, lines at 115200 baud), so
# several share a core. Measured on two cores: the native ones at 32 at once
# use about a third of the processor, the sanitizer builds' at 12 at once
# about as much; more makes the sanitizer builds' runs contend for it. The
# cap keeps many cores' worth of tests within the processes and
# pseudo-terminals a machine provides.
waiting_labels='^(engine|interop|api|cli|tools|bindings)$'
native_jobs=$((cores * 16))
[ "$native_jobs" -gt 48 ] && native_jobs=48
sanitizer_jobs=$((cores * 6))
[ "$sanitizer_jobs" -gt 48 ] && sanitizer_jobs=48

stage_names=()
stage_seconds=()
stage_name=
stage_started=0

# stage NAME: ends the stage before, if any, and starts NAME.
stage() {
  end_stage
  stage_name=$1
  stage_started=$SECONDS
  echo "== $stage_name"
}

# Prints the running stage's wall time and keeps it for the summary.
end_stage() {
  [ -n "$stage_name" ] || return 0
  local took=$((SECONDS - stage_started))
  echo "== $stage_name: $(minutes "$took")"
  stage_names+=("$stage_name")
  stage_seconds+=("$took")
  stage_name=
}

minutes() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

# The wall time of every stage and of the whole run.
stage_summary() {
  end_stage
  echo "== wall time per stage, on $cores cores"
  local i
  for i in "${!stage_names[@]}"; do
    printf '%14s  %s\n' "$(minutes "${stage_seconds[$i]}")" "${stage_names[$i]}"
  done
  printf '%14s  %s\n' "$(minutes "$SECONDS")" "in all"
}

# build PRESET: a stage that configures the preset and builds it.
build() {
  stage "$1 build"
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$cores"
}

# run_layers PRESET JOBS COMPUTING [CTEST_ARGS...]: the preset's tests that
# wait, JOBS at once, then those with a label matching COMPUTING (they
# compute, or measure), one per core. Fails if either run fails.
run_layers() {
  local preset=$1 jobs=$2 computing=$3 status=0
  shift 3
  ctest --preset "$preset" -j "$jobs" -L "$waiting_labels" "$@" || status=1
  ctest --preset "$preset" -j "$cores" -L "$computing" "$@" || status=1
  return $status
}

# The stop, race, two-callers, transfer-session and watchdog tests, under
# ThreadSanitizer (CTEST_ARGS as for run_layers). Without address
# randomisation its shadow memory always fits, whatever the kernel's mmap
# randomisation.
run_tsan_tests() {
  local tests='StopAnyMoment|StopThenStart|StopAtTheGiveUp|EightChannelsAtOnce|RandomStops|PacedStops'
  tests+='|CallStops|EightChannelsStopping|PollingWhileTheWatchdogSpeaks|TwoCallers'
  tests+='|RunningTransfer|Watchdog|TransferSettings|XferStart|XferStop'
  local norandom=()
  if setarch "$(uname -m)" -R true 2>/dev/null; then norandom=(setarch "$(uname -m)" -R); fi
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    "${norandom[@]}" ctest --preset tsan -j "$sanitizer_jobs" -R "$tests" "$@"
}

# The DLLs under Wine, x86 and x64 side by side: the two runs share nothing
# (prefix, server, ports, folders) and mostly wait. Each log is shown once
# both have ended; fails if either run failed.
run_wine_tests() {
  local status=0 x86 x64
  tests/win32/run-wine-tests.sh build/win32 >build/wine-x86.log 2>&1 &
  x86=$!
  tests/win32/run-wine-tests.sh build/win64 >build/wine-x64.log 2>&1 &
  x64=$!
  wait "$x86" || status=1
  wait "$x64" || status=1
  cat build/wine-x86.log build/wine-x64.log
  return $status
}
