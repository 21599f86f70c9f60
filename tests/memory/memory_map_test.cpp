#include "memory/memory_map.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"
#include "tests/memory/boot_services_spy.h"

namespace {

constexpr uint64_t GiB = 1ULL << 30;
memory_map_record *const UNTOUCHED = reinterpret_cast<memory_map_record *>(0x1234);

// A map of count conventional descriptors, 1 MiB each, from 1 GiB.
std::vector<EFI_MEMORY_DESCRIPTOR> descriptors(uint64_t count) {
  std::vector<EFI_MEMORY_DESCRIPTOR> map;
  for (uint64_t i = 0; i < count; ++i) {
    // Alternate types so that neighbours are not merged into one.
    const uint32_t type = i % 2 == 0 ? EfiConventionalMemory : EfiBootServicesData;
    map.push_back({type, 0, GiB + i * (1ULL << 20), 0, 256, EFI_MEMORY_WB});
  }
  return map;
}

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
  spy::boot_services_spy spy(fw);

  memory_map_record *record = UNTOUCHED;
  ASSERT_EQ(efi_capture_memory_map(&record, c.install), EFI_SUCCESS);
  ASSERT_NE(record, UNTOUCHED);

  ASSERT_EQ(spy.get_memory_map_calls.size(), 2u);
  EXPECT_EQ(spy.get_memory_map_calls[0].size_in, 0u);
  EXPECT_FALSE(spy.get_memory_map_calls[0].with_buffer);
  EXPECT_EQ(spy.get_memory_map_calls[1].size_in, 6336u);
  EXPECT_TRUE(spy.get_memory_map_calls[1].with_buffer);
  ASSERT_EQ(spy.allocate_pool_calls.size(), 1u);
  EXPECT_EQ(spy.allocate_pool_calls[0].type, c.expected_pool_type);
  EXPECT_EQ(spy.allocate_pool_calls[0].size, 6376u);

  EXPECT_EQ(record->BufferCapacity, 6336u);
  EXPECT_EQ(record->DescriptorSize, 48u);
  EXPECT_EQ(record->DescriptorVersion, EFI_MEMORY_DESCRIPTOR_VERSION);
  EXPECT_EQ(record->MapKey, fw.map_key());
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
  for (int i = 0; i < 4; ++i) EXPECT_EQ(reserved[i], spy::POOL_POISON);

  EXPECT_EQ(fw.configuration_table(KARVO_MEMORY_MAP_TABLE_GUID), c.install ? record : nullptr);
  EXPECT_EQ(fw.tables_installed_by_image(), c.install ? 1u : 0u);
  EXPECT_EQ(fw.call_count("InstallConfigurationTable"), c.install ? 1u : 0u);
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
    if (call.service == "GetMemoryMap" || call.service == "AllocatePool" ||
        call.service == "InstallConfigurationTable") {
      order.push_back(call.service);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"GetMemoryMap", "AllocatePool", "InstallConfigurationTable",
                                             "GetMemoryMap"}));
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
  EXPECT_EQ(record->BufferCapacity, 10u * 64 + 32u * 64);
  EXPECT_EQ(memory_map_descriptor(record, 9)->PhysicalStart, GiB + 9 * (1ULL << 20));
  free_record(fw, record, false);
}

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
  EXPECT_EQ(fw.call_count("GetMemoryMap"), c.expected_get_memory_map_calls);
  EXPECT_EQ(fw.call_count("InstallConfigurationTable"), c.expected_install_calls);
}

const failure_case FAILURE_CASES[] = {
    {"ProbeDeviceError_LoadError", true, "GetMemoryMap", 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR, 1, 0},
    {"ProbeInvalidParameter_LoadError", false, "GetMemoryMap", 1, EFI_INVALID_PARAMETER, EFI_LOAD_ERROR, 1, 0},
    {"PoolRefused_ItsStatus", true, "AllocatePool", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 1, 0},
    {"InstallRefused_BlockFreedNoSecondRead", true, "InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES,
     EFI_OUT_OF_RESOURCES, 1, 1},
    {"ReadFailsInstalled_TableRemovedBlockFreed", true, "GetMemoryMap", 2, EFI_BUFFER_TOO_SMALL,
     EFI_BUFFER_TOO_SMALL, 2, 2},
    {"ReadFailsPrivate_BlockFreed", false, "GetMemoryMap", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 2, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, CaptureMemoryMapFailure, testing::ValuesIn(FAILURE_CASES),
                         [](const testing::TestParamInfo<failure_case> &info) { return info.param.name; });

TEST(CaptureMemoryMap, ProbeAnswersSuccess_LoadErrorNothingAllocated) {
  fake::firmware fw;
  spy::boot_services_spy spy(fw);
  // A firmware that reports an empty map as complete.
  static EFI_STATUS (*saved)(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *);
  saved = fw.system_table()->BootServices->GetMemoryMap;
  fw.system_table()->BootServices->GetMemoryMap = [](UINTN *size, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *,
                                                     UINT32 *) -> EFI_STATUS {
    *size = 0;
    return EFI_SUCCESS;
  };
  memory_map_record *record = UNTOUCHED;
  EXPECT_EQ(efi_capture_memory_map(&record, true), EFI_LOAD_ERROR);
  fw.system_table()->BootServices->GetMemoryMap = saved;
  EXPECT_EQ(record, UNTOUCHED);
  EXPECT_TRUE(spy.allocate_pool_calls.empty());
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
}

TEST(CaptureMemoryMap, ReadFailsInstalled_TableRemovedBeforeBlockFreed) {
  fake::firmware fw;
  fw.fail_call("GetMemoryMap", 2, EFI_BUFFER_TOO_SMALL);
  spy::boot_services_spy spy(fw);
  bool table_present_at_free = true;
  spy.before_free_pool = [&](const void *) {
    table_present_at_free = fw.configuration_table(KARVO_MEMORY_MAP_TABLE_GUID) != nullptr;
  };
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
  static constexpr stride_case CASES[] = {{0, 0}, {39, 0}, {40, 3}, {41, 0}, {44, 0}, {48, 2}, {52, 0}, {56, 2}};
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
