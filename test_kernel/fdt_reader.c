// Flattened device tree reading. Every offset read from the blob is checked
// against the blocks it must lie in before it is followed.
#include "test_kernel/fdt_reader.h"

// Opens a flattened device tree blob into an fdt_view whose header offsets and sizes are checked
// once, then reads the structure block through helpers that check each token, name and property
// against structure_size and strings_size. fdt_walk steps through the tokens in order, tracking
// depth and each open node's #address-cells/#size-cells, and hands each node to a visitor. The
// path search, the compatible search and the root-child listing are such visitors. Node offsets
// are structure-block offsets of a node's name, just past its BEGIN_NODE token. The readers that
// take a view find nothing unless its state is VALID.
#define FDT_BEGIN_NODE 1u
#define FDT_END_NODE 2u
#define FDT_PROP 3u
#define FDT_NOP 4u
#define FDT_END 9u

// The nesting limit that sizes the per-depth arrays in fdt_walk and path_search.
#define FDT_MAX_DEPTH 32u
// Used for the root's parent and for a node that lacks a 4-byte #address-cells or #size-cells.
#define DEFAULT_ADDRESS_CELLS 2u
#define DEFAULT_SIZE_CELLS 1u

void fdt_view_open(struct fdt_view *view, uint64_t address) {
  // A view that fails before VALID keeps null structure and strings pointers and zero sizes.
  memset(view, 0, sizeof *view);
  if (address == 0) {
    view->state = FDT_VIEW_ABSENT;
    return;
  }
  // A misaligned address is rejected before any header byte is read.
  if ((address & 7u) != 0) {
    view->state = FDT_VIEW_MISALIGNED;
    return;
  }
  const uint8_t *base = (const uint8_t *)(uintptr_t)address;
  view->base = base;
  view->magic = load_be32(base);
  if (view->magic != FDT_MAGIC) {
    view->state = FDT_VIEW_BAD_MAGIC;
    return;
  }
  view->totalsize = load_be32(base + 4);
  uint32_t structure_offset = load_be32(base + 8);
  uint32_t strings_offset = load_be32(base + 12);
  uint32_t reservations_offset = load_be32(base + 16);
  view->version = load_be32(base + 20);
  view->last_compatible_version = load_be32(base + 24);
  uint32_t strings_size = load_be32(base + 32);
  uint32_t structure_size = load_be32(base + 36);
  // Set before the range checks, so every early return below leaves BAD_HEADER.
  view->state = FDT_VIEW_BAD_HEADER;
  // Version 17 is the first to carry the structure block's size.
  if (view->version < 17 || view->last_compatible_version > 17) return;
  // 40 bytes is the whole header read above, which ends with the 4-byte field at offset 36.
  if (view->totalsize < 40 || view->totalsize > FDT_MAX_TOTALSIZE) return;
  uint64_t total = view->totalsize;
  if (reservations_offset < 40 || reservations_offset > total) return;
  if (structure_offset < 40 || (structure_offset & 3u) != 0) return;
  // The sums are 64-bit so offset + size cannot wrap past total; for example, offset 0x38 with
  // size 0x100 needs total >= 0x138.
  if ((uint64_t)structure_offset + structure_size > total) return;
  if (strings_offset < 40 || (uint64_t)strings_offset + strings_size > total) return;
  view->structure = base + structure_offset;
  view->structure_size = structure_size;
  view->strings = (const char *)(base + strings_offset);
  view->strings_size = strings_size;
  view->reservations = base + reservations_offset;
  // May be 0 when the block starts at the blob's end; fdt_reservation_count then finds no
  // terminator.
  view->reservations_room = view->totalsize - reservations_offset;
  view->state = FDT_VIEW_VALID;
}

static bool read_token(const struct fdt_view *view, uint32_t offset, uint32_t *token) {
  // The first test makes the subtraction safe; a token needs 4 whole bytes inside the block.
  if (offset > view->structure_size || view->structure_size - offset < 4) return false;
  *token = load_be32(view->structure + offset);
  return true;
}

// Rounds up to a multiple of 4; for example, 5 becomes 8 and 8 stays 8.
static uint32_t align4(uint32_t value) { return (value + 3u) & ~3u; }

// Length of the NUL-terminated name at offset, or false when it runs out of the block.
static bool name_length(const struct fdt_view *view, uint32_t offset, uint32_t *length) {
  // The scan stops at structure_size, so an unterminated name fails instead of reading past the
  // block.
  for (uint32_t i = offset; i < view->structure_size; ++i) {
    if (view->structure[i] == '\0') {
      *length = i - offset;
      return true;
    }
  }
  return false;
}

// Decodes the property at offset (just past its token); *next receives the
// offset after it.
static bool read_property(const struct fdt_view *view, uint32_t offset,
                          struct fdt_property *property, uint32_t *next) {
  // offset is just past the FDT_PROP token. The property header is a 4-byte value length followed
  // by a 4-byte offset into the strings block.
  if (offset > view->structure_size || view->structure_size - offset < 8) return false;
  uint32_t length = load_be32(view->structure + offset);
  uint32_t name_offset = load_be32(view->structure + offset + 4);
  uint32_t value_offset = offset + 8;
  // value_offset <= structure_size holds here because of the check above, so this subtraction
  // cannot wrap.
  if (length > view->structure_size - value_offset) return false;
  if (name_offset >= view->strings_size) return false;
  bool terminated = false;
  // The name must end with a NUL inside strings_size, so callers can treat it as a C string.
  for (uint32_t i = name_offset; i < view->strings_size; ++i) {
    if (view->strings[i] == '\0') {
      terminated = true;
      break;
    }
  }
  if (!terminated) return false;
  property->name = view->strings + name_offset;
  property->value = view->structure + value_offset;
  property->length = length;
  *next = align4(value_offset + length);
  return true;
}

bool fdt_next_property(const struct fdt_view *view, int64_t node, uint32_t *cursor,
                       struct fdt_property *property) {
  if (view->state != FDT_VIEW_VALID || node < 0) return false;
  uint32_t offset = *cursor;
  // A cursor of 0 means start at the node. Later values are the offset after the previous
  // property, which is never 0.
  if (offset == 0) {
    // First call: step over the node's name.
    uint32_t length;
    if (!name_length(view, (uint32_t)node, &length)) return false;
    // The node offset points at its name; properties begin after the name's NUL, padded to 4
    // bytes.
    offset = align4((uint32_t)node + length + 1);
  }
  for (;;) {
    uint32_t token;
    if (!read_token(view, offset, &token)) return false;
    if (token == FDT_NOP) {
      offset += 4;
      continue;
    }
    // Any other token, such as a child's BEGIN_NODE or the node's END_NODE, ends the list, so
    // false means either done or malformed.
    if (token != FDT_PROP) return false;
    // cursor receives the offset after this property for the next call.
    if (!read_property(view, offset + 4, property, cursor)) return false;
    return true;
  }
}

bool fdt_get_property(const struct fdt_view *view, int64_t node, const char *name,
                      struct fdt_property *property) {
  uint32_t cursor = 0;
  // Returns the first property with a matching name, so later duplicates are never seen.
  while (fdt_next_property(view, node, &cursor, property)) {
    if (text_equal(property->name, name)) return true;
  }
  return false;
}

bool fdt_property_contains(const struct fdt_view *view, int64_t node, const char *name, const char *text) {
  struct fdt_property property;
  if (node < 0 || !fdt_get_property(view, node, name, &property)) return false;
  uint32_t length = (uint32_t)text_length(text);
  // A raw byte search over the whole value, so a match can span the NUL between two list entries.
  for (uint32_t i = 0; i + length <= property.length; ++i) {
    if (memcmp(property.value + i, text, length) == 0) return true;
  }
  return false;
}

bool fdt_string_list_has_prefix(const struct fdt_property *property, const char *prefix) {
  size_t prefix_length = text_length(prefix);
  uint32_t start = 0;
  // Entries are split at NULs, and a final entry without a NUL ends at length. For example, the
  // value "a,x\0b,yz" with prefix "b,y" matches the second entry.
  while (start < property->length) {
    uint32_t end = start;
    while (end < property->length && property->value[end] != '\0') ++end;
    // Requiring end - start >= prefix_length keeps memcmp inside one entry.
    if (end - start >= prefix_length && memcmp(property->value + start, prefix, prefix_length) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

static uint32_t cells_property(const struct fdt_view *view, int64_t node, const char *name,
                               uint32_t fallback) {
  struct fdt_property property;
  // Only a 4-byte value is taken; any other length falls back to the default.
  if (fdt_get_property(view, node, name, &property) && property.length == 4) {
    return load_be32(property.value);
  }
  return fallback;
}

static bool node_enabled(const struct fdt_view *view, int64_t node) {
  struct fdt_property status;
  // A node without status counts as enabled. Otherwise the value must begin with "ok", so "ok" and
  // "okay" pass and "disabled" fails.
  if (!fdt_get_property(view, node, "status", &status)) return true;
  return status.length >= 2 && (memcmp(status.value, "ok", 2) == 0);
}

// One node as the walk meets it.
struct fdt_walk_node {
  int64_t offset;           // at the node's name
  const char *name;
  uint32_t depth;           // root = 0
  // The cells in force for this node: its parent's values, or the defaults at the root.
  uint32_t parent_address_cells;
  uint32_t parent_size_cells;
};

// Visits nodes in order until visit returns true; returns that node's offset.
typedef bool (*fdt_visit)(const struct fdt_view *view, const struct fdt_walk_node *node,
                          void *context);

static int64_t fdt_walk(const struct fdt_view *view, fdt_visit visit, void *context) {
  if (view->state != FDT_VIEW_VALID) return -1;
  // Slot d holds the cells of the open node at depth d, read when that node is entered.
  uint32_t address_cells[FDT_MAX_DEPTH + 1];
  uint32_t size_cells[FDT_MAX_DEPTH + 1];
  uint32_t depth = 0;  // nodes currently open
  // The walk starts at block offset 0 and expects the root's BEGIN_NODE there.
  uint32_t offset = 0;
  for (;;) {
    uint32_t token;
    if (!read_token(view, offset, &token)) return -1;
    offset += 4;
    switch (token) {
      case FDT_BEGIN_NODE: {
        uint32_t length;
        // depth <= FDT_MAX_DEPTH keeps slot depth inside the 33-entry arrays.
        if (depth > FDT_MAX_DEPTH || !name_length(view, offset, &length)) return -1;
        struct fdt_walk_node node = {
            .offset = offset,
            .name = (const char *)view->structure + offset,
            .depth = depth,
            .parent_address_cells = depth == 0 ? DEFAULT_ADDRESS_CELLS : address_cells[depth - 1],
            .parent_size_cells = depth == 0 ? DEFAULT_SIZE_CELLS : size_cells[depth - 1],
        };
        // Stored before the children are walked, since each child reads its parent's slot at depth
        // - 1.
        address_cells[depth] = cells_property(view, offset, "#address-cells", DEFAULT_ADDRESS_CELLS);
        size_cells[depth] = cells_property(view, offset, "#size-cells", DEFAULT_SIZE_CELLS);
        // A visitor returning true ends the walk at once, leaving the rest of the tree unchecked.
        if (visit(view, &node, context)) return node.offset;
        ++depth;
        // Skips the padded name; this node's properties then arrive through the FDT_PROP case.
        offset = align4(offset + length + 1);
        break;
      }
      case FDT_END_NODE:
        // An END_NODE with nothing open is malformed.
        if (depth == 0) return -1;
        --depth;
        break;
      case FDT_PROP: {
        struct fdt_property property;
        // The property is decoded only to check it and to advance offset.
        if (!read_property(view, offset, &property, &offset)) return -1;
        break;
      }
      case FDT_NOP:
        break;
      // The walk succeeds only on a visitor hit, so reaching FDT_END returns -1 just like a
      // malformed tree.
      default:  // FDT_END or garbage
        return -1;
    }
  }
}

struct path_search {
  const char *path;
  uint32_t path_length;
  // For the node last visited at each depth: whether it lies on the path,
  // and where in the path the next component starts.
  bool on_path[FDT_MAX_DEPTH + 1];
  uint32_t next_component[FDT_MAX_DEPTH + 1];
  uint32_t parent_address_cells;
  uint32_t parent_size_cells;
};

static bool has_char(const char *text, uint32_t length, char c) {
  for (uint32_t i = 0; i < length; ++i) {
    if (text[i] == c) return true;
  }
  return false;
}

// Whether a node name matches a path component; a component without a unit
// address matches the name with any.
static bool component_matches(const char *name, const char *component, uint32_t length) {
  // The loop stops at the name's NUL by mismatch, because a component never holds a NUL. "memory"
  // matches "memory@8000" but not "memory0"; "memory@0" does not match "memory@8000".
  uint32_t i = 0;
  for (; i < length; ++i) {
    if (name[i] != component[i]) return false;
  }
  return name[i] == '\0' || (name[i] == '@' && !has_char(component, length, '@'));
}

static bool visit_path(const struct fdt_view *view, const struct fdt_walk_node *node,
                       void *context) {
  (void)view;
  struct path_search *search = context;
  // The walk visits nodes in document order, so when a node at depth d is met, slot d-1 describes
  // its parent.
  uint32_t depth = node->depth;
  bool matched;
  uint32_t next;
  if (depth == 0) {
    // The root matches only a path that begins with '/', and the next component starts at index 1.
    matched = search->path_length > 0 && search->path[0] == '/';
    next = 1;
  } else {
    matched = false;
    next = 0;
    if (search->on_path[depth - 1]) {
      uint32_t start = search->next_component[depth - 1];
      uint32_t end = start;
      while (end < search->path_length && search->path[end] != '/') ++end;
      // end > start rejects an empty component, such as the middle of "//".
      if (end > start && component_matches(node->name, search->path + start, end - start)) {
        matched = true;
        // For example, "/chosen/x" (length 9): "chosen" spans 1..7 and sets next = 8; "x" spans
        // 8..9 and sets next = 9, which equals the length, so the node is found.
        next = end < search->path_length ? end + 1 : end;
      }
    }
  }
  // Written for every node at this depth, so an earlier sibling's state never applies to a later
  // sibling's children.
  search->on_path[depth] = matched;
  search->next_component[depth] = next;
  // The whole path is consumed; for "/" the root matches with next = 1.
  if (matched && next >= search->path_length) {
    search->parent_address_cells = node->parent_address_cells;
    search->parent_size_cells = node->parent_size_cells;
    return true;
  }
  return false;
}

int64_t fdt_find_path(const struct fdt_view *view, const char *path, uint32_t path_length,
                      uint32_t *parent_address_cells, uint32_t *parent_size_cells) {
  struct path_search search;
  memset(&search, 0, sizeof search);
  search.path = path;
  // A trailing '/' names the same node ("/chosen/").
  while (path_length > 1 && path[path_length - 1] == '/') --path_length;
  search.path_length = path_length;
  int64_t node = fdt_walk(view, visit_path, &search);
  if (node >= 0) {
    *parent_address_cells = search.parent_address_cells;
    *parent_size_cells = search.parent_size_cells;
  }
  return node;
}

struct compatible_search {
  const char *prefix;
  uint32_t parent_address_cells;
  uint32_t parent_size_cells;
};

static bool visit_compatible(const struct fdt_view *view, const struct fdt_walk_node *node,
                             void *context) {
  struct compatible_search *search = context;
  struct fdt_property compatible;
  // Nodes failing any check are passed over and the walk continues, including into the children of
  // disabled nodes.
  if (!fdt_get_property(view, node->offset, "compatible", &compatible)) return false;
  if (!fdt_string_list_has_prefix(&compatible, search->prefix)) return false;
  if (!node_enabled(view, node->offset)) return false;
  search->parent_address_cells = node->parent_address_cells;
  search->parent_size_cells = node->parent_size_cells;
  return true;
}

int64_t fdt_find_compatible(const struct fdt_view *view, const char *prefix,
                            uint32_t *parent_address_cells, uint32_t *parent_size_cells) {
  struct compatible_search search = {.prefix = prefix};
  int64_t node = fdt_walk(view, visit_compatible, &search);
  if (node >= 0) {
    *parent_address_cells = search.parent_address_cells;
    *parent_size_cells = search.parent_size_cells;
  }
  return node;
}

int32_t fdt_reservation_count(const struct fdt_view *view) {
  if (view->state != FDT_VIEW_VALID) return -1;
  // Each entry is two big-endian 64-bit values. offset never exceeds reservations_room, so the
  // subtraction cannot wrap.
  for (uint32_t offset = 0; view->reservations_room - offset >= 16; offset += 16) {
    const uint8_t *entry = view->reservations + offset;
    // The terminator's index is the count; for example, a terminator at offset 32 means 2 entries.
    if (load_be64(entry) == 0 && load_be64(entry + 8) == 0) return (int32_t)(offset / 16);
    // Keeps the value returned as int32 below INT32_MAX.
    if (offset / 16 >= INT32_MAX - 1) break;
  }
  return -1;
}

struct root_children {
  void (*each)(const char *name, void *context);
  void *context;
};

static bool visit_root_child(const struct fdt_view *view, const struct fdt_walk_node *node,
                             void *context) {
  (void)view;
  struct root_children *children = context;
  // Depth 1 means a direct child of the root. Returning false keeps the walk going to the end, and
  // its -1 result is discarded.
  if (node->depth == 1) children->each(node->name, children->context);
  return false;
}

void fdt_each_root_child(const struct fdt_view *view, void (*each)(const char *name, void *context),
                         void *context) {
  struct root_children children = {.each = each, .context = context};
  fdt_walk(view, visit_root_child, &children);
}
