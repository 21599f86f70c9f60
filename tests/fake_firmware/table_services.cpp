// Configuration tables in a real array that moves on every change, so that a
// stale pointer into it is caught by AddressSanitizer.
#include <algorithm>

#include "tests/fake_firmware/fake_firmware_internal.h"

namespace fake {

using detail::table_entry;

// Every change moves the array, as growing it does in firmware: code that
// keeps a pointer into it across an installation is caught by the sanitizer.
void firmware::state::rebuild_table_array() {
  const std::vector<table_entry> &entries = tables.tables;
  std::unique_ptr<EFI_CONFIGURATION_TABLE[]> fresh(new EFI_CONFIGURATION_TABLE[entries.size() + 1]);
  for (size_t i = 0; i < entries.size(); ++i) fresh[i] = {entries[i].guid, entries[i].table};
  tables.array = std::move(fresh);
  seal_system_table();
}

EFI_STATUS firmware::state::install_table(const EFI_GUID &guid, void *table, bool by_image) {
  std::vector<table_entry> &entries = tables.tables;
  auto it = std::find_if(entries.begin(), entries.end(), [&](const table_entry &e) { return efi_guid_equal(e.guid, guid); });
  if (table == nullptr) {
    if (it == entries.end()) return EFI_NOT_FOUND;
    entries.erase(it);
  } else if (it != entries.end()) {
    it->table = table;
    it->by_image = by_image;
  } else {
    entries.push_back({guid, table, by_image});
  }
  rebuild_table_array();
  // The firmware keeps the array in pool, so the map may change.
  memory.change_map_key();
  return EFI_SUCCESS;
}

namespace detail {
namespace {

using state = firmware::state;

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID *guid, VOID *table) {
  EFI_STATUS status;
  uint64_t ordinal;
  call_record call{.service = service::InstallConfigurationTable, .address = reinterpret_cast<uint64_t>(table)};
  if (guid != nullptr) call.guid = *guid;
  if (state::begin(std::move(call), &status, &ordinal)) return status;
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  return state::finish(service::InstallConfigurationTable, ordinal, state::live().install_table(*guid, table, true));
}

}  // namespace

void install_table_services(EFI_BOOT_SERVICES &boot) { boot.InstallConfigurationTable = InstallConfigurationTable; }

}  // namespace detail

// ---- Setup and inspection -----------------------------------------------------------------------

void firmware::add_configuration_table(const EFI_GUID &guid, void *table) {
  if (table == nullptr) detail::misuse("add_configuration_table with a null table");
  (void)s_->install_table(guid, table, false);
}

void *firmware::configuration_table(const EFI_GUID &guid) const {
  for (const table_entry &e : s_->tables.tables) {
    if (efi_guid_equal(e.guid, guid)) return e.table;
  }
  return nullptr;
}

uint64_t firmware::tables_installed_by_image() const {
  return static_cast<uint64_t>(std::count_if(s_->tables.tables.begin(), s_->tables.tables.end(),
                                             [](const table_entry &e) { return e.by_image; }));
}

}  // namespace fake
