// Builds measured-boot event logs for the fake's GetEventLog: format-1
// entries, the header event, format-2 entries with digests of
// several algorithms, whole logs and final-events tables. Every field can be
// given a value the rules forbid, so tests can build hostile logs.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "firmware/efi_event_log.h"

namespace fake {

using bytes = std::vector<uint8_t>;

struct algorithm_size {
  uint16_t id;
  uint16_t digest_size;
};

// The banks of the TPM under QEMU: SHA-1, SHA-256, SHA-384, SHA-512.
inline const std::vector<algorithm_size> QEMU_TPM_ALGORITHMS = {
    {TPM_ALG_SHA1, 20}, {TPM_ALG_SHA256, 32}, {TPM_ALG_SHA384, 48}, {TPM_ALG_SHA512, 64}};

inline void put_u16(bytes &out, uint16_t value) {
  out.push_back(uint8_t(value));
  out.push_back(uint8_t(value >> 8));
}
inline void put_u32(bytes &out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}
inline void put_u64(bytes &out, uint64_t value) {
  put_u32(out, uint32_t(value));
  put_u32(out, uint32_t(value >> 32));
}
inline void append(bytes &out, const bytes &more) { out.insert(out.end(), more.begin(), more.end()); }
inline bytes text_bytes(const std::string &text) { return bytes(text.begin(), text.end()); }

// A format-1 entry (TCG_PCR_EVENT) with a recognisable SHA-1 digest.
inline bytes pcr_event(uint32_t pcr, uint32_t type, const bytes &data) {
  bytes out;
  put_u32(out, pcr);
  put_u32(out, type);
  for (uint8_t i = 0; i < TCG_SHA1_DIGEST_BYTES; ++i) out.push_back(uint8_t(0xd0 + i));
  put_u32(out, uint32_t(data.size()));
  append(out, data);
  return out;
}

// The header event for the given algorithms. number_of_algorithms
// overrides the count written (the table still holds every entry given);
// event_size overrides its EventSize.
inline bytes spec_id_event(const std::vector<algorithm_size> &algorithms,
                           std::optional<uint32_t> number_of_algorithms = std::nullopt,
                           std::optional<uint32_t> event_size = std::nullopt) {
  bytes data(std::begin(TCG_EFI_SPEC_ID_EVENT_SIGNATURE_03), std::end(TCG_EFI_SPEC_ID_EVENT_SIGNATURE_03));
  put_u32(data, 0);             // platformClass
  data.insert(data.end(), {0, 2, 0, 2});  // specVersionMinor, Major, specErrata, uintnSize
  put_u32(data, number_of_algorithms.value_or(uint32_t(algorithms.size())));
  for (const auto &a : algorithms) {
    put_u16(data, a.id);
    put_u16(data, a.digest_size);
  }
  data.push_back(0);  // vendorInfoSize
  bytes out;
  put_u32(out, 0);
  put_u32(out, EV_NO_ACTION);
  out.insert(out.end(), TCG_SHA1_DIGEST_BYTES, 0);
  put_u32(out, event_size.value_or(uint32_t(data.size())));
  append(out, data);
  return out;
}

// One digest of a format-2 entry: the algorithm and its digest's length.
struct digest {
  uint16_t algorithm;
  uint16_t length;
};

inline std::vector<digest> digests_of(const std::vector<algorithm_size> &algorithms) {
  std::vector<digest> out;
  for (const auto &a : algorithms) out.push_back({a.id, a.digest_size});
  return out;
}

// A format-2 entry (TCG_PCR_EVENT2); count overrides the digest count written.
inline bytes pcr_event2(uint32_t pcr, uint32_t type, const std::vector<digest> &digests, const bytes &data,
                        std::optional<uint32_t> count = std::nullopt,
                        std::optional<uint32_t> event_size = std::nullopt) {
  bytes out;
  put_u32(out, pcr);
  put_u32(out, type);
  put_u32(out, count.value_or(uint32_t(digests.size())));
  for (const auto &d : digests) {
    put_u16(out, d.algorithm);
    for (uint16_t i = 0; i < d.length; ++i) out.push_back(uint8_t(d.algorithm + i));
  }
  put_u32(out, event_size.value_or(uint32_t(data.size())));
  append(out, data);
  return out;
}

// A format-2 entry of exactly total bytes with the given digests (data fills
// the rest).
inline bytes pcr_event2_of_size(uint32_t pcr, const std::vector<digest> &digests, size_t total) {
  size_t head = 12 + 4;
  for (const auto &d : digests) head += 2 + d.length;
  return pcr_event2(pcr, 13, digests, bytes(total - head, 0x5a));
}

// A whole log: the entries back to back, with the offset of the last one.
struct built_log {
  bytes data;
  std::optional<size_t> last_entry;
};

inline built_log log_of(const std::vector<bytes> &entries) {
  built_log log;
  for (const auto &entry : entries) {
    log.last_entry = log.data.size();
    append(log.data, entry);
  }
  return log;
}

// A final-events table holding events, with NumberOfEvents count (default:
// their number) and zero_tail zero bytes behind them, as the firmware's
// fixed-size area has.
inline bytes final_events_table(const std::vector<bytes> &events, std::optional<uint64_t> count = std::nullopt,
                                size_t zero_tail = 0) {
  bytes out;
  put_u64(out, EFI_TCG2_FINAL_EVENTS_TABLE_VERSION);
  put_u64(out, count.value_or(events.size()));
  for (const auto &event : events) append(out, event);
  out.insert(out.end(), zero_tail, 0);
  return out;
}

}  // namespace fake
