// The test kernel's report: what the loader handed over, in key=value lines
// on the PL011, then PSCI SYSTEM_OFF.
#include "test_kernel/efi_tables.h"
#include "test_kernel/event_log.h"
#include "test_kernel/fdt_reader.h"
#include "test_kernel/framebuffer.h"
#include "test_kernel/initrd.h"
#include "test_kernel/pci.h"

#define PSCI_SYSTEM_OFF 0x84000008u
#define HOLD_POWER_OFF_FLAG "karvo-test.hold-power-off"
#define HOLD_POWER_OFF_SECONDS 60u
#define PL011_COMPATIBLE "arm,pl011"
#define PSCI_COMPATIBLE "arm,psci"

// Filled in by the packer: the magic, where the filler starts (an offset from the image start),
// how many bytes it has, their two expected sums, and the whole image's size. report_filler
// accepts it only when offset equals the linked image end and image_bytes equals that end plus
// length.
struct filler_descriptor {
  char magic[8];
  uint64_t offset;
  uint64_t length;
  uint64_t sum;
  uint64_t sum_of_sums;
  uint64_t image_bytes;
};

// Link-time symbols (kernel.ld, entry.S). Hidden, so that they are reached
// PC-relatively rather than through a GOT; their differences are offsets
// inside the image wherever it runs.
#define LINK_SYMBOL extern __attribute__((visibility("hidden")))
LINK_SYMBOL const char karvo_kernel_start[];
LINK_SYMBOL const char karvo_exec_region_end[];
LINK_SYMBOL const char karvo_image_end[];
LINK_SYMBOL const struct filler_descriptor karvo_filler_descriptor;

void karvo_kernel_main(uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t load_address,
                       uint64_t entry_stack);

enum conduit { CONDUIT_HVC, CONDUIT_SMC };

struct platform_choice {
  uint64_t uart_base;
  const char *uart_source;  // "dtb-stdout-path", "dtb-compatible" or "default"
  enum conduit psci;
  const char *psci_source;  // "dtb" or "default"
};

// Both addresses are PC-relative, so their difference is the same wherever the image was loaded.
static uint64_t image_offset(const char *symbol) {
  return (uint64_t)(uintptr_t)symbol - (uint64_t)(uintptr_t)karvo_kernel_start;
}

// First address of a node's "reg", read with its parent's #address-cells.
static bool node_reg_address(const struct fdt_view *view, int64_t node, uint32_t address_cells,
                             uint64_t *address) {
  struct fdt_property reg;
  if (!fdt_get_property(view, node, "reg", &reg)) return false;
  // Only one- or two-cell addresses are read. Any other #address-cells, or a reg too short for the
  // first address, gives false.
  if (address_cells == 1 && reg.length >= 4) {
    *address = load_be32(reg.value);
    return true;
  }
  if (address_cells == 2 && reg.length >= 8) {
    *address = load_be64(reg.value);
    return true;
  }
  return false;
}

static bool pl011_at(const struct fdt_view *view, int64_t node, uint32_t address_cells,
                     uint64_t *address) {
  struct fdt_property compatible;
  // A negative node means an earlier lookup failed. It is checked here so that callers can pass a
  // fdt_find_* result straight in.
  if (node < 0 || !fdt_get_property(view, node, "compatible", &compatible)) return false;
  if (!fdt_string_list_has_prefix(&compatible, PL011_COMPATIBLE)) return false;
  return node_reg_address(view, node, address_cells, address);
}

// The UART named by /chosen "stdout-path" (a path or an alias, options after ':').
static bool stdout_path_uart(const struct fdt_view *view, uint64_t *address) {
  uint32_t address_cells, size_cells;
  int64_t chosen = fdt_find_path(view, "/chosen", 7, &address_cells, &size_cells);
  struct fdt_property stdout_path;
  if (chosen < 0 || !fdt_get_property(view, chosen, "stdout-path", &stdout_path)) return false;
  // The path ends at the first NUL or ':', or at the property's end. For example,
  // "serial0:115200n8" gives length 7.
  uint32_t length = 0;
  while (length < stdout_path.length && stdout_path.value[length] != '\0' &&
         stdout_path.value[length] != ':') {
    ++length;
  }
  const char *path = (const char *)stdout_path.value;
  if (length == 0) return false;
  // A value not starting with '/' is an alias. It is copied NUL-terminated into a 64-byte buffer,
  // so names of 64 bytes or more give false. It is then looked up under /aliases, and that
  // property's text up to its NUL becomes the path.
  if (path[0] != '/') {
    char alias[64];
    if (length >= sizeof alias) return false;
    memcpy(alias, path, length);
    alias[length] = '\0';
    int64_t aliases = fdt_find_path(view, "/aliases", 8, &address_cells, &size_cells);
    struct fdt_property target;
    if (aliases < 0 || !fdt_get_property(view, aliases, alias, &target)) return false;
    path = (const char *)target.value;
    length = 0;
    while (length < target.length && path[length] != '\0') ++length;
  }
  // The cells that fdt_find_path reports for the found node are the ones used to read its reg.
  int64_t node = fdt_find_path(view, path, length, &address_cells, &size_cells);
  return pl011_at(view, node, address_cells, address);
}

// Starts from QEMU virt's PL011 and HVC with source "default", and changes them only when the tree
// is valid. The UART comes from stdout-path, or failing that from the first arm,pl011 node. The
// conduit comes from the psci node's "method".
static void choose_platform(const struct fdt_view *view, struct platform_choice *choice) {
  choice->uart_base = QEMU_VIRT_PL011_BASE;
  choice->uart_source = "default";
  choice->psci = CONDUIT_HVC;
  choice->psci_source = "default";
  if (view->state != FDT_VIEW_VALID) return;

  uint64_t address;
  uint32_t address_cells, size_cells;
  if (stdout_path_uart(view, &address)) {
    choice->uart_base = address;
    choice->uart_source = "dtb-stdout-path";
  } else {
    int64_t node = fdt_find_compatible(view, PL011_COMPATIBLE, &address_cells, &size_cells);
    if (pl011_at(view, node, address_cells, &address)) {
      choice->uart_base = address;
      choice->uart_source = "dtb-compatible";
    }
  }

  int64_t psci = fdt_find_compatible(view, PSCI_COMPATIBLE, &address_cells, &size_cells);
  // Falls back to the /psci path when no node lists arm,psci.
  if (psci < 0) psci = fdt_find_path(view, "/psci", 5, &address_cells, &size_cells);
  struct fdt_property method;
  // The comparison covers 4 bytes including the NUL, so only exactly "hvc" or "smc" counts. Any
  // other method keeps the default conduit and the "default" source.
  if (psci >= 0 && fdt_get_property(view, psci, "method", &method) && method.length >= 4) {
    if (memcmp(method.value, "hvc", 4) == 0) {
      choice->psci = CONDUIT_HVC;
      choice->psci_source = "dtb";
    } else if (memcmp(method.value, "smc", 4) == 0) {
      choice->psci = CONDUIT_SMC;
      choice->psci_source = "dtb";
    }
  }
}

static uint64_t read_current_el(void) {
  uint64_t value;
  __asm__ volatile("mrs %0, CurrentEL" : "=r"(value));
  // CurrentEL holds the level in bits 3:2; a raw value of 0x8 gives EL2.
  return (value >> 2) & 3u;
}

// At EL0 no register is read and 0 is returned, so every flag reports "off".
static uint64_t read_sctlr(uint64_t el) {
  uint64_t value = 0;
  if (el == 1) {
    __asm__ volatile("mrs %0, sctlr_el1" : "=r"(value));
  } else if (el == 2) {
    __asm__ volatile("mrs %0, sctlr_el2" : "=r"(value));
  } else if (el == 3) {
    __asm__ volatile("mrs %0, sctlr_el3" : "=r"(value));
  }
  return value;
}

static void report_processor(void) {
  uint64_t el = read_current_el();
  uint64_t sctlr = read_sctlr(el);
  report("current-el=%lu", el);
  report("sctlr=0x%lx", sctlr);
  // SCTLR bit 0 is M (the MMU), bit 2 is C (the data cache) and bit 12 is I (the instruction
  // cache).
  report("mmu=%s", (sctlr & 1u) ? "on" : "off");
  report("dcache=%s", (sctlr & (1u << 2)) ? "on" : "off");
  report("icache=%s", (sctlr & (1u << 12)) ? "on" : "off");
}

static const char *fdt_state_name(enum fdt_view_state state) {
  switch (state) {
    case FDT_VIEW_ABSENT: return "absent";
    case FDT_VIEW_MISALIGNED: return "misaligned";
    case FDT_VIEW_BAD_MAGIC: return "bad-magic";
    case FDT_VIEW_BAD_HEADER: return "bad-header";
    case FDT_VIEW_VALID: return "valid";
  }
  // Reached only for a state value outside the enum.
  return "unknown";
}

// The boot image's own numeric properties: numbers however their bytes
// happen to look (random "kaslr-seed" bytes may read as text). Any other
// property is a number when it is 4 or 8 bytes long and not text.
static bool numeric_property(const char *name) {
  // Names held inline: a table of pointers would need relocating.
  static const char NAMES[][32] = {
      "kaslr-seed", "secure-boot-mode", "karvo,uefi-system-table", "karvo,uefi-mmap-start",
      "karvo,uefi-mmap-size", "karvo,uefi-mmap-desc-size", "karvo,uefi-mmap-desc-ver",
  };
  for (size_t i = 0; i < sizeof NAMES / sizeof NAMES[0]; ++i) {
    if (text_equal(name, NAMES[i])) return true;
  }
  return false;
}

// One or more NUL-terminated strings without control characters.
static bool printable_strings(const struct fdt_property *property) {
  // Rejected are values under 2 bytes, a missing final NUL, an empty first string, two NULs in a
  // row, and any control character or DEL. For example, "a\0b\0" passes while "a\0\0" fails.
  if (property->length < 2 || property->value[property->length - 1] != '\0') return false;
  if (property->value[0] == '\0') return false;
  for (uint32_t i = 0; i + 1 < property->length; ++i) {
    uint8_t c = property->value[i];
    if (c == '\0') {
      if (property->value[i + 1] == '\0') return false;
      continue;
    }
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// "chosen.<name>=<value>": strings as text (several joined by "\0"), 4- and
// 8-byte values as hex numbers, anything else as "hex:" and its bytes.
static void report_chosen_property(const struct fdt_property *property) {
  report_begin();
  report_format("chosen.%s=", property->name);
  if (property->length == 0) {
    // An empty value: nothing after '='.
  } else if (!numeric_property(property->name) && printable_strings(property)) {
    // The final NUL is skipped and inner NULs are written as the two characters backslash and
    // zero. So "a\0b\0" prints as a\0b.
    for (uint32_t i = 0; i + 1 < property->length; ++i) {
      if (property->value[i] == '\0') {
        report_text("\\0", 2);
      } else {
        report_text((const char *)property->value + i, 1);
      }
    }
  } else if (property->length == 4) {
    report_format("0x%08x", load_be32(property->value));
  } else if (property->length == 8) {
    report_format("0x%016lx", load_be64(property->value));
  } else {
    report_format("hex:");
    report_hex_bytes(property->value, property->length);
  }
  report_end();
  // The text form cannot show a value's exact length (its NUL, or a cut).
  report("chosen-bytes.%s=%u", property->name, property->length);
}

// Callback for fdt_each_root_child; it is called once per child of the root, with that child's
// name.
static void report_root_child(const char *name, void *context) {
  (void)context;
  report("dtb-root-node=%s", name);
}

// The root's cells, the reservation block and the root's children.
static void report_tree_shape(const struct fdt_view *view) {
  uint32_t address_cells, size_cells;
  int64_t root = fdt_find_path(view, "/", 1, &address_cells, &size_cells);
  struct fdt_property cells;
  // The value must be exactly one 4-byte cell; any other length reports "absent".
  if (root >= 0 && fdt_get_property(view, root, "#address-cells", &cells) && cells.length == 4) {
    report("root-address-cells=%u", load_be32(cells.value));
  } else {
    report("root-address-cells=absent");
  }
  if (root >= 0 && fdt_get_property(view, root, "#size-cells", &cells) && cells.length == 4) {
    report("root-size-cells=%u", load_be32(cells.value));
  } else {
    report("root-size-cells=absent");
  }
  // A negative count means the reservation block has no terminating entry.
  int32_t reservations = fdt_reservation_count(view);
  if (reservations >= 0) {
    report("dtb-reservations=%d", reservations);
  } else {
    report("dtb-reservations=unterminated");
  }
  fdt_each_root_child(view, report_root_child, NULL);
}

static bool chosen_u64(const struct fdt_view *view, int64_t chosen, const char *name,
                       uint64_t *value) {
  struct fdt_property property;
  if (!fdt_get_property(view, chosen, name, &property)) return false;
  // One or two cells are accepted and widened to 64 bits; any other length gives false.
  if (property.length == 8) {
    *value = load_be64(property.value);
  } else if (property.length == 4) {
    *value = load_be32(property.value);
  } else {
    return false;
  }
  return true;
}

static void read_memory_map(const struct fdt_view *view, int64_t chosen,
                            struct memory_map_view *map) {
  // Zeroed first so that every early return leaves map->valid false for report_memory_map and for
  // the table readers that take the map.
  memset(map, 0, sizeof *map);
  uint64_t start, size, descriptor_size, version;
  // All four properties are required; && stops at the first one missing.
  bool present = chosen_u64(view, chosen, "karvo,uefi-mmap-start", &start) &&
                 chosen_u64(view, chosen, "karvo,uefi-mmap-size", &size) &&
                 chosen_u64(view, chosen, "karvo,uefi-mmap-desc-size", &descriptor_size) &&
                 chosen_u64(view, chosen, "karvo,uefi-mmap-desc-ver", &version);
  if (!present) {
    report("mmap=absent");
    return;
  }
  // The image writes all-ones placeholders first; seeing them means the
  // final map was never filled in.
  if (start == UINT64_MAX || size == UINT32_MAX || descriptor_size == UINT32_MAX) {
    report("mmap=placeholder");
    return;
  }
  // The start must be nonzero and 8-byte aligned. Descriptors must be at least
  // EFI_MEMORY_DESCRIPTOR_MIN_BYTES and a multiple of 8, and the size must be within
  // MEMORY_MAP_MAX_BYTES and hold whole descriptors. For example, with 48-byte descriptors a size
  // of 480 is valid (10 entries) but 490 is invalid.
  bool sane = start != 0 && (start & 7u) == 0 && descriptor_size >= EFI_MEMORY_DESCRIPTOR_MIN_BYTES &&
              (descriptor_size & 7u) == 0 && size <= MEMORY_MAP_MAX_BYTES &&
              size % descriptor_size == 0;
  if (!sane) {
    report("mmap=invalid");
    return;
  }
  map->valid = true;
  map->start = start;
  map->size = (uint32_t)size;
  map->descriptor_size = (uint32_t)descriptor_size;
  map->descriptor_version = (uint32_t)version;
  report("mmap=valid");
}

static void report_device_tree(const struct fdt_view *view, uint64_t load_address,
                               uint64_t image_bytes) {
  report("dtb=%s", fdt_state_name(view->state));
  // Without a readable header nothing else can be read. The same three keys are still written so
  // that every run reports them.
  if (view->state == FDT_VIEW_ABSENT || view->state == FDT_VIEW_MISALIGNED) {
    report("chosen-node=absent");
    report("mmap=absent");
    report("system-table=absent");
    return;
  }
  report("dtb-magic=0x%08x", view->magic);
  // The header fields are printed for BAD_HEADER too, so the rejected values are visible.
  if (view->state == FDT_VIEW_VALID || view->state == FDT_VIEW_BAD_HEADER) {
    report("dtb-totalsize=%u", view->totalsize);
    report("dtb-version=%u", view->version);
    report("dtb-last-compatible-version=%u", view->last_compatible_version);
  }
  if (view->state == FDT_VIEW_VALID) {
    report_tree_shape(view);
    report_pci(view);
  }
  uint32_t address_cells, size_cells;
  // /chosen is searched only in a valid tree; otherwise chosen stays -1 and the absent lines
  // follow.
  int64_t chosen = view->state == FDT_VIEW_VALID
                       ? fdt_find_path(view, "/chosen", 7, &address_cells, &size_cells)
                       : -1;
  if (chosen < 0) {
    report("chosen-node=absent");
    report("mmap=absent");
    report("system-table=absent");
    return;
  }
  report("chosen-node=present");
  uint32_t cursor = 0;
  uint32_t count = 0;
  struct fdt_property property;
  // cursor keeps the walk's position between calls; each property is reported in the order the
  // tree holds them.
  while (fdt_next_property(view, chosen, &cursor, &property)) {
    report_chosen_property(&property);
    ++count;
  }
  report("chosen-property-count=%u", count);

  struct memory_map_view map;
  read_memory_map(view, chosen, &map);
  report_memory_map(&map, load_address, image_bytes);

  uint64_t system_table;
  // Every EFI table report depends on the system table address and takes the map for its
  // readability checks. Their report lines appear in this call order.
  if (chosen_u64(view, chosen, "karvo,uefi-system-table", &system_table)) {
    report("system-table=0x%lx", system_table);
    report_system_table(&map, system_table);
    report_reservation_list(&map, system_table);
    report_boot_seed(&map, system_table);
    report_rt_properties(&map, system_table);
    report_event_log(&map, system_table);
    report_framebuffer(view, chosen, &map, system_table);
    report_initrd(&map, system_table);
  } else {
    report("system-table=absent");
  }
}

// Fletcher-style sums over little-endian 64-bit words, the last one padded
// with zero bytes; the packer computes the same.
static void filler_sums(const uint8_t *data, uint64_t length, uint64_t *sum, uint64_t *sum_of_sums) {
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t words = length / 8;
  // An aligned buffer is read as whole words. Otherwise the bytes go through load_le64, because
  // unaligned accesses are not allowed while the MMU is off.
  if (((uintptr_t)data & 7u) == 0) {
    const uint64_t *word = (const uint64_t *)(const void *)data;
    for (uint64_t i = 0; i < words; ++i) {
      a += word[i];
      b += a;
    }
  } else {
    for (uint64_t i = 0; i < words; ++i) {
      a += load_le64(data + i * 8);
      b += a;
    }
  }
  uint64_t tail = length % 8;
  if (tail != 0) {
    uint64_t last = 0;
    for (uint64_t i = 0; i < tail; ++i) last |= (uint64_t)data[words * 8 + i] << (8 * i);
    a += last;
    b += a;
  }
  *sum = a;
  *sum_of_sums = b;
}

static void report_filler(uint64_t load_address) {
  const struct filler_descriptor *descriptor = &karvo_filler_descriptor;
  uint64_t image_end = image_offset(karvo_image_end);
  if (memcmp(descriptor->magic, "KRVFILL1", 8) != 0) {
    report("filler=bad-descriptor");
    return;
  }
  uint64_t image_bytes = descriptor->image_bytes;
  report("image-bytes=%lu", image_bytes);
  report("filler-bytes=%lu", descriptor->length);
  // A zero length reports "none" before the offset checks, so an image with no filler passes.
  if (descriptor->length == 0) {
    report("filler=none");
    return;
  }
  // The filler must start exactly at the linked image end and reach image_bytes. For example, an
  // end of 0x20000 with length 0x1000 needs image_bytes 0x21000.
  if (descriptor->offset != image_end || image_bytes != image_end + descriptor->length) {
    report("filler=bad-descriptor");
    return;
  }
  uint64_t sum, sum_of_sums;
  // The filler is read where it was loaded: load_address plus its offset.
  filler_sums((const uint8_t *)(uintptr_t)(load_address + descriptor->offset), descriptor->length,
              &sum, &sum_of_sums);
  report("filler-offset=0x%lx", descriptor->offset);
  // Each pair prints as 32 hex digits: the sum, then the sum of sums.
  report("filler-checksum-expected=0x%016lx%016lx", descriptor->sum, descriptor->sum_of_sums);
  report("filler-checksum-computed=0x%016lx%016lx", sum, sum_of_sums);
  bool ok = sum == descriptor->sum && sum_of_sums == descriptor->sum_of_sums;
  report("filler=%s", ok ? "ok" : "bad");
}

// The output is drained first because the machine may stop inside the call. If SYSTEM_OFF returns,
// its status is reported, and the core then waits in wfi forever.
static void power_off(enum conduit conduit) {
  console_drain();
  uint64_t result = conduit == CONDUIT_SMC ? karvo_psci_smc(PSCI_SYSTEM_OFF)
                                           : karvo_psci_hvc(PSCI_SYSTEM_OFF);
  report("system-off-returned=0x%lx", result);
  console_drain();
  for (;;) __asm__ volatile("wfi");
}

void karvo_kernel_main(uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t load_address,
                       uint64_t entry_stack) {
  struct fdt_view view;
  // The tree is opened before any output, because the UART to write to is chosen from it.
  fdt_view_open(&view, x0);
  struct platform_choice choice;
  choose_platform(&view, &choice);
  console_use_pl011(choice.uart_base);

  // A fresh line first: whoever wrote to the UART before may have left one open.
  report_text("\r\n", 2);
  report("start");
  report("x0=0x%lx", x0);
  report("x1=0x%lx", x1);
  report("x2=0x%lx", x2);
  report("x3=0x%lx", x3);
  report("load-address=0x%lx", load_address);
  report("entry-sp=0x%lx", entry_stack);
  report("exec-region-bytes=%lu", image_offset(karvo_exec_region_end));
  report_processor();
  report("uart=pl011");
  report("uart-base=0x%lx", choice.uart_base);
  report("uart-source=%s", choice.uart_source);
  report("psci-method=%s", choice.psci == CONDUIT_SMC ? "smc" : "hvc");
  report("psci-source=%s", choice.psci_source);

  report_filler(load_address);
  // The descriptor's image_bytes is used even when report_filler rejected the descriptor. Only a
  // zero value falls back to the linked image end.
  uint64_t image_bytes = karvo_filler_descriptor.image_bytes;
  if (image_bytes == 0) image_bytes = image_offset(karvo_image_end);
  report_device_tree(&view, load_address, image_bytes);

  report("done");
  // Asked to, the kernel waits before it powers off, so that a test can end
  // QEMU itself at "done" (keeping the TPM's state, which a clean power-off
  // would end) without racing the power-off.
  uint32_t address_cells, size_cells;
  // /chosen is looked up again only when the tree is valid; otherwise -1 is passed on.
  int64_t chosen =
      view.state == FDT_VIEW_VALID ? fdt_find_path(&view, "/chosen", 7, &address_cells, &size_cells) : -1;
  if (fdt_property_contains(&view, chosen, "bootargs", HOLD_POWER_OFF_FLAG)) {
    console_drain();
    (void)console_wait_for_byte(HOLD_POWER_OFF_SECONDS);
  }
  power_off(choice.psci);
}
