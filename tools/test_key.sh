#!/bin/bash
# Prints one digest (64 hex digits) of everything make test's checks may
# depend on. make test records it after a pass and skips the checks when
# the same digest comes again (tools/stages.sh), so anything left out here
# is a way for a failing tree to be told it passed. The rule is therefore
# "everything, less a short list known not to matter", never "a list of
# what matters":
#
#   1. Every file under the work tree but build/ (the output) and .git/
#      (git's own store; what it holds of the sources is in the files):
#      its path, its type and mode, its content, tracked, untracked or
#      ignored alike. CMake globs tests/*_test.cc and fuzz/*_fuzz.cc, so an
#      untracked or excluded file is as much part of the build as a
#      tracked one. Python's __pycache__ folders are left out: a run of the
#      checks writes them, they are derived from the .py file beside them
#      and Python discards one whose source changed.
#   2. Every environment variable, less those in IGNORED_ENV below.
#   3. The Debian packages behind the tools the build runs (each of TOOLS
#      resolved through its symbolic links to the real file, and the
#      package that owns it), the packages named as arguments (the
#      Makefile's package list), and the packages all of those depend on,
#      two levels down (so libstdc++-12-dev under g++-12, libllvm14 under
#      clang-14, the engines' runtime libraries under their -dev packages):
#      a metapackage's version says nothing of the compiler under it.
#   4. The kernel (uname), and the make variables given on the command
#      line (MAKE_OVERRIDES, set by the Makefile; JOBS and FORCE taken out).
#
#   tools/test_key.sh [--list] [PACKAGE...]
#
# It digests the tree it lives in (the folder above tools/), wherever it
# is called from. --list prints what is digested instead of the digest:
# diff two of them to see why make test ran its checks again.
set -o pipefail
cd "$(dirname "$0")/.." || exit 1

# Variables known not to change what a check does: the shell's and make's
# bookkeeping (they change from one call to the next), the login session's
# identity, and the parallelism (no check may depend on the core count).
IGNORED_ENV=(
  _ SHLVL PWD OLDPWD                                   # the calling shell
  MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES MAKE_TERMOUT MAKE_TERMERR
  MAKE_OVERRIDES                                        # digested on its own below
  JOBS FORCE                                            # parallelism, make test's own switch
  SSH_CLIENT SSH_CONNECTION SSH_TTY SSH_AUTH_SOCK       # the login
  XDG_SESSION_ID XDG_SESSION_TYPE XDG_SESSION_CLASS WINDOWID TMUX TMUX_PANE STY
  LS_COLORS HISTFILE HISTSIZE HISTCONTROL        # interactive niceties
)

# The tools the build and the checks run by name or by path.
TOOLS=(
  /usr/bin/cc /usr/bin/c++ /usr/bin/gcc /usr/bin/g++ /usr/bin/clang /usr/bin/clang++ /usr/bin/ld /usr/bin/ld.lld
  /usr/bin/llvm-objcopy /usr/bin/llvm-readelf /usr/bin/clang-format /usr/bin/cmake /usr/bin/ninja
  /usr/bin/gdb-multiarch /usr/bin/lldb-14 /usr/bin/python3 /usr/bin/qemu-aarch64 /usr/bin/lcov
)

# The names of the packages that own the real files behind TOOLS.
tool_packages() {
  tool_owners | sed 's/: .*//; s/, /\n/g' | grep -v '^$'
}
tool_owners() {
  local t real paths=() found
  for t in "${TOOLS[@]}"; do
    real=$(readlink -f "$t") && [ -e "$real" ] && paths+=("$real")
  done
  [ ${#paths[@]} -gt 0 ] || return 0
  # One dpkg -S for them all. dpkg knows a file by the path its package
  # installed it at, which may be on either side of the /usr merge: the
  # paths it did not find are asked again without /usr.
  found=$(dpkg -S "${paths[@]}" 2>/dev/null)
  printf '%s\n' "$found"
  for real in "${paths[@]}"; do
    grep -q -F ": $real" <<<"$found" || printf '%s\0' "${real#/usr}"
  done | xargs -0 -r dpkg -S 2>/dev/null
}

# The installed packages the packages named on standard input depend on
# (Depends and Pre-Depends, every alternative, version constraints and
# architecture qualifiers dropped).
depends() {
  xargs -r dpkg-query -W -f='${Depends}, ${Pre-Depends}\n' 2>/dev/null |
    tr ',|' '\n\n' | sed 's/([^)]*)//; s/:[a-z0-9]*//; s/[[:space:]]//g' | grep -v '^$' | LC_ALL=C sort -u
}

packages() {
  local level0 level1 level2
  level0=$( { printf '%s\n' "$@"; tool_packages; } | sed 's/:[a-z0-9]*$//' | LC_ALL=C sort -u)
  level1=$(depends <<<"$level0")
  level2=$(depends <<<"$level1")
  # dpkg-query names the ones not installed too ("no packages found"),
  # which is part of the answer.
  printf '%s\n' $level0 $level1 $level2 | LC_ALL=C sort -u |
    xargs -r dpkg-query -W -f='${Package}:${Architecture} ${Version}\n' 2>&1 | LC_ALL=C sort
}

files() {
  # Path, type and permission bits of every entry, then each regular
  # file's content and each link's target, in a fixed order.
  find . \( -path ./build -o -path ./.git -o -name __pycache__ \) -prune -o -printf '%y %m %p\0' |
    LC_ALL=C sort -z | tr '\0' '\n'
  find . \( -path ./build -o -path ./.git -o -name __pycache__ \) -prune -o -type f -print0 |
    LC_ALL=C sort -z | xargs -0 -r sha256sum
  find . \( -path ./build -o -path ./.git -o -name __pycache__ \) -prune -o -type l -printf '%p -> %l\n' |
    LC_ALL=C sort
}

environment() {
  local skip name
  skip=" ${IGNORED_ENV[*]} "
  # env -0: a value may hold line feeds.
  env -0 | while IFS= read -r -d '' entry; do
    name=${entry%%=*}
    [[ $skip == *" $name "* ]] || printf '%s\0' "$entry"
  done | LC_ALL=C sort -z | tr '\0' '\n'
}

list=0
if [ "${1:-}" = --list ]; then
  list=1
  shift
fi

{
  echo "== files"
  files
  echo "== packages"
  packages "$@"
  echo "== kernel"
  uname -srm
  echo "== environment"
  environment
  echo "== make: ${MAKE_OVERRIDES:-}"
} | if [ $list = 1 ]; then cat; else sha256sum | cut -c1-64; fi
