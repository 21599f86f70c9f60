// Shared declarations of the test kernel: a bare-metal AArch64 program that
// reports what its loader handed over and then powers the machine off.
#ifndef KARVO_TEST_KERNEL_KERNEL_H
#define KARVO_TEST_KERNEL_KERNEL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define QEMU_VIRT_PL011_BASE 0x09000000ul

// Output: one report line per call, "karvo-test-kernel: " + text + CR LF.
// Nothing is written until console_use_pl011 has chosen the UART.
void console_use_pl011(uint64_t base);
void console_drain(void);
// Waits for one byte on QEMU's PL011 (taken out of its FIFO), at most
// seconds; false on the time-out.
bool console_wait_for_byte(uint32_t seconds);
void report(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A report line assembled piece by piece (for values of unbounded length).
void report_begin(void);
void report_text(const char *text, size_t length);
void report_hex_bytes(const uint8_t *bytes, size_t length);
void report_format(const char *format, ...) __attribute__((format(printf, 1, 2)));
void report_end(void);

// Freestanding helpers (the compiler may also call the mem* ones itself).
void *memset(void *destination, int value, size_t length);
void *memcpy(void *destination, const void *source, size_t length);
int memcmp(const void *a, const void *b, size_t length);
size_t text_length(const char *text);
bool text_equal(const char *a, const char *b);

// Loads that stay byte-wide: the MMU may be off, where every access is to
// Device memory and must be aligned, and device-tree data is big-endian.
uint32_t load_be32(const void *address);
uint64_t load_be64(const void *address);
uint64_t load_le64(const void *address);
uint32_t load_le32(const void *address);

// PSCI conduits (entry.S).
__attribute__((visibility("hidden"))) uint64_t karvo_psci_hvc(uint64_t function);
__attribute__((visibility("hidden"))) uint64_t karvo_psci_smc(uint64_t function);

#endif
