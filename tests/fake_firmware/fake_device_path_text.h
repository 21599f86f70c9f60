// Fake EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL and helpers that build device paths.
// ConvertTextToDevicePath splits the text at '/' outside parentheses, as the
// firmware does; a node text the fake knows (add_node) becomes that node, any
// other becomes a file-path node holding the text. The path is a fresh
// firmware pool block (counted in pool_blocks_held) the caller must free.
// Calls go through the firmware's fault injection as
// "ConvertTextToDevicePath" (a failed call returns null).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "firmware/efi_file.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace fake {

using device_path_bytes = std::vector<uint8_t>;

// One node: Type, SubType, Length (4 + payload), payload.
device_path_bytes device_path_node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &payload);
// A file-path node holding text and its NUL.
device_path_bytes file_path_node(const std::u16string &text);
device_path_bytes end_node();
// The nodes one after the other, then the end node.
device_path_bytes device_path(const std::vector<device_path_bytes> &nodes);

struct device_path_from_text {
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol;  // first, so the protocol leads back here
  std::map<std::u16string, device_path_bytes> nodes;  // node text -> node bytes
  std::vector<std::u16string> converted;              // every text passed, in order

  // Publishes the protocol on a new handle of fw.
  explicit device_path_from_text(firmware &fw);
  ~device_path_from_text();
  device_path_from_text(const device_path_from_text &) = delete;
  device_path_from_text &operator=(const device_path_from_text &) = delete;
  void add_node(const std::u16string &text, const device_path_bytes &node) { nodes[text] = node; }
};

}  // namespace fake
