// PL011 output and a small formatter for the report lines.
#include <stdarg.h>

#include "test_kernel/kernel.h"

// The PL011 registers are 32 bits wide, so each byte offset is divided by 4 to index
// uart_registers.
#define PL011_DR 0x00u
#define PL011_FR 0x18u
#define PL011_FR_BUSY (1u << 3)
#define PL011_FR_TXFF (1u << 5)
#define PL011_FR_RXFE (1u << 4)

static const char REPORT_PREFIX[] = "karvo-test-kernel: ";

// Null until console_use_pl011 runs; until then every character is dropped.
static volatile uint32_t *uart_registers;

void console_use_pl011(uint64_t base) {
  uart_registers = (volatile uint32_t *)(uintptr_t)base;
}

static void put_char(char c) {
  if (uart_registers == NULL) return;
  // Spins while the transmit FIFO is full, with no timeout.
  while (uart_registers[PL011_FR / 4] & PL011_FR_TXFF) {
  }
  uart_registers[PL011_DR / 4] = (uint8_t)c;
}

void console_drain(void) {
  if (uart_registers == NULL) return;
  // Waits until the UART has shifted out everything queued, so all output has left before the
  // caller goes on.
  while (uart_registers[PL011_FR / 4] & PL011_FR_BUSY) {
  }
}

static uint64_t counter(void) {
  uint64_t value;
  // The isb keeps the counter read from being done ahead of earlier instructions.
  __asm__ volatile("isb; mrs %0, cntvct_el0" : "=r"(value));
  return value;
}

static uint64_t counter_frequency(void) {
  uint64_t value;
  __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(value));
  return value;
}

// Polls the fixed QEMU virt PL011 rather than uart_registers, so it works before
// console_use_pl011. With a 62.5 MHz counter and 10 seconds, the deadline is 625,000,000 ticks
// ahead.
bool console_wait_for_byte(uint32_t seconds) {
  volatile uint32_t *uart = (volatile uint32_t *)(uintptr_t)QEMU_VIRT_PL011_BASE;
  uint64_t deadline = counter() + counter_frequency() * seconds;
  while (counter() < deadline) {
    if ((uart[PL011_FR / 4] & PL011_FR_RXFE) == 0) {
      (void)uart[PL011_DR / 4];
      return true;
    }
  }
  return false;
}

static void put_text(const char *text, size_t length) {
  for (size_t i = 0; i < length; ++i) put_char(text[i]);
}

// Digits come out least significant first, then print in reverse after padding. For example, 0x2a
// in base 16 with width 4 and pad '0' prints "00" then "2a". 24 places hold any 64-bit value,
// whose longest form, in base 10, is 20 digits.
static void put_unsigned(uint64_t value, unsigned base, unsigned width, char pad) {
  static const char DIGITS[] = "0123456789abcdef";
  char digits[24];
  unsigned count = 0;
  do {
    digits[count++] = DIGITS[value % base];
    value /= base;
  } while (value != 0);
  while (width > count) {
    put_char(pad);
    --width;
  }
  while (count > 0) put_char(digits[--count]);
}

// Understands %s %c %d %u %x (with l, ll or z, a 0 flag and a width) and %%.
static void put_formatted(const char *format, va_list arguments) {
  for (const char *p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      put_char(*p);
      continue;
    }
    ++p;
    char pad = ' ';
    unsigned width = 0;
    unsigned longs = 0;
    // A leading 0 only selects the pad; the width digits follow it.
    if (*p == '0') {
      pad = '0';
      ++p;
    }
    while (*p >= '0' && *p <= '9') width = width * 10 + (unsigned)(*p++ - '0');
    // Any count of l or z reads a 64-bit argument; none reads an int or unsigned.
    while (*p == 'l' || *p == 'z') {
      ++longs;
      ++p;
    }
    switch (*p) {
      case 's': {
        const char *text = va_arg(arguments, const char *);
        put_text(text, text_length(text));
        break;
      }
      case 'c':
        put_char((char)va_arg(arguments, int));
        break;
      case 'd': {
        int64_t value = longs ? va_arg(arguments, int64_t) : va_arg(arguments, int);
        if (value < 0) {
          put_char('-');
          // Negating as unsigned handles INT64_MIN: it prints 9223372036854775808. The minus sign
          // is not counted in width.
          put_unsigned(-(uint64_t)value, 10, width, pad);
        } else {
          put_unsigned((uint64_t)value, 10, width, pad);
        }
        break;
      }
      case 'u':
      case 'x': {
        uint64_t value = longs ? va_arg(arguments, uint64_t) : va_arg(arguments, unsigned);
        put_unsigned(value, *p == 'x' ? 16u : 10u, width, pad);
        break;
      }
      case '%':
        put_char('%');
        break;
      // A format ending in a lone % stops here instead of reading past the terminator.
      case '\0':
        return;
      // Unknown conversions are echoed as written.
      default:
        put_char('%');
        put_char(*p);
        break;
    }
  }
}

// sizeof counts the terminator, hence the minus 1.
void report_begin(void) { put_text(REPORT_PREFIX, sizeof REPORT_PREFIX - 1); }

void report_end(void) { put_text("\r\n", 2); }

void report_text(const char *text, size_t length) { put_text(text, length); }

void report_hex_bytes(const uint8_t *bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) put_unsigned(bytes[i], 16, 2, '0');
}

void report_format(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  put_formatted(format, arguments);
  va_end(arguments);
}

void report(const char *format, ...) {
  report_begin();
  va_list arguments;
  va_start(arguments, format);
  put_formatted(format, arguments);
  va_end(arguments);
  report_end();
}

void *memset(void *destination, int value, size_t length) {
  volatile uint8_t *d = destination;
  // The volatile stores keep each byte write as written, so the loop cannot be turned into a call
  // to memset.
  for (size_t i = 0; i < length; ++i) d[i] = (uint8_t)value;
  return destination;
}

void *memcpy(void *destination, const void *source, size_t length) {
  volatile uint8_t *d = destination;
  const uint8_t *s = source;
  for (size_t i = 0; i < length; ++i) d[i] = s[i];
  return destination;
}

int memcmp(const void *a, const void *b, size_t length) {
  const uint8_t *x = a;
  const uint8_t *y = b;
  for (size_t i = 0; i < length; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

size_t text_length(const char *text) {
  size_t length = 0;
  while (text[length] != '\0') ++length;
  return length;
}

bool text_equal(const char *a, const char *b) {
  while (*a != '\0' && *a == *b) {
    ++a;
    ++b;
  }
  // True only when both strings end at the same point.
  return *a == *b;
}

uint32_t load_be32(const void *address) {
  const volatile uint8_t *p = address;
  // Built from single byte loads, so the address needs no alignment.
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

uint64_t load_be64(const void *address) {
  const uint8_t *p = address;
  return (uint64_t)load_be32(p) << 32 | load_be32(p + 4);
}

uint32_t load_le32(const void *address) {
  const volatile uint8_t *p = address;
  return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

uint64_t load_le64(const void *address) {
  const uint8_t *p = address;
  return (uint64_t)load_le32(p + 4) << 32 | load_le32(p);
}
