// The window's rule, with scripted latencies and refusals in and its size out.
#include "catalogue/LookupWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using std::chrono::microseconds;
using vestra::LookupWindow;

constexpr microseconds kSteady{2000};

// One round: as many lookups as the window allows go out; a server of
// capacity `capacity` answers those within it after `latency` and refuses
// the rest (capacity 0: no limit). Answers the window's size after the round.
size_t Round(LookupWindow& window, size_t capacity, microseconds latency) {
  const size_t sent = window.Size();
  for (size_t i = 0; i < sent; ++i) {
    if (capacity == 0 || i < capacity) {
      window.OnAnswer(latency);
    } else {
      window.OnRefusal();
    }
  }
  return window.Size();
}

TEST(LookupWindow, StartsAtEightAndGrowsByAboutOnePerRoundOnSteadyLatency) {
  LookupWindow window;
  EXPECT_EQ(window.Size(), 8u);
  EXPECT_TRUE(window.Adapts());
  std::vector<size_t> sizes;
  for (int round = 0; round < 6; ++round) sizes.push_back(Round(window, 0, kSteady));
  // Each round adds a little under one (1/size per answer, as the size grows).
  EXPECT_EQ(sizes, (std::vector<size_t>{8, 9, 10, 11, 12, 13}));
}

TEST(LookupWindow, NeverLeavesOneToSixtyFour) {
  LookupWindow window;
  for (int round = 0; round < 500; ++round) Round(window, 0, kSteady);
  EXPECT_EQ(window.Size(), 64u);
  for (int i = 0; i < 1000; ++i) window.OnRefusal();
  EXPECT_EQ(window.Size(), 1u);
  for (int i = 0; i < 1000; ++i) window.OnAnswer(microseconds(60'000'000));
  EXPECT_EQ(window.Size(), 1u);
}

struct ShrinkCase {
  const char* name;
  std::vector<microseconds> answers;  // latencies answered before the event
  bool refusal;                       // the event: a refusal, or one more answer
  microseconds eventLatency;
  size_t expected;
};

class WindowShrinks : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(WindowShrinks, OnRefusalOrLatencyClimb) {
  const ShrinkCase& c = GetParam();
  LookupWindow window;
  for (microseconds latency : c.answers) window.OnAnswer(latency);
  if (c.refusal) {
    window.OnRefusal();
  } else {
    window.OnAnswer(c.eventLatency);
  }
  EXPECT_EQ(window.Size(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Events, WindowShrinks,
    ::testing::Values(
        ShrinkCase{"RefusalHalves", {}, true, {}, 4},
        ShrinkCase{"RefusalAfterGrowthHalves",
                   std::vector<microseconds>(36, kSteady), true, {}, 5},  // 11.7 -> 5.8
        // twice the baseline plus 1 ms is still near it: the window grows
        ShrinkCase{"LatencyNearBaselineGrows", {kSteady}, false, microseconds(5000), 8},
        ShrinkCase{"LatencyClimbShrinksToFourFifths", {kSteady}, false, microseconds(5001), 6},
        // loopback jitter: 50 us baseline, 900 us answer is within the slack
        ShrinkCase{"SmallLatencyJitterIsNoClimb", {microseconds(50)}, false, microseconds(900), 8}),
    [](const ::testing::TestParamInfo<ShrinkCase>& info) { return info.param.name; });

// The refusals of lookups that were on the wire together cut the window once.
TEST(LookupWindow, ShrinksOncePerWindowOfOutcomes) {
  LookupWindow window;
  window.OnRefusal();
  EXPECT_EQ(window.Size(), 4u);
  for (int i = 0; i < 7; ++i) window.OnRefusal();  // the rest of the 8 sent before the cut
  EXPECT_EQ(window.Size(), 4u);
  window.OnRefusal();
  EXPECT_EQ(window.Size(), 2u);
}

class WindowSettles : public ::testing::TestWithParam<size_t> {};

// Against a server that refuses beyond its capacity, the window saws around
// it: never far above, and on average not far below.
TEST_P(WindowSettles, NearTheServersCapacity) {
  const size_t capacity = GetParam();
  LookupWindow window;
  for (int round = 0; round < 200; ++round) Round(window, capacity, kSteady);
  double total = 0;
  size_t largest = 0;
  const int rounds = 400;
  for (int round = 0; round < rounds; ++round) {
    const size_t size = Round(window, capacity, kSteady);
    total += static_cast<double>(size);
    largest = std::max(largest, size);
  }
  const double average = total / rounds;
  EXPECT_LE(largest, capacity + 1) << capacity;
  EXPECT_GE(average, 0.6 * static_cast<double>(capacity)) << capacity;
}

INSTANTIATE_TEST_SUITE_P(Capacities, WindowSettles, ::testing::Values(1, 2, 4, 8, 32, 60));

// A server that queues beyond its capacity: latency grows with the window
// past it; the window stops growing near where latency climbs.
TEST(LookupWindow, SettlesWhereAQueueingServersLatencyClimbs) {
  LookupWindow window;
  const size_t capacity = 16;
  size_t largest = 0;
  for (int round = 0; round < 600; ++round) {
    const size_t size = window.Size();
    const double queued = std::max(1.0, static_cast<double>(size) / capacity);
    Round(window, 0, microseconds(static_cast<int64_t>(2000 * queued)));
    if (round > 100) largest = std::max(largest, window.Size());
  }
  EXPECT_GE(window.Size(), capacity);
  EXPECT_LE(largest, 2 * capacity + 10);  // 2 x baseline + 1 ms at 2 ms: 2.5 x capacity
}

TEST(LookupWindow, FixedWhenTheSettingIsGiven) {
  for (size_t size : {1u, 4u, 8u, 64u}) {
    LookupWindow window = LookupWindow::Fixed(size);
    EXPECT_FALSE(window.Adapts());
    for (int i = 0; i < 100; ++i) window.OnAnswer(kSteady);
    window.OnRefusal();
    window.OnAnswer(microseconds(1'000'000));
    EXPECT_EQ(window.Size(), size);
  }
  EXPECT_EQ(LookupWindow::Fixed(0).Size(), 1u);
  EXPECT_EQ(LookupWindow::Fixed(100).Size(), 64u);
}

}  // namespace
