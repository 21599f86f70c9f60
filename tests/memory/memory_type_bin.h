// Models the memory-type reservations ("bins") of EDK2-based firmware on top
// of the fake: the firmware keeps a range for one memory type of its own (a
// runtime type, say); free pages of that range may appear in the map as
// EfiConventionalMemory when a free range runs past the bin's end, yet an
// AllocatePages(AllocateAddress) of any other memory type that starts inside
// the bin answers EFI_NOT_FOUND. Observed on the firmware under QEMU, where
// the top 32 KiB of the 600-page EfiRuntimeServicesData bin are listed as
// conventional. Everything else is passed on to the fake unchanged.
#pragma once

#include <cstdint>

#include "tests/fake_firmware/fake_firmware.h"

namespace fake {

class memory_type_bin {
 public:
  memory_type_bin(firmware &fw, uint64_t start, uint64_t bytes, EFI_MEMORY_TYPE type)
      : services_(fw.system_table()->BootServices),
        saved_(services_->AllocatePages),
        start_(start),
        end_(start + bytes - 1),
        type_(type) {
    active_ = this;
    services_->AllocatePages = allocate_pages;
  }
  ~memory_type_bin() {
    services_->AllocatePages = saved_;
    active_ = nullptr;
  }
  memory_type_bin(const memory_type_bin &) = delete;
  memory_type_bin &operator=(const memory_type_bin &) = delete;

  uint64_t refused = 0;

 private:
  static EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                          EFI_PHYSICAL_ADDRESS *memory) {
    memory_type_bin &bin = *active_;
    if (type == AllocateAddress && memory_type != bin.type_ && *memory >= bin.start_ && *memory <= bin.end_) {
      ++bin.refused;
      return EFI_NOT_FOUND;
    }
    return bin.saved_(type, memory_type, pages, memory);
  }

  static inline memory_type_bin *active_ = nullptr;
  EFI_BOOT_SERVICES *services_;
  EFI_STATUS(EFIAPI *saved_)(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *);
  uint64_t start_;
  uint64_t end_;
  EFI_MEMORY_TYPE type_;
};

}  // namespace fake
