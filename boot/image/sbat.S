/* The SBAT metadata text that the build writes from its cache variables:
 * two lines, no terminating NUL (the linker script pads with NULs). */

  .section .karvo.sbat, "a"
  .incbin KARVO_SBAT_FILE
