// Variables: a store with attributes, seeded as the firmware under QEMU has
// it with an empty variable store.
#include <cstring>

#include "tests/fake_firmware/fake_firmware_internal.h"

namespace fake {
namespace detail {

// SetVariable refuses any request carrying either bit with EFI_UNSUPPORTED; the store keeps no
// authentication data.
constexpr uint32_t VARIABLE_AUTHENTICATED_WRITES =
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// Linear search matching both name and GUID; the returned pointer aims into variables and is no
// longer valid once that vector grows or has an element erased.
variable_record *variable_state::find(const std::u16string &name, const EFI_GUID &guid) {
  for (auto &v : variables) {
    if (v.name == name && efi_guid_equal(v.guid, guid)) return &v;
  }
  return nullptr;
}

// Setup-side write: empty data deletes the record and does nothing if it is absent; otherwise it
// inserts, or overwrites attributes and data together with no check that the attributes match.
void variable_state::store(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                           const std::vector<uint8_t> &data) {
  variable_record *v = find(name, guid);
  if (data.empty()) {
    // The index comes from the pointer's distance to the start of the vector, since v points into
    // it.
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

namespace {

using state = firmware::state;

EFI_STATUS EFIAPI GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *data_size,
                              VOID *data) {
  EFI_STATUS status;
  uint64_t ordinal;
  call_record call{.service = service::GetVariable,
                   .size = data_size != nullptr ? *data_size : 0,
                   .name = text_of(name),
                   .attributes_requested = attributes != nullptr};
  if (guid != nullptr) call.guid = *guid;
  // The call is logged before any argument check, so invalid calls show up in the record too; when
  // begin returns true its status is handed back as is.
  if (state::begin(std::move(call), &status, &ordinal, false)) return status;
  state &s = state::live();
  // These argument checks return without reaching state::finish.
  if (name == nullptr || guid == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
  const variable_record *v = s.variables.find(text_of(name), *guid);
  // A variable hidden after ExitBootServices reports EFI_NOT_FOUND, leaving data, size and
  // attributes untouched.
  if (v == nullptr || !s.variable_visible(*v)) return EFI_NOT_FOUND;
  const uint64_t size = v->data.size();
  // Size probe: with room for 4 bytes and a 5-byte record, data_size becomes 5, attributes are
  // filled and EFI_BUFFER_TOO_SMALL returns without touching data.
  if (*data_size < size) {
    *data_size = size;
    if (attributes != nullptr) *attributes = v->attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Null data is only refused once the record would fit, so a probe with null data and size 0
  // still works.
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(data, v->data.data(), size);
  *data_size = size;
  if (attributes != nullptr) *attributes = v->attributes;
  return state::finish(service::GetVariable, ordinal, EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN data_size,
                              const VOID *data) {
  EFI_STATUS status;
  uint64_t ordinal;
  call_record call{.service = service::SetVariable, .size = data_size, .attributes = attributes, .name = text_of(name)};
  if (guid != nullptr) call.guid = *guid;
  if (state::begin(std::move(call), &status, &ordinal, false)) return status;
  state &s = state::live();
  // An empty name is refused here, though GetVariable merely reports it as not found.
  if (name == nullptr || name[0] == 0 || guid == nullptr) return EFI_INVALID_PARAMETER;
  if (data_size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if ((attributes & VARIABLE_AUTHENTICATED_WRITES) != 0) return EFI_UNSUPPORTED;
  // Runtime access needs boot-service access as well: 0x4 alone is refused, while 0x7 passes.
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0)
    return EFI_INVALID_PARAMETER;
  // After ExitBootServices only writes carrying runtime access, or deletions with attributes 0,
  // get past this check.
  if (s.exit.exited && attributes != 0 && (attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) return EFI_INVALID_PARAMETER;
  const std::u16string key = text_of(name);
  variable_record *v = s.variables.find(key, *guid);
  // A variable the caller cannot see is not there for it.
  if (v != nullptr && !s.variable_visible(*v)) v = nullptr;
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // The append bit is stripped before anything is stored, so 0x3 | 0x40 is kept as 0x3.
  const uint32_t kept_attributes = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  const auto *bytes = static_cast<const uint8_t *>(data);
  // Appending with zero bytes succeeds with no change; an absent variable is created; an existing
  // one has the bytes appended with no attribute check, so {9} plus {9} becomes {9, 9}.
  if (append) {
    if (data_size == 0) return state::finish(service::SetVariable, ordinal, EFI_SUCCESS);
    if (v == nullptr) {
      s.variables.variables.push_back({key, *guid, kept_attributes, std::vector<uint8_t>(bytes, bytes + data_size)});
    } else {
      v->data.insert(v->data.end(), bytes, bytes + data_size);
    }
    return state::finish(service::SetVariable, ordinal, EFI_SUCCESS);
  }
  // Zero size or zero attributes deletes; deleting an absent or hidden variable gives
  // EFI_NOT_FOUND.
  if (data_size == 0 || kept_attributes == 0) {
    if (v == nullptr) return EFI_NOT_FOUND;
    s.variables.variables.erase(s.variables.variables.begin() + (v - s.variables.variables.data()));
    return state::finish(service::SetVariable, ordinal, EFI_SUCCESS);
  }
  // Rewriting with other attributes is refused, e.g. a variable made with 0x3 and then written
  // with 0x7.
  if (v != nullptr && v->attributes != kept_attributes) return EFI_INVALID_PARAMETER;
  s.variables.store(key, *guid, kept_attributes, std::vector<uint8_t>(bytes, bytes + data_size));
  return state::finish(service::SetVariable, ordinal, EFI_SUCCESS);
}

}  // namespace

void install_variable_services(EFI_RUNTIME_SERVICES &runtime) {
  runtime.GetVariable = GetVariable;
  runtime.SetVariable = SetVariable;
}

}  // namespace detail

// After ExitBootServices only runtime-access variables can be seen.
bool firmware::state::variable_visible(const detail::variable_record &v) const {
  // Before exit every record is visible; after it, only those with the runtime-access bit.
  return !exit.exited || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
}

// Both seeded variables carry boot-service and runtime access, so they stay visible after
// ExitBootServices.
void firmware::state::seed_variables() {
  constexpr uint32_t everywhere = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  variables.store(u"SecureBoot", EFI_GLOBAL_VARIABLE, everywhere, {0});
  variables.store(u"SetupMode", EFI_GLOBAL_VARIABLE, everywhere, {1});
}

// ---- Setup and inspection -----------------------------------------------------------------------

void firmware::set_variable(const std::u16string &name, const EFI_GUID &guid, uint32_t attributes,
                            const std::vector<uint8_t> &data) {
  // Goes straight to the store, skipping SetVariable's checks and the call log.
  s_->variables.store(name, guid, attributes, data);
}

// Ignores visibility, so a test can still inspect variables hidden after ExitBootServices.
std::optional<uint32_t> firmware::variable_attributes(const std::u16string &name, const EFI_GUID &guid) const {
  const detail::variable_record *v = s_->variables.find(name, guid);
  if (v == nullptr) return std::nullopt;
  return v->attributes;
}

std::optional<std::vector<uint8_t>> firmware::variable(const std::u16string &name, const EFI_GUID &guid) const {
  const detail::variable_record *v = s_->variables.find(name, guid);
  if (v == nullptr) return std::nullopt;
  return v->data;
}

}  // namespace fake
