/*
 * Drives efi_continue_boot against the fake firmware and checks what it leaves behind: which
 * configuration tables are installed and in what order, and whether novamap follows the runtime
 * properties table. It also covers how reservation-list failures are reported, what stays after a
 * failed hand-off, and where the event log and initrd tables fall relative to the random seed.
 * Each test runs the fixture's run() and then inspects the fake's recorded calls, tables, pool
 * blocks, pages and console text.
 */
#include "boot/continue_boot.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "boot/entry.h"
#include "boot/exit_boot.h"
#include "bootfiles/initrd.h"
#include "cmdline/options.h"
#include "console/log.h"
#include "firmware/efi_system_table.h"
#include "platform/event_log.h"
#include "tests/boot/continue_boot_fixture.h"
#include "tests/boot/handoff_checks.h"
#include "tests/fake_firmware/event_log_builder.h"
#include "tests/fake_firmware/fake_load_file2.h"
#include "tests/fake_firmware/fake_rng.h"
#include "tests/fake_firmware/fake_tcg.h"

namespace service = fake::service;

namespace {

class ContinueBoot : public continue_boot_fixture {
 protected:
  // GUIDs of the tables the image installed, in the firmware's table order.
  std::vector<const EFI_GUID *> image_tables() {
    // The system table is walked in order and only the three GUIDs of interest are kept, so other
    // tables do not affect the comparison.
    std::vector<const EFI_GUID *> order;
    const EFI_SYSTEM_TABLE *st = fw.system_table();
    for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
      for (const EFI_GUID *guid :
           {&KARVO_BOOT_SEED_TABLE_GUID, &KARVO_RESERVATION_LIST_TABLE_GUID, &KARVO_MEMORY_MAP_TABLE_GUID}) {
        if (efi_guid_equal(st->ConfigurationTable[i].VendorGuid, *guid)) order.push_back(guid);
      }
    }
    return order;
  }
};

TEST(PlatformCheck, AlwaysReady) { EXPECT_EQ(verify_platform_ready(), EFI_SUCCESS); }

// With an RNG present, three tables go in: seed, reservation list and memory map. The reservation
// list head is an empty 16-byte EfiLoaderData pool block.
TEST_F(ContinueBoot, Success_TablesInOrderThenKernelEntered) {
  fake::rng_protocol rng(fw);
  EXPECT_EQ(run(), KERNEL_ENTRY_RETURNED);
  handoff::expect_handed_over(fw, KERNEL_BASE);
  EXPECT_EQ(image_tables(), (std::vector<const EFI_GUID *>{&KARVO_BOOT_SEED_TABLE_GUID,
                                                           &KARVO_RESERVATION_LIST_TABLE_GUID,
                                                           &KARVO_MEMORY_MAP_TABLE_GUID}));
  const auto *head = static_cast<const reservation_list_head *>(fw.configuration_table(KARVO_RESERVATION_LIST_TABLE_GUID));
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->slot_capacity, 0u);
  EXPECT_EQ(head->slots_used, 0u);
  EXPECT_EQ(head->next_list_address, 0u);
  bool loader_data_block = false;
  for (const auto &block : fw.pool_blocks())
    if (block.address == head && block.size == 16 && block.type == EfiLoaderData) loader_data_block = true;
  EXPECT_TRUE(loader_data_block);
  EXPECT_EQ(fw.console_text(), "");
}

// supported is the table's mask, with no table at all when it is empty. The two flags are novamap
// before and after the run.
struct properties_case {
  const char *name;
  std::optional<uint32_t> supported;  // none: no table
  bool novamap_from_command_line;
  bool novamap_after;
};

class ContinueBootRuntimeProperties : public ContinueBoot, public testing::WithParamInterface<properties_case> {};

TEST_P(ContinueBootRuntimeProperties, NovamapRaisedOnlyWhenSetVirtualAddressMapIsGone) {
  const properties_case &c = GetParam();
  // Version 1, the struct's length and the mask; the table is installed only when a mask is given.
  EFI_RT_PROPERTIES_TABLE table = {1, sizeof(EFI_RT_PROPERTIES_TABLE), c.supported.value_or(0)};
  if (c.supported) fw.add_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID, &table);
  boot_option_flags.novamap = c.novamap_from_command_line ? 1 : 0;
  EXPECT_EQ(run(), KERNEL_ENTRY_RETURNED);
  EXPECT_EQ(boot_option_flags.novamap, c.novamap_after ? 1 : 0);
  EXPECT_EQ(fw.call_count(service::SetVirtualAddressMap), c.novamap_after ? 0u : 1u);
}

// Bit 0x80 is the one these cases treat as SetVirtualAddressMap. novamap is raised only when the
// table exists without it; 0xffffc000 has it clear, so novamap rises. A novamap already set on the
// command line is kept in every case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContinueBootRuntimeProperties,
    testing::Values(properties_case{"NoTable", std::nullopt, false, false},
                    properties_case{"NoTableKeepsCommandLine", std::nullopt, true, true},
                    properties_case{"AllButVirtualMap", 0x3fff & ~0x80u, false, true},
                    properties_case{"AllDefinedKeepsCommandLine", 0x3fff, true, true},
                    properties_case{"VirtualMapOnly", 0x80, false, false},
                    properties_case{"UndefinedBitsIgnored", 0xffffc000u, false, true}),
    [](const auto &info) { return std::string(info.param.name); });

struct reservation_failure_case {
  const char *name;
  const char *service;
  const char *message;
};

class ContinueBootReservationList : public ContinueBoot,
                                    public testing::WithParamInterface<reservation_failure_case> {};

TEST_P(ContinueBootReservationList, FailureIsReportedAndTheKernelBootsWithoutIt) {
  const reservation_failure_case &c = GetParam();
  // No RNG: the reservation list is the first pool block and the first table.
  fw.fail_call(c.service, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(run(), KERNEL_ENTRY_RETURNED);
  EXPECT_EQ(fw.console_text(), c.message);
  EXPECT_EQ(fw.configuration_table(KARVO_RESERVATION_LIST_TABLE_GUID), nullptr);
  // The runtime list and the final map only: a refused installation freed its block.
  EXPECT_EQ(fw.pool_blocks_held(), 2u);
  EXPECT_EQ(host_cpu.kernel_entries, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContinueBootReservationList,
    testing::Values(reservation_failure_case{"Allocation", service::AllocatePool,
                                             "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n"},
                    reservation_failure_case{"Installation", service::InstallConfigurationTable,
                                             "EFI stub: ERROR: Failed to install memreserve config table!\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// When the tree's page allocation fails, the status is EFI_LOAD_ERROR and two errors are printed.
// The seed and reservation list tables stay, but no memory map table is added, no pages are left
// held and the kernel is never entered.
TEST_F(ContinueBoot, HandOffFails_StatusReturnedKernelTablesStay) {
  fake::rng_protocol rng(fw);
  fw.fail_call(service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);  // the tree's block
  EXPECT_EQ(run(), EFI_LOAD_ERROR);
  EXPECT_EQ(fw.console_text(),
            "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n"
            "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n");
  EXPECT_EQ(image_tables(),
            (std::vector<const EFI_GUID *>{&KARVO_BOOT_SEED_TABLE_GUID, &KARVO_RESERVATION_LIST_TABLE_GUID}));
  EXPECT_EQ(fw.pool_blocks_held(), 2u);
  EXPECT_EQ(fw.pages_held(), 0u);
  EXPECT_EQ(host_cpu.kernel_entries, 0u);
  fw.allow_held_at_end();  // the kernel's tables, counted above
}

// The event log is copied after graphics and before the seed; its table is
// the kernel's and stays when the hand-off fails.
TEST_F(ContinueBoot, EventLog_InstalledBeforeTheSeedAndKeptWhenHandOffFails) {
  fake::rng_protocol rng(fw);
  fake::tcg2_protocol tcg2(fw);
  // A two-event log in the TCG 2 format, handed to the fake TCG2 protocol as its current log.
  const fake::built_log log = fake::log_of({fake::spec_id_event(fake::QEMU_TPM_ALGORITHMS),
                                            fake::pcr_event2(9, 6, fake::digests_of(fake::QEMU_TPM_ALGORITHMS), {1})});
  tcg2.event_logs.set_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log.data, log.last_entry);
  fw.fail_call(service::AllocatePages, 1, EFI_OUT_OF_RESOURCES);  // the tree's block
  EXPECT_EQ(run(), EFI_LOAD_ERROR);
  std::vector<std::string> order;
  const EFI_SYSTEM_TABLE *st = fw.system_table();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (efi_guid_equal(st->ConfigurationTable[i].VendorGuid, KARVO_MEASUREMENT_LOG_TABLE_GUID)) order.push_back("log");
    if (efi_guid_equal(st->ConfigurationTable[i].VendorGuid, KARVO_BOOT_SEED_TABLE_GUID)) order.push_back("seed");
  }
  // Only the log and seed GUIDs are collected, in the system table's order.
  EXPECT_EQ(order, (std::vector<std::string>{"log", "seed"}));
  const auto *record = static_cast<const event_log_record *>(fw.configuration_table(KARVO_MEASUREMENT_LOG_TABLE_GUID));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->log_length, log.data.size());
  // One more pool block than the failed hand-off without a log, which kept two.
  EXPECT_EQ(fw.pool_blocks_held(), 3u);
  fw.allow_held_at_end();  // the kernel's tables, counted above
}

// The initrd is claimed below the kernel's base rounded down to 1 GiB plus
// 128 TiB, and its table goes in before the random seed's.
TEST_F(ContinueBoot, InitrdFromLoader_ClaimedBelowHardLimitAndPublishedBeforeTheSeed) {
  fake::rng_protocol rng(fw);
  fake::load_file2_protocol loader(fw, std::vector<uint8_t>(5000, 0x3c));
  // Calls made before run() are excluded from the allocation check.
  const uint64_t since = fw.calls().size();
  EXPECT_EQ(run(), KERNEL_ENTRY_RETURNED);
  const auto claims = fw.calls_of(service::AllocatePages, since);
  ASSERT_FALSE(claims.empty());
  // (0x48000000 & ~0x3fffffff) + 2^47, less one, is the highest address asked for.
  EXPECT_EQ(claims[0].allocate_type, AllocateMaxAddress);
  EXPECT_EQ(claims[0].address, 0x800040000000ull - 1);
  const EFI_SYSTEM_TABLE *st = fw.system_table();
  int64_t initrd_at = -1;
  int64_t seed_at = -1;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    if (efi_guid_equal(st->ConfigurationTable[i].VendorGuid, KARVO_EFI_INITRD_MEDIA_GUID)) initrd_at = int64_t(i);
    if (efi_guid_equal(st->ConfigurationTable[i].VendorGuid, KARVO_BOOT_SEED_TABLE_GUID)) seed_at = int64_t(i);
  }
  EXPECT_GE(initrd_at, 0);
  // Both tables must be present, with the initrd's at an earlier table index than the seed's.
  EXPECT_LT(initrd_at, seed_at);
}

}  // namespace
