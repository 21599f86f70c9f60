/*
 * Tests efi_measure_into_pcr against fake firmware that can offer a TCG2 protocol, a CC
 * measurement protocol, both or neither. Each test builds its fakes on a fake::firmware, calls the
 * function once and checks the tagged event bytes given to HashLogExtendEvent, the register index,
 * the data range, pool allocations and console output. The order of choice is fixed: TCG2 is
 * looked up first and used alone when found, CC only when that lookup fails, and EFI_UNSUPPORTED
 * comes back silently when neither exists. Failures, warning statuses included, are returned
 * unchanged with one warning line and no pool left held.
 */
#include "bootfiles/measure.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "console/log.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_tcg.h"

namespace service = fake::service;

namespace {

// Appends the value in little-endian order, lowest byte first: 0x01020304 becomes 04 03 02 01.
void put_u32(std::vector<uint8_t> &out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The event as the firmware must receive it, written out field by field.
std::vector<uint8_t> expected_event(uint32_t register_index, uint32_t tag, const std::string &description) {
  // The description is logged with its NUL, so "Karvo initrd" (12 characters) gives 13 data bytes.
  const uint32_t data_size = static_cast<uint32_t>(description.size() + 1);
  std::vector<uint8_t> event;
  // Size counts the whole event: 18 bytes for Size, HeaderSize, HeaderVersion, index and event
  // type, 8 for tag and data size, then the data; 26 + 13 = 39 for the initrd event.
  put_u32(event, 26 + data_size);  // Size
  // 14 covers HeaderSize, HeaderVersion, index and event type, the fields between Size and the
  // tagged data.
  put_u32(event, 14);              // HeaderSize
  // HeaderVersion is a 16-bit field, written as its two little-endian bytes.
  event.push_back(1);              // HeaderVersion
  event.push_back(0);
  put_u32(event, register_index);  // PCRIndex / MrIndex
  put_u32(event, 6);               // EV_EVENT_TAG
  put_u32(event, tag);             // taggedEventID
  put_u32(event, data_size);       // taggedEventDataSize
  event.insert(event.end(), description.begin(), description.end());
  event.push_back(0);
  return event;
}

// Nine arbitrary bytes whose own address is passed as the physical address, so the tests can check
// that address and length arrive unchanged.
const uint8_t DATA[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
EFI_PHYSICAL_ADDRESS data_address() { return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(DATA); }

TEST(MeasuredEventCatalogTest, RowsHoldPcr9TagsAndDescriptions) {
  EXPECT_EQ(measured_event_catalog[MEASURED_EVENT_INITRD].pcr_number, 9u);
  EXPECT_EQ(measured_event_catalog[MEASURED_EVENT_INITRD].tag_id, 0x8F3B22ECu);
  EXPECT_EQ(measured_event_catalog[MEASURED_EVENT_INITRD].description_length, 13u);
  EXPECT_STREQ(measured_event_catalog[MEASURED_EVENT_INITRD].description, "Karvo initrd");
  EXPECT_EQ(measured_event_catalog[MEASURED_EVENT_LOAD_OPTIONS].pcr_number, 9u);
  EXPECT_EQ(measured_event_catalog[MEASURED_EVENT_LOAD_OPTIONS].tag_id, 0x8F3B22EDu);
  EXPECT_EQ(measured_event_catalog[MEASURED_EVENT_LOAD_OPTIONS].description_length, 26u);
  EXPECT_STREQ(measured_event_catalog[MEASURED_EVENT_LOAD_OPTIONS].description, "LOADED_IMAGE::LoadOptions");
  // The bytes behind the NUL are zero.
  for (const measured_event_entry &entry : measured_event_catalog) {
    // description_length includes the NUL (13 for the 12 characters of "Karvo initrd"), so the
    // check starts right after the terminator and runs to the end of the fixed-size field.
    for (uint32_t i = entry.description_length; i < MEASURED_EVENT_DESCRIPTION_BYTES; ++i) {
      EXPECT_EQ(entry.description[i], '\0');
    }
  }
}

struct event_case {
  measured_event_kind kind;
  uint32_t tag;
  const char *description;
  size_t event_bytes;
};

// 39 = 26 + 13 and 52 = 26 + 26, the second description having 25 characters.
constexpr event_case EVENT_CASES[] = {
    {MEASURED_EVENT_INITRD, 0x8F3B22EC, "Karvo initrd", 39},
    {MEASURED_EVENT_LOAD_OPTIONS, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions", 52},
};

// Each parameterised test gets a fresh fake firmware; the protocol fakes are built on it inside
// the test so only the wanted protocols are present.
class MeasureEventTest : public testing::TestWithParam<event_case> {
 protected:
  fake::firmware fw;
};

TEST_P(MeasureEventTest, Tcg2Only_LogsTaggedEventForPcr9ByteForByte) {
  const event_case &c = GetParam();
  fake::tcg2_protocol tcg2(fw);
  std::vector<fake::pool_block> allocated;
  // Records the block the fake lists last when AllocatePool is called, so the event buffer's size
  // and memory type can be checked after it has been freed.
  fw.on_call(service::AllocatePool, [&](uint64_t) { allocated.push_back(fw.pool_blocks().back()); });

  EXPECT_EQ(efi_measure_into_pcr(data_address(), sizeof(DATA), c.kind), EFI_SUCCESS);

  ASSERT_EQ(tcg2.measurements.size(), 1u);
  const fake::measurement &m = tcg2.measurements[0];
  EXPECT_EQ(m.event, expected_event(9, c.tag, c.description));
  EXPECT_EQ(m.event.size(), c.event_bytes);
  EXPECT_EQ(m.flags, 0u);
  EXPECT_EQ(m.data_address, data_address());
  EXPECT_EQ(m.data_length, sizeof(DATA));
  // Exactly one allocation: the event buffer, sized to the event and taken as EfiLoaderData.
  ASSERT_EQ(allocated.size(), 1u);
  EXPECT_EQ(allocated[0].size, c.event_bytes);
  EXPECT_EQ(allocated[0].type, EfiLoaderData);
  // The event buffer is released before the function returns.
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
  EXPECT_EQ(fw.console_text(), "");
}

TEST_P(MeasureEventTest, CcOnly_LogsEventWithMappedRegisterIndex) {
  const event_case &c = GetParam();
  fake::cc_measurement_protocol cc(fw);
  // Mapping PCR 9 to register 7 shows that the event carries the mapped index, not the PCR number.
  cc.mr_index_of_pcr[9] = 7;

  EXPECT_EQ(efi_measure_into_pcr(data_address(), sizeof(DATA), c.kind), EFI_SUCCESS);

  // MapPcrToMrIndex is asked exactly once, for PCR 9.
  EXPECT_EQ(cc.mapped_pcrs, std::vector<uint32_t>{9});
  ASSERT_EQ(cc.measurements.size(), 1u);
  EXPECT_EQ(cc.measurements[0].event, expected_event(7, c.tag, c.description));
  EXPECT_EQ(cc.measurements[0].data_address, data_address());
  EXPECT_EQ(cc.measurements[0].data_length, sizeof(DATA));
  EXPECT_EQ(cc.measurements[0].flags, 0u);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MeasureEventTest, testing::ValuesIn(EVENT_CASES));

// With the fake's default mapping PCR 9 lands on register 3.
TEST(MeasureTest, CcWithDefaultTdxMapping_UsesRegister3ForPcr9) {
  fake::firmware fw;
  fake::cc_measurement_protocol cc(fw);
  EXPECT_EQ(efi_measure_into_pcr(data_address(), 1, MEASURED_EVENT_INITRD), EFI_SUCCESS);
  ASSERT_EQ(cc.measurements.size(), 1u);
  // Byte 10 is the low byte of the index field: Size and HeaderSize take bytes 0 to 7,
  // HeaderVersion bytes 8 and 9.
  EXPECT_EQ(cc.measurements[0].event[10], 3);
}

TEST(MeasureTest, DataRangeReachesFirmwareUnchangedAndIsNotCopiedIntoEvent) {
  fake::firmware fw;
  fake::tcg2_protocol tcg2(fw);
  // With a 1 MiB range the event stays at 39 bytes, so the data is passed by address and length,
  // not embedded in the event.
  std::vector<uint8_t> big(1 << 20, 0xee);
  const auto address = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(big.data());
  EXPECT_EQ(efi_measure_into_pcr(address, big.size(), MEASURED_EVENT_INITRD), EFI_SUCCESS);
  ASSERT_EQ(tcg2.measurements.size(), 1u);
  EXPECT_EQ(tcg2.measurements[0].data_address, address);
  EXPECT_EQ(tcg2.measurements[0].data_length, big.size());
  EXPECT_EQ(tcg2.measurements[0].event.size(), 39u);
}

TEST(MeasureTest, BothProtocols_UsesTcg2AndNeverLooksUpCc) {
  fake::firmware fw;
  fake::tcg2_protocol tcg2(fw);
  fake::cc_measurement_protocol cc(fw);
  EXPECT_EQ(efi_measure_into_pcr(data_address(), 4, MEASURED_EVENT_LOAD_OPTIONS), EFI_SUCCESS);
  EXPECT_EQ(tcg2.measurements.size(), 1u);
  EXPECT_TRUE(cc.measurements.empty());
  EXPECT_TRUE(cc.mapped_pcrs.empty());
  // One LocateProtocol call: the TCG2 lookup succeeds, so the CC protocol is never looked up.
  EXPECT_EQ(fw.call_count(service::LocateProtocol), 1u);
}

TEST(MeasureTest, BothProtocolsAndTcg2Fails_DoesNotFallBackToCc) {
  fake::firmware fw;
  fake::tcg2_protocol tcg2(fw);
  fake::cc_measurement_protocol cc(fw);
  // Fails the first HashLogExtendEvent call; a TCG2 failure is returned as is, with no second
  // attempt through CC.
  fw.fail_call(service::HashLogExtendEvent, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(efi_measure_into_pcr(data_address(), 4, MEASURED_EVENT_LOAD_OPTIONS), EFI_DEVICE_ERROR);
  EXPECT_TRUE(cc.measurements.empty());
  EXPECT_TRUE(cc.mapped_pcrs.empty());
  EXPECT_EQ(fw.call_count(service::LocateProtocol), 1u);
  EXPECT_EQ(fw.call_count(service::HashLogExtendEvent), 1u);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

TEST(MeasureTest, LocateProtocolFailsForTcg2_FallsBackToCc) {
  fake::firmware fw;
  fake::tcg2_protocol tcg2(fw);
  fake::cc_measurement_protocol cc(fw);
  // Failing the first LocateProtocol makes the TCG2 lookup fail although its fake exists, which is
  // enough to switch to CC.
  fw.fail_call(service::LocateProtocol, 1, EFI_NOT_FOUND);
  EXPECT_EQ(efi_measure_into_pcr(data_address(), 4, MEASURED_EVENT_INITRD), EFI_SUCCESS);
  EXPECT_TRUE(tcg2.measurements.empty());
  EXPECT_EQ(cc.measurements.size(), 1u);
}

TEST(MeasureTest, NeitherProtocol_ReturnsUnsupportedSilentlyWithoutAllocating) {
  fake::firmware fw;
  EXPECT_EQ(efi_measure_into_pcr(data_address(), 4, MEASURED_EVENT_LOAD_OPTIONS), EFI_UNSUPPORTED);
  // Both lookups are tried; with neither found nothing is allocated or printed.
  EXPECT_EQ(fw.call_count(service::LocateProtocol), 2u);
  EXPECT_EQ(fw.call_count(service::AllocatePool), 0u);
  EXPECT_EQ(fw.console_text(), "");
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

// cc_without_pcr9 offers the CC protocol with no mapping entry for PCR 9.
enum class protocols { tcg2, cc, cc_without_pcr9 };

struct failure_case {
  const char *name;
  protocols offered;
  const char *failing_service;  // nullptr: the fake fails on its own
  EFI_STATUS status;
  measured_event_kind kind;
  bool pool_requested;  // AllocatePool is reached
};

// Mapping failures stop before any allocation, hence pool_requested is false for the
// MapPcrToMrIndex cases and the unmapped PCR.
const failure_case FAILURE_CASES[] = {
    {"Tcg2AllocatePool", protocols::tcg2, service::AllocatePool, EFI_OUT_OF_RESOURCES, MEASURED_EVENT_LOAD_OPTIONS,
     true},
    {"Tcg2HashLogExtendEvent", protocols::tcg2, service::HashLogExtendEvent, EFI_DEVICE_ERROR, MEASURED_EVENT_INITRD,
     true},
    {"CcMapPcrToMrIndex", protocols::cc, service::MapPcrToMrIndex, EFI_DEVICE_ERROR, MEASURED_EVENT_INITRD, false},
    {"CcUnmappedPcr", protocols::cc_without_pcr9, nullptr, EFI_INVALID_PARAMETER, MEASURED_EVENT_LOAD_OPTIONS, false},
    {"CcAllocatePool", protocols::cc, service::AllocatePool, EFI_OUT_OF_RESOURCES, MEASURED_EVENT_INITRD, true},
    {"CcHashLogExtendEvent", protocols::cc, service::HashLogExtendEvent, EFI_SECURITY_VIOLATION,
     MEASURED_EVENT_LOAD_OPTIONS, true},
    // A warning is not the firmware's acceptance: reported like an error.
    {"Tcg2HashLogExtendEventWarning", protocols::tcg2, service::HashLogExtendEvent, EFI_WARN_STALE_DATA,
     MEASURED_EVENT_INITRD, true},
    {"CcMapPcrToMrIndexWarning", protocols::cc, service::MapPcrToMrIndex, EFI_WARN_BUFFER_TOO_SMALL,
     MEASURED_EVENT_LOAD_OPTIONS, false},
    {"CcHashLogExtendEventWarning", protocols::cc, service::HashLogExtendEvent, EFI_WARN_WRITE_FAILURE,
     MEASURED_EVENT_INITRD, true},
};

class MeasureFailureTest : public testing::TestWithParam<failure_case> {};

TEST_P(MeasureFailureTest, WarnsReturnsStatusAndHoldsNothing) {
  const failure_case &c = GetParam();
  fake::firmware fw;
  std::optional<fake::tcg2_protocol> tcg2;
  std::optional<fake::cc_measurement_protocol> cc;
  if (c.offered == protocols::tcg2) {
    tcg2.emplace(fw);
  } else {
    cc.emplace(fw);
    // Without an entry for PCR 9 the fake fails MapPcrToMrIndex by itself, with the
    // EFI_INVALID_PARAMETER the table expects.
    if (c.offered == protocols::cc_without_pcr9) cc->mr_index_of_pcr.erase(9);
  }
  // Fails the first call of the named service with the case's status, which is also the status the
  // function must return.
  if (c.failing_service != nullptr) fw.fail_call(c.failing_service, 1, c.status);

  EXPECT_EQ(efi_measure_into_pcr(data_address(), 4, c.kind), c.status);

  char expected[128];
  // The expected line prints the event kind in decimal and the status in hex, the same text for
  // errors and warnings.
  std::snprintf(expected, sizeof(expected), "EFI stub: WARNING: Failed to measure data for event %d: 0x%lx\r\n",
                static_cast<int>(c.kind), static_cast<unsigned long>(c.status));
  EXPECT_EQ(fw.console_text(), expected);
  EXPECT_EQ(fw.call_count(service::AllocatePool), c.pool_requested ? 1u : 0u);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
  if (tcg2) EXPECT_TRUE(tcg2->measurements.empty());
  if (cc) EXPECT_TRUE(cc->measurements.empty());
}

INSTANTIATE_TEST_SUITE_P(Failures, MeasureFailureTest, testing::ValuesIn(FAILURE_CASES),
                         [](const testing::TestParamInfo<failure_case> &info) { return info.param.name; });

TEST(MeasureTest, WarningHiddenWhenQuiet_StatusStillReturned) {
  fake::firmware fw;
  fake::tcg2_protocol tcg2(fw);
  fw.fail_call(service::HashLogExtendEvent, 1, EFI_DEVICE_ERROR);
  // With the quiet threshold the warning is suppressed, yet the failure status is still returned.
  severity_threshold = SEVERITY_THRESHOLD_QUIET;
  EXPECT_EQ(efi_measure_into_pcr(data_address(), 4, MEASURED_EVENT_INITRD), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.console_text(), "");
}

}  // namespace
