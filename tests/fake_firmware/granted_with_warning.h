// A firmware that does what it was asked and answers a warning all the same:
// the ordinal-th call of a wrapped allocation service keeps its effect (the
// pages or the pool block stay granted and are handed out) and returns
// EFI_WARN_STALE_DATA. fail_call stands for the other kind of warning, the
// one that comes without the work done.
//
// The wrapping lasts as long as the firmware's system table; one service at
// a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_services.h"

namespace fake {

struct granted_with_warning {
  static inline decltype(EFI_BOOT_SERVICES::AllocatePages) allocate_pages = nullptr;
  static inline decltype(EFI_BOOT_SERVICES::AllocatePool) allocate_pool = nullptr;
  static inline uint64_t warned_ordinal = 0;

  static EFI_STATUS warned(const char *name, EFI_STATUS status) {
    return status == EFI_SUCCESS && firmware::current().call_count(name) == warned_ordinal ? EFI_WARN_STALE_DATA
                                                                                              : status;
  }
  static EFI_STATUS EFIAPI pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN count,
                                 EFI_PHYSICAL_ADDRESS *memory) {
    return warned(service::AllocatePages, allocate_pages(type, memory_type, count, memory));
  }
  static EFI_STATUS EFIAPI pool(EFI_MEMORY_TYPE pool_type, UINTN size, VOID **buffer) {
    return warned(service::AllocatePool, allocate_pool(pool_type, size, buffer));
  }

  // Wraps fw's AllocatePages or AllocatePool; any other name ends the test
  // at once.
  static void wrap(firmware &fw, const std::string &name, uint64_t ordinal) {
    EFI_BOOT_SERVICES *boot = fw.system_table()->BootServices;
    warned_ordinal = ordinal;
    if (name == service::AllocatePages) {
      allocate_pages = boot->AllocatePages;
      boot->AllocatePages = pages;
    } else if (name == service::AllocatePool) {
      allocate_pool = boot->AllocatePool;
      boot->AllocatePool = pool;
    } else {
      std::fprintf(stderr, "granted_with_warning: no allocation service named \"%s\"\n", name.c_str());
      std::abort();
    }
  }
};

// Makes the ordinal-th call of the named service answer status without
// acting or, when granted (AllocatePages and AllocatePool only), do its
// work and answer EFI_WARN_STALE_DATA all the same.
inline void refuse_call(firmware &fw, const std::string &name, uint64_t ordinal, EFI_STATUS status, bool granted) {
  if (granted) {
    granted_with_warning::wrap(fw, name, ordinal);
  } else {
    fw.fail_call(name, ordinal, status);
  }
}

// The three ways an allocation can grant nothing usable: refused, answered
// with a warning without the work done, and done yet answered with a warning.
struct allocation_refusal {
  const char *name;
  EFI_STATUS injected;
  bool granted;
};

inline constexpr allocation_refusal ALLOCATION_REFUSALS[] = {
    {"Refused", EFI_OUT_OF_RESOURCES, false},
    {"Warns", EFI_WARN_STALE_DATA, false},
    {"GrantedWithWarning", EFI_WARN_STALE_DATA, true},
};

}  // namespace fake
