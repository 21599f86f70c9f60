// A fake EFI_RNG_PROTOCOL: hands out scripted bytes (then a counting pattern)
// and records every request. The raw algorithm can be switched off, as many
// firmwares offer only the default one. GetRNG goes through the firmware's
// fault injection under its UEFI name.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace fake {

enum class rng_algorithm { default_algorithm, raw, other };

struct rng_request {
  rng_algorithm algorithm;
  uint64_t length;
};

struct rng_protocol {
  EFI_RNG_PROTOCOL protocol;  // first, so This leads back here
  bool raw_supported = true;
  std::vector<uint8_t> script;  // bytes handed out first, in order
  uint64_t handed_out = 0;      // bytes handed out so far
  std::vector<rng_request> requests;  // every call that reached the algorithm check

  // Publishes the protocol on a new handle of fw.
  explicit rng_protocol(firmware &fw, bool raw = true);

  // The bytes the next request of length bytes will receive, without taking them.
  std::vector<uint8_t> peek(uint64_t length) const;
};

}  // namespace fake
