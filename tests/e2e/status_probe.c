/* A tiny UEFI application for testing the QEMU harness on the real firmware,
 * apart from the boot image: it prints its load options as
 * "probe: options [TEXT]" and returns the status named by the last word of
 * its options (a decimal error number, 0 for EFI_SUCCESS), or else the
 * default error number. The default is PROBE_DEFAULT_ERROR, kept in the word
 * after an 8-byte marker so that a test can give a copy of the file another
 * default (0 for EFI_SUCCESS) by patching that word. Offsets are those of the UEFI
 * system table, boot services table and loaded-image protocol on a 64-bit
 * machine. */
typedef unsigned long long u64;
typedef unsigned int u32;
typedef unsigned short char16;
typedef u64 (*output_string_fn)(void *self, const char16 *text);
typedef u64 (*handle_protocol_fn)(void *handle, const void *guid, void **interface);

#define ERROR_BIT 0x8000000000000000ULL
#define SYSTEM_TABLE_CON_OUT 64
#define SYSTEM_TABLE_BOOT_SERVICES 96
#define BOOT_SERVICES_HANDLE_PROTOCOL 152
#define TEXT_OUTPUT_OUTPUT_STRING 8
#define LOADED_IMAGE_LOAD_OPTIONS_SIZE 48
#define LOADED_IMAGE_LOAD_OPTIONS 56

static const unsigned char loaded_image_guid[16] = {
    0xa1, 0x31, 0x1b, 0x5b, 0x62, 0x95, 0xd2, 0x11,
    0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b};

static char16 line[1024];

/* "PRBDEFLT", then the default error number. Volatile: read from the file's
 * bytes, never folded into the code. */
static volatile const u64 default_error[2] = {0x544c464544425250ULL, PROBE_DEFAULT_ERROR};

static void *field(void *record, int offset) { return *(void **)((char *)record + offset); }

u64 efi_main(void *image, void *system_table) {
  void *con_out = field(system_table, SYSTEM_TABLE_CON_OUT);
  output_string_fn output = (output_string_fn)field(con_out, TEXT_OUTPUT_OUTPUT_STRING);
  void *boot_services = field(system_table, SYSTEM_TABLE_BOOT_SERVICES);
  handle_protocol_fn handle_protocol =
      (handle_protocol_fn)field(boot_services, BOOT_SERVICES_HANDLE_PROTOCOL);

  u32 units = 0;
  const char16 *options = 0;
  void *loaded_image = 0;
  if (handle_protocol(image, loaded_image_guid, &loaded_image) == 0) {
    units = *(u32 *)((char *)loaded_image + LOADED_IMAGE_LOAD_OPTIONS_SIZE) / 2;
    options = (const char16 *)field(loaded_image, LOADED_IMAGE_LOAD_OPTIONS);
  }
  if (!options) units = 0;
  if (units > sizeof line / sizeof line[0] - 1) units = sizeof line / sizeof line[0] - 1;

  u32 length = 0;
  while (length < units && options[length] != 0) {
    line[length] = options[length];
    length++;
  }
  line[length] = 0;
  output(con_out, u"probe: options [");
  output(con_out, line);
  output(con_out, u"]\r\n");

  u32 word = length;
  while (word > 0 && line[word - 1] >= '0' && line[word - 1] <= '9') word--;
  u64 number = 0;
  if (word == length || (word > 0 && line[word - 1] != ' ')) {
    number = default_error[1];
    return number == 0 ? 0 : (ERROR_BIT | number);
  }
  for (u32 i = word; i < length; i++) number = number * 10 + (u64)(line[i] - '0');
  return number == 0 ? 0 : (ERROR_BIT | number);
}
