# The host build drives the AArch64 image build: the same source tree,
# configured with cmake/aarch64-efi.cmake into ${CMAKE_BINARY_DIR}/image and
# built as part of every host build. End-to-end tests use the variables set
# here:
#   KARVO_IMAGE_FILE                   the checked image (karvo.efi)
#   KARVO_IMAGE_CORRUPT_FILE           the same image with undecodable deflate data
#   KARVO_TEST_KERNEL_FILE             the test kernel binary built by the image build
#   KARVO_TEST_KERNEL_EXEC_REGION_FILE its code-region size (decimal, in a file)
include(ExternalProject)

set(KARVO_KERNEL "" CACHE FILEPATH
  "Kernel image carried as the image's payload; empty: the test kernel")
set(KARVO_KERNEL_EXEC_REGION_BYTES "" CACHE STRING
  "Bytes at the start of KARVO_KERNEL that hold its code (required with KARVO_KERNEL)")

set(KARVO_IMAGE_BINARY_DIR ${CMAKE_BINARY_DIR}/image)
set(KARVO_IMAGE_FILE ${KARVO_IMAGE_BINARY_DIR}/boot/image/karvo.efi)
set(KARVO_IMAGE_CORRUPT_FILE ${KARVO_IMAGE_BINARY_DIR}/boot/image/karvo-corrupt.efi)
set(KARVO_TEST_KERNEL_FILE ${KARVO_IMAGE_BINARY_DIR}/test_kernel/karvo-test-kernel.bin)
set(KARVO_TEST_KERNEL_EXEC_REGION_FILE ${KARVO_IMAGE_BINARY_DIR}/test_kernel/exec_region_bytes.txt)
foreach(name KARVO_IMAGE_FILE KARVO_IMAGE_CORRUPT_FILE KARVO_TEST_KERNEL_FILE KARVO_TEST_KERNEL_EXEC_REGION_FILE)
  set(${name} ${${name}} CACHE INTERNAL "Built by the image build")
endforeach()

# Settings of the image build that may be given to the host build.
set(image_args
  -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/aarch64-efi.cmake
  -DKARVO_KERNEL=${KARVO_KERNEL}
  -DKARVO_KERNEL_EXEC_REGION_BYTES=${KARVO_KERNEL_EXEC_REGION_BYTES})
get_cmake_property(cache_names CACHE_VARIABLES)
foreach(name IN LISTS cache_names)
  if(name MATCHES "^KARVO_(TEST_KERNEL_PAD_BYTES|SBAT_.*|ARM64_.*)$")
    list(APPEND image_args -D${name}=${${name}})
  endif()
endforeach()

ExternalProject_Add(karvo_image
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${KARVO_IMAGE_BINARY_DIR}
  CMAKE_ARGS ${image_args}
  # The inner build knows its own dependencies; let it decide every time.
  BUILD_ALWAYS TRUE
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${KARVO_IMAGE_FILE} ${KARVO_IMAGE_CORRUPT_FILE}
                   ${KARVO_TEST_KERNEL_FILE} ${KARVO_TEST_KERNEL_EXEC_REGION_FILE})
