#include "boot/image_protect.h"

#include "arch_cpu.h"
#include "boot/arch/sync_code_region.h"
#include "console/log.h"
#include "firmware/efi_protocols.h"

namespace {

constexpr uint64_t CTR_EL0_IDC = 1ull << 28;
constexpr unsigned CTR_EL0_DMINLINE_SHIFT = 16;
constexpr uint64_t CTR_EL0_DMINLINE_MASK = 0xf;
// DminLine counts 4-byte words.
constexpr uint32_t CACHE_WORD_BYTES = 4;

constexpr unsigned CLIDR_EL1_LOUIS_SHIFT = 21;
constexpr unsigned CLIDR_EL1_LOC_SHIFT = 24;
constexpr unsigned CLIDR_EL1_LOUU_SHIFT = 27;
constexpr uint64_t CLIDR_EL1_LEVEL_MASK = 7;

uint64_t clidr_level(uint64_t clidr, unsigned shift) { return (clidr >> shift) & CLIDR_EL1_LEVEL_MASK; }

// Bytes of the smallest data-cache line.
uint32_t dcache_line_bytes(uint64_t ctr) {
  return CACHE_WORD_BYTES << ((ctr >> CTR_EL0_DMINLINE_SHIFT) & CTR_EL0_DMINLINE_MASK);
}

// The data cache needs cleaning for instruction fetch unless the processor
// says so itself (IDC) or has no cache level to clean to.
bool dcache_clean_needed() {
  if ((arch_read_ctr_el0() & CTR_EL0_IDC) != 0) return false;
  const uint64_t clidr = arch_read_clidr_el1();
  if (clidr_level(clidr, CLIDR_EL1_LOC_SHIFT) == 0) return false;
  return clidr_level(clidr, CLIDR_EL1_LOUU_SHIFT) != 0 || clidr_level(clidr, CLIDR_EL1_LOUIS_SHIFT) != 0;
}

}  // namespace

void clean_caches_and_protect_image(uint64_t kernel_base, uint64_t kernel_size) {
  const uint64_t code_size = KERNEL_EXEC_REGION_BYTES;
  const uint32_t line = dcache_line_bytes(arch_read_ctr_el0());
  arch_sync_code_region(kernel_base, code_size, line, dcache_clean_needed());
  efi_protect_kernel_image(kernel_base, static_cast<uint32_t>(kernel_size), code_size);
}

void efi_protect_kernel_image(uint64_t kernel_base, uint32_t kernel_size, uint64_t code_size) {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL *protocol = nullptr;
  EFI_STATUS status = firmware_system_table->BootServices->LocateProtocol(
      &EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, reinterpret_cast<void **>(&protocol));
  if (EFI_ERROR(status) || protocol == nullptr) return;

  uint64_t attributes = 0;
  // The changes below follow the attributes read, so they need a read the
  // firmware confirmed.
  status = protocol->GetMemoryAttributes(protocol, kernel_base, kernel_size, &attributes);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n", status);
    return;
  }
  status = protocol->SetMemoryAttributes(protocol, kernel_base, code_size, EFI_MEMORY_RO);
  if (EFI_ERROR(status)) {
    log_printf(LOG_WARNING "WARNING: Failed to remap code region read-only\n");
    return;
  }
  if ((attributes & EFI_MEMORY_XP) != 0) {
    status = protocol->ClearMemoryAttributes(protocol, kernel_base, code_size, EFI_MEMORY_XP);
    if (EFI_ERROR(status)) log_printf(LOG_WARNING "WARNING: Failed to remap code region executable\n");
  } else if (code_size < kernel_size) {
    // A code region that fills the block leaves no data region; a change of
    // zero bytes is not a valid request.
    status = protocol->SetMemoryAttributes(protocol, kernel_base + code_size, kernel_size - code_size, EFI_MEMORY_XP);
    if (EFI_ERROR(status)) log_printf(LOG_WARNING "WARNING: Failed to remap data region non-executable\n");
  }
}
