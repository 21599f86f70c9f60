// The fake firmware's console.
#include <gtest/gtest.h>

#include "tests/fake_firmware/fake_firmware_test_helpers.h"

namespace {

using namespace fake_test;

// Checks that each OutputString call is kept as its own raw UTF-16 chunk, that the console text
// joins the chunks as UTF-8, and that removing console input leaves ConIn null.
TEST(Console, ChunksRecordedAsWritten_TextConvertedToUtf8) {
  fake::firmware fw(BACKED);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = fw.system_table()->ConOut;
  const char16_t first[] = {u'a', 0x00e9, u'\r', u'\n', 0};
  // 0xd83d and 0xde00 form a surrogate pair, while 0xdc00 is a low surrogate with no high half, so
  // this chunk shows how conversion handles a well-formed pair and a lone surrogate.
  const char16_t second[] = {0xd83d, 0xde00, 0xdc00, u'z', 0};
  ASSERT_EQ(out->OutputString(out, first), EFI_SUCCESS);
  ASSERT_EQ(out->OutputString(out, second), EFI_SUCCESS);
  ASSERT_EQ(fw.output_chunks().size(), 2u);
  // The chunk is stored exactly as written, before any conversion.
  EXPECT_EQ(fw.output_chunks()[0], std::u16string(first));
  EXPECT_EQ(fw.console_text(), "a\xc3\xa9\r\n\xf0\x9f\x98\x80\xef\xbf\xbdz");
  fw.remove_console_input();
  EXPECT_EQ(fw.system_table()->ConIn, nullptr);
}

}  // namespace
