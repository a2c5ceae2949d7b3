#!/bin/bash
# make test's last stage: every everyday target that the other stages do
# not already run, run by its own name as a user would, in a short and
# bounded form, on the trees the stages before built and checked.
#
#   MAKE=make BUILD=build tools/front_doors.sh
#
# Each step is one function below (step_NAME); the steps run one after
# the other, each into its log, build/front-doors/NAME.log, and each
# command in a step has a time limit (a guard against a hang, never a
# measure). A step prints nothing when it passes and one FAILED line
# naming what it found and its log when it fails; every step runs, and the
# stage fails when one did.
#
# The last line says how many steps passed, and the time and CPU time they
# took; build/front-doors/times has each step's.
#
# The targets `make help` names are checked against COVERED below: each
# must be run here or by one of make test's stages, and each entry there
# must be a target `make help` names.
set -u
make=${MAKE:-make}
build=${BUILD:-build}
logs=$build/front-doors
rm -rf "$logs"
mkdir -p "$logs"
# Scratch for the steps' TMPDIRs and sockets, removed at the end. A
# socket's path is at most 107 bytes, so sockets go in the logs folder
# under a short relative path, never in a TMPDIR of any length.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vexo-front-doors.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

# Where each target make help names is run. A target of make test's own
# stages is run by its stage recipe; the rest by a step here.
declare -A COVERED=(
  [make]="step nothing-to-do"          [help]="step help"
  [shell]="step nothing-to-do"         [sim]="step nothing-to-do"
  [run]="step run-stdout"              [test]="make test itself"
  [lint]="stages format, inst-build"   [format]="stage format"
  [test-host]="stages build, host-suites"
  [test-asan]="stages inst-build, inst-suites"
  [test-markers]="stage markers"       [fuzz-build]="step nothing-to-do"
  [fuzz-smoke]="stage fuzz-smoke"      [smoke-TARGET]="stage fuzz-smoke"
  [fuzz]="step fuzz-sigint"            [long-TARGET]="step long-target"
  [soak]="steps soak, soak-sigint"     [bench]="steps bench, bench-sigint"
  [report]="step report"               [coverage]="step coverage"
  [coverage-fuzz]="step coverage-fuzz" [debug]="step debug"
  [gdb]="step debug"                   [deps]="step deps"
  [clean]="step clean"
)

m() { timeout 120 $make -s --no-print-directory "$@"; }

# The step in progress and its log; fail names both.
step="" log=""
fail() {
  echo "front-doors: $step FAILED: $* (log: $log)"
  return 1
}

# Waits up to $1 seconds for the command "$2 ..." to succeed.
wait_for() {
  local limit=$1 t=0
  shift
  until "$@"; do
    [ "$t" -ge $((limit * 10)) ] && return 1
    sleep 0.1
    t=$((t + 1))
  done
}

# Starts "$@" in the background in a session and process group of its
# own, so that SIGINT to the group reaches all of it as Ctrl-C would; its
# pid (the group's id) in $bg. SIGINT is set back to its default there: a
# shell without job control starts its background commands with SIGINT
# ignored, and so may whatever started make test.
start_group() {
  /usr/bin/python3 -c 'import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_DFL)
os.setsid()
os.execvp(sys.argv[1], sys.argv[1:])' "$@" &
  bg=$!
}

# Whether process $1 has ended (gone, or a zombie not yet reaped).
ended() {
  local stat
  stat=$(ps -o stat= -p "$1") || return 0
  [[ $stat == Z* ]]
}

# Waits up to $1 seconds for pid $2 to end; its status in $rc (124 when
# it did not end, and then its group is killed).
reap() {
  local limit=$1 pid=$2
  if wait_for "$limit" ended "$pid"; then
    wait "$pid"
    rc=$?
  else
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid"
    rc=124
  fi
}

# Ctrl-C to the group started by start_group, as a terminal sends it, then
# what every long target owes: status 130, "stopped by SIGINT" (the line
# matching $3 in the log $2), no failure reported (no line matching $4),
# nothing left in its TMPDIR $5. $1 names the target in the failure.
interrupt_and_check() {
  kill -INT -- "-$bg"
  reap 60 "$bg"
  [ $rc = 130 ] || fail "$1 stopped by SIGINT ended with status $rc, not 130" || return
  grep -q "$3" "$2" || fail "$1 did not say 'stopped by SIGINT'" || return
  ! grep -q "$4" "$2" || fail "$1 stopped by SIGINT reported a failure" || return
  [ -z "$(ls -A "$5")" ] || fail "$1 left $(ls -A "$5" | head -3) in its TMPDIR"
}

# What `make run` prints for "shutdown" alone: the start-up markers and
# the first prompt.
CONSOLE=$'SHELL_SPAWN_OK\nVEXO_ABI_SHELL_OK\n# '

# make run with work to do: the tool is relinked first, and standard
# output is still the console's bytes alone; on a terminal the build's
# progress line shows on standard error. With nothing to do, nothing but
# the console.
step_run-stdout() {
  rm -f "$build/host/vexo-sim"
  printf 'shutdown\n' | timeout 300 $make -s run >"$logs/run.out" 2>"$logs/run.err" ||
    fail "make run ended with status $?" || return
  [ -x "$build/host/vexo-sim" ] || fail "make run did not rebuild build/host/vexo-sim" || return
  [ "$(cat "$logs/run.out"; echo .)" = "$CONSOLE." ] ||
    fail "make run's standard output is not the console's bytes alone: $(head -c 200 "$logs/run.out" | od -c | head -3)" ||
    return
  # On a terminal: script(1) gives the command a terminal, which here is
  # its standard error, and records what it shows.
  rm -f "$build/host/vexo-sim"
  timeout 300 script -q -e -c "printf 'shutdown\n' | $make -s run >$logs/run-tty.out" "$logs/run-tty.screen" \
    </dev/null >/dev/null 2>&1 || fail "make run on a terminal ended with status $?" || return
  [ "$(cat "$logs/run-tty.out"; echo .)" = "$CONSOLE." ] ||
    fail "on a terminal, make run's standard output is not the console's bytes alone" || return
  grep -q 'building: [0-9]*/[0-9]* ' "$logs/run-tty.screen" ||
    fail "a build with work to do showed no progress line on the terminal" || return
  timeout 300 script -q -e -c "printf 'shutdown\n' | $make -s run >$logs/run-tty2.out" "$logs/run-tty2.screen" \
    </dev/null >/dev/null 2>&1 || fail "make run on a terminal ended with status $?" || return
  ! grep -q 'building:' "$logs/run-tty2.screen" || fail "an up-to-date build showed a progress line" || return
  [ "$(cat "$logs/run-tty2.out"; echo .)" = "$CONSOLE." ] || fail "make run's output changed on a second run"
}

# The build targets on up-to-date trees print nothing at all.
step_nothing-to-do() {
  local t
  for t in "" shell sim fuzz-build; do
    timeout 300 $make -s $t >"$logs/quiet.out" 2>&1 || fail "make $t ended with status $?" || return
    [ "$t" = fuzz-build ] && sed -i '/^== the instrumented build/d; /^make fuzz-build: all 1 stages passed/d' \
      "$logs/quiet.out"
    [ ! -s "$logs/quiet.out" ] || fail "make $t on an up-to-date tree printed: $(head -3 "$logs/quiet.out")" || return
  done
}

# make help names every target and variable meant for users, and each
# target is one that make test runs (COVERED).
step_help() {
  local t v named=() missing=""
  m help >"$logs/help.out" 2>&1 || fail "make help ended with status $?" || return
  mapfile -t named < <(sed -n 's/^  make \([a-z][a-zA-Z<>-]*\).*/\1/p; s/^  make  .*/make/p' "$logs/help.out" |
    sed 's/<target>/TARGET/' | sort -u)
  [ ${#named[@]} -ge 20 ] || fail "make help names only ${#named[@]} targets" || return
  for t in "${named[@]}"; do
    [ -n "${COVERED[$t]:-}" ] || missing="$missing $t"
  done
  [ -z "$missing" ] || fail "make help names targets no stage of make test runs:$missing" || return
  for t in "${!COVERED[@]}"; do
    printf '%s\n' "${named[@]}" | grep -qx -- "$t" || missing="$missing $t"
  done
  [ -z "$missing" ] || fail "make test runs targets that make help does not name:$missing" || return
  # Every variable it documents is one the Makefiles read.
  for v in $(sed -n 's/^  \([A-Z][A-Z0-9_]*\)[=(].*/\1/p' "$logs/help.out"); do
    grep -q -w -- "$v" Makefile tools/*/*.mk || missing="$missing $v"
  done
  [ -z "$missing" ] || fail "make help documents variables no Makefile reads:$missing"
}

# The digest make test remembers passes by (tests/make/test_key_test.sh).
step_key() {
  timeout 120 bash tests/make/test_key_test.sh || fail "tests/make/test_key_test.sh failed"
}

step_report() {
  local stamp=$scratch/report.stamp
  touch "$stamp"
  timeout 300 $make -s report REPORT_SEEDS=1 || fail "make report REPORT_SEEDS=1 ended with status $?" || return
  local f
  local files=(index.html junit.xml markers.json)
  # The page's screenshot, where make report takes one.
  grep -q 'index.png' tools/markers/markers.mk && files+=(index.png)
  for f in "${files[@]}"; do
    [ -s "$build/report/$f" ] && [ "$build/report/$f" -nt "$stamp" ] ||
      fail "make report did not write $build/report/$f" || return
  done
}

# make coverage in full: every suite that can run with coverage on (some
# 34 CPU-s).
step_coverage() {
  timeout 600 $make -s coverage || fail "make coverage ended with status $?" || return
  [ -s "$build/coverage/index.html" ] || fail "make coverage wrote no $build/coverage/index.html"
}

# coverage-fuzz on one target's seeds: the whole recipe, a fraction of
# the inputs.
step_coverage-fuzz() {
  timeout 300 $make -s coverage-fuzz FUZZ_TARGETS=loader ||
    fail "make coverage-fuzz FUZZ_TARGETS=loader ended with status $?" || return
  [ -s "$build/coverage/fuzz/index.html" ] || fail "make coverage-fuzz wrote no $build/coverage/fuzz/index.html"
}

# make bench BENCH_ARGS=--quick: every figure once, with small counts.
step_bench() {
  timeout 300 $make -s bench BENCH_ARGS=--quick || fail "make bench BENCH_ARGS=--quick ended with status $?"
}

# Ctrl-C in make bench BENCH_ARGS=--quick once it has printed its first
# line: status 130, "stopped by SIGINT", no FAILED, nothing left in TMPDIR.
step_bench-sigint() {
  mkdir -p "$scratch/bench"
  TMPDIR=$scratch/bench start_group $make -s bench BENCH_ARGS=--quick >"$logs/bench-sigint.out" 2>&1
  wait_for 120 test -s "$logs/bench-sigint.out" ||
    { kill -KILL -- "-$bg"; wait "$bg"; fail "make bench printed nothing in 120 s"; return; }
  interrupt_and_check "make bench" "$logs/bench-sigint.out" 'stopped by SIGINT' FAILED "$scratch/bench"
}

# make debug with gdb-multiarch attached through make gdb: a breakpoint
# in the help command, continue to it, one instruction back, a catch of
# write by name, detach; the shell then runs on to its end. The commands
# are tests/make/debug.gdb.
step_debug() {
  local sock=$logs/gdb.sock
  rm -f "$sock"
  printf 'help\nshutdown\n' >"$scratch/debug.in"
  timeout 120 $make -s debug GDB_AT="unix:$sock" <"$scratch/debug.in" >"$logs/debug.out" 2>"$logs/debug.err" &
  local pid=$!
  wait_for 60 test -S "$sock" || { kill "$pid"; wait "$pid"; fail "make debug made no socket $sock in 60 s"; return; }
  timeout 60 $make -s gdb GDB_AT="unix:$sock" <tests/make/debug.gdb >"$logs/gdb.out" 2>&1
  local grc=$?
  wait "$pid"
  local drc=$?
  [ $grc = 0 ] || fail "make gdb ended with status $grc" || return
  [ $drc = 0 ] || fail "make debug ended with status $drc after the debugger detached" || return
  local want
  for want in 'Breakpoint 1 at' 'Breakpoint 1, .*cmd_help' 'reverse: pc 0x' "Catchpoint 2 (syscall 'write' \\[1\\])" \
    'Catchpoint 2 (call to syscall write)' 'Catchpoint 2 (returned from syscall write)' \
    'goto: 99 instructions retired: stopped before instruction 100 (in the past' '^#0  ' \
    'icount: 99 instructions retired: stopped before instruction 100 (in the past' '\[Inferior 1 .* detached\]'; do
    grep -q -- "$want" "$logs/gdb.out" || fail "gdb's output has no line matching '$want'" || return
  done
  grep -q 'detburst detbench abimem abiiso help' "$logs/debug.out" ||
    fail "the shell did not run the help command after the debugger detached" || return
}

# Enough lines for the warm-up sample (a tenth) to come after the model's
# memory has settled.
step_soak() {
  timeout 300 $make -s soak SOAK_LINES=20000 >"$logs/soak.out" 2>&1 ||
    fail "make soak SOAK_LINES=20000 ended with status $?" || return
  grep -qx 'soak: passed' "$logs/soak.out" || fail "make soak did not say 'soak: passed'"
}

# Ctrl-C in a long soak: it stops at once with status 130, says so, keeps
# its figures and leaves nothing in TMPDIR.
step_soak-sigint() {
  mkdir -p "$scratch/soak"
  # 10 samples in all: the first comes after a tenth of the lines.
  TMPDIR=$scratch/soak start_group $make -s soak SOAK_LINES=200000 >"$logs/soak-sigint.out" 2>&1
  wait_for 120 grep -q '^soak: .* lines  VmRSS' "$logs/soak-sigint.out" ||
    { kill -KILL -- "-$bg"; wait "$bg"; fail "make soak printed no sample in 120 s"; return; }
  interrupt_and_check "make soak" "$logs/soak-sigint.out" '^soak: stopped by SIGINT' FAIL "$scratch/soak"
}

# Ctrl-C in make fuzz once its first target is running: status 130,
# "stopped by SIGINT", no FAILED, the corpus and logs kept, nothing left
# in FUZZ_TMPDIR.
step_fuzz-sigint() {
  local first
  first=$(ls fuzz/*_fuzz.cc | sed -n '1s|fuzz/\(.*\)_fuzz.cc|\1|p')
  rm -f "$build/inst/logs/$first"/fuzz-*.log
  mkdir -p "$scratch/fuzz"
  start_group $make -s fuzz FUZZ_JOBS=1 FUZZ_TMPDIR="$scratch/fuzz" >"$logs/fuzz-sigint.out" 2>&1
  wait_for 120 grep -q -s '^#[0-9]' "$build/inst/logs/$first/fuzz-0.log" ||
    { kill -KILL -- "-$bg"; wait "$bg"; fail "make fuzz's first worker reported no input in 120 s"; return; }
  interrupt_and_check "make fuzz" "$logs/fuzz-sigint.out" '^fuzz: stopped by SIGINT' FAILED "$scratch/fuzz" || return
  grep -q "^fuzz: $first  [0-9]* inputs  [0-9]*/s  cov [0-9]*  ft [0-9]*  [0-9]* findings" "$logs/fuzz-sigint.out" ||
    fail "make fuzz printed no progress line for $first" || return
  [ -d "$build/inst/corpus/$first" ] && [ -s "$build/inst/logs/$first/fuzz-0.log" ] ||
    fail "make fuzz did not keep its corpus and logs"
}

# A long run that ends by itself: make long-loader, a few hundred inputs.
step_long-target() {
  mkdir -p "$scratch/long"
  timeout 300 $make -s long-loader FUZZ_RUNS_loader=400 FUZZ_JOBS=2 FUZZ_TMPDIR="$scratch/long" \
    >"$logs/long.out" 2>&1 || fail "make long-loader ended with status $?" || return
  grep -q '^fuzz: loader  [0-9]* inputs' "$logs/long.out" || fail "make long-loader printed no progress line" || return
  [ -z "$(ls -A "$scratch/long")" ] || fail "make long-loader left files in FUZZ_TMPDIR"
}

step_deps() {
  timeout 300 $make -s deps || fail "make deps ended with status $?"
}

# make clean on a stand-in output folder (the real one holds this run).
step_clean() {
  mkdir -p "$scratch/clean/host" && touch "$scratch/clean/host/x"
  timeout 60 $make -s clean BUILD="$scratch/clean" >/dev/null || fail "make clean ended with status $?" || return
  [ ! -e "$scratch/clean" ] || fail "make clean left its BUILD folder"
}

STEPS=(run-stdout nothing-to-do help key report coverage coverage-fuzz bench bench-sigint debug soak soak-sigint fuzz-sigint
  long-target deps clean)

# FRONT_DOORS_STEPS="a b" runs those steps alone (while working on one).
[ -n "${FRONT_DOORS_STEPS:-}" ] && read -r -a STEPS <<<"$FRONT_DOORS_STEPS"
echo "== the front doors: ${STEPS[*]}"
# Sets cpu to the CPU seconds of every process the steps ran so far:
# bash's times (its children's user and system time), through a file and
# called as is, since times in a pipe or in $(...) would be a subshell's,
# which has no children of its own.
cpu_now() {
  times >"$logs/cpu"
  cpu=$(sed -n 2p "$logs/cpu" | awk '{ gsub(/[ms]/, " "); split($0, a, " "); printf "%.1f", a[1] * 60 + a[2] + a[3] * 60 + a[4] }')
}

passed=0 failed=0 start=$SECONDS
for step in "${STEPS[@]}"; do
  log=$logs/$step.log
  cpu_now
  t0=$SECONDS c0=$cpu
  "step_$step" >"$log" 2>&1
  case $? in
    0) passed=$((passed + 1)) ;;
    *) failed=$((failed + 1))
       grep "^front-doors: $step FAILED" "$log" || echo "front-doors: $step FAILED (log: $log)"
       grep -v "^front-doors: $step FAILED" "$log" | tail -15 | sed 's/^/  /' ;;
  esac
  cpu_now
  printf '%-14s %3d s %5.1f CPU-s\n' "$step" $((SECONDS - t0)) "$(awk -v a="$c0" -v b="$cpu" 'BEGIN { print b - a }')" \
    >>"$logs/times"
done
cpu_now
echo "front-doors: $passed passed, $failed failed ($((SECONDS - start)) s, $cpu CPU-s)"
[ $failed = 0 ]
