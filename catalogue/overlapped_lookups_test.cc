#include "catalogue/OverlappedLookups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vestra::OverlappedLookups;
using vestra::SettledLookup;

// How one scripted lookup ends: it settles when it holds the lowest rank of the
// lookups in flight, with the id 100 + its number, or by failing with
// std::runtime_error(its number).
struct Script {
  int rank = 0;
  bool fails = false;
  bool throwsAtStart = false;  // throws std::invalid_argument instead of starting
  bool parked = false;         // waits to go out again until only parked ones are left to wait for
};

// Carries lookups "0", "1", ... as scripted, one settling per wait, and records
// what happened to them.
class ScriptedCarrier : public vestra::LookupCarrier {
 public:
  explicit ScriptedCarrier(std::map<int, Script> scripts) : m_scripts(std::move(scripts)) {}

  OverlappedLookups::Start Start() {
    return [this](uint64_t ticket, const std::string& code) {
      const int n = std::stoi(code);
      started.push_back(n);
      if (m_scripts[n].throwsAtStart) throw std::invalid_argument(code);
      m_inFlight[ticket] = n;
      maxInFlight = std::max(maxInFlight, m_inFlight.size());
    };
  }

  // With parkedMayWait, parked lookups settle only when nothing else is in
  // flight, and then not at all: the wait returns with nothing settled.
  void AwaitSettled(std::vector<SettledLookup>* settled, bool parkedMayWait) override {
    ASSERT_FALSE(m_inFlight.empty()) << "waited with nothing in flight";
    auto next = m_inFlight.end();
    for (auto it = m_inFlight.begin(); it != m_inFlight.end(); ++it) {
      if (parkedMayWait && m_scripts[it->second].parked) continue;
      if (next == m_inFlight.end() || m_scripts[it->second].rank < m_scripts[next->second].rank) next = it;
    }
    if (next == m_inFlight.end()) return;
    const int n = next->second;
    SettledLookup lookup{next->first, 100 + n, nullptr};
    if (m_scripts[n].fails) lookup.failure = std::make_exception_ptr(std::runtime_error(std::to_string(n)));
    settled->push_back(lookup);
    settledOrder.push_back(n);
    m_inFlight.erase(next);
  }

  size_t Parked() const override {
    size_t parked = 0;
    for (const auto& entry : m_inFlight) parked += m_scripts.at(entry.second).parked ? 1 : 0;
    return parked;
  }

  void AbandonAll() noexcept override {
    for (const auto& entry : m_inFlight) abandoned.push_back(entry.second);
    m_inFlight.clear();
  }

  void Add(OverlappedLookups& lookups, int n) {
    lookups.Add(std::to_string(n), [this, n](int id) { landed[n] = id; });
  }

  size_t InFlight() const { return m_inFlight.size(); }

  std::vector<int> started;
  std::vector<int> settledOrder;
  std::vector<int> abandoned;
  std::map<int, int> landed;
  size_t maxInFlight = 0;

 private:
  std::map<int, Script> m_scripts;
  std::map<uint64_t, int> m_inFlight;  // ticket -> lookup number
};

std::vector<int> Keys(const std::map<int, int>& map) {
  std::vector<int> keys;
  for (const auto& entry : map) keys.push_back(entry.first);
  return keys;
}

TEST(OverlappedLookups, KeepsAtMostTheLimitInFlightAndLandsEachAnswerInItsPlace) {
  std::map<int, Script> scripts;
  for (int n = 0; n < 40; ++n) scripts[n].rank = (n * 7) % 5;  // settle out of order
  ScriptedCarrier carrier(scripts);
  OverlappedLookups lookups(carrier, carrier.Start(), 3);
  for (int n = 0; n < 40; ++n) carrier.Add(lookups, n);
  lookups.Finish();
  EXPECT_EQ(carrier.maxInFlight, 3u);
  EXPECT_EQ(carrier.InFlight(), 0u);
  ASSERT_EQ(carrier.landed.size(), 40u);
  for (int n = 0; n < 40; ++n) EXPECT_EQ(carrier.landed[n], 100 + n);
}

// The limit is asked anew before each start: the carrier's window may grow
// or shrink between lookups.
TEST(OverlappedLookups, FollowsALimitThatChanges) {
  std::map<int, Script> scripts;
  for (int n = 0; n < 30; ++n) scripts[n].rank = n;
  ScriptedCarrier carrier(scripts);
  size_t limit = 2;
  std::vector<size_t> inFlightAtStart;
  OverlappedLookups lookups(
      carrier,
      [&](uint64_t ticket, const std::string& code) {
        carrier.Start()(ticket, code);
        inFlightAtStart.push_back(carrier.InFlight());
      },
      [&limit] { return limit; });
  for (int n = 0; n < 10; ++n) carrier.Add(lookups, n);
  limit = 5;
  for (int n = 10; n < 20; ++n) carrier.Add(lookups, n);
  limit = 0;  // taken as 1
  for (int n = 20; n < 30; ++n) carrier.Add(lookups, n);
  lookups.Finish();
  EXPECT_EQ(*std::max_element(inFlightAtStart.begin(), inFlightAtStart.begin() + 10), 2u);
  EXPECT_EQ(*std::max_element(inFlightAtStart.begin() + 10, inFlightAtStart.begin() + 20), 5u);
  EXPECT_EQ(*std::max_element(inFlightAtStart.begin() + 21, inFlightAtStart.end()), 1u);
  EXPECT_EQ(carrier.landed.size(), 30u);
}

// A lookup that settles frees its place at once, while older ones still run.
TEST(OverlappedLookups, ASettledLookupFreesItsPlaceBeforeOlderOnes) {
  ScriptedCarrier carrier({{0, {9}}, {1, {0}}, {2, {5}}});
  OverlappedLookups lookups(carrier, carrier.Start(), 2);
  carrier.Add(lookups, 0);
  carrier.Add(lookups, 1);
  carrier.Add(lookups, 2);  // waits once: lookup 1 settles, 0 still runs
  EXPECT_EQ(carrier.landed, (std::map<int, int>{{1, 101}}));
  lookups.Finish();
  EXPECT_EQ(carrier.landed, (std::map<int, int>{{0, 100}, {1, 101}, {2, 102}}));
}

struct FailureCase {
  const char* name;
  std::map<int, Script> scripts;
  int lookups;
  size_t maxInFlight;
  std::string thrown;  // what() of the failure that must leave
  std::vector<int> started;
  std::vector<int> landed;
};

class OverlappedLookupFailures : public ::testing::TestWithParam<FailureCase> {};

// The failure that leaves is the earliest lookup's, whichever settles first;
// it leaves only once every started lookup has settled, and nothing starts
// after a failure has been seen.
TEST_P(OverlappedLookupFailures, EarliestFailureLeavesAfterAllSettle) {
  const FailureCase& c = GetParam();
  ScriptedCarrier carrier(c.scripts);
  OverlappedLookups lookups(carrier, carrier.Start(), c.maxInFlight);
  try {
    for (int n = 0; n < c.lookups; ++n) carrier.Add(lookups, n);
    lookups.Finish();
    FAIL() << "no failure left";
  } catch (const std::exception& e) {
    EXPECT_EQ(e.what(), c.thrown);
  }
  EXPECT_EQ(carrier.InFlight(), 0u);
  EXPECT_TRUE(carrier.abandoned.empty());
  EXPECT_EQ(carrier.started, c.started);
  EXPECT_EQ(Keys(carrier.landed), c.landed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlappedLookupFailures,
    ::testing::Values(
        // 0 and 1 settle and land first; 4 fails before 2 does.
        FailureCase{"LaterFailureSettlesFirst",
                    {{2, {3, true}}, {3, {4}}, {4, {2, true}}, {5, {5}}},
                    6, 8, "2", {0, 1, 2, 3, 4, 5}, {0, 1}},
        // 1 fails late, 3 cannot start: 1's failure leaves.
        FailureCase{"FailureBeforeStartCountsInItsTurn",
                    {{1, {3, true}}, {3, {0, false, true}}},
                    4, 8, "1", {0, 1, 2, 3}, {}},
        FailureCase{"OnlyAFailureBeforeStart", {{2, {0, false, true}}}, 3, 8, "2", {0, 1, 2}, {}},
        // Lookup 1 fails first while 0 and 2 hold their places; 0 fails later.
        FailureCase{"FullWindowStillLeavesWithTheEarliestFailure",
                    {{0, {6, true}}, {1, {0, true}}, {2, {3}}},
                    6, 3, "0", {0, 1, 2}, {}},
        // 0's failure is seen while making room: 2 never starts.
        FailureCase{"StartsNothingAfterAFailureIsSeen",
                    {{0, {0, true}}, {1, {6}}},
                    4, 2, "0", {0, 1}, {}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// A page's lookups that wait to go out again hold up no page: FinishPage
// returns with them still in flight, and they land later in their own place.
// A parked lookup that fails still fails the call, before anything after it
// lands.
TEST(OverlappedLookups, ParkedLookupsHoldUpNoPage) {
  for (const bool parkedFails : {false, true}) {
    ScriptedCarrier carrier({{2, {0, parkedFails, false, true}}});
    OverlappedLookups lookups(carrier, carrier.Start(), 8);
    for (int n = 0; n < 5; ++n) carrier.Add(lookups, n);
    lookups.FinishPage();
    EXPECT_EQ(Keys(carrier.landed), (std::vector<int>{0, 1, 3, 4})) << parkedFails;
    EXPECT_EQ(carrier.InFlight(), 1u) << parkedFails;
    try {
      for (int n = 5; n < 8; ++n) carrier.Add(lookups, n);
      lookups.Finish();
      EXPECT_FALSE(parkedFails);
      EXPECT_EQ(carrier.landed.size(), 8u);
      EXPECT_EQ(carrier.landed[2], 102);
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(parkedFails);
      EXPECT_STREQ(e.what(), "2");
      EXPECT_EQ(carrier.landed.count(2), 0u);
    }
    EXPECT_EQ(carrier.InFlight(), 0u) << parkedFails;
  }
}

// Leaving by another exception: the destructor ends the lookups in flight
// without waiting for them.
TEST(OverlappedLookups, DestructorAbandonsWhatIsInFlight) {
  ScriptedCarrier carrier({{0, {3, true}}, {1, {6}}});
  {
    OverlappedLookups lookups(carrier, carrier.Start());
    carrier.Add(lookups, 0);
    carrier.Add(lookups, 1);
  }
  EXPECT_EQ(carrier.abandoned, (std::vector<int>{0, 1}));
  EXPECT_TRUE(carrier.settledOrder.empty());
  EXPECT_TRUE(carrier.landed.empty());
}

}  // namespace
