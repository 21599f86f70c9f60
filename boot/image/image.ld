/* Layout of the UEFI image. The flat copy of this link (objcopy -O binary)
 * is the PE file itself: file offset equals RVA everywhere.
 *
 *   0x0000  headers (header.S), zero-filled to 4 KiB
 *   0x1000  .text: code, the gzip payload right behind the last instruction,
 *           the read-only data right behind the payload, zeros to 4 KiB
 *           .sbat: the SBAT text, NULs to 4 KiB
 *           .data: initialised globals, zeros to a multiple of 0x200 (the
 *           part stored in the file), then the zero-initialised globals
 *           (left to the loader), up to a 4 KiB boundary
 *
 * KARVO_LINK_BASE (--defsym) is 0 for the image. The build links a second
 * time at another base and compares the two: no stored byte may depend on
 * the link address. */

ENTRY(efi_decompressor_entry)

SECTIONS
{
  . = KARVO_LINK_BASE;
  __image_base = .;

  .head : {
    KEEP(*(.karvo.head))
    . = __image_base + 0x1000;
  } =0

  .text : {
    __text_start = .;
    *(.text .text.*)
    /* The payload has no alignment: it starts at the byte after the code. */
    KEEP(*(.karvo.payload))
    /* Byte strings first, so the read-only data begins at the byte after the
     * payload; whatever needs alignment comes behind them. */
    __rodata_start = .;
    *(.rodata.str1.1)
    *(SORT_BY_ALIGNMENT(.rodata .rodata.*))
    /* Tables the compiler meant to be relocated at load time. The image is
     * never relocated, so the address check names every one that holds an
     * address. */
    *(.data.rel.ro .data.rel.ro.*)
    __rodata_end = .;
    . = ALIGN(0x1000);
    __text_end = .;
  } =0

  .sbat : {
    __sbat_start = .;
    KEEP(*(.karvo.sbat))
    . = __sbat_start + 0x1000;
    __sbat_end = .;
  } =0

  .data : {
    __data_start = .;
    *(.data .data.*)
    . = ALIGN(0x200);
    __data_file_end = .;
  } =0

  .bss (NOLOAD) : {
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(0x1000);
    __data_end = .;
  }

  /* Every reference to the GOT is relaxed by the linker into a PC-relative
   * address computation; the table itself would only hold link-time
   * addresses. The build check proves that no instruction still reads it. */
  /DISCARD/ : {
    *(.got) *(.got.plt) *(.igot.plt)
    *(.eh_frame) *(.eh_frame_hdr) *(.comment) *(.note) *(.note.*) *(.interp)
  }

  /* Not loaded: named here only so that every section has a place. */
  .symtab 0 : { *(.symtab) }
  .strtab 0 : { *(.strtab) }
  .shstrtab 0 : { *(.shstrtab) }

  /* The headers' values, in terms of the link. */
  karvo_payload_offset = ABSOLUTE(compressed_image_start - __image_base);
  karvo_payload_length = ABSOLUTE(compressed_image_end - compressed_image_start);
  karvo_entry_rva = ABSOLUTE(efi_decompressor_entry - __image_base);
  karvo_text_rva = ABSOLUTE(__text_start - __image_base);
  karvo_text_size = ABSOLUTE(__text_end - __text_start);
  karvo_sbat_rva = ABSOLUTE(__sbat_start - __image_base);
  karvo_sbat_size = ABSOLUTE(__sbat_end - __sbat_start);
  karvo_data_rva = ABSOLUTE(__data_start - __image_base);
  karvo_data_file_size = ABSOLUTE(__data_file_end - __data_start);
  karvo_data_memory_size = ABSOLUTE(__data_end - __data_start);
  karvo_image_size = ABSOLUTE(__data_end - __image_base);
}

ASSERT(KARVO_LINK_BASE % 0x1000 == 0, "the link base must be 4 KiB aligned")
ASSERT(SIZEOF(.head) == 0x1000, "the headers must fill exactly 4 KiB")
ASSERT(__text_start - __image_base == 0x1000, ".text must start at 0x1000")
ASSERT(__sbat_end - __sbat_start == 0x1000, "the SBAT text must fit in 4 KiB")
ASSERT(compressed_image_end > compressed_image_start, "the payload is empty")
