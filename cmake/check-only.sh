#!/bin/sh
# A compiler launcher for sources built for their diagnostics alone: runs
# the compile CMake gives with -fsyntax-only (the dependency file is still
# written) and leaves the object it names as an empty stamp, so that an
# unchanged source is not checked again.
out=
prev=
for arg in "$@"; do
  [ "$prev" = "-o" ] && out=$arg
  prev=$arg
done
"$@" -fsyntax-only && : >"$out"
