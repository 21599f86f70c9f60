// An in-process UEFI environment for host tests: a stateful fake, not a mock.
// Setup helpers populate it, inspection helpers show what the code did, and
// any call of any service can be made to fail.
//
// Physical memory is simulated over real host memory: the default memory map
// describes host pages reserved by the fake, so PhysicalStart values are host
// addresses and the code under test can write into pages it allocates. Tests
// may also replace the map with descriptors of their own (not backed by host
// memory; fine as long as the code only counts and allocates there).
//
// Constructing a `firmware` makes it the current one and points
// `firmware_system_table` at it; constructing and destroying it reset every
// global of the system that tests rely on (see reset_system_globals()). One
// lives at a time: constructing a second fails the test. Its end checks
// what the test left behind (see violations(), fail_call() and
// allow_held_at_end()).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/efi_protocols.h"
#include "tests/fake_firmware/fake_services.h"

namespace fake {

// What the end of the firmware makes of an armed fault or hook that never
// fired (for a hook: never ran at all; running once is enough).
enum class arming {
  // A test failure: the test does not exercise what it armed.
  must_fire,
  // Accepted: armed for a call the code may or may not make (a fuzzer's
  // input chooses the call; a hook guarding against a call).
  may_not_fire,
};

// One recorded firmware call, by service name (fake::service::AllocatePages,
// GetRNG, HashLogExtendEvent, ...; fake_services.h), in call order, with its arguments as the code
// passed them. A field the service has no argument for stays zero (or
// empty); a value passed behind a pointer is recorded as read on entry.
struct call_record {
  std::string service;
  uint64_t ordinal = 0;  // 1 for the first call of this service, 2 for the second, ...

  // AllocatePages: Type.
  EFI_ALLOCATE_TYPE allocate_type{};
  // AllocatePages: MemoryType; AllocatePool: PoolType.
  EFI_MEMORY_TYPE memory_type{};
  // AllocatePages, FreePages: Pages.
  uint64_t pages = 0;
  // AllocatePool: Size; GetMemoryMap: *MemoryMapSize; GetVariable: *DataSize;
  // SetVariable: DataSize.
  uint64_t size = 0;
  // AllocatePages: *Memory; FreePages: Memory; FreePool: Buffer;
  // GetMemoryMap: MemoryMap; InstallConfigurationTable: Table;
  // protocol calls: the interface passed in (Install/Uninstall).
  uint64_t address = 0;
  // ExitBootServices: MapKey.
  uint64_t map_key = 0;
  // SetVariable: Attributes.
  uint32_t attributes = 0;
  // Handle argument of protocol calls, DisconnectController's controller,
  // ExitBootServices' image handle.
  EFI_HANDLE handle = nullptr;
  // Protocol, configuration-table and variable calls: the GUID passed.
  std::optional<EFI_GUID> guid;
  // GetVariable, SetVariable: the variable's name.
  std::u16string name;
  // GetVariable: whether an Attributes pointer was passed.
  bool attributes_requested = false;
  // GetEventLog: EventLogFormat.
  uint32_t event_log_format = 0;
};

struct pool_block {
  void *address;
  uint64_t size;
  EFI_MEMORY_TYPE type;
};

// Fresh pool blocks hold this byte everywhere, as firmware pool holds
// leftovers: code that reads pool it never wrote shows up in tests.
inline constexpr uint8_t POOL_FILL_BYTE = 0xaf;

struct page_block {
  uint64_t address;
  uint64_t pages;
  EFI_MEMORY_TYPE type;
};

class firmware {
 public:
  // backed_bytes: size of host memory reserved for the default map (one
  // conventional descriptor, 2 MiB-aligned, plus a few small firmware-owned
  // descriptors ahead of and behind it, as a real map has).
  explicit firmware(uint64_t backed_bytes = 256ull << 20);
  ~firmware();
  firmware(const firmware &) = delete;
  firmware &operator=(const firmware &) = delete;

  static firmware &current();

  EFI_SYSTEM_TABLE *system_table();
  EFI_HANDLE image_handle() const;
  EFI_LOADED_IMAGE_PROTOCOL &loaded_image();

  // Load options as the firmware passes them: UTF-16 units, with a NUL unit
  // appended when nul_terminated. set_load_options_bytes gives full control
  // (odd sizes, no terminator). The fake owns the storage.
  void set_load_options(const std::u16string &text, bool nul_terminated = true);
  void set_load_options_bytes(const std::vector<uint8_t> &bytes);

  // ---- Memory -------------------------------------------------------------
  // Replaces the whole map with the given descriptors (sorted by the fake).
  void set_memory_map(const std::vector<EFI_MEMORY_DESCRIPTOR> &descriptors);
  // The map as GetMemoryMap would return it now.
  std::vector<EFI_MEMORY_DESCRIPTOR> memory_map() const;
  // Stride of the descriptors GetMemoryMap returns (48 by default, as real
  // firmware uses; the tail bytes are zero).
  void set_descriptor_size(uint64_t bytes);
  uint64_t map_key() const;
  // Start and size of the backed conventional region of the default map.
  uint64_t backed_start() const;
  uint64_t backed_bytes() const;

  // What the image holds: pages allocated and not freed, pool blocks
  // allocated and not freed.
  uint64_t pages_held() const;
  std::vector<page_block> page_blocks() const;
  uint64_t pool_blocks_held() const;
  std::vector<pool_block> pool_blocks() const;
  // Pages or pool the image still holds, and events it created and did not
  // close, when the firmware ends fail the test: code under test gives back
  // what it took, on every path. Once ExitBootServices has been called, what
  // is held is the kernel's (the image may release nothing from then on) and
  // is not checked. A test whose code keeps them on purpose
  // (memory handed to the kernel, a test of the allocation itself) calls
  // this, and checks what is held itself; allow_pages_held_at_end() when
  // only pages are meant to stay (a claimed block is the result).
  void allow_held_at_end();
  void allow_pages_held_at_end();
  // A range the firmware keeps for one memory type, as EDK2's memory-type
  // bins: its free pages may be listed as EfiConventionalMemory when a free
  // range runs past the bin's end, yet AllocatePages(AllocateAddress) of any
  // other type starting inside it answers EFI_NOT_FOUND. Seen under QEMU at
  // the top 32 KiB of the 600-page EfiRuntimeServicesData bin.
  void add_memory_type_bin(uint64_t start, uint64_t bytes, EFI_MEMORY_TYPE type);
  // AllocateAddress calls refused because they started inside a bin.
  uint64_t memory_type_bin_refusals() const;
  // The firmware itself allocates pages (top-down from conventional memory):
  // the map and its key change, the image holds nothing more. Returns the
  // address, or 0 when no conventional range fits.
  uint64_t add_firmware_allocation(uint64_t pages, EFI_MEMORY_TYPE type);

  // ---- Configuration tables ----------------------------------------------
  // Firmware-side install (not counted as the image's).
  void add_configuration_table(const EFI_GUID &guid, void *table);
  void *configuration_table(const EFI_GUID &guid) const;
  // Tables installed by the image through InstallConfigurationTable and still
  // present.
  uint64_t tables_installed_by_image() const;

  // ---- Handles and protocols ---------------------------------------------
  EFI_HANDLE add_handle();
  void add_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
  void remove_protocol(EFI_HANDLE handle, const EFI_GUID &guid);

  // ---- Console -------------------------------------------------------------
  // Every OutputString chunk, as passed (without its NUL).
  const std::vector<std::u16string> &output_chunks() const;
  // All output concatenated and converted to UTF-8 (units above 0x7f encoded,
  // lone surrogates as U+FFFD); CR LF kept as it was written.
  std::string console_text() const;
  void clear_console();
  // Keys: each arrives at the given virtual time (in 100 ns units); a key
  // with arrival 0 is waiting from the start.
  void push_key(EFI_INPUT_KEY key, uint64_t arrival_100ns = 0);
  // Makes the system table's ConIn null.
  void remove_console_input();

  // ---- Time and events -----------------------------------------------------
  // Virtual clock in 100 ns units; Stall and waiting advance it.
  uint64_t now_100ns() const;
  uint64_t events_open() const;

  // ---- Variables -------------------------------------------------------------
  // The store starts as the firmware under QEMU has it with an empty variable
  // store: SecureBoot 0 and SetupMode 1 (EFI_GLOBAL_VARIABLE, boot-service and
  // runtime access). set_variable with empty data deletes. GetVariable
  // gives the attributes back with the data and with EFI_BUFFER_TOO_SMALL
  // (and the size needed); after ExitBootServices only variables with
  // EFI_VARIABLE_RUNTIME_ACCESS are seen (by GetVariable and SetVariable).
  void set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                    const std::vector<uint8_t> &data);
  std::optional<std::vector<uint8_t>> variable(const std::u16string &name, const EFI_GUID &guid) const;
  std::optional<uint32_t> variable_attributes(const std::u16string &name, const EFI_GUID &guid) const;

  // ---- Fault injection and the call log ---------------------------------------
  // Service names are those of fake::service (fake_services.h); any other
  // fails the test at once, wherever it is given.
  //
  // Makes the ordinal-th call (1-based) of the named service return status
  // without doing anything. Several faults may be armed at once. A fault
  // still armed when the firmware ends fails the test, unless armed with
  // arming::may_not_fire.
  void fail_call(const std::string &service, uint64_t ordinal, EFI_STATUS status,
                 arming when_unfired = arming::must_fire);
  // Protocol fakes and services call this first: true (with *status set)
  // when the call must end at once, because of an injected fault or because
  // it breaks the rules of leaving boot services (see violations()). It also
  // records the call; the second form records its arguments too
  // (call.service names it, call.ordinal is filled in).
  bool enter_call(const std::string &service, EFI_STATUS *status);
  bool enter_call(call_record call, EFI_STATUS *status);
  const std::vector<call_record> &calls() const;
  uint64_t call_count(const std::string &service) const;
  // The recorded calls of one service, in call order, from the since-th
  // record of the whole log on (calls().size() taken earlier: only what came
  // after).
  std::vector<call_record> calls_of(const std::string &service, uint64_t since = 0) const;

  // Optional side effect run when a call of the named service begins, before
  // the fake acts on it or fails it (for example: look at a pool block just
  // before FreePool releases it). Hooks add up; an empty function removes
  // the service's hooks. A hook that never ran by the time it is removed or
  // the firmware ends fails the test, unless armed with arming::may_not_fire.
  void before_call(const std::string &service, std::function<void(const call_record &call)> hook,
                   arming when_unfired = arming::must_fire);

  // Optional side effect run after a successful call of the named service
  // (for example: change the memory map between two GetMemoryMap calls).
  // Hooks add up; an empty function removes the service's hooks. Checked
  // as before_call's hooks are.
  void on_call(const std::string &service, std::function<void(uint64_t ordinal)> hook,
               arming when_unfired = arming::must_fire);
  // Protocol fakes call this when a call ends: runs the on_call hooks when
  // status is EFI_SUCCESS.
  void leave_call(const std::string &service, EFI_STATUS status);

  // ---- Leaving boot services ------------------------------------------------
  // True once ExitBootServices succeeded: the system table's BootServices,
  // ConIn, ConOut, StdErr and console handles are null from then on.
  bool boot_services_exited() const;
  // The descriptors given to a successful SetVirtualAddressMap (read with the
  // DescriptorSize passed), or nothing when it was not called successfully.
  std::optional<std::vector<EFI_MEMORY_DESCRIPTOR>> virtual_address_map() const;
  // Calls that break the rules of leaving boot services, described in
  // order: any boot service (or boot-time protocol service) after
  // ExitBootServices succeeded, and anything but GetMemoryMap and
  // ExitBootServices from the first ExitBootServices call until one
  // succeeds. Such a call returns EFI_UNSUPPORTED without acting. Each one
  // left when the firmware is destroyed is a test failure; a test that
  // provokes one on purpose takes it with take_violations().
  const std::vector<std::string> &violations() const;
  std::vector<std::string> take_violations();
  // Controllers passed to DisconnectController, in call order.
  std::vector<EFI_HANDLE> disconnected_controllers() const;

  // The fake's own state, one part per service group; defined in
  // fake_firmware_internal.h for the fake's own files only.
  struct state;

 private:
  std::unique_ptr<state> s_;
};

// Puts every global of the system back to its load-time value (as the image
// loader would): firmware_system_table and the boot-services-ending flag
// here, the rest through the function given to set_globals_reset. Called by
// the firmware's constructor and destructor.
void reset_system_globals();

// Registers the reset of the system's further globals (the console
// threshold, the option flags, the graphics request, the decompressor heap,
// ...). tests/support/reset_globals.cpp, linked into every test binary as
// karvo_test_globals, calls it at static initialisation.
void set_globals_reset(void (*reset)());

}  // namespace fake
