// The console for the benchmark: messages go to stderr, unfiltered (the
// benchmark expects none).
#include <cstdarg>
#include <cstdio>

#include "console/log.h"

int log_printf(const char *format, ...) {
  if (format[0] == SEVERITY_MARKER_BYTE && format[1] != 0) format += 2;
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(stderr, format, args);
  va_end(args);
  return written;
}
