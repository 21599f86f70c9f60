/* The image's headers: the first 4 KiB of the file.
 *
 * The DOS header doubles as the "zimg" header that tools read to find the
 * compressed kernel without running the image; the PE32+ headers follow at
 * 0x40 (no DOS stub). Every size and position comes from the linker script
 * (karvo_* symbols, all relative to the image base), so the headers always
 * match the link. All fields are little-endian. */

#define IMAGE_FILE_MACHINE_ARM64 0xaa64
/* IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LINE_NUMS_STRIPPED | IMAGE_FILE_DEBUG_STRIPPED */
#define IMAGE_FILE_CHARACTERISTICS 0x0206
#define PE32_PLUS_MAGIC 0x20b
#define IMAGE_SUBSYSTEM_EFI_APPLICATION 10
#define IMAGE_DLLCHARACTERISTICS_NX_COMPAT 0x0100
#define SECTION_ALIGNMENT 0x1000
#define FILE_ALIGNMENT 0x200
#define HEADERS_SIZE 0x1000
#define OPTIONAL_HEADER_SIZE 0xa0
#define NUMBER_OF_DATA_DIRECTORIES 6
#define ZIMG_MARKER 0x818223cd

/* code | execute | read */
#define TEXT_CHARACTERISTICS 0x60000020
/* initialised data | discardable | read */
#define SBAT_CHARACTERISTICS 0x42000040
/* initialised data | read | write */
#define DATA_CHARACTERISTICS 0xc0000040

  .section .karvo.head, "a"

/* DOS header, reused as the image-type header. */
image_header:
  .ascii "MZ"
  .short 0                        /* reserved */
  .ascii "zimg"
  .long karvo_payload_offset      /* file offset of the gzip member */
  .long karvo_payload_length      /* its length, ISIZE included */
  .quad 0                         /* reserved */
  .ascii "gzip"                   /* compression name, NUL-padded */
  .org 0x38, 0
  .long ZIMG_MARKER
  .long pe_header - image_header  /* e_lfanew */

  .org 0x40, 0
pe_header:
  .ascii "PE\0\0"
/* COFF file header */
  .short IMAGE_FILE_MACHINE_ARM64
  .short 3                        /* NumberOfSections */
  .long 0                         /* TimeDateStamp */
  .long 0                         /* PointerToSymbolTable */
  .long 0                         /* NumberOfSymbols */
  .short OPTIONAL_HEADER_SIZE
  .short IMAGE_FILE_CHARACTERISTICS

  .org 0x58, 0
/* PE32+ optional header: standard fields */
  .short PE32_PLUS_MAGIC
  .byte 0, 0                      /* linker version */
  .long karvo_text_size           /* SizeOfCode */
  .long karvo_data_memory_size    /* SizeOfInitializedData */
  .long 0                         /* SizeOfUninitializedData */
  .long karvo_entry_rva           /* AddressOfEntryPoint */
  .long karvo_text_rva            /* BaseOfCode */
/* Windows-specific fields */
  .quad 0                         /* ImageBase: never used, nothing is relocated */
  .long SECTION_ALIGNMENT
  .long FILE_ALIGNMENT
  .short 0, 0                     /* operating-system version */
  .short 3, 0                     /* image version 3.0 */
  .short 0, 0                     /* subsystem version */
  .long 0                         /* Win32VersionValue */
  .long karvo_image_size          /* SizeOfImage */
  .long HEADERS_SIZE              /* SizeOfHeaders */
  .long 0                         /* CheckSum */
  .short IMAGE_SUBSYSTEM_EFI_APPLICATION
  .short IMAGE_DLLCHARACTERISTICS_NX_COMPAT
  .quad 0, 0, 0, 0                /* stack and heap reserve and commit */
  .long 0                         /* LoaderFlags */
  .long NUMBER_OF_DATA_DIRECTORIES
/* Data directories: export, import, resource, exception, certificate table
 * (filled in by the signer) and base relocations (there are none). */
  .quad 0, 0, 0, 0, 0, 0

  .org 0x58 + OPTIONAL_HEADER_SIZE, 0
/* Section table (0xf8); file offset equals RVA for every section. */
  .ascii ".text\0\0\0"
  .long karvo_text_size           /* VirtualSize */
  .long karvo_text_rva            /* VirtualAddress */
  .long karvo_text_size           /* SizeOfRawData */
  .long karvo_text_rva            /* PointerToRawData */
  .long 0, 0                      /* relocations, line numbers */
  .short 0, 0
  .long TEXT_CHARACTERISTICS

  .ascii ".sbat\0\0\0"
  .long karvo_sbat_size
  .long karvo_sbat_rva
  .long karvo_sbat_size
  .long karvo_sbat_rva
  .long 0, 0
  .short 0, 0
  .long SBAT_CHARACTERISTICS

  .ascii ".data\0\0\0"
  .long karvo_data_memory_size    /* zero-initialised globals included */
  .long karvo_data_rva
  .long karvo_data_file_size      /* only the initialised part is stored */
  .long karvo_data_rva
  .long 0, 0
  .short 0, 0
  .long DATA_CHARACTERISTICS
  /* The linker script pads the headers with zeros to HEADERS_SIZE. */
  .org 0xf8 + 3 * 40, 0
