#include "catalogue/OverlappedLookups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using vestra::OverlappedLookups;

// How one scripted lookup ends: after delayMs on a pool thread, with the id
// 100 + its number, or by throwing std::runtime_error(its number).
struct Script {
  int delayMs = 0;
  bool fails = false;
  bool throwsAtStart = false;  // throws std::invalid_argument before any task
};

// Runs lookups "0", "1", ... as scripted and records what happened to them.
class ScriptedLookups {
 public:
  explicit ScriptedLookups(std::map<int, Script> scripts) : m_scripts(std::move(scripts)) {}

  OverlappedLookups::Start Start() {
    return [this](const std::string& code) {
      const int n = std::stoi(code);
      started.push_back(n);
      const Script script = m_scripts[n];
      if (script.throwsAtStart) throw std::invalid_argument(code);
      ++tasks;
      return pplx::create_task([this, n, script] {
        std::this_thread::sleep_for(std::chrono::milliseconds(script.delayMs));
        ++settled;
        if (script.fails) throw std::runtime_error(std::to_string(n));
        return 100 + n;
      });
    };
  }

  void Add(OverlappedLookups& lookups, int n) {
    lookups.Add(std::to_string(n), [this, n](int id) { landed[n] = id; });
  }

  std::vector<int> started;
  std::map<int, int> landed;
  int tasks = 0;
  std::atomic<int> settled{0};

 private:
  std::map<int, Script> m_scripts;
};

TEST(OverlappedLookups, KeepsAtMostTheLimitInFlightAndLandsEachAnswerInItsPlace) {
  std::map<int, Script> scripts;
  for (int n = 0; n < 40; ++n) scripts[n].delayMs = (n * 7) % 5;  // finish out of order
  ScriptedLookups script(scripts);
  OverlappedLookups lookups(script.Start(), 3);
  for (int n = 0; n < 40; ++n) {
    script.Add(lookups, n);
    EXPECT_LE(script.started.size() - script.landed.size(), 3u) << n;
  }
  lookups.Finish();
  ASSERT_EQ(script.landed.size(), 40u);
  for (int n = 0; n < 40; ++n) EXPECT_EQ(script.landed[n], 100 + n);
  EXPECT_EQ(script.settled.load(), 40);
}

// A lookup that settles frees its place at once, while older ones still run.
TEST(OverlappedLookups, ASettledLookupFreesItsPlaceBeforeOlderOnes) {
  std::vector<pplx::task_completion_event<int>> answers(3);
  OverlappedLookups lookups(
      [&answers](const std::string& code) {
        return pplx::create_task(answers[static_cast<size_t>(std::stoi(code))]);
      },
      2);
  std::map<int, int> landed;
  const auto add = [&](int n) { lookups.Add(std::to_string(n), [&landed, n](int id) { landed[n] = id; }); };
  add(0);
  add(1);
  answers[1].set(101);
  add(2);  // returns although lookup 0 has not settled
  EXPECT_EQ(landed, (std::map<int, int>{{1, 101}}));
  answers[0].set(100);
  answers[2].set(102);
  lookups.Finish();
  EXPECT_EQ(landed, (std::map<int, int>{{0, 100}, {1, 101}, {2, 102}}));
}

struct FailureCase {
  const char* name;
  std::map<int, Script> scripts;
  int lookups;
  std::string thrown;  // what() of the failure that must leave
  std::vector<int> landed;
};

class OverlappedLookupFailures : public ::testing::TestWithParam<FailureCase> {};

// The failure that leaves is the earliest lookup's, whichever settles first,
// and it leaves only once every started lookup has settled.
TEST_P(OverlappedLookupFailures, EarliestFailureLeavesAfterAllSettle) {
  const FailureCase& c = GetParam();
  ScriptedLookups script(c.scripts);
  OverlappedLookups lookups(script.Start());
  try {
    for (int n = 0; n < c.lookups; ++n) script.Add(lookups, n);
    lookups.Finish();
    FAIL() << "no failure left";
  } catch (const std::exception& e) {
    EXPECT_EQ(e.what(), c.thrown);
  }
  EXPECT_EQ(script.settled.load(), script.tasks);
  std::vector<int> landed;
  for (const auto& entry : script.landed) landed.push_back(entry.first);
  EXPECT_EQ(landed, c.landed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlappedLookupFailures,
    ::testing::Values(
        FailureCase{"LaterFailureSettlesFirst",
                    {{2, {60, true}}, {4, {0, true}}, {5, {120, false}}},
                    6,
                    "2",
                    {0, 1}},
        FailureCase{"FailureBeforeStartCountsInItsTurn",
                    {{1, {60, true}}, {3, {0, false, true}}},
                    4,
                    "1",
                    {0}},
        FailureCase{"OnlyAFailureBeforeStart",
                    {{2, {0, false, true}}},
                    3,
                    "2",
                    {0, 1}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// With every place taken, the first failure to settle is not the one that
// leaves when an earlier lookup fails later.
TEST(OverlappedLookups, FullWindowStillLeavesWithTheEarliestFailure) {
  // Lookup 1's failure settles first, while 0 and 2 still hold their places.
  ScriptedLookups script({{0, {60, true}}, {1, {0, true}}, {2, {30, false}}});
  OverlappedLookups lookups(script.Start(), 3);
  try {
    for (int n = 0; n < 6; ++n) script.Add(lookups, n);
    FAIL() << "no failure left";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "0");
  }
  EXPECT_EQ(script.settled.load(), script.tasks);
}

// Once a collected lookup has failed, nothing further is started.
TEST(OverlappedLookups, StartsNothingAfterAFailureIsCollected) {
  ScriptedLookups script({{0, {0, true}}, {1, {60, false}}});
  OverlappedLookups lookups(script.Start(), 2);
  script.Add(lookups, 0);
  script.Add(lookups, 1);
  EXPECT_THROW(script.Add(lookups, 2), std::runtime_error);
  EXPECT_EQ(script.started, (std::vector<int>{0, 1}));
  EXPECT_EQ(script.settled.load(), 2);
}

// Leaving by another exception: the destructor waits for the lookups in flight
// and drops their failures (an unobserved task failure would end the process).
TEST(OverlappedLookups, DestructorSettlesWhatIsInFlight) {
  ScriptedLookups script({{0, {30, true}}, {1, {60, false}}});
  {
    OverlappedLookups lookups(script.Start());
    script.Add(lookups, 0);
    script.Add(lookups, 1);
  }
  EXPECT_EQ(script.settled.load(), 2);
  EXPECT_TRUE(script.landed.empty());
}

}  // namespace
