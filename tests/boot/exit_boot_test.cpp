/*
 * Tests the hand-over to the kernel against a fake firmware that records every service call. The
 * hand-over covers assigning virtual addresses to runtime regions, reading and installing the
 * final memory map, leaving boot services and entering the kernel. The RuntimeLayout tests call
 * assign_runtime_addresses directly on hand-built maps whose descriptors sit 48 bytes apart. The
 * ExitBoot tests drive efi_build_tree_and_exit, efi_transfer_to_kernel or efi_end_boot_phase, and
 * inject a failure or a map change at a chosen call ordinal. They then check the console text, the
 * installed final map, the chosen properties of the tree and the pages and pool blocks the image
 * still holds.
 */
#include "boot/exit_boot.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/device_tree.h"
#include "cmdline/options.h"
#include "console/log.h"
#include "tests/boot/handoff_checks.h"
#include "tests/fake_firmware/fake_pci.h"
#include "tests/fake_firmware/granted_with_warning.h"

namespace service = fake::service;

namespace {

// Base of the virtual window; every expected VirtualStart below is an offset from it, so the tests
// do not depend on its value.
constexpr uint64_t W = RUNTIME_WINDOW_START;
constexpr uint64_t KIB = 0x400;
constexpr uint64_t MIB = 0x100000;
// Sentinel placed in VirtualStart so a test can tell whether the code under test wrote the field.
constexpr uint64_t UNTOUCHED = 0xdeadbeef;

// Builds a runtime descriptor in field order Type, Pad, PhysicalStart, VirtualStart,
// NumberOfPages, Attribute; pages are 4 KiB, so 16 pages is 64 KiB.
EFI_MEMORY_DESCRIPTOR runtime(uint64_t start, uint64_t pages) {
  return {EfiRuntimeServicesData, 0, start, UNTOUCHED, pages, EFI_MEMORY_RUNTIME | EFI_MEMORY_WB};
}

// Same layout without EFI_MEMORY_RUNTIME, so assign_runtime_addresses must leave its VirtualStart
// alone.
EFI_MEMORY_DESCRIPTOR ordinary(uint64_t start, uint64_t pages) {
  return {EfiBootServicesData, 0, start, UNTOUCHED, pages, EFI_MEMORY_WB};
}

// Descriptors laid out with a stride of 48 bytes, as firmware does; the tail
// bytes carry a pattern that a copy must keep.
struct strided_map {
  // Wider than an EFI_MEMORY_DESCRIPTOR, so code that steps by sizeof instead of the given stride
  // lands inside the tail bytes and fails the checks.
  static constexpr uint64_t STRIDE = 48;
  std::vector<uint8_t> bytes;
  // The whole buffer is first filled with 0x3c, and only the first sizeof bytes of each slot are
  // then overwritten, which leaves each slot's tail as the pattern.
  explicit strided_map(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors) : bytes(descriptors.size() * STRIDE, 0x3c) {
    for (size_t i = 0; i < descriptors.size(); ++i) std::memcpy(&bytes[i * STRIDE], &descriptors[i], sizeof descriptors[i]);
  }
  // Pointer to the first slot; later slots must be reached with the byte stride, not with pointer
  // arithmetic on this type.
  EFI_MEMORY_DESCRIPTOR *data() { return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(bytes.data()); }
  EFI_MEMORY_DESCRIPTOR &at(size_t i) { return *reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(&bytes[i * STRIDE]); }
  // Size in bytes, which is what assign_runtime_addresses takes as the map size.
  uint64_t size() const { return bytes.size(); }
};

class RuntimeLayout : public testing::Test {
 protected:
  // Each test gets a fresh fake firmware.
  fake::firmware fw{4ull << 20};
};

TEST_F(RuntimeLayout, ThreeRegionsThenAFourth_WindowsFollowMapOrderAndAlignment) {
  // Runs the layout twice so that the fourth runtime region is checked both under 64 KiB alignment
  // and under 2 MiB alignment.
  for (const bool large_fourth : {false, true}) {
    SCOPED_TRACE(large_fourth ? "2 MiB fourth" : "64 KiB fourth");
    strided_map map({runtime(0x40010000, 16), ordinary(0x40100000, 4), runtime(0x40200000, 1024),
                     runtime(0x40611000, 1),
                     large_fourth ? runtime(0x40800000, 512) : runtime(0x40700000, 1)});
    // Sized like the whole map, so the list can hold a copy of every descriptor and is never too
    // small here.
    std::vector<uint8_t> list(map.size(), 0);
    // Starts at -1 so the test can see that the count was written.
    INT32 count = -1;
    ASSERT_EQ(assign_runtime_addresses(map.data(), map.size(), strided_map::STRIDE,
                                       reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(list.data()), list.size(), &count),
              EFI_SUCCESS);
    // Traced offsets: region 0 (64 KiB) takes W; region 2 is 4 MiB and starts on a 2 MiB boundary,
    // so it goes to the next 2 MiB step, W + 2 MiB, and ends at W + 6 MiB; region 3 keeps its 4
    // KiB offset within a 64 KiB granule (0x40611000), giving W + 6 MiB + 4 KiB.
    EXPECT_EQ(map.at(0).VirtualStart, W);
    EXPECT_EQ(map.at(1).VirtualStart, UNTOUCHED) << "non-runtime descriptors keep theirs";
    EXPECT_EQ(map.at(2).VirtualStart, W + 2 * MIB);
    EXPECT_EQ(map.at(3).VirtualStart, W + 6 * MIB + 4 * KIB);
    // The small fourth region starts after W + 6 MiB + 8 KiB, rounded up to 64 KiB; the 2 MiB one
    // is rounded up to the next 2 MiB step, W + 8 MiB.
    EXPECT_EQ(map.at(4).VirtualStart, large_fourth ? W + 8 * MIB : W + 6 * MIB + 64 * KIB);
    // Four runtime descriptors out of five; the ordinary one is not counted.
    ASSERT_EQ(count, 4);
    // The list holds whole copies (tail bytes too), packed in map order.
    const size_t runtime_index[] = {0, 2, 3, 4};
    // Compares full 48-byte slots, so the 0x3c tail bytes must have been copied as well as the
    // descriptor fields.
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(std::memcmp(&list[i * strided_map::STRIDE], &map.bytes[runtime_index[i] * strided_map::STRIDE],
                            strided_map::STRIDE),
                0)
          << i;
    }
  }
}

struct alignment_case {
  const char *name;
  uint64_t start;
  uint64_t pages;
  // Expected VirtualStart of the second region, which follows a 64 KiB region mapped at W.
  uint64_t virtual_start;  // after a first 64 KiB region at W
};

class RuntimeAlignment : public RuntimeLayout, public testing::WithParamInterface<alignment_case> {};

// The first region ends at W + 64 KiB, so a 64 KiB-aligned case lands exactly there and a 2
// MiB-aligned case lands at W + 2 MiB.
TEST_P(RuntimeAlignment, LargeAlignmentOnlyFor2MiBAlignedRegionsOfAtLeast2MiB) {
  const alignment_case &c = GetParam();
  strided_map map({runtime(0x40010000, 16), runtime(c.start, c.pages)});
  std::vector<uint8_t> list(map.size());
  INT32 count = 0;
  ASSERT_EQ(assign_runtime_addresses(map.data(), map.size(), strided_map::STRIDE,
                                     reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(list.data()), list.size(), &count),
            EFI_SUCCESS);
  EXPECT_EQ(map.at(1).VirtualStart, c.virtual_start);
}

// Exactly 2 MiB on a 2 MiB boundary gets 2 MiB alignment; 511 pages falls short of 2 MiB; a 64
// KiB-aligned start does not qualify however large the region is; a start 4 KiB past a boundary
// keeps that 4 KiB offset.
INSTANTIATE_TEST_SUITE_P(Cases, RuntimeAlignment,
                         testing::Values(alignment_case{"Exactly2MiB", 0x40200000, 512, W + 2 * MIB},
                                         alignment_case{"OnePageShort", 0x40200000, 511, W + 64 * KIB},
                                         alignment_case{"LargeOff2MiBBoundary", 0x40210000, 1024, W + 64 * KIB},
                                         alignment_case{"LargeOnePagePast2MiB", 0x40201000, 1024,
                                                        W + 64 * KIB + 4 * KIB}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RuntimeLayout, Novamap_IdentityAndNoCopies) {
  // With novamap no list is passed (nullptr, 0), and the call must still succeed.
  boot_option_flags.novamap = 1;
  strided_map map({runtime(0x40010000, 16), ordinary(0x40100000, 4), runtime(0x40611000, 1)});
  INT32 count = -1;
  ASSERT_EQ(assign_runtime_addresses(map.data(), map.size(), strided_map::STRIDE, nullptr, 0, &count), EFI_SUCCESS);
  // No copies are made, so the count is zero, and runtime regions map to their own physical
  // addresses.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(map.at(0).VirtualStart, 0x40010000u);
  EXPECT_EQ(map.at(1).VirtualStart, UNTOUCHED);
  EXPECT_EQ(map.at(2).VirtualStart, 0x40611000u);
}

TEST_F(RuntimeLayout, ListTooSmall_RefusedWithNothingWritten) {
  // Three runtime regions, but the list below has room for only two 48-byte slots.
  strided_map map({runtime(0x40010000, 16), runtime(0x40200000, 1), runtime(0x40611000, 1)});
  // Snapshots of map and list show that the refusal comes before any write: no VirtualStart is
  // assigned and no slot is filled.
  const std::vector<uint8_t> before = map.bytes;
  std::vector<uint8_t> list(2 * strided_map::STRIDE, 0x77);
  const std::vector<uint8_t> list_before = list;
  INT32 count = -1;
  EXPECT_EQ(assign_runtime_addresses(map.data(), map.size(), strided_map::STRIDE,
                                     reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(list.data()), list.size(), &count),
            EFI_BUFFER_TOO_SMALL);
  // The count is set to zero on refusal instead of being left at -1.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(map.bytes, before);
  EXPECT_EQ(list, list_before);
}

// ---- The exit from boot services on the fake firmware ----------------------

// Lets a test change what GetMemoryMap reports as the descriptor size on one
// of its calls (the fake itself never reports an unusable stride).
decltype(EFI_BOOT_SERVICES::GetMemoryMap) real_get_memory_map;
// Counts calls through the wrapper; the test resets it, since it is a global shared by test cases.
uint64_t get_memory_map_calls;
// Ordinal of the GetMemoryMap call whose reported descriptor size is replaced.
uint64_t short_descriptor_call;
uint64_t reported_descriptor_size;
// Calls the real service first and then overwrites only the size output, so the map contents and
// status stay the firmware's.
EFI_STATUS EFIAPI short_descriptor_get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                                  UINTN *descriptor_size, UINT32 *version) {
  const EFI_STATUS status = real_get_memory_map(size, map, key, descriptor_size, version);
  if (++get_memory_map_calls == short_descriptor_call) *descriptor_size = reported_descriptor_size;
  return status;
}

class ExitBoot : public testing::Test {
 protected:
  // Larger fake firmware than RuntimeLayout's; every ExitBoot test starts from a fresh one.
  fake::firmware fw{64ull << 20};
  // Receives the address of the device tree built by efi_build_tree_and_exit.
  uint64_t tree = 0;

  void SetUp() override {
    // Clears the record of kernel entries and lowers the log threshold so debug messages also
    // reach the console checks.
    host_cpu = {};
    severity_threshold = SEVERITY_THRESHOLD_DEBUG;
  }

  EFI_STATUS build_and_exit(const char *command_line = "") {
    return efi_build_tree_and_exit(fw.image_handle(), &tree, command_line);
  }

  // The final map is found through the configuration table that the image installs; a null result
  // means it was never installed or was withdrawn.
  const memory_map_record *final_map() const {
    return static_cast<const memory_map_record *>(fw.configuration_table(KARVO_MEMORY_MAP_TABLE_GUID));
  }

  std::vector<EFI_MEMORY_DESCRIPTOR> final_descriptors(bool runtime_only) const {
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    const memory_map_record *map = final_map();
    // Steps by the map's own DescriptorSize and stops when a whole descriptor no longer fits, so a
    // 64-byte stride is read correctly.
    for (uint64_t offset = 0; offset + map->DescriptorSize <= map->MemoryMapSize; offset += map->DescriptorSize) {
      EFI_MEMORY_DESCRIPTOR d;
      // Copied out with memcpy because entries at an arbitrary stride may not be aligned for
      // direct access.
      std::memcpy(&d, map->Descriptors + offset, sizeof d);
      if (!runtime_only || (d.Attribute & EFI_MEMORY_RUNTIME) != 0) out.push_back(d);
    }
    return out;
  }

  // The four chosen properties in the tree must point at the installed final map and agree with
  // its size, stride and version.
  void expect_tree_holds_final_map() {
    const void *fdt = reinterpret_cast<const void *>(tree);
    const memory_map_record *map = final_map();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(handoff::chosen_number(fdt, "karvo,uefi-mmap-start"), reinterpret_cast<uint64_t>(map->Descriptors));
    EXPECT_EQ(handoff::chosen_number(fdt, "karvo,uefi-mmap-size"), map->MemoryMapSize);
    EXPECT_EQ(handoff::chosen_number(fdt, "karvo,uefi-mmap-desc-size"), map->DescriptorSize);
    EXPECT_EQ(handoff::chosen_number(fdt, "karvo,uefi-mmap-desc-ver"), map->DescriptorVersion);
  }

  // Nothing allocated by the image may remain: no pages, no pool blocks and no configuration
  // tables.
  void expect_nothing_held() {
    EXPECT_EQ(fw.pages_held(), 0u);
    EXPECT_EQ(fw.pool_blocks_held(), 0u);
    EXPECT_EQ(fw.tables_installed_by_image(), 0u);
  }
};

// Compares field by field instead of with memcmp, so padding and tail bytes do not count.
bool same_descriptor(const EFI_MEMORY_DESCRIPTOR &a, const EFI_MEMORY_DESCRIPTOR &b) {
  return a.Type == b.Type && a.PhysicalStart == b.PhysicalStart && a.VirtualStart == b.VirtualStart &&
         a.NumberOfPages == b.NumberOfPages && a.Attribute == b.Attribute;
}

void expect_same_descriptors(const std::vector<EFI_MEMORY_DESCRIPTOR> &a, const std::vector<EFI_MEMORY_DESCRIPTOR> &b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(same_descriptor(a[i], b[i])) << i;
}

TEST_F(ExitBoot, Default_LeavesBootServicesAndInstallsTheRuntimeWindow) {
  ASSERT_EQ(build_and_exit(), EFI_SUCCESS);
  EXPECT_TRUE(fw.boot_services_exited());
  // No firmware tree is installed, so an empty one is generated.
  EXPECT_EQ(fw.console_text(), "EFI stub: Generating empty DTB\r\nEFI stub: Exiting boot services...\r\n");
  const auto runtime = final_descriptors(true);
  // The fake's default map holds more than two runtime descriptors, so the check below compares a
  // non-trivial list.
  ASSERT_GT(runtime.size(), 2u);
  for (const auto &d : runtime) EXPECT_GE(d.VirtualStart, W);
  const auto given = fw.virtual_address_map();
  ASSERT_TRUE(given.has_value());
  // The map passed to SetVirtualAddressMap must match the runtime entries of the final map, in
  // order.
  expect_same_descriptors(*given, runtime);
  expect_tree_holds_final_map();
  const auto after = handoff::calls_after_exit(fw);
  // After ExitBootServices only SetVirtualAddressMap may be called.
  EXPECT_EQ(after, std::vector<std::string>{service::SetVirtualAddressMap});
  // The tree's block, the runtime list and the final map belong to the kernel.
  EXPECT_EQ(fw.pages_held(), DEVICE_TREE_BUFFER_BYTES / 4096);
  // Two blocks: the runtime list and the final map, both left for the kernel.
  EXPECT_EQ(fw.pool_blocks_held(), 2u);
  EXPECT_EQ(fw.tables_installed_by_image(), 1u);
}

TEST_F(ExitBoot, Novamap_NoProbeNoListNoVirtualMap) {
  boot_option_flags.novamap = 1;
  ASSERT_EQ(build_and_exit(), EFI_SUCCESS);
  EXPECT_EQ(fw.call_count(service::GetMemoryMap), 2u) << "only the final map's probe and read";
  EXPECT_EQ(fw.call_count(service::SetVirtualAddressMap), 0u);
  // Without a virtual map, runtime regions keep identity addresses in the final map.
  for (const auto &d : final_descriptors(true)) EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
  EXPECT_EQ(fw.pool_blocks_held(), 1u) << "the final map only";
  expect_tree_holds_final_map();
}

TEST_F(ExitBoot, VirtualMapRefused_RuntimeDescriptorsMarkedAllOnesAndBootGoesOn) {
  // Failing SetVirtualAddressMap does not fail the boot.
  fw.fail_call(service::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
  ASSERT_EQ(build_and_exit(), EFI_SUCCESS);
  for (const auto &d : final_descriptors(false)) {
    if (d.Attribute & EFI_MEMORY_RUNTIME) {
      // Runtime entries get all-ones to mark that no virtual address was set, while the others
      // keep zero.
      EXPECT_EQ(d.VirtualStart, ~0ULL);
    } else {
      EXPECT_EQ(d.VirtualStart, 0u);
    }
  }
}

// EDK2's final map ends with runtime descriptors: the last one is marked too.
TEST_F(ExitBoot, VirtualMapRefusedMapEndingWithRuntime_LastDescriptorMarkedAllOnes) {
  // Edits the last descriptor of the fake's map into a runtime region before the boot starts.
  std::vector<EFI_MEMORY_DESCRIPTOR> map = fw.memory_map();
  map.back().Type = EfiRuntimeServicesData;
  map.back().Attribute |= EFI_MEMORY_RUNTIME;
  fw.set_memory_map(map);
  fw.fail_call(service::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
  ASSERT_EQ(build_and_exit(), EFI_SUCCESS);
  const auto descriptors = final_descriptors(false);
  ASSERT_FALSE(descriptors.empty());
  // Checks that the final map still ends with the edited descriptor and that the marking loop
  // reaches the last entry.
  EXPECT_EQ(descriptors.back().PhysicalStart, map.back().PhysicalStart);
  EXPECT_NE(descriptors.back().Attribute & EFI_MEMORY_RUNTIME, 0u);
  EXPECT_EQ(descriptors.back().VirtualStart, ~0ULL);
}

TEST_F(ExitBoot, NoRuntimeDescriptors_VirtualMapOfSizeZero) {
  // A single conventional region covering all of the fake's memory, so no descriptor is a runtime
  // one.
  fw.set_memory_map({{EfiConventionalMemory, 0, fw.backed_start(), 0, fw.backed_bytes() / 4096, EFI_MEMORY_WB}});
  ASSERT_EQ(build_and_exit(), EFI_SUCCESS);
  const auto given = fw.virtual_address_map();
  ASSERT_TRUE(given.has_value());
  // SetVirtualAddressMap is still called, with an empty map, instead of being skipped.
  EXPECT_TRUE(given->empty());
}

TEST_F(ExitBoot, FinalMapStrideDiffersFromProbe_VirtualMapUsesTheFinalStride) {
  fw.on_call(service::AllocatePool, [this](uint64_t ordinal) {
    // The first AllocatePool is the runtime list, so the stride changes only after the list was
    // sized with the old stride of 48.
    if (ordinal == 1) fw.set_descriptor_size(64);  // right after the runtime list exists
  });
  ASSERT_EQ(build_and_exit(), EFI_SUCCESS);
  EXPECT_EQ(final_map()->DescriptorSize, 64u);
  const auto given = fw.virtual_address_map();
  ASSERT_TRUE(given.has_value());
  // The virtual map must be built with the final map's 64-byte stride, not the probe's.
  expect_same_descriptors(*given, final_descriptors(true));
}

TEST_F(ExitBoot, StaleKeyOnce_MapReadAgainIntoSameBlockAndSecondReadingWins) {
  uint64_t first_reading_bytes = 0;
  // Right after the final map was read, the firmware allocates: the key
  // goes stale and the map grows.
  fw.on_call(service::GetMemoryMap, [this, &first_reading_bytes](uint64_t ordinal) {
    // Call 3 is the read of the final map, after the list probe and the final map probe.
    if (ordinal != 3) return;
    // Size of the first reading; the fake reports 48-byte descriptors.
    first_reading_bytes = fw.memory_map().size() * 48;
    // A new allocation makes the map key stale and adds a descriptor, so the first
    // ExitBootServices is refused.
    fw.add_firmware_allocation(1, EfiBootServicesData);
  });
  ASSERT_EQ(build_and_exit(), EFI_SUCCESS);
  EXPECT_EQ(fw.call_count(service::ExitBootServices), 2u);
  // Three calls plus one more reading after the stale key.
  EXPECT_EQ(fw.call_count(service::GetMemoryMap), 4u);
  const memory_map_record *map = final_map();
  ASSERT_NE(map, nullptr);
  EXPECT_NE(map->MemoryMapSize, first_reading_bytes);
  // The installed map reflects the second reading, including the added allocation.
  EXPECT_EQ(map->MemoryMapSize, fw.memory_map().size() * 48);
  // The second reading reuses the block of the first, so only the list and the map are held.
  EXPECT_EQ(fw.pool_blocks_held(), 2u) << "no second block for the map";
  expect_tree_holds_final_map();
  expect_same_descriptors(*fw.virtual_address_map(), final_descriptors(true));
  // Between the two attempts only GetMemoryMap is called: the second
  // callback's copies do not go through CopyMem.
  EXPECT_EQ(handoff::calls_after_exit(fw), std::vector<std::string>{service::SetVirtualAddressMap});
}

struct refused_exit_case {
  const char *name;
  EFI_STATUS first;
  // Status of a second ExitBootServices; empty when no second call is expected.
  std::optional<EFI_STATUS> second;
};

class ExitBootRefused : public ExitBoot, public testing::WithParamInterface<refused_exit_case> {};

// After the first ExitBootServices call only GetMemoryMap and ExitBootServices
// may be called: the failure leaves the tree, the list and the final map as
// they are and prints nothing.
TEST_P(ExitBootRefused, FailsWithLoadErrorCallingNothingAfterTheFirstAttempt) {
  const refused_exit_case &c = GetParam();
  fw.fail_call(service::ExitBootServices, 1, c.first);
  // The second attempt is failed only when a second status is given.
  if (c.second) fw.fail_call(service::ExitBootServices, 2, *c.second);
  // Entry address and command line are fixed, and a null argument is passed for the second
  // parameter.
  EXPECT_EQ(efi_transfer_to_kernel(fw.image_handle(), nullptr, 0x40000000, ""), EFI_LOAD_ERROR);
  EXPECT_EQ(host_cpu.kernel_entries, 0u);
  // Only a stale key (EFI_INVALID_PARAMETER) leads to a second attempt; another error ends the
  // boot at once.
  EXPECT_EQ(fw.call_count(service::ExitBootServices), c.second ? 2u : 1u);
  EXPECT_TRUE(handoff::calls_after_exit(fw).empty());
  EXPECT_EQ(fw.console_text(), "EFI stub: Generating empty DTB\r\nEFI stub: Exiting boot services...\r\n");
  EXPECT_NE(final_map(), nullptr);
  // Nothing is released: after an ExitBootServices attempt the tree pages, list and final map stay
  // as they are.
  EXPECT_EQ(fw.pages_held(), DEVICE_TREE_BUFFER_BYTES / 4096);
  EXPECT_EQ(fw.pool_blocks_held(), 2u);
}

// Two stale keys in a row, a stale key followed by another error, and another error on the first
// try.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitBootRefused,
    testing::Values(refused_exit_case{"StaleKeyTwice", EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
                    refused_exit_case{"StaleKeyThenOtherError", EFI_INVALID_PARAMETER, EFI_DEVICE_ERROR},
                    refused_exit_case{"OtherErrorAtOnce", EFI_DEVICE_ERROR, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// The final-map callback of the tests below: counts its runs and fails the
// failing_run-th one (0: none).
uint64_t callback_runs = 0;
uint64_t failing_run = 0;
// Returns EFI_ABORTED when this is the failing_run-th run; with failing_run 0 the counter never
// equals it, so every run succeeds.
EFI_STATUS counting_callback(memory_map_record *, exit_handoff_context *) {
  return ++callback_runs == failing_run ? EFI_ABORTED : EFI_SUCCESS;
}

struct second_attempt_case {
  const char *name;
  // Ordinal of the GetMemoryMap call that fails; 0 means none.
  uint64_t failing_read;  // GetMemoryMap call that fails (0: none)
  uint64_t failing_run;
  EFI_STATUS returned;
  // Number of callback runs expected.
  uint64_t runs;
};

class ExitBootSecondAttempt : public ExitBoot, public testing::WithParamInterface<second_attempt_case> {};

// After a stale key, a failing second reading of the map or a failing second
// callback ends the attempt: no second ExitBootServices, nothing but
// GetMemoryMap after the first, and nothing released.
TEST_P(ExitBootSecondAttempt, FailureEndsTheBootWithoutASecondExit) {
  const second_attempt_case &c = GetParam();
  // A stale key on the first exit forces a second reading of the map and a second callback run.
  fw.fail_call(service::ExitBootServices, 1, EFI_INVALID_PARAMETER);
  if (c.failing_read != 0) fw.fail_call(service::GetMemoryMap, c.failing_read, EFI_DEVICE_ERROR);
  callback_runs = 0;
  failing_run = c.failing_run;
  exit_handoff_context context = {};
  // Called directly, without the runtime list, so GetMemoryMap call 1 is the probe and call 2 the
  // reading.
  EXPECT_EQ(efi_end_boot_phase(fw.image_handle(), &context, counting_callback), c.returned);
  EXPECT_EQ(callback_runs, c.runs);
  EXPECT_EQ(fw.call_count(service::ExitBootServices), 1u);
  EXPECT_EQ(fw.call_count(service::GetMemoryMap), 3u) << "the probe, the reading and the second reading";
  EXPECT_TRUE(handoff::calls_after_exit(fw).empty());
  EXPECT_FALSE(fw.boot_services_exited());
  EXPECT_NE(final_map(), nullptr);
  // Only the final map block, which remains installed.
  EXPECT_EQ(fw.pool_blocks_held(), 1u);
}

// Call 3 is the second reading, so the callback ran once; in the other case the second run fails
// after the reading succeeded.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExitBootSecondAttempt,
    testing::Values(second_attempt_case{"MapReadAgainFails", 3, 0, EFI_DEVICE_ERROR, 1},
                    second_attempt_case{"SecondCallbackFails", 0, 2, EFI_ABORTED, 2}),
    [](const auto &info) { return std::string(info.param.name); });

class ExitBootPciSwitchOff : public ExitBoot, public testing::WithParamInterface<bool> {};

// QEMU's root port with a device behind it: bus mastering is switched off
// only with its flag, and before the final map is read, since the switch-off
// allocates and so changes the map.
TEST_P(ExitBootPciSwitchOff, OnlyWithItsFlagAndBeforeTheFinalMapIsRead) {
  const bool flag = GetParam();
  fake::pci_topology pci(fw);
  pci.add_qemu_root_port_topology();
  // Index 1 is the root port and index 2 the device behind it in the fake topology.
  const fake::pci_function &root_port = *pci.functions()[1];
  const fake::pci_function &device = *pci.functions()[2];
  boot_option_flags.disable_early_pci_dma = flag ? 1 : 0;

  ASSERT_EQ(build_and_exit(), EFI_SUCCESS);

  EXPECT_EQ(pci.disconnected(device), flag);
  // In the PCI command register bit 2 enables bus mastering, so 0x0007 loses only that bit and
  // becomes 0x0003.
  EXPECT_EQ(root_port.command(), flag ? 0x0003 : 0x0007);
  const auto is_pci_call = [](const fake::call_record &call) {
    return call.service == service::DisconnectController || call.service == service::Pci_Read || call.service == service::Pci_Write ||
           call.service == service::GetLocation;
  };
  const auto is_final_reading = [this](const fake::call_record &call) {
    // A GetMemoryMap call into the installed map's buffer is the reading of the final map.
    return call.service == service::GetMemoryMap && call.address == reinterpret_cast<uint64_t>(final_map()->Descriptors);
  };
  const std::vector<fake::call_record> &calls = fw.calls();
  const auto first_reading = std::find_if(calls.begin(), calls.end(), is_final_reading);
  ASSERT_NE(first_reading, calls.end());
  // Searches from the end to find the last PCI-related call.
  const auto last_pci = std::find_if(calls.rbegin(), calls.rend(), is_pci_call);
  if (!flag) {
    EXPECT_EQ(last_pci, calls.rend()) << last_pci->service;
    return;
  }
  ASSERT_NE(last_pci, calls.rend());
  // The reverse iterator's base is one past the found element, so std::prev gives its position; it
  // must come before the first final reading.
  EXPECT_LT(std::prev(last_pci.base()) - calls.begin(), first_reading - calls.begin());
  // The switch-off's allocations happen before the map is read and leave no extra pool block.
  EXPECT_EQ(fw.pool_blocks_held(), 2u) << "the runtime list and the final map";
}

INSTANTIATE_TEST_SUITE_P(Flag, ExitBootPciSwitchOff, testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "Set" : "Unset"); });

TEST_F(ExitBoot, FirstCallbackFails_FinalMapWithdrawnAndFreedNoExitCalled) {
  exit_handoff_context context = {};
  // Fails the first run, so no ExitBootServices is tried.
  const auto failing = [](memory_map_record *, exit_handoff_context *) -> EFI_STATUS { return EFI_ABORTED; };
  EXPECT_EQ(efi_end_boot_phase(fw.image_handle(), &context, failing), EFI_ABORTED);
  EXPECT_EQ(fw.call_count(service::ExitBootServices), 0u);
  // The installed final map is removed from the configuration table and its block freed.
  EXPECT_EQ(final_map(), nullptr);
  expect_nothing_held();
}

TEST_F(ExitBoot, CallbackOnTreeWithoutPlaceholders_LoadError) {
  // An empty tree with no chosen properties, so handle_final_memory_map has nothing to fill.
  std::vector<uint8_t> fdt(4096);
  ASSERT_EQ(fdt_create_empty_tree(fdt.data(), 4096), 0);
  exit_handoff_context context = {};
  context.tree_address = reinterpret_cast<uint64_t>(fdt.data());
  boot_option_flags.novamap = 1;
  // novamap is set so the callback has no runtime list to use.
  EXPECT_EQ(efi_end_boot_phase(fw.image_handle(), &context, handle_final_memory_map), EFI_LOAD_ERROR);
  EXPECT_EQ(final_map(), nullptr);
  expect_nothing_held();
}

TEST_F(ExitBoot, MoreRuntimeRegionsThanTheListHolds_FailsBeforeExitReleasingEverything) {
  // After the list was sized, the map gains many runtime regions.
  fw.on_call(service::AllocatePool, [this](uint64_t ordinal) {
    // Only the first allocation, the runtime list, triggers the swap, so the list is already sized
    // for the old map.
    if (ordinal != 1) return;
    std::vector<EFI_MEMORY_DESCRIPTOR> map = {
        {EfiConventionalMemory, 0, fw.backed_start(), 0, fw.backed_bytes() / 4096, EFI_MEMORY_WB}};
    // 64 single-page runtime regions, 128 KiB apart, far more than the list was sized for.
    for (uint64_t i = 0; i < 64; ++i) map.push_back(runtime(0x1000000 + i * 0x20000, 1));
    fw.set_memory_map(map);
  });
  EXPECT_EQ(efi_transfer_to_kernel(fw.image_handle(), nullptr, 0x40000000, ""), EFI_LOAD_ERROR);
  EXPECT_EQ(fw.call_count(service::ExitBootServices), 0u);
  EXPECT_EQ(fw.console_text(),
            "EFI stub: Generating empty DTB\r\nEFI stub: Exiting boot services...\r\n"
            "EFI stub: ERROR: Exit boot services failed.\r\n"
            "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n");
  expect_nothing_held();
}

struct early_failure_case {
  const char *name;
  const char *service;
  uint64_t ordinal;
  EFI_STATUS injected;
  EFI_STATUS status;
  const char *message;
  // When true the fake performs the call before returning the injected status.
  bool granted = false;  // the call does its work, then answers EFI_WARN_STALE_DATA
};

class ExitBootEarlyFailure : public ExitBoot, public testing::WithParamInterface<early_failure_case> {};

TEST_P(ExitBootEarlyFailure, ReportsReleasesAndReturns) {
  const early_failure_case &c = GetParam();
  // refuse_call fails the ordinal-th call of the named service with the injected status, doing its
  // work first when granted is set.
  fake::refuse_call(fw, c.service, c.ordinal, c.injected, c.granted);
  EXPECT_EQ(efi_transfer_to_kernel(fw.image_handle(), nullptr, 0x40000000, ""), c.status);
  EXPECT_EQ(fw.console_text(), std::string(c.message) + "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n");
  EXPECT_EQ(host_cpu.kernel_entries, 0u);
  // Each failure releases what was allocated before it.
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitBootEarlyFailure,
    testing::Values(
        early_failure_case{"ProbeNotTooSmall", service::GetMemoryMap, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR,
                           "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n"},
        early_failure_case{"ListAllocation", service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
                           "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n"},
        // The status goes up to the boot manager, which takes a warning for
        // success: a warning becomes an error, and the list it granted is
        // given back.
        early_failure_case{"ListAllocationWarns", service::AllocatePool, 1, EFI_WARN_STALE_DATA, EFI_OUT_OF_RESOURCES,
                           "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n"},
        early_failure_case{"ListAllocationGrantedWithWarning", service::AllocatePool, 1, EFI_WARN_STALE_DATA,
                           EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n", true},
        early_failure_case{"TreePages", service::AllocatePages, 1, EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR,
                           "EFI stub: Generating empty DTB\r\nEFI stub: Exiting boot services...\r\n"
                           "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n"},
        early_failure_case{"TreePagesGrantedWithWarning", service::AllocatePages, 1, EFI_WARN_STALE_DATA, EFI_LOAD_ERROR,
                           "EFI stub: Generating empty DTB\r\nEFI stub: Exiting boot services...\r\n"
                           "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n",
                           true},
        early_failure_case{"FinalMapRead", service::GetMemoryMap, 3, EFI_DEVICE_ERROR, EFI_LOAD_ERROR,
                           "EFI stub: Generating empty DTB\r\nEFI stub: Exiting boot services...\r\n"
                           "EFI stub: ERROR: Exit boot services failed.\r\n"},
        early_failure_case{"FinalMapInstall", service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR,
                           "EFI stub: Generating empty DTB\r\nEFI stub: Exiting boot services...\r\n"
                           "EFI stub: ERROR: Exit boot services failed.\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ExitBoot, FirmwareTreeTooLarge_TreeBlockReleasedNoFallback) {
  // One page larger than the tree buffer, so the copy into the kernel's tree cannot succeed.
  std::vector<uint8_t> fdt(DEVICE_TREE_BUFFER_BYTES + 4096);
  ASSERT_EQ(fdt_create_empty_tree(fdt.data(), int(fdt.size())), 0);
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, fdt.data());
  EXPECT_EQ(efi_transfer_to_kernel(fw.image_handle(), nullptr, 0x40000000, ""), EFI_LOAD_ERROR);
  // Only the configuration table message appears: no empty tree is generated as a fallback.
  EXPECT_EQ(fw.console_text(),
            "EFI stub: Using DTB from configuration table\r\nEFI stub: Exiting boot services...\r\n"
            "EFI stub: ERROR: Unable to construct new device tree.\r\n"
            "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n");
  expect_nothing_held();
}

struct short_descriptor_case {
  const char *name;
  uint64_t call;             // the GetMemoryMap call that reports the stride
  // 32 is shorter than a descriptor; 52 is not a multiple of 8, so the 64-bit fields of later
  // descriptors fall off their natural alignment.
  uint64_t descriptor_size;  // shorter than a descriptor, or leaving them misaligned
  const char *message;
};

constexpr const char *PROBE_REFUSED = "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n";
constexpr const char *FINAL_MAP_REFUSED =
    "EFI stub: Generating empty DTB\r\nEFI stub: Exiting boot services...\r\n"
    "EFI stub: ERROR: Exit boot services failed.\r\n";

class ExitBootShortDescriptors : public ExitBoot, public testing::WithParamInterface<short_descriptor_case> {};

TEST_P(ExitBootShortDescriptors, MapWithUnusableStrideIsRefusedBeforeExit) {
  const short_descriptor_case &c = GetParam();
  // Swaps the firmware's GetMemoryMap for the wrapper, keeping the real one for it to call.
  real_get_memory_map = fw.system_table()->BootServices->GetMemoryMap;
  fw.system_table()->BootServices->GetMemoryMap = short_descriptor_get_memory_map;
  // Reset per case because the counters are globals.
  get_memory_map_calls = 0;
  short_descriptor_call = c.call;
  reported_descriptor_size = c.descriptor_size;
  EXPECT_EQ(efi_transfer_to_kernel(fw.image_handle(), nullptr, 0x40000000, ""), EFI_LOAD_ERROR);
  EXPECT_EQ(fw.call_count(service::ExitBootServices), 0u);
  EXPECT_EQ(fw.console_text(), std::string(c.message) + "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n");
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExitBootShortDescriptors,
    testing::Values(short_descriptor_case{"ProbeShort", 1, 32, PROBE_REFUSED},
                    short_descriptor_case{"ProbeMisaligned", 1, 52, PROBE_REFUSED},
                    short_descriptor_case{"FinalMapShort", 3, 32, FINAL_MAP_REFUSED},
                    short_descriptor_case{"FinalMapMisaligned", 3, 52, FINAL_MAP_REFUSED}),
    [](const auto &info) { return std::string(info.param.name); });

struct dtb_word_case {
  const char *name;
  const char *command_line;
  bool reported;
};

class ExitBootDtbWord : public ExitBoot, public testing::WithParamInterface<dtb_word_case> {};

TEST_P(ExitBootDtbWord, DtbAnywhereIsReportedAndIgnored) {
  const dtb_word_case &c = GetParam();
  ASSERT_EQ(build_and_exit(c.command_line), EFI_SUCCESS);
  const std::string text = fw.console_text();
  // find returning 0 means the message comes first on the console, before any other output.
  EXPECT_EQ(text.find("EFI stub: ERROR: Ignoring DTB from command line.\r\n") == 0, c.reported) << text;
}

// Matching is by the text dtb= anywhere in the line, even inside a longer word, and is
// case-sensitive.
INSTANTIATE_TEST_SUITE_P(Cases, ExitBootDtbWord,
                         testing::Values(dtb_word_case{"Word", "dtb=board.dtb", true},
                                         dtb_word_case{"InsideLongerWord", "quiet xdtb=1", true},
                                         dtb_word_case{"WithoutEquals", "dtb", false},
                                         dtb_word_case{"UpperCase", "DTB=x", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ExitBoot, FirmwareTreeTable_CopiedIntoTheKernelsTreeAndLeftAsFound) {
  std::vector<uint8_t> fdt(4096);
  ASSERT_EQ(fdt_create_empty_tree(fdt.data(), 4096), 0);
  // A memory reservation that the kernel's tree must not inherit.
  ASSERT_EQ(fdt_add_mem_rsv(fdt.data(), 0x80000000, 0x10000), 0);
  const int chosen = fdt_add_subnode(fdt.data(), 0, "chosen");
  ASSERT_GE(chosen, 0);
  // A chosen property that must be copied through.
  ASSERT_EQ(fdt_setprop_string(fdt.data(), chosen, "stdout-path", "/pl011@9000000"), 0);
  // Snapshot used to check that the firmware's tree is not modified.
  const std::vector<uint8_t> before = fdt;
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, fdt.data());

  ASSERT_EQ(build_and_exit(), EFI_SUCCESS);
  EXPECT_EQ(fw.console_text(), "EFI stub: Using DTB from configuration table\r\nEFI stub: Exiting boot services...\r\n");
  const void *kernel_tree = reinterpret_cast<const void *>(tree);
  // The kernel's tree is a separate copy, not the firmware's buffer.
  EXPECT_NE(kernel_tree, static_cast<const void *>(fdt.data()));
  EXPECT_EQ(fdt_num_mem_rsv(kernel_tree), 0);
  EXPECT_EQ(handoff::chosen_property(kernel_tree, "stdout-path"),
            (std::vector<uint8_t>{'/', 'p', 'l', '0', '1', '1', '@', '9', '0', '0', '0', '0', '0', '0', 0}));
  expect_tree_holds_final_map();
  EXPECT_EQ(fdt, before);
  // The configuration table still points at the firmware's tree.
  EXPECT_EQ(fw.configuration_table(EFI_DTB_TABLE_GUID), fdt.data());
}

TEST_F(ExitBoot, Transfer_EntersKernelWithTheTreeAndItsPackedSize) {
  // KERNEL_ENTRY_RETURNED is returned because the host fake's kernel entry returns instead of
  // taking over.
  EXPECT_EQ(efi_transfer_to_kernel(fw.image_handle(), nullptr, 0x40000000, "quiet"), KERNEL_ENTRY_RETURNED);
  ASSERT_EQ(host_cpu.kernel_entries, 1u);
  EXPECT_EQ(host_cpu.kernel_entry, 0x40000000u);
  // The kernel receives the tree address as its argument.
  const auto *fdt = reinterpret_cast<const void *>(host_cpu.kernel_argument);
  EXPECT_EQ(fdt_check_header(fdt), 0);
  // The command line ends up as bootargs, with a terminating zero.
  EXPECT_EQ(handoff::chosen_property(fdt, "bootargs"), (std::vector<uint8_t>{'q', 'u', 'i', 'e', 't', 0}));
  EXPECT_EQ(handoff::calls_after_exit(fw), std::vector<std::string>{service::SetVirtualAddressMap});
}

}  // namespace
