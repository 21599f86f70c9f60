// Puts the system's globals back to their load-time values between tests, as
// a fresh load of the image would find them. Every test binary links this
// (karvo_test_globals); it registers itself with the fake firmware, which
// calls it whenever a firmware is made or destroyed.
#include "firmware/efi_system_table.h"
#include "tests/fake_firmware/fake_firmware.h"

// Headers of further globals: one include per line, below.
#include "console/log.h"
#include "cmdline/options.h"
#include "graphics/video_request.h"
#include "decompress/heap.h"
#include "platform/secure_boot.h"
#include "bootfiles/files.h"

namespace {

void reset_globals() {
  // Further globals of the system: one line each, below.
  severity_threshold = SEVERITY_THRESHOLD_DEFAULT;
  boot_option_flags = {};
  video_mode_request = {};
  bump_next = 0;
  bump_start = 0;
  bump_limit = 0;
  bump_live_blocks = 0;
  secure_boot_state_cache = SECURE_BOOT_NOT_YET_READ;
  text_path_protocol_cache = nullptr;
}

// Test code may run at static initialisation; system code may not.
const bool registered = [] {
  fake::set_globals_reset(reset_globals);
  return true;
}();

}  // namespace
