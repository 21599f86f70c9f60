/*
 * Tests for efi_publish_initrd_table, which finds an initrd, measures it and publishes it as a
 * configuration table record under KARVO_EFI_INITRD_MEDIA_GUID. A LoadFile2 loader on the vendor
 * device path is tried first; the "initrd=" files are used only when there is no loader. A found
 * loader is probed for its size, then asked to load into pages claimed under the hard limit. The
 * data is measured into PCR 9 before the table is installed. On success the pages and one pool
 * block stay with the published initrd; any failure after loading gives every claimed page back
 * and installs no table.
 */
#include "bootfiles/initrd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "console/log.h"
#include "lib/boot_flags.h"
#include "memory/pages.h"
#include "tests/fake_firmware/fake_file_system.h"
#include "tests/bootfiles/file_content.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/fake_firmware/fake_load_file2.h"
#include "tests/fake_firmware/fake_tcg.h"

namespace service = fake::service;

namespace {

using bootfiles_test::pattern;

constexpr uint64_t NO_LIMIT = UINT64_MAX;

// The vendor path is read by the firmware byte for byte.
TEST(InitrdLoaderPath, VendorMediaNodeThenEndNode) {
  // The exact bytes that initrd_loader_vendor_path must hold, compared with memcmp.
  const uint8_t expected[24] = {4,    3,    20,   0,    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 4,    0};
  EXPECT_EQ(std::memcmp(&initrd_loader_vendor_path, expected, sizeof(expected)), 0);
}

class InitrdTest : public testing::Test {
 protected:
  fake::firmware fw;
  fake::simple_file_system own{fw, {}, fw.loaded_image().DeviceHandle};
  // Stays null unless a record is published and handed back through the last argument.
  initrd_table_record *out = nullptr;

  InitrdTest() { severity_threshold = SEVERITY_THRESHOLD_DEBUG; }

  EFI_STATUS publish(uint64_t soft = NO_LIMIT, uint64_t hard = NO_LIMIT) {
    return efi_publish_initrd_table(&fw.loaded_image(), soft, hard, &out);
  }

  std::string console() const {
    std::string text = fw.console_text();
    std::erase(text, '\r');
    return text;
  }

  const initrd_table_record *table() const {
    // Null when no table was installed under the initrd GUID.
    return static_cast<const initrd_table_record *>(fw.configuration_table(KARVO_EFI_INITRD_MEDIA_GUID));
  }

  std::vector<uint8_t> initrd_bytes() const {
    const auto *bytes = reinterpret_cast<const uint8_t *>(table()->start_address);
    return std::vector<uint8_t>(bytes, bytes + table()->byte_length);
  }

  // A published initrd is the kernel's: the pages claimed for it (as many
  // as its length needs unless said otherwise) and the table's block stay,
  // and nothing else does.
  void expect_only_the_published_initrd_held(std::optional<uint64_t> claimed_bytes = std::nullopt) {
    ASSERT_NE(table(), nullptr);
    // Pages are counted from the granule-rounded length that was claimed, which can differ from
    // byte_length when the loader delivers less.
    EXPECT_EQ(fw.pages_held(), round_up_to_granule(claimed_bytes.value_or(table()->byte_length)) / EFI_PAGE_SIZE);
    // The one pool block held is the table record itself.
    EXPECT_EQ(fw.pool_blocks_held(), 1u);
    EXPECT_EQ(own.open_handles(), 0u);
    // Tells the fake firmware that the pages and block still held at the end are expected.
    fw.allow_held_at_end();
  }

  void expect_nothing_held() {
    EXPECT_EQ(table(), nullptr);
    EXPECT_EQ(fw.pages_held(), 0u);
    EXPECT_EQ(fw.pool_blocks_held(), 0u);
    EXPECT_EQ(own.open_handles(), 0u);
  }
};

TEST_F(InitrdTest, Loader_LoadsMeasuresAndPublishesIgnoringInitrdOptions) {
  fake::tcg2_protocol tcg2(fw);
  fake::load_file2_protocol loader(fw, pattern(200000, 1));
  own.add_file(u"a.img", pattern(10, 2));
  fw.set_load_options(u"initrd=a.img");
  // The hard limit is 128 MiB above the start of backed memory; the loader's block must fit
  // entirely below it.
  const uint64_t hard = fw.backed_start() + (128ull << 20) - 1;

  ASSERT_EQ(publish(NO_LIMIT, hard), EFI_SUCCESS);

  ASSERT_NE(table(), nullptr);
  EXPECT_EQ(out, table());
  EXPECT_EQ(initrd_bytes(), loader.bytes);
  EXPECT_EQ(table()->start_address % ALLOCATION_GRANULE, 0u);
  EXPECT_LE(table()->start_address + round_up_to_granule(table()->byte_length) - 1, hard);
  // 200000 bytes round up to whole granules, and only that block is held.
  EXPECT_EQ(fw.pages_held(), round_up_to_granule(200000) / EFI_PAGE_SIZE);
  EXPECT_EQ(fw.pool_blocks()[0].type, EfiLoaderData);
  EXPECT_EQ(fw.pool_blocks()[0].size, 16u);
  ASSERT_EQ(tcg2.measurements.size(), 1u);
  EXPECT_EQ(tcg2.measurements[0].data_address, table()->start_address);
  EXPECT_EQ(tcg2.measurements[0].data_length, 200000u);
  // The event passed to the measurement is 39 bytes long.
  EXPECT_EQ(tcg2.measurements[0].event.size(), 39u);
  EXPECT_EQ(tcg2.measurements[0].event[10], 9);  // PCR 9
  EXPECT_EQ(console(),
            "EFI stub: Loaded initrd from KARVO_EFI_INITRD_MEDIA_GUID device path\n"
            "EFI stub: Measured initrd data into PCR 9\n");
  // Probe and load both name the end node and BootPolicy FALSE.
  ASSERT_EQ(loader.file_path_nodes.size(), 2u);
  EXPECT_EQ(loader.file_path_nodes[1], (std::pair<uint8_t, uint8_t>{0x7f, 0xff}));
  // LoadFile is called twice, a probe and then the load, and both pass the end node and BootPolicy
  // FALSE.
  EXPECT_EQ(loader.boot_policies, (std::vector<BOOLEAN>{0, 0}));
  // The loader wins even though an "initrd=" option names an existing file, which is never opened.
  EXPECT_TRUE(own.opened_names.empty());
  expect_only_the_published_initrd_held();
}

TEST_F(InitrdTest, MeasurementComesBeforeInstallation) {
  fake::tcg2_protocol tcg2(fw);
  fake::load_file2_protocol loader(fw, pattern(100, 1));
  // 99 marks that the hook never ran.
  size_t measured_at_install = 99;
  fw.before_call(service::InstallConfigurationTable,
                 [&](const fake::call_record &) { measured_at_install = tcg2.measurements.size(); });
  fw.fail_call(service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(publish(), EFI_OUT_OF_RESOURCES);
  // The hook sees one measurement already logged when InstallConfigurationTable starts, which
  // shows that measuring comes first.
  EXPECT_EQ(measured_at_install, 1u);
  EXPECT_EQ(tcg2.measurements.size(), 1u);  // stays logged
  expect_nothing_held();
}

TEST_F(InitrdTest, Noinitrd_NoSourceAskedNothingInstalled) {
  fake::load_file2_protocol loader(fw, pattern(100, 1));
  own.add_file(u"a.img", pattern(10, 2));
  fw.set_load_options(u"initrd=a.img");
  // With noinitrd set in the global boot flags, neither source is asked and success is returned
  // without a table.
  boot_option_flags.noinitrd = 1;
  EXPECT_EQ(publish(), EFI_SUCCESS);
  EXPECT_EQ(fw.call_count(service::LocateDevicePath), 0u);
  EXPECT_EQ(fw.call_count(service::LoadFile), 0u);
  EXPECT_TRUE(own.opened_names.empty());
  EXPECT_EQ(console(), "");
  expect_nothing_held();
}

TEST_F(InitrdTest, NoLoaderNoOption_SuccessSilentNoTable) {
  fw.set_load_options(u"quiet");
  EXPECT_EQ(publish(), EFI_SUCCESS);
  EXPECT_EQ(fw.console_text(), "");
  expect_nothing_held();
}

TEST_F(InitrdTest, NoLoaderNullImage_SuccessWithoutScan) {
  // With a null image and null output there is no loader and no options to scan, and no file
  // system is looked up.
  EXPECT_EQ(efi_publish_initrd_table(nullptr, NO_LIMIT, NO_LIMIT, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.call_count(service::HandleProtocol), 0u);
  EXPECT_EQ(fw.console_text(), "");
  expect_nothing_held();
}

TEST_F(InitrdTest, Files_LoadedJoinedMeasuredAndPublished) {
  fake::tcg2_protocol tcg2(fw);
  own.add_file(u"a.img", pattern(70000, 1));
  own.add_file(u"b.img", pattern(30, 2));
  fw.set_load_options(u"initrd=a.img initrd=b.img");
  ASSERT_EQ(publish(), EFI_SUCCESS);
  std::vector<uint8_t> expected = pattern(70000, 1);
  const std::vector<uint8_t> second = pattern(30, 2);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(initrd_bytes(), expected);
  EXPECT_EQ(console(),
            "EFI stub: Loaded initrd from command line option\n"
            "EFI stub: Measured initrd data into PCR 9\n");
  EXPECT_EQ(tcg2.measurements.size(), 1u);
  EXPECT_EQ(own.open_handles(), 0u);
  expect_only_the_published_initrd_held();
}

TEST_F(InitrdTest, MeasurementAnswersWarning_NotReportedAsMeasuredTablePublished) {
  fake::tcg2_protocol tcg2(fw);
  fake::load_file2_protocol loader(fw, pattern(100, 1));
  fw.fail_call(service::HashLogExtendEvent, 1, EFI_WARN_STALE_DATA);
  ASSERT_EQ(publish(), EFI_SUCCESS);
  EXPECT_EQ(console(),
            "EFI stub: Loaded initrd from KARVO_EFI_INITRD_MEDIA_GUID device path\n"
            "EFI stub: WARNING: Failed to measure data for event 0: 0x5\n");
  expect_only_the_published_initrd_held();
}

TEST_F(InitrdTest, FileFails_BothMessagesNoTable) {
  own.add_file(u"a.img", pattern(70000, 1));
  fw.set_load_options(u"initrd=a.img initrd=b.img");
  EXPECT_EQ(publish(), EFI_NOT_FOUND);
  EXPECT_EQ(console(),
            "EFI stub: ERROR: Failed to open file: b.img\n"
            "EFI stub: ERROR: Failed to load initrd: 0x800000000000000e\n");
  expect_nothing_held();
}

TEST_F(InitrdTest, FileShorterThanItsSize_ReadFailureReported) {
  own.add_file(u"a.img", pattern(100, 1));
  own.files[u"a.img"].reported_size = 200;
  fw.set_load_options(u"initrd=a.img");
  EXPECT_EQ(publish(), EFI_END_OF_FILE);
  EXPECT_EQ(console(),
            "EFI stub: ERROR: Failed to read file\n"
            "EFI stub: ERROR: Failed to load initrd: 0x800000000000001f\n");
  expect_nothing_held();
}

TEST_F(InitrdTest, OwnDeviceWithoutFileSystem_OnlyTheFilesMessage) {
  fw.remove_protocol(fw.loaded_image().DeviceHandle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
  fw.set_load_options(u"initrd=a.img");
  // When the image's device has no file system, only the fs_proto error is printed and the call
  // still returns EFI_SUCCESS with no table.
  EXPECT_EQ(publish(), EFI_SUCCESS);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to handle fs_proto\n");
  expect_nothing_held();
}

TEST_F(InitrdTest, LoaderReportsZeroBytes_TableWithLengthZeroNoMeasurement) {
  fake::tcg2_protocol tcg2(fw);
  fake::load_file2_protocol loader(fw, {});
  ASSERT_EQ(publish(), EFI_SUCCESS);
  ASSERT_NE(table(), nullptr);
  // A loader that announces zero bytes still yields a table, with no pages claimed and nothing
  // measured.
  EXPECT_EQ(table()->byte_length, 0u);
  EXPECT_TRUE(tcg2.measurements.empty());
  expect_only_the_published_initrd_held();
}

TEST_F(InitrdTest, LoaderDeliversFewerBytes_TableHasThem) {
  fake::load_file2_protocol loader(fw, pattern(0x30000, 1));
  loader.delivered_size = 0x100;
  ASSERT_EQ(publish(), EFI_SUCCESS);
  // byte_length is what the loader delivered, not what the probe announced.
  EXPECT_EQ(table()->byte_length, 0x100u);
  // The block claimed for the size the loader announced stays whole.
  expect_only_the_published_initrd_held(0x30000);
}

TEST_F(InitrdTest, LoaderDeliversFewerBytesThenTableFails_EveryClaimedPageReleased) {
  fake::load_file2_protocol loader(fw, pattern(0x30000, 1));
  loader.delivered_size = 0x100;
  fw.fail_call(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  // The release uses the claimed size, 0x30000, not the 0x100 bytes delivered, so no granule is
  // left behind.
  EXPECT_EQ(publish(), EFI_OUT_OF_RESOURCES);
  expect_nothing_held();
}

TEST_F(InitrdTest, FilesLoadedThenTableBlockFails_EveryClaimedPageReleased) {
  own.add_file(u"a.img", pattern(70000, 1));
  own.add_file(u"b.img", pattern(30, 2));
  fw.set_load_options(u"initrd=a.img initrd=b.img");
  fw.fail_call(service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(publish(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(console(),
            "EFI stub: Loaded initrd from command line option\n"
            "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\n");
  // The files were loaded, so pages were claimed; all of them are released when the pool block for
  // the table fails.
  EXPECT_GT(fw.call_count(service::AllocatePages), 0u);
  expect_nothing_held();
}

struct loader_failure_case {
  const char *name;
  const char *service;
  uint64_t ordinal;
  EFI_STATUS injected;
  EFI_STATUS returned;
};

// Two cases use the service name itself as the test name. Every LoadFile failure, including a
// probe that answers EFI_SUCCESS, is returned as EFI_LOAD_ERROR, while other statuses come back
// unchanged.
const loader_failure_case LOADER_FAILURES[] = {
    {service::LocateDevicePath, service::LocateDevicePath, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    {"HandleProtocolNotFound", service::HandleProtocol, 1, EFI_NOT_FOUND, EFI_NOT_FOUND},
    {service::HandleProtocol, service::HandleProtocol, 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR},
    {"ProbeFails", service::LoadFile, 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
    {"ProbeSucceeds", service::LoadFile, 1, EFI_SUCCESS, EFI_LOAD_ERROR},
    {"Claim", service::AllocatePages, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
    {"Load", service::LoadFile, 2, EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
    {"TableBlock", service::AllocatePool, 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES},
    {"TableInstall", service::InstallConfigurationTable, 1, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
};

class InitrdLoaderFailure : public InitrdTest, public testing::WithParamInterface<loader_failure_case> {};

TEST_P(InitrdLoaderFailure, ReportedNoFallbackToFilesNothingHeld) {
  const loader_failure_case &c = GetParam();
  fake::load_file2_protocol loader(fw, pattern(100000, 1));
  own.add_file(u"a.img", pattern(10, 2));
  fw.set_load_options(u"initrd=a.img");
  fw.fail_call(c.service, c.ordinal, c.injected);

  const EFI_STATUS status = publish();

  // A loader whose HandleProtocol answers EFI_NOT_FOUND counts as no loader.
  if (c.returned == EFI_NOT_FOUND) {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(own.opened_names, std::vector<std::u16string>{u"a.img"});
    expect_only_the_published_initrd_held();
    return;
  }
  EXPECT_EQ(status, c.returned);
  char expected[80];
  std::snprintf(expected, sizeof(expected), "EFI stub: ERROR: Failed to load initrd: 0x%llx\n",
                static_cast<unsigned long long>(c.returned));
  // Only the final line is checked, since some failures also print a service message before it.
  EXPECT_NE(console().find(expected), std::string::npos) << console();
  // Once a loader is found, any later failure ends the call without trying the files.
  EXPECT_TRUE(own.opened_names.empty());
  EXPECT_EQ(out, nullptr);
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(Services, InitrdLoaderFailure, testing::ValuesIn(LOADER_FAILURES),
                         [](const auto &info) { return std::string(info.param.name); });

struct loader_answer_case {
  const char *name;
  std::optional<uint64_t> probe_size;
  std::optional<uint64_t> delivered_size;
};

// Loaders whose answers do not add up: refused, with everything released.
const loader_answer_case LOADER_ANSWERS[] = {
    {"ProbeShorterThanFile", 100, {}},
    {"DeliversMoreThanAnnounced", {}, 200001},
    {"ProbeAllOnes", UINT64_MAX, {}},
    {"ProbeAboveCeiling", ALLOCATION_CEILING + 1, {}},
};

class InitrdLoaderAnswer : public InitrdTest, public testing::WithParamInterface<loader_answer_case> {};

TEST_P(InitrdLoaderAnswer, RefusedAndReleased) {
  const loader_answer_case &c = GetParam();
  fake::load_file2_protocol loader(fw, pattern(200000, 1));
  loader.probe_size = c.probe_size;
  loader.delivered_size = c.delivered_size;
  EXPECT_NE(publish(), EFI_SUCCESS);
  EXPECT_NE(console().find("ERROR: Failed to load initrd: 0x"), std::string::npos);
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(Answers, InitrdLoaderAnswer, testing::ValuesIn(LOADER_ANSWERS),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(InitrdTest, LoaderOnAnotherVendorPath_NotALoaderFilesUsed) {
  const EFI_GUID other = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  // The loader sits behind a different vendor GUID, so LocateDevicePath on the vendor path does
  // not find it and LoadFile is never called.
  fake::load_file2_protocol loader(fw, pattern(100, 1), other);
  own.add_file(u"a.img", pattern(10, 2));
  fw.set_load_options(u"initrd=a.img");
  ASSERT_EQ(publish(), EFI_SUCCESS);
  EXPECT_EQ(initrd_bytes(), pattern(10, 2));
  EXPECT_EQ(fw.call_count(service::LoadFile), 0u);
  expect_only_the_published_initrd_held();
}

TEST_F(InitrdTest, LoaderAboveHardLimitOnly_ClaimFailsAndIsReported) {
  fake::load_file2_protocol loader(fw, pattern(100, 1));
  // No backed memory lies at or below 0xffff, so the claim fails with EFI_OUT_OF_RESOURCES and the
  // failure is printed.
  EXPECT_EQ(publish(NO_LIMIT, 0xffff), EFI_OUT_OF_RESOURCES);
  EXPECT_NE(console().find("ERROR: Failed to load initrd: 0x8000000000000009"), std::string::npos);
  expect_nothing_held();
}

TEST_F(InitrdTest, LoaderUsesHardLimitOnlyNotSoft) {
  fake::load_file2_protocol loader(fw, pattern(100, 1));
  const uint64_t hard = fw.backed_start() + (32ull << 20) - 1;
  // The soft limit lies below all backed memory, yet only one claim is made, so the loader claims
  // directly under the hard limit and ignores the soft one.
  ASSERT_EQ(publish(0x100000, hard), EFI_SUCCESS);
  EXPECT_EQ(fw.call_count(service::AllocatePages), 1u);
  EXPECT_LE(table()->start_address + ALLOCATION_GRANULE - 1, hard);
  expect_only_the_published_initrd_held();
}

}  // namespace
