#!/bin/sh
# tools/gdb/data-dir.sh DIR [CALLS_DEF]
# Makes DIR a data directory for gdb-multiarch whose call names are the
# VEXO kernel's: gdb takes the shell for aarch64 Linux and reads call names
# only from DATA-DIRECTORY/syscalls/aarch64-linux.xml, so that file is made
# here from abi/calls.def, and every other entry links to gdb's own data
# directory (its Python, its other call tables). Use it as
#   gdb-multiarch -data-directory DIR ...
# DIR is replaced whole, and only when this script made it; it is made
# beside itself first, so that a failure leaves the one before.
set -eu
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 DIR [CALLS_DEF]" >&2
  exit 2
fi
out=$1
def=${2:-$(dirname "$0")/../../abi/calls.def}
[ -r "$def" ] || { echo "$0: $def: cannot read the call list" >&2; exit 1; }
gdb=${GDB:-gdb-multiarch}
own=$("$gdb" -nx -batch -ex 'show data-directory' 2>/dev/null |
  sed -n 's/^GDB.s data directory is "\(.*\)"\.$/\1/p')
if [ -z "$own" ] || [ ! -d "$own" ]; then
  echo "$0: $gdb did not say where its data directory is" >&2
  exit 1
fi
# Only a directory this script made is replaced.
mark='<!-- The VEXO kernel'"'"'s calls, made from abi/calls.def by tools/gdb/data-dir.sh. -->'
if [ -e "$out" ] && ! grep -qxF -- "$mark" "$out/syscalls/aarch64-linux.xml" 2>/dev/null; then
  echo "$0: $out exists and is not a data directory made here: left as it is" >&2
  exit 1
fi

mkdir -p "$(dirname "$out")"
tmp=$(mktemp -d "$out.new.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/syscalls"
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
  echo "$mark"
  echo '<!DOCTYPE syscalls_info SYSTEM "gdb-syscalls.dtd">'
  echo '<syscalls_info>'
  sed -n -e 's/^VEXO_CALL(\([0-9][0-9]*\), *\([A-Za-z_][A-Za-z_0-9]*\),.*/  <syscall name="\2" number="\1"\/>/p' \
    -e 's/^VEXO_CALL_ALIAS(\([0-9][0-9]*\), *\([A-Za-z_][A-Za-z_0-9]*\),.*/  <syscall name="\2" number="\1"\/>/p' "$def"
  echo '</syscalls_info>'
} >"$tmp/syscalls/aarch64-linux.xml"
calls=$(grep -c '^VEXO_CALL' "$def")
rows=$(grep -c '<syscall ' "$tmp/syscalls/aarch64-linux.xml")
if [ "$calls" != "$rows" ]; then
  echo "$0: $def: $calls calls but $rows rows made" >&2
  exit 1
fi

rm -rf "$out"
mv "$tmp" "$out"
trap - EXIT
