// Build-time values that the image build defines for real; host tests and
// tools get these stand-ins.
#include <cstdint>

extern "C" const uint32_t KERNEL_EXEC_REGION_BYTES = 0x10000;
