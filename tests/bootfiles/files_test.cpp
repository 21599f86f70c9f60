/*
 * Tests for efi_read_files_named_by_option: it scans the loaded image's options for "initrd="
 * names, opens each one on the image's own file system or on a file system named by device-path
 * text, and joins the files back to back in one block of pages. Each fixture builds a fake
 * firmware with a simple file system on the image's device, runs the call once, then checks the
 * status, the joined bytes and the Open names in order. It also checks that every handle, page and
 * pool block was given back. The parameter tables cover the name scan, how the block grows, the
 * failure of each service, size faults and device-path text names.
 */
#include "bootfiles/files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "console/log.h"
#include "memory/pages.h"
#include "tests/fake_firmware/fake_device_path_text.h"
#include "tests/fake_firmware/fake_file_system.h"
#include "tests/bootfiles/file_content.h"
#include "tests/fake_firmware/fake_firmware.h"

namespace service = fake::service;

namespace {

using bootfiles_test::pattern;

// Passed as both the soft and the hard address limit when a test does not care where the block
// lands.
constexpr uint64_t NO_LIMIT = UINT64_MAX;
// Written into base and size before each call, so a test can prove a failing call never wrote its
// outputs.
constexpr uint64_t UNTOUCHED = 0x5a5a5a5a5a5a5a5aULL;

// Concatenates the expected file contents in order; with no parts, or only empty ones, the result
// is empty.
std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>> &parts) {
  std::vector<uint8_t> out;
  for (const auto &part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The image's own device carries a file system; everything a test opened
// there must be closed and every page and pool block given back.
class FilesTest : public testing::Test {
 protected:
  // Every fake file system and protocol in a test registers with this firmware, so it must be
  // built first.
  fake::firmware fw;
  // Installed on the loaded image's own DeviceHandle, which is where a plain "initrd=" name is
  // opened.
  fake::simple_file_system own{fw, {}, fw.loaded_image().DeviceHandle};
  // Kept at UNTOUCHED until the call under test writes it; loaded() and release() are only
  // meaningful after EFI_SUCCESS.
  uint64_t base = UNTOUCHED;
  uint64_t size = UNTOUCHED;

  // The threshold is set to debug so that any message the code emits, down to debug level, would
  // reach the console text the tests compare, often against "".
  FilesTest() { severity_threshold = SEVERITY_THRESHOLD_DEBUG; }

  // Sets the options and then runs the real call with "initrd=" and the given limits, writing into
  // base and size.
  EFI_STATUS read(const std::u16string &options, uint64_t soft = NO_LIMIT, uint64_t hard = NO_LIMIT) {
    fw.set_load_options(options);
    return efi_read_files_named_by_option(&fw.loaded_image(), u"initrd=", 14, soft, hard, &base, &size);
  }

  // Copies size bytes starting at base; this reads memory the call claimed, so call it only after
  // a successful read and before release().
  std::vector<uint8_t> loaded() const {
    const auto *bytes = reinterpret_cast<const uint8_t *>(base);
    return std::vector<uint8_t>(bytes, bytes + size);
  }

  // Each test ends here, so a leaked page, pool block or open file handle makes it fail.
  void expect_nothing_held() {
    EXPECT_EQ(fw.pages_held(), 0u);
    EXPECT_EQ(fw.pool_blocks_held(), 0u);
    EXPECT_EQ(own.open_handles(), 0u);
  }

  // Gives the joined block back; successful tests must call it before expect_nothing_held, or
  // pages_held stays above zero.
  void release() { efi_release_pages(size, base); }

  // Console text with the console's CR LF turned back into LF.
  std::string console() const {
    std::string text = fw.console_text();
    std::erase(text, '\r');
    return text;
  }
};

// ---- The "initrd=" scan -----------------------------------------------------------------------------

struct scan_case {
  const char *name;
  std::u16string options;
  std::vector<std::u16string> opened;  // names passed to Open, in order
};

const std::vector<std::pair<std::u16string, std::vector<uint8_t>>> SCAN_FILES = {
    {u"a.img", pattern(100, 1)},          {u"b.img", pattern(33, 2)},
    {u"dir\\sub\\a.img", pattern(70, 3)}, {u"a\tb", pattern(5, 4)},
    {u"a\rb", pattern(6, 5)},             {u"\"q\"", pattern(7, 6)},
    {std::u16string(255, u'n'), pattern(9, 7)},
};

std::vector<uint8_t> scan_file(const std::u16string &opened) {
  for (const auto &[path, bytes] : SCAN_FILES) {
    std::u16string canonical = opened;
    // Opened names may start with one backslash; it is stripped before matching so that both forms
    // find the same entry.
    if (!canonical.empty() && canonical[0] == u'\\') canonical.erase(0, 1);
    if (path == canonical) return bytes;
  }
  return {};
}

// Each case lists the exact names Open must receive. For example, "x initrd=/\\/dir/sub/a.img y"
// drops the leading separators, turns '/' into '\\' and stops at the space, giving
// dir\\sub\\a.img. A name ends at a space, LF or NUL, but not at a tab or CR. The option is found
// even inside "noinitrd=", and a 255-unit name is cut there, with the scan resuming at the next
// "initrd=".
const scan_case SCAN_CASES[] = {
    {"OneName", u"initrd=a.img", {u"a.img"}},
    {"TwoNamesInOrder", u"initrd=b.img quiet initrd=a.img", {u"b.img", u"a.img"}},
    {"LeadingSeparatorsDroppedSlashesTurned", u"x initrd=/\\/dir/sub/a.img y", {u"dir\\sub\\a.img"}},
    {"EndsAtSpace", u"initrd=a.img b.img", {u"a.img"}},
    {"EndsAtLineFeed", u"initrd=a.img\nb", {u"a.img"}},
    {"EndsAtNulAndScanGoesOn", std::u16string(u"initrd=a.img\0initrd=b.img", 25), {u"a.img", u"b.img"}},
    {"TabIsPartOfName", u"initrd=a\tb", {u"a\tb"}},
    {"CarriageReturnIsPartOfName", u"initrd=a\rb x", {u"a\rb"}},
    {"QuotesKept", u"initrd=\"q\"", {u"\"q\""}},
    {"InsideLongerWord", u"noinitrd=a.img", {u"a.img"}},
    {"AfterDoubleDash", u"quiet -- initrd=a.img", {u"a.img"}},
    {"EmptyNameBeforeTheNul", u"quiet initrd=", {u""}},
    {"NoOption", u"quiet splash", {}},
    {"Name255ThenScanGoesOnAfterIt", u"initrd=" + std::u16string(255, u'n') + u"initrd=b.img",
     {std::u16string(255, u'n'), u"b.img"}},
};

class FilesScan : public FilesTest, public testing::WithParamInterface<scan_case> {};

TEST_P(FilesScan, OpensEachNamedFileAndJoinsThemInOrder) {
  const scan_case &c = GetParam();
  // Every scan file is present in each case, so only the names found decide what gets opened.
  for (const auto &[path, bytes] : SCAN_FILES) own.add_file(path, bytes);

  const EFI_STATUS status = read(c.options);

  // The order here is the order of the bytes in the block, so a check on Open order is also a
  // check on join order.
  EXPECT_EQ(own.opened_names, c.opened);
  std::vector<std::vector<uint8_t>> parts;
  for (const auto &name : c.opened) parts.push_back(scan_file(name));
  // When no bytes are found, EFI_NOT_READY is returned and base and size are set to zero, not left
  // UNTOUCHED. This covers an empty name, no option at all and names whose files are empty.
  if (joined(parts).empty()) {
    EXPECT_EQ(status, EFI_NOT_READY);
    EXPECT_EQ(base, 0u);
    EXPECT_EQ(size, 0u);
  } else {
    ASSERT_EQ(status, EFI_SUCCESS) << fw.console_text();
    EXPECT_EQ(loaded(), joined(parts));
    // The block is claimed in whole granules, so its start lies on a granule border.
    EXPECT_EQ(base % ALLOCATION_GRANULE, 0u);
    release();
  }
  // A successful scan, or one that finds nothing, writes nothing at all to the console.
  EXPECT_EQ(console(), "");
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(Names, FilesScan, testing::ValuesIn(SCAN_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FilesTest, OptionAsTheVeryLastUnits_NotFound) {
  // With the flag false, "initrd=" is the very last units of the options and no name follows it.
  // Unlike EmptyNameBeforeTheNul, Open is then never called.
  fw.set_load_options(u"quiet initrd=", false);
  EXPECT_EQ(efi_read_files_named_by_option(&fw.loaded_image(), u"initrd=", 14, NO_LIMIT, NO_LIMIT, &base, &size),
            EFI_NOT_READY);
  EXPECT_EQ(fw.call_count(service::Open), 0u);
  expect_nothing_held();
}

TEST_F(FilesTest, Name300Units_CutAfter255) {
  const std::u16string long_name(300, u'k');
  // A 300-unit name is cut after 255 units; that name does not exist, so the call ends with
  // EFI_NOT_FOUND from Open.
  EXPECT_EQ(read(u"initrd=" + long_name), EFI_NOT_FOUND);
  ASSERT_EQ(own.opened_names.size(), 1u);
  EXPECT_EQ(own.opened_names[0], std::u16string(255, u'k'));
  expect_nothing_held();
}

TEST_F(FilesTest, EmptyOrOneByteOptions_ScanFallbackAndFindNothing) {
  // Options of zero bytes or of one byte hold no whole unit, so the scan finds nothing and the
  // result is EFI_NOT_READY with size zero.
  for (const auto &bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{'i'}}) {
    fw.set_load_options_bytes(bytes);
    EXPECT_EQ(efi_read_files_named_by_option(&fw.loaded_image(), u"initrd=", 14, NO_LIMIT, NO_LIMIT, &base, &size),
              EFI_NOT_READY);
    EXPECT_EQ(size, 0u);
  }
  EXPECT_EQ(fw.call_count(service::Open), 0u);
  expect_nothing_held();
}

TEST_F(FilesTest, MissingOutPointer_InvalidParameterAndNothingDone) {
  own.add_file(u"a.img", pattern(10, 1));
  fw.set_load_options(u"initrd=a.img");
  EXPECT_EQ(efi_read_files_named_by_option(&fw.loaded_image(), u"initrd=", 14, NO_LIMIT, NO_LIMIT, nullptr, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(efi_read_files_named_by_option(&fw.loaded_image(), u"initrd=", 14, NO_LIMIT, NO_LIMIT, &base, nullptr),
            EFI_INVALID_PARAMETER);
  // A null base or size pointer is refused before any protocol is looked up, and the other output
  // is left as it was.
  EXPECT_EQ(fw.call_count(service::HandleProtocol), 0u);
  EXPECT_EQ(size, UNTOUCHED);
}

TEST_F(FilesTest, EmptyFiles_OpenedAndClosedAddNothing) {
  own.add_file(u"e0", {});
  own.add_file(u"e1", {});
  EXPECT_EQ(read(u"initrd=e0 initrd=e1"), EFI_NOT_READY);
  EXPECT_EQ(own.opened_names.size(), 2u);
  // Empty files are opened and closed, but no page is claimed for them, so the result matches
  // finding no names.
  EXPECT_EQ(fw.call_count(service::AllocatePages), 0u);
  EXPECT_EQ(base, 0u);
  EXPECT_EQ(size, 0u);
  expect_nothing_held();
}

TEST_F(FilesTest, NamesAreMatchedWithoutRegardToCase) {
  own.add_file(u"EFI\\Karvo\\Initrd.IMG", pattern(40, 9));
  // Forward slashes become backslashes and the names differ only in case, yet the fake still finds
  // the file.
  ASSERT_EQ(read(u"initrd=/efi/karvo/initrd.img"), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(40, 9));
  release();
  expect_nothing_held();
}

// ---- Growth of the block ---------------------------------------------------------------------------

struct growth_case {
  const char *name;
  std::vector<size_t> sizes;
  // Worked example: sizes {0x8000, 0x8001} give totals of 0x8000, which fits one granule, then
  // 0x10001, which needs a second, so claims is 2.
  uint64_t claims;  // blocks claimed: one per growth past a 64 KiB border
};

// Running totals decide the claims. For ThreeBorders they are 0xffff, 0x20000, 0x30000 and
// 0x40000, so each of the four files claims a new block. For EmptyBetween the totals are 0x20000,
// 0x20000 and 0x30000, and the empty file claims nothing.
const growth_case GROWTH_CASES[] = {
    {"OneByte", {1}, 1},
    {"FillsOneGranuleExactly", {0x8000, 0x8000}, 1},
    {"OneByteOverTheBorder", {0x8000, 0x8001}, 2},
    {"SecondStartsOnBorder", {0x10000, 1}, 2},
    {"SmallOnesShareAGranule", {1, 2, 3, 0x1000}, 1},
    {"EmptyBetween", {0x20000, 0, 0x10000}, 2},
    {"ThreeBorders", {0xffff, 0x10001, 0x10000, 0x10000}, 4},
};

class FilesGrowth : public FilesTest, public testing::WithParamInterface<growth_case> {};

TEST_P(FilesGrowth, JoinsBackToBackAndClaimsOnlyWhenTheTotalCrossesABorder) {
  const growth_case &c = GetParam();
  std::u16string options;
  std::vector<std::vector<uint8_t>> parts;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    // The names are f0, f1 and so on; '0' plus the index stays a digit for up to ten files, which
    // is more than any case holds.
    const std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i));
    parts.push_back(pattern(c.sizes[i], static_cast<uint32_t>(i + 10)));
    own.add_file(name, parts.back());
    // The trailing space ends each name, so the last name needs no special case.
    options += u"initrd=" + name + u" ";
  }

  ASSERT_EQ(read(options), EFI_SUCCESS) << fw.console_text();

  EXPECT_EQ(loaded(), joined(parts));
  // AllocatePages is called only when a file pushes the running total past the current
  // granule-rounded block.
  EXPECT_EQ(fw.call_count(service::AllocatePages), c.claims);
  // Only the final block is still held; each block outgrown along the way must already be
  // released.
  EXPECT_EQ(fw.pages_held(), round_up_to_granule(size) / EFI_PAGE_SIZE);
  release();
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(Sizes, FilesGrowth, testing::ValuesIn(GROWTH_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FilesTest, ShortReads_AskAgainForTheRest) {
  // With read_chunk 1000, each Read delivers at most 1000 bytes, so a 10000-byte file needs ten
  // calls.
  own.read_chunk = 1000;
  own.add_file(u"a.img", pattern(10000, 1));
  ASSERT_EQ(read(u"initrd=a.img"), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(10000, 1));
  const auto reads = fw.calls_of(service::Read);
  // The sizes asked for fall from 10000 down to 1000, since each call asks for exactly what is
  // still missing.
  ASSERT_EQ(reads.size(), 10u);
  EXPECT_EQ(reads[0].size, 10000u);  // each Read asks for all that is missing
  EXPECT_EQ(reads[9].size, 1000u);
  release();
  expect_nothing_held();
}

TEST_F(FilesTest, SoftLimitBelowEveryFreePage_RetriesBelowHardLimit) {
  own.add_file(u"a.img", pattern(100, 1));
  // The hard limit is the last byte of fake backed memory, while the soft limit of 0x100000 lies
  // below every free page.
  const uint64_t hard = fw.backed_start() + fw.backed_bytes() - 1;
  ASSERT_EQ(read(u"initrd=a.img", 0x100000, hard), EFI_SUCCESS);
  // The first claim under the soft limit fails and the second, under the hard limit, succeeds, so
  // AllocatePages is called twice.
  EXPECT_EQ(fw.call_count(service::AllocatePages), 2u);
  // The whole granule, not just the 100 bytes, must end at or below the hard limit.
  EXPECT_LE(base + ALLOCATION_GRANULE - 1, hard);
  release();
  expect_nothing_held();
}

TEST_F(FilesTest, SoftLimitNotLower_ClaimsBelowHardLimitOnce) {
  own.add_file(u"a.img", pattern(100, 1));
  // When the soft limit is not lower than the hard one, the code claims once, directly under the
  // hard limit.
  const uint64_t hard = fw.backed_start() + (64ull << 20) - 1;
  ASSERT_EQ(read(u"initrd=a.img", NO_LIMIT, hard), EFI_SUCCESS);
  EXPECT_EQ(fw.call_count(service::AllocatePages), 1u);
  EXPECT_LE(base + ALLOCATION_GRANULE - 1, hard);
  release();
  expect_nothing_held();
}

// ---- Failures ----------------------------------------------------------------------------------------

struct failure_case {
  // Each case injects one failing status into the ordinal-th call of the named service. That
  // status must come back unchanged, with the named message on the console.
  const char *name;
  const char *service;
  uint64_t ordinal;
  EFI_STATUS injected;
  const char *message;
};

// Two files of 70000 bytes each: the second grows the block and moves the first.
const failure_case FAILURE_CASES[] = {
    {"FirstFsProto", service::HandleProtocol, 1, EFI_DEVICE_ERROR, "ERROR: Failed to handle fs_proto\n"},
    {"SecondFsProto", service::HandleProtocol, 2, EFI_DEVICE_ERROR, "ERROR: Failed to handle fs_proto\n"},
    {"FirstVolume", service::OpenVolume, 1, EFI_WRITE_PROTECTED, "ERROR: Failed to open volume\n"},
    {"SecondVolume", service::OpenVolume, 2, EFI_DEVICE_ERROR, "ERROR: Failed to open volume\n"},
    {"FirstOpen", service::Open, 1, EFI_ACCESS_DENIED, "ERROR: Failed to open file: a.img\n"},
    {"SecondOpen", service::Open, 2, EFI_DEVICE_ERROR, "ERROR: Failed to open file: dir\\b.img\n"},
    {"FirstInfo", service::GetInfo, 1, EFI_DEVICE_ERROR, "ERROR: Failed to get file info\n"},
    {"SecondInfo", service::GetInfo, 2, EFI_DEVICE_ERROR, "ERROR: Failed to get file info\n"},
    {"FirstClaim", service::AllocatePages, 1, EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n"},
    {"GrowthClaim", service::AllocatePages, 2, EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n"},
    {"FirstRead", service::Read, 1, EFI_DEVICE_ERROR, "ERROR: Failed to read file\n"},
    {"SecondRead", service::Read, 2, EFI_DEVICE_ERROR, "ERROR: Failed to read file\n"},
};

class FilesFailure : public FilesTest, public testing::WithParamInterface<failure_case> {};

TEST_P(FilesFailure, ReportsReleasesTheBlockAndClosesEverything) {
  const failure_case &c = GetParam();
  own.add_file(u"a.img", pattern(70000, 1));
  own.add_file(u"dir\\b.img", pattern(70000, 2));
  // Ordinal 2 hits the second file's call. HandleProtocol, OpenVolume, Open and GetInfo run once
  // per name, and the second AllocatePages is the growth from a 0x20000-byte block to 0x30000 for
  // 140000 bytes.
  fw.fail_call(c.service, c.ordinal, c.injected);

  EXPECT_EQ(read(u"initrd=a.img initrd=dir/b.img"), c.injected);

  // Only the service's own ERROR line is printed; no other text appears.
  EXPECT_EQ(console(), std::string("EFI stub: ") + c.message);
  // On any failure neither output is written, and the partly filled block is released.
  EXPECT_EQ(base, UNTOUCHED);
  EXPECT_EQ(size, UNTOUCHED);
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(Services, FilesFailure, testing::ValuesIn(FAILURE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A later failing file drops what the earlier files loaded, even the second file's growth.
TEST_F(FilesTest, ThirdFileMissing_DropsTheFirstTwoAndNamesTheThird) {
  own.add_file(u"a.img", pattern(70000, 1));
  own.add_file(u"b.img", pattern(70000, 2));
  // The fourth name is never tried, and the third is reported as opened: the leading backslash is
  // dropped and '/' is turned into '\\'.
  EXPECT_EQ(read(u"initrd=a.img initrd=b.img initrd=\\boot/c.img initrd=a.img"), EFI_NOT_FOUND);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to open file: boot\\c.img\n");
  EXPECT_EQ(own.opened_names.size(), 3u);  // the fourth name is not tried
  EXPECT_EQ(base, UNTOUCHED);
  expect_nothing_held();
}

// Each case fakes the FileSize that GetInfo reports for the second file, separately from the bytes
// the file really holds.
struct size_fault_case {
  const char *name;
  size_t first_bytes;
  uint64_t reported;  // FileSize of the second file
  size_t held;        // bytes the second file really holds
  EFI_STATUS status;
  const char *message;
};

// The message prints the second file's reported size and the running total before it. For
// TotalWouldWrap, 70000 plus UINT64_MAX - 1000 would wrap, so it is refused before the sum is
// formed. FileShrank reports 5000 but holds 4000, so the size passes and the Read runs out early
// with EFI_END_OF_FILE.
const size_fault_case SIZE_FAULT_CASES[] = {
    {"FileSizeAllOnes", 10, UINT64_MAX, 10, EFI_BAD_BUFFER_SIZE,
     "ERROR: Files too large to load: 18446744073709551615 bytes more after 10\n"},
    {"TotalWouldWrap", 70000, UINT64_MAX - 1000, 10, EFI_BAD_BUFFER_SIZE,
     "ERROR: Files too large to load: 18446744073709550615 bytes more after 70000\n"},
    {"AboveCeiling", 0, ALLOCATION_CEILING + 2, 10, EFI_BAD_BUFFER_SIZE,
     "ERROR: Files too large to load: 281474976710657 bytes more after 0\n"},
    {"FileShrank", 10, 5000, 4000, EFI_END_OF_FILE, "ERROR: Failed to read file\n"},
};

class FilesSizeFault : public FilesTest, public testing::WithParamInterface<size_fault_case> {};

TEST_P(FilesSizeFault, FailsBeforeArithmeticOrAtTheShortReadAndReleasesEverything) {
  const size_fault_case &c = GetParam();
  own.add_file(u"a.img", pattern(c.first_bytes, 1));
  own.add_file(u"b.img", pattern(c.held, 2));
  // Only the reported size changes; Read still delivers just the bytes that were added.
  own.files[u"b.img"].reported_size = c.reported;

  EXPECT_EQ(read(u"initrd=a.img initrd=b.img"), c.status);

  EXPECT_EQ(console(), std::string("EFI stub: ") + c.message);
  EXPECT_EQ(base, UNTOUCHED);
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(Sizes, FilesSizeFault, testing::ValuesIn(SIZE_FAULT_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// The largest size the bound lets through goes on to the page claim, which
// cannot meet it.
TEST_F(FilesTest, FileOfCeilingPlusOneBytes_ReachesThePageClaim) {
  // Only 10 bytes are held, but the claim is sized from the reported FileSize, which fails before
  // any Read.
  own.add_file(u"a.img", pattern(10, 1));
  own.files[u"a.img"].reported_size = ALLOCATION_CEILING + 1;
  EXPECT_EQ(read(u"initrd=a.img"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for files\n");
  EXPECT_EQ(base, UNTOUCHED);
  expect_nothing_held();
}

TEST_F(FilesTest, OwnNameNeedsMoreThan256Units_GetInfoFailsAndLoadEnds) {
  own.add_file(u"a.img", pattern(10, 1));
  // GetInfo's answer must fit a name of up to 255 units; 256 units give EFI_BUFFER_TOO_SMALL, and
  // that status ends the load.
  own.files[u"a.img"].reported_name = std::u16string(256, u'w');
  EXPECT_EQ(read(u"initrd=a.img"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to get file info\n");
  expect_nothing_held();
}

TEST_F(FilesTest, OwnNameOf255Units_Fits) {
  own.add_file(u"a.img", pattern(10, 1));
  own.files[u"a.img"].reported_name = std::u16string(255, u'w');
  ASSERT_EQ(read(u"initrd=a.img"), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(10, 1));
  release();
  expect_nothing_held();
}

TEST_F(FilesTest, ImageDeviceWithoutFileSystem_HandleProtocolStatusReturned) {
  // Without a file system on the image's device, HandleProtocol answers EFI_UNSUPPORTED, which is
  // returned with the fs_proto message.
  fw.remove_protocol(fw.loaded_image().DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  EXPECT_EQ(read(u"initrd=a.img"), EFI_UNSUPPORTED);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to handle fs_proto\n");
  expect_nothing_held();
}

// ---- Names given as device-path text --------------------------------------------------------------------

const fake::device_path_bytes DISK_NODE = fake::device_path_node(1, 4, {0xd1, 0x5c});

// Adds a second file system at the device path DISK_NODE and a text converter that turns "Disk(1)"
// into that node, so names written as device-path text can reach it.
class FilesTextPath : public FilesTest {
 protected:
  fake::device_path_from_text text{fw};
  // This file system is located through LocateDevicePath, not through the image's own device.
  fake::simple_file_system disk{fw, fake::device_path({DISK_NODE})};

  // a.img exists on both file systems with different contents, so the loaded bytes show which
  // device was used.
  FilesTextPath() {
    text.add_node(u"Disk(1)", DISK_NODE);
    own.add_file(u"a.img", pattern(50, 1));
    disk.add_file(u"a.img", pattern(60, 2));
    disk.add_file(u"dir\\c.img", pattern(70, 3));
  }

  // Hides the base version so that open handles on the second file system are checked as well.
  void expect_nothing_held() {
    FilesTest::expect_nothing_held();
    EXPECT_EQ(disk.open_handles(), 0u);
  }
};

TEST_F(FilesTextPath, DeviceNamesFileSystem_OpensFilePathNodeThereAndFreesThePath) {
  // Both names start with the same device text; the rest of each converted path, a file-path node,
  // is opened on the disk.
  ASSERT_EQ(read(u"initrd=Disk(1)/\\dir\\c.img initrd=Disk(1)/\\A.IMG"), EFI_SUCCESS) << fw.console_text();
  EXPECT_EQ(loaded(), joined({pattern(70, 3), pattern(60, 2)}));
  // Names from a file-path node keep their leading backslash and their case.
  EXPECT_EQ(disk.opened_names, (std::vector<std::u16string>{u"\\dir\\c.img", u"\\A.IMG"}));
  EXPECT_TRUE(own.opened_names.empty());
  // The protocol is looked up once and kept.
  EXPECT_EQ(fw.call_count(service::LocateProtocol), 1u);
  // Each name is converted separately, although the protocol is looked up only once.
  EXPECT_EQ(text.converted.size(), 2u);
  release();
  expect_nothing_held();
}

TEST_F(FilesTextPath, DeviceIsNoFileSystem_TextOpenedOnOwnDeviceWithBackslashes) {
  EXPECT_EQ(read(u"initrd=Other(2)/a.img"), EFI_NOT_FOUND);
  // When the text does not convert to a known device, the whole name is opened on the image's own
  // device, with '/' turned into '\\'.
  EXPECT_EQ(own.opened_names, std::vector<std::u16string>{u"Other(2)\\a.img"});
  EXPECT_TRUE(disk.opened_names.empty());
  expect_nothing_held();
}

TEST_F(FilesTextPath, PlainName_OpenedOnOwnDevice) {
  ASSERT_EQ(read(u"initrd=a.img"), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(50, 1));
  release();
  expect_nothing_held();
}

TEST_F(FilesTextPath, FileSystemWithoutFile_WarnsEndNodeAndLoadErrorWithoutFallback) {
  EXPECT_EQ(read(u"initrd=Disk(1)"), EFI_LOAD_ERROR);
  // The path stops at the device, so the next node is the end node; the code warns about it and
  // returns EFI_LOAD_ERROR without trying the image's own device.
  EXPECT_EQ(console(), "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\n");
  EXPECT_TRUE(own.opened_names.empty());
  expect_nothing_held();
}

TEST_F(FilesTextPath, FilePathLongerThanTheRecord_CutAt255Units) {
  // A node text may convert to a path longer than the name that held it.
  text.add_node(u"Long()", fake::file_path_node(u"\\" + std::u16string(299, u'z')));
  EXPECT_EQ(read(u"initrd=Disk(1)/Long()"), EFI_NOT_FOUND);
  ASSERT_EQ(disk.opened_names.size(), 1u);
  // The opened name is cut to 255 units, counting the leading backslash: the backslash plus 254
  // 'z' units.
  EXPECT_EQ(disk.opened_names[0], u"\\" + std::u16string(254, u'z'));
  expect_nothing_held();
}

TEST_F(FilesTextPath, ConversionFails_OwnDeviceTried) {
  // When ConvertTextToDevicePath fails, the name is used as a plain path on the image's own
  // device.
  fw.fail_call(service::ConvertTextToDevicePath, 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(read(u"initrd=a.img"), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(50, 1));
  release();
  expect_nothing_held();
}

// Any OpenVolume status other than the two fallback statuses below is returned with the volume
// message.
TEST_F(FilesTextPath, VolumeOfNamedFileSystemFails_ReportedAndReturned) {
  fw.fail_call(service::OpenVolume, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(read(u"initrd=Disk(1)/\\a.img"), EFI_DEVICE_ERROR);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to open volume\n");
  expect_nothing_held();
}

class FilesTextPathVolumeFallback : public FilesTextPath, public testing::WithParamInterface<EFI_STATUS> {};

// An OpenVolume on the named file system that answers EFI_UNSUPPORTED or
// EFI_NOT_FOUND is reported, then the name, as the file-path node gave it, is
// opened on the image's own device.
TEST_P(FilesTextPathVolumeFallback, ReportedThenOwnDeviceTried) {
  fw.fail_call(service::OpenVolume, 1, GetParam());
  ASSERT_EQ(read(u"initrd=Disk(1)/\\a.img"), EFI_SUCCESS);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to open volume\n");
  EXPECT_EQ(loaded(), pattern(50, 1));
  EXPECT_EQ(own.opened_names, std::vector<std::u16string>{u"\\a.img"});
  EXPECT_TRUE(disk.opened_names.empty());
  release();
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(Statuses, FilesTextPathVolumeFallback, testing::Values(EFI_UNSUPPORTED, EFI_NOT_FOUND),
                         [](const auto &info) {
                           return std::string(info.param == EFI_UNSUPPORTED ? "Unsupported" : "NotFound");
                         });

// A firmware whose LocateDevicePath leaves the cursor on a node shorter than
// its own header.
EFI_HANDLE short_node_handle = nullptr;
// Stands in for LocateDevicePath: it moves the cursor just past DISK_NODE and reports the disk's
// handle. A plain function pointer cannot capture, so the handle comes from the global set by the
// test.
EFI_STATUS EFIAPI locate_onto_short_node(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<uint8_t *>(*path) + DISK_NODE.size());
  *device = short_node_handle;
  return EFI_SUCCESS;
}

TEST_F(FilesTextPath, FilePathNodeShorterThanItsHeader_RefusedNeverCopied) {
  // A file-path node whose stated length, 2, is smaller than a node header.
  text.add_node(u"Short()", {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2, 0});
  short_node_handle = disk.handle;
  // Replaces the fake's LocateDevicePath in the boot services table so that the cursor lands on
  // the short node.
  fw.system_table()->BootServices->LocateDevicePath = locate_onto_short_node;
  // The node is refused by its length before any name is copied out of it, and no Open happens on
  // either device.
  EXPECT_EQ(read(u"initrd=Disk(1)/Short()"), EFI_LOAD_ERROR);
  EXPECT_EQ(console(), "EFI stub: WARNING: Malformed file path node: length 2\n");
  EXPECT_TRUE(disk.opened_names.empty());
  expect_nothing_held();
}

// With no text converter installed, each name is opened on the image's own device.
TEST(FilesNoTextProtocol, EveryNameOnOwnDeviceAndLookupRetriedPerName) {
  fake::firmware fw;
  fake::simple_file_system own{fw, {}, fw.loaded_image().DeviceHandle};
  own.add_file(u"a.img", pattern(5, 1));
  fw.set_load_options(u"initrd=a.img initrd=a.img");
  uint64_t base = 0;
  uint64_t size = 0;
  ASSERT_EQ(efi_read_files_named_by_option(&fw.loaded_image(), u"initrd=", 14, NO_LIMIT, NO_LIMIT, &base, &size),
            EFI_SUCCESS);
  EXPECT_EQ(size, 10u);
  // A failed lookup is not cached, so each of the two names looks the protocol up again.
  EXPECT_EQ(fw.call_count(service::LocateProtocol), 2u);
  // Because the protocol was never found, the cache stays null after the call.
  EXPECT_EQ(text_path_protocol_cache, nullptr);
  efi_release_pages(size, base);
  EXPECT_EQ(fw.pages_held(), 0u);
}

}  // namespace
