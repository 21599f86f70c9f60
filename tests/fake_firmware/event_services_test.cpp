// The fake firmware's events and virtual clock.
#include <gtest/gtest.h>

#include <optional>

#include "tests/fake_firmware/fake_firmware_test_helpers.h"

namespace {

using namespace fake_test;

// Waits on WaitForKey together with a relative timer and checks that the clock jumps to whichever
// comes first and that the returned index names it, with the key readable only when it won. A
// second test checks that Stall moves the clock and fires timers, that CheckEvent clears the
// signal it reports, that an empty wait list is refused and that a closed event cannot be closed
// again.
struct wait_case {
  const char *name;
  // Absent means no key is scripted.
  std::optional<uint64_t> key_arrival;
  uint64_t timer;
  // Expected returned index, where 0 is WaitForKey and 1 is the timer.
  UINTN index;
  uint64_t now_after;
};

class WaitForKeyOrTimer : public testing::TestWithParam<wait_case> {};

TEST_P(WaitForKeyOrTimer, ClockJumpsToTheFirstEvent) {
  const wait_case &c = GetParam();
  fake::firmware fw(BACKED);
  if (c.key_arrival) fw.push_key({0, u'x'}, *c.key_arrival);
  EFI_EVENT events[2] = {fw.system_table()->ConIn->WaitForKey, nullptr};
  ASSERT_EQ(bs(fw)->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &events[1]), EFI_SUCCESS);
  ASSERT_EQ(bs(fw)->SetTimer(events[1], TimerRelative, c.timer), EFI_SUCCESS);
  UINTN index = 99;
  ASSERT_EQ(bs(fw)->WaitForEvent(2, events, &index), EFI_SUCCESS);
  EXPECT_EQ(index, c.index);
  EXPECT_EQ(fw.now_100ns(), c.now_after);
  EFI_INPUT_KEY key{};
  const EFI_STATUS read = fw.system_table()->ConIn->ReadKeyStroke(fw.system_table()->ConIn, &key);
  // When the timer wins, the clock stands at the timer's time, before the key's arrival, so there
  // is nothing to read yet.
  EXPECT_EQ(read, c.index == 0 ? EFI_SUCCESS : EFI_NOT_READY);
  if (c.index == 0) EXPECT_EQ(key.UnicodeChar, u'x');
  // Only the timer is counted; WaitForKey is not.
  EXPECT_EQ(fw.events_open(), 1u);
  ASSERT_EQ(bs(fw)->CloseEvent(events[1]), EFI_SUCCESS);
  EXPECT_EQ(fw.events_open(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForKeyOrTimer,
    testing::Values(wait_case{"KeyAlreadyWaiting_ReturnsAtOnce", 0, 10 * SECOND, 0, 0},
                    wait_case{"KeyDuringWait_ClockAtArrival", 5 * SECOND, 10 * SECOND, 0, 5 * SECOND},
                    wait_case{"NoKey_TimerFires", std::nullopt, 10 * SECOND, 1, 10 * SECOND},
                    wait_case{"KeyAfterTimeout_TimerFirst", 20 * SECOND, 10 * SECOND, 1, 10 * SECOND}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Events, StallAdvancesClockAndFiresTimers_ZeroEventsRefused) {
  fake::firmware fw(BACKED);
  EFI_EVENT timer = nullptr;
  ASSERT_EQ(bs(fw)->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer), EFI_SUCCESS);
  ASSERT_EQ(bs(fw)->SetTimer(timer, TimerRelative, 1000), EFI_SUCCESS);
  EXPECT_EQ(bs(fw)->CheckEvent(timer), EFI_NOT_READY);
  // 100 µs is 1000 clock units, which is exactly when the timer falls due.
  ASSERT_EQ(bs(fw)->Stall(100), EFI_SUCCESS);
  EXPECT_EQ(fw.now_100ns(), 1000u);
  EXPECT_EQ(bs(fw)->CheckEvent(timer), EFI_SUCCESS);
  // The first CheckEvent cleared the signal, and a relative timer does not re-arm.
  EXPECT_EQ(bs(fw)->CheckEvent(timer), EFI_NOT_READY);
  UINTN index = 0;
  EXPECT_EQ(bs(fw)->WaitForEvent(0, &timer, &index), EFI_INVALID_PARAMETER);
  ASSERT_EQ(bs(fw)->CloseEvent(timer), EFI_SUCCESS);
  EXPECT_EQ(bs(fw)->CloseEvent(timer), EFI_INVALID_PARAMETER);
}

}  // namespace
