// The fake file system: FAT-like lookup, EFI_FILE_INFO's size rule, reads,
// open-handle accounting and faults.
#include "tests/fake_firmware/fake_file_system.h"

#include <gtest/gtest.h>

#include <cstring>

namespace service = fake::service;

namespace {

// Each test builds a volume holding one 7-byte file and opens its root. So open_handles starts at
// 1, and each test closes the root itself.
struct fixture {
  fake::firmware fw;
  fake::simple_file_system fs{fw, {}};
  EFI_FILE_PROTOCOL *root = nullptr;

  fixture() {
    fs.add_file(u"EFI\\Boot\\Initrd.img", {1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(fs.protocol.OpenVolume(&fs.protocol, &root), EFI_SUCCESS);
  }
};

TEST(FakeFileSystem, OpenIgnoresCaseAndEmptyComponents_CountsHandlesUntilClosed) {
  fixture f;
  EFI_FILE_PROTOCOL *file = nullptr;
  // The leading separator, the doubled separator and the mixed case all resolve to the stored
  // EFI\Boot\Initrd.img.
  ASSERT_EQ(f.root->Open(f.root, &file, u"\\efi\\\\BOOT\\initrd.IMG", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *directory = nullptr;
  ASSERT_EQ(f.root->Open(f.root, &directory, u"efi\\boot", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  EFI_FILE_PROTOCOL *relative = nullptr;
  ASSERT_EQ(directory->Open(directory, &relative, u"initrd.img", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  // Root, file, directory and the file opened relative to the directory make four.
  EXPECT_EQ(f.fs.open_handles(), 4u);
  EFI_FILE_PROTOCOL *missing = nullptr;
  // '/' is not a separator, so the whole name is one component and nothing matches.
  EXPECT_EQ(f.root->Open(f.root, &missing, u"efi/boot/initrd.img", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
  // Mode 3 is read plus write, which the read-only fake refuses.
  EXPECT_EQ(f.root->Open(f.root, &missing, u"\\efi\\boot\\initrd.img", 3, 0), EFI_WRITE_PROTECTED);
  for (EFI_FILE_PROTOCOL *handle : {relative, directory, file, f.root}) EXPECT_EQ(handle->Close(handle), EFI_SUCCESS);
  EXPECT_EQ(f.fs.open_handles(), 0u);
}

TEST(FakeFileSystem, GetInfo_TooSmallGivesNeededSizeThenTheRecordWithTheStoredName) {
  fixture f;
  EFI_FILE_PROTOCOL *file = nullptr;
  ASSERT_EQ(f.root->Open(f.root, &file, u"\\EFI\\BOOT\\INITRD.IMG", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  // sizeof on the UTF-16 literal counts its NUL, matching GetInfo's rule: the offset plus 11
  // units.
  const UINTN needed = EFI_FILE_INFO_NAME_OFFSET + sizeof(u"Initrd.img");
  UINTN size = needed - 1;
  alignas(8) uint8_t record[200] = {};
  // One byte short gives EFI_BUFFER_TOO_SMALL and the needed size. The next call reuses that size.
  EXPECT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, record), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, needed);
  ASSERT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, record), EFI_SUCCESS);
  const auto *info = reinterpret_cast<const EFI_FILE_INFO *>(record);
  EXPECT_EQ(info->Size, needed);
  EXPECT_EQ(info->FileSize, 7u);
  // The name comes back as stored, not in the upper case used to open it.
  EXPECT_EQ(std::memcmp(record + EFI_FILE_INFO_NAME_OFFSET, u"Initrd.img", sizeof(u"Initrd.img")), 0);
  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(f.root->Close(f.root), EFI_SUCCESS);
}

TEST(FakeFileSystem, ReadDeliversChunksThenZeroAtTheEnd) {
  fixture f;
  // With a 3-byte chunk the 7 bytes arrive as 3, 3 and 1, then a zero-length read marks the end.
  f.fs.read_chunk = 3;
  EFI_FILE_PROTOCOL *file = nullptr;
  ASSERT_EQ(f.root->Open(f.root, &file, u"efi\\boot\\initrd.img", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
  uint8_t buffer[16] = {};
  UINTN count = sizeof(buffer);
  ASSERT_EQ(file->Read(file, &count, buffer), EFI_SUCCESS);
  EXPECT_EQ(count, 3u);
  count = sizeof(buffer);
  ASSERT_EQ(file->Read(file, &count, buffer + 3), EFI_SUCCESS);
  count = sizeof(buffer);
  ASSERT_EQ(file->Read(file, &count, buffer + 6), EFI_SUCCESS);
  EXPECT_EQ(count, 1u);
  count = sizeof(buffer);
  ASSERT_EQ(file->Read(file, &count, buffer + 7), EFI_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(std::memcmp(buffer, "\1\2\3\4\5\6\7", 7), 0);
  EXPECT_EQ(file->Close(file), EFI_SUCCESS);
  EXPECT_EQ(f.root->Close(f.root), EFI_SUCCESS);
}

TEST(FakeFileSystem, InjectedFault_ReturnsStatusWithoutActing) {
  fixture f;
  // Only the first Open fails. It creates no handle, so just the root stays counted.
  f.fw.fail_call(service::Open, 1, EFI_DEVICE_ERROR);
  EFI_FILE_PROTOCOL *file = nullptr;
  EXPECT_EQ(f.root->Open(f.root, &file, u"efi\\boot\\initrd.img", EFI_FILE_MODE_READ, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.fs.open_handles(), 1u);
  // A refused Close leaves the handle open. The second Close succeeds because the fault was used
  // up.
  f.fw.fail_call(service::Close, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(f.root->Close(f.root), EFI_DEVICE_ERROR);
  EXPECT_EQ(f.fs.open_handles(), 1u);
  EXPECT_EQ(f.root->Close(f.root), EFI_SUCCESS);
  EXPECT_EQ(f.fs.open_handles(), 0u);
}

}  // namespace
