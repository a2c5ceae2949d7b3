#!/bin/bash
# The digest make test remembers its passes by (tools/test_key.sh). A file
# or a variable it misses lets a failing tree be told it passed; one that
# changes from a run to the next makes every run start over. Each case
# below copies one small tree, changes one thing, and compares its digest
# with the untouched tree's, computed in another folder (the digest must
# not depend on where the tree is).
set -u
src=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vexo-key-test.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT

# A tree like the real one: a tracked suite, git's exclude file, a build
# folder, the digest script.
base=$tmp/base
mkdir -p "$base/tools" "$base/tests" "$base/build/host" "$base/tests/__pycache__"
cp "$src/tools/test_key.sh" "$base/tools/"
printf 'TEST(A, B) {}\n' >"$base/tests/a_test.cc"
printf '/build/\n' >"$base/.gitignore"
git -C "$base" init -q
git -C "$base" add -A
git -C "$base" -c user.name=t -c user.email=t@localhost commit -q -m base
touch "$base/build/host/out.o"

# The digest of tree $1, in a fixed environment plus the assignments $2...
key() {
  local tree=$1
  shift
  env -i PATH=/usr/bin:/bin HOME="$tmp" "$@" "$tree/tools/test_key.sh" g++
}

# The changes, one per case: each a command run in the case's tree.
add_excluded_suite() {
  printf 'TEST(Z, Fails) { FAIL(); }\n' >tests/zz_test.cc
  echo tests/zz_test.cc >>.git/info/exclude
}
add_ignored_file() { mkdir -p tests/.cache && echo x >tests/.cache/x && echo '.cache/' >>.gitignore; }
edit_tracked() { echo '// edited' >>tests/a_test.cc; }
make_executable() { chmod +x tests/a_test.cc; }
add_link() { ln -s a_test.cc tests/b_test.cc; }
write_build() { echo y >build/host/other.o; }
write_git() { git -c user.name=t -c user.email=t@localhost commit -q --allow-empty -m again; }
write_pycache() { echo z >tests/__pycache__/m.cpython-311.pyc; }
nothing() { :; }

# change | the environment beyond the fixed one | whether the digest must change
cases=(
  "nothing                     |                                        | same"
  "add_excluded_suite          |                                        | changed"
  "add_ignored_file            |                                        | changed"
  "edit_tracked                |                                        | changed"
  "make_executable             |                                        | changed"
  "add_link                    |                                        | changed"
  "nothing                     | GTEST_FILTER=-X.*                      | changed"
  "nothing                     | MAKE_OVERRIDES=GTEST_FILTER=-X.*       | changed"
  "nothing                     | CXXFLAGS=-O0                           | changed"
  "nothing                     | VEXO_ENGINE=unicorn                    | changed"
  "nothing                     | TMPDIR=/var/tmp                        | changed"
  "write_build                 |                                        | same"
  "write_git                   |                                        | same"
  "write_pycache               |                                        | same"
  "nothing                     | JOBS=3 FORCE=1 SHLVL=4 MAKELEVEL=2     | same"
  "nothing                     | MAKEFLAGS=--jobserver-auth=3,4 OLDPWD=/ | same"
)

want=$(key "$base")
[[ $want =~ ^[0-9a-f]{64}$ ]] || { echo "test_key: FAILED: the digest is not 64 hex digits: '$want'"; exit 1; }
failures=0 n=0
for row in "${cases[@]}"; do
  IFS='|' read -r change vars expect <<<"$row"
  change=${change// /} expect=${expect// /}
  read -r -a assignments <<<"$vars"
  n=$((n + 1))
  tree=$tmp/case-$n
  cp -a "$base" "$tree"
  (cd "$tree" && $change) || { echo "test_key: FAILED: could not make case $n ($change)"; failures=$((failures + 1)); continue; }
  got=$(key "$tree" "${assignments[@]}")
  if [ "$got" = "$want" ]; then result=same; else result=changed; fi
  if [ "$result" != "$expect" ]; then
    echo "test_key: FAILED: $change ${vars// /}: the digest is $result, expected $expect"
    failures=$((failures + 1))
  fi
  rm -rf "$tree"
done

# A package named for the digest counts too, installed or not.
[ "$(env -i PATH=/usr/bin:/bin "$base/tools/test_key.sh" g++ no-such-package-here)" != "$want" ] ||
  { echo "test_key: FAILED: naming one more package left the digest as it was"; failures=$((failures + 1)); }
n=$((n + 1))

# The compiler's own package, not the metapackage named: the real file
# behind /usr/bin/g++ is g++-12's (or whichever version it is), and its
# version is what is digested.
if real=$(readlink -f /usr/bin/g++) && owner=$(dpkg -S "$real" 2>/dev/null | sed 's/[:,].*//'); then
  env -i PATH=/usr/bin:/bin "$base/tools/test_key.sh" --list g++ | grep -q "^$owner:[a-z0-9]* " ||
    { echo "test_key: FAILED: $owner, which owns $real, is not among the packages digested"; failures=$((failures + 1)); }
  n=$((n + 1))
fi

echo "test_key: $((n - failures)) passed, $failures failed"
[ $failures = 0 ]
