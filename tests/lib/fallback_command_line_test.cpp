#include "lib/fallback_command_line.h"

#include <string_view>

namespace {

// The text is fixed when the image is built; its UTF-16 form is the same text
// unit for unit, with the same terminating NUL.
static_assert(std::string_view(FALLBACK_COMMAND_LINE) == "console=ttyAMA0");
static_assert(FALLBACK_COMMAND_LINE_UNITS == 15);
static_assert(std::u16string_view(FALLBACK_COMMAND_LINE_UTF16.units) == u"console=ttyAMA0");
static_assert(sizeof(FALLBACK_COMMAND_LINE_UTF16) == (FALLBACK_COMMAND_LINE_UNITS + 1) * sizeof(char16_t));
static_assert(FALLBACK_COMMAND_LINE_UTF16.units[FALLBACK_COMMAND_LINE_UNITS] == 0);

}  // namespace
