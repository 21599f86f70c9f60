// A read-only, bounds-checked view of a flattened device tree blob.
#ifndef KARVO_TEST_KERNEL_FDT_READER_H
#define KARVO_TEST_KERNEL_FDT_READER_H

#include "test_kernel/kernel.h"

#define FDT_MAGIC 0xd00dfeedu

// Trees larger than this are taken as a corrupt header.
#define FDT_MAX_TOTALSIZE (64u << 20)

enum fdt_view_state {
  FDT_VIEW_ABSENT,        // address 0
  FDT_VIEW_MISALIGNED,    // not 8-byte aligned, so never read
  FDT_VIEW_BAD_MAGIC,
  FDT_VIEW_BAD_HEADER,    // sizes, offsets or version out of range
  FDT_VIEW_VALID,
};

struct fdt_view {
  enum fdt_view_state state;
  const uint8_t *base;
  uint32_t magic;
  uint32_t totalsize;
  uint32_t version;
  uint32_t last_compatible_version;
  const uint8_t *structure;
  uint32_t structure_size;
  const char *strings;
  uint32_t strings_size;
  const uint8_t *reservations;   // the memory-reservation block
  uint32_t reservations_room;    // bytes from it to the end of the blob
};

struct fdt_property {
  const char *name;
  const uint8_t *value;
  uint32_t length;
};

// Reads and checks the header at address; view->state says what was found.
void fdt_view_open(struct fdt_view *view, uint64_t address);

// Structure-block offset of the node at path ("/" or "/a/b"); a component
// without "@unit" also matches a node name with one. Negative when absent.
// The #address-cells/#size-cells of the node's parent go to the out values.
int64_t fdt_find_path(const struct fdt_view *view, const char *path, uint32_t path_length,
                      uint32_t *parent_address_cells, uint32_t *parent_size_cells);

// The first enabled node whose "compatible" list holds an entry starting with
// prefix; negative when none. Parent cells as for fdt_find_path.
int64_t fdt_find_compatible(const struct fdt_view *view, const char *prefix,
                            uint32_t *parent_address_cells, uint32_t *parent_size_cells);

// Iterates the properties of a node: *cursor starts at 0; returns false at
// the end of the node's properties or on a malformed tree.
bool fdt_next_property(const struct fdt_view *view, int64_t node, uint32_t *cursor,
                       struct fdt_property *property);

bool fdt_get_property(const struct fdt_view *view, int64_t node, const char *name,
                      struct fdt_property *property);

// Entries of the memory-reservation block before its terminating (0, 0)
// entry; negative when the block runs out of the blob first.
int32_t fdt_reservation_count(const struct fdt_view *view);

// Calls each() with the name of every child of the root node, in order.
void fdt_each_root_child(const struct fdt_view *view, void (*each)(const char *name, void *context),
                         void *context);

// Whether the node's property name holds text anywhere in its bytes.
bool fdt_property_contains(const struct fdt_view *view, int64_t node, const char *name, const char *text);

// Whether a string-list property holds an entry that starts with prefix.
bool fdt_string_list_has_prefix(const struct fdt_property *property, const char *prefix);

#endif
