// Fake measurement protocols: EFI_TCG2_PROTOCOL and EFI_CC_MEASUREMENT_PROTOCOL.
// HashLogExtendEvent records the event record byte for byte and the data
// range it names (nothing is hashed); MapPcrToMrIndex answers from a table.
// Every call goes through the firmware's fault injection under its UEFI name
// ("HashLogExtendEvent", "MapPcrToMrIndex"), shared by both protocols.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace fake {

// One accepted HashLogExtendEvent call.
struct measurement {
  uint64_t flags;
  uint64_t data_address;
  uint64_t data_length;
  std::vector<uint8_t> event;  // the whole record, Size bytes as the caller gave it
};

struct tcg2_protocol {
  EFI_TCG2_PROTOCOL protocol;  // first, so This leads back here
  std::vector<measurement> measurements;

  // Publishes the protocol on a new handle of fw.
  explicit tcg2_protocol(firmware &fw);
};

struct cc_measurement_protocol {
  EFI_CC_MEASUREMENT_PROTOCOL protocol;  // first, so This leads back here
  // PCR -> measurement register; a PCR missing here gives EFI_INVALID_PARAMETER.
  // Default: a TDX guest's mapping (PCR 0, 1, 7 -> 1; 2-6 -> 2; 8-15 -> 3).
  std::map<uint32_t, uint32_t> mr_index_of_pcr;
  std::vector<uint32_t> mapped_pcrs;  // every MapPcrToMrIndex request, in order
  std::vector<measurement> measurements;

  explicit cc_measurement_protocol(firmware &fw);
};

}  // namespace fake
