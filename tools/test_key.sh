#!/bin/sh
# Prints one digest of everything make test's checks depend on: the
# content of every file in the work tree that git tracks or would track
# (sources, suites, corpora, scripts), the versions of the packages named
# as arguments (compilers, engines, debugger), the kernel, the environment
# variables the model, the sanitizers and the fuzzers read, and the make
# variables given on the command line (MAKE_OVERRIDES). Prints nothing
# outside a git work tree: there nothing is skipped.
git rev-parse --is-inside-work-tree >/dev/null 2>&1 || exit 0
cd "$(git rev-parse --show-toplevel)" || exit 0
{
  git ls-files -co --exclude-standard -z | xargs -0 -r sh -c 'for f; do [ -f "$f" ] && printf "%s\0" "$f"; done' sh |
    xargs -0 -r sha256sum
  dpkg-query -W "$@" 2>&1
  uname -srm
  env | grep -E '^(VEXO_|ASAN_|UBSAN_|LSAN_|TMPDIR=|PATH=)' | LC_ALL=C sort
  echo "make: $MAKE_OVERRIDES"
} | sha256sum | cut -c1-64
