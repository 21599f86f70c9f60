// What the kernel received, read back from the fake firmware and the host
// stand-in of the jump: the device tree through libfdt's read interface, the
// final-map table and the call log around ExitBootServices.
#pragma once

#include <libfdt.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "arch_cpu.h"
#include "boot/continue_boot.h"
#include "memory/memory_map.h"
#include "platform/random.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace handoff {

inline std::optional<std::vector<uint8_t>> chosen_property(const void *tree, const char *name) {
  const int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0) return std::nullopt;
  int length = 0;
  const void *value = fdt_getprop(tree, chosen, name, &length);
  if (value == nullptr) return std::nullopt;
  const auto *bytes = static_cast<const uint8_t *>(value);
  return std::vector<uint8_t>(bytes, bytes + length);
}

inline uint64_t be_bytes(const std::vector<uint8_t> &bytes) {
  uint64_t value = 0;
  for (uint8_t b : bytes) value = value << 8 | b;
  return value;
}

// The chosen property as a big-endian number, or all ones when it is absent.
inline uint64_t chosen_number(const void *tree, const char *name) {
  const auto bytes = chosen_property(tree, name);
  return bytes ? be_bytes(*bytes) : ~0ULL;
}

inline const void *kernel_tree() { return reinterpret_cast<const void *>(host_cpu.kernel_argument); }

// Services called after the first ExitBootServices call, ExitBootServices
// itself and GetMemoryMap excepted.
inline std::vector<std::string> calls_after_exit(const fake::firmware &fw) {
  std::vector<std::string> after;
  bool exiting = false;
  for (const auto &call : fw.calls()) {
    if (call.service == fake::service::ExitBootServices) {
      exiting = true;
      continue;
    }
    if (exiting && call.service != fake::service::GetMemoryMap) after.push_back(call.service);
  }
  return after;
}

inline bool exit_called(const fake::firmware &fw) { return fw.call_count(fake::service::ExitBootServices) != 0; }

// Checks what a kernel that was entered finds: x0 the tree, whose /chosen
// points at the system table and at the installed final map, and nothing but
// SetVirtualAddressMap called after boot services ended.
inline void expect_handed_over(fake::firmware &fw, uint64_t kernel_base) {
  ASSERT_EQ(host_cpu.kernel_entries, 1u);
  EXPECT_EQ(host_cpu.kernel_entry, kernel_base);
  EXPECT_TRUE(fw.boot_services_exited());
  for (const auto &service : calls_after_exit(fw)) EXPECT_EQ(service, fake::service::SetVirtualAddressMap);
  const void *tree = kernel_tree();
  ASSERT_EQ(fdt_check_header(tree), 0);
  EXPECT_LE(fdt_totalsize(tree), 0x200000u);
  EXPECT_EQ(chosen_number(tree, "karvo,uefi-system-table"), reinterpret_cast<uint64_t>(fw.system_table()));
  const auto *map = static_cast<const memory_map_record *>(fw.configuration_table(KARVO_MEMORY_MAP_TABLE_GUID));
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(chosen_number(tree, "karvo,uefi-mmap-start"), reinterpret_cast<uint64_t>(map->Descriptors));
  EXPECT_EQ(chosen_number(tree, "karvo,uefi-mmap-size"), map->MemoryMapSize);
  EXPECT_EQ(chosen_number(tree, "karvo,uefi-mmap-desc-size"), map->DescriptorSize);
  EXPECT_EQ(chosen_number(tree, "karvo,uefi-mmap-desc-ver"), map->DescriptorVersion);
}

}  // namespace handoff
