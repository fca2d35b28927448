# File transfers through the DLL under Wine; sourced by run-wine-tests.sh,
# which provides $here, $build, $work, $linesim, $WINEPREFIX, cable_pids,
# fail_setup and wait_for_file. Two line simulators: COM6 to a Linux end where lrzsz or C-Kermit
# runs, and COM7 to COM8 for the DLL against itself. Every case writes its
# PASS/FAIL lines to $work/xfer-CASE.log.

peer_tool=$here/xfer_peer.py
xfer=$work/xfer

# A Windows path for a Linux one (Z: is the root in a fresh prefix).
winpath() {
  local p=${1//\//\\}
  printf 'Z:%s' "$p"
}

# Starts a line simulator and maps its ends to the COM ports given; sets
# cable_end to the Linux path of the end left unmapped (the second end).
start_cable() {
  local names=$work/cable-$1.names
  "$linesim" ${cable_options:-} >"$names" 2>"$work/cable-$1.err" </dev/null &
  cable_pids+=($!)
  wait_for_file "$names" "the line simulator"
  local a b
  read -r a b <"$names"
  ln -sf "/dev/$a" "$WINEPREFIX/dosdevices/$(tr 'A-Z' 'a-z' <<<"$1")"
  [ -n "${2:-}" ] && ln -sf "/dev/$b" "$WINEPREFIX/dosdevices/$(tr 'A-Z' 'a-z' <<<"$2")"
  cable_end=/dev/$b
}

# The files of a case: DIR then NAME:SIZE...
make_files() {
  python3 "$peer_tool" make "$@" || fail_setup "cannot make the test files"
}

# Runs one case: the Windows program ${win_program:-quillon_xfer_tests} with
# the case name and ${win[@]} and, unless the case is
# the DLL against itself, the Linux peer ${peer[@]} (a shell command line run
# in bash). ORDER says who starts first: "dll" (the peer starts once the
# transfer has started) or "peer" (the DLL starts a moment after the peer).
run_transfer() {
  local name=$1 order=$2 log=$work/xfer-$1.log
  local ready=$xfer/$name.ready peer_job= win_job case_start=$SECONDS not_started=
  rm -f "$ready"
  if [ "$order" = peer ]; then
    bash -c "${peer[*]}" >"$work/xfer-$name.peer.out" 2>&1 </dev/null &
    peer_job=$!
    sleep 0.3
  fi
  (cd "$build" && timeout "${win_timeout:-45}" wine "${win_program:-quillon_xfer_tests}.exe" "$name" "${win[@]//@READY@/$(winpath "$ready")}" \
    </dev/null >"$log" 2>"$work/xfer-$name.err") &
  win_job=$!
  if [ "$order" = dll ]; then
    for _ in $(seq 200); do
      [ -e "$ready" ] && break
      kill -0 "$win_job" 2>/dev/null || break
      sleep 0.05
    done
    if [ -e "$ready" ]; then
      bash -c "${peer[*]}" >"$work/xfer-$name.peer.out" 2>&1 </dev/null &
      peer_job=$!
    else
      not_started=1
    fi
  fi
  wait "$win_job"
  local status=$?
  # The program writes its log until it ends; the harness adds its lines after.
  [ -n "$not_started" ] && echo "FAIL $name: the transfer did not start, so neither did the peer" >>"$log"
  if [ "$status" -ne 0 ] && ! grep -q '^FAIL ' "$log"; then
    echo "FAIL $name: the Windows program ended with status $status" >>"$log"
    sed 's/^/  /' "$work/xfer-$name.err" >>"$log"
  fi
  if [ -n "$peer_job" ]; then
    wait "$peer_job"
    local peer_status=$?
    if [ "$peer_status" -eq 0 ]; then
      echo "PASS $name: the peer ended with status 0" >>"$log"
    else
      echo "FAIL $name: the peer ended with status $peer_status" >>"$log"
      sed 's/^/  /' "$work/xfer-$name.peer.out" >>"$log"
    fi
  fi
  echo "  ($name took $((SECONDS - case_start)) s)" >>"$log"
}

# Compares a case's files on the Linux side: SRC DST NAME... [--pad N].
compare_files() {
  local name=$1
  shift
  python3 "$peer_tool" compare "$name" "$@" >>"$work/xfer-$name.log"
}

# A C-Kermit command file in the dialect the library speaks: LINE, then
# "receive" or the names to send.
kermit_script() {
  python3 "$peer_tool" kermit-script "$@"
}

# Runs a peer command through the socket-pair copy, in DIR.
lrzsz_peer() {
  local dir=$1
  shift
  printf '%q ' python3 "$peer_tool" run "$line" "$dir" 40 -- "$@"
}

run_transfer_cases() {
  local started_at=$SECONDS line c
  mkdir -p "$xfer"
  start_cable COM6
  line=$cable_end
  start_cable COM7 COM8
  # A third cable paced like a real line, where the sender outruns it.
  cable_options="--baud 115200" start_cable COM9 COM10
  echo "== file transfers through the DLL (COM6 to lrzsz and C-Kermit, COM7 to COM8, COM9 to COM10 paced)"

  # XModem-CRC upload to rx; the sender pads its last block with 0x1A.
  c=$xfer/xcrc-up
  make_files "$c/src" up.bin:150000
  mkdir -p "$c/dst"
  peer=("$(lrzsz_peer "$c/dst" rx -b -c up.bin)")
  win=(send 1 COM6 "$(winpath "$c/src")" @READY@ up.bin)
  run_transfer xmodem-crc-up dll
  compare_files xmodem-crc-up "$c/src" "$c/dst" up.bin --pad 128

  # XModem-1K download from sx -k; the receiver trims the padding.
  c=$xfer/x1k-down
  make_files "$c/src" down.bin:200001
  mkdir -p "$c/dst"
  peer=("$(lrzsz_peer "$c/src" sx -b -k down.bin)")
  win=(receive 2 COM6 "$(winpath "$c/dst")" @READY@ "$(winpath "$c/src")" down.bin)
  run_transfer xmodem-1k-down peer
  compare_files xmodem-1k-down "$c/src" "$c/dst" down.bin

  # ZModem batches both ways.
  local zbatch=(alpha.bin:140000 "Beta-2.dat:70001" c.txt:9000)
  local znames=(alpha.bin Beta-2.dat c.txt)
  c=$xfer/z-down
  make_files "$c/src" "${zbatch[@]}"
  mkdir -p "$c/dst"
  peer=("$(lrzsz_peer "$c/src" sz -b "${znames[@]}")")
  win=(receive 5 COM6 "$(winpath "$c/dst")" @READY@ "$(winpath "$c/src")" "${znames[@]}")
  run_transfer zmodem-down dll
  compare_files zmodem-down "$c/src" "$c/dst" "${znames[@]}"

  c=$xfer/z-up
  make_files "$c/src" "${zbatch[@]}"
  mkdir -p "$c/dst"
  peer=("$(lrzsz_peer "$c/dst" rz -b -y)")
  win=(send 5 COM6 "$(winpath "$c/src")" @READY@ "${znames[@]}")
  run_transfer zmodem-up dll
  # The sender announces names in lower case.
  compare_files zmodem-up "$c/src" "$c/dst" alpha.bin Beta-2.dat=beta-2.dat c.txt

  # Kermit: the DLL receives a batch from C-Kermit.
  c=$xfer/k-down
  make_files "$c/src" k1.bin:40000 k2.bin:12345
  mkdir -p "$c/dst"
  kermit_script "$line" k1.bin k2.bin >"$xfer/k-down.ksc"
  peer=("cd $(printf %q "$c/src") && timeout 40 kermit $(printf %q "$xfer/k-down.ksc") -Y -B")
  win=(receive 6 COM6 "$(winpath "$c/dst")" @READY@ "$(winpath "$c/src")" k1.bin k2.bin)
  run_transfer kermit-down dll
  compare_files kermit-down "$c/src" "$c/dst" k1.bin k2.bin

  # And C-Kermit receives a batch from the DLL.
  c=$xfer/k-up
  make_files "$c/src" up1.bin:30000 up2.bin:7777
  mkdir -p "$c/dst"
  kermit_script "$line" receive >"$xfer/k-up.ksc"
  peer=("cd $(printf %q "$c/dst") && timeout 40 kermit $(printf %q "$xfer/k-up.ksc") -Y -B")
  win=(send 6 COM6 "$(winpath "$c/src")" @READY@ up1.bin up2.bin)
  run_transfer kermit-up peer
  compare_files kermit-up "$c/src" "$c/dst" up1.bin up2.bin

  # The DLL against itself, YModem and ZModem batches.
  local sbatch=(one.bin:120000 two.bin:50001 three.bin:3000)
  local snames=(one.bin two.bin three.bin)
  for p in 3 5; do
    c=$xfer/self-$p
    make_files "$c/src" "${sbatch[@]}"
    mkdir -p "$c/dst"
    # One trailing backslash on a folder is dropped.
    win=(self "$p" COM7 COM8 "$(winpath "$c/src")" "$(winpath "$c/dst")\\" "${snames[@]}")
    run_transfer "self-protocol-$p" none
    compare_files "self-protocol-$p" "$c/src" "$c/dst" "${snames[@]}"
  done
  # ZModem at 115200 baud: the sender's writes wait for the line.
  c=$xfer/paced
  make_files "$c/src" paced.bin:30000 tail.bin:700
  mkdir -p "$c/dst"
  win=(self 5 COM9 COM10 "$(winpath "$c/src")" "$(winpath "$c/dst")" paced.bin tail.bin)
  run_transfer zmodem-paced-self none
  compare_files zmodem-paced-self "$c/src" "$c/dst" paced.bin tail.bin

  # Both channels stopped part way through a ZModem file.
  c=$xfer/stop
  make_files "$c/src" big.bin:300000
  mkdir -p "$c/dst"
  win=(stop 5 COM7 COM8 "$(winpath "$c/src")" "$(winpath "$c/dst")" big.bin)
  run_transfer stop-part-way none

  # FreeLibrary part way through a ZModem upload on the paced line: the
  # transfer goes on to its end and then lets the module go.
  c=$xfer/unload
  make_files "$c/src" unload.bin:24000
  mkdir -p "$c/dst"
  win=(midway COM9 COM10 "$(winpath "$c/src")" "$(winpath "$c/dst")" unload.bin)
  win_program=quillon_unload_tests run_transfer unload-midway none
  compare_files unload-midway "$c/src" "$c/dst" unload.bin

  # Fifty loads, each with a ZModem transfer and an unload: no fault, no
  # handle left behind.
  c=$xfer/cycles
  make_files "$c/src" cycle.bin:3000
  mkdir -p "$c/dst"
  win=(cycles 50 COM7 COM8 "$(winpath "$c/src")" "$(winpath "$c/dst")" cycle.bin)
  win_program=quillon_unload_tests run_transfer unload-cycles none
  compare_files unload-cycles "$c/src" "$c/dst" cycle.bin

  # FreeLibrary with a port left open: the line's far end sees it hang up.
  run_port_open

  # Every pair of the lifecycle calls from two threads at once on one
  # channel, at random moments of an upload nobody answers (COM24 stays
  # closed), with the getters polled each millisecond: ten rounds a pair,
  # a hundred with QUILLON_SOAK=1.
  start_cable COM23 COM24
  c=$xfer/pairs
  make_files "$c/src" pairs.bin:3000
  local rounds=10
  [ "${QUILLON_SOAK:-}" = 1 ] && rounds=100
  win=(pairs COM23 "$rounds" "$(winpath "$c/src")")
  win_timeout=$((rounds * 12)) win_program=quillon_unload_tests run_transfer unload-pairs none

  run_pause_cases
  echo "(file transfers took $((SECONDS - started_at)) s)"
  cat "$work"/xfer-*.log
}

# The library unloaded with a port open: a watcher holds a pty's master (the
# slave mapped to COM22, opened only by the DLL) and says whether the line
# hangs up once the program has unloaded the library.
run_port_open() {
  local name=unload-port-open log=$work/xfer-unload-port-open.log case_start=$SECONDS
  local slave=$xfer/hangup.slave opened=$xfer/hangup.opened unloaded=$xfer/hangup.unloaded
  rm -f "$slave" "$opened" "$opened.seen" "$unloaded"
  python3 "$peer_tool" hangup-watch "$name" "$slave" "$opened" "$unloaded" 40 \
    >"$work/xfer-$name.watch" 2>&1 </dev/null &
  local watch_job=$!
  wait_for_file "$slave" "the hang-up watcher"
  ln -sf "$(cat "$slave")" "$WINEPREFIX/dosdevices/com22"
  (cd "$build" && timeout 45 wine quillon_unload_tests.exe "$name" portopen COM22 "$(winpath "$opened")" \
    "$(winpath "$unloaded")" </dev/null >"$log" 2>"$work/xfer-$name.err")
  local status=$?
  if [ "$status" -ne 0 ] && ! grep -q '^FAIL ' "$log"; then
    echo "FAIL $name: the Windows program ended with status $status" >>"$log"
    sed 's/^/  /' "$work/xfer-$name.err" >>"$log"
  fi
  # Made when the program got that far, so the watcher does not wait it out.
  touch "$opened" "$unloaded"
  wait "$watch_job"
  cat "$work/xfer-$name.watch" >>"$log"
  echo "  ($name took $((SECONDS - case_start)) s)" >>"$log"
}

# A case whose line the harness takes away part way: the program makes
# MIDWAY once the file is part way; the harness then ends the line simulator
# (its ptys close, as an adapter pulled out) and makes CUT.
run_vanish() {
  local name=$1 cable_pid=$2 log=$work/xfer-$1.log case_start=$SECONDS
  local midway=$xfer/$name.midway cut=$xfer/$name.cut
  rm -f "$midway" "$cut"
  (cd "$build" && timeout 45 wine quillon_xfer_tests.exe "$name" "${win[@]//@MIDWAY@/$(winpath "$midway")}" \
    </dev/null >"$log" 2>"$work/xfer-$name.err") &
  local win_job=$!
  for _ in $(seq 400); do
    [ -e "$midway" ] && break
    kill -0 "$win_job" 2>/dev/null || break
    sleep 0.05
  done
  kill -TERM "$cable_pid" 2>/dev/null
  for _ in $(seq 100); do
    kill -0 "$cable_pid" 2>/dev/null || break
    sleep 0.02
  done
  : >"$cut"
  wait "$win_job"
  local status=$?
  if [ "$status" -ne 0 ] && ! grep -q '^FAIL ' "$log"; then
    echo "FAIL $name: the Windows program ended with status $status" >>"$log"
    sed 's/^/  /' "$work/xfer-$name.err" >>"$log"
  fi
  echo "  ($name took $((SECONDS - case_start)) s)" >>"$log"
}

# One transfer of run_pause_cases' batch over a cable that pauses, in the
# background: NAME ORDER DIRECTION PEER_DIR COMS PEER_WORDS, then the Windows
# program's words, where @SRC@ and @DST@ stand for the case's folders.
# PEER_WORDS (run in PEER_DIR, src or dst) is empty for the DLL against itself.
paused_transfer() {
  local name=$1 order=$2 direction=$3 peer_dir=$4 coms=($5) peer_words=$6
  shift 6
  local c=$xfer/$name
  make_files "$c/src" "${zbatch[@]}"
  mkdir -p "$c/dst"
  cable_options="${pause[*]} --pause-direction $direction" start_cable "${coms[@]}"
  local words=("${@//@SRC@/$(winpath "$c/src")}")
  words=("${words[@]//@DST@/$(winpath "$c/dst")}")
  (
    line=$cable_end
    peer=()
    # shellcheck disable=SC2086 # the peer's words are split on purpose
    [ -n "$peer_words" ] && peer=("$(lrzsz_peer "$c/$peer_dir" $peer_words)")
    win=("${words[@]}")
    run_transfer "$name" "$order"
    compare_files "$name" "$c/src" "$c/dst" "${znames[@]}"
  ) &
  jobs+=($!)
}

# A paused line is a slow receiver, not a dead one: ZModem and YModem through
# the DLL with the line pausing 10 s part way, towards lrzsz, from it and
# between two channels, all intact; XferStop while the line is paused; and a
# line that goes away part way. The cases run side by side, each on a cable
# of its own (the peers wait 20 s for a block, longer than the pause).
run_pause_cases() {
  local started_at=$SECONDS c jobs=() pause=(--pause-after 60000 --pause-ms 10000)
  local zbatch=(p1.bin:150000 p2.bin:20000) znames=(p1.bin p2.bin)
  echo "== paused and vanishing lines (COM13 to COM21)"

  paused_transfer zmodem-up-paused dll a2b dst COM13 "rz -b -y -t 200" send 5 COM13 @SRC@ @READY@ "${znames[@]}"
  paused_transfer ymodem-up-paused peer a2b dst COM14 "rb -b -y -t 200" send 3 COM14 @SRC@ @READY@ "${znames[@]}"
  paused_transfer zmodem-down-paused dll b2a src COM15 "sz -b -t 200 ${znames[*]}" \
    receive 5 COM15 @DST@ @READY@ @SRC@ "${znames[@]}"
  paused_transfer ymodem-self-paused none a2b - "COM16 COM17" "" self 3 COM16 COM17 @SRC@ @DST@ "${znames[@]}"

  c=$xfer/stalled
  make_files "$c/src" big.bin:400000
  mkdir -p "$c/dst"
  cable_options="--pause-after 100000 --pause-ms 30000 --pause-direction a2b" start_cable COM18 COM19
  (
    win=(stalled 5 COM18 COM19 "$(winpath "$c/src")" "$(winpath "$c/dst")" big.bin)
    run_transfer stop-while-paused none
  ) &
  jobs+=($!)

  c=$xfer/vanish
  make_files "$c/src" big.bin:120000
  mkdir -p "$c/dst"
  cable_options="--baud 115200" start_cable COM20 COM21
  local vanish_cable=${cable_pids[-1]}
  (
    win=(vanish 5 COM20 COM21 "$(winpath "$c/src")" "$(winpath "$c/dst")" @MIDWAY@ "$(winpath "$xfer/line-vanishes.cut")"
      big.bin)
    run_vanish line-vanishes "$vanish_cable"
  ) &
  jobs+=($!)

  wait "${jobs[@]}"
  echo "(paused and vanishing lines took $((SECONDS - started_at)) s)"
}
