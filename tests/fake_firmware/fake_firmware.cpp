// The core of the fake: the system table, the call log and fault injection.
// Each service group lives in its own file (see fake_firmware_internal.h).
#include "tests/fake_firmware/fake_firmware.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/fake_firmware/fake_firmware_internal.h"

namespace fake {
namespace detail {

// Aborts the process. It is used where no test is running to attach a failure to, and where the
// fake cannot go on.
[[noreturn]] void misuse(const char *what) {
  std::fprintf(stderr, "fake firmware: %s\n", what);
  std::abort();
}

void report(const std::string &what) {
  // Inside a test the problem becomes a non-fatal gtest failure. Outside one, such as during
  // static setup or teardown, it aborts through misuse.
  if (testing::UnitTest::GetInstance()->current_test_info() != nullptr) {
    ADD_FAILURE() << "fake firmware: " << what;
  } else {
    misuse(what.c_str());
  }
}

// Names are checked against the FAKE_FIRMWARE_SERVICES list, so a misspelt name is reported
// instead of silently never matching.
bool check_service(const std::string &service, const char *where) {
  if (is_known_service(service)) return true;
  report("unknown service name \"" + service + "\" given to " + where + " (see fake::service)");
  return false;
}

uint32_t crc32(const void *data, uint64_t length) {
  const auto *bytes = static_cast<const uint8_t *>(data);
  // Bitwise reflected CRC-32: start from all ones, take each byte low bit first, and invert at the
  // end. 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial
  // is XORed in without a branch.
  uint32_t crc = 0xffffffffu;
  for (uint64_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Null gives an empty string. Otherwise units are copied up to, but not including, the terminating
// zero.
std::u16string text_of(const CHAR16 *text) {
  std::u16string out;
  if (text != nullptr) {
    while (*text != 0) out.push_back(*text++);
  }
  return out;
}

}  // namespace detail

bool is_known_service(std::string_view name) {
// The X-macro expands each service entry to its text name, giving one array of all names.
#define FAKE_FIRMWARE_SERVICE_NAME(identifier, text) std::string_view(text),
  // Sorted once on first use so each lookup is a binary search.
  static const auto known = [] {
    std::array names{FAKE_FIRMWARE_SERVICES(FAKE_FIRMWARE_SERVICE_NAME)};
    std::sort(names.begin(), names.end());
    return names;
  }();
#undef FAKE_FIRMWARE_SERVICE_NAME
  return std::binary_search(known.begin(), known.end(), name);
}

namespace {

using namespace detail;

constexpr uint64_t SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"
constexpr uint64_t BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;  // "BOOTSERV"
constexpr uint64_t RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"
constexpr uint32_t SPECIFICATION_REVISION = (2u << 16) | 70u;

// The firmware that service callbacks act on. It is set only at the end of construction.
firmware *live_instance = nullptr;

// The reset of the system's globals, registered by the test binary.
void (*globals_reset)() = nullptr;

}  // namespace

// ---- Call bookkeeping ------------------------------------------------------------------------------

namespace {

bool is_memory_allocation(const std::string &service) {
  return service == service::AllocatePages || service == service::FreePages || service == service::AllocatePool ||
         service == service::FreePool;
}

}  // namespace

// The call is numbered per service from 1 before any hook runs, so a before hook sees its own
// call's ordinal. Returns true, with *status set, when an exit rule is broken or a fault is armed
// for this ordinal.
bool firmware::state::record(call_record call, EFI_STATUS *status, bool boot_service) {
  const std::string service = call.service;
  (void)check_service(service, "a call the fake recorded");
  call.ordinal = ++calls.counts[service];
  calls.calls.push_back(call);
  auto before = calls.before_hooks.find(service);
  if (before != calls.before_hooks.end()) {
    // A hook may add hooks or call services; run the ones present now.
    const std::vector<std::shared_ptr<before_hook>> now_present = before->second;
    for (const auto &hook : now_present) {
      hook->ran = true;
      hook->run(call);
    }
  }
  if (boot_service) {
    std::string broken;
    // Rule checks apply only to boot services. Example: after a failed ExitBootServices, an
    // AllocatePool is flagged, while GetMemoryMap and a retried ExitBootServices pass.
    if (exit.exited) {
      broken = service + " called after ExitBootServices succeeded";
    } else if (exit.notifying && is_memory_allocation(service)) {
      broken = service + " called from an ExitBootServices notification";
    } else if (exit.attempted && !exit.notifying && service != service::GetMemoryMap &&
               service != service::ExitBootServices) {
      broken = service + " called between a failed ExitBootServices and a successful one";
    }
    // A broken rule takes precedence over an armed fault: the call gets EFI_UNSUPPORTED, and a
    // fault armed for this ordinal is not consumed.
    if (!broken.empty()) {
      exit.violations.push_back(broken);
      if (status != nullptr) *status = EFI_UNSUPPORTED;
      return true;
    }
  }
  auto it = calls.faults.find({service, call.ordinal});
  if (it == calls.faults.end()) return false;
  if (status != nullptr) *status = it->second.status;
  // A fault fires once and is erased; calls with other ordinals pass through.
  calls.faults.erase(it);
  return true;
}

// Unlike enter_call, this hands back the ordinal so finish can give the same number to after
// hooks.
bool firmware::state::begin(call_record call, EFI_STATUS *status, uint64_t *ordinal, bool boot_service) {
  state &s = live();
  *status = EFI_SUCCESS;
  const std::string service = call.service;
  const bool stop = s.record(std::move(call), status, boot_service);
  *ordinal = s.calls.counts[service];
  return stop;
}

bool firmware::state::begin(const char *service, EFI_STATUS *status, uint64_t *ordinal, bool boot_service) {
  return begin(call_record{.service = service}, status, ordinal, boot_service);
}

EFI_STATUS firmware::state::finish(const char *service, uint64_t ordinal, EFI_STATUS status) {
  // After hooks run only when the service succeeded.
  if (status == EFI_SUCCESS) live().run_hooks(service, ordinal);
  return status;
}

void firmware::state::run_hooks(const std::string &service, uint64_t ordinal) {
  auto it = calls.hooks.find(service);
  if (it == calls.hooks.end()) return;
  // A hook may add hooks or call services; run the ones present now.
  const std::vector<std::shared_ptr<after_hook>> now_present = it->second;
  for (const auto &hook : now_present) {
    hook->ran = true;
    hook->run(ordinal);
  }
}

// Unimplemented services are still logged and still obey faults and exit rules; otherwise they
// answer EFI_UNSUPPORTED.
EFI_STATUS firmware::state::unsupported(const char *service, bool boot_service) {
  EFI_STATUS status = EFI_SUCCESS;
  uint64_t ordinal = 0;
  if (begin(service, &status, &ordinal, boot_service)) return status;
  return EFI_UNSUPPORTED;
}

void firmware::state::seal_system_table() {
  // The count and pointer are refreshed from the current tables before seal_header runs over the
  // updated system table.
  system.NumberOfTableEntries = tables.tables.size();
  system.ConfigurationTable = tables.array.get();
  seal_header(system);
}

namespace {

template <typename Hook>
void report_unran(const std::string &service, const std::vector<std::shared_ptr<Hook>> &hooks, const char *kind,
                  const char *when) {
  for (const auto &hook : hooks) {
    // Only hooks armed as must_fire are reported; other hooks may go unused.
    if (!hook->ran && hook->when_unfired == arming::must_fire) {
      report(std::string(kind) + " hook for " + service + " never ran" + when +
             " (the test does not exercise what it armed)");
    }
  }
}

}  // namespace

void firmware::state::check_end() const {
  for (const auto &[key, fault] : calls.faults) {
    // Faults left in the map never fired, since firing erases them.
    if (fault.when_unfired != arming::must_fire) continue;
    const auto made = calls.counts.find(key.first);
    report("fault armed for call " + std::to_string(key.second) + " of " + key.first + " never fired (" +
           std::to_string(made == calls.counts.end() ? 0 : made->second) +
           " made; the test does not exercise what it armed)");
  }
  for (const auto &[service, hooks] : calls.before_hooks) report_unran(service, hooks, "before_call", "");
  for (const auto &[service, hooks] : calls.hooks) report_unran(service, hooks, "on_call", "");
  // From the first ExitBootServices call on the image may release nothing:
  // what it holds then is the kernel's.
  if (allow_held || exit.attempted) return;
  if (!memory.image_pages.empty() && !allow_pages_held) {
    uint64_t pages = 0;
    for (const page_block &block : memory.image_pages) pages += block.pages;
    report(std::to_string(pages) + " pages in " + std::to_string(memory.image_pages.size()) +
           " blocks still held at the end (allow_held_at_end() if handed on on purpose)");
  }
  if (!memory.pool.empty()) {
    report(std::to_string(memory.pool.size()) +
           " pool blocks still held at the end (allow_held_at_end() if handed on on purpose)");
  }
  // Events the firmware created for itself are not charged to the code under test.
  const auto events_left =
      std::count_if(events.events.begin(), events.events.end(), [](const auto &e) { return !e->firmware_owned; });
  if (events_left != 0) {
    report(std::to_string(events_left) + " events created and not closed at the end");
  }
}

// ---- firmware ------------------------------------------------------------------------------------

firmware::firmware(uint64_t backed_bytes) : s_(std::make_unique<state>()) {
  if (live_instance != nullptr) {
    // The new one would silently take over from the live one: the test's
    // checks would look at one fake while the code uses the other.
    report("a second fake::firmware was made while one is live");
    // The displaced instance becomes live again when this one is destroyed.
    s_->displaced = live_instance;
  }
  // Globals are cleared before anything is built, so nothing from an earlier firmware carries
  // over.
  reset_system_globals();
  state &s = *s_;
  s.loaded.ImageBase = reinterpret_cast<void *>(s.memory.build_default_map(backed_bytes));
  s.loaded.ImageSize = 0x40000;

  s.boot.Hdr = {BOOT_SERVICES_SIGNATURE, SPECIFICATION_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  install_memory_services(s.boot);
  install_event_services(s.boot);
  install_handle_services(s.boot);
  install_table_services(s.boot);
  s.runtime.Hdr = {RUNTIME_SERVICES_SIGNATURE, SPECIFICATION_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  install_variable_services(s.runtime);
  install_exit_services(s.boot, s.runtime);
  install_unsupported_services(s.boot, s.runtime);
  seal_header(s.boot);
  seal_header(s.runtime);

  // The image handle is created first; the loaded-image protocol is attached to it further down.
  s.image = s.handles.create();
  const EFI_HANDLE device = s.handles.create();
  s.build_console();

  s.loaded.Revision = 0x1000;
  s.loaded.ParentHandle = nullptr;
  s.loaded.SystemTable = &s.system;
  s.loaded.DeviceHandle = device;
  s.loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(s.image_file_path);
  s.loaded.LoadOptionsSize = 0;
  s.loaded.LoadOptions = nullptr;
  s.loaded.ImageCodeType = EfiLoaderCode;
  s.loaded.ImageDataType = EfiLoaderData;
  s.loaded.Unload = nullptr;
  s.handles.find(s.image)->protocols.emplace_back(EFI_LOADED_IMAGE_PROTOCOL_GUID, &s.loaded);

  s.system.Hdr = {SYSTEM_TABLE_SIGNATURE, SPECIFICATION_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  s.system.FirmwareVendor = s.vendor.data();
  s.system.FirmwareRevision = 0x10000;
  s.system.ConsoleInHandle = s.console.in_handle;
  s.system.ConIn = &s.console.con_in;
  s.system.ConsoleOutHandle = s.console.out_handle;
  s.system.ConOut = &s.console.con_out;
  s.system.StandardErrorHandle = s.console.out_handle;
  s.system.StdErr = &s.console.con_out;
  s.system.RuntimeServices = &s.runtime;
  s.system.BootServices = &s.boot;
  s.rebuild_table_array();

  s.seed_variables();

  // Only here, with the tables complete, do current() and firmware_system_table point at this
  // instance.
  live_instance = this;
  firmware_system_table = &s.system;
}

firmware::~firmware() {
  // A broken rule of leaving boot services is a defect of the code under
  // test even where the code coped with the EFI_UNSUPPORTED it got.
  for (const std::string &violation : s_->exit.violations) report(violation);
  s_->check_end();
  reset_system_globals();
  // Only the live instance restores the one it displaced, and firmware_system_table is repointed
  // at that instance's tables.
  if (live_instance == this) {
    live_instance = s_->displaced;
    if (live_instance != nullptr) firmware_system_table = live_instance->system_table();
  }
}

firmware &firmware::current() {
  // Aborts instead of reporting, since with no firmware there is no state to return.
  if (live_instance == nullptr) misuse("a firmware service was called with no fake::firmware alive");
  return *live_instance;
}

EFI_SYSTEM_TABLE *firmware::system_table() { return &s_->system; }

EFI_HANDLE firmware::image_handle() const { return s_->image; }

EFI_LOADED_IMAGE_PROTOCOL &firmware::loaded_image() { return s_->loaded; }

void firmware::set_load_options(const std::u16string &text, bool nul_terminated) {
  // Each UTF-16 unit takes two bytes in host order. u"ab" with a NUL gives 6 bytes.
  std::vector<uint8_t> bytes(text.size() * 2 + (nul_terminated ? 2 : 0), 0);
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size() * 2);
  set_load_options_bytes(bytes);
}

void firmware::set_load_options_bytes(const std::vector<uint8_t> &bytes) {
  s_->load_options = bytes;
  s_->loaded.LoadOptionsSize = static_cast<UINT32>(bytes.size());
  // LoadOptions points into the fake's own copy, which lives as long as the firmware. Empty
  // options give a null pointer.
  s_->loaded.LoadOptions = bytes.empty() ? nullptr : s_->load_options.data();
}

// ---- Fault injection and the call log ---------------------------------------------------------------------

void firmware::fail_call(const std::string &service, uint64_t ordinal, EFI_STATUS status, arming when_unfired) {
  if (!check_service(service, "fail_call")) return;
  // Ordinals count from 1, so an ordinal of 0 could never match.
  if (ordinal == 0) {
    report("fail_call for " + service + " with ordinal 0 (the first call is 1)");
    return;
  }
  // Arming the same service and ordinal again replaces the earlier fault.
  s_->calls.faults[{service, ordinal}] = {status, when_unfired};
}

void firmware::allow_held_at_end() { s_->allow_held = true; }

void firmware::allow_pages_held_at_end() { s_->allow_pages_held = true; }

bool firmware::enter_call(const std::string &service, EFI_STATUS *status) {
  // Calls made through enter_call always count as boot services, so the exit rules apply to them.
  return s_->record(call_record{.service = service}, status, true);
}

bool firmware::enter_call(call_record call, EFI_STATUS *status) { return s_->record(std::move(call), status, true); }

const std::vector<call_record> &firmware::calls() const { return s_->calls.calls; }

uint64_t firmware::call_count(const std::string &service) const {
  if (!check_service(service, "call_count")) return 0;
  auto it = s_->calls.counts.find(service);
  return it == s_->calls.counts.end() ? 0 : it->second;
}

std::vector<call_record> firmware::calls_of(const std::string &service, uint64_t since) const {
  std::vector<call_record> out;
  if (!check_service(service, "calls_of")) return out;
  const std::vector<call_record> &all = s_->calls.calls;
  // since is an index into the whole log, not a per-service ordinal. A calls().size() taken
  // earlier yields only the calls made after it.
  for (uint64_t i = since; i < all.size(); ++i) {
    if (all[i].service == service) out.push_back(all[i]);
  }
  return out;
}

void firmware::before_call(const std::string &service, std::function<void(const call_record &call)> hook,
                           arming when_unfired) {
  if (!check_service(service, "before_call")) return;
  auto &hooks = s_->calls.before_hooks;
  // An empty function removes every before hook of the service, first reporting any must_fire hook
  // that never ran.
  if (!hook) {
    auto it = hooks.find(service);
    if (it != hooks.end()) report_unran(service, it->second, "before_call", " before it was removed");
    hooks.erase(service);
    return;
  }
  hooks[service].push_back(std::make_shared<before_hook>(before_hook{std::move(hook), when_unfired}));
}

void firmware::on_call(const std::string &service, std::function<void(uint64_t ordinal)> hook, arming when_unfired) {
  if (!check_service(service, "on_call")) return;
  auto &hooks = s_->calls.hooks;
  if (!hook) {
    auto it = hooks.find(service);
    if (it != hooks.end()) report_unran(service, it->second, "on_call", " before it was removed");
    hooks.erase(service);
    return;
  }
  hooks[service].push_back(std::make_shared<after_hook>(after_hook{std::move(hook), when_unfired}));
}

void firmware::leave_call(const std::string &service, EFI_STATUS status) {
  (void)check_service(service, "leave_call");
  // Hooks get the current count as the ordinal. That is this call's number unless another call of
  // the same service happened in between.
  if (status == EFI_SUCCESS) s_->run_hooks(service, call_count(service));
}

// ---- Globals of the system ---------------------------------------------------------------------------

void set_globals_reset(void (*reset)()) { globals_reset = reset; }

void reset_system_globals() {
  // Runs at both construction and destruction, so system globals are clean at both ends of a
  // firmware's life.
  firmware_system_table = nullptr;
  efi_set_boot_services_ending(false);
  if (globals_reset != nullptr) globals_reset();
}

}  // namespace fake
