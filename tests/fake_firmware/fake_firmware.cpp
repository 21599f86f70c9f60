#include "tests/fake_firmware/fake_firmware.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace fake {
namespace {

using u128 = unsigned __int128;

constexpr uint64_t PAGE = EFI_PAGE_SIZE;
constexpr uint64_t TWO_MIB = 0x200000;
constexpr uint64_t LOW_FIRMWARE_BYTES = TWO_MIB;
constexpr uint64_t HIGH_FIRMWARE_BYTES = 2 * TWO_MIB;
// A pool request beyond this is refused instead of reaching the host
// allocator, which would abort the test under the sanitizers.
constexpr uint64_t MAX_POOL_BYTES = 1ull << 30;
constexpr uint64_t DEFAULT_DESCRIPTOR_SIZE = 48;

// Attribute sets as the firmware under QEMU reports them.
constexpr uint64_t ATTR_MEMORY = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
constexpr uint64_t ATTR_RUNTIME = ATTR_MEMORY | EFI_MEMORY_RUNTIME;
constexpr uint64_t ATTR_MMIO_RUNTIME = EFI_MEMORY_UC | EFI_MEMORY_RUNTIME;

constexpr uint64_t SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"
constexpr uint64_t BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;  // "BOOTSERV"
constexpr uint64_t RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"
constexpr uint32_t SPECIFICATION_REVISION = (2u << 16) | 70u;

constexpr EFI_GUID SIMPLE_TEXT_INPUT_GUID = {0x387477c1, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID SIMPLE_TEXT_OUTPUT_GUID = {
    0x387477c2, 0x69c7, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID DEVICE_PATH_GUID = {0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

constexpr uint32_t VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr uint32_t VARIABLE_RUNTIME_ACCESS = 0x4;
constexpr uint32_t VARIABLE_AUTHENTICATED_WRITES = 0x10 | 0x20;
constexpr uint32_t VARIABLE_APPEND_WRITE = 0x40;

constexpr uint32_t EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;

constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;
constexpr uint64_t MAX_DEVICE_PATH_BYTES = 1u << 16;

firmware *live_instance = nullptr;

[[noreturn]] void misuse(const char *what) {
  std::fprintf(stderr, "fake firmware: %s\n", what);
  std::abort();
}

struct region {
  uint64_t start;
  uint64_t pages;
  uint32_t type;
  uint64_t attribute;
  uint64_t virtual_start;
  uint64_t end() const { return start + pages * PAGE; }
};

struct handle_record {
  std::vector<std::pair<EFI_GUID, void *>> protocols;
};

struct event_record {
  uint32_t type;
  EFI_TPL notify_tpl;
  EFI_EVENT_NOTIFY notify;
  void *context;
  bool signaled = false;
  bool armed = false;
  uint64_t due = 0;
  uint64_t period = 0;  // 0: relative timer
  bool firmware_owned = false;
};

struct table_entry {
  EFI_GUID guid;
  void *table;
  bool by_image;
};

struct variable_record {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

struct scripted_key {
  EFI_INPUT_KEY key;
  uint64_t arrival;
};

uint32_t crc32(const void *data, uint64_t length) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  uint32_t crc = 0xffffffffu;
  for (uint64_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

template <typename T>
void seal_header(T &table) {
  table.Hdr.CRC32 = 0;
  table.Hdr.CRC32 = crc32(&table, table.Hdr.HeaderSize);
}

bool valid_allocation_type(EFI_MEMORY_TYPE type) {
  if (type == EfiConventionalMemory || type == EfiPersistentMemory || type == EfiUnacceptedMemoryType) return false;
  return type < EfiMaxMemoryType || type >= 0x70000000u;
}

std::u16string text_of(const CHAR16 *text) {
  std::u16string out;
  if (text != nullptr) {
    while (*text != 0) out.push_back(*text++);
  }
  return out;
}

void append_utf8(std::string &out, uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3f)));
  }
}

// Bytes of a device path up to its first end node (end of instance or of the
// whole path), or nothing when a node is malformed or the path runs too long.
std::optional<uint64_t> device_path_bytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const auto *bytes = reinterpret_cast<const uint8_t *>(path);
  uint64_t offset = 0;
  while (offset < MAX_DEVICE_PATH_BYTES) {
    const uint8_t *node = bytes + offset;
    const uint64_t length = node[2] | static_cast<uint64_t>(node[3]) << 8;
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return std::nullopt;
    if (node[0] == END_DEVICE_PATH_TYPE) return offset;
    offset += length;
  }
  return std::nullopt;
}

}  // namespace

struct firmware::state {
  firmware *owner = nullptr;

  EFI_SYSTEM_TABLE system{};
  EFI_BOOT_SERVICES boot{};
  EFI_RUNTIME_SERVICES runtime{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
  SIMPLE_TEXT_OUTPUT_MODE out_mode{};
  std::u16string vendor = u"EDK II";
  EFI_LOADED_IMAGE_PROTOCOL loaded{};
  std::vector<uint8_t> load_options;
  uint8_t image_file_path[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  EFI_HANDLE image = nullptr;
  EFI_HANDLE console_in_handle = nullptr;
  EFI_HANDLE console_out_handle = nullptr;

  // Memory.
  void *mapping = nullptr;
  uint64_t mapping_bytes = 0;
  uint64_t backed_start = 0;
  uint64_t backed_bytes = 0;
  std::vector<region> map;
  uint64_t map_key = 1;
  uint64_t descriptor_size = DEFAULT_DESCRIPTOR_SIZE;
  std::vector<page_block> image_pages;
  std::map<void *, pool_block> pool;

  // Configuration tables.
  std::vector<table_entry> tables;
  std::unique_ptr<EFI_CONFIGURATION_TABLE[]> table_array;

  // Handles.
  std::vector<std::unique_ptr<handle_record>> handles;
  std::vector<EFI_HANDLE> disconnected;

  // Events and time.
  std::vector<std::unique_ptr<event_record>> events;
  event_record *wait_for_key = nullptr;
  uint64_t now = 0;
  uint64_t monotonic_count = 0;
  EFI_TPL tpl = 4;

  // Console.
  std::vector<std::u16string> chunks;
  std::deque<scripted_key> keys;

  // Variables.
  std::vector<variable_record> variables;

  // Calls.
  std::vector<call_record> calls;
  std::map<std::string, uint64_t> counts;
  std::map<std::pair<std::string, uint64_t>, EFI_STATUS> faults;
  std::map<std::string, std::vector<std::function<void(uint64_t)>>> hooks;

  // Leaving boot services.
  bool exited = false;
  std::optional<std::vector<EFI_MEMORY_DESCRIPTOR>> virtual_map;

  static state &live() { return *firmware::current().s_; }

  // ---- Call bookkeeping ------------------------------------------------------
  // True when the call must end at once with *status: an injected fault, or
  // a boot service reached after ExitBootServices.
  static bool begin(const char *service, EFI_STATUS *status, uint64_t *ordinal, bool boot_service = true) {
    state &s = live();
    *status = EFI_SUCCESS;
    const bool failed = s.owner->enter_call(service, status);
    *ordinal = s.counts[service];
    if (failed) return true;
    if (boot_service && s.exited) {
      *status = EFI_UNSUPPORTED;
      return true;
    }
    return false;
  }

  static EFI_STATUS finish(const char *service, uint64_t ordinal, EFI_STATUS status) {
    if (status == EFI_SUCCESS) live().run_hooks(service, ordinal);
    return status;
  }

  void run_hooks(const std::string &service, uint64_t ordinal) {
    auto it = hooks.find(service);
    if (it == hooks.end()) return;
    // A hook may add hooks or call services; run the ones present now.
    const std::vector<std::function<void(uint64_t)>> now_present = it->second;
    for (const auto &hook : now_present) hook(ordinal);
  }

  static EFI_STATUS unsupported(const char *service) {
    EFI_STATUS status = EFI_SUCCESS;
    uint64_t ordinal = 0;
    if (begin(service, &status, &ordinal, false)) return status;
    return EFI_UNSUPPORTED;
  }

  void seal_system_table() {
    system.NumberOfTableEntries = tables.size();
    system.ConfigurationTable = table_array.get();
    seal_header(system);
  }

  // ---- Memory map --------------------------------------------------------------
  void sort_map() {
    std::sort(map.begin(), map.end(), [](const region &a, const region &b) { return a.start < b.start; });
  }

  void change_map_key() { ++map_key; }

  static bool mergeable(const region &a, const region &b) {
    if (a.end() != b.start || a.type != b.type || a.attribute != b.attribute) return false;
    if (a.virtual_start == 0 && b.virtual_start == 0) return true;
    return b.virtual_start == a.virtual_start + a.pages * PAGE;
  }

  // Gives [start, start + pages) the type; the range must be covered by the
  // map. Pieces keep their attributes; neighbours of equal kind merge.
  void retype(uint64_t start, uint64_t pages, uint32_t type) {
    const uint64_t end = start + pages * PAGE;
    std::vector<region> out;
    out.reserve(map.size() + 2);
    for (const region &r : map) {
      if (r.end() <= start || r.start >= end) {
        out.push_back(r);
        continue;
      }
      const uint64_t cut_start = std::max(r.start, start);
      const uint64_t cut_end = std::min(r.end(), end);
      if (r.start < cut_start) out.push_back({r.start, (cut_start - r.start) / PAGE, r.type, r.attribute, r.virtual_start});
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
      const bool touches = r.end() >= start && r.start <= end;
      if (!map.empty() && touches && mergeable(map.back(), r)) {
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
  bool covered_by(uint64_t start, uint64_t pages, uint32_t type) const {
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

  bool covered_by_map(uint64_t start, uint64_t pages) const {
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
  std::optional<uint64_t> find_top_down(uint64_t pages, uint64_t highest) const {
    const u128 bytes = static_cast<u128>(pages) * PAGE;
    std::optional<uint64_t> best;
    for (const region &r : map) {
      if (r.type != EfiConventionalMemory || r.pages == 0) continue;
      const u128 region_last = static_cast<u128>(r.start) + static_cast<u128>(r.pages) * PAGE - 1;
      const u128 last = std::min<u128>(region_last, highest);
      if (last < r.start || last - r.start + 1 < bytes) continue;
      const u128 candidate = (last + 1 - bytes) & ~static_cast<u128>(PAGE - 1);
      if (candidate < r.start) continue;
      if (!best || candidate > *best) best = static_cast<uint64_t>(candidate);
    }
    return best;
  }

  bool in_backed(uint64_t address, uint64_t bytes) const {
    return address >= backed_start && address - backed_start < backed_bytes && bytes <= backed_bytes - (address - backed_start);
  }

  EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                            EFI_PHYSICAL_ADDRESS *memory) {
    if (type > AllocateAddress || memory == nullptr || !valid_allocation_type(memory_type)) return EFI_INVALID_PARAMETER;
    if (pages == 0) return EFI_INVALID_PARAMETER;
    if (pages > (UINT64_MAX / PAGE)) return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
    uint64_t start = 0;
    if (type == AllocateAddress) {
      start = *memory;
      if (start % PAGE != 0 || static_cast<u128>(start) + static_cast<u128>(pages) * PAGE > (static_cast<u128>(1) << 64))
        return EFI_NOT_FOUND;
      if (!covered_by(start, pages, EfiConventionalMemory)) return EFI_NOT_FOUND;
    } else {
      const uint64_t highest = type == AllocateMaxAddress ? *memory : UINT64_MAX;
      const auto found = find_top_down(pages, highest);
      if (!found) return EFI_OUT_OF_RESOURCES;
      start = *found;
    }
    retype(start, pages, memory_type);
    image_pages.push_back({start, pages, memory_type});
    change_map_key();
    *memory = start;
    return EFI_SUCCESS;
  }

  // Bytes of [start, end) that the image holds.
  uint64_t held_within(uint64_t start, uint64_t end) const {
    uint64_t held = 0;
    for (const page_block &b : image_pages) {
      const uint64_t b_end = b.address + b.pages * PAGE;
      const uint64_t lo = std::max(b.address, start);
      const uint64_t hi = std::min(b_end, end);
      if (lo < hi) held += hi - lo;
    }
    return held;
  }

  void release_held(uint64_t start, uint64_t end) {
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

  EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    if (memory % PAGE != 0 || pages == 0) return EFI_INVALID_PARAMETER;
    if (pages > (UINT64_MAX - memory) / PAGE) return EFI_NOT_FOUND;
    const uint64_t end = memory + pages * PAGE;
    if (held_within(memory, end) != pages * PAGE) return EFI_NOT_FOUND;
    release_held(memory, end);
    retype(memory, pages, EfiConventionalMemory);
    if (in_backed(memory, pages * PAGE)) {
      // Give the host pages back; a later allocation reads zeros there.
      (void)madvise(reinterpret_cast<void *>(memory), pages * PAGE, MADV_DONTNEED);
    }
    change_map_key();
    return EFI_SUCCESS;
  }

  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors() const {
    std::vector<EFI_MEMORY_DESCRIPTOR> out;
    out.reserve(map.size());
    for (const region &r : map) out.push_back({r.type, 0, r.start, r.virtual_start, r.pages, r.attribute});
    return out;
  }

  EFI_STATUS get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *memory_map, UINTN *key, UINTN *descriptor_size_out,
                            UINT32 *descriptor_version) {
    if (map_size == nullptr) return EFI_INVALID_PARAMETER;
    const uint64_t needed = map.size() * descriptor_size;
    if (descriptor_size_out != nullptr) *descriptor_size_out = descriptor_size;
    if (descriptor_version != nullptr) *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    if (*map_size < needed) {
      *map_size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (memory_map == nullptr) return EFI_INVALID_PARAMETER;
    auto *out = reinterpret_cast<uint8_t *>(memory_map);
    for (const EFI_MEMORY_DESCRIPTOR &d : descriptors()) {
      std::memset(out, 0, descriptor_size);
      std::memcpy(out, &d, sizeof d);
      out += descriptor_size;
    }
    *map_size = needed;
    if (key != nullptr) *key = map_key;
    return EFI_SUCCESS;
  }

  EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    if (buffer == nullptr || !valid_allocation_type(type)) return EFI_INVALID_PARAMETER;
    if (size > MAX_POOL_BYTES) return EFI_OUT_OF_RESOURCES;
    void *block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) return EFI_OUT_OF_RESOURCES;
    std::memset(block, POOL_FILL_BYTE, size);
    pool[block] = {block, size, type};
    change_map_key();
    *buffer = block;
    return EFI_SUCCESS;
  }

  EFI_STATUS free_pool(VOID *buffer) {
    auto it = pool.find(buffer);
    if (buffer == nullptr || it == pool.end()) return EFI_INVALID_PARAMETER;
    pool.erase(it);
    std::free(buffer);
    change_map_key();
    return EFI_SUCCESS;
  }

  // ---- Configuration tables ----------------------------------------------------
  // Every change moves the array, as growing it does in firmware: code that
  // keeps a pointer into it across an installation is caught by the sanitizer.
  void rebuild_table_array() {
    std::unique_ptr<EFI_CONFIGURATION_TABLE[]> fresh(new EFI_CONFIGURATION_TABLE[tables.size() + 1]);
    for (size_t i = 0; i < tables.size(); ++i) fresh[i] = {tables[i].guid, tables[i].table};
    table_array = std::move(fresh);
    seal_system_table();
  }

  EFI_STATUS install_table(const EFI_GUID &guid, void *table, bool by_image) {
    auto it = std::find_if(tables.begin(), tables.end(), [&](const table_entry &e) { return efi_guid_equal(e.guid, guid); });
    if (table == nullptr) {
      if (it == tables.end()) return EFI_NOT_FOUND;
      tables.erase(it);
    } else if (it != tables.end()) {
      it->table = table;
      it->by_image = by_image;
    } else {
      tables.push_back({guid, table, by_image});
    }
    rebuild_table_array();
    // The firmware keeps the array in pool, so the map may change.
    change_map_key();
    return EFI_SUCCESS;
  }

  // ---- Handles -------------------------------------------------------------------
  handle_record *find_handle(EFI_HANDLE handle) const {
    for (const auto &h : handles) {
      if (h.get() == handle) return h.get();
    }
    return nullptr;
  }

  static void *protocol_on(const handle_record &h, const EFI_GUID &guid) {
    for (const auto &p : h.protocols) {
      if (efi_guid_equal(p.first, guid)) return p.second;
    }
    return nullptr;
  }

  static bool has_protocol(const handle_record &h, const EFI_GUID &guid) {
    return std::any_of(h.protocols.begin(), h.protocols.end(),
                       [&](const auto &p) { return efi_guid_equal(p.first, guid); });
  }

  EFI_HANDLE new_handle() {
    handles.push_back(std::make_unique<handle_record>());
    return handles.back().get();
  }

  std::vector<EFI_HANDLE> handles_with(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid) const {
    std::vector<EFI_HANDLE> out;
    for (const auto &h : handles) {
      if (h->protocols.empty()) continue;
      if (type == ByProtocol && !has_protocol(*h, *guid)) continue;
      out.push_back(h.get());
    }
    return out;
  }

  // ---- Events and time ---------------------------------------------------------------
  event_record *find_event(EFI_EVENT event) const {
    for (const auto &e : events) {
      if (e.get() == event) return e.get();
    }
    return nullptr;
  }

  bool key_waiting() const { return !keys.empty() && keys.front().arrival <= now; }

  bool is_signaled(const event_record &e) const { return &e == wait_for_key ? key_waiting() : e.signaled; }

  void signal(event_record &e) {
    if ((e.type & EVT_NOTIFY_SIGNAL) != 0 && e.notify != nullptr) {
      // Signal-notify events are never waited on; their function runs instead.
      e.notify(&e, e.context);
      return;
    }
    e.signaled = true;
  }

  // Moves the clock to `target`, firing every timer that falls due on the way
  // in order of its due time.
  void advance_to(uint64_t target) {
    for (;;) {
      event_record *next = nullptr;
      for (const auto &e : events) {
        if (e->armed && e->due <= target && (next == nullptr || e->due < next->due)) next = e.get();
      }
      if (next == nullptr) break;
      now = std::max(now, next->due);
      if (next->period != 0) {
        next->due += next->period;
      } else {
        next->armed = false;
      }
      signal(*next);
    }
    now = std::max(now, target);
  }

  // The next moment something a waiter looks at can change, if any.
  std::optional<uint64_t> next_change(const std::vector<event_record *> &waited) const {
    std::optional<uint64_t> next;
    for (const event_record *e : waited) {
      if (e->armed) next = next ? std::min(*next, e->due) : e->due;
      if (e == wait_for_key) {
        for (const scripted_key &k : keys) {
          if (k.arrival > now) {
            next = next ? std::min(*next, k.arrival) : k.arrival;
            break;
          }
        }
      }
    }
    return next;
  }

  // ---- Variables ----------------------------------------------------------------
  variable_record *find_variable(const std::u16string &name, const EFI_GUID &guid) {
    for (auto &v : variables) {
      if (v.name == name && efi_guid_equal(v.guid, guid)) return &v;
    }
    return nullptr;
  }

  void store_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                      const std::vector<uint8_t> &data) {
    variable_record *v = find_variable(name, guid);
    if (data.empty()) {
      if (v != nullptr) variables.erase(variables.begin() + (v - variables.data()));
      return;
    }
    if (v == nullptr) {
      variables.push_back({name, guid, attributes, data});
    } else {
      v->attributes = attributes;
      v->data = data;
    }
  }

  // ---- Default memory map --------------------------------------------------------------
  // Firmware-owned areas below and above the conventional region, laid out as
  // the firmware under QEMU lays its own out: runtime code and data (one of
  // them 2 MiB-aligned and 2 MiB long, one starting off a 64 KiB boundary),
  // the image's own pages, boot-services memory, ACPI tables, and runtime
  // MMIO for the flash and the RTC.
  void build_default_map(uint64_t requested_bytes) {
    backed_bytes = (std::max<uint64_t>(requested_bytes, PAGE) + PAGE - 1) & ~(PAGE - 1);
    const uint64_t backed_span = (backed_bytes + TWO_MIB - 1) & ~(TWO_MIB - 1);
    mapping_bytes = LOW_FIRMWARE_BYTES + backed_span + HIGH_FIRMWARE_BYTES;
    const uint64_t reserve = mapping_bytes + TWO_MIB;
    void *raw = mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) misuse("cannot reserve host memory for the memory map");
    const uint64_t raw_start = reinterpret_cast<uint64_t>(raw);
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
    sort_map();
    loaded.ImageBase = reinterpret_cast<void *>(high + 0x200000);
    loaded.ImageSize = 0x40000;
  }

  // ---- Boot services ---------------------------------------------------------------------
  static EFI_TPL EFIAPI RaiseTPL(EFI_TPL new_tpl) {
    EFI_STATUS status;
    uint64_t ordinal;
    state &s = live();
    (void)begin("RaiseTPL", &status, &ordinal);
    const EFI_TPL old = s.tpl;
    s.tpl = new_tpl;
    return old;
  }

  static VOID EFIAPI RestoreTPL(EFI_TPL old_tpl) {
    EFI_STATUS status;
    uint64_t ordinal;
    (void)begin("RestoreTPL", &status, &ordinal);
    live().tpl = old_tpl;
  }

  static EFI_STATUS EFIAPI AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS *memory) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("AllocatePages", &status, &ordinal)) return status;
    return finish("AllocatePages", ordinal, live().allocate_pages(type, memory_type, pages, memory));
  }

  static EFI_STATUS EFIAPI FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("FreePages", &status, &ordinal)) return status;
    return finish("FreePages", ordinal, live().free_pages(memory, pages));
  }

  static EFI_STATUS EFIAPI GetMemoryMap(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *memory_map, UINTN *key,
                                        UINTN *descriptor_size, UINT32 *descriptor_version) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("GetMemoryMap", &status, &ordinal)) return status;
    return finish("GetMemoryMap", ordinal,
                  live().get_memory_map(map_size, memory_map, key, descriptor_size, descriptor_version));
  }

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("AllocatePool", &status, &ordinal)) return status;
    return finish("AllocatePool", ordinal, live().allocate_pool(type, size, buffer));
  }

  static EFI_STATUS EFIAPI FreePool(VOID *buffer) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("FreePool", &status, &ordinal)) return status;
    return finish("FreePool", ordinal, live().free_pool(buffer));
  }

  static EFI_STATUS create_event(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                 EFI_EVENT *event) {
    if (event == nullptr) return EFI_INVALID_PARAMETER;
    switch (type) {
      case 0:
      case EVT_TIMER:
      case EVT_NOTIFY_WAIT:
      case EVT_NOTIFY_SIGNAL:
      case EVT_TIMER | EVT_NOTIFY_WAIT:
      case EVT_TIMER | EVT_NOTIFY_SIGNAL:
      case EVT_SIGNAL_EXIT_BOOT_SERVICES:
      case EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE:
        break;
      default:
        return EFI_INVALID_PARAMETER;
    }
    if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
      if (notify == nullptr) return EFI_INVALID_PARAMETER;
      if (notify_tpl != 4 && notify_tpl != 8 && notify_tpl != 16) return EFI_INVALID_PARAMETER;
    }
    state &s = live();
    auto record = std::make_unique<event_record>();
    record->type = type;
    record->notify_tpl = notify_tpl;
    record->notify = notify;
    record->context = const_cast<VOID *>(context);
    *event = record.get();
    s.events.push_back(std::move(record));
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI CreateEvent(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                                       EFI_EVENT *event) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("CreateEvent", &status, &ordinal)) return status;
    return finish("CreateEvent", ordinal, create_event(type, notify_tpl, notify, context, event));
  }

  static EFI_STATUS EFIAPI CreateEventEx(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify,
                                         const VOID *context, const EFI_GUID *group, EFI_EVENT *event) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("CreateEventEx", &status, &ordinal)) return status;
    // Event groups are not simulated.
    if (group != nullptr) return EFI_UNSUPPORTED;
    return finish("CreateEventEx", ordinal, create_event(type, notify_tpl, notify, context, event));
  }

  static EFI_STATUS EFIAPI SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("SetTimer", &status, &ordinal)) return status;
    state &s = live();
    event_record *e = s.find_event(event);
    if (e == nullptr || (e->type & EVT_TIMER) == 0 || type > TimerRelative) return EFI_INVALID_PARAMETER;
    e->armed = false;
    if (type != TimerCancel) {
      e->armed = true;
      e->due = s.now + trigger_time;
      // A period of 0 means every timer tick; one clock unit stands for it.
      e->period = type == TimerPeriodic ? std::max<uint64_t>(trigger_time, 1) : 0;
    }
    return finish("SetTimer", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI WaitForEvent(UINTN count, EFI_EVENT *list, UINTN *index) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("WaitForEvent", &status, &ordinal)) return status;
    state &s = live();
    if (count == 0 || list == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<event_record *> waited;
    for (UINTN i = 0; i < count; ++i) {
      event_record *e = s.find_event(list[i]);
      if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL) != 0) {
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
      waited.push_back(e);
    }
    for (;;) {
      s.advance_to(s.now);
      for (UINTN i = 0; i < count; ++i) {
        event_record *e = waited[i];
        if (!s.is_signaled(*e) && (e->type & EVT_NOTIFY_WAIT) != 0 && e->notify != nullptr) e->notify(e, e->context);
        if (s.is_signaled(*e)) {
          e->signaled = false;
          *index = i;
          return finish("WaitForEvent", ordinal, EFI_SUCCESS);
        }
      }
      const auto next = s.next_change(waited);
      if (!next) {
        // Real firmware would hang here; the test gets an error instead.
        std::fprintf(stderr, "fake firmware: WaitForEvent would wait forever\n");
        return EFI_DEVICE_ERROR;
      }
      s.advance_to(*next);
    }
  }

  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT event) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("SignalEvent", &status, &ordinal)) return status;
    state &s = live();
    event_record *e = s.find_event(event);
    if (e == nullptr) return EFI_INVALID_PARAMETER;
    s.signal(*e);
    return finish("SignalEvent", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT event) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("CloseEvent", &status, &ordinal)) return status;
    state &s = live();
    event_record *e = s.find_event(event);
    if (e == nullptr || e->firmware_owned) return EFI_INVALID_PARAMETER;
    s.events.erase(std::find_if(s.events.begin(), s.events.end(), [&](const auto &p) { return p.get() == e; }));
    return finish("CloseEvent", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI CheckEvent(EFI_EVENT event) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("CheckEvent", &status, &ordinal)) return status;
    state &s = live();
    event_record *e = s.find_event(event);
    if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL) != 0) return EFI_INVALID_PARAMETER;
    s.advance_to(s.now);
    if (!s.is_signaled(*e) && (e->type & EVT_NOTIFY_WAIT) != 0 && e->notify != nullptr) e->notify(e, e->context);
    if (!s.is_signaled(*e)) return EFI_NOT_READY;
    e->signaled = false;
    return finish("CheckEvent", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                    EFI_INTERFACE_TYPE type, VOID *interface) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("InstallProtocolInterface", &status, &ordinal)) return status;
    state &s = live();
    if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    handle_record *h = nullptr;
    if (*handle != nullptr) {
      h = s.find_handle(*handle);
      if (h == nullptr || has_protocol(*h, *protocol)) return EFI_INVALID_PARAMETER;
    } else {
      h = static_cast<handle_record *>(s.new_handle());
    }
    h->protocols.emplace_back(*protocol, interface);
    *handle = h;
    return finish("InstallProtocolInterface", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("UninstallProtocolInterface", &status, &ordinal)) return status;
    state &s = live();
    handle_record *h = s.find_handle(handle);
    if (h == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
    auto it = std::find_if(h->protocols.begin(), h->protocols.end(),
                           [&](const auto &p) { return efi_guid_equal(p.first, *protocol) && p.second == interface; });
    if (it == h->protocols.end()) return EFI_NOT_FOUND;
    h->protocols.erase(it);
    return finish("UninstallProtocolInterface", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("HandleProtocol", &status, &ordinal)) return status;
    state &s = live();
    const handle_record *h = s.find_handle(handle);
    if (h == nullptr || protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
    if (!has_protocol(*h, *protocol)) {
      *interface = nullptr;
      return EFI_UNSUPPORTED;
    }
    *interface = protocol_on(*h, *protocol);
    return finish("HandleProtocol", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI OpenProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface,
                                        EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("OpenProtocol", &status, &ordinal)) return status;
    (void)agent;
    (void)controller;
    (void)attributes;
    state &s = live();
    const handle_record *h = s.find_handle(handle);
    if (h == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
    if (!has_protocol(*h, *protocol)) {
      if (interface != nullptr) *interface = nullptr;
      return EFI_UNSUPPORTED;
    }
    if (interface != nullptr) *interface = protocol_on(*h, *protocol);
    return finish("OpenProtocol", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI CloseProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent,
                                         EFI_HANDLE controller) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("CloseProtocol", &status, &ordinal)) return status;
    (void)agent;
    (void)controller;
    state &s = live();
    const handle_record *h = s.find_handle(handle);
    if (h == nullptr || protocol == nullptr) return EFI_INVALID_PARAMETER;
    if (!has_protocol(*h, *protocol)) return EFI_NOT_FOUND;
    return finish("CloseProtocol", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *search_key,
                                        UINTN *buffer_size, EFI_HANDLE *buffer) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("LocateHandle", &status, &ordinal)) return status;
    (void)search_key;
    state &s = live();
    if (buffer_size == nullptr || (*buffer_size > 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
    if (type == ByRegisterNotify) return EFI_UNSUPPORTED;
    if (type != AllHandles && type != ByProtocol) return EFI_INVALID_PARAMETER;
    if (type == ByProtocol && protocol == nullptr) return EFI_INVALID_PARAMETER;
    const std::vector<EFI_HANDLE> found = s.handles_with(type, protocol);
    const uint64_t needed = found.size() * sizeof(EFI_HANDLE);
    if (found.empty()) {
      *buffer_size = 0;
      return EFI_NOT_FOUND;
    }
    if (*buffer_size < needed) {
      *buffer_size = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::copy(found.begin(), found.end(), buffer);
    *buffer_size = needed;
    return finish("LocateHandle", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol,
                                              VOID *search_key, UINTN *count, EFI_HANDLE **buffer) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("LocateHandleBuffer", &status, &ordinal)) return status;
    (void)search_key;
    state &s = live();
    if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
    if (type == ByRegisterNotify) return EFI_UNSUPPORTED;
    if ((type != AllHandles && type != ByProtocol) || (type == ByProtocol && protocol == nullptr))
      return EFI_INVALID_PARAMETER;
    const std::vector<EFI_HANDLE> found = s.handles_with(type, protocol);
    *count = 0;
    *buffer = nullptr;
    if (found.empty()) return EFI_NOT_FOUND;
    void *block = nullptr;
    const EFI_STATUS allocated = s.allocate_pool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &block);
    if (allocated != EFI_SUCCESS) return allocated;
    std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE *>(block));
    *buffer = static_cast<EFI_HANDLE *>(block);
    *count = found.size();
    return finish("LocateHandleBuffer", ordinal, EFI_SUCCESS);
  }

  // The handle carrying `protocol` whose device path is the longest leading
  // part of *path; *path then points past that part.
  static EFI_STATUS EFIAPI LocateDevicePath(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                                            EFI_HANDLE *device) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("LocateDevicePath", &status, &ordinal)) return status;
    state &s = live();
    if (protocol == nullptr || path == nullptr || *path == nullptr || device == nullptr) return EFI_INVALID_PARAMETER;
    const auto source_bytes = device_path_bytes(*path);
    if (!source_bytes) return EFI_NOT_FOUND;
    handle_record *best = nullptr;
    uint64_t best_bytes = 0;
    for (const auto &h : s.handles) {
      if (!has_protocol(*h, *protocol)) continue;
      const auto *own = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(protocol_on(*h, DEVICE_PATH_GUID));
      if (own == nullptr) continue;
      const auto own_bytes = device_path_bytes(own);
      if (!own_bytes || *own_bytes > *source_bytes) continue;
      if (std::memcmp(own, *path, *own_bytes) != 0) continue;
      if (best == nullptr || *own_bytes > best_bytes) {
        best = h.get();
        best_bytes = *own_bytes;
      }
    }
    if (best == nullptr) return EFI_NOT_FOUND;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) + best_bytes);
    *device = best;
    return finish("LocateDevicePath", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *guid, VOID *table) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("InstallConfigurationTable", &status, &ordinal)) return status;
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    return finish("InstallConfigurationTable", ordinal, live().install_table(*guid, table, true));
  }

  static EFI_STATUS EFIAPI ExitBootServices(EFI_HANDLE image, UINTN key) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("ExitBootServices", &status, &ordinal)) return status;
    state &s = live();
    // Like real firmware, only the key is checked; the handle is not.
    (void)image;
    if (key != s.map_key) return EFI_INVALID_PARAMETER;
    // A notification may close events; walk a copy.
    std::vector<event_record *> to_notify;
    for (const auto &e : s.events) {
      if (e->type == EVT_SIGNAL_EXIT_BOOT_SERVICES && e->notify != nullptr) to_notify.push_back(e.get());
    }
    for (event_record *e : to_notify) {
      if (s.find_event(e) != nullptr) e->notify(e, e->context);
    }
    s.exited = true;
    s.system.BootServices = nullptr;
    s.system.ConIn = nullptr;
    s.system.ConsoleInHandle = nullptr;
    s.system.ConOut = nullptr;
    s.system.ConsoleOutHandle = nullptr;
    s.system.StdErr = nullptr;
    s.system.StandardErrorHandle = nullptr;
    s.seal_system_table();
    return finish("ExitBootServices", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI GetNextMonotonicCount(UINT64 *count) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("GetNextMonotonicCount", &status, &ordinal)) return status;
    if (count == nullptr) return EFI_INVALID_PARAMETER;
    *count = ++live().monotonic_count;
    return finish("GetNextMonotonicCount", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI Stall(UINTN microseconds) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("Stall", &status, &ordinal)) return status;
    state &s = live();
    const u128 target = static_cast<u128>(s.now) + static_cast<u128>(microseconds) * 10;
    s.advance_to(target > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(target));
    return finish("Stall", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI SetWatchdogTimer(UINTN timeout, UINT64 code, UINTN data_size, CHAR16 *data) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("SetWatchdogTimer", &status, &ordinal)) return status;
    (void)timeout;
    (void)code;
    (void)data_size;
    (void)data;
    return finish("SetWatchdogTimer", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("DisconnectController", &status, &ordinal)) return status;
    (void)driver;
    (void)child;
    state &s = live();
    if (s.find_handle(controller) == nullptr) return EFI_INVALID_PARAMETER;
    s.disconnected.push_back(controller);
    return finish("DisconnectController", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("LocateProtocol", &status, &ordinal)) return status;
    (void)registration;
    if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
    for (const auto &h : live().handles) {
      if (has_protocol(*h, *protocol)) {
        *interface = protocol_on(*h, *protocol);
        return finish("LocateProtocol", ordinal, EFI_SUCCESS);
      }
    }
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI CalculateCrc32(VOID *data, UINTN size, UINT32 *crc) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("CalculateCrc32", &status, &ordinal)) return status;
    if (data == nullptr || size == 0 || crc == nullptr) return EFI_INVALID_PARAMETER;
    *crc = crc32(data, size);
    return finish("CalculateCrc32", ordinal, EFI_SUCCESS);
  }

  // CopyMem and SetMem cannot report a fault; they are logged and always act.
  static VOID EFIAPI CopyMem(VOID *destination, const VOID *source, UINTN length) {
    EFI_STATUS status;
    uint64_t ordinal;
    (void)begin("CopyMem", &status, &ordinal);
    if (length != 0) std::memmove(destination, source, length);
  }

  static VOID EFIAPI SetMem(VOID *buffer, UINTN size, UINT8 value) {
    EFI_STATUS status;
    uint64_t ordinal;
    (void)begin("SetMem", &status, &ordinal);
    if (size != 0) std::memset(buffer, value, size);
  }

  static EFI_STATUS EFIAPI ReinstallProtocolInterface(EFI_HANDLE, const EFI_GUID *, VOID *, VOID *) {
    return unsupported("ReinstallProtocolInterface");
  }
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *, EFI_EVENT, VOID **) {
    return unsupported("RegisterProtocolNotify");
  }
  static EFI_STATUS EFIAPI LoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *) {
    return unsupported("LoadImage");
  }
  static EFI_STATUS EFIAPI StartImage(EFI_HANDLE, UINTN *, CHAR16 **) { return unsupported("StartImage"); }
  static EFI_STATUS EFIAPI Exit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) { return unsupported("Exit"); }
  static EFI_STATUS EFIAPI UnloadImage(EFI_HANDLE) { return unsupported("UnloadImage"); }
  static EFI_STATUS EFIAPI ConnectController(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
    return unsupported("ConnectController");
  }
  static EFI_STATUS EFIAPI ProtocolsPerHandle(EFI_HANDLE, EFI_GUID ***, UINTN *) {
    return unsupported("ProtocolsPerHandle");
  }

  // ---- Runtime services -----------------------------------------------------------------------
  static EFI_STATUS EFIAPI GetTime(EFI_TIME *, EFI_TIME_CAPABILITIES *) { return unsupported("GetTime"); }
  static EFI_STATUS EFIAPI SetTime(EFI_TIME *) { return unsupported("SetTime"); }
  static EFI_STATUS EFIAPI GetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return unsupported("GetWakeupTime"); }
  static EFI_STATUS EFIAPI SetWakeupTime(BOOLEAN, EFI_TIME *) { return unsupported("SetWakeupTime"); }
  static EFI_STATUS EFIAPI ConvertPointer(UINTN, VOID **) { return unsupported("ConvertPointer"); }
  static EFI_STATUS EFIAPI GetNextVariableName(UINTN *, CHAR16 *, EFI_GUID *) {
    return unsupported("GetNextVariableName");
  }
  static EFI_STATUS EFIAPI GetNextHighMonotonicCount(UINT32 *) { return unsupported("GetNextHighMonotonicCount"); }
  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *) { (void)unsupported("ResetSystem"); }
  static EFI_STATUS EFIAPI UpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
    return unsupported("UpdateCapsule");
  }
  static EFI_STATUS EFIAPI QueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
    return unsupported("QueryCapsuleCapabilities");
  }
  static EFI_STATUS EFIAPI QueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) {
    return unsupported("QueryVariableInfo");
  }

  static EFI_STATUS EFIAPI SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 version,
                                                EFI_MEMORY_DESCRIPTOR *virtual_map_in) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("SetVirtualAddressMap", &status, &ordinal, false)) return status;
    state &s = live();
    // Allowed once, and only after ExitBootServices.
    if (!s.exited || s.virtual_map) return EFI_UNSUPPORTED;
    if (version != EFI_MEMORY_DESCRIPTOR_VERSION || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ||
        descriptor_size % 8 != 0)
      return EFI_INVALID_PARAMETER;
    if (map_size != 0 && virtual_map_in == nullptr) return EFI_INVALID_PARAMETER;
    std::vector<EFI_MEMORY_DESCRIPTOR> taken;
    const auto *bytes = reinterpret_cast<const uint8_t *>(virtual_map_in);
    for (uint64_t offset = 0; offset + sizeof(EFI_MEMORY_DESCRIPTOR) <= map_size; offset += descriptor_size) {
      EFI_MEMORY_DESCRIPTOR d;
      std::memcpy(&d, bytes + offset, sizeof d);
      taken.push_back(d);
    }
    s.virtual_map = std::move(taken);
    return finish("SetVirtualAddressMap", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                       UINTN *data_size, VOID *data) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("GetVariable", &status, &ordinal, false)) return status;
    state &s = live();
    if (name == nullptr || guid == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
    const variable_record *v = s.find_variable(text_of(name), *guid);
    if (v == nullptr || (s.exited && (v->attributes & VARIABLE_RUNTIME_ACCESS) == 0)) return EFI_NOT_FOUND;
    const uint64_t size = v->data.size();
    if (*data_size < size) {
      *data_size = size;
      if (attributes != nullptr) *attributes = v->attributes;
      return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(data, v->data.data(), size);
    *data_size = size;
    if (attributes != nullptr) *attributes = v->attributes;
    return finish("GetVariable", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                                       const VOID *data) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("SetVariable", &status, &ordinal, false)) return status;
    state &s = live();
    if (name == nullptr || name[0] == 0 || guid == nullptr) return EFI_INVALID_PARAMETER;
    if (data_size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
    if ((attributes & VARIABLE_AUTHENTICATED_WRITES) != 0) return EFI_UNSUPPORTED;
    if ((attributes & VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & VARIABLE_BOOTSERVICE_ACCESS) == 0)
      return EFI_INVALID_PARAMETER;
    if (s.exited && attributes != 0 && (attributes & VARIABLE_RUNTIME_ACCESS) == 0) return EFI_INVALID_PARAMETER;
    const std::u16string key = text_of(name);
    variable_record *v = s.find_variable(key, *guid);
    const bool append = (attributes & VARIABLE_APPEND_WRITE) != 0;
    const uint32_t kept_attributes = attributes & ~VARIABLE_APPEND_WRITE;
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (append) {
      if (data_size == 0) return finish("SetVariable", ordinal, EFI_SUCCESS);
      if (v == nullptr) {
        s.variables.push_back({key, *guid, kept_attributes, std::vector<uint8_t>(bytes, bytes + data_size)});
      } else {
        v->data.insert(v->data.end(), bytes, bytes + data_size);
      }
      return finish("SetVariable", ordinal, EFI_SUCCESS);
    }
    if (data_size == 0 || kept_attributes == 0) {
      if (v == nullptr) return EFI_NOT_FOUND;
      s.variables.erase(s.variables.begin() + (v - s.variables.data()));
      return finish("SetVariable", ordinal, EFI_SUCCESS);
    }
    if (v != nullptr && v->attributes != kept_attributes) return EFI_INVALID_PARAMETER;
    s.store_variable(key, *guid, kept_attributes, std::vector<uint8_t>(bytes, bytes + data_size));
    return finish("SetVariable", ordinal, EFI_SUCCESS);
  }

  // ---- Console ----------------------------------------------------------------------------------
  static EFI_STATUS EFIAPI InputReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("Reset", &status, &ordinal)) return status;
    state &s = live();
    while (s.key_waiting()) s.keys.pop_front();
    return finish("Reset", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("ReadKeyStroke", &status, &ordinal)) return status;
    state &s = live();
    if (key == nullptr) return EFI_INVALID_PARAMETER;
    if (!s.key_waiting()) return EFI_NOT_READY;
    *key = s.keys.front().key;
    s.keys.pop_front();
    return finish("ReadKeyStroke", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI OutputReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("Reset", &status, &ordinal)) return status;
    return finish("Reset", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("OutputString", &status, &ordinal)) return status;
    if (text == nullptr) return EFI_INVALID_PARAMETER;
    live().chunks.push_back(text_of(text));
    return finish("OutputString", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("TestString", &status, &ordinal)) return status;
    if (text == nullptr) return EFI_INVALID_PARAMETER;
    return finish("TestString", ordinal, EFI_SUCCESS);
  }

  // One text mode, 80 x 25, as a serial console offers.
  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns, UINTN *rows) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("QueryMode", &status, &ordinal)) return status;
    if (columns == nullptr || rows == nullptr) return EFI_INVALID_PARAMETER;
    if (mode != 0) return EFI_UNSUPPORTED;
    *columns = 80;
    *rows = 25;
    return finish("QueryMode", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("SetMode", &status, &ordinal)) return status;
    if (mode != 0) return EFI_UNSUPPORTED;
    return finish("SetMode", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN attribute) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("SetAttribute", &status, &ordinal)) return status;
    if (attribute > 0x7f) return EFI_UNSUPPORTED;
    live().out_mode.Attribute = static_cast<INT32>(attribute);
    return finish("SetAttribute", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("ClearScreen", &status, &ordinal)) return status;
    state &s = live();
    s.out_mode.CursorColumn = 0;
    s.out_mode.CursorRow = 0;
    return finish("ClearScreen", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN column, UINTN row) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("SetCursorPosition", &status, &ordinal)) return status;
    if (column >= 80 || row >= 25) return EFI_UNSUPPORTED;
    state &s = live();
    s.out_mode.CursorColumn = static_cast<INT32>(column);
    s.out_mode.CursorRow = static_cast<INT32>(row);
    return finish("SetCursorPosition", ordinal, EFI_SUCCESS);
  }

  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN visible) {
    EFI_STATUS status;
    uint64_t ordinal;
    if (begin("EnableCursor", &status, &ordinal)) return status;
    live().out_mode.CursorVisible = visible;
    return finish("EnableCursor", ordinal, EFI_SUCCESS);
  }

  // ---- Set-up ---------------------------------------------------------------------------------
  void build_tables() {
    boot.Hdr = {BOOT_SERVICES_SIGNATURE, SPECIFICATION_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
    boot.RaiseTPL = RaiseTPL;
    boot.RestoreTPL = RestoreTPL;
    boot.AllocatePages = AllocatePages;
    boot.FreePages = FreePages;
    boot.GetMemoryMap = GetMemoryMap;
    boot.AllocatePool = AllocatePool;
    boot.FreePool = FreePool;
    boot.CreateEvent = CreateEvent;
    boot.SetTimer = SetTimer;
    boot.WaitForEvent = WaitForEvent;
    boot.SignalEvent = SignalEvent;
    boot.CloseEvent = CloseEvent;
    boot.CheckEvent = CheckEvent;
    boot.InstallProtocolInterface = InstallProtocolInterface;
    boot.ReinstallProtocolInterface = ReinstallProtocolInterface;
    boot.UninstallProtocolInterface = UninstallProtocolInterface;
    boot.HandleProtocol = HandleProtocol;
    boot.RegisterProtocolNotify = RegisterProtocolNotify;
    boot.LocateHandle = LocateHandle;
    boot.LocateDevicePath = LocateDevicePath;
    boot.InstallConfigurationTable = InstallConfigurationTable;
    boot.LoadImage = LoadImage;
    boot.StartImage = StartImage;
    boot.Exit = Exit;
    boot.UnloadImage = UnloadImage;
    boot.ExitBootServices = ExitBootServices;
    boot.GetNextMonotonicCount = GetNextMonotonicCount;
    boot.Stall = Stall;
    boot.SetWatchdogTimer = SetWatchdogTimer;
    boot.ConnectController = ConnectController;
    boot.DisconnectController = DisconnectController;
    boot.OpenProtocol = OpenProtocol;
    boot.CloseProtocol = CloseProtocol;
    boot.ProtocolsPerHandle = ProtocolsPerHandle;
    boot.LocateHandleBuffer = LocateHandleBuffer;
    boot.LocateProtocol = LocateProtocol;
    boot.CalculateCrc32 = CalculateCrc32;
    boot.CopyMem = CopyMem;
    boot.SetMem = SetMem;
    boot.CreateEventEx = CreateEventEx;
    seal_header(boot);

    runtime.Hdr = {RUNTIME_SERVICES_SIGNATURE, SPECIFICATION_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
    runtime.GetTime = GetTime;
    runtime.SetTime = SetTime;
    runtime.GetWakeupTime = GetWakeupTime;
    runtime.SetWakeupTime = SetWakeupTime;
    runtime.SetVirtualAddressMap = SetVirtualAddressMap;
    runtime.ConvertPointer = ConvertPointer;
    runtime.GetVariable = GetVariable;
    runtime.GetNextVariableName = GetNextVariableName;
    runtime.SetVariable = SetVariable;
    runtime.GetNextHighMonotonicCount = GetNextHighMonotonicCount;
    runtime.ResetSystem = ResetSystem;
    runtime.UpdateCapsule = UpdateCapsule;
    runtime.QueryCapsuleCapabilities = QueryCapsuleCapabilities;
    runtime.QueryVariableInfo = QueryVariableInfo;
    seal_header(runtime);

    out_mode = {1, 0, 0x07, 0, 0, 1};
    con_out = {OutputReset, OutputString, TestString, QueryMode, SetMode, SetAttribute, ClearScreen,
               SetCursorPosition, EnableCursor, &out_mode};
    auto wait_event = std::make_unique<event_record>();
    wait_event->type = EVT_NOTIFY_WAIT;
    wait_event->notify_tpl = 8;
    wait_event->firmware_owned = true;
    wait_for_key = wait_event.get();
    events.push_back(std::move(wait_event));
    con_in = {InputReset, ReadKeyStroke, wait_for_key};

    image = new_handle();
    const EFI_HANDLE device = new_handle();
    console_in_handle = new_handle();
    console_out_handle = new_handle();
    find_handle(console_in_handle)->protocols.emplace_back(SIMPLE_TEXT_INPUT_GUID, &con_in);
    find_handle(console_out_handle)->protocols.emplace_back(SIMPLE_TEXT_OUTPUT_GUID, &con_out);

    loaded.Revision = 0x1000;
    loaded.ParentHandle = nullptr;
    loaded.SystemTable = &system;
    loaded.DeviceHandle = device;
    loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(image_file_path);
    loaded.LoadOptionsSize = 0;
    loaded.LoadOptions = nullptr;
    loaded.ImageCodeType = EfiLoaderCode;
    loaded.ImageDataType = EfiLoaderData;
    loaded.Unload = nullptr;
    find_handle(image)->protocols.emplace_back(EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded);

    system.Hdr = {SYSTEM_TABLE_SIGNATURE, SPECIFICATION_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
    system.FirmwareVendor = vendor.data();
    system.FirmwareRevision = 0x10000;
    system.ConsoleInHandle = console_in_handle;
    system.ConIn = &con_in;
    system.ConsoleOutHandle = console_out_handle;
    system.ConOut = &con_out;
    system.StandardErrorHandle = console_out_handle;
    system.StdErr = &con_out;
    system.RuntimeServices = &runtime;
    system.BootServices = &boot;
    rebuild_table_array();

    store_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, VARIABLE_BOOTSERVICE_ACCESS | VARIABLE_RUNTIME_ACCESS, {0});
    store_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, VARIABLE_BOOTSERVICE_ACCESS | VARIABLE_RUNTIME_ACCESS, {1});
  }
};

// ---- firmware ------------------------------------------------------------------------------------

firmware::firmware(uint64_t backed_bytes) : s_(std::make_unique<state>()) {
  reset_system_globals();
  s_->owner = this;
  s_->build_default_map(backed_bytes);
  s_->build_tables();
  live_instance = this;
  firmware_system_table = &s_->system;
}

firmware::~firmware() {
  reset_system_globals();
  if (live_instance == this) live_instance = nullptr;
  for (auto &entry : s_->pool) std::free(entry.first);
  s_->pool.clear();
  if (s_->mapping != nullptr) munmap(s_->mapping, s_->mapping_bytes);
}

firmware &firmware::current() {
  if (live_instance == nullptr) misuse("a firmware service was called with no fake::firmware alive");
  return *live_instance;
}

EFI_SYSTEM_TABLE *firmware::system_table() { return &s_->system; }

EFI_HANDLE firmware::image_handle() const { return s_->image; }

EFI_LOADED_IMAGE_PROTOCOL &firmware::loaded_image() { return s_->loaded; }

void firmware::set_load_options(const std::u16string &text, bool nul_terminated) {
  std::vector<uint8_t> bytes(text.size() * 2 + (nul_terminated ? 2 : 0), 0);
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size() * 2);
  set_load_options_bytes(bytes);
}

void firmware::set_load_options_bytes(const std::vector<uint8_t> &bytes) {
  s_->load_options = bytes;
  s_->loaded.LoadOptionsSize = static_cast<UINT32>(bytes.size());
  s_->loaded.LoadOptions = bytes.empty() ? nullptr : s_->load_options.data();
}

// ---- Memory ----------------------------------------------------------------------------------------

void firmware::set_memory_map(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors) {
  s_->map.clear();
  for (const EFI_MEMORY_DESCRIPTOR &d : descriptors) {
    s_->map.push_back({d.PhysicalStart, d.NumberOfPages, d.Type, d.Attribute, d.VirtualStart});
  }
  s_->sort_map();
  // What the image holds carries over where the new map covers it.
  std::vector<page_block> kept;
  for (const page_block &b : s_->image_pages) {
    if (!s_->covered_by_map(b.address, b.pages)) continue;
    s_->retype(b.address, b.pages, b.type);
    kept.push_back(b);
  }
  s_->image_pages = std::move(kept);
  s_->change_map_key();
}

std::vector<EFI_MEMORY_DESCRIPTOR> firmware::memory_map() const { return s_->descriptors(); }

void firmware::set_descriptor_size(uint64_t bytes) {
  if (bytes < sizeof(EFI_MEMORY_DESCRIPTOR) || bytes % 8 != 0) misuse("descriptor size below 40 or not a multiple of 8");
  s_->descriptor_size = bytes;
}

uint64_t firmware::map_key() const { return s_->map_key; }

uint64_t firmware::backed_start() const { return s_->backed_start; }

uint64_t firmware::backed_bytes() const { return s_->backed_bytes; }

uint64_t firmware::pages_held() const {
  uint64_t pages = 0;
  for (const page_block &b : s_->image_pages) pages += b.pages;
  return pages;
}

std::vector<page_block> firmware::page_blocks() const {
  std::vector<page_block> blocks = s_->image_pages;
  std::sort(blocks.begin(), blocks.end(), [](const page_block &a, const page_block &b) { return a.address < b.address; });
  return blocks;
}

uint64_t firmware::pool_blocks_held() const { return s_->pool.size(); }

std::vector<pool_block> firmware::pool_blocks() const {
  std::vector<pool_block> blocks;
  for (const auto &entry : s_->pool) blocks.push_back(entry.second);
  return blocks;
}

uint64_t firmware::add_firmware_allocation(uint64_t pages, EFI_MEMORY_TYPE type) {
  if (pages == 0 || pages > UINT64_MAX / PAGE) return 0;
  const auto found = s_->find_top_down(pages, UINT64_MAX);
  if (!found) return 0;
  s_->retype(*found, pages, type);
  s_->change_map_key();
  return *found;
}

// ---- Configuration tables -------------------------------------------------------------------------

void firmware::add_configuration_table(const EFI_GUID &guid, void *table) {
  if (table == nullptr) misuse("add_configuration_table with a null table");
  (void)s_->install_table(guid, table, false);
}

void *firmware::configuration_table(const EFI_GUID &guid) const {
  for (const table_entry &e : s_->tables) {
    if (efi_guid_equal(e.guid, guid)) return e.table;
  }
  return nullptr;
}

uint64_t firmware::tables_installed_by_image() const {
  return static_cast<uint64_t>(
      std::count_if(s_->tables.begin(), s_->tables.end(), [](const table_entry &e) { return e.by_image; }));
}

// ---- Handles and protocols ---------------------------------------------------------------------------

EFI_HANDLE firmware::add_handle() { return s_->new_handle(); }

void firmware::add_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  handle_record *h = s_->find_handle(handle);
  if (h == nullptr) misuse("add_protocol on an unknown handle");
  for (auto &p : h->protocols) {
    if (efi_guid_equal(p.first, guid)) {
      p.second = interface;
      return;
    }
  }
  h->protocols.emplace_back(guid, interface);
}

void firmware::remove_protocol(EFI_HANDLE handle, const EFI_GUID &guid) {
  handle_record *h = s_->find_handle(handle);
  if (h == nullptr) misuse("remove_protocol on an unknown handle");
  std::erase_if(h->protocols, [&](const auto &p) { return efi_guid_equal(p.first, guid); });
}

// ---- Console ------------------------------------------------------------------------------------------

const std::vector<std::u16string> &firmware::output_chunks() const { return s_->chunks; }

std::string firmware::console_text() const {
  std::u16string all;
  for (const auto &chunk : s_->chunks) all += chunk;
  std::string out;
  for (size_t i = 0; i < all.size(); ++i) {
    const uint32_t unit = all[i];
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < all.size() && all[i + 1] >= 0xdc00 && all[i + 1] <= 0xdfff) {
      append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (all[i + 1] - 0xdc00u));
      ++i;
    } else if (unit >= 0xd800 && unit <= 0xdfff) {
      append_utf8(out, 0xfffd);
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

void firmware::clear_console() { s_->chunks.clear(); }

void firmware::push_key(EFI_INPUT_KEY key, uint64_t arrival_100ns) {
  // Keys stay in arrival order; equal arrivals keep the order they were pushed in.
  auto it = std::upper_bound(s_->keys.begin(), s_->keys.end(), arrival_100ns,
                             [](uint64_t t, const scripted_key &k) { return t < k.arrival; });
  s_->keys.insert(it, {key, arrival_100ns});
}

void firmware::remove_console_input() {
  s_->system.ConIn = nullptr;
  s_->system.ConsoleInHandle = nullptr;
  s_->seal_system_table();
}

// ---- Time and events -------------------------------------------------------------------------------------

uint64_t firmware::now_100ns() const { return s_->now; }

uint64_t firmware::events_open() const {
  return static_cast<uint64_t>(
      std::count_if(s_->events.begin(), s_->events.end(), [](const auto &e) { return !e->firmware_owned; }));
}

// ---- Variables ------------------------------------------------------------------------------------------

void firmware::set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                            const std::vector<uint8_t> &data) {
  s_->store_variable(name, guid, attributes, data);
}

std::optional<std::vector<uint8_t>> firmware::variable(const std::u16string &name, const EFI_GUID &guid) const {
  const variable_record *v = s_->find_variable(name, guid);
  if (v == nullptr) return std::nullopt;
  return v->data;
}

// ---- Fault injection and the call log ---------------------------------------------------------------------

void firmware::fail_call(const std::string &service, uint64_t ordinal, EFI_STATUS status) {
  s_->faults[{service, ordinal}] = status;
}

bool firmware::enter_call(const std::string &service, EFI_STATUS *status) {
  const uint64_t ordinal = ++s_->counts[service];
  s_->calls.push_back({service, ordinal});
  auto it = s_->faults.find({service, ordinal});
  if (it == s_->faults.end()) return false;
  if (status != nullptr) *status = it->second;
  s_->faults.erase(it);
  return true;
}

const std::vector<call_record> &firmware::calls() const { return s_->calls; }

uint64_t firmware::call_count(const std::string &service) const {
  auto it = s_->counts.find(service);
  return it == s_->counts.end() ? 0 : it->second;
}

void firmware::on_call(const std::string &service, std::function<void(uint64_t ordinal)> hook) {
  if (!hook) {
    s_->hooks.erase(service);
    return;
  }
  s_->hooks[service].push_back(std::move(hook));
}

void firmware::leave_call(const std::string &service, EFI_STATUS status) {
  if (status == EFI_SUCCESS) s_->run_hooks(service, call_count(service));
}

// ---- Leaving boot services ------------------------------------------------------------------------------

bool firmware::boot_services_exited() const { return s_->exited; }

std::optional<std::vector<EFI_MEMORY_DESCRIPTOR>> firmware::virtual_address_map() const { return s_->virtual_map; }

std::vector<EFI_HANDLE> firmware::disconnected_controllers() const { return s_->disconnected; }

}  // namespace fake
