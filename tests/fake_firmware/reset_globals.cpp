// Puts the system's globals back to their load-time values between tests, as
// a fresh load of the image would find them.
#include "firmware/efi_system_table.h"
#include "tests/fake_firmware/fake_firmware.h"

// Headers of further globals: one include per line, below.
#include "console/log.h"
#include "cmdline/options.h"
#include "graphics/video_request.h"
#include "decompress/heap.h"
#include "platform/secure_boot.h"

namespace fake {

void reset_system_globals() {
  firmware_system_table = nullptr;
  efi_set_boot_services_ending(false);
  // Further globals of the system: one line each, below.
  severity_threshold = SEVERITY_THRESHOLD_DEFAULT;
  boot_option_flags = {};
  video_mode_request = {};
  bump_next = 0;
  bump_start = 0;
  bump_limit = 0;
  bump_live_blocks = 0;
  secure_boot_state_cache = SECURE_BOOT_NOT_YET_READ;
}

}  // namespace fake
