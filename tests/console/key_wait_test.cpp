/*
 * Checks efi_read_key_timed against the fake firmware. A key that arrives before the timeout is
 * returned. Otherwise the call gives EFI_TIMEOUT after exactly the given time, and the timer event
 * it creates is never left open. The fixture gives each test a fresh fake firmware and a key
 * preset to a sentinel, so a test can tell whether the call wrote the key. services_called reads
 * the fake's call log so a test can check the order of firmware services.
 */
#include "console/key_wait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fake_firmware/fake_firmware.h"

namespace service = fake::service;

namespace {

// The timeout is passed in microseconds while the fake clock and key arrival times count 100 ns
// units, ten per microsecond: 10,000,000 µs is 100,000,000 ticks.
constexpr uint64_t TEN_SECONDS_US = 10'000'000;
constexpr uint64_t TEN_SECONDS_100NS = 100'000'000;
// The key holds this before each call; finding it unchanged afterwards means the call never wrote
// the key.
constexpr EFI_INPUT_KEY UNTOUCHED = {0x5a5a, u'\x5a5a'};

// Compares both fields, since the C struct EFI_INPUT_KEY has no equality operator.
bool same_key(const EFI_INPUT_KEY &a, const EFI_INPUT_KEY &b) {
  return a.ScanCode == b.ScanCode && a.UnicodeChar == b.UnicodeChar;
}

class EfiReadKeyTimed : public ::testing::Test {
 protected:
  fake::firmware fw{16ull << 20};
  EFI_INPUT_KEY key = UNTOUCHED;

  std::vector<std::string> services_called() const {
    std::vector<std::string> names;
    for (const auto &call : fw.calls()) names.push_back(call.service);
    return names;
  }
};

TEST_F(EfiReadKeyTimed, KeyInTime_ReturnsKeyAndClosesTimer) {
  // The key arrives at 20,000,000 ticks, two seconds, well inside the ten-second timeout.
  fw.push_key({0, u'q'}, 20'000'000);
  EXPECT_EQ(efi_read_key_timed(TEN_SECONDS_US, &key), EFI_SUCCESS);
  EXPECT_TRUE(same_key(key, {0, u'q'}));
  EXPECT_EQ(fw.events_open(), 0u);
  // The fake clock stops at the key's arrival, short of the timeout.
  EXPECT_LT(fw.now_100ns(), TEN_SECONDS_100NS);
  // The timer is created and armed before the wait, the key is read only after the wait returns,
  // and the event is closed last.
  const std::vector<std::string> expected = {service::CreateEvent, service::SetTimer, service::WaitForEvent,
                                             service::ReadKeyStroke, service::CloseEvent};
  EXPECT_EQ(services_called(), expected);
}

TEST_F(EfiReadKeyTimed, KeyAlreadyWaiting_EndsWaitAtOnce) {
  // A key queued at time zero is already pending, so the wait returns without the clock moving at
  // all.
  fw.push_key({0x17, 0}, 0);
  EXPECT_EQ(efi_read_key_timed(TEN_SECONDS_US, &key), EFI_SUCCESS);
  EXPECT_TRUE(same_key(key, {0x17, 0}));
  EXPECT_EQ(fw.now_100ns(), 0u);
  EXPECT_EQ(fw.events_open(), 0u);
}

TEST_F(EfiReadKeyTimed, NoKeyInTime_TimesOutAfterTheGivenMicroseconds) {
  // The key comes at twenty seconds, after the timer fires at ten.
  fw.push_key({0, u'l'}, 2 * TEN_SECONDS_100NS);
  EXPECT_EQ(efi_read_key_timed(TEN_SECONDS_US, &key), EFI_TIMEOUT);
  EXPECT_TRUE(same_key(key, UNTOUCHED));
  // The clock ends exactly at the timeout, so the microseconds were multiplied by ten.
  EXPECT_EQ(fw.now_100ns(), TEN_SECONDS_100NS);
  EXPECT_EQ(fw.events_open(), 0u);
  // On timeout no key is read, yet the event is still closed once.
  EXPECT_EQ(fw.call_count(service::ReadKeyStroke), 0u);
  EXPECT_EQ(fw.call_count(service::CloseEvent), 1u);
}

TEST_F(EfiReadKeyTimed, TimeOutTooLargeForTimerUnits_SaturatesInsteadOfWrapping) {
  // Times ten this wraps to 4 (400 ns); the key comes later than that.
  constexpr uint64_t WRAPPING_US = UINT64_MAX / 10 + 1;
  // At 1000 ticks the key comes after a wrapped 4-tick timer would fire but before a saturated
  // one, so success shows saturation.
  fw.push_key({0, u'k'}, 1000);
  EXPECT_EQ(efi_read_key_timed(WRAPPING_US, &key), EFI_SUCCESS);
  EXPECT_TRUE(same_key(key, {0, u'k'}));
}

TEST_F(EfiReadKeyTimed, NoConsoleInput_UnsupportedAndNoEventCreated) {
  // Without console input the call stops before creating any timer event and leaves the key alone.
  fw.remove_console_input();
  EXPECT_EQ(efi_read_key_timed(TEN_SECONDS_US, &key), EFI_UNSUPPORTED);
  EXPECT_TRUE(same_key(key, UNTOUCHED));
  EXPECT_EQ(fw.call_count(service::CreateEvent), 0u);
}

TEST_F(EfiReadKeyTimed, NullKey_InvalidParameterAndNoEventCreated) {
  EXPECT_EQ(efi_read_key_timed(TEN_SECONDS_US, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw.call_count(service::CreateEvent), 0u);
}

TEST(EfiReadKeyTimedWithoutFirmware, NoSystemTable_Unsupported) {
  // With the system globals cleared and no fake firmware in place, the call must still return
  // EFI_UNSUPPORTED.
  fake::reset_system_globals();
  EFI_INPUT_KEY key = UNTOUCHED;
  EXPECT_EQ(efi_read_key_timed(TEN_SECONDS_US, &key), EFI_UNSUPPORTED);
}

// Every failing firmware call passes its status up, and the timer event never
// outlives the call.
TEST(EfiReadKeyTimedFaults, FailingFirmwareCall_ReturnsItsStatusAndClosesTimer) {
  // close_calls is 0 for CreateEvent because a failed create leaves no event to close; after every
  // later failure the event must still be closed once.
  struct fault_case {
    const char *service;
    EFI_STATUS status;
    uint64_t close_calls;
  };
  const fault_case cases[] = {
      {service::CreateEvent, EFI_OUT_OF_RESOURCES, 0},
      {service::SetTimer, EFI_INVALID_PARAMETER, 1},
      {service::WaitForEvent, EFI_UNSUPPORTED, 1},
      {service::ReadKeyStroke, EFI_NOT_READY, 1},
      {service::ReadKeyStroke, EFI_DEVICE_ERROR, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.service);
    // Each case gets its own fake firmware, so call counts and open events start from zero.
    fake::firmware local{16ull << 20};
    // The key is already pending, so only the injected failure can keep the read from succeeding;
    // a ReadKeyStroke failure is passed up even with a key queued.
    local.push_key({0, u'x'}, 0);
    local.fail_call(c.service, 1, c.status);
    EFI_INPUT_KEY untouched = UNTOUCHED;
    EXPECT_EQ(efi_read_key_timed(TEN_SECONDS_US, &untouched), c.status);
    EXPECT_TRUE(same_key(untouched, UNTOUCHED));
    EXPECT_EQ(local.call_count(service::CloseEvent), c.close_calls);
    EXPECT_EQ(local.events_open(), 0u);
  }
}

// An unarmed timer would leave the wait to the key alone, for good when none
// comes: a warning from SetTimer ends the read like an error.
TEST(EfiReadKeyTimedFaults, SetTimerWarns_NoWaitWarningReturnedTimerClosed) {
  fake::firmware fw{16ull << 20};
  fw.fail_call(service::SetTimer, 1, EFI_WARN_STALE_DATA);
  EFI_INPUT_KEY untouched = UNTOUCHED;
  EXPECT_EQ(efi_read_key_timed(TEN_SECONDS_US, &untouched), EFI_WARN_STALE_DATA);
  EXPECT_TRUE(same_key(untouched, UNTOUCHED));
  EXPECT_EQ(fw.call_count(service::WaitForEvent), 0u);
  EXPECT_EQ(fw.events_open(), 0u);
}

}  // namespace
