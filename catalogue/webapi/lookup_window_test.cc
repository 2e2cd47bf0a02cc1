// The window's rule, with scripted latencies and refusals in and its size out.
#include "catalogue/webapi/LookupWindow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using std::chrono::microseconds;
using vestra::LookupWindow;

constexpr microseconds kSteady{2000};
constexpr auto kNew = LookupWindow::Connection::kNew;
constexpr auto kReused = LookupWindow::Connection::kReused;

// A reproducible stream of numbers in [0, 1), the same on every platform.
class Numbers {
 public:
  double Next() {
    m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(m_state >> 11) / 9007199254740992.0;
  }

 private:
  uint64_t m_state = 42;
};

// The latency of the i-th of `sent` lookups of round `round`, in ms.
using Latency = std::function<double(int round, size_t sent, size_t i)>;

microseconds Ms(double ms) { return microseconds(static_cast<int64_t>(ms * 1000)); }

// One round: as many lookups as the window allows go out; a server of
// capacity `capacity` answers those within it after `latency` and refuses
// the rest (capacity 0: no limit). Answers the window's size after the round.
size_t Round(LookupWindow& window, size_t capacity, const Latency& latency, int round = 0) {
  const size_t sent = window.Size();
  for (size_t i = 0; i < sent; ++i) {
    if (capacity == 0 || i < capacity) {
      window.OnAnswer(Ms(latency(round, sent, i)), kReused);
    } else {
      window.OnRefusal();
    }
  }
  return window.Size();
}

size_t Round(LookupWindow& window, size_t capacity, microseconds latency) {
  const double ms = static_cast<double>(latency.count()) / 1000;
  return Round(window, capacity, [ms](int, size_t, size_t) { return ms; });
}

// The window's size after each of `rounds` rounds at an unlimited server.
std::vector<size_t> Sizes(int rounds, const Latency& latency) {
  LookupWindow window;
  std::vector<size_t> sizes;
  for (int round = 0; round < rounds; ++round) sizes.push_back(Round(window, 0, latency, round));
  return sizes;
}

TEST(LookupWindow, StartsAtEightAndDoublesPerRoundOnSteadyLatency) {
  LookupWindow window;
  EXPECT_EQ(window.Size(), 8u);
  EXPECT_TRUE(window.Adapts());
  EXPECT_TRUE(window.FastStart());
  std::vector<size_t> sizes;
  for (int round = 0; round < 5; ++round) sizes.push_back(Round(window, 0, kSteady));
  EXPECT_EQ(sizes, (std::vector<size_t>{16, 32, 64, 64, 64}));
  EXPECT_TRUE(window.FastStart());
}

// After the fast start, a round adds a little under one (1/size per answer,
// as the size grows).
TEST(LookupWindow, ARefusalEndsTheFastStart) {
  LookupWindow window;
  Round(window, 0, kSteady);  // 16
  window.OnRefusal();
  EXPECT_EQ(window.Size(), 8u);
  EXPECT_FALSE(window.FastStart());
  std::vector<size_t> sizes;
  for (int round = 0; round < 4; ++round) sizes.push_back(Round(window, 0, kSteady));
  EXPECT_EQ(sizes, (std::vector<size_t>{8, 9, 10, 11}));
}

TEST(LookupWindow, NeverLeavesOneToSixtyFour) {
  LookupWindow window;
  for (int round = 0; round < 500; ++round) Round(window, 0, kSteady);
  EXPECT_EQ(window.Size(), 64u);
  for (int i = 0; i < 1000; ++i) window.OnRefusal();
  EXPECT_EQ(window.Size(), 1u);
  for (int i = 0; i < 1000; ++i) window.OnAnswer(microseconds(60'000'000), kReused);
  EXPECT_GE(window.Size(), 1u);
  for (int round = 0; round < 500; ++round) Round(window, 0, microseconds(60'000'000));
  EXPECT_LE(window.Size(), 64u);
}

TEST(LookupWindow, ARefusalHalves) {
  LookupWindow first;
  first.OnRefusal();
  EXPECT_EQ(first.Size(), 4u);
  LookupWindow grown;
  Round(grown, 0, kSteady);  // 16
  Round(grown, 0, kSteady);  // 32
  grown.OnRefusal();
  EXPECT_EQ(grown.Size(), 16u);
}

// The refusals of lookups that were on the wire together cut the window once.
TEST(LookupWindow, HalvesOncePerWindowOfOutcomes) {
  LookupWindow window;
  window.OnRefusal();
  EXPECT_EQ(window.Size(), 4u);
  for (int i = 0; i < 7; ++i) window.OnRefusal();  // the rest of the 8 sent before the cut
  EXPECT_EQ(window.Size(), 4u);
  window.OnRefusal();
  EXPECT_EQ(window.Size(), 2u);
}

// Servers and clients whose latency does not grow with the window: after the
// fast start the window stays large.
struct PaceCase {
  const char* name;
  std::function<Latency()> make;  // a fresh script per run
  size_t smallest;                // the least size after the fast start
  double average;                 // the least average size after it
};

class WindowKeepsItsSize : public ::testing::TestWithParam<PaceCase> {};

TEST_P(WindowKeepsItsSize, WhenLatencyDoesNotGrowWithIt) {
  const PaceCase& c = GetParam();
  const std::vector<size_t> sizes = Sizes(400, c.make());
  EXPECT_EQ(sizes[2], 64u) << "the fast start reaches the largest window in three rounds";
  const auto after = sizes.begin() + 3;
  double total = 0;
  for (auto size = after; size != sizes.end(); ++size) total += static_cast<double>(*size);
  EXPECT_GE(*std::min_element(after, sizes.end()), c.smallest);
  EXPECT_GE(total / static_cast<double>(sizes.end() - after), c.average);
}

Latency Uniform(double low, double high) {
  auto numbers = std::make_shared<Numbers>();
  return [numbers, low, high](int, size_t, size_t) { return low + (high - low) * numbers->Next(); };
}

// A client that stalls now and then (other work on a busy machine): in one
// round of `every`, each answer is read up to `stall` ms late.
Latency StallingClient(double ms, int every, double stall) {
  auto numbers = std::make_shared<Numbers>();
  auto stalled = std::make_shared<std::pair<int, double>>(-1, 0);
  return [=](int round, size_t, size_t) {
    if (stalled->first != round) *stalled = {round, numbers->Next() * every < 1 ? stall : 0};
    return ms + stalled->second * numbers->Next();
  };
}

INSTANTIATE_TEST_SUITE_P(
    Paces, WindowKeepsItsSize,
    ::testing::Values(
        PaceCase{"Steady", [] { return Latency([](int, size_t, size_t) { return 2.0; }); }, 64, 64},
        // a web API backed by a database: 1-10 ms whatever the load
        PaceCase{"UniformOneToTenMs", [] { return Uniform(1, 10); }, 64, 64},
        // unknown cameras answered at once, the others after 3 ms
        PaceCase{"FastAnswersForUnknowns",
                 [] {
                   auto numbers = std::make_shared<Numbers>();
                   return Latency([numbers](int, size_t, size_t) { return numbers->Next() < 0.1 ? 0.1 : 3.0; });
                 },
                 64, 64},
        PaceCase{"LoopbackJitter", [] { return Uniform(0.05, 0.9); }, 64, 64},
        PaceCase{"ClientStallsOneRoundInFive", [] { return StallingClient(2, 5, 20); }, 16, 56},
        PaceCase{"ClientStallsOneRoundInTwo", [] { return StallingClient(2, 2, 20); }, 8, 40},
        PaceCase{"ClientStallsAtLoopback", [] { return StallingClient(0.1, 3, 10); }, 16, 50},
        // the client's own work on each answer adds to the latency of the
        // others: it grows with the window, but far less than in proportion
        PaceCase{"ClientCostGrowsWithTheWindow",
                 [] {
                   auto numbers = std::make_shared<Numbers>();
                   return Latency([numbers](int, size_t sent, size_t) {
                     return (2 + 0.04 * static_cast<double>(sent)) * (0.8 + 0.4 * numbers->Next());
                   });
                 },
                 40, 63.5},
        // the client (or the server, for every load) becomes four times slower
        PaceCase{"LatencyStepsUpForGood",
                 [] { return Latency([](int round, size_t, size_t) { return round < 50 ? 2.0 : 8.0; }); }, 32, 60}),
    [](const ::testing::TestParamInfo<PaceCase>& info) { return info.param.name; });

// One slow round, whatever its latency, is no sign of queueing.
TEST(LookupWindow, OneSlowRoundCutsNothing) {
  LookupWindow window;
  Round(window, 0, kSteady);  // 16
  Round(window, 0, kSteady);  // 32
  EXPECT_EQ(Round(window, 0, microseconds(500'000)), 64u);
  EXPECT_EQ(Round(window, 0, kSteady), 64u);
  EXPECT_EQ(Round(window, 0, microseconds(500'000)), 64u);
  EXPECT_EQ(Round(window, 0, kSteady), 64u);
}

// Latency that climbs and stays while the window shrinks was not the server
// queueing: the cut is undone and the new latency becomes the baseline.
TEST(LookupWindow, ACutThatLatencyDoesNotFollowIsUndone) {
  LookupWindow window;
  for (int round = 0; round < 4; ++round) Round(window, 0, kSteady);
  ASSERT_EQ(window.Size(), 64u);
  std::vector<size_t> sizes;
  for (int round = 0; round < 8; ++round) sizes.push_back(Round(window, 0, microseconds(10'000)));
  EXPECT_LT(*std::min_element(sizes.begin(), sizes.end()), 64u) << "two slow rounds cut the window";
  EXPECT_EQ(sizes.back(), 64u);
  EXPECT_FALSE(window.FastStart());
  for (int round = 0; round < 20; ++round) EXPECT_EQ(Round(window, 0, microseconds(10'000)), 64u);
}

// A server that queues beyond its capacity: latency grows with the window
// past it. The fast start ends and the window stays near where latency
// climbs.
TEST(LookupWindow, SettlesWhereAQueueingServersLatencyClimbs) {
  for (const size_t capacity : {4u, 8u, 16u}) {
    LookupWindow window;
    size_t largest = 0, smallest = LookupWindow::kLargest;
    for (int round = 0; round < 600; ++round) {
      const size_t size = window.Size();
      const double queued = std::max(1.0, static_cast<double>(size) / capacity);
      Round(window, 0, microseconds(static_cast<int64_t>(2000 * queued)));
      if (round > 100) {
        largest = std::max(largest, window.Size());
        smallest = std::min(smallest, window.Size());
      }
    }
    EXPECT_FALSE(window.FastStart()) << capacity;
    EXPECT_GE(smallest, capacity) << capacity;
    EXPECT_LE(largest, 2 * capacity + 10) << capacity;
  }
}

// A client whose lookups queue for its own CPU (or a server's), at the
// loopback: latency grows with the window from a fraction of a millisecond.
// The call's first answers each waited for a connect as well, several times
// longer: measured, they would set the baseline so high that the window
// would never leave 64.
TEST(LookupWindow, AnswersOnNewConnectionsSetNoBaseline) {
  LookupWindow window;
  size_t opened = 0;  // connections the client keeps alive
  size_t largest = 0;
  double total = 0;
  const int rounds = 300;
  for (int round = 0; round < rounds; ++round) {
    const size_t sent = window.Size();
    for (size_t i = 0; i < sent; ++i) {
      const bool fresh = i >= opened;
      window.OnAnswer(Ms(fresh ? 2.0 : 0.04 * static_cast<double>(sent)), fresh ? kNew : kReused);
    }
    opened = std::max(opened, sent);
    if (round >= 100) {
      largest = std::max(largest, window.Size());
      total += static_cast<double>(window.Size());
    }
  }
  EXPECT_FALSE(window.FastStart());
  EXPECT_LT(largest, 64u);
  EXPECT_LE(total / (rounds - 100), 48);
}

// A server that answers one request at a time, 200 ms each, while a lookup
// may wait a second for a byte: latency is the window times 200 ms, and the
// window must stay where every answer comes well within that bound (in the
// fast start it would climb to 64 and every lookup time out).
TEST(LookupWindow, SlowAnswersKeepLatencyUnderTheBound) {
  const microseconds most = Ms(250);
  LookupWindow window;
  size_t largest = 0;
  for (int answer = 0; answer < 200; ++answer) {
    const microseconds latency = Ms(200.0 * static_cast<double>(window.Size()));
    window.OnAnswer(latency, kReused);
    window.OnSlowAnswer(latency, most);
    if (answer >= 20) largest = std::max(largest, window.Size());
  }
  EXPECT_FALSE(window.FastStart());
  EXPECT_LE(largest, 4u) << "answers within 800 ms";
  LookupWindow queued;
  for (int i = 0; i < 100; ++i) queued.OnAnswer(kSteady, kReused);
  queued.OnQueuedPastTheBound();
  EXPECT_EQ(queued.Size(), LookupWindow::kSmallest) << "an exchange queued past the bound";
  EXPECT_FALSE(queued.FastStart());
  LookupWindow fixed = LookupWindow::Fixed(8);
  fixed.OnSlowAnswer(Ms(5000), most);
  fixed.OnQueuedPastTheBound();
  EXPECT_EQ(fixed.Size(), 8u);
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

TEST(LookupWindow, FixedWhenTheSettingIsGiven) {
  for (size_t size : {1u, 4u, 8u, 64u}) {
    LookupWindow window = LookupWindow::Fixed(size);
    EXPECT_FALSE(window.Adapts());
    EXPECT_FALSE(window.FastStart());
    for (int i = 0; i < 100; ++i) window.OnAnswer(kSteady, kReused);
    window.OnRefusal();
    window.OnAnswer(microseconds(1'000'000), kNew);
    EXPECT_EQ(window.Size(), size);
  }
  EXPECT_EQ(LookupWindow::Fixed(0).Size(), 1u);
  EXPECT_EQ(LookupWindow::Fixed(100).Size(), 64u);
}

}  // namespace
