// Shared inside the fake firmware only: the state of each service group and
// the call bookkeeping every service goes through. Tests include
// fake_firmware.h, never this.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace fake {
namespace detail {

using u128 = unsigned __int128;

inline constexpr uint64_t PAGE = EFI_PAGE_SIZE;
inline constexpr uint64_t TWO_MIB = 0x200000;

[[noreturn]] void misuse(const char *what);
// Fails the running test (outside a test, as in a fuzzer, ends the process).
void report(const std::string &what);
// True for a name of fake::service; otherwise reports it, as given to where.
bool check_service(const std::string &service, const char *where);
uint32_t crc32(const void *data, uint64_t length);
std::u16string text_of(const CHAR16 *text);

template <typename T>
void seal_header(T &table) {
  table.Hdr.CRC32 = 0;
  table.Hdr.CRC32 = crc32(&table, table.Hdr.HeaderSize);
}

// ---- Memory (memory_services.cpp) ------------------------------------------------------------

struct region {
  uint64_t start;
  uint64_t pages;
  uint32_t type;
  uint64_t attribute;
  uint64_t virtual_start;
  uint64_t end() const { return start + pages * PAGE; }
};

struct memory_state {
  void *mapping = nullptr;
  uint64_t mapping_bytes = 0;
  uint64_t backed_start = 0;
  uint64_t backed_bytes = 0;
  std::vector<region> map;
  uint64_t map_key = 1;
  uint64_t descriptor_size = 48;
  std::vector<page_block> image_pages;
  std::map<void *, pool_block> pool;
  // Ranges the firmware keeps for one memory type (EDK2's memory-type bins).
  struct type_bin {
    uint64_t start;
    uint64_t end;  // last byte
    EFI_MEMORY_TYPE type;
  };
  std::vector<type_bin> bins;
  uint64_t bin_refusals = 0;

  ~memory_state();
  void sort_map();
  void change_map_key() { ++map_key; }
  void retype(uint64_t start, uint64_t pages, uint32_t type);
  bool covered_by(uint64_t start, uint64_t pages, uint32_t type) const;
  bool covered_by_map(uint64_t start, uint64_t pages) const;
  std::optional<uint64_t> find_top_down(uint64_t pages, uint64_t highest) const;
  bool in_backed(uint64_t address, uint64_t bytes) const;
  uint64_t held_within(uint64_t start, uint64_t end) const;
  void release_held(uint64_t start, uint64_t end);
  std::vector<EFI_MEMORY_DESCRIPTOR> descriptors() const;
  EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                            EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *memory_map, UINTN *key,
                            UINTN *descriptor_size_out, UINT32 *descriptor_version) const;
  EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  EFI_STATUS free_pool(VOID *buffer);
  // Reserves the host memory and lays out the default map; returns where
  // the image's own EfiLoaderCode pages lie.
  uint64_t build_default_map(uint64_t requested_bytes);
};

// ---- Handles and protocols (handle_services.cpp) ---------------------------------------------

struct handle_record {
  std::vector<std::pair<EFI_GUID, void *>> protocols;
};

struct handle_state {
  std::vector<std::unique_ptr<handle_record>> handles;
  std::vector<EFI_HANDLE> disconnected;

  handle_record *find(EFI_HANDLE handle) const;
  EFI_HANDLE create();
  std::vector<EFI_HANDLE> with(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid) const;
  static void *protocol_on(const handle_record &h, const EFI_GUID &guid);
  static bool has_protocol(const handle_record &h, const EFI_GUID &guid);
};

// ---- Events and time (event_services.cpp) ----------------------------------------------------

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

struct event_state {
  std::vector<std::unique_ptr<event_record>> events;
  event_record *wait_for_key = nullptr;
  uint64_t now = 0;
  uint64_t monotonic_count = 0;
  EFI_TPL tpl = 4;

  event_record *find(EFI_EVENT event) const;
};

// ---- Configuration tables (table_services.cpp) -----------------------------------------------

struct table_entry {
  EFI_GUID guid;
  void *table;
  bool by_image;
};

struct table_state {
  std::vector<table_entry> tables;
  std::unique_ptr<EFI_CONFIGURATION_TABLE[]> array;
};

// ---- Variables (variable_services.cpp) -------------------------------------------------------

struct variable_record {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

struct variable_state {
  std::vector<variable_record> variables;

  variable_record *find(const std::u16string &name, const EFI_GUID &guid);
  void store(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes, const std::vector<uint8_t> &data);
};

// ---- Console (console_services.cpp) ----------------------------------------------------------

struct scripted_key {
  EFI_INPUT_KEY key;
  uint64_t arrival;
};

struct console_state {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
  SIMPLE_TEXT_OUTPUT_MODE out_mode{};
  EFI_HANDLE in_handle = nullptr;
  EFI_HANDLE out_handle = nullptr;
  std::vector<std::u16string> chunks;
  std::deque<scripted_key> keys;
};

// ---- Leaving boot services (exit_services.cpp) -----------------------------------------------

struct exit_state {
  // From the first ExitBootServices call on, until one succeeds, only
  // GetMemoryMap and ExitBootServices may be called.
  bool attempted = false;
  // While the EVT_SIGNAL_EXIT_BOOT_SERVICES notifications run: they may not
  // use the memory allocation services.
  bool notifying = false;
  bool exited = false;
  std::vector<std::string> violations;
  std::optional<std::vector<EFI_MEMORY_DESCRIPTOR>> virtual_map;
};

// ---- Core (fake_firmware.cpp): system table, call log, fault injection ------------------------

struct armed_fault {
  EFI_STATUS status;
  arming when_unfired;
};

// Shared, so that a hook run from a copy of the list (hooks may add hooks)
// is marked in the list itself.
template <typename Function>
struct armed_hook {
  Function run;
  arming when_unfired;
  bool ran = false;
};
using after_hook = armed_hook<std::function<void(uint64_t)>>;
using before_hook = armed_hook<std::function<void(const call_record &)>>;

struct call_state {
  std::vector<call_record> calls;
  std::map<std::string, uint64_t> counts;
  std::map<std::pair<std::string, uint64_t>, armed_fault> faults;
  std::map<std::string, std::vector<std::shared_ptr<after_hook>>> hooks;
  std::map<std::string, std::vector<std::shared_ptr<before_hook>>> before_hooks;
};

// Each group fills its entries of the service tables.
void install_memory_services(EFI_BOOT_SERVICES &boot);
void install_handle_services(EFI_BOOT_SERVICES &boot);
void install_event_services(EFI_BOOT_SERVICES &boot);
void install_table_services(EFI_BOOT_SERVICES &boot);
void install_variable_services(EFI_RUNTIME_SERVICES &runtime);
void install_exit_services(EFI_BOOT_SERVICES &boot, EFI_RUNTIME_SERVICES &runtime);
void install_unsupported_services(EFI_BOOT_SERVICES &boot, EFI_RUNTIME_SERVICES &runtime);

}  // namespace detail

struct firmware::state {
  EFI_SYSTEM_TABLE system{};
  EFI_BOOT_SERVICES boot{};
  EFI_RUNTIME_SERVICES runtime{};
  std::u16string vendor = u"EDK II";
  EFI_LOADED_IMAGE_PROTOCOL loaded{};
  std::vector<uint8_t> load_options;
  uint8_t image_file_path[4] = {0x7f, 0xff, 4, 0};
  EFI_HANDLE image = nullptr;

  detail::memory_state memory;
  detail::handle_state handles;
  detail::event_state events;
  detail::table_state tables;
  detail::variable_state variables;
  detail::console_state console;
  detail::exit_state exit;
  detail::call_state calls;
  bool allow_held = false;
  bool allow_pages_held = false;
  // The firmware that was live when this one was made against the rule of
  // one at a time; live again when this one ends.
  firmware *displaced = nullptr;

  static state &live() { return *firmware::current().s_; }

  // ---- Call bookkeeping (fake_firmware.cpp) ----------------------------------------------------
  // Records the call and tells whether it must end at once with *status:
  // an injected fault, or a boot service called against the rules of
  // leaving boot services (a violation, EFI_UNSUPPORTED).
  bool record(call_record call, EFI_STATUS *status, bool boot_service);
  // The services' own entry: record() on the live firmware, with the
  // call's ordinal.
  static bool begin(call_record call, EFI_STATUS *status, uint64_t *ordinal, bool boot_service = true);
  static bool begin(const char *service, EFI_STATUS *status, uint64_t *ordinal, bool boot_service = true);
  static EFI_STATUS finish(const char *service, uint64_t ordinal, EFI_STATUS status);
  static EFI_STATUS unsupported(const char *service, bool boot_service = false);
  void run_hooks(const std::string &service, uint64_t ordinal);
  void seal_system_table();
  // What the end of the firmware finds wrong: faults that never fired,
  // hooks that never ran, what the image still holds.
  void check_end() const;

  // ---- Across groups ---------------------------------------------------------------------------
  // Configuration tables (table_services.cpp).
  void rebuild_table_array();
  EFI_STATUS install_table(const EFI_GUID &guid, void *table, bool by_image);
  // Events and the keys waiting on the console (event_services.cpp).
  bool key_waiting() const;
  bool is_signaled(const detail::event_record &e) const;
  void signal(detail::event_record &e);
  void advance_to(uint64_t target);
  std::optional<uint64_t> next_change(const std::vector<detail::event_record *> &waited) const;
  // The console protocols and their handles (console_services.cpp).
  void build_console();
  // The variables the store starts with, and which the caller can see now
  // (variable_services.cpp).
  void seed_variables();
  bool variable_visible(const detail::variable_record &v) const;
};

}  // namespace fake
