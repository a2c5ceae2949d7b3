#!/bin/sh
# tools/gdb/data-dir.sh DIR [CALLS_DEF]
# Makes DIR a data directory for gdb-multiarch whose call names are the
# VEXO kernel's: gdb takes the shell for aarch64 Linux and reads call names
# only from DATA-DIRECTORY/syscalls/aarch64-linux.xml, so that file is made
# here from abi/calls.def, and every other entry links to gdb's own data
# directory (its Python, its other call tables). Use it as
#   gdb-multiarch -data-directory DIR ...
# DIR is replaced whole; it is made beside itself first, so that a failure
# leaves the one before.
set -eu
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 DIR [CALLS_DEF]" >&2; exit 2; }
out=$1
def=${2:-$(dirname "$0")/../../abi/calls.def}
[ -r "$def" ] || { echo "$0: $def: cannot read the call list" >&2; exit 1; }
gdb=${GDB:-gdb-multiarch}
own=$("$gdb" -nx -batch -ex 'show data-directory' 2>/dev/null |
  sed -n 's/^GDB.s data directory is "\(.*\)"\.$/\1/p')
[ -n "$own" ] && [ -d "$own" ] || { echo "$0: $gdb did not say where its data directory is" >&2; exit 1; }

tmp=$out.new
rm -rf "$tmp"
mkdir -p "$tmp/syscalls"
for e in "$own"/* "$own"/syscalls/*; do
  [ -e "$e" ] || continue
  rel=${e#"$own"/}
  case $rel in syscalls | syscalls/aarch64-linux.xml) continue ;; esac
  ln -s "$e" "$tmp/$rel"
done

# gdb's syscall table format: one <syscall name= number=/> per call, in
# decimal; a second name for a number (an alias row) is found by name, the
# first is the one gdb prints for the number.
{
  echo '<?xml version="1.0"?>'
  echo '<!-- The VEXO kernel'"'"'s calls, made from abi/calls.def by tools/gdb/data-dir.sh. -->'
  echo '<!DOCTYPE syscalls_info SYSTEM "gdb-syscalls.dtd">'
  echo '<syscalls_info>'
  sed -n -e 's/^VEXO_CALL(\([0-9][0-9]*\), *\([A-Za-z_][A-Za-z_0-9]*\),.*/  <syscall name="\2" number="\1"\/>/p' \
    -e 's/^VEXO_CALL_ALIAS(\([0-9][0-9]*\), *\([A-Za-z_][A-Za-z_0-9]*\),.*/  <syscall name="\2" number="\1"\/>/p' "$def"
  echo '</syscalls_info>'
} >"$tmp/syscalls/aarch64-linux.xml"
calls=$(grep -c '^VEXO_CALL' "$def")
rows=$(grep -c '<syscall ' "$tmp/syscalls/aarch64-linux.xml")
[ "$calls" = "$rows" ] || { echo "$0: $def: $calls calls but $rows rows made" >&2; rm -rf "$tmp"; exit 1; }

rm -rf "$out"
mv "$tmp" "$out"
