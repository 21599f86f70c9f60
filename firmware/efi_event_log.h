// Measured-boot event logs as the TCG2 and CC measurement protocols hand them
// out: the capability record, the log formats, the entries of a format-1 and
// a format-2 log, the header event that opens a format-2 log (its data begins
// "Spec ID Event03" and lists the digest sizes), and the final-events tables.
// All little-endian and packed where the firmware lays them out byte by byte.
#pragma once

#include "firmware/efi_protocols.h"

// {1e2ed096-30e2-4254-bd89-863bbef82325}
inline constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
// {dd4a4648-2de7-4665-964d-21d9ef5fb446}
inline constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};

inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
inline constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;
inline constexpr EFI_CC_EVENT_LOG_FORMAT EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

inline constexpr TCG_EVENTTYPE EV_NO_ACTION = 3;

// TPM 2.0 algorithm identifiers (TPM_ALG_ID) of the common banks.
using TPMI_ALG_HASH = UINT16;
inline constexpr TPMI_ALG_HASH TPM_ALG_SHA1 = 0x0004;
inline constexpr TPMI_ALG_HASH TPM_ALG_SHA256 = 0x000b;
inline constexpr TPMI_ALG_HASH TPM_ALG_SHA384 = 0x000c;
inline constexpr TPMI_ALG_HASH TPM_ALG_SHA512 = 0x000d;
inline constexpr TPMI_ALG_HASH TPM_ALG_SM3_256 = 0x0012;

struct EFI_TCG2_VERSION {
  UINT8 Major;
  UINT8 Minor;
};

// Naturally aligned, 36 bytes: the layout the firmware under QEMU fills.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
  UINT8 Size;
  EFI_TCG2_VERSION StructureVersion;
  EFI_TCG2_VERSION ProtocolVersion;
  UINT32 HashAlgorithmBitmap;
  UINT32 SupportedEventLogs;
  BOOLEAN TPMPresentFlag;
  UINT16 MaxCommandSize;
  UINT16 MaxResponseSize;
  UINT32 ManufacturerID;
  UINT32 NumberOfPCRBanks;
  UINT32 ActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion) == 1);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ProtocolVersion) == 3);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize) == 18);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxResponseSize) == 20);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID) == 24);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, NumberOfPCRBanks) == 28);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32);
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);

using EFI_TCG2_GET_EVENT_LOG = decltype(EFI_TCG2_PROTOCOL::GetEventLog);
using EFI_CC_GET_EVENT_LOG = decltype(EFI_CC_MEASUREMENT_PROTOCOL::GetEventLog);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 8);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, GetEventLog) == 8);

inline constexpr UINT32 TCG_SHA1_DIGEST_BYTES = 20;

#pragma pack(push, 1)
// An entry of a format-1 log, and the first entry (the header event) of a
// format-2 log. EventSize bytes of Event follow.
struct TCG_PCR_EVENT {
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
  UINT8 Digest[TCG_SHA1_DIGEST_BYTES];
  UINT32 EventSize;
  UINT8 Event[];
};

// One digest of a TCG_PCR_EVENT2: the algorithm, then as many bytes as the
// header event gives that algorithm.
struct TPMT_HA {
  TPMI_ALG_HASH hashAlg;
};

// The fixed head of every other entry of a format-2 log and of every event of
// a final-events table: count TPMT_HA digests follow, then a UINT32
// EventSize and EventSize bytes of event data.
struct TCG_PCR_EVENT2_HEAD {
  TCG_PCRINDEX PCRIndex;
  TCG_EVENTTYPE EventType;
  UINT32 count;  // TPML_DIGEST_VALUES.count
};

struct TCG_EfiSpecIdEventAlgorithmSize {
  UINT16 algorithmId;
  UINT16 digestSize;
};

// The event data of the header event ("Spec ID Event03"),
// followed by vendorInfoSize and vendorInfo behind the algorithm table.
struct TCG_EfiSpecIDEventStruct {
  UINT8 signature[16];
  UINT32 platformClass;
  UINT8 specVersionMinor;
  UINT8 specVersionMajor;
  UINT8 specErrata;
  UINT8 uintnSize;
  UINT32 numberOfAlgorithms;
  TCG_EfiSpecIdEventAlgorithmSize digestSizes[];
};

// Events logged after the first GetEventLog call; NumberOfEvents
// TCG_PCR_EVENT2 entries follow from byte 16.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
  UINT64 Version;
  UINT64 NumberOfEvents;
  UINT8 Event[];
};
using EFI_CC_FINAL_EVENTS_TABLE = EFI_TCG2_FINAL_EVENTS_TABLE;
#pragma pack(pop)

inline constexpr UINT8 TCG_EFI_SPEC_ID_EVENT_SIGNATURE_03[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                                                 'E', 'v', 'e', 'n', 't', '0', '3', 0};
inline constexpr UINT64 EFI_TCG2_FINAL_EVENTS_TABLE_VERSION = 1;

static_assert(offsetof(TCG_PCR_EVENT, EventType) == 4);
static_assert(offsetof(TCG_PCR_EVENT, Digest) == 8);
static_assert(offsetof(TCG_PCR_EVENT, EventSize) == 28);
static_assert(offsetof(TCG_PCR_EVENT, Event) == 32);
static_assert(sizeof(TCG_PCR_EVENT) == 32);
static_assert(sizeof(TPMT_HA) == 2);
static_assert(offsetof(TCG_PCR_EVENT2_HEAD, count) == 8);
static_assert(sizeof(TCG_PCR_EVENT2_HEAD) == 12);
static_assert(sizeof(TCG_EfiSpecIdEventAlgorithmSize) == 4);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, platformClass) == 16);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, uintnSize) == 23);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms) == 24);
static_assert(offsetof(TCG_EfiSpecIDEventStruct, digestSizes) == 28);
// In log terms: numberOfAlgorithms at byte 56, entry j at byte 60 + 4 j.
static_assert(sizeof(TCG_PCR_EVENT) + offsetof(TCG_EfiSpecIDEventStruct, numberOfAlgorithms) == 56);
static_assert(sizeof(TCG_PCR_EVENT) + offsetof(TCG_EfiSpecIDEventStruct, digestSizes) == 60);
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8);
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, Event) == 16);
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16);
