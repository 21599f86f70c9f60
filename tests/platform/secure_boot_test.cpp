/*
 * Tests efi_query_secure_boot_state and the efi_read_variable pass-through against the fake
 * firmware's variable store and call log. The query reads SecureBoot, SetupMode and MokSBStateRT
 * one byte each. It stops after SecureBoot when that is absent, unreadable or not one byte, and
 * after SetupMode when SecureBoot is 0 or SetupMode is exactly 1. A volatile MokSBStateRT of 1
 * turns the result off. The result goes into secure_boot_state_cache: a second query is answered
 * from it, and a new fake firmware starts it over as not yet read.
 */
#include "platform/secure_boot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "console/log.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace service = fake::service;

namespace {

const std::u16string SECURE_BOOT = u"SecureBoot";
const std::u16string SETUP_MODE = u"SetupMode";
const std::u16string MOK_SB_STATE = u"MokSBStateRT";

const std::string UNDETERMINED_MESSAGE = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";
const std::string ENABLED_MESSAGE = "EFI stub: UEFI Secure Boot is enabled.\r\n";

// VOLATILE_ACCESS lacks the non-volatile bit, and the MokSBStateRT decision depends on that bit
// alone.
constexpr uint32_t VOLATILE_ACCESS = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t NON_VOLATILE_ACCESS = EFI_VARIABLE_NON_VOLATILE | VOLATILE_ACCESS;

// One GetVariable call as the code made it.
// Names of the variables read, in call order, from the fake's call log.
std::vector<std::u16string> names_read(const fake::firmware &fw) {
  // Only the names are kept, so the decision table can compare the read order.
  std::vector<std::u16string> names;
  for (const auto &call : fw.calls_of(service::GetVariable)) names.push_back(call.name);
  return names;
}

// A variable as the test puts it in the store: absent when data is empty.
struct stored_variable {
  uint32_t attributes;
  std::vector<uint8_t> data;
};
// Empty data keeps the variable out of the store; the attributes are then unused.
const stored_variable ABSENT = {0, {}};

struct decision_case {
  const char *label;
  stored_variable secure_boot;
  stored_variable setup_mode;
  stored_variable mok_sb_state;
  // Status injected into the ordinal-th GetVariable call (0: none).
  uint64_t failing_read;
  EFI_STATUS failure;
  secure_boot_state expected;
  // The expected variable names, in read order; it also shows where the query stopped.
  std::vector<std::u16string> reads;
  std::string console;
};

const std::vector<std::u16string> SECURE_BOOT_ONLY = {SECURE_BOOT};
const std::vector<std::u16string> SECURE_BOOT_AND_SETUP = {SECURE_BOOT, SETUP_MODE};
const std::vector<std::u16string> ALL_THREE = {SECURE_BOOT, SETUP_MODE, MOK_SB_STATE};

// Both are single non-volatile bytes; ZERO is the usual SetupMode for an enabled result.
const stored_variable ONE = {NON_VOLATILE_ACCESS, {1}};
const stored_variable ZERO = {NON_VOLATILE_ACCESS, {0}};

// Examples: failing_read 2 makes SetupMode unreadable, which counts as not in setup mode, so the
// result is on. Failing_read 3 makes MokSBStateRT unreadable, and that also leaves the result on.
const decision_case DECISION_TABLE[] = {
    {"SecureBootAbsent", ABSENT, ZERO, ABSENT, 0, 0, SECURE_BOOT_OFF, SECURE_BOOT_ONLY, ""},
    {"SecureBootDeviceError", ONE, ZERO, ABSENT, 1, EFI_DEVICE_ERROR, SECURE_BOOT_UNDETERMINED, SECURE_BOOT_ONLY,
     UNDETERMINED_MESSAGE},
    {"SecureBootTwoBytes", {NON_VOLATILE_ACCESS, {1, 0}}, ZERO, ABSENT, 0, 0, SECURE_BOOT_UNDETERMINED,
     SECURE_BOOT_ONLY, UNDETERMINED_MESSAGE},
    {"SecureBootZeroSetupModeZero", ZERO, ZERO, ABSENT, 0, 0, SECURE_BOOT_OFF, SECURE_BOOT_AND_SETUP, ""},
    {"SecureBootZeroSetupModeOne", ZERO, ONE, ABSENT, 0, 0, SECURE_BOOT_OFF, SECURE_BOOT_AND_SETUP, ""},
    {"SecureBootOneSetupModeOne", ONE, ONE, {VOLATILE_ACCESS, {0}}, 0, 0, SECURE_BOOT_OFF, SECURE_BOOT_AND_SETUP,
     ""},
    {"SecureBootOneNoMok", ONE, ZERO, ABSENT, 0, 0, SECURE_BOOT_ON, ALL_THREE, ENABLED_MESSAGE},
    {"SecureBootTwoCountsAsEnabled", {NON_VOLATILE_ACCESS, {2}}, ZERO, ABSENT, 0, 0, SECURE_BOOT_ON, ALL_THREE,
     ENABLED_MESSAGE},
    {"SetupModeTwoIsNotSetupMode", ONE, {NON_VOLATILE_ACCESS, {2}}, ABSENT, 0, 0, SECURE_BOOT_ON, ALL_THREE,
     ENABLED_MESSAGE},
    {"SetupModeAbsentNoMok", ONE, ABSENT, ABSENT, 0, 0, SECURE_BOOT_ON, ALL_THREE, ENABLED_MESSAGE},
    {"SetupModeAbsentMokVolatileOne", ONE, ABSENT, {VOLATILE_ACCESS, {1}}, 0, 0, SECURE_BOOT_OFF, ALL_THREE, ""},
    {"SetupModeUnreadable", ONE, ONE, ABSENT, 2, EFI_DEVICE_ERROR, SECURE_BOOT_ON, ALL_THREE, ENABLED_MESSAGE},
    // Too long to read: the byte stays 0, whatever the variable begins with.
    {"SetupModeTwoBytesStartingWithOne", ONE, {NON_VOLATILE_ACCESS, {1, 0}}, ABSENT, 0, 0, SECURE_BOOT_ON, ALL_THREE,
     ENABLED_MESSAGE},
    {"MokVolatileOne", ONE, ZERO, {VOLATILE_ACCESS, {1}}, 0, 0, SECURE_BOOT_OFF, ALL_THREE, ""},
    {"MokNonVolatileOne", ONE, ZERO, {NON_VOLATILE_ACCESS, {1}}, 0, 0, SECURE_BOOT_ON, ALL_THREE, ENABLED_MESSAGE},
    {"MokVolatileZero", ONE, ZERO, {VOLATILE_ACCESS, {0}}, 0, 0, SECURE_BOOT_ON, ALL_THREE, ENABLED_MESSAGE},
    {"MokVolatileTwoBytes", ONE, ZERO, {VOLATILE_ACCESS, {1, 0}}, 0, 0, SECURE_BOOT_ON, ALL_THREE, ENABLED_MESSAGE},
    {"MokUnreadable", ONE, ZERO, {VOLATILE_ACCESS, {1}}, 3, EFI_DEVICE_ERROR, SECURE_BOOT_ON, ALL_THREE,
     ENABLED_MESSAGE},
};

void store(fake::firmware &fw, const std::u16string &name, const EFI_GUID &guid, const stored_variable &v) {
  fw.set_variable(name, guid, v.attributes, v.data);
}

// MokSBStateRT lives under its own vendor GUID, unlike the two global variables.
void store_all(fake::firmware &fw, const decision_case &c) {
  store(fw, SECURE_BOOT, EFI_GLOBAL_VARIABLE, c.secure_boot);
  store(fw, SETUP_MODE, EFI_GLOBAL_VARIABLE, c.setup_mode);
  store(fw, MOK_SB_STATE, MOK_STATE_VENDOR_GUID, c.mok_sb_state);
}

class SecureBootDecision : public testing::TestWithParam<decision_case> {};

TEST_P(SecureBootDecision, FirstQuery_StateReadsAndMessage) {
  const decision_case &c = GetParam();
  fake::firmware fw;
  // The debug threshold lets the enabled message reach the console; at the default threshold it is
  // hidden.
  severity_threshold = SEVERITY_THRESHOLD_DEBUG;
  store_all(fw, c);
  if (c.failing_read != 0) fw.fail_call(service::GetVariable, c.failing_read, c.failure);
  EXPECT_EQ(efi_query_secure_boot_state(), c.expected);
  EXPECT_EQ(names_read(fw), c.reads);
  EXPECT_EQ(fw.console_text(), c.console);
  // The first query stores its own result in the cache.
  EXPECT_EQ(secure_boot_state_cache, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, SecureBootDecision, testing::ValuesIn(DECISION_TABLE),
                         [](const testing::TestParamInfo<decision_case> &info) { return info.param.label; });

TEST(SecureBootQuery, EachReadAsksOneByte_AttributesOnlyForMokState) {
  fake::firmware fw;
  store(fw, SECURE_BOOT, EFI_GLOBAL_VARIABLE, ONE);
  store(fw, SETUP_MODE, EFI_GLOBAL_VARIABLE, ZERO);
  (void)efi_query_secure_boot_state();
  const std::vector<fake::call_record> reads = fw.calls_of(service::GetVariable);
  ASSERT_EQ(reads.size(), 3u);
  const EFI_GUID expected_vendor[] = {EFI_GLOBAL_VARIABLE, EFI_GLOBAL_VARIABLE, MOK_STATE_VENDOR_GUID};
  // Only the MokSBStateRT read passes an attributes pointer, because only its volatility matters.
  const bool expected_attributes[] = {false, false, true};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(reads[i].guid.has_value());
    EXPECT_TRUE(efi_guid_equal(*reads[i].guid, expected_vendor[i]));
    EXPECT_EQ(reads[i].attributes_requested, expected_attributes[i]);
    EXPECT_EQ(reads[i].size, 1u);
  }
}

// A firmware that reads variables but never writes their attributes back.
decltype(EFI_RUNTIME_SERVICES::GetVariable) real_get_variable = nullptr;
// Passes nullptr for the attributes, so they are never written back. real_get_variable must be set
// before this is installed.
EFI_STATUS EFIAPI get_variable_without_attributes(const CHAR16 *name, const EFI_GUID *guid, UINT32 *,
                                                  UINTN *data_size, VOID *data) {
  return real_get_variable(name, guid, nullptr, data_size, data);
}

// Without attributes the state variable cannot be shown to be volatile, so
// its 1 does not turn Secure Boot off.
TEST(SecureBootQuery, MokStateReadWithoutAttributes_CountsAsNonVolatile) {
  fake::firmware fw;
  severity_threshold = SEVERITY_THRESHOLD_DEBUG;
  store(fw, SECURE_BOOT, EFI_GLOBAL_VARIABLE, ONE);
  store(fw, SETUP_MODE, EFI_GLOBAL_VARIABLE, ZERO);
  store(fw, MOK_SB_STATE, MOK_STATE_VENDOR_GUID, {VOLATILE_ACCESS, {1}});
  real_get_variable = fw.system_table()->RuntimeServices->GetVariable;
  // Swaps the GetVariable pointer in this fake's runtime services for the rest of the test.
  fw.system_table()->RuntimeServices->GetVariable = get_variable_without_attributes;
  EXPECT_EQ(efi_query_secure_boot_state(), SECURE_BOOT_ON);
  EXPECT_EQ(names_read(fw), ALL_THREE);
  EXPECT_EQ(fw.console_text(), ENABLED_MESSAGE);
}

TEST(SecureBootQuery, QemuEmptyVariableStore_Off) {
  fake::firmware fw;  // SecureBoot 0, SetupMode 1, as the firmware's empty store has them
  // Nothing is printed, since an off result has no message.
  EXPECT_EQ(efi_query_secure_boot_state(), SECURE_BOOT_OFF);
  EXPECT_EQ(fw.console_text(), "");
}

TEST(SecureBootQuery, InformationMessageHiddenAtDefaultThreshold) {
  fake::firmware fw;
  store(fw, SECURE_BOOT, EFI_GLOBAL_VARIABLE, ONE);
  store(fw, SETUP_MODE, EFI_GLOBAL_VARIABLE, ZERO);
  EXPECT_EQ(efi_query_secure_boot_state(), SECURE_BOOT_ON);
  EXPECT_EQ(fw.console_text(), "");
}

// ---- The cache ---------------------------------------------------------------

struct cache_case {
  const char *label;
  stored_variable secure_boot;
  secure_boot_state expected;
};

const cache_case CACHE_TABLE[] = {
    {"Undetermined", {NON_VOLATILE_ACCESS, {1, 0}}, SECURE_BOOT_UNDETERMINED},
    {"Off", ABSENT, SECURE_BOOT_OFF},
    {"On", ONE, SECURE_BOOT_ON},
};

class SecureBootCache : public testing::TestWithParam<cache_case> {};

TEST_P(SecureBootCache, SecondQuery_SameValueNoReadNoMessage) {
  const cache_case &c = GetParam();
  fake::firmware fw;
  severity_threshold = SEVERITY_THRESHOLD_DEBUG;
  store(fw, SECURE_BOOT, EFI_GLOBAL_VARIABLE, c.secure_boot);
  store(fw, SETUP_MODE, EFI_GLOBAL_VARIABLE, ZERO);
  ASSERT_EQ(efi_query_secure_boot_state(), c.expected);
  // The count after the first query, so any further read would show up as an increase.
  const uint64_t reads = fw.call_count(service::GetVariable);
  fw.clear_console();
  // A changed store is not looked at again.
  store(fw, SECURE_BOOT, EFI_GLOBAL_VARIABLE, ZERO);

  // Still the first answer, with no GetVariable call and no message, even though the store now
  // says 0.
  EXPECT_EQ(efi_query_secure_boot_state(), c.expected);
  EXPECT_EQ(fw.call_count(service::GetVariable), reads);
  EXPECT_EQ(fw.console_text(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, SecureBootCache, testing::ValuesIn(CACHE_TABLE),
                         [](const testing::TestParamInfo<cache_case> &info) { return info.param.label; });

TEST(SecureBootCache, NewFirmwareInstance_StartsUnread) {
  {
    fake::firmware fw;
    store(fw, SECURE_BOOT, EFI_GLOBAL_VARIABLE, ABSENT);
    ASSERT_EQ(efi_query_secure_boot_state(), SECURE_BOOT_OFF);
  }
  // Destroying the fake firmware resets the cache, so each test starts unread.
  EXPECT_EQ(secure_boot_state_cache, SECURE_BOOT_NOT_YET_READ);
}

// ---- efi_read_variable -------------------------------------------------------

TEST(ReadVariable, PassesArgumentsAndStatusThrough) {
  fake::firmware fw;
  fw.set_variable(MOK_SB_STATE, MOK_STATE_VENDOR_GUID, VOLATILE_ACCESS, {7, 8, 9});
  uint8_t data[4] = {};
  UINT32 attributes = 0;
  // A size of 1 is too small for the 3-byte variable, and the firmware writes back the size it
  // needs.
  UINT64 size = 1;
  EXPECT_EQ(efi_read_variable(MOK_SB_STATE.c_str(), &MOK_STATE_VENDOR_GUID, &attributes, &size, data),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);  // what the firmware left there: the size needed
  size = sizeof(data);
  EXPECT_EQ(efi_read_variable(MOK_SB_STATE.c_str(), &MOK_STATE_VENDOR_GUID, &attributes, &size, data), EFI_SUCCESS);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(attributes, VOLATILE_ACCESS);
  EXPECT_EQ(std::vector<uint8_t>(data, data + 3), (std::vector<uint8_t>{7, 8, 9}));
  // A null attributes pointer is accepted.
  EXPECT_EQ(efi_read_variable(u"Absent", &MOK_STATE_VENDOR_GUID, nullptr, &size, data), EFI_NOT_FOUND);
  // Ordinal 4: the three efi_read_variable calls above are GetVariable calls 1 to 3 of this fake,
  // so the next one fails.
  fw.fail_call(service::GetVariable, 4, EFI_DEVICE_ERROR);
  EXPECT_EQ(efi_read_variable(MOK_SB_STATE.c_str(), &MOK_STATE_VENDOR_GUID, nullptr, &size, data), EFI_DEVICE_ERROR);
}

}  // namespace
