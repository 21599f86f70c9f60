// A fake EFI_MEMORY_ATTRIBUTE_PROTOCOL: reports fixed attributes for any range
// and records every change asked of it. Calls go through the firmware's fault
// injection under their UEFI names.
#pragma once

#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace fake {

struct memory_attribute_call {
  std::string service;
  uint64_t base;
  uint64_t length;
  uint64_t attributes;
};

struct memory_attribute_protocol {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol;  // first, so This leads back here
  uint64_t reported_attributes = 0;
  std::vector<memory_attribute_call> calls;

  // Publishes the protocol on a new handle of fw.
  memory_attribute_protocol(firmware &fw, uint64_t reported);
};

}  // namespace fake
