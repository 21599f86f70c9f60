/*
 * Tests efi_get_random_bytes and efi_publish_boot_seed against a fake firmware that logs every
 * service call, fails a chosen call by its ordinal, and tracks pool blocks, variables and
 * configuration tables. The publish tests are table-driven. Each case sets up an RNG protocol, a
 * seed variable and possibly an earlier seed table. It then checks the installed record's bytes,
 * the size of the single pool allocation, the RNG algorithms asked for, whether the variable
 * survived, and that carried seed bytes were zeroed before their block was freed. The failure
 * cases check the returned status, the exact console warnings, and that no block or table is left
 * behind.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_rng.h"

namespace service = fake::service;

namespace {

const std::u16string RANDOM_SEED = u"RandomSeed";
const std::string FAILED_TO_OBTAIN =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
// RETAINING has no trailing CRLF, so it only ever ends the expected console text.
const std::string FAILED_TO_ALLOCATE = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string RETAINING = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

// Byte i is first + 7*i, truncated to 8 bits. For example, pattern(3, 0x10) gives 0x10, 0x17,
// 0x1e. Each source starts from a different first byte, so its bytes can be told apart in the
// merged record.
std::vector<uint8_t> pattern(size_t length, uint8_t first) {
  std::vector<uint8_t> bytes(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(first + i * 7);
  return bytes;
}

// Copies exactly seed_length bytes, so a record whose length field was kept but whose data was
// zeroed reads back as zeros of that length.
std::vector<uint8_t> seed_bytes(const boot_seed_record *record) {
  return std::vector<uint8_t>(record->seed_data, record->seed_data + record->seed_length);
}

// Joins the parts in argument order; the publish test uses this to build the expected record as
// fresh, then variable, then carried bytes.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// An earlier boot stage's seed table, in the firmware's pool as a real one is.
boot_seed_record *install_earlier_table(fake::firmware &fw, const std::vector<uint8_t> &seed) {
  // The block holds a 4-byte length field followed by the seed, the same layout the size check on
  // the new record's allocation assumes. An empty seed skips the memcpy and leaves a length of 0.
  void *block = nullptr;
  EXPECT_EQ(fw.system_table()->BootServices->AllocatePool(EfiACPIReclaimMemory, 4 + seed.size(), &block),
            EFI_SUCCESS);
  auto *record = static_cast<boot_seed_record *>(block);
  record->seed_length = static_cast<uint32_t>(seed.size());
  if (!seed.empty()) std::memcpy(record->seed_data, seed.data(), seed.size());
  fw.add_configuration_table(KARVO_BOOT_SEED_TABLE_GUID, record);
  return record;
}

// Null when nothing is installed under the seed table GUID; the failure test relies on this when
// there was no earlier table.
boot_seed_record *installed_seed(const fake::firmware &fw) {
  return static_cast<boot_seed_record *>(fw.configuration_table(KARVO_BOOT_SEED_TABLE_GUID));
}

// ---- efi_get_random_bytes ---------------------------------------------------

TEST(GetRandomBytes, NoRngProtocol_NotFoundBufferUntouched) {
  // No rng_protocol is constructed, so locating the protocol fails. The buffer is left as it was
  // and GetRNG is never reached.
  fake::firmware fw;
  uint8_t buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(efi_get_random_bytes(sizeof(buffer), buffer), EFI_NOT_FOUND);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(fw.call_count(service::GetRNG), 0u);
}

TEST(GetRandomBytes, RngPresent_DefaultAlgorithmFillsTheBuffer) {
  fake::firmware fw;
  fake::rng_protocol rng(fw);
  // script holds the bytes the fake protocol hands back, so the buffer must equal it byte for
  // byte.
  rng.script = {0xde, 0xad, 0xbe, 0xef, 0x01, 0x02, 0x03, 0x04};
  uint8_t buffer[8] = {};
  ASSERT_EQ(efi_get_random_bytes(sizeof(buffer), buffer), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), rng.script);
  ASSERT_EQ(rng.requests.size(), 1u);
  EXPECT_EQ(rng.requests[0].algorithm, fake::rng_algorithm::default_algorithm);
  EXPECT_EQ(rng.requests[0].length, 8u);
}

TEST(GetRandomBytes, EveryCallLocatesTheProtocolAgain) {
  fake::firmware fw;
  fake::rng_protocol rng(fw);
  uint8_t buffer[4];
  ASSERT_EQ(efi_get_random_bytes(4, buffer), EFI_SUCCESS);
  ASSERT_EQ(efi_get_random_bytes(4, buffer), EFI_SUCCESS);
  // Two locates for two calls show that the protocol is looked up on each call rather than kept
  // between calls.
  EXPECT_EQ(fw.call_count(service::LocateProtocol), 2u);
}

// One fault case: name becomes the test name suffix, service is the fake service whose first call
// fails, and injected is the status that call returns.
struct random_bytes_fault {
  const char *name;
  const char *service;
  EFI_STATUS injected;
};

class GetRandomBytesFault : public testing::TestWithParam<random_bytes_fault> {};

TEST_P(GetRandomBytesFault, StatusPassedOnUnchangedNothingPrinted) {
  const random_bytes_fault &c = GetParam();
  fake::firmware fw;
  fake::rng_protocol rng(fw);
  fw.fail_call(c.service, 1, c.injected);
  uint8_t buffer[4] = {9, 9, 9, 9};
  EXPECT_EQ(efi_get_random_bytes(sizeof(buffer), buffer), c.injected);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{9, 9, 9, 9}));
  // A failure prints nothing; warnings come only from efi_publish_boot_seed.
  EXPECT_EQ(fw.console_text(), "");
}

const random_bytes_fault RANDOM_BYTES_FAULTS[] = {
    {"LocateFails", service::LocateProtocol, EFI_DEVICE_ERROR},
    {"GetRngNotReady", service::GetRNG, EFI_NOT_READY},
    {"GetRngDeviceError", service::GetRNG, EFI_DEVICE_ERROR},
};

INSTANTIATE_TEST_SUITE_P(Cases, GetRandomBytesFault, testing::ValuesIn(RANDOM_BYTES_FAULTS),
                         [](const testing::TestParamInfo<random_bytes_fault> &info) { return info.param.name; });

// ---- efi_publish_boot_seed: successful publications --------------------------

struct publish_case {
  const char *name;
  // Whether an RNG protocol exists at all; when it is false the record gets no 32-byte fresh slot.
  bool rng;
  // When false, the fake refuses the raw algorithm, and the expected requests show one retry with
  // the default algorithm.
  bool raw_supported;
  EFI_STATUS rng_fault;  // EFI_SUCCESS: none
  size_t variable_bytes;  // 0: no variable
  const char *variable_fault_service;  // null: none
  // Counted from the first call of that service made by efi_publish_boot_seed, because the
  // set-up's own calls are added on first.
  uint64_t variable_fault_ordinal;
  int64_t earlier_bytes;  // -1: no earlier table
  // Expected record: which sources appear, in order.
  bool expect_fresh;
  bool expect_variable;
  bool expect_carried;
  // Whether the variable is still in the store afterwards, that is, it was not deleted.
  bool expect_variable_remains;
  // The algorithms of the recorded RNG requests, in order. The RngFails case expects none, so a
  // GetRNG failed through fail_call leaves no request behind.
  std::vector<fake::rng_algorithm> expected_algorithms;
};

class PublishBootSeed : public testing::TestWithParam<publish_case> {};

TEST_P(PublishBootSeed, InstallsTheMergedRecord) {
  const publish_case &c = GetParam();
  fake::firmware fw;
  std::unique_ptr<fake::rng_protocol> rng;
  // The checks on the allocation size and request length assume BOOT_SEED_FRESH_BYTES is 32.
  const std::vector<uint8_t> fresh = pattern(BOOT_SEED_FRESH_BYTES, 0x10);
  if (c.rng) {
    rng = std::make_unique<fake::rng_protocol>(fw, c.raw_supported);
    rng->script = fresh;
  }
  if (c.rng_fault != EFI_SUCCESS) fw.fail_call(service::GetRNG, 1, c.rng_fault);
  const std::vector<uint8_t> variable = pattern(c.variable_bytes, 0x80);
  // The variable is stored with attributes 7 under the same GUID that names the seed table.
  if (c.variable_bytes != 0) fw.set_variable(RANDOM_SEED, KARVO_BOOT_SEED_TABLE_GUID, 7, variable);
  const std::vector<uint8_t> earlier_seed = pattern(c.earlier_bytes < 0 ? 0 : size_t(c.earlier_bytes), 0x41);
  boot_seed_record *earlier = c.earlier_bytes < 0 ? nullptr : install_earlier_table(fw, earlier_seed);
  // Example: in VariableReadFails the ordinal is 2, so the second GetVariable made by the code
  // under test fails. In DeletionFails the first SetVariable fails.
  if (c.variable_fault_service != nullptr) {
    fw.fail_call(c.variable_fault_service, fw.call_count(c.variable_fault_service) + c.variable_fault_ordinal,
                 EFI_DEVICE_ERROR);
  }
  // This count already includes the earlier table's block when there is one.
  const uint64_t pool_before = fw.pool_blocks_held();

  // Marks the end of the set-up in the call log, so calls_of from here sees only calls made by
  // efi_publish_boot_seed.
  const uint64_t since = fw.calls().size();
  // The earlier block is released only when it was merged.
  const uint64_t carried = c.earlier_bytes >= 0 && c.earlier_bytes <= 512 ? uint64_t(c.earlier_bytes) : 0;
  // EarlierEmpty expects nothing carried, and with carried at 0 no free is expected either.
  const bool merged = c.expect_carried && carried != 0;
  bool earlier_wiped_at_free = false;
  if (merged) {
    // The hook runs before FreePool acts, so the earlier block can still be read. It must keep its
    // length field and have all its data bytes zeroed. Frees of other addresses are ignored.
    fw.before_call(service::FreePool, [&](const fake::call_record &call) {
      if (call.address != reinterpret_cast<uint64_t>(earlier)) return;
      earlier_wiped_at_free = earlier->seed_length == earlier_seed.size() &&
                              std::all_of(earlier->seed_data, earlier->seed_data + earlier_seed.size(),
                                          [](uint8_t b) { return b == 0; });
    });
  }

  ASSERT_EQ(efi_publish_boot_seed(), EFI_SUCCESS);

  boot_seed_record *record = installed_seed(fw);
  ASSERT_NE(record, nullptr);
  // A fresh record is installed; the earlier block is never reused in place.
  ASSERT_NE(record, earlier);
  std::vector<uint8_t> expected;
  if (c.expect_fresh) expected = concat({expected, fresh});
  if (c.expect_variable) expected = concat({expected, variable});
  if (c.expect_carried) expected = concat({expected, earlier_seed});
  EXPECT_EQ(seed_bytes(record), expected);

  // Room for every source that could deliver, whether it did or not.
  const std::vector<fake::call_record> pools = fw.calls_of(service::AllocatePool, since);
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0].memory_type, EfiACPIReclaimMemory);
  // Worked sizes: Earlier512 gives 4 + 32 + 8 + 512 = 556. RngFails gives 4 + 32 + 64 = 100, even
  // though the RNG delivered nothing, and the variable then starts right after the length field.
  EXPECT_EQ(pools[0].size, 4 + (c.rng ? 32u : 0u) + c.variable_bytes + carried);
  // A variable that was read but not deleted leaves no trace in the block.
  if (c.variable_bytes != 0 && !c.expect_variable && !c.expect_carried) {
    // The unused variable room starts after the 32 fresh bytes when they were delivered.
    // DeletionFails, for example, checks 40 zero bytes at offset 32, past seed_length but inside
    // the block.
    const uint8_t *room = record->seed_data + (c.expect_fresh ? 32 : 0);
    EXPECT_TRUE(std::all_of(room, room + c.variable_bytes, [](uint8_t b) { return b == 0; }));
  }

  if (rng) {
    std::vector<fake::rng_algorithm> algorithms;
    for (const fake::rng_request &request : rng->requests) {
      algorithms.push_back(request.algorithm);
      // Every request, including the default-algorithm retry, asks for 32 bytes.
      EXPECT_EQ(request.length, 32u);
    }
    EXPECT_EQ(algorithms, c.expected_algorithms);
  }
  if (c.variable_bytes != 0) {
    EXPECT_EQ(fw.variable(RANDOM_SEED, KARVO_BOOT_SEED_TABLE_GUID).has_value(), c.expect_variable_remains);
  }
  EXPECT_EQ(earlier_wiped_at_free, merged);
  // When nothing was merged, the code under test frees no block at all.
  if (!merged) EXPECT_TRUE(fw.calls_of(service::FreePool, since).empty());
  // The new record replaces the earlier one; the earlier block is released
  // only when it was merged.
  EXPECT_EQ(fw.pool_blocks_held(), pool_before + 1 - (carried != 0 ? 1 : 0));
  // Exactly one configuration table is installed by the image: the new record.
  EXPECT_EQ(fw.tables_installed_by_image(), 1u);
  EXPECT_EQ(fw.console_text(), "");
  // The new record is the kernel's; an earlier block left alone, its
  // earlier loader's.
  fw.allow_held_at_end();
}

using A = fake::rng_algorithm;
// The fields follow publish_case order. A raw request always comes first, followed by one
// default-algorithm request only when raw is unsupported.
const publish_case PUBLISH_CASES[] = {
    {"RngOnly_32RawBytes", true, true, EFI_SUCCESS, 0, nullptr, 0, -1, true, false, false, false, {A::raw}},
    {"RawUnsupported_DefaultAlgorithmOnce", true, false, EFI_SUCCESS, 0, nullptr, 0, -1, true, false, false, false,
     {A::raw, A::default_algorithm}},
    {"RngFails_VariableOf64_AfterLengthField", true, true, EFI_DEVICE_ERROR, 64, nullptr, 0, -1, false, true, false,
     false, {}},
    {"NoRng_VariableOnly_ReadAndDeleted", false, true, EFI_SUCCESS, 48, nullptr, 0, -1, false, true, false, false,
     {}},
    {"RngAndVariable_FreshThenVariable", true, true, EFI_SUCCESS, 16, nullptr, 0, -1, true, true, false, false,
     {A::raw}},
    {"DeletionFails_VariableUnusedAndKept", true, true, EFI_SUCCESS, 40, service::SetVariable, 1, -1, true, false,
     false, true, {A::raw}},
    {"VariableReadFails_VariableUnused", true, true, EFI_SUCCESS, 40, service::GetVariable, 2, -1, true, false, false,
     true, {A::raw}},
    {"Earlier512_CarriedWipedFreed", true, true, EFI_SUCCESS, 8, nullptr, 0, 512, true, true, true, false,
     {A::raw}},
    {"Earlier513_NotCarriedNotFreed", true, true, EFI_SUCCESS, 0, nullptr, 0, 513, true, false, false, false,
     {A::raw}},
    {"EarlierEmpty_NothingCarriedNotFreed", true, true, EFI_SUCCESS, 0, nullptr, 0, 0, true, false, false, false,
     {A::raw}},
    {"Earlier1_CarriedAfterVariable", false, true, EFI_SUCCESS, 24, nullptr, 0, 1, false, true, true, false, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, PublishBootSeed, testing::ValuesIn(PUBLISH_CASES),
                         [](const testing::TestParamInfo<publish_case> &info) { return info.param.name; });

// A 513-byte earlier table is over the carry limit. The new record replaces it in the
// configuration table, but its block keeps its bytes and stays allocated.
TEST(PublishBootSeed, Earlier513_LeftInMemoryUntouched) {
  fake::firmware fw;
  fake::rng_protocol rng(fw);
  const std::vector<uint8_t> earlier_seed = pattern(513, 3);
  boot_seed_record *earlier = install_earlier_table(fw, earlier_seed);
  ASSERT_EQ(efi_publish_boot_seed(), EFI_SUCCESS);
  EXPECT_NE(installed_seed(fw), earlier);
  EXPECT_EQ(seed_bytes(earlier), earlier_seed);
  EXPECT_EQ(installed_seed(fw)->seed_length, 32u);
  // Two blocks are held: the earlier loader's block and the new 32-byte record.
  EXPECT_EQ(fw.pool_blocks_held(), 2u);
  fw.allow_held_at_end();  // the new record and the earlier loader's block
}

// ---- efi_publish_boot_seed: failures -----------------------------------------

struct failure_case {
  const char *name;
  bool rng;
  size_t variable_bytes;
  bool earlier;
  const char *fault_service;  // null: none
  // Counted from the code under test's first call of fault_service; see the offset added when the
  // fault is injected.
  uint64_t fault_ordinal;
  EFI_STATUS fault;
  EFI_STATUS expected;
  // Compared exactly, so both the order and the presence of each warning matter.
  std::string expected_console;
  // Whether AllocatePool is reached at all. It is true even when the allocation itself is refused,
  // since the call was still made.
  bool expect_allocation;
  bool expect_variable_remains;
};

class PublishBootSeedFailure : public testing::TestWithParam<failure_case> {};

TEST_P(PublishBootSeedFailure, PrintsItsWarningsAndLeavesNothingBehind) {
  const failure_case &c = GetParam();
  fake::firmware fw;
  std::unique_ptr<fake::rng_protocol> rng;
  if (c.rng) rng = std::make_unique<fake::rng_protocol>(fw);
  if (c.variable_bytes != 0) {
    fw.set_variable(RANDOM_SEED, KARVO_BOOT_SEED_TABLE_GUID, 7, pattern(c.variable_bytes, 1));
  }
  // 100 bytes is under the 512-byte carry limit, yet on failure the table must still come back
  // unchanged.
  const std::vector<uint8_t> earlier_seed = pattern(100, 0x33);
  boot_seed_record *earlier = c.earlier ? install_earlier_table(fw, earlier_seed) : nullptr;
  // Ordinals count from the call under test, past the set-up's own calls.
  if (c.fault_service != nullptr) {
    fw.fail_call(c.fault_service, fw.call_count(c.fault_service) + c.fault_ordinal, c.fault);
  }
  const uint64_t pool_before = fw.pool_blocks_held();

  const uint64_t since = fw.calls().size();
  // Seed material is wiped before its block goes back; a block never
  // allocated is never released.
  const bool block_was_allocated =
      c.expect_allocation && std::string(c.fault_service ? c.fault_service : "") != service::AllocatePool;
  bool block_zeroed_at_free = false;
  if (block_was_allocated) {
    fw.before_call(service::FreePool, [&](const fake::call_record &call) {
      // Skips any free of the earlier block, then checks that the new block, sized from the last
      // AllocatePool call, is all zero when it goes back.
      if (call.address == reinterpret_cast<uint64_t>(earlier)) return;
      const auto *bytes = reinterpret_cast<const uint8_t *>(call.address);
      const uint64_t size = fw.calls_of(service::AllocatePool, since).back().size;
      block_zeroed_at_free = std::all_of(bytes, bytes + size, [](uint8_t b) { return b == 0; });
    });
  }
  const EFI_STATUS status = efi_publish_boot_seed();

  EXPECT_EQ(status, c.expected);
  EXPECT_EQ(fw.console_text(), c.expected_console);
  EXPECT_EQ(fw.calls_of(service::AllocatePool, since).size(), c.expect_allocation ? 1u : 0u);
  EXPECT_EQ(block_zeroed_at_free, block_was_allocated);
  if (!block_was_allocated) EXPECT_TRUE(fw.calls_of(service::FreePool, since).empty());
  // At most one GetRNG: a raw device error is not retried with the default algorithm, unlike a
  // raw-unsupported protocol.
  EXPECT_LE(fw.call_count(service::GetRNG), 1u);
  // Equal counts mean the new block, if any, was freed and the earlier block was kept.
  EXPECT_EQ(fw.pool_blocks_held(), pool_before);
  EXPECT_EQ(fw.tables_installed_by_image(), 0u);
  // The earlier table stays installed when present; otherwise no seed table exists.
  EXPECT_EQ(installed_seed(fw), earlier);
  if (earlier != nullptr) {
    EXPECT_EQ(seed_bytes(earlier), earlier_seed);
    fw.allow_held_at_end();  // the earlier loader's block, checked above
  }
  if (c.variable_bytes != 0) {
    EXPECT_EQ(fw.variable(RANDOM_SEED, KARVO_BOOT_SEED_TABLE_GUID).has_value(), c.expect_variable_remains);
  }
}

// Examples: PoolRefused keeps the variable, since it is never read. OnlyVariableAndReadFails fails
// the second GetVariable, keeps the variable, and adds RETAINING because an earlier table exists.
const failure_case FAILURE_CASES[] = {
    {"NothingAvailable_NotFoundSilent", false, 0, false, nullptr, 0, 0, EFI_NOT_FOUND, "", false, false},
    {"NothingButEarlierTable_NotFoundSilentTableKept", false, 0, true, nullptr, 0, 0, EFI_NOT_FOUND, "", false,
     false},
    {"LocateFails_ItsStatus", true, 0, false, service::LocateProtocol, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, "", false,
     false},
    {"RawDeviceError_NoRetryNoSource", true, 0, false, service::GetRNG, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
     FAILED_TO_OBTAIN, true, false},
    {"RawDeviceErrorWithEarlier_BothWarnings", true, 0, true, service::GetRNG, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
     FAILED_TO_OBTAIN + RETAINING, true, false},
    {"PoolRefused_WarningVariableNotRead", true, 32, false, service::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
     EFI_OUT_OF_RESOURCES, FAILED_TO_ALLOCATE, true, true},
    {"PoolRefusedWithEarlier_BothWarnings", true, 0, true, service::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
     EFI_OUT_OF_RESOURCES, FAILED_TO_ALLOCATE + RETAINING, true, false},
    {"OnlyVariableAndDeletionFails_NoSource", false, 16, false, service::SetVariable, 1, EFI_WRITE_PROTECTED,
     EFI_WRITE_PROTECTED, FAILED_TO_OBTAIN, true, true},
    {"OnlyVariableAndReadFails_NoSource", false, 16, true, service::GetVariable, 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
     FAILED_TO_OBTAIN + RETAINING, true, true},
    {"InstallRefused_BlockWipedAndFreed", true, 0, false, service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES,
     EFI_OUT_OF_RESOURCES, FAILED_TO_OBTAIN, true, false},
    {"InstallRefusedWithEarlier_EarlierUntouched", true, 24, true, service::InstallConfigurationTable, 1,
     EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, FAILED_TO_OBTAIN + RETAINING, true, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, PublishBootSeedFailure, testing::ValuesIn(FAILURE_CASES),
                         [](const testing::TestParamInfo<failure_case> &info) { return info.param.name; });

}  // namespace
