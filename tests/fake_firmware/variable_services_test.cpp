// The fake firmware's variable store.
#include <gtest/gtest.h>

#include "tests/fake_firmware/fake_firmware_test_helpers.h"

namespace {

using namespace fake_test;

// room is the data size passed in; size_after is what the call must leave in it.
struct get_variable_case {
  const char *name;
  const char16_t *variable;
  UINTN room;
  EFI_STATUS status;
  UINTN size_after;
};

class GetVariableSizing : public testing::TestWithParam<get_variable_case> {};

// The record is 5 bytes with attributes 0x7 and the buffer is 16 bytes of 0xee: on success byte 4
// is the last one copied and byte 5 keeps the sentinel; otherwise byte 0 does.
TEST_P(GetVariableSizing, ReportsSizeOrCopies) {
  const get_variable_case &c = GetParam();
  fake::firmware fw(BACKED);
  fw.set_variable(u"Seed", EFI_GLOBAL_VARIABLE, 0x7, {1, 2, 3, 4, 5});
  std::vector<uint8_t> data(16, 0xee);
  UINTN size = c.room;
  UINT32 attributes = 0;
  EXPECT_EQ(rt(fw)->GetVariable(c.variable, &EFI_GLOBAL_VARIABLE, &attributes, &size, data.data()), c.status);
  EXPECT_EQ(size, c.size_after);
  // The attributes come back with the data and with the size needed.
  EXPECT_EQ(attributes, c.status == EFI_NOT_FOUND ? 0u : 0x7u);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(data[4], 5);
    EXPECT_EQ(data[5], 0xee);
  } else {
    EXPECT_EQ(data[0], 0xee);
  }
}

// Each case's name becomes its test name; rooms of 16 and 5 copy, 4 and 0 report size 5, while
// "Seeds" and the empty name match no record and leave size at 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetVariableSizing,
    testing::Values(get_variable_case{"RoomToSpare_Copied", u"Seed", 16, EFI_SUCCESS, 5},
                    get_variable_case{"ExactRoom_Copied", u"Seed", 5, EFI_SUCCESS, 5},
                    get_variable_case{"OneByteShort_TooSmallWithSize", u"Seed", 4, EFI_BUFFER_TOO_SMALL, 5},
                    get_variable_case{"SizeProbe_TooSmallWithSize", u"Seed", 0, EFI_BUFFER_TOO_SMALL, 5},
                    get_variable_case{"OtherName_NotFoundSizeKept", u"Seeds", 16, EFI_NOT_FOUND, 16},
                    get_variable_case{"EmptyName_NotFound", u"", 16, EFI_NOT_FOUND, 16}),
    [](const auto &info) { return std::string(info.param.name); });

// Writing with attributes 0 and size 0 deletes; a second identical delete finds nothing and
// returns EFI_NOT_FOUND.
TEST(Variables, SeededLikeQemu_DeleteWithZeroSize) {
  fake::firmware fw(BACKED);
  EXPECT_EQ(fw.variable(u"SecureBoot", EFI_GLOBAL_VARIABLE), std::vector<uint8_t>{0});
  EXPECT_EQ(fw.variable(u"SetupMode", EFI_GLOBAL_VARIABLE), std::vector<uint8_t>{1});
  const uint8_t byte = 9;
  EXPECT_EQ(rt(fw)->SetVariable(u"Mine", &EFI_GLOBAL_VARIABLE, 0x7, 1, &byte), EFI_SUCCESS);
  EXPECT_EQ(fw.variable(u"Mine", EFI_GLOBAL_VARIABLE), std::vector<uint8_t>{9});
  EXPECT_EQ(rt(fw)->SetVariable(u"Mine", &EFI_GLOBAL_VARIABLE, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(fw.variable(u"Mine", EFI_GLOBAL_VARIABLE).has_value());
  EXPECT_EQ(rt(fw)->SetVariable(u"Mine", &EFI_GLOBAL_VARIABLE, 0, 0, nullptr), EFI_NOT_FOUND);
}

// The first probe turns size 0 into 2, and every later call starts from that 2.
TEST(Variables, AttributesOptional_DataNeededOnlyWhenItFits) {
  fake::firmware fw(BACKED);
  fw.set_variable(u"Seed", EFI_GLOBAL_VARIABLE, 0x7, {1, 2});
  EXPECT_EQ(fw.variable_attributes(u"Seed", EFI_GLOBAL_VARIABLE), 0x7u);
  UINTN size = 0;
  EXPECT_EQ(rt(fw)->GetVariable(u"Seed", &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2u);
  // The record now fits, so null data is refused instead of reporting the size again.
  EXPECT_EQ(rt(fw)->GetVariable(u"Seed", &EFI_GLOBAL_VARIABLE, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  uint8_t data[2] = {};
  EXPECT_EQ(rt(fw)->GetVariable(u"Seed", &EFI_GLOBAL_VARIABLE, nullptr, &size, data), EFI_SUCCESS);
  EXPECT_EQ(data[1], 2);
  // A null size, name or GUID is each refused on its own.
  EXPECT_EQ(rt(fw)->GetVariable(u"Seed", &EFI_GLOBAL_VARIABLE, nullptr, nullptr, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt(fw)->GetVariable(nullptr, &EFI_GLOBAL_VARIABLE, nullptr, &size, data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt(fw)->GetVariable(u"Seed", nullptr, nullptr, &size, data), EFI_INVALID_PARAMETER);
}

TEST(Variables, SetKeepsAttributes_ChangingThemRefused) {
  fake::firmware fw(BACKED);
  const uint8_t byte = 9;
  EXPECT_EQ(rt(fw)->SetVariable(u"Mine", &EFI_GLOBAL_VARIABLE, 0x3, 1, &byte), EFI_SUCCESS);
  EXPECT_EQ(fw.variable_attributes(u"Mine", EFI_GLOBAL_VARIABLE), 0x3u);
  // 0x7 differs from the stored 0x3 and is refused, while an append with 0x3 | 0x40 adds a byte
  // and keeps 0x3.
  EXPECT_EQ(rt(fw)->SetVariable(u"Mine", &EFI_GLOBAL_VARIABLE, 0x7, 1, &byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt(fw)->SetVariable(u"Mine", &EFI_GLOBAL_VARIABLE, 0x3 | 0x40, 1, &byte), EFI_SUCCESS);
  EXPECT_EQ(fw.variable(u"Mine", EFI_GLOBAL_VARIABLE), (std::vector<uint8_t>{9, 9}));
  EXPECT_EQ(fw.variable_attributes(u"Mine", EFI_GLOBAL_VARIABLE), 0x3u);
  // Runtime access needs boot-service access too.
  EXPECT_EQ(rt(fw)->SetVariable(u"Odd", &EFI_GLOBAL_VARIABLE, 0x4, 1, &byte), EFI_INVALID_PARAMETER);
  // The refused write stored nothing.
  EXPECT_FALSE(fw.variable_attributes(u"Odd", EFI_GLOBAL_VARIABLE).has_value());
}

// BootOnly (0x3) lacks runtime access and becomes hidden after exit; Runtime (0x7) stays visible.
TEST(Variables, AfterExitBootServices_OnlyRuntimeAccessVariablesVisible) {
  fake::firmware fw(BACKED);
  fw.set_variable(u"BootOnly", EFI_GLOBAL_VARIABLE, 0x3, {1});
  fw.set_variable(u"Runtime", EFI_GLOBAL_VARIABLE, 0x7, {2});
  // ExitBootServices is given the firmware's current map key so it succeeds.
  ASSERT_EQ(bs(fw)->ExitBootServices(fw.image_handle(), fw.map_key()), EFI_SUCCESS);
  uint8_t data = 0;
  UINTN size = 1;
  UINT32 attributes = 0;
  EXPECT_EQ(rt(fw)->GetVariable(u"BootOnly", &EFI_GLOBAL_VARIABLE, &attributes, &size, &data), EFI_NOT_FOUND);
  EXPECT_EQ(data, 0);
  EXPECT_EQ(attributes, 0u);
  EXPECT_EQ(rt(fw)->GetVariable(u"Runtime", &EFI_GLOBAL_VARIABLE, &attributes, &size, &data), EFI_SUCCESS);
  EXPECT_EQ(data, 2);
  EXPECT_EQ(attributes, 0x7u);
  // What cannot be seen cannot be deleted either, nor written without
  // runtime access.
  EXPECT_EQ(rt(fw)->SetVariable(u"BootOnly", &EFI_GLOBAL_VARIABLE, 0, 0, nullptr), EFI_NOT_FOUND);
  // The hidden record is untouched; only the image's view of it is gone.
  EXPECT_TRUE(fw.variable(u"BootOnly", EFI_GLOBAL_VARIABLE).has_value());
  // After exit a write without runtime access is refused even for a new name.
  EXPECT_EQ(rt(fw)->SetVariable(u"New", &EFI_GLOBAL_VARIABLE, 0x3, 1, &data), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt(fw)->SetVariable(u"Runtime", &EFI_GLOBAL_VARIABLE, 0x7, 1, &data), EFI_SUCCESS);
  // These runtime calls after exit count as no rule breaking.
  EXPECT_TRUE(fw.violations().empty());
}

}  // namespace
