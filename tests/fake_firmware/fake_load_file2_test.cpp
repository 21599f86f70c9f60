// The fake initrd loader and the fake device-path-from-text protocol: what
// LocateDevicePath finds, the probe and load answers, the pool a path takes.
#include "tests/fake_firmware/fake_load_file2.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/fake_firmware/fake_device_path_text.h"

namespace service = fake::service;

namespace {

// {5568e427-68fc-4f3d-ac74-ca555231cc68}
constexpr EFI_GUID INITRD_MEDIA = {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

// LocateDevicePath should match the loader's own path and advance the cursor past the vendor node
// to the end node.
TEST(FakeLoadFile2, LocateDevicePathFindsTheLoaderAndStopsOnTheEndNode) {
  fake::firmware fw;
  fake::load_file2_protocol loader(fw, {9, 8, 7});
  // A copy is used so the cursor walks a path the firmware does not hold.
  std::vector<uint8_t> path = loader.device_path;
  auto *cursor = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(fw.system_table()->BootServices->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &cursor, &handle),
            EFI_SUCCESS);
  EXPECT_EQ(handle, loader.handle);
  EXPECT_EQ(cursor->Type, END_DEVICE_PATH_TYPE);
  // The vendor GUID follows the 4-byte node header: Type, SubType and a 2-byte Length.
  EXPECT_EQ(std::memcmp(path.data() + 4, &INITRD_MEDIA, 16), 0);
}

TEST(FakeLoadFile2, ProbeThenLoad_AnswersAsConfigured) {
  fake::firmware fw;
  fake::load_file2_protocol loader(fw, {9, 8, 7});
  std::vector<uint8_t> end = fake::end_node();
  auto *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(end.data());
  UINTN size = 0;
  // A null buffer is a probe: it fails with the file's size of 3 bytes.
  EXPECT_EQ(loader.protocol.LoadFile(&loader.protocol, path, 0, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 3u);
  uint8_t buffer[3] = {};
  // A buffer of exactly the file's size loads it.
  ASSERT_EQ(loader.protocol.LoadFile(&loader.protocol, path, 0, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 9);
  loader.delivered_size = 5;
  ASSERT_EQ(loader.protocol.LoadFile(&loader.protocol, path, 0, &size, buffer), EFI_SUCCESS);
  // delivered_size overrides the reported size even though only 3 bytes were copied.
  EXPECT_EQ(size, 5u);
  // A non-zero BootPolicy is always refused.
  EXPECT_EQ(loader.protocol.LoadFile(&loader.protocol, path, 1, &size, buffer), EFI_UNSUPPORTED);
  fw.fail_call(service::LoadFile, 5, EFI_DEVICE_ERROR);
  // Fault injection decides the call before the loader runs.
  EXPECT_EQ(loader.protocol.LoadFile(&loader.protocol, path, 0, &size, buffer), EFI_DEVICE_ERROR);
}

TEST(FakeDevicePathText, KnownNodesAndFilePaths_InFirmwarePoolTheCallerFrees) {
  fake::firmware fw;
  fake::device_path_from_text text(fw);
  // A node of type 1, subtype 4, with a two-byte payload; only registered text turns into a known
  // node.
  const fake::device_path_bytes disk = fake::device_path_node(1, 4, {1, 2});
  text.add_node(u"Disk(1)", disk);
  // Text after the registered node is expected to become a file-path node, as the comparison below
  // checks.
  EFI_DEVICE_PATH_PROTOCOL *path = text.protocol.ConvertTextToDevicePath(u"Disk(1)/\\a\\b.img");
  ASSERT_NE(path, nullptr);
  // The whole path comes back as one firmware pool block, which the caller frees.
  EXPECT_EQ(fw.pool_blocks_held(), 1u);
  const fake::device_path_bytes expected = fake::device_path({disk, fake::file_path_node(u"\\a\\b.img")});
  EXPECT_EQ(std::memcmp(path, expected.data(), expected.size()), 0);
  EXPECT_EQ(fw.system_table()->BootServices->FreePool(path), EFI_SUCCESS);
  EXPECT_EQ(fw.pool_blocks_held(), 0u);
  fw.fail_call(service::ConvertTextToDevicePath, 2, EFI_OUT_OF_RESOURCES);
  // Under an injected failure the conversion returns null.
  EXPECT_EQ(text.protocol.ConvertTextToDevicePath(u"a.img"), nullptr);
}

}  // namespace
