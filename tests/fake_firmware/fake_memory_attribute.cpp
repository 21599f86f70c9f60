/*
 * Fake memory-attribute protocol that keeps attributes per page. Pages never changed report
 * initial_attributes; changed ones live in changed_pages, keyed by page address. Each entry point
 * follows the same order: enter runs fault injection and appends a log entry, the range and
 * attribute checks run, the pages are read or updated, and finish writes the final status into
 * that entry and calls leave_call. changes() reads the same log and keeps the Set and Clear calls
 * that succeeded.
 */
#include "tests/fake_firmware/fake_memory_attribute.h"

namespace fake {
namespace {

// Valid only because protocol is the first member of memory_attribute_protocol.
memory_attribute_protocol &self(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This) {
  return *reinterpret_cast<memory_attribute_protocol *>(This);
}

bool page_aligned(uint64_t value) { return value % EFI_PAGE_SIZE == 0; }

// The checks the protocol makes before it looks at any page.
EFI_STATUS check_range(uint64_t base, uint64_t length) {
  if (length == 0 || !page_aligned(base) || !page_aligned(length)) return EFI_INVALID_PARAMETER;
  // Catches wraparound: base 0xFFFFFFFFFFFFF000 with length 0x2000 sums to 0x1000, which is below
  // base.
  if (base + length < base) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS check_change(uint64_t base, uint64_t length, uint64_t attributes) {
  // The attributes are checked before the range, so bad bits win over a bad range.
  if (attributes == 0 || (attributes & ~MEMORY_ACCESS_MASK) != 0) return EFI_INVALID_PARAMETER;
  return check_range(base, length);
}

// Records the call and runs the firmware's fault injection; true when the
// call must end with *status.
bool enter(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, const char *service, uint64_t base, uint64_t length,
           uint64_t attributes, EFI_STATUS *status) {
  *status = EFI_SUCCESS;
  // The log entry is pushed even when fault injection ends the call, with the injected status;
  // otherwise finish overwrites its status later.
  const bool failed = firmware::current().enter_call(service, status);
  self(This).calls.push_back({service, base, length, attributes, *status});
  return failed;
}

EFI_STATUS finish(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, const char *service, EFI_STATUS status) {
  // Relies on enter having pushed the last entry for this very call.
  self(This).calls.back().status = status;
  firmware::current().leave_call(service, status);
  return status;
}

EFI_STATUS EFIAPI get_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 *attributes) {
  EFI_STATUS status;
  if (enter(This, service::GetMemoryAttributes, base, length, 0, &status)) return status;
  status = attributes == nullptr ? EFI_INVALID_PARAMETER : check_range(base, length);
  if (status == EFI_SUCCESS) {
    // Mixed attributes across the range fail with NO_MAPPING and leave *attributes untouched.
    const std::optional<uint64_t> uniform = self(This).uniform_attributes(base, length);
    if (uniform) {
      *attributes = *uniform;
    } else {
      status = NO_MAPPING;
    }
  }
  return finish(This, service::GetMemoryAttributes, status);
}

EFI_STATUS change(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, const char *service, uint64_t base, uint64_t length,
                  uint64_t attributes, bool set) {
  EFI_STATUS status;
  if (enter(This, service, base, length, attributes, &status)) return status;
  status = check_change(base, length, attributes);
  if (status == EFI_SUCCESS) {
    memory_attribute_protocol &p = self(This);
    // Every page in the range is written into changed_pages, even when the value does not change.
    // After that the page no longer follows initial_attributes.
    for (uint64_t page = base; page < base + length; page += EFI_PAGE_SIZE) {
      const uint64_t now = p.attributes_of(page);
      // Set ORs and clear masks. For example, a page at 0x4000 set with 0x20000 becomes 0x24000,
      // and clearing 0x4000 then leaves 0x20000.
      p.changed_pages[page] = set ? (now | attributes) : (now & ~attributes);
    }
  }
  return finish(This, service, status);
}

EFI_STATUS EFIAPI set_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                 UINT64 attributes) {
  return change(This, service::SetMemoryAttributes, base, length, attributes, true);
}

EFI_STATUS EFIAPI clear_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                   UINT64 attributes) {
  return change(This, service::ClearMemoryAttributes, base, length, attributes, false);
}

}  // namespace

memory_attribute_protocol::memory_attribute_protocol(firmware &fw, uint64_t initial)
    : protocol{get_attributes, set_attributes, clear_attributes}, initial_attributes(initial) {
  // The handle is not kept; the protocol is reachable only through the firmware's lookups.
  fw.add_protocol(fw.add_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &protocol);
}

uint64_t memory_attribute_protocol::attributes_of(uint64_t address) const {
  // Rounds the address down to its page, so any address inside a page reads that page's
  // attributes.
  auto it = changed_pages.find(address - address % EFI_PAGE_SIZE);
  return it == changed_pages.end() ? initial_attributes : it->second;
}

std::optional<uint64_t> memory_attribute_protocol::uniform_attributes(uint64_t base, uint64_t length) const {
  const uint64_t first = attributes_of(base);
  // Starts from base's own page. With length 0 and an aligned base the loop does not run, and the
  // first page's attributes are returned.
  for (uint64_t page = base - base % EFI_PAGE_SIZE; page < base + length; page += EFI_PAGE_SIZE) {
    if (attributes_of(page) != first) return std::nullopt;
  }
  return first;
}

std::vector<memory_attribute_call> memory_attribute_protocol::changes() const {
  std::vector<memory_attribute_call> result;
  for (const auto &call : calls) {
    // Only Set and Clear calls that ended in EFI_SUCCESS are kept, in call order; checks that
    // failed and injected failures are left out.
    if (call.service != service::GetMemoryAttributes && call.status == EFI_SUCCESS) result.push_back(call);
  }
  return result;
}

}  // namespace fake
