/* The shell's executable: one read-write-execute segment at 0x20000000,
   which the kernel maps whole. _start (.text.start) is its first byte, so
   the entry point and the segment start are the same address. Code,
   constants and data follow; .bss closes the segment as zero-filled memory
   past the file image. The symbol table stays: tests enter routines by it. */
ENTRY(_start)

PHDRS
{
  image PT_LOAD FLAGS(7);
}

SECTIONS
{
  . = 0x20000000;

  .text : {
    KEEP(*(.text.start))
    *(.text .text.*)
  } :image

  .rodata : {
    *(.rodata .rodata.*)
  } :image

  .data : {
    *(.data .data.*)
  } :image

  .bss : {
    *(.bss .bss.*)
    *(COMMON)
  } :image

  /DISCARD/ : {
    *(.comment)
    *(.note*)
    *(.eh_frame*)
    *(.gcc_except_table*)
    *(.ARM.exidx*)
    *(.interp)
    *(.dynamic .dynsym .dynstr .hash .gnu.hash)
  }
}
