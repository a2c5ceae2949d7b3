#!/bin/bash
# make fuzz: the long run of each fuzz target in turn, on FUZZ_JOBS
# workers (libFuzzer's -jobs), with one progress line per target:
#
#   fuzz: console  1843200 inputs  61440/s  cov 2214  ft 9121  0 findings  31 s
#
# read from the workers' logs (libFuzzer's "#N ... cov: ... exec/s: ..."
# status lines) once a second. On a terminal the line is rewritten in
# place and ends with a line feed when its target ends; elsewhere (a log)
# it prints once a minute and at the end.
#
#   tools/fuzz.sh INST TARGET:RUNS:MAX_LEN [...]
#
# INST is the instrumented tree. Each target's corpus grows in
# INST/corpus/TARGET (the seeds in fuzz/corpus/TARGET are read, never
# written), its workers' logs are INST/logs/TARGET/fuzz-N.log and a finding
# (a crash, a leak, a time-out) is written to INST/artifacts/TARGET/.
# Environment: FUZZ_JOBS (workers), FUZZ_TMPDIR (where the targets make
# their host trees), FUZZ_ASAN_OPTIONS.
#
# Ctrl-C (SIGINT to the process group) stops the run: the workers end
# their input, the corpora, logs and findings so far stay, the run's own
# folder in FUZZ_TMPDIR is removed, and the script says "stopped by
# SIGINT" and ends by SIGINT (status 130). FAILED is said only for a
# finding, naming its file, or for a worker that failed without one.
set -u
inst=$1
shift
jobs=${FUZZ_JOBS:-2}
root=$(pwd)

# One folder in FUZZ_TMPDIR for the whole run: a worker stopped in the
# middle of an input leaves that input's host tree behind, and this is
# where it is, removed whatever ends the run.
tmp=$(mktemp -d "${FUZZ_TMPDIR:-${TMPDIR:-/tmp}}/vexo-fuzz.XXXXXX") || exit 1
interrupted=0
child=""
on_int() { interrupted=1; }
trap on_int INT
trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null; rm -rf "$tmp"' EXIT
trap 'exit 143' TERM
trap 'exit 129' HUP

tty=0
[ -t 2 ] && tty=1

# The figures of one target's run so far, from its logs: the inputs run
# (the sum of each worker's last count), the rate (the sum of the
# workers' last exec/s), the coverage and features (the largest any worker
# reports: they share one corpus) and the findings written.
figures() {
  local logs=$1 artifacts=$2 stamp=$3 found
  found=$(find "$artifacts" -type f -newer "$stamp" 2>/dev/null | wc -l)
  awk -v found="$found" '
    FNR == 1 { file++ }
    /^#[0-9]+\t/ {
      n[file] = substr($1, 2) + 0
      for (i = 2; i < NF; i++) {
        if ($i == "cov:") { if ($(i + 1) + 0 > cov) cov = $(i + 1) + 0 }
        else if ($i == "ft:") { if ($(i + 1) + 0 > ft) ft = $(i + 1) + 0 }
        else if ($i == "exec/s:") rate[file] = $(i + 1) + 0
      }
    }
    END {
      for (f in n) inputs += n[f]
      for (f in rate) r += rate[f]
      printf "%d inputs  %d/s  cov %d  ft %d  %d findings", inputs, r, cov, ft, found
    }' "$logs"/fuzz-*.log 2>/dev/null || printf '0 inputs'
}

line=""
show() {
  line=$1
  if [ $tty = 1 ]; then printf '\r%s\033[K' "$line" >&2; else printf '%s\n' "$line" >&2; fi
}

status=0
for run in "$@"; do
  IFS=: read -r target runs max_len <<<"$run"
  corpus=$inst/corpus/$target artifacts=$inst/artifacts/$target logs=$inst/logs/$target
  mkdir -p "$corpus" "$artifacts" "$logs"
  rm -f "$logs"/fuzz-*.log
  stamp=$tmp/start-$target
  touch "$stamp"
  seeds=()
  [ -d "fuzz/corpus/$target" ] && seeds=("$root/fuzz/corpus/$target")
  echo "fuzz: $target, $runs inputs on $jobs workers" >&2
  start=$SECONDS
  # The workers write fuzz-N.log in the current folder.
  (cd "$logs" && exec env TMPDIR="$tmp" ASAN_OPTIONS="${FUZZ_ASAN_OPTIONS:-}" "$root/$inst/fuzz_$target" \
    -runs=$((runs / jobs)) -max_len="$max_len" -jobs="$jobs" -workers="$jobs" -print_final_stats=1 \
    -artifact_prefix="$root/$artifacts/" "$root/$corpus" "${seeds[@]}" >"$root/$logs/main.log" 2>&1) &
  child=$!
  last_print=$SECONDS
  while kill -0 "$child" 2>/dev/null; do
    # wait returns at once on SIGINT (the trap has run); the workers had
    # the signal too and are ending their inputs.
    sleep 1 &
    wait $! 2>/dev/null
    [ $interrupted = 1 ] && break
    if [ $tty = 1 ] || [ $((SECONDS - last_print)) -ge 60 ]; then
      show "fuzz: $target  $(figures "$logs" "$artifacts" "$stamp")  $((SECONDS - start)) s"
      last_print=$SECONDS
    fi
  done
  # Its status; after SIGINT, wait for it to end (a worker ends its
  # input first), and then the figures are final.
  while :; do
    wait "$child"
    rc=$?
    kill -0 "$child" 2>/dev/null || break
  done
  child=""
  show "fuzz: $target  $(figures "$logs" "$artifacts" "$stamp")  $((SECONDS - start)) s"
  [ $tty = 1 ] && printf '\n' >&2
  found=$(find "$artifacts" -type f -newer "$stamp" 2>/dev/null)
  if [ -n "$found" ]; then
    while IFS= read -r f; do echo "fuzz: $target FAILED: ${f#"$root"/} (the input that failed; its log: $logs)"; done \
      <<<"$found"
    status=1
  elif [ $interrupted = 0 ] && [ $rc != 0 ]; then
    echo "fuzz: $target FAILED: status $rc with no finding written; see $logs"
    status=1
  fi
  [ $interrupted = 1 ] && break
  [ $status = 0 ] || break
done

if [ $interrupted = 1 ]; then
  echo "fuzz: stopped by SIGINT; corpora in $inst/corpus, logs in $inst/logs"
  rm -rf "$tmp"
  # End by the signal, as the caller (make, a shell) expects of a program
  # that was interrupted.
  trap - INT EXIT
  kill -INT $$
fi
exit $status
