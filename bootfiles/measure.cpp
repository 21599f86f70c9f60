/*
 * Has the firmware hash a block of data into a PCR and log it as a tagged event, whose ID and
 * description come from a two-row catalogue picked by event kind. The TCG2 protocol is used when
 * present; otherwise the confidential-computing protocol is used, with the PCR mapped to its
 * register. With neither protocol nothing is measured. The event record is built in a pool block
 * that is freed once the firmware has been called.
 */
#include "bootfiles/measure.h"

#include "console/log.h"
#include "lib/pool.h"
#include "lib/string.h"

// sizeof of a literal counts its NUL, so a 12-character description gives 13.
constinit const measured_event_entry measured_event_catalog[2] = {
    {.pcr_number = 9,
     .tag_id = 0x8F3B22EC,
     .description_length = sizeof("Karvo initrd"),
     .description = "Karvo initrd"},
    {.pcr_number = 9,
     .tag_id = 0x8F3B22ED,
     .description_length = sizeof("LOADED_IMAGE::LoadOptions"),
     .description = "LOADED_IMAGE::LoadOptions"},
};
static_assert(sizeof(measured_event_entry) == 64);

namespace {
constexpr uint32_t TAGGED_EVENT_HEADER_SIZE = sizeof(EFI_TCG2_EVENT_HEADER);

// A protocol counts as present when LocateProtocol leaves a non-null pointer,
// whatever its status.
void *locate_protocol(const EFI_GUID &guid) {
  void *interface = nullptr;
  (void)firmware_system_table->BootServices->LocateProtocol(&guid, nullptr, &interface);
  return interface;
}

EFI_STATUS warn_measurement_failed(measured_event_kind kind, EFI_STATUS status) {
  log_printf(LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", static_cast<int>(kind), status);
  return status;
}
}  // namespace

EFI_STATUS efi_measure_into_pcr(EFI_PHYSICAL_ADDRESS data, uint64_t size, measured_event_kind kind) {
  if (kind != MEASURED_EVENT_INITRD && kind != MEASURED_EVENT_LOAD_OPTIONS) return EFI_INVALID_PARAMETER;
  const measured_event_entry &entry = measured_event_catalog[kind];
  // The event's Size covers the 26-byte packed record and the description behind it, e.g. 26 + 13
  // = 39 bytes.
  const uint32_t record_length = static_cast<uint32_t>(sizeof(measured_event_record)) + entry.description_length;

  // TCG2 takes the PCR number as it is; only the CC path replaces it with the mapped register.
  uint32_t register_index = entry.pcr_number;
  auto *tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(locate_protocol(EFI_TCG2_PROTOCOL_GUID));
  EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
  if (tcg2 == nullptr) {
    cc = static_cast<EFI_CC_MEASUREMENT_PROTOCOL *>(locate_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID));
    // Having no measurement protocol gives EFI_UNSUPPORTED without a warning.
    if (cc == nullptr) return EFI_UNSUPPORTED;
    const EFI_STATUS status = cc->MapPcrToMrIndex(cc, entry.pcr_number, &register_index);
    if (status != EFI_SUCCESS) return warn_measurement_failed(kind, status);
  }

  void *block = nullptr;
  EFI_STATUS status = efi_allocate_pool(EfiLoaderData, record_length, &block);
  if (status != EFI_SUCCESS) return warn_measurement_failed(kind, status);

  auto *record = static_cast<measured_event_record *>(block);
  record->Size = record_length;
  record->Header.HeaderSize = TAGGED_EVENT_HEADER_SIZE;
  record->Header.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION;
  record->Header.PCRIndex = register_index;
  record->Header.EventType = EV_EVENT_TAG;
  record->taggedEventID = entry.tag_id;
  record->taggedEventDataSize = entry.description_length;
  mem_copy(static_cast<UINT8 *>(block) + sizeof(measured_event_record), entry.description, entry.description_length);

  if (tcg2 != nullptr) {
    status = tcg2->HashLogExtendEvent(tcg2, 0, data, size, static_cast<EFI_TCG2_EVENT *>(block));
  } else {
    status = cc->HashLogExtendEvent(cc, 0, data, size, static_cast<EFI_CC_EVENT *>(block));
  }
  (void)firmware_system_table->BootServices->FreePool(block);
  // A warning is no confirmation that the event was extended and logged.
  if (status != EFI_SUCCESS) return warn_measurement_failed(kind, status);
  return EFI_SUCCESS;
}
