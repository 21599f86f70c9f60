/*
 * Tests efi_capture_memory_map and the descriptor walkers against the fake firmware, which logs
 * every boot service call so a test can check its order, sizes and pool types. A capture probes
 * GetMemoryMap with no buffer, allocates one pool block sized from that answer, may install the
 * block as a configuration table, then reads the map into it. The success tests trace the sizes
 * along that path. The failure tests inject a status at one call and check that no pool block, no
 * table and no change to the out-pointer is left behind.
 */
#include "memory/memory_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace service = fake::service;

namespace {

constexpr uint64_t GiB = 1ULL << 30;
// Sentinel the code under test never writes. A successful call must replace it, and a failed one
// must leave it in place.
memory_map_record *const UNTOUCHED = reinterpret_cast<memory_map_record *>(0x1234);

// A map of count conventional descriptors, 1 MiB each, from 1 GiB.
std::vector<EFI_MEMORY_DESCRIPTOR> descriptors(uint64_t count) {
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  for (uint64_t i = 0; i < count; ++i) {
    // Alternate types so that neighbours are not merged into one.
    const uint32_t type = i % 2 == 0 ? EfiConventionalMemory : EfiBootServicesData;
    // Each entry is 256 pages of 4 KiB, so entry i starts at 1 GiB plus i MiB. With 100 entries
    // and a 48-byte stride, the probe reports 4800 bytes.
    map.push_back({type, 0, GiB + i * (1ULL << 20), 0, 256, EFI_MEMORY_WB});
  }
  return map;
}

// Removes the table entry, by installing a null table, before freeing the block, so the table
// never names freed pool. A failing ASSERT here returns only from this helper.
void free_record(fake::firmware &fw, memory_map_record *record, bool installed) {
  if (installed) {
    ASSERT_EQ(fw.system_table()->BootServices->InstallConfigurationTable(&KARVO_MEMORY_MAP_TABLE_GUID, nullptr),
              EFI_SUCCESS);
  }
  ASSERT_EQ(fw.system_table()->BootServices->FreePool(record), EFI_SUCCESS);
}

struct capture_case {
  const char *name;
  bool install;
  EFI_MEMORY_TYPE expected_pool_type;
};

class CaptureMemoryMap : public testing::TestWithParam<capture_case> {};

TEST_P(CaptureMemoryMap, ProbeOf4800BytesGivesCapacity6336AndTheWholeMap) {
  const capture_case &c = GetParam();
  fake::firmware fw;
  fw.set_memory_map(descriptors(100));
  fw.set_descriptor_size(48);
  // Calls the fake logged during its own setup sit before this index and are left out of the
  // counts below.
  const uint64_t since = fw.calls().size();

  memory_map_record *record = UNTOUCHED;
  ASSERT_EQ(efi_capture_memory_map(&record, c.install), EFI_SUCCESS);
  ASSERT_NE(record, UNTOUCHED);

  const std::vector<fake::call_record> reads = fw.calls_of(service::GetMemoryMap, since);
  // The probe passes size 0 and no buffer. The filling read gets the capacity: the 4800 reported
  // bytes plus room for 32 more 48-byte descriptors, so 4800 + 1536 = 6336.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].size, 0u);
  EXPECT_EQ(reads[0].address, 0u);
  EXPECT_EQ(reads[1].size, 6336u);
  EXPECT_NE(reads[1].address, 0u);
  const std::vector<fake::call_record> pools = fw.calls_of(service::AllocatePool, since);
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].memory_type, c.expected_pool_type);
  // The single pool block is the 6336-byte buffer plus 40 bytes, 6376 in all.
  EXPECT_EQ(pools[0].size, 6376u);

  EXPECT_EQ(record->BufferCapacity, 6336u);
  EXPECT_EQ(record->DescriptorSize, 48u);
  EXPECT_EQ(record->DescriptorVersion, EFI_MEMORY_DESCRIPTOR_VERSION);
  EXPECT_EQ(record->MapKey, fw.map_key());
  // The pool allocation can split a free range, so the record is compared with the map as it
  // stands now, not with the 100 descriptors that were set.
  const std::vector<EFI_MEMORY_DESCRIPTOR> now = fw.memory_map();
  ASSERT_EQ(record->MemoryMapSize, now.size() * 48);
  ASSERT_EQ(memory_map_descriptor_count(record), now.size());
  for (uint64_t i = 0; i < now.size(); ++i) {
    const EFI_MEMORY_DESCRIPTOR *d = memory_map_descriptor(record, i);
    EXPECT_EQ(d->Type, now[i].Type) << i;
    EXPECT_EQ(d->PhysicalStart, now[i].PhysicalStart) << i;
    EXPECT_EQ(d->NumberOfPages, now[i].NumberOfPages) << i;
  }
  // Nothing in the system writes the reserved word.
  const uint8_t *reserved = reinterpret_cast<const uint8_t *>(record) + 0x14;
  // The pool block still holds the fake's fill pattern. Four untouched fill bytes at offset 0x14
  // show that no field write covers that word.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(reserved[i], fake::POOL_FILL_BYTE);

  EXPECT_EQ(fw.configuration_table(KARVO_MEMORY_MAP_TABLE_GUID), c.install ? record : nullptr);
  EXPECT_EQ(fw.tables_installed_by_image(), c.install ? 1u : 0u);
  EXPECT_EQ(fw.call_count(service::InstallConfigurationTable), c.install ? 1u : 0u);
  EXPECT_EQ(fw.pool_blocks_held(), 1u);

  free_record(fw, record, c.install);
}

const capture_case CAPTURE_CASES[] = {
    {"PrivateCopy_LoaderDataNotInstalled", false, EfiLoaderData},
    {"FinalMap_AcpiReclaimInstalled", true, EfiACPIReclaimMemory},
};

INSTANTIATE_TEST_SUITE_P(Cases, CaptureMemoryMap, testing::ValuesIn(CAPTURE_CASES),
                         [](const testing::TestParamInfo<capture_case> &info) { return info.param.name; });

TEST(CaptureMemoryMap, InstallBeforeRead_KeyTakenAfterTheInstallation) {
  fake::firmware fw;
  memory_map_record *record = nullptr;
  ASSERT_EQ(efi_capture_memory_map(&record, true), EFI_SUCCESS);
  const std::vector<fake::call_record> &calls = fw.calls();
  std::vector<std::string> order;
  for (const fake::call_record &call : calls) {
    if (call.service == service::GetMemoryMap || call.service == service::AllocatePool ||
        call.service == service::InstallConfigurationTable) {
      order.push_back(call.service);
    }
  }
  // The installation comes between the allocation and the filling read. The MapKey the record
  // holds is therefore the one current after the install, as the next check confirms.
  EXPECT_EQ(order, (std::vector<std::string>{service::GetMemoryMap, service::AllocatePool,
                                             service::InstallConfigurationTable, service::GetMemoryMap}));
  EXPECT_EQ(record->MapKey, fw.map_key());
  free_record(fw, record, true);
}

TEST(CaptureMemoryMap, WiderDescriptorStride_CapacityUsesTheReportedStride) {
  fake::firmware fw;
  fw.set_memory_map(descriptors(10));
  fw.set_descriptor_size(64);
  memory_map_record *record = nullptr;
  ASSERT_EQ(efi_capture_memory_map(&record, false), EFI_SUCCESS);
  EXPECT_EQ(record->DescriptorSize, 64u);
  // The slack follows the stride the firmware reports: 10 * 64 reported bytes + 32 * 64 spare =
  // 2688 bytes.
  EXPECT_EQ(record->BufferCapacity, 10u * 64 + 32u * 64);
  EXPECT_EQ(memory_map_descriptor(record, 9)->PhysicalStart, GiB + 9 * (1ULL << 20));
  free_record(fw, record, false);
}

// Ordinal 1 of GetMemoryMap is the probe and ordinal 2 is the filling read. The last two fields
// are the call counts the log must show.
struct failure_case {
  const char *name;
  bool install;
  const char *service;
  uint64_t ordinal;
  EFI_STATUS injected;
  EFI_STATUS expected;
  uint64_t expected_get_memory_map_calls;
  uint64_t expected_install_calls;
};

class CaptureMemoryMapFailure : public testing::TestWithParam<failure_case> {};

TEST_P(CaptureMemoryMapFailure, ReturnsStatusAndLeavesNothingBehind) {
  const failure_case &c = GetParam();
  fake::firmware fw;
  fw.fail_call(c.service, c.ordinal, c.injected);
  memory_map_record *record = UNTOUCHED;
  EXPECT_EQ(efi_capture_memory_map(&record, c.install), c.expected);
  EXPECT_EQ(record, UNTOUCHED);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
  EXPECT_EQ(fw.tables_installed_by_image(), 0u);
  EXPECT_EQ(fw.configuration_table(KARVO_MEMORY_MAP_TABLE_GUID), nullptr);
  EXPECT_EQ(fw.call_count(service::GetMemoryMap), c.expected_get_memory_map_calls);
  EXPECT_EQ(fw.call_count(service::InstallConfigurationTable), c.expected_install_calls);
}

// A failed probe becomes EFI_LOAD_ERROR whatever the firmware answered, while later failures pass
// their own status up. After an install, a failed read leads to a second InstallConfigurationTable
// call, the removal.
const failure_case FAILURE_CASES[] = {
    {"ProbeDeviceError_LoadError", true, service::GetMemoryMap, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR, 1, 0},
    {"ProbeInvalidParameter_LoadError", false, service::GetMemoryMap, 1, EFI_INVALID_PARAMETER, EFI_LOAD_ERROR, 1, 0},
    {"PoolRefused_ItsStatus", true, service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 1, 0},
    {"InstallRefused_BlockFreedNoSecondRead", true, service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES,
     EFI_OUT_OF_RESOURCES, 1, 1},
    {"ReadFailsInstalled_TableRemovedBlockFreed", true, service::GetMemoryMap, 2, EFI_BUFFER_TOO_SMALL,
     EFI_BUFFER_TOO_SMALL, 2, 2},
    {"ReadFailsPrivate_BlockFreed", false, service::GetMemoryMap, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 2, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, CaptureMemoryMapFailure, testing::ValuesIn(FAILURE_CASES),
                         [](const testing::TestParamInfo<failure_case> &info) { return info.param.name; });

TEST(CaptureMemoryMap, ProbeAnswersSuccess_LoadErrorNothingAllocated) {
  fake::firmware fw;
  const uint64_t since = fw.calls().size();
  // A firmware that reports an empty map as complete.
  static EFI_STATUS (*saved)(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *);
  // The captureless lambda converts to the service's function pointer. The saved pointer is put
  // back right after the capture, so the remaining checks run against the fake.
  saved = fw.system_table()->BootServices->GetMemoryMap;
  fw.system_table()->BootServices->GetMemoryMap = [](UINTN *size, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *,
                                                     UINT32 *) -> EFI_STATUS {
    *size = 0;
    return EFI_SUCCESS;
  };
  memory_map_record *record = UNTOUCHED;
  // A successful probe reporting 0 bytes gives nothing to size a buffer from, so the capture fails
  // before any AllocatePool.
  EXPECT_EQ(efi_capture_memory_map(&record, true), EFI_LOAD_ERROR);
  fw.system_table()->BootServices->GetMemoryMap = saved;
  EXPECT_EQ(record, UNTOUCHED);
  EXPECT_TRUE(fw.calls_of(service::AllocatePool, since).empty());
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

TEST(CaptureMemoryMap, ReadFailsInstalled_TableRemovedBeforeBlockFreed) {
  fake::firmware fw;
  fw.fail_call(service::GetMemoryMap, 2, EFI_BUFFER_TOO_SMALL);
  bool table_present_at_free = true;
  // Runs just before the cleanup FreePool. A false result shows the table entry was removed before
  // its block was freed.
  fw.before_call(service::FreePool, [&](const fake::call_record &) {
    table_present_at_free = fw.configuration_table(KARVO_MEMORY_MAP_TABLE_GUID) != nullptr;
  });
  memory_map_record *record = nullptr;
  EXPECT_EQ(efi_capture_memory_map(&record, true), EFI_BUFFER_TOO_SMALL);
  EXPECT_FALSE(table_present_at_free);
}

// Strides that cannot be walked: too small, or leaving descriptors misaligned.
TEST(MemoryMapDescriptorCount, StrideBelowDescriptorOrMisaligned_NoDescriptors) {
  struct stride_case {
    uint64_t stride;
    uint64_t expected;
  };
  // The count is 120 / stride in whole descriptors, but only when the stride is at least 40 (the
  // descriptor size) and a multiple of 8. So 40 gives 3, 48 and 56 give 2, and every other stride
  // gives 0; a stride of 0 never divides.
  static constexpr stride_case CASES[] = {{0, 0}, {39, 0}, {40, 3}, {41, 0}, {44, 0}, {48, 2}, {52, 0}, {56, 2}};
  // Aligned local storage with 128 bytes past the header, matching BufferCapacity, so the fields
  // can be set without a pool.
  alignas(memory_map_record) uint8_t storage[sizeof(memory_map_record) + 128] = {};
  auto *record = reinterpret_cast<memory_map_record *>(storage);
  for (const stride_case &c : CASES) {
    record->MemoryMapSize = 120;
    record->BufferCapacity = 128;
    record->DescriptorSize = c.stride;
    EXPECT_EQ(memory_map_descriptor_count(record), c.expected) << "stride " << c.stride;
  }
}

}  // namespace
