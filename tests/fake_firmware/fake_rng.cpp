/*
 * Implements a fake RNG protocol, embedding EFI_RNG_PROTOCOL at the start of rng_protocol so This
 * leads back to its state. GetInfo lists the raw algorithm only while raw_supported is set. GetRNG
 * classifies the requested algorithm, records the request, refuses unsupported algorithms and bad
 * buffers, and otherwise fills the buffer from the script and then a pattern, advancing
 * handed_out. peek walks the same sequence without advancing, so a test can predict the next
 * output. Both services pass through the firmware's enter_call.
 */
#include "tests/fake_firmware/fake_rng.h"

namespace fake {
namespace {

rng_protocol &self(EFI_RNG_PROTOCOL *This) { return *reinterpret_cast<rng_protocol *>(This); }

uint8_t byte_at(const rng_protocol &rng, uint64_t index) {
  if (index < rng.script.size()) return rng.script[index];
  // The pattern depends on the absolute index, not on the position past the script. With a 3-byte
  // script, index 3 gives 0x5a ^ 3 = 0x59; index 0x105 gives the low byte of 0x15f, which is 0x5f.
  return static_cast<uint8_t>(0x5a ^ index);
}

EFI_STATUS EFIAPI get_info(EFI_RNG_PROTOCOL *This, UINTN *list_size, EFI_GUID *list) {
  EFI_STATUS status = EFI_SUCCESS;
  if (firmware::current().enter_call(service::GetInfo, &status)) return status;
  const uint64_t count = self(This).raw_supported ? 1 : 0;
  // With raw switched off, count is 0, so any size succeeds with list_size set to 0 and list
  // untouched.
  if (*list_size < count * sizeof(EFI_GUID)) {
    *list_size = count * sizeof(EFI_GUID);
    return EFI_BUFFER_TOO_SMALL;
  }
  *list_size = count * sizeof(EFI_GUID);
  if (count != 0) list[0] = EFI_RNG_ALGORITHM_RAW;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL *This, const EFI_GUID *algorithm, UINTN length, UINT8 *value) {
  EFI_STATUS status = EFI_SUCCESS;
  if (firmware::current().enter_call(service::GetRNG, &status)) return status;
  rng_protocol &rng = self(This);
  rng_algorithm kind = rng_algorithm::default_algorithm;
  // A null GUID means the default algorithm; any GUID other than raw is classed as other and
  // refused.
  if (algorithm != nullptr) kind = efi_guid_equal(*algorithm, EFI_RNG_ALGORITHM_RAW) ? rng_algorithm::raw : rng_algorithm::other;
  // The request is recorded before any refusal, so refused calls appear in requests too.
  rng.requests.push_back({kind, length});
  if (kind == rng_algorithm::other || (kind == rng_algorithm::raw && !rng.raw_supported)) return EFI_UNSUPPORTED;
  // An unsupported algorithm is reported ahead of a null or empty buffer. No failed call advances
  // handed_out.
  if (value == nullptr || length == 0) return EFI_INVALID_PARAMETER;
  for (uint64_t i = 0; i < length; ++i) value[i] = byte_at(rng, rng.handed_out + i);
  rng.handed_out += length;
  return EFI_SUCCESS;
}

}  // namespace

// Aggregate order fills GetInfo, then GetRNG.
rng_protocol::rng_protocol(firmware &fw, bool raw) : protocol{get_info, get_rng}, raw_supported(raw) {
  fw.add_protocol(fw.add_handle(), EFI_RNG_PROTOCOL_GUID, &protocol);
}

std::vector<uint8_t> rng_protocol::peek(uint64_t length) const {
  std::vector<uint8_t> bytes(length);
  for (uint64_t i = 0; i < length; ++i) bytes[i] = byte_at(*this, handed_out + i);
  return bytes;
}

}  // namespace fake
