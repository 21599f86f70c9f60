// The fake measurement protocols' GetEventLog and the log builder.
#include "tests/fake_firmware/fake_tcg.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/fake_firmware/event_log_builder.h"

namespace service = fake::service;

namespace {

// Sets a TCG 2.0 log marked truncated, then checks the address, offset, flag and bytes that
// GetEventLog hands back. It also checks that an unset format and a null location are both
// refused.
TEST(FakeTcg2EventLog, GivesTheSetLogByFormat_RefusesOthers) {
  fake::firmware fw;
  fake::tcg2_protocol tcg2(fw);
  const fake::built_log log = fake::log_of({fake::spec_id_event(fake::QEMU_TPM_ALGORITHMS),
                                            fake::pcr_event2(9, 6, fake::digests_of(fake::QEMU_TPM_ALGORITHMS), {1})});
  tcg2.event_logs.set_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log.data, log.last_entry, true);
  EFI_PHYSICAL_ADDRESS location = 0, last = 0;
  BOOLEAN truncated = 0;
  ASSERT_EQ(tcg2.protocol.GetEventLog(&tcg2.protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last, &truncated),
            EFI_SUCCESS);
  ASSERT_NE(location, 0u);
  EXPECT_EQ(last - location, *log.last_entry);
  EXPECT_EQ(truncated, 1);
  // The location is a host pointer, so the log's bytes can be compared in place.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void *>(location), log.data.data(), log.data.size()), 0);
  EXPECT_EQ(tcg2.protocol.GetEventLog(&tcg2.protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last, &truncated),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(tcg2.protocol.GetEventLog(&tcg2.protocol, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, nullptr, &last, &truncated),
            EFI_INVALID_PARAMETER);
  // The null-location call still counts, because enter_call runs before the parameter check. That
  // gives three recorded calls, whose first two asked for formats 2 and then 1.
  const auto calls = fw.calls_of(service::GetEventLog);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].event_log_format, 2u);
  EXPECT_EQ(calls[1].event_log_format, 1u);
}

TEST(FakeTcg2EventLog, EmptyLogGivesLocationZero_FaultsAreInjected) {
  fake::firmware fw;
  fake::cc_measurement_protocol cc(fw);
  // Empty bytes store no block, and no last entry is given, so both outputs must be overwritten
  // from 7 to 0.
  cc.event_logs.set_event_log(EFI_CC_EVENT_LOG_FORMAT_TCG_2, {}, std::nullopt);
  EFI_PHYSICAL_ADDRESS location = 7, last = 7;
  ASSERT_EQ(cc.protocol.GetEventLog(&cc.protocol, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &location, &last, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(location, 0u);
  EXPECT_EQ(last, 0u);
  // Ordinal 2 targets this test's second GetEventLog call, which answers with the injected status
  // instead of the log.
  fw.fail_call(service::GetEventLog, 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(cc.protocol.GetEventLog(&cc.protocol, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &location, &last, nullptr),
            EFI_DEVICE_ERROR);
}

TEST(FakeTcg2EventLog, FinalEventsTablesAreConfigurationTables) {
  fake::firmware fw;
  fake::tcg2_protocol tcg2(fw);
  fake::cc_measurement_protocol cc(fw);
  const fake::bytes event = fake::pcr_event2(5, 7, fake::digests_of(fake::QEMU_TPM_ALGORITHMS), {2});
  // One event in the TCG2 table and two in the CC table let the NumberOfEvents checks tell the two
  // tables apart.
  tcg2.set_final_events(fw, fake::final_events_table({event}));
  cc.set_final_events(fw, fake::final_events_table({event, event}));
  const auto *tcg2_table = static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(
      fw.configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
  const auto *cc_table =
      static_cast<const EFI_CC_FINAL_EVENTS_TABLE *>(fw.configuration_table(EFI_CC_FINAL_EVENTS_TABLE_GUID));
  ASSERT_NE(tcg2_table, nullptr);
  ASSERT_NE(cc_table, nullptr);
  EXPECT_EQ(tcg2_table->Version, EFI_TCG2_FINAL_EVENTS_TABLE_VERSION);
  EXPECT_EQ(tcg2_table->NumberOfEvents, 1u);
  EXPECT_EQ(cc_table->NumberOfEvents, 2u);
  EXPECT_EQ(std::memcmp(tcg2_table->Event, event.data(), event.size()), 0);
  // Both tables went in through the protocols' setup helpers rather than a loaded image, so the
  // image count stays 0.
  EXPECT_EQ(fw.tables_installed_by_image(), 0u);
}

}  // namespace
