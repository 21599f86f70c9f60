/*
 * Checks the boot device-tree builder against trees written with libfdt. `build_boot_device_tree`
 * either creates a tree or copies the firmware's, then sets the /chosen properties;
 * `patch_chosen_memory_map` later fills the memory-map placeholders in place;
 * `efi_find_firmware_device_tree` fetches the firmware's tree from the configuration table. The
 * fixture's fake firmware supplies the system table, random bytes and console, and each test reads
 * the built tree back property by property.
 */
#include "boot/device_tree.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cmdline/options.h"
#include "firmware/efi_protocols.h"
#include "platform/secure_boot.h"
#include "tests/boot/handoff_checks.h"
#include "tests/fake_firmware/fake_rng.h"

namespace service = fake::service;

namespace {

using handoff::be_bytes;
using handoff::chosen_property;

// The helpers must reverse the byte order of the value, as a conversion to big-endian does on a
// little-endian host.
static_assert(big_endian_u32(0x11223344u) == 0x44332211u);
static_assert(big_endian_u64(0x1122334455667788ull) == 0x8877665544332211ull);

// All-ones values of the lengths the builder gives the memory-map properties before the map is
// known: 8 bytes for the start address, 4 for each of the others.
const std::vector<uint8_t> PLACEHOLDER8(8, 0xff);
const std::vector<uint8_t> PLACEHOLDER4(4, 0xff);

// Most significant byte first, as device-tree cells are stored: be32(2) gives {0, 0, 0, 2}.
std::vector<uint8_t> be32(uint32_t value) {
  return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

// High word first, then low word: 0x1234 gives {0, 0, 0, 0, 0, 0, 0x12, 0x34}.
std::vector<uint8_t> be64(uint64_t value) {
  std::vector<uint8_t> bytes = be32(uint32_t(value >> 32));
  const auto low = be32(uint32_t(value));
  bytes.insert(bytes.end(), low.begin(), low.end());
  return bytes;
}

// Keeps the terminating NUL that string properties carry, so "abc" gives four bytes.
std::vector<uint8_t> text_bytes(const std::string &text) {
  return std::vector<uint8_t>(text.c_str(), text.c_str() + text.size() + 1);
}

// A firmware tree built with libfdt's read-write interface.
struct firmware_tree {
  // fdt_create_empty_tree sets the header's totalsize to the whole buffer, so totalsize equals
  // `size` until the tree is packed.
  std::vector<uint8_t> blob;
  explicit firmware_tree(int size = 4096) : blob(static_cast<size_t>(size)) {
    EXPECT_EQ(fdt_create_empty_tree(blob.data(), size), 0);
  }
  void *data() { return blob.data(); }
  // Returns the /chosen offset, adding the node when it is missing; a negative libfdt error from
  // the add is passed on to the caller.
  int chosen() {
    const int node = fdt_subnode_offset(data(), 0, "chosen");
    return node >= 0 ? node : fdt_add_subnode(data(), 0, "chosen");
  }
  void set_chosen(const char *name, const std::vector<uint8_t> &value) {
    // Looked up again on every call, because fdt_setprop can move the offsets of nodes that follow
    // the one it changes.
    const int node = chosen();
    EXPECT_EQ(fdt_setprop(data(), node, name, value.data(), int(value.size())), 0);
  }
};

class DeviceTree : public testing::Test {
 protected:
  fake::firmware fw{16ull << 20};
  // Filled with 0x5a rather than zeros, so whatever the builder reads back has to have been
  // written by it.
  std::vector<uint8_t> target = std::vector<uint8_t>(DEVICE_TREE_BUFFER_BYTES, 0x5a);
  void *tree() { return target.data(); }

  EFI_STATUS build(const void *firmware, uint64_t size, const char *command_line) {
    return build_boot_device_tree(firmware, size, tree(), command_line);
  }

  // The bytes of a /chosen property of the built tree, or nullopt when the property is absent.
  std::optional<std::vector<uint8_t>> chosen(const char *name) { return chosen_property(tree(), name); }
};

TEST_F(DeviceTree, NoFirmwareTree_CreatesRootCellsChosenAndPlaceholders) {
  fake::rng_protocol rng(fw);
  // Read before the build: the bytes the fake will hand out next, which the builder should store
  // unchanged as the seed.
  const auto seed = rng.peek(8);
  ASSERT_EQ(build(nullptr, 0, "console=ttyAMA0"), EFI_SUCCESS);
  ASSERT_EQ(fdt_check_header(tree()), 0);
  // The built tree is packed down to its contents rather than left at the full buffer size.
  EXPECT_LT(fdt_totalsize(tree()), DEVICE_TREE_BUFFER_BYTES) << "packed";
  EXPECT_EQ(fdt_num_mem_rsv(tree()), 0);
  int length = 0;
  const void *cells = fdt_getprop(tree(), 0, "#address-cells", &length);
  ASSERT_NE(cells, nullptr);
  EXPECT_EQ(std::vector<uint8_t>((const uint8_t *)cells, (const uint8_t *)cells + length), be32(2));
  cells = fdt_getprop(tree(), 0, "#size-cells", &length);
  ASSERT_NE(cells, nullptr);
  EXPECT_EQ(std::vector<uint8_t>((const uint8_t *)cells, (const uint8_t *)cells + length), be32(2));

  EXPECT_EQ(chosen("bootargs"), text_bytes("console=ttyAMA0"));
  EXPECT_EQ(chosen("karvo,uefi-system-table"), be64(reinterpret_cast<uint64_t>(fw.system_table())));
  EXPECT_EQ(chosen("karvo,uefi-mmap-start"), PLACEHOLDER8);
  EXPECT_EQ(chosen("karvo,uefi-mmap-size"), PLACEHOLDER4);
  EXPECT_EQ(chosen("karvo,uefi-mmap-desc-size"), PLACEHOLDER4);
  EXPECT_EQ(chosen("karvo,uefi-mmap-desc-ver"), PLACEHOLDER4);
  EXPECT_EQ(chosen("kaslr-seed"), seed) << "the random bytes as delivered";
  EXPECT_EQ(chosen("secure-boot-mode"), be32(efi_query_secure_boot_state()));
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(DeviceTree, FirmwareTree_CopiedReservationsDeletedPropertiesReplacedOthersKept) {
  firmware_tree fdt;
  // Three reservations at 0x80000000, 0x80010000 and 0x80020000; none of them reaches the built
  // tree.
  for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(fdt_add_mem_rsv(fdt.data(), 0x80000000 + i * 0x10000, 0x1000), 0);
  fdt.set_chosen("bootargs", text_bytes("firmware"));
  fdt.set_chosen("karvo,uefi-system-table", be64(0x1234));
  fdt.set_chosen("karvo,uefi-mmap-size", be32(7));
  fdt.set_chosen("secure-boot-mode", be32(9));
  fdt.set_chosen("stdout-path", text_bytes("/pl011@9000000"));
  // Snapshot of the firmware's blob, to show the build leaves its input byte-for-byte unchanged.
  const std::vector<uint8_t> before = fdt.blob;

  // Keeps a seed out of the built tree; boot_option_flags is global and stays set for later tests.
  boot_option_flags.nokaslr = 1;
  ASSERT_EQ(build(fdt.data(), fdt_totalsize(fdt.data()), "root=/dev/vda"), EFI_SUCCESS);
  EXPECT_EQ(fdt.blob, before) << "the firmware's tree is only read";
  EXPECT_EQ(fdt_num_mem_rsv(tree()), 0);
  EXPECT_EQ(fdt_getprop(tree(), 0, "#address-cells", nullptr), nullptr) << "a copied root is not touched";
  EXPECT_EQ(chosen("bootargs"), text_bytes("root=/dev/vda"));
  EXPECT_EQ(chosen("karvo,uefi-system-table"), be64(reinterpret_cast<uint64_t>(fw.system_table())));
  EXPECT_EQ(chosen("karvo,uefi-mmap-size"), PLACEHOLDER4);
  EXPECT_EQ(chosen("secure-boot-mode"), be32(efi_query_secure_boot_state()));
  EXPECT_EQ(chosen("stdout-path"), text_bytes("/pl011@9000000"));
}

TEST_F(DeviceTree, FirmwareTreeWithoutChosen_AddsIt) {
  firmware_tree fdt;
  // A size of 0 means no size is given, so the tree's own header totalsize is used.
  ASSERT_EQ(build(fdt.data(), 0, nullptr), EFI_SUCCESS);
  EXPECT_GE(fdt_subnode_offset(tree(), 0, "chosen"), 0);
  EXPECT_EQ(chosen("karvo,uefi-mmap-start"), PLACEHOLDER8);
}

struct command_line_case {
  const char *name;
  const char *command_line;
  bool firmware_bootargs;
  // nullopt: the built tree must have no bootargs property.
  std::optional<std::string> bootargs;
};

class DeviceTreeCommandLine : public DeviceTree, public testing::WithParamInterface<command_line_case> {};

TEST_P(DeviceTreeCommandLine, BootargsOnlyForNonEmptyCommandLine) {
  const command_line_case &c = GetParam();
  firmware_tree fdt;
  if (c.firmware_bootargs) fdt.set_chosen("bootargs", text_bytes("from-firmware"));
  ASSERT_EQ(build(fdt.data(), 0, c.command_line), EFI_SUCCESS);
  if (c.bootargs) {
    EXPECT_EQ(chosen("bootargs"), text_bytes(*c.bootargs));
  } else {
    EXPECT_EQ(chosen("bootargs"), std::nullopt);
  }
}

// A null or empty command line leaves the firmware's bootargs alone, or none at all; any other
// text replaces them.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTreeCommandLine,
    testing::Values(command_line_case{"Null", nullptr, false, std::nullopt},
                    command_line_case{"Empty", "", false, std::nullopt},
                    command_line_case{"EmptyKeepsFirmwareBootargs", "", true, "from-firmware"},
                    command_line_case{"ThreeBytesGiveFour", "abc", false, "abc"},
                    command_line_case{"ReplacesFirmwareBootargs", "quiet", true, "quiet"}),
    [](const auto &info) { return std::string(info.param.name); });

struct seed_case {
  const char *name;
  bool nokaslr;
  bool rng;
  bool rng_fails;
  bool firmware_seed;
  // The seed expected is the RNG's; when this is false, a firmware seed is kept if there is one,
  // otherwise there is no seed.
  bool expect_our_seed;
};

class DeviceTreeKaslrSeed : public DeviceTree, public testing::WithParamInterface<seed_case> {};

TEST_P(DeviceTreeKaslrSeed, SeedOnlyWithRandomBytesAndWithoutNokaslr) {
  const seed_case &c = GetParam();
  std::optional<fake::rng_protocol> rng;
  if (c.rng) rng.emplace(fw);
  // The first GetRNG call answers an error, so the firmware's seed stays in place.
  if (c.rng_fails) fw.fail_call(service::GetRNG, 1, EFI_DEVICE_ERROR);
  boot_option_flags.nokaslr = c.nokaslr ? 1 : 0;
  firmware_tree fdt;
  const std::vector<uint8_t> firmware_seed = {1, 2, 3, 4, 5, 6, 7, 8};
  if (c.firmware_seed) fdt.set_chosen("kaslr-seed", firmware_seed);
  // Empty when there is no RNG; it is compared only when expect_our_seed is set, which needs an
  // RNG.
  const std::vector<uint8_t> ours = rng ? rng->peek(8) : std::vector<uint8_t>{};

  ASSERT_EQ(build(fdt.data(), 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.console_text(), "") << "a missing seed is not reported";
  if (c.expect_our_seed) {
    EXPECT_EQ(chosen("kaslr-seed"), ours);
  } else if (c.firmware_seed) {
    EXPECT_EQ(chosen("kaslr-seed"), firmware_seed);
  } else {
    EXPECT_EQ(chosen("kaslr-seed"), std::nullopt);
  }
  // With nokaslr the builder must not ask for random bytes at all.
  if (c.nokaslr && rng) EXPECT_TRUE(rng->requests.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceTreeKaslrSeed,
                         testing::Values(seed_case{"RandomBytes", false, true, false, false, true},
                                         seed_case{"ReplacesFirmwareSeed", false, true, false, true, true},
                                         seed_case{"Nokaslr", true, true, false, false, false},
                                         seed_case{"NokaslrKeepsFirmwareSeed", true, true, false, true, false},
                                         seed_case{"NoRandomSource", false, false, false, false, false},
                                         seed_case{"RandomSourceFails", false, true, true, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DeviceTree, InvalidHeaderHandedToBuild_LoadError) {
  // Sixty-four zero bytes have no device-tree magic, so the header check fails.
  std::vector<uint8_t> junk(64, 0);
  EXPECT_EQ(build(junk.data(), 0, nullptr), EFI_LOAD_ERROR);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Device Tree header not valid!\r\n");
}

struct size_case {
  const char *name;
  // For example, a totalsize of 4096 and a delta of -1 give a size of 4095, which counts as
  // truncated; INT64_MIN stands for a size of 0, meaning none is given.
  int64_t delta;  // given size = totalsize + delta; INT64_MIN: 0
  EFI_STATUS status;
  const char *console;
};

class DeviceTreeGivenSize : public DeviceTree, public testing::WithParamInterface<size_case> {};

TEST_P(DeviceTreeGivenSize, SizeBelowTotalsizeIsTruncated) {
  const size_case &c = GetParam();
  firmware_tree fdt;
  const uint64_t totalsize = fdt_totalsize(fdt.data());
  const uint64_t size = c.delta == INT64_MIN ? 0 : uint64_t(int64_t(totalsize) + c.delta);
  EXPECT_EQ(build(fdt.data(), size, nullptr), c.status);
  EXPECT_EQ(fw.console_text(), c.console);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTreeGivenSize,
    testing::Values(size_case{"OneByteShort", -1, EFI_LOAD_ERROR, "EFI stub: ERROR: Truncated device tree! foo!\r\n"},
                    size_case{"Exact", 0, EFI_SUCCESS, ""}, size_case{"Larger", 100, EFI_SUCCESS, ""},
                    size_case{"NotGiven", INT64_MIN, EFI_SUCCESS, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DeviceTree, FirmwareTreeLargerThanBlock_BufferTooSmallWithoutFallback) {
  // The firmware tree's totalsize is larger than the destination buffer.
  firmware_tree fdt{int(DEVICE_TREE_BUFFER_BYTES + 4096)};
  EXPECT_EQ(build(fdt.data(), 0, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(DeviceTree, FirmwareTreeFillingTheBlock_BufferTooSmall) {
  firmware_tree fdt{int(DEVICE_TREE_BUFFER_BYTES)};
  // After the header and structure, the tree of exactly the buffer's size has less than 256 bytes
  // left over, too few for the /chosen properties the build adds.
  std::vector<uint8_t> filler(DEVICE_TREE_BUFFER_BYTES - 256, 0x11);
  ASSERT_EQ(fdt_setprop(fdt.data(), 0, "filler", filler.data(), int(filler.size())), 0);
  EXPECT_EQ(build(fdt.data(), 0, "x"), EFI_BUFFER_TOO_SMALL);
}

class FirmwareTreeLookup : public DeviceTree {};

TEST_F(FirmwareTreeLookup, NoTable_NullAndSizeUntouched) {
  // An arbitrary starting value: it is still 77 afterwards, so the lookup leaves the size alone
  // when there is no table.
  uint64_t size = 77;
  EXPECT_EQ(efi_find_firmware_device_tree(&size), nullptr);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(FirmwareTreeLookup, InvalidHeader_ReportedAndIgnored) {
  std::vector<uint8_t> junk(64, 0);
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, junk.data());
  uint64_t size = 0;
  EXPECT_EQ(efi_find_firmware_device_tree(&size), nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n");
}

TEST_F(FirmwareTreeLookup, ValidTable_ReturnedWithItsTotalsize) {
  firmware_tree fdt(8192);
  fw.add_configuration_table(EFI_DTB_TABLE_GUID, fdt.data());
  uint64_t size = 0;
  // The table's own pointer comes back, and its size is the header's totalsize.
  EXPECT_EQ(efi_find_firmware_device_tree(&size), fdt.data());
  EXPECT_EQ(size, 8192u);
}

class PatchMemoryMap : public DeviceTree {
 protected:
  // A record followed by 480 bytes of descriptor space, which matches BufferCapacity.
  std::vector<uint8_t> block = std::vector<uint8_t>(sizeof(memory_map_record) + 480);
  memory_map_record *map() { return reinterpret_cast<memory_map_record *>(block.data()); }
  void SetUp() override {
    map()->MemoryMapSize = 0x1234567890ull;  // only the low 32 bits reach the tree
    map()->DescriptorSize = 48;
    map()->DescriptorVersion = 1;
    map()->BufferCapacity = 480;
  }
};

TEST_F(PatchMemoryMap, PlaceholdersTakeTheMapValuesAndTotalsizeStays) {
  ASSERT_EQ(build(nullptr, 0, nullptr), EFI_SUCCESS);
  const uint32_t totalsize = fdt_totalsize(tree());
  // Patched on a tree the builder has just made, so all four placeholders are present with their
  // expected lengths.
  ASSERT_EQ(patch_chosen_memory_map(tree(), map()), EFI_SUCCESS);
  EXPECT_EQ(chosen("karvo,uefi-mmap-start"), be64(reinterpret_cast<uint64_t>(map()->Descriptors)));
  EXPECT_EQ(chosen("karvo,uefi-mmap-size"), be32(0x34567890));
  EXPECT_EQ(chosen("karvo,uefi-mmap-desc-size"), be32(48));
  EXPECT_EQ(chosen("karvo,uefi-mmap-desc-ver"), be32(1));
  // Each value is overwritten in place, since every property keeps its length, so the tree does
  // not grow.
  EXPECT_EQ(fdt_totalsize(tree()), totalsize);
  // The totalsize field is stored big-endian at byte offset 4 of the FDT header.
  EXPECT_EQ(load_big_endian_u32(reinterpret_cast<const uint32_t *>(static_cast<uint8_t *>(tree()) + 4)), totalsize);

  // A second patch of the same tree overwrites the values the first one wrote.
  map()->MemoryMapSize = 96;
  map()->DescriptorSize = 64;
  ASSERT_EQ(patch_chosen_memory_map(tree(), map()), EFI_SUCCESS);
  EXPECT_EQ(chosen("karvo,uefi-mmap-start"), be64(reinterpret_cast<uint64_t>(map()->Descriptors)));
  EXPECT_EQ(chosen("karvo,uefi-mmap-size"), be32(96));
  EXPECT_EQ(chosen("karvo,uefi-mmap-desc-size"), be32(64));
  EXPECT_EQ(fw.console_text(), "");
}

struct broken_patch_case {
  const char *name;
  // nullptr: all four properties are written, and then the whole /chosen node is removed.
  const char *property;  // removed, or given another length
  int length;            // -1: removed
};

class PatchMemoryMapBroken : public PatchMemoryMap, public testing::WithParamInterface<broken_patch_case> {};

TEST_P(PatchMemoryMapBroken, MissingOrMisSizedPlaceholder_LoadError) {
  const broken_patch_case &c = GetParam();
  // Built by hand, not by the builder, so that each case can leave out or resize exactly one
  // placeholder.
  firmware_tree fdt(8192);
  const int node = fdt.chosen();
  for (const char *name : {"karvo,uefi-mmap-start", "karvo,uefi-mmap-size", "karvo,uefi-mmap-desc-size",
                           "karvo,uefi-mmap-desc-ver"}) {
    // The start address is 8 bytes and the other three properties are 4 bytes each, as the builder
    // writes them.
    const int length = std::strcmp(name, "karvo,uefi-mmap-start") == 0 ? 8 : 4;
    if (c.property != nullptr && std::strcmp(name, c.property) == 0) {
      if (c.length < 0) continue;
      // Takes the first `c.length` bytes of PLACEHOLDER8, so a length of 4 or 8 both stay inside
      // its 8 bytes.
      ASSERT_EQ(fdt_setprop(fdt.data(), node, name, PLACEHOLDER8.data(), c.length), 0);
    } else {
      ASSERT_EQ(fdt_setprop(fdt.data(), node, name, PLACEHOLDER8.data(), length), 0);
    }
  }
  if (c.property == nullptr) ASSERT_EQ(fdt_del_node(fdt.data(), node), 0);
  EXPECT_EQ(patch_chosen_memory_map(fdt.data(), map()), EFI_LOAD_ERROR);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatchMemoryMapBroken,
    testing::Values(broken_patch_case{"NoChosen", nullptr, 0},
                    broken_patch_case{"NoStart", "karvo,uefi-mmap-start", -1},
                    broken_patch_case{"StartOfFourBytes", "karvo,uefi-mmap-start", 4},
                    broken_patch_case{"NoDescriptorVersion", "karvo,uefi-mmap-desc-ver", -1},
                    broken_patch_case{"SizeOfEightBytes", "karvo,uefi-mmap-size", 8}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(LoadBigEndian, ReadsUnalignedWords) {
  // Starting one byte in puts the word on an odd address; 0xd00dfeed is the FDT header magic.
  const uint8_t bytes[] = {0, 0xd0, 0x0d, 0xfe, 0xed};
  EXPECT_EQ(load_big_endian_u32(reinterpret_cast<const uint32_t *>(bytes + 1)), 0xd00dfeedu);
}

}  // namespace
