// A fake EFI_MEMORY_ATTRIBUTE_PROTOCOL that keeps the access attributes of
// every 4 KiB page (all pages start with the same attributes) and applies the
// protocol's rules: a zero length, a base or length that is not a multiple of
// 4 KiB, or attributes outside RP, RO and XP (or none at all for Set and
// Clear) are EFI_INVALID_PARAMETER; Get over pages whose attributes differ is
// EFI_NO_MAPPING. Every call is recorded, and calls go through the firmware's
// fault injection under their UEFI names.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace fake {

// Attribute bits the protocol handles.
inline constexpr uint64_t MEMORY_RP = 0x2000;
inline constexpr uint64_t MEMORY_ACCESS_MASK = MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO;
inline constexpr EFI_STATUS NO_MAPPING = EFI_ERROR_BIT | 17;

struct memory_attribute_call {
  std::string service;
  uint64_t base;
  uint64_t length;
  uint64_t attributes;
  EFI_STATUS status;
};

struct memory_attribute_protocol {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol;  // first, so This leads back here
  // Attributes of every page that no successful Set or Clear has touched.
  uint64_t initial_attributes = 0;
  // Attributes of the pages that were changed, by page address.
  std::map<uint64_t, uint64_t> changed_pages;
  std::vector<memory_attribute_call> calls;

  // Publishes the protocol on a new handle of fw; every page starts with
  // initial (bits of MEMORY_ACCESS_MASK).
  memory_attribute_protocol(firmware &fw, uint64_t initial);

  // The attributes of the page holding address.
  uint64_t attributes_of(uint64_t address) const;
  // The attributes of [base, base + length) when all its pages agree.
  std::optional<uint64_t> uniform_attributes(uint64_t base, uint64_t length) const;
  // The calls that changed attributes successfully, in order.
  std::vector<memory_attribute_call> changes() const;
};

}  // namespace fake
