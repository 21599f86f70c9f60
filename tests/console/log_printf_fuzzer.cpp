// Fuzzes log_printf: level markers, the threshold, the 256-byte cut and the
// console conversion, checked against a reference model of the printer.
//
// Input: byte 0 picks the threshold, bytes 1 and 2 where "%s" goes into the
// format (bit 15 clear: nowhere), then the format up to the first NUL (its
// own '%' bytes become '+', so "%s" is its only conversion), then the
// argument text up to the next NUL. The format may open with any marker.
//
// The model: a level character after 0x01 ('0' to '7' or 'c') is taken off;
// a digit is the severity, anything else means none (-1); the message is
// dropped (result 0, no output) when the threshold is not above the severity;
// otherwise a levelled message writes "EFI stub: " on its own, then the
// formatted text cut to 255 bytes, then "[Message truncated]\n" and result
// -1 when the text had 256 bytes or more, else the result is its length. The
// console the fake recorded must hold exactly these writes as UTF-16
// (utf8_reference.h), the prefix and the notice each in a chunk of its own.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "console/log.h"
#include "tests/console/utf8_reference.h"
#include "tests/fake_firmware/fake_firmware.h"

#pragma clang diagnostic ignored "-Wformat-nonliteral"
#pragma clang diagnostic ignored "-Wformat-security"

#include "tests/support/fuzz_input.h"

namespace {

constexpr int32_t THRESHOLDS[] = {SEVERITY_THRESHOLD_DEFAULT, SEVERITY_THRESHOLD_QUIET, SEVERITY_THRESHOLD_DEBUG,
                                  -2, -1, 0, 1, 2, 3, 6, 7, 8, INT32_MIN, INT32_MAX};
constexpr size_t MAX_FORMAT_BYTES = 600;
constexpr unsigned RUNS_PER_FIRMWARE = 4096;
const std::u16string PREFIX_UNITS = u"EFI stub: ";
const std::u16string NOTICE_UNITS = u"[Message truncated]\r\n";

struct model_result {
  int result = 0;
  std::vector<std::string> writes;  // each console_write_utf8 call, in order
};

model_result model(const std::string &format, const std::string &argument, int32_t threshold) {
  char level = 0;
  if (format.size() >= 2 && format[0] == '\x01') {
    const char c = format[1];
    if ((c >= '0' && c <= '7') || c == 'c') level = c;
  }
  const int32_t severity = level >= '0' && level <= '7' ? level - '0' : -1;
  model_result m;
  if (threshold <= severity) return m;
  if (severity != -1) m.writes.emplace_back("EFI stub: ");
  std::string text = level != 0 ? format.substr(2) : format;
  const size_t conversion = text.find("%s");
  if (conversion != std::string::npos) text.replace(conversion, 2, argument);
  m.writes.push_back(text.substr(0, 255));
  if (text.size() >= 256) {
    m.writes.emplace_back("[Message truncated]\n");
    m.result = -1;
  } else {
    m.result = static_cast<int>(text.size());
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::unique_ptr<fake::firmware> fw;
  static unsigned runs;
  if (runs++ % RUNS_PER_FIRMWARE == 0) {
    fw.reset();
    fw = std::make_unique<fake::firmware>(16ull << 20);
  }
  if (size < 3) return 0;
  const int32_t threshold = THRESHOLDS[data[0] % (sizeof THRESHOLDS / sizeof THRESHOLDS[0])];
  const auto insert = static_cast<unsigned>(data[1] | (data[2] << 8));
  const std::string rest(reinterpret_cast<const char *>(data + 3), size - 3);
  const size_t format_end = rest.find('\0');
  std::string format = rest.substr(0, format_end < MAX_FORMAT_BYTES ? format_end : MAX_FORMAT_BYTES);
  const std::string argument = format_end == std::string::npos ? "" : rest.substr(format_end + 1).c_str();
  for (char &c : format) {
    if (c == '%') c = '+';
  }
  if ((insert & 0x8000) != 0) format.insert((insert & 0x7fff) % (format.size() + 1), "%s");

  fw->clear_console();
  severity_threshold = threshold;
  const int result = log_printf(format.c_str(), argument.c_str());
  severity_threshold = SEVERITY_THRESHOLD_DEFAULT;

  const model_result expected = model(format, argument, threshold);
  FUZZ_CHECK(result == expected.result);
  std::u16string expected_units;
  for (const std::string &write : expected.writes) expected_units += utf8_reference::units(write);
  const std::vector<std::u16string> &chunks = fw->output_chunks();
  std::u16string units;
  for (const std::u16string &chunk : chunks) units += chunk;
  FUZZ_CHECK(units == expected_units);
  if (!expected.writes.empty() && expected.writes.front() == "EFI stub: ") FUZZ_CHECK(chunks.front() == PREFIX_UNITS);
  if (expected.result == -1) FUZZ_CHECK(chunks.back() == NOTICE_UNITS);
  return 0;
}
