/*
 * Builds binary device paths from text for tests and serves them through a fake
 * device-path-from-text protocol. The constructor publishes the protocol and records itself in a
 * file-scope pointer, which the static ConvertTextToDevicePath callback uses to reach the live
 * instance. The destructor clears that pointer only if it still points at this object. A
 * conversion logs the text, splits it into node texts, and maps each to a registered node or a
 * file-path node. It then joins the nodes with device_path and copies the result into a firmware
 * pool block.
 */
#include "tests/fake_firmware/fake_device_path_text.h"

#include <cstring>

#include "tests/fake_firmware/fake_firmware_internal.h"

namespace fake {
namespace {

device_path_from_text *live_text_protocol = nullptr;

// Parentheses are tracked so a '/' inside node arguments does not split, and empty pieces are
// dropped. Example: u"A(x/y)//B" gives {u"A(x/y)", u"B"}, with the parentheses kept in the node
// text.
std::vector<std::u16string> split_nodes(const std::u16string &text) {
  std::vector<std::u16string> out;
  std::u16string node;
  int depth = 0;
  for (char16_t unit : text) {
    if (unit == u'(') ++depth;
    if (unit == u')' && depth > 0) --depth;
    if (unit == u'/' && depth == 0) {
      if (!node.empty()) out.push_back(node);
      node.clear();
      continue;
    }
    node.push_back(unit);
  }
  if (!node.empty()) out.push_back(node);
  return out;
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI convert_text_to_device_path(const CHAR16 *text) {
  EFI_STATUS status = EFI_SUCCESS;
  // A fault injected for this call returns null before the text is added to converted.
  if (firmware::current().enter_call(service::ConvertTextToDevicePath, &status)) return nullptr;
  if (text == nullptr || live_text_protocol == nullptr) return nullptr;
  const std::u16string whole(text);
  live_text_protocol->converted.push_back(whole);
  std::vector<device_path_bytes> nodes;
  for (const std::u16string &node : split_nodes(whole)) {
    auto known = live_text_protocol->nodes.find(node);
    nodes.push_back(known != live_text_protocol->nodes.end() ? known->second : file_path_node(node));
  }
  const device_path_bytes path = device_path(nodes);
  void *block = nullptr;
  // The caller owns and must free this pool block. A failed allocation returns null, but the text
  // stays logged in converted.
  if (firmware::state::live().memory.allocate_pool(EfiBootServicesData, path.size(), &block) != EFI_SUCCESS)
    return nullptr;
  std::memcpy(block, path.data(), path.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(block);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI convert_text_to_device_node(const CHAR16 *text) {
  (void)text;
  EFI_STATUS status = EFI_SUCCESS;
  (void)firmware::current().enter_call(service::ConvertTextToDeviceNode, &status);
  return nullptr;
}

}  // namespace

device_path_bytes device_path_node(uint8_t type, uint8_t subtype, const std::vector<uint8_t> &payload) {
  const size_t length = 4 + payload.size();
  // Length is stored as 16 bits, low byte first. A 6-byte payload gives length 10, stored as bytes
  // 10, 0.
  device_path_bytes node = {type, subtype, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  node.insert(node.end(), payload.begin(), payload.end());
  return node;
}

device_path_bytes file_path_node(const std::u16string &text) {
  std::vector<uint8_t> payload;
  for (char16_t unit : text) {
    // Each UTF-16 unit goes in low byte first, followed by a two-byte NUL. So u"AB" gives payload
    // 41 00 42 00 00 00 and a node length of 10.
    payload.push_back(static_cast<uint8_t>(unit));
    payload.push_back(static_cast<uint8_t>(unit >> 8));
  }
  payload.push_back(0);
  payload.push_back(0);
  return device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload);
}

device_path_bytes end_node() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

device_path_bytes device_path(const std::vector<device_path_bytes> &nodes) {
  device_path_bytes path;
  for (const auto &node : nodes) path.insert(path.end(), node.begin(), node.end());
  const device_path_bytes end = end_node();
  path.insert(path.end(), end.begin(), end.end());
  return path;
}

device_path_from_text::device_path_from_text(firmware &fw) : protocol{} {
  protocol.ConvertTextToDeviceNode = convert_text_to_device_node;
  protocol.ConvertTextToDevicePath = convert_text_to_device_path;
  // Only the most recently constructed instance serves conversions.
  live_text_protocol = this;
  fw.add_protocol(fw.add_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &protocol);
}

device_path_from_text::~device_path_from_text() {
  if (live_text_protocol == this) live_text_protocol = nullptr;
}

}  // namespace fake
