#!/bin/sh
# Post-link checks of the shell's executable: the form the kernel loads
# (ELF64 AArch64 ET_EXEC, one PT_LOAD at 0x20000000 entered at its first
# byte, nothing dynamic, no relocations), every stub of calls.def present
# and frameless, and the string routines byte-wise leaves that never call
# themselves or each other. Usage: check-shell.sh ELF [CALLS_DEF]
set -u
elf=$1
def=${2:-abi/calls.def}
fail=0
bad() { echo "check-shell: $elf: $*" >&2; fail=1; }

hdr=$(llvm-readelf -h "$elf") || exit 1
echo "$hdr" | grep -q 'Class: *ELF64' || bad "not ELF64"
echo "$hdr" | grep -q 'Data: .*little endian' || bad "not little-endian"
echo "$hdr" | grep -q 'Machine: *AArch64' || bad "not AArch64"
echo "$hdr" | grep -q 'Type: *EXEC' || bad "not ET_EXEC"
entry=$(echo "$hdr" | sed -n 's/.*Entry point address: *//p')

ph=$(llvm-readelf -l -W "$elf")
loads=$(echo "$ph" | grep -c '^ *LOAD ')
[ "$loads" = 1 ] || bad "$loads PT_LOAD segments, want 1"
vaddr=$(echo "$ph" | awk '$1 == "LOAD" { print $3 }')
[ "$((vaddr))" = "$((0x20000000))" ] || bad "PT_LOAD at $vaddr, want 0x20000000"
echo "$ph" | grep -Eq '^ *(INTERP|DYNAMIC) ' && bad "has PT_INTERP or PT_DYNAMIC"

llvm-readelf -S -W "$elf" | grep -Eq ' (REL|RELA|RELR|DYNAMIC|DYNSYM) ' && bad "has relocation or dynamic sections"

syms=$(llvm-nm --defined-only "$elf")
start=$(echo "$syms" | awk '$3 == "_start" { print $1 }')
[ -n "$start" ] && [ "$((0x$start))" = "$((entry))" ] && [ "$((entry))" = "$((vaddr))" ] ||
  bad "entry $entry, _start 0x$start, segment $vaddr differ"

stubs=$(sed -n 's/^VEXO_CALL\(_ALIAS\)\{0,1\}([0-9]*, *\([a-z_0-9]*\),.*/\2/p' "$def")
nstubs=$(echo "$stubs" | wc -l)
[ "$nstubs" = 39 ] || bad "calls.def lists $nstubs stubs, want 39"
for s in $stubs; do
  echo "$syms" | grep -Eq "^[0-9a-f]+ T $s\$" || bad "stub $s missing"
done

strings="memcpy memset memcmp strlen strnlen strcmp strncmp strcpy"
dis=$(llvm-objdump -d --no-show-raw-insn \
  --disassemble-symbols="$(echo $stubs $strings | tr ' ' ',')" "$elf") || exit 1
# One line per instruction, prefixed with the routine it belongs to.
insns=$(echo "$dis" | awk '/^[0-9a-f]+ <.*>:$/ { f = $2; gsub(/[<>:]/, "", f); next }
  f != "" && /^ *[0-9a-f]+:/ { sub(/^ *[0-9a-f]+:[ \t]*/, ""); print f "\t" $0 }')

for s in $stubs; do
  body=$(echo "$insns" | awk -F'\t' -v f="$s" '$1 == f')
  n=$(echo "$body" | grep -c .)
  [ "$n" -ge 6 ] && [ "$n" -le 10 ] || bad "stub $s has $n instructions, want 6 to 10"
  echo "$body" | grep -q 'svc' || bad "stub $s has no svc"
  echo "$body" | grep -Eq '\bsp\b|\bx29\b|\bx30\b' && bad "stub $s touches sp/x29/x30 (not frameless)"
done

for s in $strings; do
  body=$(echo "$insns" | awk -F'\t' -v f="$s" '$1 == f')
  [ -n "$body" ] || { bad "string routine $s missing"; continue; }
  echo "$body" | grep -Eq '\b[qvd][0-9]+\b' && bad "$s uses SIMD/FP registers"
  echo "$body" | grep -Eq '\b(bl|blr|br)\b' && bad "$s makes a call"
  # Branches may only go inside the routine itself, never to its entry.
  echo "$body" | awk -F'\t' -v f="$s" '$2 ~ /^(b|b\.[a-z]+|cbn?z|tbn?z)$/ && match($0, /<[^>]*>/) {
      t = substr($0, RSTART + 1, RLENGTH - 2); if (t !~ ("^" f "\\+0x")) { print; bad = 1 } }
    END { exit bad }' >/dev/null || bad "$s branches outside its own body or to its entry"
done

exit $fail
