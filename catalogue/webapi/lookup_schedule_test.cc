/*
 * Exercises LookupSchedule, which keeps tickets waiting for a due time, each with a camera count
 * and a kind (first send, retry or caught). It hands one out per TakeNext as a gate, an optional
 * hold and the count on the wire allow. Beside that it keeps lookups awaiting an answer with an
 * end time, which ReleaseOldest returns to waiting and TakeAwaitedPast drops. A set of asked
 * tickets steers TakePick. Every time is built by At as an offset from one fixed start.
 */
#include "catalogue/webapi/LookupSchedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <vector>

namespace {

using vestra::LookupSchedule;
using Clock = LookupSchedule::Clock;
using Gate = LookupSchedule::Gate;
using Waits = LookupSchedule::Waits;
using std::chrono::milliseconds;

const Clock::time_point kStart = Clock::now();
Clock::time_point At(int ms) { return kStart + milliseconds(ms); }

struct Entry {
  uint64_t ticket;
  int dueMs;
  Waits kind;
  size_t cameras = 1;
};

// Entries are waited in order, so their order is the tie-break the cases rely on; a negative
// holdMs sets no hold.
LookupSchedule Scheduled(const std::vector<Entry>& entries, int holdMs = -1) {
  LookupSchedule schedule;
  for (const Entry& entry : entries) schedule.Wait(entry.ticket, entry.cameras, At(entry.dueMs), entry.kind);
  if (holdMs >= 0) schedule.HoldUntil(At(holdMs));
  return schedule;
}

const Gate kServing{};
// As the cases show, the first flag holds back unsent (kFirst) tickets while retries still go;
// DownUntil sets the second flag and the time the pause ends.
const Gate kSampling{true, false, {}};
Gate DownUntil(int ms) { return Gate{false, true, At(ms)}; }

// What goes next, at a moment, as the gate and the wire allow.
struct NextCase {
  const char* name;
  std::vector<Entry> waiting;
  int holdMs;  // -1: no hold
  Gate gate;
  size_t onTheWire;
  int nowMs;
  std::optional<uint64_t> next;
  int nextDueMs;  // -1: nothing may go
};
void PrintTo(const NextCase& c, std::ostream* out) { *out << c.name; }

class WhatGoesNext : public ::testing::TestWithParam<NextCase> {};

// NextDue is the time point max when nothing may go; a second TakeNext at the same moment must
// differ, showing the first removed its ticket.
TEST_P(WhatGoesNext, AndWhen) {
  const NextCase& c = GetParam();
  LookupSchedule schedule = Scheduled(c.waiting, c.holdMs);
  const Clock::time_point due = schedule.NextDue(c.gate);
  EXPECT_EQ(due, c.nextDueMs < 0 ? Clock::time_point::max() : At(c.nextDueMs));
  EXPECT_EQ(schedule.TakeNext(At(c.nowMs), c.gate, c.onTheWire), c.next);
  if (c.next) {
    EXPECT_NE(schedule.TakeNext(At(c.nowMs), c.gate, c.onTheWire), c.next) << "taken twice";
  }
}

// Dues of 30, 10 and 20 ms give ticket 2 at 10, and equal dues go in waiting order, so 5 beats 4.
// A hold at 40 ms moves a 10 ms due to 40. While serving, nine on the wire still let a ticket go.
// While down, the lowest ticket, 3, goes though 7 is due sooner; the due becomes the pause end
// (50) or a later hold (70), and one lookup on the wire blocks the rest.
INSTANTIATE_TEST_SUITE_P(
    Rules, WhatGoesNext,
    ::testing::Values(
        NextCase{"Empty", {}, -1, kServing, 0, 0, std::nullopt, -1},
        NextCase{"EarliestDueFirst", {{1, 30, Waits::kRetry}, {2, 10, Waits::kRetry}, {3, 20, Waits::kFirst}},
                 -1, kServing, 0, 50, 2, 10},
        NextCase{"TheFirstOfEqualDues", {{5, 10, Waits::kFirst}, {4, 10, Waits::kFirst}}, -1, kServing, 0, 10, 5, 10},
        NextCase{"NothingBeforeItsDue", {{1, 30, Waits::kRetry}}, -1, kServing, 0, 29, std::nullopt, 30},
        NextCase{"NothingBeforeTheHoldEnds", {{1, 10, Waits::kRetry}}, 40, kServing, 0, 39, std::nullopt, 40},
        NextCase{"DueOnceTheHoldEnds", {{1, 10, Waits::kRetry}}, 40, kServing, 0, 40, 1, 40},
        NextCase{"WindowsDoNotBindTheScheduleWhileServing", {{1, 0, Waits::kFirst}}, -1, kServing, 9, 0, 1, 0},
        NextCase{"SamplingHoldsBackTheUnsent", {{1, 0, Waits::kFirst}, {2, 20, Waits::kRetry}}, -1, kSampling, 0,
                 10, std::nullopt, 20},
        NextCase{"SamplingLetsRetriesGo", {{1, 0, Waits::kFirst}, {2, 20, Waits::kRetry}}, -1, kSampling, 0, 20, 2,
                 20},
        NextCase{"SamplingWithOnlyTheUnsent", {{1, 0, Waits::kFirst}}, -1, kSampling, 0, 10, std::nullopt, -1},
        NextCase{"DownTheEarliestCameraWhateverItsDue",
                 {{7, 5, Waits::kCaught}, {3, 90, Waits::kCaught}, {9, 0, Waits::kFirst}}, -1, DownUntil(50), 0, 50,
                 3, 50},
        NextCase{"DownNothingBeforeThePauseEnds", {{3, 0, Waits::kCaught}}, -1, DownUntil(50), 0, 49, std::nullopt,
                 50},
        NextCase{"DownOneProbeAtATime", {{3, 0, Waits::kCaught}}, -1, DownUntil(50), 1, 60, std::nullopt, 50},
        NextCase{"DownTheHoldStillHolds", {{3, 0, Waits::kCaught}}, 70, DownUntil(50), 0, 60, std::nullopt, 70}),
    [](const auto& info) { return std::string(info.param.name); });

// A sample's picks: each the unsent ticket farthest from every ticket asked,
// retries never picked.
TEST(LookupScheduleTest, PicksSpreadAwayFromTheAsked) {
  LookupSchedule schedule;
  // Retry 1000 is farthest from every asked ticket yet must never be picked.
  for (uint64_t ticket = 0; ticket <= 100; ++ticket) schedule.Wait(ticket, 1, At(0), Waits::kFirst);
  schedule.Wait(1000, 1, At(0), Waits::kRetry);
  schedule.Asked(0);
  std::vector<uint64_t> picks;
  // After 0 is asked, 100 is farthest; then 50 sits 50 from both; 25 and 75 tie at 25 away and the
  // lower goes first.
  for (int i = 0; i < 4; ++i) {
    const std::optional<uint64_t> pick = schedule.TakePick();
    ASSERT_TRUE(pick);
    picks.push_back(*pick);
    schedule.Asked(*pick);
  }
  EXPECT_EQ(picks, (std::vector<uint64_t>{100, 50, 25, 75}));

  // A retry and a caught ticket both count as waiting again, and neither can be picked.
  LookupSchedule retriesOnly = Scheduled({{1, 0, Waits::kRetry}, {2, 0, Waits::kCaught}});
  EXPECT_EQ(retriesOnly.TakePick(), std::nullopt);
  EXPECT_EQ(retriesOnly.WaitingAgain(), 2u);
  EXPECT_FALSE(retriesOnly.AnyNotSent());
}

// Parked cameras: waiting again with their time not come or held, every one
// while down, and those awaiting an answer; the unsent never.
struct ParkedCase {
  const char* name;
  int holdMs;
  Gate gate;
  int nowMs;
  size_t parked;
  bool allParked;
};
void PrintTo(const ParkedCase& c, std::ostream* out) { *out << c.name; }

class ParkedCameras : public ::testing::TestWithParam<ParkedCase> {};

// The fixture parks 8 cameras (5 + 1 + 2). At 25 ms only ticket 2's single camera is before its
// due, and at 30 ms a due equal to now no longer parks it. A hold or being down parks all 8, even
// down with the pause end already past.
TEST_P(ParkedCameras, Counted) {
  const ParkedCase& c = GetParam();
  // A list of 5 due at 10 ms, a camera due at 30 ms, caught: 2, unsent: 7.
  LookupSchedule schedule = Scheduled({{1, 10, Waits::kRetry, 5}, {2, 30, Waits::kRetry, 1},
                                       {3, 20, Waits::kCaught, 2}, {4, 0, Waits::kFirst, 7}},
                                      c.holdMs);
  EXPECT_EQ(schedule.ParkedCameras(At(c.nowMs), c.gate), c.parked);
  EXPECT_FALSE(schedule.AllParked(At(c.nowMs), c.gate)) << "an unsent lookup is never parked";
  // Awaiting an answer parks its 3 cameras whatever the time and leaves the unsent count alone.
  schedule.AwaitAnswer(9, 3, At(1000));
  EXPECT_EQ(schedule.ParkedCameras(At(c.nowMs), c.gate), c.parked + 3);
  EXPECT_EQ(schedule.CamerasNotSent(), 7u);

  // Returning true takes every unsent ticket out, so AllParked then rests on the others.
  schedule.TakeNotSent([](uint64_t) { return true; });
  EXPECT_EQ(schedule.AllParked(At(c.nowMs), c.gate), c.allParked);
}

INSTANTIATE_TEST_SUITE_P(Rules, ParkedCameras,
                         ::testing::Values(ParkedCase{"AllBeforeTheirTime", -1, kServing, 5, 8, true},
                                           ParkedCase{"SomeDue", -1, kServing, 25, 1, false},
                                           ParkedCase{"NoneWhenAllAreDue", -1, kServing, 30, 0, false},
                                           ParkedCase{"AllWhileHeld", 100, kServing, 50, 8, true},
                                           ParkedCase{"AllWhileDown", -1, DownUntil(0), 50, 8, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Lookups awaiting the server's answer: released oldest first, one at a time,
// due when released; those past their end taken off, oldest first.
TEST(LookupScheduleTest, AwaitingAnswersReleasedOldestFirstOrTakenOffAtTheirEnd) {
  LookupSchedule schedule;
  EXPECT_EQ(schedule.AwaitingEnds(), Clock::time_point::max());
  // Each end is the ticket times 100 ms, so ticket 1 ends first though it was awaited fourth.
  for (const uint64_t ticket : {7u, 3u, 5u, 1u, 9u, 4u}) schedule.AwaitAnswer(ticket, 1, At(ticket * 100));
  EXPECT_EQ(schedule.AwaitingEnds(), At(100));
  // 299 takes only ticket 1; at 400 an end equal to the time counts as past, so 4 goes with 3.
  EXPECT_EQ(schedule.TakeAwaitedPast(At(299)), (std::vector<uint64_t>{1}));
  EXPECT_EQ(schedule.TakeAwaitedPast(At(400)), (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(schedule.AwaitingEnds(), At(500));
  EXPECT_EQ(schedule.AwaitingAnswer(), 3u);
  schedule.AwaitAnswer(1, 1, At(10000));
  EXPECT_EQ(schedule.AwaitingAnswer(), 4u);
  EXPECT_TRUE(schedule.Empty()) << "awaiting an answer is not waiting for a time";
  EXPECT_EQ(schedule.NextDue(kServing), Clock::time_point::max());

  // Release follows the order awaited, not the end: 7, then 5. Each becomes due at the time given,
  // hence NextDue 40 and 7 before 5.
  EXPECT_TRUE(schedule.ReleaseOldest(At(40)));
  EXPECT_TRUE(schedule.ReleaseOldest(At(50)));
  EXPECT_EQ(schedule.AwaitingAnswer(), 2u);
  EXPECT_EQ(schedule.NextDue(kServing), At(40));
  EXPECT_EQ(schedule.TakeNext(At(60), kServing, 0), 7u);
  EXPECT_EQ(schedule.TakeNext(At(60), kServing, 0), 5u);
  // 9, ending at 900, and 1, at 10000, come off in end order.
  EXPECT_EQ(schedule.TakeAwaitedPast(At(20000)), (std::vector<uint64_t>{9, 1}));
  EXPECT_EQ(schedule.AwaitingAnswer(), 0u);
  EXPECT_FALSE(schedule.ReleaseOldest(At(70)));
  EXPECT_TRUE(schedule.TakeAwaitedPast(At(20000)).empty());
}

// Taking the unsent back (to form lists anew) asks them in the order waited,
// leaves retries alone; Clear forgets all but the hold.
TEST(LookupScheduleTest, TakingBackAndClearing) {
  LookupSchedule schedule = Scheduled(
      {{4, 0, Waits::kFirst}, {2, 0, Waits::kRetry}, {6, 0, Waits::kFirst}, {8, 0, Waits::kFirst}}, 100);
  std::vector<uint64_t> asked;
  // Only the unsent are offered, in waiting order; false keeps a ticket, so 6 stays, and retry 2
  // is never offered.
  schedule.TakeNotSent([&](uint64_t ticket) {
    asked.push_back(ticket);
    return ticket != 6;
  });
  EXPECT_EQ(asked, (std::vector<uint64_t>{4, 6, 8}));
  EXPECT_EQ(schedule.TakeNext(At(100), kServing, 0), 2u);
  EXPECT_EQ(schedule.TakeNext(At(100), kServing, 0), 6u);
  EXPECT_TRUE(schedule.Empty());

  schedule.Wait(1, 1, At(0), Waits::kFirst);
  schedule.AwaitAnswer(3, 1, At(1000));
  schedule.Asked(50);
  // The hold survives Clear and still ends at 100 ms.
  schedule.Clear();
  EXPECT_TRUE(schedule.Empty());
  EXPECT_EQ(schedule.AwaitingAnswer(), 0u);
  EXPECT_EQ(schedule.HoldEnds(), At(100));
  schedule.Wait(0, 1, At(0), Waits::kFirst);
  schedule.Wait(100, 1, At(0), Waits::kFirst);
  schedule.Asked(0);
  EXPECT_EQ(schedule.TakePick(), 100u) << "the asked before Clear are forgotten";
}

}  // namespace
