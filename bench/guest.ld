/* The bench guests' layout, as the shell's: one read-write-execute
   segment at 0x20000000 with _start at its first byte, which the kernel
   model requires. The same script serves the qemu-aarch64 builds, linked
   with page-aligned segments instead of --nmagic. Writable data starts on
   a page of its own: qemu-aarch64 write-protects pages that hold
   translated code, and a store to such a page discards its translations,
   which made the sort guest hundreds of times slower there. */
ENTRY(_start)

PHDRS
{
  image PT_LOAD FLAGS(7);
}

SECTIONS
{
  . = 0x20000000;
  .text : { KEEP(*(.text.start)) *(.text .text.*) } :image
  .rodata : { *(.rodata .rodata.*) } :image
  . = ALIGN(4096);
  .data : { *(.data .data.*) } :image
  .bss : { *(.bss .bss.*) *(COMMON) } :image
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}
