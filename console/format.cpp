#include "console/format.h"

#include "lib/string.h"
#include "lib/utf16.h"

namespace {

constexpr char DIGIT_TABLE[] = "0123456789ABCDEF";
constexpr char LOWER_CASE_BIT = 0x20;
constexpr char NULL_TEXT[] = "(null)";
constexpr int64_t NULL_TEXT_MIN_PRECISION = sizeof(NULL_TEXT) - 1;
constexpr int64_t UNLIMITED = INT32_MAX;
// Octal digits of a 64-bit value; also holds the five four-digit groups.
constexpr unsigned DIGIT_BUFFER_BYTES = 22;
constexpr unsigned DECIMAL_DIGITS = 20;

enum flag_bits : unsigned {
  FLAG_LEFT = 1u << 0,
  FLAG_PLUS = 1u << 1,
  FLAG_SPACE = 1u << 2,
  FLAG_ALTERNATE = 1u << 3,
  FLAG_ZERO = 1u << 4,
  FLAG_SIGNED = 1u << 5,
  FLAG_LOWER = 1u << 6,
  FLAG_WIDE = 1u << 7,
};

enum class length_modifier { none, h, hh, l, ll };

// Output under the storing rule: a byte goes to buffer[count] while count is
// below size; count always grows.
struct output_cursor {
  char *buffer;
  uint64_t size;
  uint64_t count;
};

void put_byte(output_cursor &out, char byte) {
  if (out.count < out.size) out.buffer[out.count] = byte;
  ++out.count;
}

void put_repeated(output_cursor &out, char byte, int64_t times) {
  if (times <= 0) return;
  const auto n = static_cast<uint64_t>(times);
  // Only the bytes that land in the buffer are written, so that a huge width
  // costs no time once the buffer is full.
  for (uint64_t i = 0; i < n && out.count + i < out.size; ++i) out.buffer[out.count + i] = byte;
  out.count += n;
}

void put_bytes(output_cursor &out, const char *bytes, uint64_t length) {
  for (uint64_t i = 0; i < length; ++i) put_byte(out, bytes[i]);
}

// A multi-byte UTF-8 sequence is stored whole with room for the final NUL, or
// not at all; then a NUL marks where the stored text ends.
void put_sequence(output_cursor &out, const char *bytes, unsigned length) {
  if (out.count + length < out.size) {
    for (unsigned i = 0; i < length; ++i) out.buffer[out.count + i] = bytes[i];
  } else if (out.count < out.size) {
    out.buffer[out.count] = '\0';
  }
  out.count += length;
}

struct conversion_spec {
  unsigned flags = 0;
  int64_t width = 0;
  int64_t precision = -1;  // -1: absent
  length_modifier length = length_modifier::none;
};

// Spaces that fill width_left positions around a body of body_length bytes:
// ahead of the body normally, behind it when left-justified.
void put_padding(output_cursor &out, const conversion_spec &spec, int64_t width_left, int64_t body_length,
                 bool ahead_of_body) {
  const bool left_justified = (spec.flags & FLAG_LEFT) != 0;
  if (left_justified != ahead_of_body) put_repeated(out, ' ', width_left - body_length);
}

// ---- Wide text ----------------------------------------------------------------

// One character of UTF-16 text: its code point (U+FFFD for an unpaired
// surrogate), how many units it takes and how many UTF-8 bytes it makes.
struct wide_character {
  uint32_t code_point;
  unsigned units;
  unsigned bytes;
};

// Reads the character at text, or returns false when it would take the total
// past limit (a high surrogate needs room for 4 bytes whatever follows it).
// The text need not be aligned.
bool next_wide_character(const void *text, int64_t total, int64_t limit, wide_character *out) {
  const CHAR16 unit = utf16_unit_at(text, 0);
  if (is_high_surrogate(unit)) {
    if (total + UTF8_MAX_BYTES > limit) return false;
    const CHAR16 next = utf16_unit_at(text, 1);
    if (is_low_surrogate(next)) {
      *out = {combine_surrogates(unit, next), 2, UTF8_MAX_BYTES};
    } else {
      *out = {REPLACEMENT_CHARACTER, 1, utf8_bytes_of(REPLACEMENT_CHARACTER)};
    }
    return true;
  }
  const uint32_t code_point = is_low_surrogate(unit) ? REPLACEMENT_CHARACTER : unit;
  const unsigned bytes = utf8_bytes_of(code_point);
  if (total + bytes > limit) return false;
  *out = {code_point, 1, bytes};
  return true;
}

// The text units after the given character.
const void *after(const void *text, const wide_character &c) {
  return static_cast<const unsigned char *>(text) + c.units * UTF16_UNIT_BYTES;
}

// Bytes of UTF-8 that the text makes within limit, stopping at its NUL.
int64_t measure_wide_text(const void *text, int64_t limit) {
  int64_t total = 0;
  wide_character c;
  // Once the limit is reached no character fits: stop before reading the
  // next unit, which may lie past the end of text that has no NUL.
  while (total < limit && utf16_unit_at(text, 0) != 0 && next_wide_character(text, total, limit, &c)) {
    total += c.bytes;
    text = after(text, c);
  }
  return total;
}

void put_code_point(output_cursor &out, const wide_character &c) {
  if (c.bytes == 1) {
    put_byte(out, static_cast<char>(c.code_point));
    return;
  }
  char bytes[4];
  const uint32_t cp = c.code_point;
  if (c.bytes == 2) {
    bytes[0] = static_cast<char>(0xC0 | (cp >> 6));
    bytes[1] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (c.bytes == 3) {
    bytes[0] = static_cast<char>(0xE0 | (cp >> 12));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    bytes[0] = static_cast<char>(0xF0 | (cp >> 18));
    bytes[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  put_sequence(out, bytes, c.bytes);
}

// Writes exactly the characters that measure_wide_text counted.
void put_wide_text(output_cursor &out, const void *text, int64_t limit) {
  int64_t total = 0;
  wide_character c;
  // Once the limit is reached no character fits: stop before reading the
  // next unit, which may lie past the end of text that has no NUL.
  while (total < limit && utf16_unit_at(text, 0) != 0 && next_wide_character(text, total, limit, &c)) {
    put_code_point(out, c);
    total += c.bytes;
    text = after(text, c);
  }
}

void put_wide_field(output_cursor &out, const conversion_spec &spec, const void *text, int64_t limit) {
  const int64_t length = measure_wide_text(text, limit);
  put_padding(out, spec, spec.width, length, true);
  put_wide_text(out, text, limit);
  put_padding(out, spec, spec.width, length, false);
}

// ---- Text conversions ---------------------------------------------------------

void put_text_field(output_cursor &out, const conversion_spec &spec, const char *text, int64_t length) {
  put_padding(out, spec, spec.width, length, true);
  put_bytes(out, text, static_cast<uint64_t>(length));
  put_padding(out, spec, spec.width, length, false);
}

void convert_character(output_cursor &out, const conversion_spec &spec, va_list *arguments) {
  const int value = va_arg(*arguments, int);
  if ((spec.flags & FLAG_WIDE) != 0) {
    const CHAR16 text[2] = {static_cast<CHAR16>(value & 0xFFFF), 0};
    put_wide_field(out, spec, text, UNLIMITED);
    return;
  }
  const char byte = static_cast<char>(value & 0xFF);
  put_text_field(out, spec, &byte, 1);
}

void convert_string(output_cursor &out, const conversion_spec &spec, va_list *arguments) {
  const void *pointer = va_arg(*arguments, const void *);
  const int64_t limit = spec.precision < 0 ? UNLIMITED : spec.precision;
  if (pointer == nullptr) {
    const char *text = limit >= NULL_TEXT_MIN_PRECISION ? NULL_TEXT : "";
    put_text_field(out, spec, text, static_cast<int64_t>(text_length(text)));
    return;
  }
  if ((spec.flags & FLAG_WIDE) != 0) {
    put_wide_field(out, spec, pointer, limit);
    return;
  }
  // Bounded: a precision may cover text that has no NUL within reach.
  const char *text = static_cast<const char *>(pointer);
  put_text_field(out, spec, text, static_cast<int64_t>(text_length_bounded(text, static_cast<size_t>(limit))));
}

// ---- Integer conversions ------------------------------------------------------

// Division by 10000 as a multiply and shift, exact below 1,128,869,999.
uint32_t divide_by_10000(uint32_t value) {
  return static_cast<uint32_t>((static_cast<uint64_t>(value) * 879609303u) >> 43);
}

// Decimal digits of a non-zero magnitude in the 20 bytes before end, built
// from 16-bit limbs with 32-bit sums only. Returns the first significant digit.
char *store_decimal_digits(char *end, uint64_t value) {
  const auto a = static_cast<uint32_t>(value & 0xFFFF);
  const auto b = static_cast<uint32_t>((value >> 16) & 0xFFFF);
  const auto c = static_cast<uint32_t>((value >> 32) & 0xFFFF);
  const auto d = static_cast<uint32_t>(value >> 48);
  // 2^16 = 6*10^4 + 5536; 2^32 = 42*10^8 + 9496*10^4 + 7296;
  // 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656.
  uint32_t carry = store_low_digit_group(end, a + 5536 * b + 7296 * c + 656 * d);
  carry = store_low_digit_group(end - 4, 6 * b + 9496 * c + 7671 * d + carry);
  carry = store_low_digit_group(end - 8, 42 * c + 4749 * d + carry);
  carry = store_low_digit_group(end - 12, 281 * d + carry);
  store_digit_group(end - 16, carry);
  char *first = end - DECIMAL_DIGITS;
  while (*first == '0') ++first;
  return first;
}

// Digits of the magnitude, filled backwards from end; none for 0.
char *store_digits(char *end, uint64_t value, unsigned base, bool lower_case) {
  if (value == 0) return end;
  if (base == 10) return store_decimal_digits(end, value);
  char *p = end;
  if (base == 16) {
    const char lower = lower_case ? LOWER_CASE_BIT : 0;
    for (; value != 0; value >>= 4) *--p = static_cast<char>(DIGIT_TABLE[value & 0xF] | lower);
  } else {
    for (; value != 0; value >>= 3) *--p = static_cast<char>('0' + (value & 7));
  }
  return p;
}

int64_t signed_argument(length_modifier length, va_list *arguments) {
  switch (length) {
    case length_modifier::h:
      return static_cast<int16_t>(va_arg(*arguments, int));
    case length_modifier::hh:
      return static_cast<int8_t>(va_arg(*arguments, int));
    case length_modifier::l:
    case length_modifier::ll:
      return static_cast<int64_t>(va_arg(*arguments, long long));
    case length_modifier::none:
      break;
  }
  return va_arg(*arguments, int);
}

uint64_t unsigned_argument(length_modifier length, va_list *arguments) {
  switch (length) {
    case length_modifier::h:
      return static_cast<uint16_t>(va_arg(*arguments, unsigned));
    case length_modifier::hh:
      return static_cast<uint8_t>(va_arg(*arguments, unsigned));
    case length_modifier::l:
    case length_modifier::ll:
      return static_cast<uint64_t>(va_arg(*arguments, unsigned long long));
    case length_modifier::none:
      break;
  }
  return va_arg(*arguments, unsigned);
}

void convert_integer(output_cursor &out, conversion_spec spec, char conversion, va_list *arguments) {
  unsigned base = 10;
  int64_t default_precision = 1;
  uint64_t magnitude = 0;
  char sign = 0;
  switch (conversion) {
    case 'd':
    case 'i': {
      spec.flags |= FLAG_SIGNED;
      const int64_t value = signed_argument(spec.length, arguments);
      // Negated as unsigned so that the most negative value keeps all its digits.
      magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
      if (value < 0) {
        sign = '-';
      } else if ((spec.flags & FLAG_PLUS) != 0) {
        sign = '+';
      } else if ((spec.flags & FLAG_SPACE) != 0) {
        sign = ' ';
      }
      spec.flags &= ~FLAG_ALTERNATE;
      break;
    }
    case 'u':
      magnitude = unsigned_argument(spec.length, arguments);
      spec.flags &= ~FLAG_ALTERNATE;
      break;
    case 'o':
      base = 8;
      magnitude = unsigned_argument(spec.length, arguments);
      break;
    case 'x':
      spec.flags |= FLAG_LOWER;
      base = 16;
      magnitude = unsigned_argument(spec.length, arguments);
      break;
    case 'X':
      base = 16;
      magnitude = unsigned_argument(spec.length, arguments);
      break;
    default:  // 'p'
      spec.flags |= FLAG_LOWER;
      base = 16;
      default_precision = 16;
      magnitude = reinterpret_cast<uintptr_t>(va_arg(*arguments, const void *));
      break;
  }

  char digit_buffer[DIGIT_BUFFER_BYTES];
  char *end = digit_buffer + DIGIT_BUFFER_BYTES;
  const char *digits = store_digits(end, magnitude, base, (spec.flags & FLAG_LOWER) != 0);
  const auto digit_count = static_cast<int64_t>(end - digits);

  const int64_t precision = spec.precision < 0 ? default_precision : spec.precision;
  int64_t length = digit_count > precision ? digit_count : precision;
  bool prefix = false;
  if ((spec.flags & FLAG_ALTERNATE) != 0) {
    if (base == 8) {
      if (length == digit_count) ++length;
    } else {
      prefix = length > 0;
    }
  }
  const int64_t width_left = spec.width - (sign != 0 ? 1 : 0) - (prefix ? 2 : 0);
  if ((spec.flags & FLAG_ZERO) != 0 && width_left > length) length = width_left;

  put_padding(out, spec, width_left, length, true);
  if (sign != 0) put_byte(out, sign);
  if (prefix) {
    put_byte(out, '0');
    put_byte(out, conversion == 'X' ? 'X' : 'x');
  }
  put_repeated(out, '0', length - digit_count);
  put_bytes(out, digits, static_cast<uint64_t>(digit_count));
  put_padding(out, spec, width_left, length, false);
}

// ---- Specification ------------------------------------------------------------

void read_flags(const char **cursor, conversion_spec &spec) {
  for (;; ++*cursor) {
    switch (**cursor) {
      case '-':
        spec.flags |= FLAG_LEFT;
        break;
      case '+':
        spec.flags |= FLAG_PLUS;
        break;
      case ' ':
        spec.flags |= FLAG_SPACE;
        break;
      case '#':
        spec.flags |= FLAG_ALTERNATE;
        break;
      case '0':
        spec.flags |= FLAG_ZERO;
        break;
      default:
        return;
    }
  }
}

void read_width(const char **cursor, conversion_spec &spec, va_list *arguments) {
  const bool from_argument = **cursor == '*';
  const int64_t width = read_width_or_precision(cursor, arguments);
  if (from_argument && width < 0) {
    spec.flags |= FLAG_LEFT;
    spec.width = -width;
  } else {
    spec.width = width;
  }
  if ((spec.flags & FLAG_LEFT) != 0) spec.flags &= ~FLAG_ZERO;
}

void read_precision(const char **cursor, conversion_spec &spec, va_list *arguments) {
  if (**cursor != '.') return;
  ++*cursor;
  const int precision = read_width_or_precision(cursor, arguments);
  // Negative (from '*', or digits that wrapped) counts as absent.
  if (precision < 0) return;
  spec.precision = precision;
  spec.flags &= ~FLAG_ZERO;
}

void read_length(const char **cursor, conversion_spec &spec) {
  const char letter = **cursor;
  if (letter != 'h' && letter != 'l') return;
  ++*cursor;
  const bool doubled = **cursor == letter;
  if (doubled) ++*cursor;
  if (letter == 'h') {
    spec.length = doubled ? length_modifier::hh : length_modifier::h;
  } else {
    spec.length = doubled ? length_modifier::ll : length_modifier::l;
  }
}

// Formats one specification after its '%'. Returns false for an unsupported
// conversion, which ends the output.
bool convert(output_cursor &out, const char **cursor, va_list *arguments) {
  conversion_spec spec;
  read_flags(cursor, spec);
  read_width(cursor, spec, arguments);
  read_precision(cursor, spec, arguments);
  read_length(cursor, spec);
  const char conversion = **cursor;
  switch (conversion) {
    case 'c':
    case 's':
      if (spec.length == length_modifier::l) spec.flags |= FLAG_WIDE;
      if (conversion == 'c') {
        convert_character(out, spec, arguments);
      } else {
        convert_string(out, spec, arguments);
      }
      break;
    case 'd':
    case 'i':
    case 'o':
    case 'p':
    case 'u':
    case 'x':
    case 'X':
      convert_integer(out, spec, conversion, arguments);
      break;
    default:
      return false;
  }
  ++*cursor;
  return true;
}

}  // namespace

uint32_t store_low_digit_group(char *end, uint32_t value) {
  const uint32_t quotient = divide_by_10000(value);
  store_digit_group(end, value - quotient * 10000);
  return quotient;
}

void store_digit_group(char *end, uint32_t value) {
  for (int i = 1; i <= 4; ++i) {
    // Division by 10 as a multiply and shift, exact below 16,389.
    const uint32_t quotient = (value * 3277) >> 15;
    end[-i] = static_cast<char>('0' + (value - quotient * 10));
    value = quotient;
  }
}

int read_width_or_precision(const char **cursor, va_list *arguments) {
  const char *p = *cursor;
  if (*p == '*') {
    *cursor = p + 1;
    return va_arg(*arguments, int);
  }
  // Unsigned so that an over-long number wraps instead of overflowing.
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<uint32_t>(*p - '0');
  *cursor = p;
  return static_cast<int>(value);
}

int format_into_va(char *buffer, uint64_t size, const char *format, va_list arguments) {
  va_list own;
  va_copy(own, arguments);
  output_cursor out{buffer, size, 0};
  const char *cursor = format;
  while (*cursor != '\0') {
    if (*cursor != '%') {
      put_byte(out, *cursor++);
      continue;
    }
    ++cursor;
    if (*cursor == '%') {
      put_byte(out, '%');
      ++cursor;
      continue;
    }
    if (!convert(out, &cursor, &own)) break;
  }
  va_end(own);
  if (size > 0) buffer[out.count < size ? out.count : size - 1] = '\0';
  return out.count > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(out.count);
}

int format_into(char *buffer, uint64_t size, const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const int length = format_into_va(buffer, size, format, arguments);
  va_end(arguments);
  return length;
}
