#!/bin/bash
# Runs make test in fresh clones of HEAD at paths of several lengths, and
# once with a long TMPDIR: no test may depend on where the clone is (a
# socket's path has a 107-byte limit, a tool may print paths into a
# fixed-size buffer, a test may compare a path it printed).
#
#   tools/clone_matrix.sh [-p N] [-j JOBS] [-k] [CASE...]
#
# A CASE is a length (the clone's absolute path has exactly that many
# characters) or tmp=LENGTH (a clone at an ordinary path, with TMPDIR a
# folder whose path is LENGTH characters long). The default cases are
# 2 13 14 60 200 tmp=150. -p runs N cases at once (default 1), -j is
# make's JOBS in each (default 4), -k keeps every clone (a failing one is
# always kept). Prints one verdict line per case, the clone's last line
# (make test's verdict), and exits 0 only when every case passed.
#
# The clones live under MATRIX_DIR (default /tmp/vexo-matrix) where the
# length leaves room, else under /tmp (13 and 14), else at the root (2:
# /a, /b, ..., the first letter that is free; this case needs root).
set -u
parallel=1 jobs=4 keep=0
while getopts 'p:j:k' opt; do
  case $opt in
    p) parallel=$OPTARG ;;
    j) jobs=$OPTARG ;;
    k) keep=1 ;;
    *) sed -n '7p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(2 13 14 60 200 tmp=150)

src=$(git rev-parse --show-toplevel) || exit 2
rev=$(git -C "$src" rev-parse HEAD) || exit 2
top=${MATRIX_DIR:-/tmp/vexo-matrix}
mkdir -p "$top"
logs=$top/logs
mkdir -p "$logs"

# A path of exactly $1 characters that does not exist yet: a name padded
# with x in the first of $top, /tmp and / that leaves room for it.
path_of_length() {
  local want=$1 dir c p
  for dir in "$top" /tmp ""; do
    [ "$want" -ge $((${#dir} + 2)) ] || continue
    for c in a b c d e f g h i j k l m n o p q r s t u v w y z; do
      p=$dir/$c
      p=$p$(printf '%*s' $((want - ${#p})) '' | tr ' ' x)
      [ -e "$p" ] || { echo "$p"; return; }
    done
  done
  return 1
}

# One case: clone, make test, the verdict line.
run_case() {
  local case=$1 dir tmpdir="" env=() log
  if [[ $case == tmp=* ]]; then
    tmpdir=$(path_of_length "${case#tmp=}") || { echo "$case: no free path of that length"; return 1; }
    mkdir -p "$tmpdir"
    env=(TMPDIR="$tmpdir")
    dir=$(mktemp -d "$top/tmpcase.XXXXXX")/vexo
  else
    dir=$(path_of_length "$case") || { echo "$case: no free path of that length"; return 1; }
  fi
  log=$logs/$case.log
  local start=$SECONDS
  if ! git clone -q --no-hardlinks "$src" "$dir" >"$log" 2>&1 || ! git -C "$dir" checkout -q "$rev" >>"$log" 2>&1; then
    echo "$case: FAILED to clone into $dir (log: $log)"
    return 1
  fi
  (cd "$dir" && env "${env[@]}" make test JOBS="$jobs" </dev/null >>"$log" 2>&1)
  local rc=$? verdict
  verdict=$(tail -n 1 "$log")
  printf '%-8s %3d chars  %4d s  %s\n' "$case" "${#dir}" $((SECONDS - start)) "$verdict"
  [ -n "$tmpdir" ] && printf '%-8s TMPDIR was %s (%d chars)\n' "$case" "$tmpdir" "${#tmpdir}"
  if [ $rc = 0 ] && [ $keep = 0 ]; then
    rm -rf "$dir"
    [ -n "$tmpdir" ] && rm -rf "$tmpdir" "$(dirname "$dir")"
  else
    echo "$case: clone kept at $dir (log: $log)"
  fi
  return $rc
}

echo "clone matrix: HEAD $rev, ${#cases[@]} cases, $parallel at a time, JOBS=$jobs"
failed=0 running=0
for c in "${cases[@]}"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=$((failed + 1))
    running=$((running - 1))
  fi
  run_case "$c" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=$((failed + 1))
  running=$((running - 1))
done
echo "clone matrix: $((${#cases[@]} - failed)) passed, $failed failed"
[ $failed = 0 ]
