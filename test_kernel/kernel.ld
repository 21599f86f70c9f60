/* The test kernel is one flat, position-independent image linked at 0.
 * Its code comes first, padded to a 64 KiB boundary, so that a loader may
 * make exactly that region executable and everything behind it not. */
ENTRY(karvo_kernel_start)

SECTIONS
{
  . = 0;
  .text : {
    KEEP(*(.text.entry))
    *(.text .text.*)
  }
  . = ALIGN(0x10000);
  karvo_exec_region_end = .;

  .rodata : {
    *(.rodata .rodata.*)
  }
  .data : ALIGN(16) {
    *(.data .data.*)
  }
  .bss : ALIGN(16) {
    karvo_bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    karvo_bss_end = .;
  }
  /* The image ends at a 4 KiB boundary; the filler, when there is one, is
   * appended here by the packer. */
  . = ALIGN(0x1000);
  karvo_image_end = .;

  /* Linker-generated tables land here, behind the image: none of them may
   * hold anything (the build checks), and the flat copy leaves them out. */
  .dynamic : { *(.dynamic) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .got : { *(.got) }
  .got.plt : { *(.got.plt) }
  .rela.dyn : { *(.rela.dyn) }
  .rela.plt : { *(.rela.plt) }

  /DISCARD/ : {
    *(.comment) *(.note*) *(.eh_frame*) *(.ARM.exidx*) *(.interp)
  }
}
