// Measurement of the data the image hands to the kernel (the load options and
// the initial ramdisk) into PCR 9 as tagged events, through the firmware's
// EFI_TCG2_PROTOCOL or EFI_CC_MEASUREMENT_PROTOCOL.
#pragma once

#include <stdint.h>

#include "firmware/efi_protocols.h"

enum measured_event_kind : uint32_t {
  MEASURED_EVENT_INITRD = 0,
  MEASURED_EVENT_LOAD_OPTIONS = 1,
};

inline constexpr uint32_t MEASURED_EVENT_DESCRIPTION_BYTES = 52;

// One row of the catalogue: what the event for one kind of data says.
struct measured_event_entry {
  uint32_t pcr_number;
  uint32_t tag_id;              // taggedEventID
  uint32_t description_length;  // bytes of description in the event, its NUL included
  char description[MEASURED_EVENT_DESCRIPTION_BYTES];
};

// Indexed by measured_event_kind.
extern constinit const measured_event_entry measured_event_catalog[2];

// The record HashLogExtendEvent receives: an EFI_TCG2_EVENT (or, with the CC
// protocol, an EFI_CC_EVENT with MrIndex in place of PCRIndex) whose event is
// a TCG_PCClientTaggedEvent. description_length bytes of taggedEventData
// follow these 26 bytes; the firmware reads it byte for byte.
#pragma pack(push, 1)
struct measured_event_record {
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
  UINT32 taggedEventID;
  UINT32 taggedEventDataSize;
};
#pragma pack(pop)
static_assert(sizeof(measured_event_record) == 26);
static_assert(offsetof(measured_event_record, Header) == 4);
static_assert(offsetof(measured_event_record, Header) + offsetof(EFI_TCG2_EVENT_HEADER, HeaderVersion) == 8);
static_assert(offsetof(measured_event_record, Header) + offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex) == 10);
static_assert(offsetof(measured_event_record, Header) + offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 14);
static_assert(offsetof(measured_event_record, taggedEventID) == 18);
static_assert(offsetof(measured_event_record, taggedEventDataSize) == 22);
static_assert(offsetof(measured_event_record, taggedEventID) == offsetof(EFI_TCG2_EVENT, Event));
static_assert(offsetof(EFI_CC_EVENT_HEADER, MrIndex) == offsetof(EFI_TCG2_EVENT_HEADER, PCRIndex));

// Has the firmware hash size bytes at data, extend the digest into the kind's
// PCR (or the register a CC firmware maps it to) and log a tagged event.
// EFI_SUCCESS when the firmware accepted it; EFI_UNSUPPORTED, silently, when
// neither protocol exists; otherwise the failing service's status after a
// warning. Nothing stays allocated.
[[nodiscard]] EFI_STATUS efi_measure_into_pcr(EFI_PHYSICAL_ADDRESS data, uint64_t size, measured_event_kind kind);
