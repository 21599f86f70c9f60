#include "boot/entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cmdline/options.h"
#include "decompress/heap.h"
#include "tests/fake_firmware/fake_memory_attribute.h"
#include "tests/fake_firmware/fake_rng.h"
#include "tests/fake_firmware/fake_tcg.h"
#include "tests/support/test_payload.h"

namespace {

constexpr uint64_t KIB64 = 0x10000;
constexpr uint64_t MIB2 = 0x200000;

// Changes bytes of the (writable, host-only) test payload for one test.
class payload_patch {
 public:
  payload_patch(size_t offset, std::vector<uint8_t> bytes)
      : at_(const_cast<uint8_t *>(compressed_image_start) + offset), saved_(at_, at_ + bytes.size()) {
    std::memcpy(at_, bytes.data(), bytes.size());
  }
  ~payload_patch() { std::memcpy(at_, saved_.data(), saved_.size()); }

 private:
  uint8_t *at_;
  std::vector<uint8_t> saved_;
};

payload_patch patch_isize(uint32_t isize) {
  return payload_patch(test_payload::compressed_bytes() - 4,
                       {uint8_t(isize), uint8_t(isize >> 8), uint8_t(isize >> 16), uint8_t(isize >> 24)});
}

class Entry : public testing::Test {
 protected:
  fake::firmware fw{64ull << 20};
  // The memory-attribute step runs right after inflation: its protocol lookup
  // is where the kernel block is looked at.
  fake::memory_attribute_protocol attributes{fw, 0};
  // The kernel block as it was when the firmware was last asked for a
  // protocol.
  fake::page_block kernel{};
  bool kernel_matches_payload = false;

  void SetUp() override {
    fw.on_call("AllocatePages", [this](uint64_t) { capture_kernel(); });
    fw.on_call("LocateProtocol", [this](uint64_t) { capture_kernel(); });
  }

  void capture_kernel() {
    for (const auto &block : fw.page_blocks()) {
      if (block.type != EfiLoaderCode) continue;
      kernel = block;
      kernel_matches_payload = std::memcmp(reinterpret_cast<void *>(block.address), test_payload_expected_start,
                                           test_payload::expected_bytes()) == 0;
    }
  }

  EFI_STATUS run(const std::u16string &options = u"") {
    if (!options.empty()) fw.set_load_options(options);
    return efi_decompressor_entry(fw.image_handle(), fw.system_table());
  }

  void expect_nothing_held() {
    EXPECT_EQ(fw.pages_held(), 0u);
    EXPECT_EQ(fw.pool_blocks_held(), 0u);
    EXPECT_EQ(fw.tables_installed_by_image(), 0u);
    EXPECT_EQ(bump_live_blocks, 0);
  }

  // Start of the last slot of the given alignment in the backed region.
  uint64_t last_slot(uint64_t alignment) const {
    return (fw.backed_start() + fw.backed_bytes() - kernel.pages * 4096) / alignment * alignment;
  }
};

TEST_F(Entry, GoodPayload_InflatesIntoKernelBlockThenReleasesEverything) {
  EXPECT_EQ(run(), EFI_LOAD_ERROR);  // nothing after decompression exists yet
  EXPECT_TRUE(kernel_matches_payload);
  EXPECT_EQ(kernel.pages * 4096, test_payload::expected_bytes());
  EXPECT_EQ(fw.console_text(), "");
  expect_nothing_held();
}

TEST_F(Entry, NoRandomSource_InformsSetsNokaslrAndTakesLast64KiBSlot) {
  EXPECT_EQ(run(u"efi=debug"), EFI_LOAD_ERROR);
  EXPECT_EQ(fw.console_text(),
            "EFI stub: Decompressing Karvo Kernel...\r\n"
            "EFI stub: EFI_RNG_PROTOCOL unavailable\r\n");
  EXPECT_EQ(boot_option_flags.nokaslr, 1);
  EXPECT_EQ(kernel.address, last_slot(KIB64));
  EXPECT_NE(kernel.address % MIB2, 0u) << "64 KiB slots, not 2 MiB";
  expect_nothing_held();
}

TEST_F(Entry, Nokaslr_AsksNoRandomBytesAndTakesLast2MiBSlot) {
  fake::rng_protocol rng(fw);
  EXPECT_EQ(run(u"nokaslr efi=debug"), EFI_LOAD_ERROR);
  EXPECT_EQ(fw.console_text(),
            "EFI stub: Decompressing Karvo Kernel...\r\n"
            "EFI stub: KASLR disabled on kernel command line\r\n");
  EXPECT_TRUE(rng.requests.empty());
  EXPECT_EQ(kernel.address, last_slot(MIB2));
  expect_nothing_held();
}

TEST_F(Entry, RandomSeedZero_TakesFirstSlot) {
  fake::rng_protocol rng(fw);
  rng.script = {0, 0, 0, 0};
  EXPECT_EQ(run(), EFI_LOAD_ERROR);
  EXPECT_EQ(boot_option_flags.nokaslr, 0);
  EXPECT_EQ(kernel.address, (fw.backed_start() + KIB64 - 1) / KIB64 * KIB64);
  EXPECT_TRUE(kernel_matches_payload);
}

TEST_F(Entry, RandomSourceFails_ReportsStatusAndFallsBackToFixedSlot) {
  fake::rng_protocol rng(fw);
  fw.fail_call("GetRNG", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(run(), EFI_LOAD_ERROR);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000007)\r\n");
  EXPECT_EQ(boot_option_flags.nokaslr, 1);
  EXPECT_EQ(kernel.address, last_slot(KIB64));
  expect_nothing_held();
}

TEST_F(Entry, LoadedImageMissing_ReportsAndReturnsItsStatus) {
  fw.fail_call("HandleProtocol", 1, EFI_UNSUPPORTED);
  EXPECT_EQ(run(), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: EFI decompressor: Failed to locate parent's loaded image protocol\r\n");
  EXPECT_EQ(fw.call_count("AllocatePool"), 0u);
  expect_nothing_held();
}

TEST_F(Entry, NoConventionalMemoryFits_ReportsAndFreesCommandLine) {
  fw.set_memory_map({{EfiConventionalMemory, 0, fw.backed_start(), 0, 16, 0}});
  EXPECT_EQ(run(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to allocate memory\r\n");
  expect_nothing_held();
}

TEST_F(Entry, CorruptDeflateData_ReportsTwiceReleasesBlockThenCommandLine) {
  payload_patch corrupt(10, {0x07});  // final block of the reserved type 3
  EXPECT_EQ(run(), EFI_DEVICE_ERROR);
  EXPECT_EQ(fw.console_text(),
            "EFI stub: ERROR: EFI decompressor: uncompression error\r\n"
            "EFI stub: ERROR: EFI decompressor: Decompression failed\r\n");
  expect_nothing_held();
  const auto &calls = fw.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].service, "FreePages");
  EXPECT_EQ(calls.back().service, "FreePool");
}

struct isize_case {
  const char *name;
  uint32_t isize;
  EFI_STATUS status;
  const char *console;
};

class EntryIsize : public Entry, public testing::WithParamInterface<isize_case> {};

TEST_P(EntryIsize, SizeOutOfRange_RefusedBeforeAnyPageIsClaimed) {
  const isize_case &c = GetParam();
  auto patch = patch_isize(c.isize);
  EXPECT_EQ(run(), c.status);
  EXPECT_EQ(fw.console_text(), c.console);
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryIsize,
    testing::Values(
        isize_case{"Zero", 0, EFI_LOAD_ERROR, "EFI stub: ERROR: Kernel image size out of range: 0 bytes\r\n"},
        isize_case{"OneAboveLimit", 0xffff0001u, EFI_LOAD_ERROR,
                   "EFI stub: ERROR: Kernel image size out of range: 4294901761 bytes\r\n"},
        isize_case{"AllOnes", 0xffffffffu, EFI_LOAD_ERROR,
                   "EFI stub: ERROR: Kernel image size out of range: 4294967295 bytes\r\n"},
        isize_case{"AtLimit_TooBigForMemory", 0xffff0000u, EFI_OUT_OF_RESOURCES,
                   "EFI stub: ERROR: Failed to allocate memory\r\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Entry, IsizeOneAboveMultiple_RoundsBlockUpTo64KiB) {
  auto patch = patch_isize(static_cast<uint32_t>(test_payload::expected_bytes() + 1));
  EXPECT_EQ(run(), EFI_LOAD_ERROR);
  EXPECT_EQ(kernel.pages * 4096, test_payload::expected_bytes() + KIB64);
  EXPECT_TRUE(kernel_matches_payload);
}

// Every firmware call the entry makes fails once, in turn: each run returns a
// failure status and leaves nothing behind.
TEST(EntryFaultInjection, EachCallFailingOnce_ReturnsErrorAndLeavesNothingHeld) {
  struct setup {
    fake::firmware fw{64ull << 20};
    fake::rng_protocol rng{fw};
    fake::memory_attribute_protocol attributes{fw, EFI_MEMORY_XP};
    fake::tcg2_protocol tcg2{fw};
    setup() { fw.set_load_options(u"efi=debug video=efifb:auto"); }
  };
  std::vector<fake::call_record> baseline;
  {
    setup s;
    ASSERT_EQ(efi_decompressor_entry(s.fw.image_handle(), s.fw.system_table()), EFI_LOAD_ERROR);
    baseline = s.fw.calls();
  }
  ASSERT_GT(baseline.size(), 10u);
  for (const auto &call : baseline) {
    SCOPED_TRACE(call.service + " #" + std::to_string(call.ordinal));
    setup s;
    s.fw.fail_call(call.service, call.ordinal, EFI_DEVICE_ERROR);
    const EFI_STATUS status = efi_decompressor_entry(s.fw.image_handle(), s.fw.system_table());
    EXPECT_TRUE(EFI_ERROR(status));
    // A refused release keeps what it was asked to release; that is the
    // firmware's doing, not a leak of the image's.
    if (call.service == "FreePages" || call.service == "FreePool") continue;
    EXPECT_EQ(s.fw.pages_held(), 0u);
    EXPECT_EQ(s.fw.pool_blocks_held(), 0u);
    EXPECT_EQ(s.fw.tables_installed_by_image(), 0u);
    EXPECT_EQ(bump_live_blocks, 0);
  }
}

}  // namespace
