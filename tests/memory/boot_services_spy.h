// Records the arguments of the memory services the code under test calls and
// passes every call on to the fake firmware unchanged. New pool blocks are
// filled with POOL_POISON so that tests can see which bytes the code wrote.
// Used where the fake's own accounting does not show arguments (page counts,
// the top of a search, the contents of a block at the moment it is freed).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace spy {

inline constexpr uint8_t POOL_POISON = 0xa5;

struct allocate_pages_call {
  EFI_ALLOCATE_TYPE type;
  EFI_MEMORY_TYPE memory_type;
  UINTN pages;
  EFI_PHYSICAL_ADDRESS memory_in;
};

struct free_pages_call {
  EFI_PHYSICAL_ADDRESS memory;
  UINTN pages;
  bool operator==(const free_pages_call &) const = default;
};

struct get_memory_map_call {
  UINTN size_in;
  bool with_buffer;
};

struct allocate_pool_call {
  EFI_MEMORY_TYPE type;
  UINTN size;
};

class boot_services_spy {
 public:
  explicit boot_services_spy(fake::firmware &fw) : services_(fw.system_table()->BootServices), saved_(*services_) {
    active_ = this;
    services_->AllocatePages = allocate_pages;
    services_->FreePages = free_pages;
    services_->GetMemoryMap = get_memory_map;
    services_->AllocatePool = allocate_pool;
    services_->FreePool = free_pool;
  }
  ~boot_services_spy() {
    services_->AllocatePages = saved_.AllocatePages;
    services_->FreePages = saved_.FreePages;
    services_->GetMemoryMap = saved_.GetMemoryMap;
    services_->AllocatePool = saved_.AllocatePool;
    services_->FreePool = saved_.FreePool;
    active_ = nullptr;
  }
  boot_services_spy(const boot_services_spy &) = delete;
  boot_services_spy &operator=(const boot_services_spy &) = delete;

  std::vector<allocate_pages_call> allocate_pages_calls;
  std::vector<free_pages_call> free_pages_calls;
  std::vector<get_memory_map_call> get_memory_map_calls;
  std::vector<allocate_pool_call> allocate_pool_calls;
  // Runs with each block handed to FreePool, before the fake frees it.
  std::function<void(const void *block)> before_free_pool;

 private:
  static EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                          EFI_PHYSICAL_ADDRESS *memory) {
    active_->allocate_pages_calls.push_back({type, memory_type, pages, *memory});
    return active_->saved_.AllocatePages(type, memory_type, pages, memory);
  }
  static EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    active_->free_pages_calls.push_back({memory, pages});
    return active_->saved_.FreePages(memory, pages);
  }
  static EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                          UINTN *descriptor_size, UINT32 *version) {
    active_->get_memory_map_calls.push_back({*size, map != nullptr});
    return active_->saved_.GetMemoryMap(size, map, key, descriptor_size, version);
  }
  static EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
    active_->allocate_pool_calls.push_back({type, size});
    EFI_STATUS status = active_->saved_.AllocatePool(type, size, buffer);
    if (status == EFI_SUCCESS) std::memset(*buffer, POOL_POISON, size);
    return status;
  }
  static EFI_STATUS EFIAPI free_pool(VOID *buffer) {
    if (active_->before_free_pool) active_->before_free_pool(buffer);
    return active_->saved_.FreePool(buffer);
  }

  static inline boot_services_spy *active_ = nullptr;
  EFI_BOOT_SERVICES *services_;
  EFI_BOOT_SERVICES saved_;
};

}  // namespace spy
