// The gzip member that carries the kernel. The image build places it in the
// code section and defines both symbols; host builds link a test payload.
#pragma once

#include <stdint.h>

// First byte of the member.
extern "C" const uint8_t compressed_image_start[];
// First byte after the member; its last four bytes are ISIZE, little-endian
// and with no alignment guarantee.
extern "C" const uint8_t compressed_image_end[];
