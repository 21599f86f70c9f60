#include "boot/entry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "arch_cpu.h"
#include "boot/device_tree.h"
#include "boot/exit_boot.h"
#include "bootfiles/initrd.h"
#include "cmdline/options.h"
#include "decompress/heap.h"
#include "platform/event_log.h"
#include "platform/random.h"
#include "tests/boot/handoff_checks.h"
#include "tests/fake_firmware/fake_file_system.h"
#include "tests/fake_firmware/fake_load_file2.h"
#include "tests/fake_firmware/event_log_builder.h"
#include "graphics/framebuffer_table.h"
#include "tests/fake_firmware/fake_graphics.h"
#include "tests/fake_firmware/granted_with_warning.h"
#include "tests/fake_firmware/fake_memory_attribute.h"
#include "tests/fake_firmware/fake_pci.h"
#include "tests/fake_firmware/fake_rng.h"
#include "tests/fake_firmware/fake_tcg.h"
#include "tests/support/test_payload.h"

namespace service = fake::service;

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
    host_cpu = {};
    // Observers for the tests that get as far as a kernel block; the others
    // stop before any page is claimed or before the block is looked at.
    fw.on_call(service::AllocatePages, [this](uint64_t) { capture_kernel(); }, fake::arming::may_not_fire);
    fw.on_call(service::LocateProtocol, [this](uint64_t) { capture_kernel(); }, fake::arming::may_not_fire);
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

  // The boot reached the jump: the kernel is entered at the first byte of
  // its block with the tree's 2 MiB block in x0, and the kernel keeps its
  // pages and the tree's.
  void expect_kernel_entered(EFI_STATUS status) {
    EXPECT_EQ(status, KERNEL_ENTRY_RETURNED);
    EXPECT_TRUE(fw.boot_services_exited());
    ASSERT_EQ(host_cpu.kernel_entries, 1u);
    EXPECT_EQ(host_cpu.kernel_entry, kernel.address);
    bool tree_block = false;
    for (const auto &block : fw.page_blocks()) {
      if (block.address == host_cpu.kernel_argument && block.pages * 4096 == DEVICE_TREE_BUFFER_BYTES) tree_block = true;
    }
    EXPECT_TRUE(tree_block) << "x0 is the tree's block";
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

TEST_F(Entry, GoodPayload_InflatesIntoKernelBlockAndEntersIt) {
  expect_kernel_entered(run());
  EXPECT_TRUE(kernel_matches_payload);
  EXPECT_EQ(kernel.pages * 4096, test_payload::expected_bytes());
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Entry, BootFailsAfterDecompression_ReleasesKernelBlockThenCommandLine) {
  fw.fail_call(service::AllocatePages, 2, EFI_OUT_OF_RESOURCES);  // the tree's block
  EXPECT_EQ(run(), EFI_LOAD_ERROR);
  EXPECT_EQ(host_cpu.kernel_entries, 0u);
  const auto &calls = fw.calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2].service, service::FreePages);
  EXPECT_EQ(calls.back().service, service::FreePool);
  EXPECT_EQ(fw.pages_held(), 0u);
  // The reservation list head belongs to the kernel once installed.
  EXPECT_EQ(fw.pool_blocks_held(), 1u);
  EXPECT_EQ(fw.tables_installed_by_image(), 1u);
  fw.allow_held_at_end();
}

TEST_F(Entry, NoRandomSource_InformsSetsNokaslrAndTakesLast64KiBSlot) {
  expect_kernel_entered(run(u"efi=debug"));
  EXPECT_EQ(fw.console_text(),
            "EFI stub: Decompressing Karvo Kernel...\r\n"
            "EFI stub: EFI_RNG_PROTOCOL unavailable\r\n"
            "EFI stub: Generating empty DTB\r\n"
            "EFI stub: Exiting boot services...\r\n");
  EXPECT_EQ(boot_option_flags.nokaslr, 1);
  EXPECT_EQ(kernel.address, last_slot(KIB64));
  EXPECT_NE(kernel.address % MIB2, 0u) << "64 KiB slots, not 2 MiB";
}

TEST_F(Entry, Nokaslr_AsksNoRandomBytesAndTakesLast2MiBSlot) {
  fake::rng_protocol rng(fw);
  expect_kernel_entered(run(u"nokaslr efi=debug"));
  EXPECT_EQ(fw.console_text(),
            "EFI stub: Decompressing Karvo Kernel...\r\n"
            "EFI stub: KASLR disabled on kernel command line\r\n"
            "EFI stub: Generating empty DTB\r\n"
            "EFI stub: Exiting boot services...\r\n");
  // Only the seed table asks for bytes; placement and "kaslr-seed" do not.
  for (const auto &request : rng.requests) EXPECT_EQ(request.length, BOOT_SEED_FRESH_BYTES);
  EXPECT_EQ(kernel.address, last_slot(MIB2));
}

TEST_F(Entry, RandomSeedZero_TakesFirstSlot) {
  fake::rng_protocol rng(fw);
  rng.script = {0, 0, 0, 0};
  expect_kernel_entered(run());
  EXPECT_EQ(boot_option_flags.nokaslr, 0);
  EXPECT_EQ(kernel.address, (fw.backed_start() + KIB64 - 1) / KIB64 * KIB64);
  EXPECT_TRUE(kernel_matches_payload);
}

struct random_failure_case {
  const char *name;
  EFI_STATUS status;
  const char *console;
};

const random_failure_case RANDOM_FAILURE_CASES[] = {
    {"Error", EFI_DEVICE_ERROR, "EFI stub: ERROR: efi_get_random_bytes() failed (0x8000000000000007)\r\n"},
    {"Warning", EFI_WARN_STALE_DATA, "EFI stub: ERROR: efi_get_random_bytes() failed (0x5)\r\n"},
};

class EntryRandomSource : public Entry, public testing::WithParamInterface<random_failure_case> {};

TEST_P(EntryRandomSource, Fails_ReportsStatusAndFallsBackToFixedSlot) {
  fake::rng_protocol rng(fw);
  fw.fail_call(service::GetRNG, 1, GetParam().status);
  expect_kernel_entered(run());
  EXPECT_EQ(fw.console_text(), GetParam().console);
  EXPECT_EQ(boot_option_flags.nokaslr, 1);
  EXPECT_EQ(kernel.address, last_slot(KIB64));
}

INSTANTIATE_TEST_SUITE_P(Statuses, EntryRandomSource, testing::ValuesIn(RANDOM_FAILURE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Entry, LoadedImageMissing_ReportsAndReturnsItsStatus) {
  fw.fail_call(service::HandleProtocol, 1, EFI_UNSUPPORTED);
  EXPECT_EQ(run(), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: EFI decompressor: Failed to locate parent's loaded image protocol\r\n");
  EXPECT_EQ(fw.call_count(service::AllocatePool), 0u);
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
  EXPECT_EQ(calls[calls.size() - 2].service, service::FreePages);
  EXPECT_EQ(calls.back().service, service::FreePool);
}


struct warning_case {
  const char *name;
  const char *service;
  uint64_t ordinal;
  bool granted;  // the call does its work before it warns
  EFI_STATUS returned;
  const char *console;
};

constexpr char LOADED_IMAGE_MESSAGE[] =
    "EFI stub: ERROR: EFI decompressor: Failed to locate parent's loaded image protocol\r\n";
constexpr char PLACEMENT_MESSAGE[] = "EFI stub: ERROR: Failed to allocate memory\r\n";
constexpr char COMMAND_LINE_MESSAGE[] = "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n";
constexpr char OPTIONS_MESSAGE[] = "EFI stub: ERROR: Failed to parse options\r\n";

// Steps that end the boot when their call answers a warning. The boot
// manager reads a warning as success, so the image returns an error: a load
// error for the loaded image, out of resources for the pool blocks and the
// placement (their status when memory runs short). Whatever a warning came
// with is given back.
const warning_case WARNING_CASES[] = {
    {"LoadedImage", service::HandleProtocol, 1, false, EFI_LOAD_ERROR, LOADED_IMAGE_MESSAGE},
    {"CommandLineBlock", service::AllocatePool, 1, false, EFI_OUT_OF_RESOURCES, COMMAND_LINE_MESSAGE},
    {"CommandLineBlockGranted", service::AllocatePool, 1, true, EFI_OUT_OF_RESOURCES, COMMAND_LINE_MESSAGE},
    {"OptionsCopy", service::AllocatePool, 2, false, EFI_OUT_OF_RESOURCES, OPTIONS_MESSAGE},
    {"OptionsCopyGranted", service::AllocatePool, 2, true, EFI_OUT_OF_RESOURCES, OPTIONS_MESSAGE},
    {"PlacementMapRead", service::GetMemoryMap, 2, false, EFI_OUT_OF_RESOURCES, PLACEMENT_MESSAGE},
    // Pool blocks 1 to 3: the command line and the two passes over the options.
    {"PlacementMapBlock", service::AllocatePool, 4, false, EFI_OUT_OF_RESOURCES, PLACEMENT_MESSAGE},
    {"PlacementMapBlockGranted", service::AllocatePool, 4, true, EFI_OUT_OF_RESOURCES, PLACEMENT_MESSAGE},
    {"PlacementPages", service::AllocatePages, 1, false, EFI_OUT_OF_RESOURCES, PLACEMENT_MESSAGE},
    {"PlacementPagesGranted", service::AllocatePages, 1, true, EFI_OUT_OF_RESOURCES, PLACEMENT_MESSAGE},
};

class EntryWarning : public Entry, public testing::WithParamInterface<warning_case> {};

TEST_P(EntryWarning, BootEnds_ErrorStatusMessageKeptNothingHeld) {
  const warning_case &c = GetParam();
  fake::refuse_call(fw, c.service, c.ordinal, EFI_WARN_STALE_DATA, c.granted);
  EXPECT_EQ(run(), c.returned);
  EXPECT_EQ(fw.console_text(), c.console);
  EXPECT_EQ(host_cpu.kernel_entries, 0u);
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(Steps, EntryWarning, testing::ValuesIn(WARNING_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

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
  expect_kernel_entered(run());
  EXPECT_EQ(kernel.pages * 4096, test_payload::expected_bytes() + KIB64);
  EXPECT_TRUE(kernel_matches_payload);
}

// Where the initial ramdisk comes from in a walk.
enum class initrd_source { none, loader, files };

struct walk_config {
  const char *name;
  std::u16string options;
  bool rng;
  bool firmware_tree;
  bool corrupt_payload;
  // The TCG2 protocol keeps a format-2 log and a final-events table.
  bool event_log = false;
  bool graphics = false;  // ramfb and the console splitter's handle
  initrd_source initrd = initrd_source::none;
  // QEMU's root port with a device behind it.
  bool pci = false;
};

// One boot from the entry to the jump on a fresh firmware.
struct walk_setup {
  fake::firmware fw{64ull << 20};
  std::optional<fake::rng_protocol> rng;
  fake::memory_attribute_protocol attributes{fw, EFI_MEMORY_XP};
  fake::tcg2_protocol tcg2{fw};
  std::vector<uint8_t> firmware_tree;
  std::optional<payload_patch> corrupt;
  std::optional<fake::ramfb_with_splitter> graphics;
  std::optional<fake::load_file2_protocol> initrd_loader;
  std::optional<fake::simple_file_system> own_volume;
  std::optional<fake::pci_topology> pci;

  explicit walk_setup(const walk_config &config) {
    host_cpu = {};
    if (config.rng) rng.emplace(fw);
    if (!config.options.empty()) fw.set_load_options(config.options);
    if (config.firmware_tree) {
      firmware_tree.resize(4096);
      EXPECT_EQ(fdt_create_empty_tree(firmware_tree.data(), 4096), 0);
      EXPECT_EQ(fdt_add_mem_rsv(firmware_tree.data(), 0x80000000, 0x1000), 0);
      fw.add_configuration_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
    }
    if (config.corrupt_payload) corrupt.emplace(10, std::vector<uint8_t>{0x07});
    if (config.event_log) {
      const auto digests = fake::digests_of(fake::QEMU_TPM_ALGORITHMS);
      const fake::bytes late = fake::pcr_event2(9, 6, digests, fake::text_bytes("late"));
      const fake::built_log log = fake::log_of({fake::spec_id_event(fake::QEMU_TPM_ALGORITHMS),
                                                fake::pcr_event2(0, 8, digests, fake::text_bytes("crtm")), late});
      tcg2.event_logs.set_event_log(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, log.data, log.last_entry);
      tcg2.set_final_events(fw, fake::final_events_table({late}));
    }
    if (config.graphics) graphics = fake::add_ramfb_with_splitter(fw);
    if (config.initrd == initrd_source::loader) initrd_loader.emplace(fw, std::vector<uint8_t>(100000, 0x5a));
    if (config.pci) {
      pci.emplace(fw);
      pci->add_qemu_root_port_topology();
    }
    if (config.initrd == initrd_source::files) {
      own_volume.emplace(fw, std::vector<uint8_t>{}, fw.loaded_image().DeviceHandle);
      own_volume->add_file(u"a.img", std::vector<uint8_t>(70000, 0xa1));
      own_volume->add_file(u"dir\\b.img", std::vector<uint8_t>(30, 0xb2));
    }
  }

  EFI_STATUS run() { return efi_decompressor_entry(fw.image_handle(), fw.system_table()); }

  // The kernel's block: the image's one EfiLoaderCode block once it is entered.
  uint64_t kernel_base() const {
    uint64_t base = 0;
    for (const auto &block : fw.page_blocks())
      if (block.type == EfiLoaderCode) base = block.address;
    return base;
  }

  uint64_t kernel_tables() const {
    uint64_t tables = 0;
    for (const EFI_GUID &guid :
         {KARVO_BOOT_SEED_TABLE_GUID, KARVO_RESERVATION_LIST_TABLE_GUID, KARVO_MEASUREMENT_LOG_TABLE_GUID,
          KARVO_FRAMEBUFFER_TABLE_GUID, KARVO_EFI_INITRD_MEDIA_GUID})
      if (fw.configuration_table(guid) != nullptr) ++tables;
    return tables;
  }

  // Pages of a published initrd: they belong to the kernel once its table is in.
  uint64_t initrd_pages() const {
    const auto *table = static_cast<const initrd_table_record *>(fw.configuration_table(KARVO_EFI_INITRD_MEDIA_GUID));
    return table == nullptr ? 0 : (table->byte_length + 0xffff) / 0x10000 * 16;
  }

  // Files opened for the initrd are closed again, unless a Close was refused.
  void expect_files_closed(const fake::call_record &failed) const {
    if (own_volume && failed.service != service::Close) {
      EXPECT_EQ(own_volume->open_handles(), 0u);
    }
  }
};

bool ends_with(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Every firmware call of a whole boot fails once, in turn, answering
// `injected` without acting; with `granted`, every allocation in turn does its
// work and answers EFI_WARN_STALE_DATA. Each run either reaches the jump with
// everything the kernel needs, or returns an error status (never a warning,
// which the boot manager would take for success) and holds only what belongs
// to the kernel (seed, reservation-list and event-log tables; the framebuffer
// table too once the exit has begun).
// Once ExitBootServices has been called, nothing but GetMemoryMap and
// ExitBootServices may follow, so such a failure releases nothing.
void walk_each_call_failing_once(const walk_config &config, EFI_STATUS injected, bool granted = false) {
  const bool novamap = config.options.find(u"novamap") != std::u16string::npos;
  std::vector<fake::call_record> baseline;
  std::string baseline_console;
  EFI_STATUS baseline_status;
  {
    walk_setup s(config);
    baseline_status = s.run();
    if (config.corrupt_payload) {
      ASSERT_EQ(baseline_status, EFI_DEVICE_ERROR);
    } else {
      ASSERT_EQ(baseline_status, KERNEL_ENTRY_RETURNED);
      handoff::expect_handed_over(s.fw, s.kernel_base());
      EXPECT_EQ(s.fw.call_count(service::SetVirtualAddressMap), novamap ? 0u : 1u);
    }
    const auto *log_record =
        static_cast<const event_log_record *>(s.fw.configuration_table(KARVO_MEASUREMENT_LOG_TABLE_GUID));
    if (config.event_log && !config.corrupt_payload) {
      // The whole log, whose last event the final-events table holds too.
      ASSERT_NE(log_record, nullptr);
      EXPECT_EQ(log_record->log_format, 2);
      EXPECT_EQ(log_record->log_length, s.tcg2.event_logs.logs.at(EFI_TCG2_EVENT_LOG_FORMAT_TCG_2).size);
      EXPECT_EQ(log_record->overlap_bytes, s.tcg2.event_logs.final_events_size - sizeof(EFI_TCG2_FINAL_EVENTS_TABLE));
    } else {
      EXPECT_EQ(log_record, nullptr);
    }
    if (config.pci && !config.corrupt_payload) {
      // Bus mastering goes off behind the root port only with the flag.
      const bool flag = config.options.find(u"disable_early_pci_dma") != std::u16string::npos;
      EXPECT_EQ(s.pci->disconnected(*s.pci->functions()[2]), flag);
      EXPECT_EQ(s.pci->functions()[1]->command(), flag ? 0x0003 : 0x0007);
    }
    if (config.initrd != initrd_source::none) {
      const auto *initrd =
          static_cast<const initrd_table_record *>(s.fw.configuration_table(KARVO_EFI_INITRD_MEDIA_GUID));
      ASSERT_NE(initrd, nullptr);
      EXPECT_EQ(initrd->byte_length, config.initrd == initrd_source::loader ? 100000u : 70030u);
    }
    baseline = s.fw.calls();
    baseline_console = s.fw.console_text();
  }
  ASSERT_GT(baseline.size(), 10u);
  for (const auto &call : baseline) {
    SCOPED_TRACE(call.service + " #" + std::to_string(call.ordinal));
    walk_setup s(config);
    if (!granted) {
      s.fw.fail_call(call.service, call.ordinal, injected);
      // A refused Close leaves its handle open.
      if (call.service == service::Close && s.own_volume) s.own_volume->allow_open_at_end();
    } else if (call.service == service::AllocatePages || call.service == service::AllocatePool) {
      fake::granted_with_warning::wrap(s.fw, call.service, call.ordinal);
    } else {
      continue;
    }
    const EFI_STATUS status = s.run();
    const std::string console = s.fw.console_text();

    // What the firmware kept because it refused to take it back.
    uint64_t refused_pages = 0;
    uint64_t refused_pool = 0;
    if (call.service == service::FreePages) {
      // The call log keeps refused calls too, with their arguments.
      const std::vector<fake::call_record> releases = s.fw.calls_of(service::FreePages);
      ASSERT_GE(releases.size(), call.ordinal);
      refused_pages = releases[call.ordinal - 1].pages;
    }
    if (call.service == service::FreePool) refused_pool = 1;

    if (host_cpu.kernel_entries != 0) {
      EXPECT_EQ(status, KERNEL_ENTRY_RETURNED);
      handoff::expect_handed_over(s.fw, s.kernel_base());
      // The kernel's pages, the tree's block; the command line, the runtime
      // list and the installed tables.
      EXPECT_EQ(s.fw.pages_held(), test_payload::expected_bytes() / 4096 + 512 + refused_pages + s.initrd_pages());
      s.expect_files_closed(call);
      EXPECT_EQ(s.fw.pool_blocks_held(), 1 + (novamap ? 0 : 1) + s.fw.tables_installed_by_image() + refused_pool);
      EXPECT_EQ(s.fw.tables_installed_by_image(), 1 + s.kernel_tables());
      continue;
    }

    ASSERT_TRUE(EFI_ERROR(status)) << status;
    if (handoff::exit_called(s.fw)) {
      // Boot services may be partly gone: no release, no message.
      EXPECT_EQ(status, EFI_LOAD_ERROR);
      EXPECT_TRUE(call.service == service::ExitBootServices || call.service == service::GetMemoryMap);
      EXPECT_TRUE(handoff::calls_after_exit(s.fw).empty());
      EXPECT_EQ(console, baseline_console);
      continue;
    }

    EXPECT_EQ(s.fw.pages_held(), refused_pages + s.initrd_pages());
    EXPECT_EQ(s.fw.pool_blocks_held(), s.kernel_tables() + refused_pool);
    s.expect_files_closed(call);
    EXPECT_EQ(s.fw.tables_installed_by_image(), s.kernel_tables());
    EXPECT_EQ(s.fw.configuration_table(KARVO_MEMORY_MAP_TABLE_GUID), nullptr);
    // The framebuffer table is withdrawn when the boot fails before the exit.
    EXPECT_EQ(s.fw.configuration_table(KARVO_FRAMEBUFFER_TABLE_GUID), nullptr);
    EXPECT_EQ(bump_live_blocks, 0);
    // The kernel's tables and what the firmware refused to take back, as
    // counted above.
    s.fw.allow_held_at_end();

    // A refused console write cuts a message but changes no status.
    if (call.service == service::OutputString) {
      EXPECT_EQ(status, baseline_status);
      continue;
    }
    // Every failure ends with the message of the step that gave up; the
    // status is the one that step passes up.
    if (ends_with(console, "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n")) {
      const bool list_allocation =
          console.find("ERROR: Unable to retrieve UEFI memory map.\r\n") != std::string::npos &&
          call.service == service::AllocatePool;
      EXPECT_EQ(status, list_allocation ? boot_failure_status(injected, EFI_OUT_OF_RESOURCES) : EFI_LOAD_ERROR);
    } else if (ends_with(console, "EFI stub: ERROR: EFI decompressor: Decompression failed\r\n")) {
      EXPECT_EQ(status, EFI_DEVICE_ERROR);
    } else if (ends_with(console, "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n")) {
      EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    } else if (ends_with(console, "EFI stub: ERROR: Failed to allocate memory\r\n")) {
      // The placement's size probe that does not answer is a load error;
      // any other refusal is passed up.
      const bool probe = call.service == service::GetMemoryMap && call.ordinal == 1;
      EXPECT_EQ(status, probe ? EFI_LOAD_ERROR : boot_failure_status(injected, EFI_OUT_OF_RESOURCES));
    } else if (ends_with(console,
                         "EFI stub: ERROR: EFI decompressor: Failed to locate parent's loaded image protocol\r\n")) {
      EXPECT_EQ(status, boot_failure_status(injected, EFI_LOAD_ERROR));
    } else if (ends_with(console, "EFI stub: ERROR: Failed to parse options\r\n")) {
      EXPECT_EQ(status, boot_failure_status(injected, EFI_OUT_OF_RESOURCES));
    } else {
      ADD_FAILURE() << "no message of a failing step: " << console;
    }
  }
}

const walk_config WALK_CONFIGS[] = {
    {"DebugWithRandomness", u"efi=debug video=efifb:auto", true, false, false, false, false,
     initrd_source::none, true},
    {"EmptyOptionsNoRandomness", u"", false, false, false},
    {"Nokaslr", u"nokaslr efi=debug", true, false, false},
    {"NovamapFirmwareTree", u"efi=novamap,debug dtb=x", true, true, false},
    {"PciSwitchOff", u"efi=disable_early_pci_dma,debug", true, false, false, false, false,
     initrd_source::none, true},
    {"CorruptPayload", u"efi=debug", true, false, true},
    {"Tcg2EventLog", u"efi=debug", true, false, false, true, false},
    {"GraphicsModeRequest", u"efi=debug video=efifb:mode=2", true, false, false, false, true},
    {"InitrdLoader", u"efi=debug initrd=a.img", true, false, false, false, false,
     initrd_source::loader},
    {"InitrdFiles", u"efi=debug initrd=a.img initrd=/dir/b.img", true, false, false, false,
     false, initrd_source::files},
};

class EntryFaultInjection : public testing::TestWithParam<walk_config> {};

TEST_P(EntryFaultInjection, EachCallFailingOnce_EntersKernelOrFailsHoldingOnlyKernelTables) {
  walk_each_call_failing_once(GetParam(), EFI_NOT_READY);
}

INSTANTIATE_TEST_SUITE_P(Configurations, EntryFaultInjection, testing::ValuesIn(WALK_CONFIGS),
                         [](const auto &info) { return std::string(info.param.name); });

// The same walk with a warning: a call that answers one has not done its
// work, whatever step it serves.
class EntryWarningInjection : public testing::TestWithParam<walk_config> {};

TEST_P(EntryWarningInjection, EachCallWarningOnce_EntersKernelOrFailsWithErrorHoldingOnlyKernelTables) {
  walk_each_call_failing_once(GetParam(), EFI_WARN_STALE_DATA);
}

INSTANTIATE_TEST_SUITE_P(Configurations, EntryWarningInjection, testing::ValuesIn(WALK_CONFIGS),
                         [](const auto &info) { return std::string(info.param.name); });

// And with pages or a pool block granted together with the warning: each
// step gives back what came with it.
class EntryGrantedWarningInjection : public testing::TestWithParam<walk_config> {};

TEST_P(EntryGrantedWarningInjection, EachAllocationGrantedWithWarning_EntersKernelOrFailsHoldingOnlyKernelTables) {
  walk_each_call_failing_once(GetParam(), EFI_WARN_STALE_DATA, true);
}

INSTANTIATE_TEST_SUITE_P(Configurations, EntryGrantedWarningInjection, testing::ValuesIn(WALK_CONFIGS),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
