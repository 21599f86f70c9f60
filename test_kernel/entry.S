// The first byte of the image is the entry point. The loader hands over
// x0 = device tree address and x1..x3 = 0, on its own stack, with the MMU
// and caches in whatever state it left them.
//
// Only PC-relative addressing (adr/adrp) is used, so the image runs
// wherever it was placed without being relocated.

  .section .text.entry, "ax"
  .globl karvo_kernel_start
  .type karvo_kernel_start, %function
karvo_kernel_start:
  mov x19, x0
  mov x20, x1
  mov x21, x2
  mov x22, x3
  adr x23, karvo_kernel_start
  mov x24, sp

  // .bss is part of the image file, but a loader owes us nothing about
  // its contents: clear it before any C code runs.
  adrp x9, karvo_bss_start
  add x9, x9, :lo12:karvo_bss_start
  adrp x10, karvo_bss_end
  add x10, x10, :lo12:karvo_bss_end
1:
  cmp x9, x10
  b.hs 2f
  stp xzr, xzr, [x9], #16
  b 1b
2:
  // A stack of our own: its size is known, whatever the loader's is.
  adrp x9, karvo_stack_top
  add x9, x9, :lo12:karvo_stack_top
  mov sp, x9

  mov x0, x19
  mov x1, x20
  mov x2, x21
  mov x3, x22
  mov x4, x23
  mov x5, x24
  bl karvo_kernel_main
3:
  wfi
  b 3b
  .size karvo_kernel_start, . - karvo_kernel_start

// PSCI call through the hypervisor or the secure monitor conduit.
// x0 = function id; returns the PSCI result in x0.
  .section .text, "ax"
  .globl karvo_psci_hvc
  .type karvo_psci_hvc, %function
karvo_psci_hvc:
  hvc #0
  ret
  .size karvo_psci_hvc, . - karvo_psci_hvc

  .globl karvo_psci_smc
  .type karvo_psci_smc, %function
karvo_psci_smc:
  smc #0
  ret
  .size karvo_psci_smc, . - karvo_psci_smc

// The filler descriptor. The packer finds it by its symbol and fills in the
// filler's place, length and checksums after the link; until then it holds
// only its magic, so an unpacked image reports "no filler".
  .section .rodata.filler, "a"
  .balign 8
  .globl karvo_filler_descriptor
  .type karvo_filler_descriptor, %object
karvo_filler_descriptor:
  .ascii "KRVFILL1"   // magic
  .quad 0             // filler offset from the image's first byte
  .quad 0             // filler length in bytes
  .quad 0             // first checksum word (sum of words)
  .quad 0             // second checksum word (sum of sums)
  .quad 0             // total image length in bytes
  .size karvo_filler_descriptor, . - karvo_filler_descriptor

  .section .bss.stack, "aw", %nobits
  .balign 16
karvo_stack_bottom:
  .space 16384
  .globl karvo_stack_top
karvo_stack_top:
