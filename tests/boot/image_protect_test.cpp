/*
 * Drives the image-protection step against the host CPU trace and a fake memory attribute
 * protocol. The cache tests set CTR_EL0 and CLIDR_EL1 on host_cpu, call
 * clean_caches_and_protect_image and read back the recorded cache and barrier operations in order.
 * The attribute tests give every page of a 2 MiB image one starting attribute value and can make
 * one firmware service fail on its Nth call. They then run efi_protect_kernel_image and compare
 * the accepted changes, the final attributes of the code and data ranges, and the console warning.
 * Each test resets host_cpu or builds its own fake firmware, so no state carries between cases.
 */
#include "boot/image_protect.h"

#include <gtest/gtest.h>

#include <optional>

#include "arch_cpu.h"
#include "boot/arch/sync_code_region.h"
#include "tests/fake_firmware/fake_memory_attribute.h"

namespace service = fake::service;

namespace {

constexpr uint64_t BASE = 0x40000000;
// The image is 2 MiB at a 1 GiB base, both multiples of the EFI page size, so ranges built from
// them pass the fake protocol's alignment checks.
constexpr uint64_t KERNEL_SIZE = 0x200000;

// CTR_EL0 with IDC clear and the given DminLine; CLIDR_EL1 from its levels.
uint64_t ctr(uint64_t dminline, bool idc) { return (idc ? 1ull << 28 : 0) | dminline << 16; }
// CLIDR_EL1 places LoUIS at bit 21, LoC at bit 24 and LoUU at bit 27.
uint64_t clidr(uint64_t louis, uint64_t loc, uint64_t louu) { return louis << 21 | loc << 24 | louu << 27; }

// One cache geometry: expected_lines is how many DC CIVAC operations come before the
// four-operation barrier tail, and line_bytes is the stride between their addresses.
struct cache_case {
  const char *name;
  uint64_t ctr_el0;
  uint64_t clidr_el1;
  uint64_t expected_lines;
  uint64_t line_bytes;
};

class CleanCaches : public testing::TestWithParam<cache_case> {
 protected:
  fake::firmware fw;
  // host_cpu is one global trace shared by every test, so it is cleared before each case.
  void SetUp() override { host_cpu = {}; }
};

// The cleans (when any), then DSB ISH, IC IALLUIS, DSB ISH, ISB: the cleans
// complete before the invalidation, and the invalidation before the next fetch.
TEST_P(CleanCaches, CleansWholeLinesThenBarrierThenInvalidatesICache) {
  const cache_case &c = GetParam();
  host_cpu.ctr_el0 = c.ctr_el0;
  host_cpu.clidr_el1 = c.clidr_el1;
  clean_caches_and_protect_image(BASE, KERNEL_SIZE);

  // The trace must hold exactly the cleans plus DSB, IC, DSB, ISB; a wrong length stops the test
  // before the entries are indexed.
  ASSERT_EQ(host_cpu.trace_length, c.expected_lines + 4);
  for (uint64_t i = 0; i < c.expected_lines; ++i) {
    EXPECT_EQ(host_cpu.trace[i].op, host_cpu_op::dc_civac) << i;
    EXPECT_EQ(host_cpu.trace[i].address, BASE + i * c.line_bytes) << i;
  }
  const host_cpu_op tail[] = {host_cpu_op::dsb_ish, host_cpu_op::ic_ialluis, host_cpu_op::dsb_ish,
                              host_cpu_op::isb};
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(host_cpu.trace[c.expected_lines + i].op, tail[i]) << i;
}

// The host build's code region is 64 KiB.
static_assert(0x10000 / 64 + 4 <= HOST_CPU_TRACE_CAPACITY);
// DminLine counts 4-byte words as a power of two, so ctr(4) is 64 bytes and the 64 KiB region
// takes 1024 cleans, ctr(10) is 4096 bytes and takes 16, and ctr(15) is 0x20000 bytes, larger than
// the region, so it takes one. Cleaning is skipped when IDC is set, when LoC is zero, or when LoUU
// and LoUIS are both zero; LoUU alone is enough to clean.
INSTANTIATE_TEST_SUITE_P(
    Cases, CleanCaches,
    testing::Values(cache_case{"IdcSet_NoCleaning", ctr(4, true), clidr(1, 1, 1), 0, 64},
                    cache_case{"LocZero_NoCleaning", ctr(4, false), clidr(1, 0, 1), 0, 64},
                    cache_case{"LouuAndLouisZero_NoCleaning", ctr(4, false), clidr(0, 1, 0), 0, 64},
                    cache_case{"Lines64Bytes", ctr(4, false), clidr(1, 1, 1), 0x10000 / 64, 64},
                    cache_case{"OnlyLouu_Cleans", ctr(4, false), clidr(0, 1, 1), 0x10000 / 64, 64},
                    cache_case{"Lines4KiB", ctr(10, false), clidr(1, 1, 1), 0x10000 / 4096, 4096},
                    cache_case{"Lines128KiB_LargerThanRegion_OneLine", ctr(15, false), clidr(1, 1, 1), 1, 0x20000}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SyncCodeRegion, PartialLastLineIsNotCleaned) {
  host_cpu = {};
  // 224 bytes at 64-byte lines is three whole lines plus 32 bytes: cleans at BASE, BASE+64 and
  // BASE+128, then the barrier tail, so the trace has seven entries and the fourth is the first
  // DSB.
  arch_sync_code_region(BASE, 3 * 64 + 32, 64, true);
  ASSERT_EQ(host_cpu.trace_length, 3u + 4u);
  EXPECT_EQ(host_cpu.trace[2].op, host_cpu_op::dc_civac);
  EXPECT_EQ(host_cpu.trace[2].address, BASE + 2 * 64);
  EXPECT_EQ(host_cpu.trace[3].op, host_cpu_op::dsb_ish);
}

constexpr uint64_t CODE_SIZE = 0x10000;

struct protect_case {
  const char *name;
  uint64_t initial;               // attributes of every page before the call
  uint64_t code_size;
  const char *failing_service;    // nullptr: nothing fails
  // Counts from 1: the case that refuses the data step names the second SetMemoryAttributes call.
  uint64_t failing_ordinal;
  std::vector<fake::memory_attribute_call> expected_changes;  // successful changes, in order
  uint64_t expected_code;         // attributes of every code page afterwards
  uint64_t expected_data;         // attributes of every data page afterwards
  const char *expected_warning;   // nullptr: no output
  // The stale-data case replaces this with a warning status, which must still count as a failed
  // read.
  EFI_STATUS injected = EFI_ACCESS_DENIED;
};

class ProtectKernelImage : public testing::TestWithParam<protect_case> {};

TEST_P(ProtectKernelImage, ChangesAttributesInOrderAndWarnsOnRefusal) {
  const protect_case &c = GetParam();
  fake::firmware fw;
  fake::memory_attribute_protocol attributes(fw, c.initial);
  // The failure is armed before the call, so the chosen call of that service returns the injected
  // status instead of acting.
  if (c.failing_service != nullptr) fw.fail_call(c.failing_service, c.failing_ordinal, c.injected);

  efi_protect_kernel_image(BASE, KERNEL_SIZE, c.code_size);

  // changes() holds only calls that altered attributes, so a refused call never shows up here.
  const std::vector<fake::memory_attribute_call> changes = attributes.changes();
  ASSERT_EQ(changes.size(), c.expected_changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    EXPECT_EQ(changes[i].service, c.expected_changes[i].service);
    EXPECT_EQ(changes[i].base, c.expected_changes[i].base);
    EXPECT_EQ(changes[i].length, c.expected_changes[i].length);
    EXPECT_EQ(changes[i].attributes, c.expected_changes[i].attributes);
  }
  // Every call the image made was one the protocol accepts, unless refused
  // on purpose.
  for (const auto &call : attributes.calls) {
    if (call.status != EFI_SUCCESS) EXPECT_EQ(call.status, c.injected) << call.service;
  }
  EXPECT_EQ(attributes.uniform_attributes(BASE, c.code_size), c.expected_code);
  // When the code fills the image there is no data range, so expected_data goes unchecked.
  if (c.code_size < KERNEL_SIZE) {
    EXPECT_EQ(attributes.uniform_attributes(BASE + c.code_size, KERNEL_SIZE - c.code_size), c.expected_data);
  }
  // Every warning carries the "EFI stub: " prefix; a case without a warning expects an empty
  // console.
  EXPECT_EQ(fw.console_text(), c.expected_warning == nullptr ? "" : std::string("EFI stub: ") + c.expected_warning);
}

// Expected changes carry EFI_SUCCESS because changes() holds only accepted calls.
const fake::memory_attribute_call SET_RO{service::SetMemoryAttributes, BASE, CODE_SIZE, EFI_MEMORY_RO, EFI_SUCCESS};
const fake::memory_attribute_call CLEAR_XP{service::ClearMemoryAttributes, BASE, CODE_SIZE, EFI_MEMORY_XP, EFI_SUCCESS};
// The data range is the rest of the image after the code: 0x1F0000 bytes from BASE + 0x10000.
const fake::memory_attribute_call SET_DATA_XP{service::SetMemoryAttributes, BASE + CODE_SIZE, KERNEL_SIZE - CODE_SIZE,
                                              EFI_MEMORY_XP, EFI_SUCCESS};
const fake::memory_attribute_call SET_ALL_RO{service::SetMemoryAttributes, BASE, KERNEL_SIZE, EFI_MEMORY_RO,
                                             EFI_SUCCESS};
const fake::memory_attribute_call CLEAR_ALL_XP{service::ClearMemoryAttributes, BASE, KERNEL_SIZE, EFI_MEMORY_XP,
                                               EFI_SUCCESS};
constexpr uint64_t RO = EFI_MEMORY_RO;
constexpr uint64_t XP = EFI_MEMORY_XP;

// On an XP image the code loses XP after going read-only; on an executable image the data gains XP
// instead; when the code fills the image there is no data step. A refused read-only step stops
// everything, a refused XP clear leaves the code RO|XP, a refused data step leaves the data
// executable, and a failed or warning read changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProtectKernelImage,
    testing::Values(
        protect_case{"BlockNonExecutable_CodeLosesXp", XP, CODE_SIZE, nullptr, 0, {SET_RO, CLEAR_XP}, RO, XP, nullptr},
        protect_case{"BlockExecutable_DataGainsXp", 0, CODE_SIZE, nullptr, 0, {SET_RO, SET_DATA_XP}, RO, XP, nullptr},
        protect_case{"CodeFillsBlock_Executable_NoDataChange", 0, KERNEL_SIZE, nullptr, 0, {SET_ALL_RO}, RO, 0,
                     nullptr},
        protect_case{"CodeFillsBlock_NonExecutable", XP, KERNEL_SIZE, nullptr, 0, {SET_ALL_RO, CLEAR_ALL_XP}, RO, 0,
                     nullptr},
        protect_case{"GetFails_WarnsWithStatus", 0, CODE_SIZE, service::GetMemoryAttributes, 1, {}, 0, 0,
                     "WARNING: Failed to retrieve memory attributes for image region: 0x800000000000000f\r\n"},
        // Attributes that were not read are not acted on: a warning that
        // leaves them unread (here XP, which the code must lose) is a failure.
        protect_case{"GetWarns_WarnsWithStatusChangesNothing", XP, CODE_SIZE, service::GetMemoryAttributes, 1, {}, XP, XP,
                     "WARNING: Failed to retrieve memory attributes for image region: 0x5\r\n",
                     EFI_WARN_STALE_DATA},
        protect_case{"ReadOnlyRefused_OneWarningNothingElse", XP, CODE_SIZE, service::SetMemoryAttributes, 1, {}, XP, XP,
                     "WARNING: Failed to remap code region read-only\r\n"},
        protect_case{"ClearXpRefused_Warns", XP, CODE_SIZE, service::ClearMemoryAttributes, 1, {SET_RO}, RO | XP, XP,
                     "WARNING: Failed to remap code region executable\r\n"},
        protect_case{"DataXpRefused_Warns", 0, CODE_SIZE, service::SetMemoryAttributes, 2, {SET_RO}, RO, 0,
                     "WARNING: Failed to remap data region non-executable\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ProtectKernelImageMixed, BlockWithDifferingAttributes_WarnsWithNoMappingAndChangesNothing) {
  fake::firmware fw;
  fake::memory_attribute_protocol attributes(fw, 0);
  // Only the last page of the image carries XP, so the read over the image region spans differing
  // attributes and the fake returns its no-mapping status, which the warning prints.
  attributes.changed_pages[BASE + KERNEL_SIZE - EFI_PAGE_SIZE] = EFI_MEMORY_XP;
  efi_protect_kernel_image(BASE, KERNEL_SIZE, CODE_SIZE);
  EXPECT_TRUE(attributes.changes().empty());
  EXPECT_EQ(fw.console_text(),
            "EFI stub: WARNING: Failed to retrieve memory attributes for image region: 0x8000000000000011\r\n");
}

// Each malformed request (zero length, null result pointer, unaligned base, partial page, an
// attribute the fake refuses, an empty clear mask) is rejected with no page touched. A valid set
// then changes exactly one page, after which a two-page read spans differing pages.
TEST(FakeMemoryAttributes, RefusesWhatTheProtocolRefuses) {
  fake::firmware fw;
  fake::memory_attribute_protocol attributes(fw, 0);
  EFI_MEMORY_ATTRIBUTE_PROTOCOL *p = &attributes.protocol;
  uint64_t value = 0;
  EXPECT_EQ(p->GetMemoryAttributes(p, BASE, 0, &value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->GetMemoryAttributes(p, BASE, EFI_PAGE_SIZE, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->SetMemoryAttributes(p, BASE, 0, EFI_MEMORY_XP), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->SetMemoryAttributes(p, BASE + 1, EFI_PAGE_SIZE, EFI_MEMORY_XP), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->SetMemoryAttributes(p, BASE, EFI_PAGE_SIZE + 1, EFI_MEMORY_XP), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->SetMemoryAttributes(p, BASE, EFI_PAGE_SIZE, EFI_MEMORY_WB), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p->ClearMemoryAttributes(p, BASE, EFI_PAGE_SIZE, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(attributes.changed_pages.empty());
  EXPECT_EQ(p->SetMemoryAttributes(p, BASE, EFI_PAGE_SIZE, fake::MEMORY_RP | EFI_MEMORY_RO), EFI_SUCCESS);
  EXPECT_EQ(attributes.attributes_of(BASE), fake::MEMORY_RP | EFI_MEMORY_RO);
  EXPECT_EQ(attributes.attributes_of(BASE + EFI_PAGE_SIZE), 0u);
  EXPECT_EQ(p->GetMemoryAttributes(p, BASE, 2 * EFI_PAGE_SIZE, &value), fake::NO_MAPPING);
}

TEST(ProtectKernelImageWithoutProtocol, DoesNothingAndPrintsNothing) {
  fake::firmware fw;
  efi_protect_kernel_image(BASE, KERNEL_SIZE, CODE_SIZE);
  EXPECT_EQ(fw.console_text(), "");
  // A missing protocol is silent: one lookup and no console output.
  EXPECT_EQ(fw.call_count(service::LocateProtocol), 1u);
}

}  // namespace
