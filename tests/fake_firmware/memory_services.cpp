// Memory: pages, pool and the memory map, over host memory reserved by the
// fake. Also CopyMem, SetMem and CalculateCrc32.
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tests/fake_firmware/fake_firmware_internal.h"

namespace fake {
namespace detail {
namespace {

// Firmware-owned bytes kept below and above the conventional region inside the single host
// reservation; build_default_map adds both to mapping_bytes.
constexpr uint64_t LOW_FIRMWARE_BYTES = TWO_MIB;
constexpr uint64_t HIGH_FIRMWARE_BYTES = 2 * TWO_MIB;
// A pool request beyond this is refused instead of reaching the host
// allocator, which would abort the test under the sanitizers.
constexpr uint64_t MAX_POOL_BYTES = 1ull << 30;

// Attribute sets as the firmware under QEMU reports them.
constexpr uint64_t ATTR_MEMORY = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
// Runtime descriptors add EFI_MEMORY_RUNTIME to the cacheable set; the MMIO set is uncached only.
constexpr uint64_t ATTR_RUNTIME = ATTR_MEMORY | EFI_MEMORY_RUNTIME;
constexpr uint64_t ATTR_MMIO_RUNTIME = EFI_MEMORY_UC | EFI_MEMORY_RUNTIME;

// Free-memory types (conventional, persistent, unaccepted) cannot be requested. Values from
// EfiMaxMemoryType up to 0x6fffffff are refused; those below it, or at 0x70000000 and above, are
// accepted.
bool valid_allocation_type(EFI_MEMORY_TYPE type) {
  if (type == EfiConventionalMemory || type == EfiPersistentMemory || type == EfiUnacceptedMemoryType) return false;
  return type < EfiMaxMemoryType || type >= 0x70000000u;
}

// Two descriptors merge when b starts at a's end with the same type and attribute, and their
// virtual addresses either are both unset or run on. Example: a at virtual 0x5000 with 2 pages
// needs b at 0x7000.
bool mergeable(const region &a, const region &b) {
  if (a.end() != b.start || a.type != b.type || a.attribute != b.attribute) return false;
  if (a.virtual_start == 0 && b.virtual_start == 0) return true;
  return b.virtual_start == a.virtual_start + a.pages * PAGE;
}

}  // namespace

// Pool blocks came from malloc in allocate_pool, and mapping is the trimmed reservation from
// build_default_map, so mapping_bytes matches what stayed mapped.
memory_state::~memory_state() {
  for (auto &entry : pool) std::free(entry.first);
  pool.clear();
  if (mapping != nullptr) munmap(mapping, mapping_bytes);
}

// covered_by, covered_by_map and the merge pass in retype walk the map in order, so every change
// that adds descriptors re-sorts it.
void memory_state::sort_map() {
  std::sort(map.begin(), map.end(), [](const region &a, const region &b) { return a.start < b.start; });
}

// Gives [start, start + pages) the type; the range must be covered by the
// map. Pieces keep their attributes; neighbours of equal kind merge.
void memory_state::retype(uint64_t start, uint64_t pages, uint32_t type) {
  const uint64_t end = start + pages * PAGE;
  std::vector<region> out;
  out.reserve(map.size() + 2);
  // Each overlapping descriptor splits into at most three pieces: head and tail keep the old type,
  // the middle takes the new one. Example: a 16-page region at 0x10000 retyped at 0x14000 for 2
  // pages gives 4 old pages, 2 new pages at 0x14000 and 10 old pages at 0x16000.
  for (const region &r : map) {
    if (r.end() <= start || r.start >= end) {
      out.push_back(r);
      continue;
    }
    const uint64_t cut_start = std::max(r.start, start);
    const uint64_t cut_end = std::min(r.end(), end);
    if (r.start < cut_start) out.push_back({r.start, (cut_start - r.start) / PAGE, r.type, r.attribute, r.virtual_start});
    // The retyped piece loses any virtual start; the tail keeps its own virtual offset below.
    out.push_back({cut_start, (cut_end - cut_start) / PAGE, type, r.attribute, 0});
    if (cut_end < r.end()) {
      const uint64_t tail_virtual = r.virtual_start == 0 ? 0 : r.virtual_start + (cut_end - r.start);
      out.push_back({cut_end, (r.end() - cut_end) / PAGE, r.type, r.attribute, tail_virtual});
    }
  }
  // Merge only around the changed range, so that a map a test gave keeps
  // its own descriptors elsewhere.
  map.clear();
  for (const region &r : out) {
    // The test uses <= and >=, so descriptors that only touch the range's edges also count, and a
    // freed range rejoins the conventional memory on either side.
    const bool touches = r.end() >= start && r.start <= end;
    if (!map.empty() && touches && mergeable(map.back(), r)) {
      // Both pieces must touch the range, so two equal descriptors far from it stay separate, as a
      // test-given map listed them.
      const bool back_touches = map.back().end() >= start && map.back().start <= end;
      if (back_touches) {
        map.back().pages += r.pages;
        continue;
      }
    }
    map.push_back(r);
  }
}

// True when every page of the range lies in descriptors of the given type.
bool memory_state::covered_by(uint64_t start, uint64_t pages, uint32_t type) const {
  // The cursor advances through descriptors that contain it. A gap leaves the cursor behind every
  // later start, so the walk ends false, and this relies on the map being sorted.
  uint64_t cursor = start;
  const uint64_t end = start + pages * PAGE;
  for (const region &r : map) {
    if (r.end() <= cursor || r.start > cursor) continue;
    if (r.type != type) return false;
    cursor = r.end();
    if (cursor >= end) return true;
  }
  return cursor >= end;
}

// The same walk as covered_by, but any type counts; set_memory_map uses it to decide which held
// blocks still exist.
bool memory_state::covered_by_map(uint64_t start, uint64_t pages) const {
  uint64_t cursor = start;
  const uint64_t end = start + pages * PAGE;
  for (const region &r : map) {
    if (r.end() <= cursor || r.start > cursor) continue;
    cursor = r.end();
    if (cursor >= end) return true;
  }
  return cursor >= end;
}

// Highest page-aligned start of `pages` pages inside conventional memory
// whose last byte is at or below `highest`; top-down, as firmware does.
std::optional<uint64_t> memory_state::find_top_down(uint64_t pages, uint64_t highest) const {
  // Sums are done in 128 bits so a region ending at the top of the 64-bit space cannot wrap.
  // Example: with 16 pages and a limit 0x100064 above a region start S, last is S+0x100064 and the
  // candidate (S+0x100065-0x10000) rounded down to a page is S+0xf0000.
  const u128 bytes = static_cast<u128>(pages) * PAGE;
  std::optional<uint64_t> best;
  for (const region &r : map) {
    if (r.type != EfiConventionalMemory || r.pages == 0) continue;
    const u128 region_last = static_cast<u128>(r.start) + static_cast<u128>(r.pages) * PAGE - 1;
    const u128 last = std::min<u128>(region_last, highest);
    // The region is skipped when the limit lies below its start, or when too few bytes remain up
    // to the limit.
    if (last < r.start || last - r.start + 1 < bytes) continue;
    const u128 candidate = (last + 1 - bytes) & ~static_cast<u128>(PAGE - 1);
    // Rounding down to a page can push the start below the region.
    if (candidate < r.start) continue;
    // The highest candidate over all regions wins, whatever the map order.
    if (!best || candidate > *best) best = static_cast<uint64_t>(candidate);
  }
  return best;
}

// The range is tested by subtraction, not address+bytes, so a huge length cannot wrap into a false
// match.
bool memory_state::in_backed(uint64_t address, uint64_t bytes) const {
  return address >= backed_start && address - backed_start < backed_bytes &&
         bytes <= backed_bytes - (address - backed_start);
}

EFI_STATUS memory_state::allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                        EFI_PHYSICAL_ADDRESS *memory) {
  // Allocate types past AllocateAddress, such as 3, are rejected before anything is read from
  // memory.
  if (type > AllocateAddress || memory == nullptr || !valid_allocation_type(memory_type)) return EFI_INVALID_PARAMETER;
  if (pages == 0) return EFI_INVALID_PARAMETER;
  // pages*PAGE would overflow 64 bits.
  if (pages > (UINT64_MAX / PAGE)) return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  uint64_t start = 0;
  if (type == AllocateAddress) {
    start = *memory;
    // An unaligned start, or one that would run past 2^64, is NOT_FOUND; the 128-bit sum makes the
    // second test exact.
    if (start % PAGE != 0 || static_cast<u128>(start) + static_cast<u128>(pages) * PAGE > (static_cast<u128>(1) << 64))
      return EFI_NOT_FOUND;
    // Every page must still be conventional, so claiming pages that are already held fails here.
    if (!covered_by(start, pages, EfiConventionalMemory)) return EFI_NOT_FOUND;
    // Only the start is checked against each inclusive bin. A different type is refused and
    // counted.
    for (const type_bin &bin : bins) {
      if (memory_type != bin.type && start >= bin.start && start <= bin.end) {
        ++bin_refusals;
        return EFI_NOT_FOUND;
      }
    }
  } else {
    // For AllocateMaxAddress the input is the highest allowed last byte; AllocateAnyPages has no
    // limit.
    const uint64_t highest = type == AllocateMaxAddress ? *memory : UINT64_MAX;
    const auto found = find_top_down(pages, highest);
    if (!found) return EFI_OUT_OF_RESOURCES;
    start = *found;
  }
  retype(start, pages, memory_type);
  // Each successful call adds its own block, even when retype merged it into a neighbouring
  // descriptor.
  image_pages.push_back({start, pages, memory_type});
  // The key changes only on success, and *memory is written only then, so failures leave both
  // alone.
  change_map_key();
  *memory = start;
  return EFI_SUCCESS;
}

// Bytes of [start, end) that the image holds.
uint64_t memory_state::held_within(uint64_t start, uint64_t end) const {
  uint64_t held = 0;
  for (const page_block &b : image_pages) {
    const uint64_t b_end = b.address + b.pages * PAGE;
    const uint64_t lo = std::max(b.address, start);
    const uint64_t hi = std::min(b_end, end);
    if (lo < hi) held += hi - lo;
  }
  return held;
}

// Removes the range from the held blocks, keeping the head and tail pieces of any block cut in the
// middle.
void memory_state::release_held(uint64_t start, uint64_t end) {
  std::vector<page_block> out;
  for (const page_block &b : image_pages) {
    const uint64_t b_end = b.address + b.pages * PAGE;
    if (b_end <= start || b.address >= end) {
      out.push_back(b);
      continue;
    }
    if (b.address < start) out.push_back({b.address, (start - b.address) / PAGE, b.type});
    if (end < b_end) out.push_back({end, (b_end - end) / PAGE, b.type});
  }
  image_pages = std::move(out);
}

EFI_STATUS memory_state::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (memory % PAGE != 0 || pages == 0) return EFI_INVALID_PARAMETER;
  // Guards memory + pages*PAGE against overflow.
  if (pages > (UINT64_MAX - memory) / PAGE) return EFI_NOT_FOUND;
  const uint64_t end = memory + pages * PAGE;
  // Example: 16 pages held at X; freeing 9 pages at X+8 pages finds only 8 held pages, so the call
  // fails and nothing changes.
  if (held_within(memory, end) != pages * PAGE) return EFI_NOT_FOUND;
  release_held(memory, end);
  // Returning the pages to conventional lets retype merge them back with the free memory around
  // them.
  retype(memory, pages, EfiConventionalMemory);
  if (in_backed(memory, pages * PAGE)) {
    // Give the host pages back; a later allocation reads zeros there.
    (void)madvise(reinterpret_cast<void *>(memory), pages * PAGE, MADV_DONTNEED);
  }
  change_map_key();
  return EFI_SUCCESS;
}

std::vector<EFI_MEMORY_DESCRIPTOR> memory_state::descriptors() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  out.reserve(map.size());
  // Pad is always zero; virtual_start passes through unchanged.
  for (const region &r : map) out.push_back({r.type, 0, r.start, r.virtual_start, r.pages, r.attribute});
  return out;
}

EFI_STATUS memory_state::get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *memory_map, UINTN *key,
                                        UINTN *descriptor_size_out, UINT32 *descriptor_version) const {
  if (map_size == nullptr) return EFI_INVALID_PARAMETER;
  // The stride may exceed the descriptor struct, so the needed size is descriptors times stride,
  // not times sizeof.
  const uint64_t needed = map.size() * descriptor_size;
  // The descriptor size and version are written even when the buffer is too small, so a probe
  // learns the stride.
  if (descriptor_size_out != nullptr) *descriptor_size_out = descriptor_size;
  if (descriptor_version != nullptr) *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*map_size < needed) {
    *map_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // A large enough size with no buffer is refused only after the size check, so a null probe with
  // size 0 still gets the size.
  if (memory_map == nullptr) return EFI_INVALID_PARAMETER;
  auto *out = reinterpret_cast<uint8_t *>(memory_map);
  for (const EFI_MEMORY_DESCRIPTOR &d : descriptors()) {
    // Zeroing the whole stride first leaves the padding past the struct at zero.
    std::memset(out, 0, descriptor_size);
    std::memcpy(out, &d, sizeof d);
    out += descriptor_size;
  }
  *map_size = needed;
  if (key != nullptr) *key = map_key;
  return EFI_SUCCESS;
}

EFI_STATUS memory_state::allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  if (buffer == nullptr || !valid_allocation_type(type)) return EFI_INVALID_PARAMETER;
  if (size > MAX_POOL_BYTES) return EFI_OUT_OF_RESOURCES;
  // Zero-byte requests still get a distinct non-null block that can key the pool map; the fill
  // then writes nothing.
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return EFI_OUT_OF_RESOURCES;
  std::memset(block, POOL_FILL_BYTE, size);
  // The pool is keyed by the exact returned pointer, so FreePool with an interior pointer fails.
  pool[block] = {block, size, type};
  change_map_key();
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS memory_state::free_pool(VOID *buffer) {
  auto it = pool.find(buffer);
  // A null pointer, an interior pointer or a second free of the same block all miss the map.
  if (buffer == nullptr || it == pool.end()) return EFI_INVALID_PARAMETER;
  pool.erase(it);
  std::free(buffer);
  change_map_key();
  return EFI_SUCCESS;
}

// Firmware-owned areas below and above the conventional region, laid out as
// the firmware under QEMU lays its own out: runtime code and data (one of
// them 2 MiB-aligned and 2 MiB long, one starting off a 64 KiB boundary),
// the image's own pages, boot-services memory, ACPI tables, and runtime
// MMIO for the flash and the RTC.
uint64_t memory_state::build_default_map(uint64_t requested_bytes) {
  // Rounds up to whole pages with a one-page minimum. Example: 5000 bytes become 8192.
  backed_bytes = (std::max<uint64_t>(requested_bytes, PAGE) + PAGE - 1) & ~(PAGE - 1);
  // Rounding the span to 2 MiB keeps the high firmware area 2 MiB-aligned as well.
  const uint64_t backed_span = (backed_bytes + TWO_MIB - 1) & ~(TWO_MIB - 1);
  mapping_bytes = LOW_FIRMWARE_BYTES + backed_span + HIGH_FIRMWARE_BYTES;
  // An extra 2 MiB guarantees that a 2 MiB-aligned base with mapping_bytes after it fits inside
  // the reservation.
  const uint64_t reserve = mapping_bytes + TWO_MIB;
  void *raw = mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) misuse("cannot reserve host memory for the memory map");
  const uint64_t raw_start = reinterpret_cast<uint64_t>(raw);
  // The slack before the aligned base and after mapping_bytes is unmapped, so only [base,
  // base+mapping_bytes) stays reserved, the range the destructor unmaps.
  const uint64_t base = (raw_start + TWO_MIB - 1) & ~(TWO_MIB - 1);
  if (base > raw_start) munmap(raw, base - raw_start);
  const uint64_t tail = raw_start + reserve - (base + mapping_bytes);
  if (tail != 0) munmap(reinterpret_cast<void *>(base + mapping_bytes), tail);
  mapping = reinterpret_cast<void *>(base);
  backed_start = base + LOW_FIRMWARE_BYTES;
  // Only the conventional region is accessible: touching firmware-owned
  // memory faults, as it would corrupt the firmware on a real machine.
  if (mprotect(reinterpret_cast<void *>(backed_start), backed_bytes, PROT_READ | PROT_WRITE) != 0)
    misuse("cannot make the conventional region writable");

  const uint64_t high = backed_start + backed_span;
  map = {
      {0x04000000, 0x4000000 / PAGE, EfiMemoryMappedIO, ATTR_MMIO_RUNTIME, 0},
      {0x09010000, 1, EfiMemoryMappedIO, ATTR_MMIO_RUNTIME, 0},
      {base, 16, EfiRuntimeServicesCode, ATTR_RUNTIME, 0},
      {base + 0x10000, 16, EfiRuntimeServicesData, ATTR_RUNTIME, 0},
      {base + 0x20000, (LOW_FIRMWARE_BYTES - 0x20000) / PAGE, EfiBootServicesData, ATTR_MEMORY, 0},
      {backed_start, backed_bytes / PAGE, EfiConventionalMemory, ATTR_MEMORY, 0},
      {high, TWO_MIB / PAGE, EfiRuntimeServicesData, ATTR_RUNTIME, 0},
      {high + 0x200000, 0x40000 / PAGE, EfiLoaderCode, ATTR_MEMORY, 0},
      {high + 0x240000, 0x30000 / PAGE, EfiBootServicesCode, ATTR_MEMORY, 0},
      {high + 0x270000, 0x10000 / PAGE, EfiACPIReclaimMemory, ATTR_MEMORY, 0},
      {high + 0x280000, 1, EfiBootServicesData, ATTR_MEMORY, 0},
      {high + 0x281000, 3, EfiRuntimeServicesCode, ATTR_RUNTIME, 0},
      {high + 0x284000, (HIGH_FIRMWARE_BYTES - 0x284000) / PAGE, EfiBootServicesData, ATTR_MEMORY, 0},
  };
  // Host addresses and the fixed MMIO addresses come in no known order, so the list is sorted
  // before use.
  sort_map();
  // Returns the start of the EfiLoaderCode region, 2 MiB above high.
  return high + 0x200000;
}

namespace {

using state = firmware::state;

// *memory is recorded before the service overwrites it. When begin returns true, its status is
// returned and the memory state is left alone; otherwise finish gets the real status with the
// call's ordinal.
EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *memory) {
  EFI_STATUS status;
  uint64_t ordinal;
  const call_record call{.service = service::AllocatePages,
                         .allocate_type = type,
                         .memory_type = memory_type,
                         .pages = pages,
                         .address = memory != nullptr ? *memory : 0};
  if (state::begin(call, &status, &ordinal)) return status;
  return state::finish(service::AllocatePages, ordinal,
                       state::live().memory.allocate_pages(type, memory_type, pages, memory));
}

EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin({.service = service::FreePages, .pages = pages, .address = memory}, &status, &ordinal))
    return status;
  return state::finish(service::FreePages, ordinal, state::live().memory.free_pages(memory, pages));
}

EFI_STATUS EFIAPI GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *memory_map, UINTN *key,
                               UINTN *descriptor_size, UINT32 *descriptor_version) {
  EFI_STATUS status;
  uint64_t ordinal;
  // The caller's size is recorded before get_memory_map replaces it.
  const call_record call{.service = service::GetMemoryMap,
                         .size = map_size != nullptr ? *map_size : 0,
                         .address = reinterpret_cast<uint64_t>(memory_map)};
  if (state::begin(call, &status, &ordinal)) return status;
  return state::finish(service::GetMemoryMap, ordinal,
                       state::live().memory.get_memory_map(map_size, memory_map, key, descriptor_size,
                                                           descriptor_version));
}

EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin({.service = service::AllocatePool, .memory_type = type, .size = size}, &status, &ordinal))
    return status;
  return state::finish(service::AllocatePool, ordinal, state::live().memory.allocate_pool(type, size, buffer));
}

EFI_STATUS EFIAPI FreePool(VOID *buffer) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin({.service = service::FreePool, .address = reinterpret_cast<uint64_t>(buffer)}, &status, &ordinal))
    return status;
  return state::finish(service::FreePool, ordinal, state::live().memory.free_pool(buffer));
}

EFI_STATUS EFIAPI CalculateCrc32(VOID *data, UINTN size, UINT32 *crc) {
  EFI_STATUS status;
  uint64_t ordinal;
  if (state::begin(service::CalculateCrc32, &status, &ordinal)) return status;
  if (data == nullptr || size == 0 || crc == nullptr) return EFI_INVALID_PARAMETER;
  *crc = crc32(data, size);
  return state::finish(service::CalculateCrc32, ordinal, EFI_SUCCESS);
}

// CopyMem and SetMem cannot report a fault; they are logged and always act.
VOID EFIAPI CopyMem(VOID *destination, const VOID *source, UINTN length) {
  EFI_STATUS status;
  uint64_t ordinal;
  (void)state::begin(service::CopyMem, &status, &ordinal);
  if (length != 0) std::memmove(destination, source, length);
}

VOID EFIAPI SetMem(VOID *buffer, UINTN size, UINT8 value) {
  EFI_STATUS status;
  uint64_t ordinal;
  (void)state::begin(service::SetMem, &status, &ordinal);
  if (size != 0) std::memset(buffer, value, size);
}

}  // namespace

void install_memory_services(EFI_BOOT_SERVICES &boot) {
  boot.AllocatePages = AllocatePages;
  boot.FreePages = FreePages;
  boot.GetMemoryMap = GetMemoryMap;
  boot.AllocatePool = AllocatePool;
  boot.FreePool = FreePool;
  boot.CalculateCrc32 = CalculateCrc32;
  boot.CopyMem = CopyMem;
  boot.SetMem = SetMem;
}

}  // namespace detail

// ---- Setup and inspection -----------------------------------------------------------------------

void firmware::add_memory_type_bin(uint64_t start, uint64_t bytes, EFI_MEMORY_TYPE type) {
  // The bin end is inclusive. Example: 0x8000 bytes at 0x80000000 end at 0x80007fff, so 0x80008000
  // lies outside.
  s_->memory.bins.push_back({start, start + bytes - 1, type});
}

uint64_t firmware::memory_type_bin_refusals() const { return s_->memory.bin_refusals; }

// Replaces the map wholesale and sorts it. Held blocks survive only where the new map covers them,
// and are retyped into it; the others are dropped from the held list.
void firmware::set_memory_map(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors) {
  detail::memory_state &m = s_->memory;
  m.map.clear();
  for (const EFI_MEMORY_DESCRIPTOR &d : descriptors) {
    m.map.push_back({d.PhysicalStart, d.NumberOfPages, d.Type, d.Attribute, d.VirtualStart});
  }
  m.sort_map();
  // What the image holds carries over where the new map covers it.
  std::vector<page_block> kept;
  for (const page_block &b : m.image_pages) {
    if (!m.covered_by_map(b.address, b.pages)) continue;
    m.retype(b.address, b.pages, b.type);
    kept.push_back(b);
  }
  m.image_pages = std::move(kept);
  m.change_map_key();
}

std::vector<EFI_MEMORY_DESCRIPTOR> firmware::memory_map() const { return s_->memory.descriptors(); }

void firmware::set_descriptor_size(uint64_t bytes) {
  // The stride must hold a whole descriptor and stay 8-byte aligned.
  if (bytes < sizeof(EFI_MEMORY_DESCRIPTOR) || bytes % 8 != 0)
    detail::misuse("descriptor size below 40 or not a multiple of 8");
  s_->memory.descriptor_size = bytes;
}

uint64_t firmware::map_key() const { return s_->memory.map_key; }

uint64_t firmware::backed_start() const { return s_->memory.backed_start; }

uint64_t firmware::backed_bytes() const { return s_->memory.backed_bytes; }

uint64_t firmware::pages_held() const {
  uint64_t pages = 0;
  for (const page_block &b : s_->memory.image_pages) pages += b.pages;
  return pages;
}

std::vector<page_block> firmware::page_blocks() const {
  std::vector<page_block> blocks = s_->memory.image_pages;
  // A sorted copy; image_pages itself stays in allocation order.
  std::sort(blocks.begin(), blocks.end(), [](const page_block &a, const page_block &b) { return a.address < b.address; });
  return blocks;
}

uint64_t firmware::pool_blocks_held() const { return s_->memory.pool.size(); }

std::vector<pool_block> firmware::pool_blocks() const {
  std::vector<pool_block> blocks;
  for (const auto &entry : s_->memory.pool) blocks.push_back(entry.second);
  return blocks;
}

// Takes pages top-down like an allocation, but adds no page_block, so FreePages refuses them.
// Returns 0 on a bad count or no room.
uint64_t firmware::add_firmware_allocation(uint64_t pages, EFI_MEMORY_TYPE type) {
  if (pages == 0 || pages > UINT64_MAX / detail::PAGE) return 0;
  const auto found = s_->memory.find_top_down(pages, UINT64_MAX);
  if (!found) return 0;
  s_->memory.retype(*found, pages, type);
  s_->memory.change_map_key();
  return *found;
}

}  // namespace fake
