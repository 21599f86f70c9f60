/* The kernel image as one gzip member (made by the build with FLG 0), placed
 * by the linker script directly behind the code. The code reaches it only
 * through these two symbols, PC-relative. */

  .section .karvo.payload, "a"
  .globl compressed_image_start
  .globl compressed_image_end
  .type compressed_image_start, %object
  .type compressed_image_end, %object
compressed_image_start:
  .incbin KARVO_PAYLOAD_FILE
compressed_image_end:
  .size compressed_image_start, compressed_image_end - compressed_image_start
