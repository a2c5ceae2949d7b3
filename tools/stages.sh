#!/bin/bash
# The stage runner behind make test, make lint, make test-host and the
# other targets that are a sequence of checks. Each stage is the make
# target stage-NAME (in the Makefile), run as a recursive make.
#
#   tools/stages.sh [--remember FILE] NAME GROUP...
#
# NAME is what the verdict line calls the run ("make NAME: ..."). Each
# GROUP is one stage or several joined by "+"; the groups run one after
# the other and the first failure ends the run. The stages of one group
# run at once, each with its output kept in build/stage-NAME.log and
# printed when it ends: two builds side by side fill the cores that one
# build leaves idle at its links and its last sources, and the suites and
# the fuzz runs are mostly one process each.
#
# --remember FILE (make test) remembers passes: after every stage passed,
# the digest of the run's inputs (tools/test_key.sh) goes into FILE, the
# last 16 kept. A later run whose digest is in FILE runs only the first
# group (the builds, so that the trees are up to date) and says on its
# verdict line when these inputs passed. FORCE=1 in the environment runs
# every stage whatever FILE says.
#
# The environment carries what the Makefile knows: MAKE (the make to run
# the stages with), BUILD (the output folder), PACKAGES (for the digest)
# and MAKE_OVERRIDES (the command line's variables, for the digest).
# The last line printed is always the verdict.
set -u
make=${MAKE:-make}
build=${BUILD:-build}

remember=""
if [ "${1:-}" = --remember ]; then
  remember=$2
  shift 2
fi
name=$1
shift
groups=("$@")

# "a+b c" is three stages.
all_stages=()
for group in "${groups[@]}"; do
  IFS=+ read -r -a members <<<"$group"
  all_stages+=("${members[@]}")
done
total=${#all_stages[@]}

run_stage() {
  $make -s --no-print-directory "stage-$1"
}

# The digest, and the time this digest last passed, if it did.
key="" passed_at=""
if [ -n "$remember" ]; then
  # shellcheck disable=SC2086 # PACKAGES is a list of names
  key=$(tools/test_key.sh ${PACKAGES:-})
  if [ -n "$key" ] && [ -f "$remember" ]; then
    passed_at=$(awk -v k="$key" '$1 == k { t = $2 } END { if (t) print t }' "$remember")
  fi
fi

if [ -n "$passed_at" ] && [ -z "${FORCE:-}" ]; then
  # Same inputs as a recorded pass: bring the builds up to date only.
  IFS=+ read -r -a first <<<"${groups[0]}"
  for s in "${first[@]}"; do
    run_stage "$s" || { echo "make $name: FAILED: stage $s"; exit 1; }
  done
  echo "make $name: all $total stages passed (on these same inputs at $(date -d "@$passed_at" '+%F %T');" \
    "FORCE=1 runs them again)"
  exit 0
fi

start=$SECONDS
n=0
mkdir -p "$build"
for group in "${groups[@]}"; do
  IFS=+ read -r -a members <<<"$group"
  if [ ${#members[@]} -eq 1 ]; then
    # One stage: its output as it comes.
    n=$((n + 1))
    s=${members[0]}
    run_stage "$s" 2>&1 | tee "$build/stage-$s.log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "make $name: FAILED: stage $n ($s) of $total"; exit 1; }
    continue
  fi
  # Several at once, each into its log; the logs print in order as each
  # stage ends, so the output reads as if they had run in turn.
  pids=() labels=()
  for s in "${members[@]}"; do
    n=$((n + 1))
    run_stage "$s" >"$build/stage-$s.log" 2>&1 &
    pids+=($!)
    labels+=("$n:$s")
  done
  failed=""
  for i in "${!pids[@]}"; do
    number=${labels[$i]%%:*} s=${labels[$i]#*:}
    wait "${pids[$i]}" || failed="$failed, stage $number ($s)"
    cat "$build/stage-$s.log"
  done
  [ -z "$failed" ] || { echo "make $name: FAILED: ${failed:2} of $total"; exit 1; }
done

if [ -n "$remember" ] && [ -n "$key" ]; then
  { tail -n 15 "$remember" 2>/dev/null; echo "$key $(date +%s)"; } >"$remember.new" && mv "$remember.new" "$remember"
fi
echo "make $name: all $total stages passed ($((SECONDS - start)) s)"
