// Fuzzes the randomised placement over hostile memory maps.
//
// The map reaches the code in one of two ways (bit 0 of the first byte):
//   - through the fake firmware (set_memory_map, set_descriptor_size), which
//     sorts it and allocates for real;
//   - through a GetMemoryMap of the fuzzer's own that returns the
//     descriptors in the given order with any stride (tiny, odd, huge) and
//     may report fewer bytes than it wrote. AllocatePages then only records.
// Descriptors may overlap, wrap past 2^64 or straddle ALLOCATION_CEILING.
//
// A reference model written here counts the slots of each descriptor with
// 128-bit arithmetic and picks the slot as the placement is described. The
// properties: the slot count the code left in each descriptor of its private
// map (VirtualStart) is the model's; the code asks AllocatePages for exactly the model's address
// (or for nothing when the model finds no slot, EFI_OUT_OF_RESOURCES); that
// block is aligned, not below lowest, its last byte not above highest or the
// ceiling, and it lies within one usable conventional descriptor; random
// 0xffffffff takes the last slot in map order (of up to 2^32); on failure *address_out is
// untouched; the private map is freed on every path.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "cmdline/options.h"
#include "memory/memory_map.h"
#include "memory/pages.h"
#include "memory/random_slot.h"
#include "tests/fake_firmware/fake_firmware.h"

#include "tests/support/fuzz_input.h"

namespace service = fake::service;

namespace {

using u128 = unsigned __int128;

constexpr uint64_t UNTOUCHED = 0xdeadbeefdeadbeefULL;
constexpr size_t MAX_DESCRIPTORS = 24;
constexpr uint32_t RANDOM_LAST = 0xffffffff;

// An address or size: raw, small, or near one of the edges that matter.
uint64_t interesting(fuzz::input_reader &in) {
  const uint8_t kind = in.byte();
  const uint64_t small = in.byte() | (static_cast<uint64_t>(in.byte()) << 8);
  switch (kind % 6) {
    case 0: return in.u64();
    case 1: return small * ALLOCATION_GRANULE;
    case 2: return small * EFI_PAGE_SIZE;
    case 3: return 0 - small * EFI_PAGE_SIZE;                      // just below 2^64
    case 4: return ALLOCATION_CEILING + 1 - small * EFI_PAGE_SIZE;  // around the ceiling
    default: return ALLOCATION_CEILING + 1 + small * EFI_PAGE_SIZE;
  }
}

EFI_MEMORY_DESCRIPTOR descriptor_from(fuzz::input_reader &in) {
  EFI_MEMORY_DESCRIPTOR d{};
  const uint8_t type = in.byte();
  d.Type = type < 160 ? EfiConventionalMemory : type % 16u;
  const uint8_t attribute = in.byte();
  d.Attribute = EFI_MEMORY_WB;
  if ((attribute & 1) != 0) d.Attribute |= EFI_MEMORY_MORE_RELIABLE;
  if ((attribute & 2) != 0) d.Attribute |= EFI_MEMORY_SP;
  if ((attribute & 4) != 0) d.Attribute |= EFI_MEMORY_HOT_PLUGGABLE;
  d.PhysicalStart = interesting(in) & ~(EFI_PAGE_SIZE - 1);
  d.NumberOfPages = (attribute & 0x80) != 0 ? in.u64() : interesting(in) / EFI_PAGE_SIZE;
  d.VirtualStart = in.u64();  // scratch for the code; must not matter
  return d;
}

struct request {
  uint64_t size;
  uint64_t alignment;
  uint64_t lowest;
  uint64_t highest;
  uint32_t random;
  bool nosoftreserve;
};

// ---- Reference model -------------------------------------------------------

struct bounds {
  u128 block;  // S
  u128 align;  // A
  u128 lowest;
  u128 highest;
};

bounds bounds_of(const request &r) {
  bounds b;
  b.align = r.alignment < ALLOCATION_GRANULE ? ALLOCATION_GRANULE : r.alignment;
  // Rounded up, but never past the largest 64 KiB multiple below 2^64.
  const u128 rounded = (static_cast<u128>(r.size) + ALLOCATION_GRANULE - 1) / ALLOCATION_GRANULE * ALLOCATION_GRANULE;
  b.block = rounded > UINT64_MAX ? (UINT64_MAX & ~(ALLOCATION_GRANULE - 1)) : rounded;
  b.lowest = r.lowest == 0 ? b.align : r.lowest;
  b.highest = r.highest < ALLOCATION_CEILING ? r.highest : ALLOCATION_CEILING;
  return b;
}

bool usable(const EFI_MEMORY_DESCRIPTOR &d, bool nosoftreserve) {
  if (d.Type != EfiConventionalMemory || (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE) != 0) return false;
  return nosoftreserve || (d.Attribute & EFI_MEMORY_SP) == 0;
}

// The descriptor's last usable byte, if it has one at or below highest.
std::optional<u128> last_byte(const EFI_MEMORY_DESCRIPTOR &d, const bounds &b) {
  if (d.NumberOfPages == 0) return std::nullopt;
  const u128 own = static_cast<u128>(d.PhysicalStart) + static_cast<u128>(d.NumberOfPages) * EFI_PAGE_SIZE - 1;
  const u128 end = own < b.highest ? own : b.highest;
  if (end < d.PhysicalStart) return std::nullopt;
  return end;
}

struct slot_range {
  u128 first;
  u128 last;
  u128 count;
};

slot_range slots_in(const EFI_MEMORY_DESCRIPTOR &d, const bounds &b, bool nosoftreserve) {
  if (!usable(d, nosoftreserve)) return {0, 0, 0};
  const std::optional<u128> end = last_byte(d, b);
  if (!end || b.block > *end + 1) return {0, 0, 0};
  const u128 from = d.PhysicalStart > b.lowest ? static_cast<u128>(d.PhysicalStart) : b.lowest;
  const u128 first = (from + b.align - 1) / b.align * b.align;
  const u128 last = (*end + 1 - b.block) / b.align * b.align;
  if (first > last) return {0, 0, 0};
  return {first, last, (last - first) / b.align + 1};
}

struct model_choice {
  u128 slots;                    // N
  std::optional<u128> address;   // the chosen slot's start
  std::optional<u128> last_slot; // the last slot in map order among those taking part
};

model_choice choose(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, const request &r) {
  const bounds b = bounds_of(r);
  u128 total = 0;
  u128 reliable = 0;
  for (const EFI_MEMORY_DESCRIPTOR &d : map) {
    const u128 count = slots_in(d, b, r.nosoftreserve).count;
    total += count;
    if ((d.Attribute & EFI_MEMORY_MORE_RELIABLE) != 0) reliable += count;
  }
  model_choice choice;
  choice.slots = reliable != 0 ? reliable : total;
  u128 target = (static_cast<u128>(r.random) * choice.slots) >> 32;
  for (const EFI_MEMORY_DESCRIPTOR &d : map) {
    if (reliable != 0 && (d.Attribute & EFI_MEMORY_MORE_RELIABLE) == 0) continue;
    const slot_range range = slots_in(d, b, r.nosoftreserve);
    if (range.count == 0) continue;
    choice.last_slot = range.last;
    if (!choice.address && target < range.count) choice.address = range.first + target * b.align;
    if (!choice.address) target -= range.count;
  }
  return choice;
}

// ---- Hostile GetMemoryMap and a recording AllocatePages ----------------------

struct hostile_map {
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
  uint64_t stride = 0;
  uint64_t understated = 0;  // bytes reported fewer than written
  uint8_t tail_fill = 0;     // what the stride's tail bytes hold
  std::vector<EFI_PHYSICAL_ADDRESS> allocations;
};

hostile_map *hostile = nullptr;

EFI_STATUS EFIAPI hostile_get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                         UINTN *descriptor_size, UINT32 *version) {
  const u128 needed = static_cast<u128>(hostile->descriptors.size()) * hostile->stride;
  *descriptor_size = hostile->stride;
  *version = 1;
  if (*map_size < needed) {
    *map_size = static_cast<UINTN>(needed);  // wraps when it does not fit: hostile too
    return EFI_BUFFER_TOO_SMALL;
  }
  // An empty map (no descriptors, or a stride of 0) fits even the probe.
  if (map == nullptr) return EFI_SUCCESS;
  auto *out = reinterpret_cast<uint8_t *>(map);
  for (const EFI_MEMORY_DESCRIPTOR &d : hostile->descriptors) {
    const uint64_t head = hostile->stride < sizeof d ? hostile->stride : sizeof d;
    std::memcpy(out, &d, head);
    std::memset(out + head, hostile->tail_fill, hostile->stride - head);
    out += hostile->stride;
  }
  const uint64_t written = static_cast<uint64_t>(needed);
  *map_size = written - (hostile->understated < written ? hostile->understated : written);
  *key = 1;
  return EFI_SUCCESS;
}

// Whether the code got the map: a GetMemoryMap call with a buffer succeeded.
decltype(EFI_BOOT_SERVICES::GetMemoryMap) underlying_get_memory_map = nullptr;
bool map_filled = false;

EFI_STATUS EFIAPI tracking_get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                          UINTN *descriptor_size, UINT32 *version) {
  const EFI_STATUS status = underlying_get_memory_map(map_size, map, key, descriptor_size, version);
  if (map != nullptr && status == EFI_SUCCESS) map_filled = true;
  return status;
}

EFI_STATUS EFIAPI recording_allocate_pages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *memory) {
  hostile->allocations.push_back(*memory);
  return EFI_SUCCESS;
}

// The descriptors the code walks: whole strides within the reported size. A
// stride below a descriptor, or one that leaves descriptors misaligned, makes
// a map that cannot be walked.
std::vector<EFI_MEMORY_DESCRIPTOR> walked(const hostile_map &h) {
  if (h.stride < sizeof(EFI_MEMORY_DESCRIPTOR) || h.stride % 8 != 0) return {};
  const u128 written = static_cast<u128>(h.descriptors.size()) * h.stride;
  const u128 reported = written - (h.understated < written ? h.understated : written);
  const u128 whole = reported / h.stride;
  std::vector<EFI_MEMORY_DESCRIPTOR> out(h.descriptors.begin(),
                                         h.descriptors.begin() + static_cast<std::ptrdiff_t>(whole));
  return out;
}

// ---- Checks ---------------------------------------------------------------

// The block [address, address + S) lies inside one descriptor that takes part.
bool inside_one_usable_descriptor(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, const request &r, u128 address) {
  const bounds b = bounds_of(r);
  for (const EFI_MEMORY_DESCRIPTOR &d : map) {
    if (!usable(d, r.nosoftreserve) || d.NumberOfPages == 0) continue;
    const u128 end = static_cast<u128>(d.PhysicalStart) + static_cast<u128>(d.NumberOfPages) * EFI_PAGE_SIZE;
    if (address >= d.PhysicalStart && address + b.block <= end) return true;
  }
  return false;
}

void check_placement(const std::vector<EFI_MEMORY_DESCRIPTOR> &map, const request &r, u128 address) {
  const bounds b = bounds_of(r);
  FUZZ_CHECK(address % b.align == 0);
  FUZZ_CHECK(address >= b.lowest);
  FUZZ_CHECK(address + b.block - 1 <= b.highest);
  FUZZ_CHECK(address + b.block - 1 <= ALLOCATION_CEILING);
  FUZZ_CHECK(inside_one_usable_descriptor(map, r, address));
}

// Runs one placement; returns the addresses handed to AllocatePages.
std::vector<EFI_PHYSICAL_ADDRESS> place(fake::firmware &fw, const std::vector<EFI_MEMORY_DESCRIPTOR> &map,
                                        const request &r, bool allocations_real) {
  const uint64_t allocations_before = fw.calls().size();
  EFI_BOOT_SERVICES *services = fw.system_table()->BootServices;
  underlying_get_memory_map = services->GetMemoryMap;
  services->GetMemoryMap = tracking_get_memory_map;
  map_filled = false;
  // The private map goes back with each descriptor's slot count in its
  // VirtualStart: they must be the model's, descriptor by descriptor.
  std::vector<uint64_t> counts;
  bool private_map_freed = false;
  fw.before_call(service::FreePool, [&](const fake::call_record &call) {
    const auto *record = reinterpret_cast<const memory_map_record *>(call.address);
    const uint64_t descriptors = memory_map_descriptor_count(record);
    for (uint64_t i = 0; i < descriptors; ++i) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, record->Descriptors + i * record->DescriptorSize, sizeof d);
      counts.push_back(d.VirtualStart);
    }
    private_map_freed = true;
  }, fake::arming::may_not_fire);  // checked below: freed whenever the map was read
  uint64_t address = UNTOUCHED;
  const EFI_STATUS status =
      efi_claim_random_slot(r.size, r.alignment, &address, r.random, EfiLoaderCode, r.lowest, r.highest);
  fw.before_call(service::FreePool, {});
  FUZZ_CHECK(fw.pool_blocks_held() == 0);
  if (map_filled) {
    FUZZ_CHECK(private_map_freed);
    FUZZ_CHECK(counts.size() == map.size());
    for (size_t i = 0; i < map.size(); ++i) {
      FUZZ_CHECK(counts[i] == slots_in(map[i], bounds_of(r), r.nosoftreserve).count);
    }
  }

  std::vector<EFI_PHYSICAL_ADDRESS> asked;
  if (allocations_real) {
    for (const fake::call_record &call : fw.calls_of(service::AllocatePages, allocations_before)) {
      FUZZ_CHECK(call.allocate_type == AllocateAddress);
      FUZZ_CHECK(call.pages == bounds_of(r).block / EFI_PAGE_SIZE);
      asked.push_back(call.address);
    }
  } else {
    asked = hostile->allocations;
    hostile->allocations.clear();
  }
  // A slot the firmware refuses although the map lists it free is followed by
  // further candidates, a bounded number of them.
  FUZZ_CHECK(asked.size() <= MAX_PLACEMENT_ATTEMPTS);

  const model_choice choice = choose(map, r);
  // A map that cannot be read (an empty one, sizes that overflow or exceed
  // the pool) ends the call before any choice.
  if (!map_filled) {
    FUZZ_CHECK(status != EFI_SUCCESS);
    FUZZ_CHECK(asked.empty());
  } else if (!choice.address) {
    FUZZ_CHECK(status == EFI_OUT_OF_RESOURCES);
    FUZZ_CHECK(asked.empty());
  } else {
    FUZZ_CHECK(!asked.empty());
    FUZZ_CHECK(asked[0] == *choice.address);
    for (const EFI_PHYSICAL_ADDRESS attempt : asked) check_placement(map, r, attempt);
    // Only overlapping descriptors can count more than 2^32 slots; then
    // 0xffffffff falls short of the last one.
    if (r.random == RANDOM_LAST && choice.slots <= (u128{1} << 32)) FUZZ_CHECK(asked[0] == *choice.last_slot);
  }
  if (status == EFI_SUCCESS) {
    FUZZ_CHECK(!asked.empty() && address == asked.back());
    if (allocations_real) efi_release_pages(r.size, address);
  } else {
    FUZZ_CHECK(address == UNTOUCHED);
  }
  FUZZ_CHECK(fw.pages_held() == 0);
  services->GetMemoryMap = underlying_get_memory_map;
  return asked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::input_reader in{data, size};
  const uint8_t mode = in.byte();
  const bool through_fake = (mode & 1) == 0;

  request r{};
  r.nosoftreserve = (mode & 2) != 0;
  r.size = (mode & 4) != 0 ? in.u64() : interesting(in);
  if (r.size == 0) r.size = 1;  // the one caller never asks for an empty block
  r.alignment = uint64_t{1} << (in.byte() % 64);
  r.lowest = (mode & 8) != 0 ? interesting(in) : 0;
  r.highest = (mode & 16) != 0 ? interesting(in) : ALLOCATION_CEILING;
  r.random = (mode & 32) != 0 ? RANDOM_LAST : in.u32();

  const uint8_t stride_kind = in.byte();
  uint64_t stride = 0;
  if (through_fake) {
    stride = sizeof(EFI_MEMORY_DESCRIPTOR) + 8 * (stride_kind % 64);
  } else {
    switch (stride_kind % 4) {
      case 0: stride = in.byte() % sizeof(EFI_MEMORY_DESCRIPTOR); break;          // tiny
      case 1: stride = sizeof(EFI_MEMORY_DESCRIPTOR) + in.byte() % 64; break;     // odd or even
      case 2: stride = in.u64() | (uint64_t{1} << 40); break;                     // huge: overflows or is refused
      default:  // large
        stride = sizeof(EFI_MEMORY_DESCRIPTOR) + static_cast<uint64_t>(in.byte() | (in.byte() << 8));
        break;
    }
  }
  const uint8_t understated = in.byte();
  const uint8_t tail_fill = in.byte();

  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
  while (in.left > 0 && descriptors.size() < MAX_DESCRIPTORS) descriptors.push_back(descriptor_from(in));

  fake::firmware fw(1ull << 20);
  fw.allow_pages_held_at_end();  // the claimed slots; the pool is checked after each placement
  boot_option_flags.nosoftreserve = r.nosoftreserve ? 1 : 0;
  if (through_fake) {
    // The fake keeps descriptors that wrap past 2^64 out of its own sums:
    // they are for the hostile map alone.
    std::vector<EFI_MEMORY_DESCRIPTOR> sane;
    for (const EFI_MEMORY_DESCRIPTOR &d : descriptors) {
      const u128 end = static_cast<u128>(d.PhysicalStart) + static_cast<u128>(d.NumberOfPages) * EFI_PAGE_SIZE;
      if (end <= UINT64_MAX) sane.push_back(d);
    }
    fw.set_memory_map(sane);
    fw.set_descriptor_size(stride);
    place(fw, fw.memory_map(), r, true);
    if (r.random != RANDOM_LAST) {
      // The release may have left the map split differently.
      r.random = RANDOM_LAST;
      place(fw, fw.memory_map(), r, true);
    }
    return 0;
  }

  hostile_map h;
  h.descriptors = descriptors;
  h.stride = stride;
  h.understated = understated < 128 ? 0 : understated;
  h.tail_fill = tail_fill;
  hostile = &h;
  EFI_BOOT_SERVICES *services = fw.system_table()->BootServices;
  const EFI_BOOT_SERVICES saved = *services;
  services->GetMemoryMap = hostile_get_memory_map;
  services->AllocatePages = recording_allocate_pages;
  const std::vector<EFI_MEMORY_DESCRIPTOR> map = walked(h);
  place(fw, map, r, false);
  if (r.random != RANDOM_LAST) {
    r.random = RANDOM_LAST;
    place(fw, map, r, false);
  }
  *services = saved;
  hostile = nullptr;
  return 0;
}
