/*
 * Defines the shared option flags; each is 0 until an option sets it.
 */
#include "lib/boot_flags.h"

constinit boot_option_flags_record boot_option_flags{};
