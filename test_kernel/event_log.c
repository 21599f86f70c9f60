// The kernel's copy of the measured-boot event log: the record under the
// boot image's event-log GUID ({u32 log_length, u32 overlap_bytes, u8
// log_format, log bytes}), parsed entry by entry, and the TCG2 final-events
// table ({u64 Version, u64 NumberOfEvents, events}). Every read is bounded by
// the record's length or checked against the memory map first.
#include "test_kernel/event_log.h"

// Finds the boot image's event-log record and the TCG2 final-events table through the
// configuration table, checks each against the memory map, and reports their layout as key=value
// lines. report_event_log reads the record head, then passes the log bytes to report_format2,
// which uses the Spec ID header's digest table to size every later entry through event2_size, or
// to report_format1, which uses fixed 32-byte headers. report_final_events reuses that digest
// table to size the final events. A format-1 log, or a log without a Spec ID, leaves the count at
// 0, so no final event is walked.
#define RECORD_HEAD_BYTES 9u
#define PCR_EVENT_BYTES 32u  // TCG_PCR_EVENT without its data
// PCR index, event type and digest count, each a 32-bit field; the count sits at byte 8.
#define EVENT2_HEAD_BYTES 12u
#define SPEC_ID_TABLE 28u    // digestSizes within the header event's data
#define EV_NO_ACTION 3u
#define MAX_ALGORITHMS 8u
// Caps the walk so a huge NumberOfEvents cannot keep it running.
#define MAX_FINAL_EVENTS 4096u
// At most this many data bytes of one event are printed.
#define LAST_DATA_SHOWN 64u

static const uint8_t EVENT_LOG_GUID[16] =
    EFI_GUID_BYTES(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);
static const uint8_t TCG2_FINAL_EVENTS_GUID[16] =
    EFI_GUID_BYTES(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);
static const char SPEC_ID_SIGNATURE[16] = "Spec ID Event03";

// Algorithm ids and digest sizes in Spec ID order, with slot j of id pairing with slot j of size.
// A count of 0 means no table was read, and that stops report_final_events from walking.
struct digest_table {
  uint32_t count;
  uint16_t id[MAX_ALGORITHMS];
  uint16_t size[MAX_ALGORITHMS];
};

static uint16_t load_le16(const uint8_t *p) { return (uint16_t)(p[0] | (uint32_t)p[1] << 8); }

// The header event at the start of a format-2 log of length bytes.
static bool read_spec_id(const uint8_t *log, uint64_t length, struct digest_table *table, uint64_t *size) {
  // The header event is a TCG_PCR_EVENT with PCR 0, type EV_NO_ACTION and an all-zero 20-byte
  // digest in bytes 8..27. Its data size is at byte 28.
  if (length < PCR_EVENT_BYTES || load_le32(log) != 0 || load_le32(log + 4) != EV_NO_ACTION) return false;
  for (uint32_t i = 0; i < 20; ++i) {
    if (log[8 + i] != 0) return false;
  }
  uint64_t event_size = load_le32(log + 28);
  // The data must reach the count field (28 + 4 bytes) and fit in the rest of the log. length - 32
  // cannot wrap, because length >= 32 was checked above.
  if (event_size < SPEC_ID_TABLE + 4 || event_size > length - PCR_EVENT_BYTES) return false;
  const uint8_t *data = log + PCR_EVENT_BYTES;
  if (memcmp(data, SPEC_ID_SIGNATURE, 16) != 0) return false;
  uint32_t count = load_le32(data + 24);
  // The count is bounded by MAX_ALGORITHMS so the fixed arrays cannot overflow. Each 4-byte (id,
  // size) entry must also fit in the data; for example, 2 algorithms need 28 + 8 = 36 bytes.
  if (count == 0 || count > MAX_ALGORITHMS || SPEC_ID_TABLE + 4ull * count > event_size) return false;
  table->count = count;
  for (uint32_t j = 0; j < count; ++j) {
    table->id[j] = load_le16(data + SPEC_ID_TABLE + 4 * j);
    table->size[j] = load_le16(data + SPEC_ID_TABLE + 4 * j + 2);
  }
  *size = PCR_EVENT_BYTES + event_size;
  return true;
}

// Size of the TCG_PCR_EVENT2 at event within room bytes, or 0. *data and
// *data_bytes give its event data.
static uint64_t event2_size(const uint8_t *event, uint64_t room, const struct digest_table *table,
                            const uint8_t **data, uint32_t *data_bytes) {
  // The event's digest count at byte 8 must equal the Spec ID count, because sizing relies on one
  // digest per table entry.
  if (room < EVENT2_HEAD_BYTES || load_le32(event + 8) != table->count) return 0;
  uint64_t offset = EVENT2_HEAD_BYTES;
  for (uint32_t i = 0; i < table->count; ++i) {
    // Each digest is a 2-byte algorithm id followed by as many bytes as the Spec ID gave that id.
    // offset never exceeds room here, so room - offset cannot wrap.
    if (room - offset < 2) return 0;
    uint16_t algorithm = load_le16(event + offset);
    uint32_t j = 0;
    while (j < table->count && table->id[j] != algorithm) ++j;
    // An id missing from the table has no known size, so the event cannot be sized.
    if (j == table->count) return 0;
    offset += 2u + table->size[j];
    if (offset > room) return 0;
  }
  // After the digests come a 4-byte data size and then the data itself.
  if (room - offset < 4) return 0;
  uint32_t size = load_le32(event + offset);
  offset += 4;
  // Compared against the remaining room rather than as offset + size, so a huge size cannot wrap.
  if (size > room - offset) return 0;
  *data = event + offset;
  *data_bytes = size;
  // For example, one 32-byte digest and 10 data bytes give 12 + (2 + 32) + 4 + 10 = 60.
  return offset + size;
}

static void report_last_event(uint32_t pcr, uint32_t type, const uint8_t *data, uint32_t data_bytes) {
  report("event-log-last-pcr=%u", pcr);
  report("event-log-last-type=0x%x", type);
  report("event-log-last-data-bytes=%u", data_bytes);
  report_begin();
  report_format("event-log-last-data=");
  report_hex_bytes(data, data_bytes < LAST_DATA_SHOWN ? data_bytes : LAST_DATA_SHOWN);
  report_end();
}

// How many entries sized, and whether the last one ends at the length.
static void report_sizing(uint32_t events, uint64_t offset, uint64_t length) {
  report("event-log-events=%u", events);
  // Equality means the sized entries tile the log exactly. Otherwise offset is where the first
  // entry that could not be sized begins.
  if (offset == length) {
    report("event-log-sizing=ok");
  } else {
    report("event-log-sizing=bad-at-%lu", offset);
  }
}

static void report_format2(const uint8_t *log, uint64_t length, struct digest_table *table) {
  uint64_t offset;
  if (!read_spec_id(log, length, table, &offset)) {
    report("event-log-spec-id=missing");
    // A count of 0 tells report_final_events there is no table to size events with.
    table->count = 0;
    return;
  }
  report("event-log-spec-id=first");
  report_begin();
  report_format("event-log-algorithms=");
  for (uint32_t j = 0; j < table->count; ++j) {
    report_format("%s0x%x:%u", j == 0 ? "" : ",", table->id[j], table->size[j]);
  }
  report_end();
  // The Spec ID event counts as the first entry and stays the reported last one if no
  // TCG_PCR_EVENT2 follows it.
  uint32_t events = 1;
  const uint8_t *last = log;
  const uint8_t *data = log + PCR_EVENT_BYTES;
  uint32_t data_bytes = load_le32(log + 28);
  // offset starts just past the Spec ID event. The loop stops at the first entry event2_size
  // rejects, leaving offset at that entry for report_sizing.
  while (offset < length) {
    const uint8_t *event_data;
    uint32_t event_data_bytes;
    uint64_t size = event2_size(log + offset, length - offset, table, &event_data, &event_data_bytes);
    if (size == 0) break;
    last = log + offset;
    data = event_data;
    data_bytes = event_data_bytes;
    offset += size;
    ++events;
  }
  report_sizing(events, offset, length);
  // last always points at a fully sized entry, so its PCR and type words lie inside the log.
  report_last_event(load_le32(last), load_le32(last + 4), data, data_bytes);
}

static void report_format1(const uint8_t *log, uint64_t length) {
  uint64_t offset = 0;
  uint32_t events = 0;
  uint64_t last = 0;
  // offset never exceeds length, so the subtraction cannot wrap. Each entry is the 32-byte header
  // plus the data size stored at byte 28.
  while (length - offset >= PCR_EVENT_BYTES) {
    // The sum is done in 64 bits, so a data size near 4 GiB cannot wrap.
    uint64_t size = PCR_EVENT_BYTES + (uint64_t)load_le32(log + offset + 28);
    if (size > length - offset) break;
    last = offset;
    offset += size;
    ++events;
  }
  report_sizing(events, offset, length);
  // A log shorter than one header has no last event to show.
  if (events != 0) {
    const uint8_t *entry = log + last;
    report_last_event(load_le32(entry), load_le32(entry + 4), entry + PCR_EVENT_BYTES, load_le32(entry + 28));
  }
}

// The final-events table: its count, the bytes its events take, and whether
// the copy's overlap is the size of its first events, which lie at the end
// of the copy too.
static void report_final_events(const struct memory_map_view *map, uint64_t address,
                                const struct digest_table *table, const uint8_t *log, uint64_t length,
                                uint32_t overlap) {
  if (address == 0) {
    report("final-events=absent");
    return;
  }
  // Only the 16-byte header (Version, NumberOfEvents) is checked here; the events are checked one
  // by one below.
  if (!memory_map_readable(map, address, 16)) {
    report("final-events=unreadable");
    return;
  }
  const uint8_t *head = (const uint8_t *)(uintptr_t)address;
  uint64_t count = load_le64(head + 8);
  report("final-events=present");
  report("final-events-count=%lu", count);
  uint64_t offset = 16;
  uint64_t walked = 0;
  // With no overlap, the empty prefix counts as matching.
  bool prefix = overlap == 0;
  while (walked < count && walked < MAX_FINAL_EVENTS && table->count != 0) {
    // The table has no size of its own: each event is read only where the
    // memory map shows RAM.
    uint64_t room = 0;
    while (room < 0x10000 && memory_map_readable(map, address + offset, room + 0x100)) room += 0x100;
    const uint8_t *data;
    uint32_t data_bytes;
    uint64_t size = event2_size(head + offset, room, table, &data, &data_bytes);
    if (size == 0) break;
    const uint8_t *event = head + offset;
    report_begin();
    report_format("final-event=%lu pcr=%u type=0x%x bytes=%lu data=", walked, load_le32(event),
                  load_le32(event + 4), size);
    report_hex_bytes(data, data_bytes < LAST_DATA_SHOWN ? data_bytes : LAST_DATA_SHOWN);
    report_end();
    offset += size;
    ++walked;
    // True once the sizes of the first walked events sum exactly to overlap; for example, overlap
    // 120 matches after two 60-byte events.
    if (offset - 16 == overlap) prefix = true;
  }
  report("final-events-sized=%lu", walked);
  report("final-events-bytes=%lu", offset - 16);
  report("final-events-overlap-is-prefix=%s", prefix ? "yes" : "no");
  // overlap <= offset - 16 keeps memcmp inside events already checked readable, and overlap <=
  // length keeps the log pointer inside the log. The first overlap table bytes are compared with
  // the last overlap log bytes.
  bool tail = overlap <= length && overlap <= offset - 16 &&
              memcmp(head + 16, log + length - overlap, overlap) == 0;
  report("final-events-overlap-matches-log-tail=%s", tail ? "yes" : "no");
}

void report_event_log(const struct memory_map_view *map, uint64_t system_table) {
  uint64_t record = efi_find_configuration_table(map, system_table, EVENT_LOG_GUID);
  uint64_t final_events = efi_find_configuration_table(map, system_table, TCG2_FINAL_EVENTS_GUID);
  // Without a record, the final-events table is only named present or absent, not walked.
  if (record == 0) {
    report("event-log=absent");
    report("final-events=%s", final_events == 0 ? "absent" : "present");
    return;
  }
  // The first check covers only the 9-byte head, so that length can be read before the whole
  // record is checked.
  if (!memory_map_readable(map, record, RECORD_HEAD_BYTES)) {
    report("event-log=unreadable");
    return;
  }
  const uint8_t *p = (const uint8_t *)(uintptr_t)record;
  uint32_t length = load_le32(p);
  uint32_t overlap = load_le32(p + 4);
  uint8_t format = p[8];
  // The extra 3 bytes cover the three bytes after the log read for the tail-zero line. The sum is
  // 64-bit, so a large length cannot wrap.
  if (!memory_map_readable(map, record, RECORD_HEAD_BYTES + (uint64_t)length + 3)) {
    report("event-log=unreadable");
    return;
  }
  report("event-log=present");
  report("event-log-format=%u", format);
  report("event-log-length=%u", length);
  report("event-log-overlap-bytes=%u", overlap);
  const uint8_t *log = p + RECORD_HEAD_BYTES;
  report("event-log-tail-zero=%s", log[length] == 0 && log[length + 1] == 0 && log[length + 2] == 0 ? "yes" : "no");
  // Zeroed so that any format other than a valid format 2 leaves count 0.
  struct digest_table table = {0};
  if (format == 2) {
    report_format2(log, length, &table);
  } else if (format == 1) {
    report_format1(log, length);
  }
  // Runs for every format, after report_format2 has had its chance to fill the table.
  report_final_events(map, final_events, &table, log, length, overlap);
}
