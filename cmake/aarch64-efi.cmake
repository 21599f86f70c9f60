# Toolchain for the AArch64 UEFI image: clang-16 and lld-16, freestanding,
# no C library. The host build configures the image build with this file
# (see cmake/image_build.cmake); it can also be used on its own:
#   cmake -S . -B build/img -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-efi.cmake
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(KARVO_IMAGE_TARGET aarch64-none-elf)
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_ASM_COMPILER clang-16)
set(CMAKE_C_COMPILER_TARGET ${KARVO_IMAGE_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${KARVO_IMAGE_TARGET})
set(CMAKE_ASM_COMPILER_TARGET ${KARVO_IMAGE_TARGET})
set(CMAKE_AR llvm-ar-16 CACHE FILEPATH "Archiver for the image build")
set(CMAKE_RANLIB llvm-ranlib-16 CACHE FILEPATH "Archive indexer for the image build")

# There is no C library to link a test program against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(KARVO_IMAGE ON CACHE BOOL "Build the AArch64 UEFI image instead of the host build" FORCE)

set(KARVO_LLD ld.lld-16 CACHE STRING "Linker for the image")
set(KARVO_OBJCOPY llvm-objcopy-16 CACHE STRING "objcopy for the image")
set(KARVO_NM llvm-nm-16 CACHE STRING "nm for the image")

# Flags for every object of the image (karvo_add_library adds them).
# -fPIE and direct access to external data: every reference from code is
# PC-relative (adrp/add), never through a GOT, so the image runs wherever the
# firmware loads it without base relocations. Only the compiler's own
# freestanding headers are on the include path. -Os: the image's own code
# takes a negligible part of a boot (inflate is zlib's, built by Debian), so
# it is built for size.
set(KARVO_IMAGE_FLAGS
  -ffreestanding -nostdlibinc
  -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fPIE -fdirect-access-external-data
  -fno-stack-protector
  -ffunction-sections -fdata-sections
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -Os)
