#!/bin/bash
# Runs ninja in one build tree and keeps standard output for the caller:
# everything ninja says goes to standard error, so that `make run`'s
# standard output is the guest's console alone.
#
#   tools/build.sh DIR JOBS [TARGET...]
#
# When standard error is a terminal, a build with work to do shows one
# line that is rewritten in place:
#
#   building: 37/120 cli_test.cc.o 12 s
#
# and erased when the build ends; the compilers' messages (warnings,
# errors), CMake's warnings and errors, and ninja's failure lines print
# above it as they come; CMake's "-- " progress lines are dropped. A
# tree with nothing to do prints nothing. When standard error is not a
# terminal (a log, the CI), ninja runs quiet as before: only the
# compilers' messages and failures show.
set -o pipefail
dir=$1 jobs=$2
shift 2

if [ ! -t 2 ]; then
  ninja -C "$dir" -j "$jobs" --quiet "$@" 2>&1 | { grep -v -e '^ninja: no work to do\.$' -e '^-- ' || true; } >&2
  exit
fi

# Each status line starts with a marker no compiler message begins with,
# so the two can be told apart: \001 FINISHED/TOTAL \001 DESCRIPTION.
export NINJA_STATUS=$'\001%f/%t\001 '
cols=$(tput cols 2>/dev/null || echo 80)
[[ $cols =~ ^[0-9]+$ ]] && [ "$cols" -ge 30 ] || cols=80
start=$SECONDS
shown=""  # the progress line currently on screen, if any

# Redraws the progress line (\r, the text, erase to the end of the line).
draw() {
  local text=$1
  printf '\r%s\033[K' "${text:0:cols-1}" >&2
  shown=$text
}
erase() {
  [ -n "$shown" ] && printf '\r\033[K' >&2
  shown=""
}

ninja -C "$dir" -j "$jobs" "$@" 2>&1 | {
  while IFS= read -r line; do
    if [[ $line == $'\001'*'Re-checking globbed directories...' ]]; then
      # CMake's check of its globs runs at every build, work or none.
      :
    elif [[ $line == $'\001'* ]]; then
      # "\001 37/120 \001 Building CXX object tests/CMakeFiles/x.dir/x.cc.o":
      # the count, and the last word of the description without its folder.
      rest=${line#$'\001'}
      count=${rest%%$'\001'*}
      what=${rest#*$'\001' }
      what=${what##* }
      what=${what##*/}
      draw "building: $count $what $((SECONDS - start)) s"
    elif [[ $line == 'ninja: no work to do.' || $line == "ninja: Entering directory"* || $line == '-- '* ]]; then
      # ninja's own chatter, and CMake's "-- Configuring done" when a
      # changed CMakeLists.txt or glob makes ninja run it again.
      :
    else
      # A compiler's message or ninja's failure report: above the line.
      saved=$shown
      erase
      printf '%s\n' "$line" >&2
      [ -n "$saved" ] && draw "$saved"
    fi
  done
  erase
}
