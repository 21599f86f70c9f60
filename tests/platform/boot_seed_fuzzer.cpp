// Fuzzes the boot-seed merge with hostile earlier tables, "RandomSeed"
// variables and RNGs, against a reference merge written here.
//
// Input:
//   byte 0  setup: RNG present, raw algorithm supported, earlier table,
//           variable, lying size query, InstallConfigurationTable fails,
//           AllocatePool fails
//   byte 1  faults: the first and second GetRNG (none, EFI_DEVICE_ERROR,
//           EFI_UNSUPPORTED, EFI_NOT_READY), the variable's read, its deletion
//   bytes 2-6   the earlier table's seed_length (0, small, 512, 513 or raw)
//   bytes 7-8   the variable's size (below 2 KiB)
//   bytes 9-10  what the size query reports instead, when it lies
//   bytes 11-14 the variable's attributes
//   rest    the bytes of the variable, then of the earlier seed, then the RNG's
//
// Properties: the result, the console's warnings, the installed table (its
// seed_length and bytes equal the reference: fresh bytes, then the
// variable's, then the earlier seed of at most 512 bytes; seed_length never
// beyond the block), the variable deleted exactly when it was read and its
// deletion succeeded, the pool blocks held afterwards, and every block freed
// is zeroed first (the new block entirely, the earlier table's merged seed).
// An earlier table longer than 512 bytes is a block of 4 + 8 bytes, so a read
// of its seed is caught by AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/random.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_rng.h"

#include "tests/support/fuzz_input.h"

namespace service = fake::service;

namespace {

using bytes = std::vector<uint8_t>;

const std::u16string RANDOM_SEED = u"RandomSeed";
const std::string FAILED_TO_OBTAIN =
    "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\r\n";
const std::string FAILED_TO_ALLOCATE = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n";
const std::string RETAINING = "EFI stub: WARNING: Retaining bootloader-supplied seed only";
constexpr uint64_t FAKE_POOL_LIMIT = 1ull << 30;  // the fake refuses larger pool blocks
constexpr uint64_t SEED_LIMIT = 1ull << 31;       // a seed this long is not plausible
constexpr uint64_t HOSTILE_TABLE_BYTES = 8;       // seed bytes behind an over-long earlier table

constexpr EFI_STATUS FAULTS[] = {EFI_SUCCESS, EFI_DEVICE_ERROR, EFI_UNSUPPORTED, EFI_NOT_READY};

// The size query answers what the variable holds, or a lie.
decltype(EFI_RUNTIME_SERVICES::GetVariable) real_get_variable = nullptr;
std::optional<uint64_t> reported_size;

EFI_STATUS EFIAPI lying_get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                                     VOID *data) {
  const EFI_STATUS status = real_get_variable(name, guid, attributes, data_size, data);
  if (data == nullptr && reported_size) *data_size = *reported_size;
  return status;
}

// What the block freed at a pointer held when FreePool was asked for it.
struct freed_block {
  const void *address;
  bytes content;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input_reader in{data, size};
  const uint8_t setup = in.byte();
  const bool rng_present = (setup & 1) != 0;
  const bool raw_supported = (setup & 2) != 0;
  const bool earlier_present = (setup & 4) != 0;
  const bool variable_present = (setup & 8) != 0;
  const bool lie = (setup & 16) != 0;
  const bool install_fails = (setup & 32) != 0;
  const bool allocation_fails = (setup & 64) != 0;
  const uint8_t faults = in.byte();
  const EFI_STATUS rng_fault_1 = FAULTS[faults & 3];
  const EFI_STATUS rng_fault_2 = FAULTS[(faults >> 2) & 3];
  const bool read_fails = (faults & 16) != 0;
  const bool delete_fails = (faults & 32) != 0;

  const uint8_t length_kind = in.byte();
  const uint32_t raw_length = in.u32();
  static constexpr uint32_t FIXED_LENGTHS[] = {0, BOOT_SEED_CARRY_LIMIT, BOOT_SEED_CARRY_LIMIT + 1, 0xffffffff};
  const uint32_t earlier_length = length_kind % 3 == 0   ? raw_length % 600
                                  : length_kind % 3 == 1 ? FIXED_LENGTHS[raw_length % 4]
                                                         : raw_length;
  const uint64_t variable_size = static_cast<uint64_t>(in.byte() | (in.byte() << 8)) % 2048;
  const uint16_t lie_value = static_cast<uint16_t>(in.byte() | (in.byte() << 8));
  uint32_t attributes = in.u32();

  fake::firmware fw(1ull << 20);
  // The published record and the earlier block are the model's to check.
  fw.allow_held_at_end();
  std::optional<fake::rng_protocol> rng;
  if (rng_present) rng.emplace(fw, raw_supported);

  // The variable (an empty one would be a deletion, so it has a byte at least).
  bytes variable;
  if (variable_present) {
    variable = in.take_padded(variable_size == 0 ? 1 : variable_size);
    if (attributes == 0) attributes = 0x7;
    fw.set_variable(RANDOM_SEED, KARVO_BOOT_SEED_TABLE_GUID, attributes, variable);
  }
  const uint64_t real_size = variable.size();
  if (lie) {
    switch (lie_value % 5) {
      case 0: reported_size = real_size == 0 ? 0 : real_size - 1 - (lie_value >> 3) % real_size; break;
      case 1: reported_size = real_size + 1 + (lie_value >> 3) % 64; break;
      case 2: reported_size = SEED_LIMIT - BOOT_SEED_FRESH_BYTES - (lie_value >> 3) % 1024; break;
      case 3: reported_size = UINT64_MAX - (lie_value >> 3); break;
      default: reported_size = FAKE_POOL_LIMIT + (lie_value >> 3); break;
    }
  } else {
    reported_size.reset();
  }
  const uint64_t queried = reported_size ? *reported_size : real_size;

  // The earlier table: exactly as long as it says up to the carry limit,
  // shorter than it says beyond.
  boot_seed_record *earlier = nullptr;
  bytes earlier_seed;
  if (earlier_present) {
    const uint64_t held = earlier_length <= BOOT_SEED_CARRY_LIMIT ? earlier_length : HOSTILE_TABLE_BYTES;
    earlier_seed = in.take_padded(held);
    void *block = nullptr;
    FUZZ_CHECK(fw.system_table()->BootServices->AllocatePool(EfiACPIReclaimMemory, 4 + held, &block) == EFI_SUCCESS);
    earlier = static_cast<boot_seed_record *>(block);
    earlier->seed_length = earlier_length;
    if (held != 0) std::memcpy(earlier->seed_data, earlier_seed.data(), held);
    fw.add_configuration_table(KARVO_BOOT_SEED_TABLE_GUID, earlier);
  }
  if (rng) rng->script = in.take(in.left);
  const bytes fresh_bytes = rng ? rng->peek(BOOT_SEED_FRESH_BYTES) : bytes{};

  // The input chooses the faults; whether the code gets as far as each
  // call is the code's to decide.
  constexpr fake::arming MAYBE = fake::arming::may_not_fire;
  if (rng_fault_1 != EFI_SUCCESS) fw.fail_call(service::GetRNG, 1, rng_fault_1, MAYBE);
  if (rng_fault_2 != EFI_SUCCESS) fw.fail_call(service::GetRNG, 2, rng_fault_2, MAYBE);
  if (read_fails) {
    fw.fail_call(service::GetVariable, fw.call_count(service::GetVariable) + 2, EFI_DEVICE_ERROR, MAYBE);
  }
  if (delete_fails) {
    fw.fail_call(service::SetVariable, fw.call_count(service::SetVariable) + 1, EFI_WRITE_PROTECTED, MAYBE);
  }
  if (install_fails) {
    fw.fail_call(service::InstallConfigurationTable, fw.call_count(service::InstallConfigurationTable) + 1,
                 EFI_OUT_OF_RESOURCES, MAYBE);
  }
  if (allocation_fails) {
    fw.fail_call(service::AllocatePool, fw.call_count(service::AllocatePool) + 1, EFI_OUT_OF_RESOURCES, MAYBE);
  }

  EFI_RUNTIME_SERVICES *runtime = fw.system_table()->RuntimeServices;
  real_get_variable = runtime->GetVariable;
  runtime->GetVariable = lying_get_variable;
  const uint64_t pool_before = fw.pool_blocks_held();
  std::vector<freed_block> freed;
  EFI_STATUS status;
  // The content of every pool block at the moment it is freed.
  fw.before_call(service::FreePool, [&](const fake::call_record &call) {
    const auto *block = reinterpret_cast<const void *>(call.address);
    for (const fake::pool_block &b : fw.pool_blocks()) {
      if (b.address == block) {
        const auto *p = static_cast<const uint8_t *>(block);
        freed.push_back({block, bytes(p, p + b.size)});
      }
    }
  }, MAYBE);
  status = efi_publish_boot_seed();
  fw.before_call(service::FreePool, {});
  runtime->GetVariable = real_get_variable;

  // ---- The reference merge ----------------------------------------------------
  const std::string retaining = earlier_present ? RETAINING : "";
  auto variable_untouched = [&] {
    const auto now = fw.variable(RANDOM_SEED, KARVO_BOOT_SEED_TABLE_GUID);
    FUZZ_CHECK(variable_present ? now == variable : !now.has_value());
  };
  // The earlier table's block as it was set up.
  auto earlier_intact = [&] {
    if (earlier == nullptr) return;
    FUZZ_CHECK(earlier->seed_length == earlier_length);
    FUZZ_CHECK(earlier_seed.empty() || std::memcmp(earlier->seed_data, earlier_seed.data(), earlier_seed.size()) == 0);
  };
  auto earlier_untouched = [&] {
    FUZZ_CHECK(fw.configuration_table(KARVO_BOOT_SEED_TABLE_GUID) == earlier);
    earlier_intact();
  };

  if (!rng_present && queried == 0) {
    FUZZ_CHECK(status == EFI_NOT_FOUND);
    FUZZ_CHECK(fw.console_text().empty());
    FUZZ_CHECK(fw.pool_blocks_held() == pool_before);
    FUZZ_CHECK(freed.empty());
    variable_untouched();
    earlier_untouched();
    return 0;
  }

  const uint64_t fresh_room = rng_present ? BOOT_SEED_FRESH_BYTES : 0;
  const uint64_t carried = earlier != nullptr && earlier_length <= BOOT_SEED_CARRY_LIMIT ? earlier_length : 0;
  const unsigned __int128 sum = static_cast<unsigned __int128>(fresh_room) + queried + carried;
  const bool block_refused = allocation_fails || sum >= SEED_LIMIT || 4 + sum > FAKE_POOL_LIMIT;
  if (block_refused) {
    FUZZ_CHECK(status == EFI_OUT_OF_RESOURCES);
    FUZZ_CHECK(fw.console_text() == FAILED_TO_ALLOCATE + retaining);
    FUZZ_CHECK(fw.pool_blocks_held() == pool_before);
    FUZZ_CHECK(freed.empty());
    variable_untouched();
    earlier_untouched();
    return 0;
  }
  const uint64_t block_bytes = 4 + static_cast<uint64_t>(sum);

  EFI_STATUS source_status = EFI_NOT_FOUND;
  bytes expected;
  if (rng_present) {
    EFI_STATUS rng_status = rng_fault_1 != EFI_SUCCESS ? rng_fault_1 : raw_supported ? EFI_SUCCESS : EFI_UNSUPPORTED;
    if (rng_status == EFI_UNSUPPORTED) rng_status = rng_fault_2;
    if (rng_status == EFI_SUCCESS) {
      expected = fresh_bytes;
    } else {
      source_status = rng_status;
    }
  }
  bool variable_deleted = false;
  if (queried != 0) {
    EFI_STATUS variable_status = EFI_SUCCESS;
    if (read_fails) {
      variable_status = EFI_DEVICE_ERROR;
    } else if (!variable_present) {
      variable_status = EFI_NOT_FOUND;
    } else if (real_size > queried) {
      variable_status = EFI_BUFFER_TOO_SMALL;
    } else if (delete_fails) {
      variable_status = EFI_WRITE_PROTECTED;
    }
    if (variable_status == EFI_SUCCESS) {
      variable_deleted = true;
      expected.insert(expected.end(), variable.begin(), variable.end());
    } else {
      source_status = variable_status;
    }
  }
  bool installed = false;
  if (!expected.empty()) {
    expected.insert(expected.end(), earlier_seed.begin(), earlier_seed.begin() + static_cast<ptrdiff_t>(carried));
    if (install_fails) {
      source_status = EFI_OUT_OF_RESOURCES;
    } else {
      installed = true;
    }
  }

  // ---- What the firmware shows ---------------------------------------------
  const auto now = fw.variable(RANDOM_SEED, KARVO_BOOT_SEED_TABLE_GUID);
  if (variable_deleted) {
    FUZZ_CHECK(!now.has_value());
  } else {
    variable_untouched();
  }

  if (!installed) {
    FUZZ_CHECK(status == source_status);
    FUZZ_CHECK(fw.console_text() == FAILED_TO_OBTAIN + retaining);
    FUZZ_CHECK(fw.pool_blocks_held() == pool_before);
    earlier_untouched();
    // The new block, wiped whole before it went back.
    FUZZ_CHECK(freed.size() == 1);
    FUZZ_CHECK(freed[0].address != earlier);
    FUZZ_CHECK(freed[0].content.size() == block_bytes);
    for (uint8_t b : freed[0].content) FUZZ_CHECK(b == 0);
    return 0;
  }

  FUZZ_CHECK(status == EFI_SUCCESS);
  FUZZ_CHECK(fw.console_text().empty());
  const auto *table = static_cast<const boot_seed_record *>(fw.configuration_table(KARVO_BOOT_SEED_TABLE_GUID));
  FUZZ_CHECK(table != nullptr && table != earlier);
  FUZZ_CHECK(table->seed_length == expected.size());
  FUZZ_CHECK(4 + static_cast<uint64_t>(table->seed_length) <= block_bytes);
  FUZZ_CHECK(std::memcmp(table->seed_data, expected.data(), expected.size()) == 0);
  bool table_is_pool = false;
  for (const fake::pool_block &b : fw.pool_blocks()) {
    if (b.address == table) table_is_pool = b.size == block_bytes && b.type == EfiACPIReclaimMemory;
  }
  FUZZ_CHECK(table_is_pool);
  if (carried != 0) {
    // Merged: wiped (its length kept) and freed.
    FUZZ_CHECK(fw.pool_blocks_held() == pool_before);
    FUZZ_CHECK(freed.size() == 1 && freed[0].address == earlier);
    uint32_t length = 0;
    std::memcpy(&length, freed[0].content.data(), 4);
    FUZZ_CHECK(length == earlier_length);
    for (size_t i = 4; i < freed[0].content.size(); ++i) FUZZ_CHECK(freed[0].content[i] == 0);
  } else {
    // Not merged (none, empty or too long): replaced but left as it was.
    FUZZ_CHECK(fw.pool_blocks_held() == pool_before + 1);
    FUZZ_CHECK(freed.empty());
    earlier_intact();
  }
  return 0;
}
