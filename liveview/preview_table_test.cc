// The preview table on its own: what it waits for, what it keeps of views
// whose play handle never came, and what it hands out to be stopped.
#include "liveview/PreviewTable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using vestra::PreviewTable;
using Awaiting = PreviewTable::Awaiting;

// A deadline already passed: the wait gives up at once.
Clock::time_point Passed() { return Clock::now() - std::chrono::seconds(1); }

// Wait for handles with a deadline two minutes away, which must not be
// waited for: the window has nothing to wait for.
PreviewTable::Waited WaitOrFail(PreviewTable& table, uint32_t window) {
  const Clock::time_point start = Clock::now();
  const PreviewTable::Waited waited =
      table.Wait(window, Awaiting::kHandlesAndStopsElsewhere, start + std::chrono::minutes(2));
  EXPECT_LT(Clock::now() - start, std::chrono::minutes(1)) << "the table waited for nothing";
  return waited;
}

// Gives up the views of window that await their handle.
void GiveUp(PreviewTable& table, uint32_t window) {
  table.Wait(window, Awaiting::kHandlesAndStopsElsewhere, Passed());
}

std::vector<uint32_t> DueTokens(PreviewTable& table, uint32_t window) {
  std::vector<uint32_t> tokens;
  for (const PreviewTable::Due& due : table.TakeWindowDue(window)) tokens.push_back(due.token);
  return tokens;
}

std::vector<uint32_t> OldestDueTokens(PreviewTable& table) {
  std::vector<uint32_t> tokens;
  while (const auto due = table.TakeOldestDue()) tokens.push_back(due->token);
  return tokens;
}

void StopAll(PreviewTable& table, uint32_t window) {
  for (const PreviewTable::Due& due : table.TakeWindowDue(window)) table.StopDone(due.token, true);
}

uint32_t Record(PreviewTable& table, uint32_t token, uint32_t handle) {
  uint32_t window = 0;
  EXPECT_TRUE(table.RecordHandle(token, handle, &window)) << token;
  return window;
}

// A view replaced before its handle came is waited for once: the second wait
// in its window returns at once, and so does every later call there.
TEST(PreviewTable, AViewWithoutHandleIsWaitedForOnce) {
  PreviewTable table;
  const uint32_t lost = table.BeginStart(7);
  Record(table, table.BeginStart(7), 700);
  EXPECT_EQ(table.GivenUpCount(), 0u);
  const PreviewTable::Waited first =
      table.Wait(7, Awaiting::kHandlesAndStopsElsewhere, Clock::now() + std::chrono::milliseconds(20));
  EXPECT_FALSE(first.due);
  EXPECT_EQ(table.GivenUpCount(), 1u);
  EXPECT_FALSE(WaitOrFail(table, 7).due);

  // Later starts and stops of the window wait only for their own views.
  for (uint32_t round = 1; round <= 3; ++round) {
    Record(table, table.BeginStart(7), 700 + round);
    table.RequestStop(7);
    EXPECT_TRUE(WaitOrFail(table, 7).due) << "the view stopped";
    StopAll(table, 7);
    EXPECT_FALSE(WaitOrFail(table, 7).due);
  }
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(table.GivenUpCount(), 1u) << "the lost view only";

  // The lost view's handle comes after all: due from the next call on, and
  // stopped.
  EXPECT_EQ(Record(table, lost, 799), 7u);
  uint32_t window = 0;
  EXPECT_FALSE(table.RecordHandle(lost, 798, &window)) << "a known handle is kept";
  table.PrepareCall();
  EXPECT_EQ(table.GivenUpCount(), 0u);
  const std::vector<PreviewTable::Due> due = table.TakeWindowDue(7);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].token, lost);
  EXPECT_EQ(due[0].playHandle, 799u);
  EXPECT_EQ(table.StopDone(lost, true), PreviewTable::Stopped::kErased);
  EXPECT_EQ(table.Size(), 0u);
}

// However many starts were given up, in one window or in many before it,
// each is stopped once its handle comes.
TEST(PreviewTable, EveryGivenUpStartIsStoppedWhenItsHandleComes) {
  for (const uint32_t givenUp : {10000u, 100000u}) {
    PreviewTable table;
    const uint32_t first = table.BeginStart(1);
    table.RequestStop(1);
    GiveUp(table, 1);
    std::vector<uint32_t> tokens;
    for (uint32_t i = 0; i <= givenUp; ++i) {
      tokens.push_back(table.BeginStart(2));
      GiveUp(table, 2);
    }
    EXPECT_EQ(table.GivenUpCount(), givenUp + 1) << givenUp;
    EXPECT_EQ(table.Size(), 1u) << "the view shown, nothing else kept whole";

    for (uint32_t i = 0; i <= givenUp; ++i) Record(table, tokens[i], 100 + i);
    table.PrepareCall();
    std::vector<uint32_t> due = DueTokens(table, 2);
    EXPECT_EQ(due, std::vector<uint32_t>(tokens.begin(), tokens.end() - 1)) << givenUp;
    for (uint32_t token : due) table.StopDone(token, true);

    EXPECT_EQ(Record(table, first, 99), 1u);
    table.PrepareCall();
    EXPECT_EQ(DueTokens(table, 1), std::vector<uint32_t>{first}) << givenUp;
    table.StopDone(first, true);
    EXPECT_EQ(table.GivenUpCount(), 0u);
    EXPECT_EQ(table.Size(), 1u);
  }
}

// Abandoned views whose handles come late, again and again: the table keeps
// nothing of them once they are stopped.
TEST(PreviewTable, LateHandlesLeaveNothingBehind) {
  PreviewTable table;
  uint32_t shown = table.BeginStart(5);
  for (uint32_t round = 0; round < 10000; ++round) {
    const uint32_t replaced = shown;
    shown = table.BeginStart(5);
    GiveUp(table, 5);
    Record(table, replaced, round);
    table.PrepareCall();
    StopAll(table, 5);
  }
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.GivenUpCount(), 0u);
}

// Views due in many windows are handed out one at a time, the longest due
// first; a window's own take gives its given-up starts first, then its views
// oldest start first, and a view in one caller's hands to no other.
TEST(PreviewTable, DueViewsAreHandedOutLongestDueFirst) {
  PreviewTable table;
  const uint32_t a = table.BeginStart(1);
  const uint32_t b = table.BeginStart(2);
  const uint32_t c = table.BeginStart(3);
  for (uint32_t window : {1u, 2u, 3u}) table.RequestStop(window);
  Record(table, c, 300);
  Record(table, a, 100);
  Record(table, b, 200);
  EXPECT_EQ(OldestDueTokens(table), (std::vector<uint32_t>{c, a, b}));
  EXPECT_FALSE(table.TakeOldestDue()) << "all in the caller's hands";
  for (uint32_t token : {a, b, c}) table.StopDone(token, true);

  const uint32_t givenUp = table.BeginStart(4);
  const uint32_t older = table.BeginStart(4);
  GiveUp(table, 4);
  const uint32_t newer = table.BeginStart(4);
  table.RequestStop(4);
  Record(table, newer, 402);
  Record(table, older, 401);
  Record(table, givenUp, 400);
  table.PrepareCall();
  EXPECT_EQ(DueTokens(table, 4), (std::vector<uint32_t>{givenUp, older, newer}));
  EXPECT_FALSE(table.TakeOldestDue());
}

// A refused stop is handed out again by the next call, whichever window it is
// for, never by the call that was refused; after the third refusal the view
// leaves the table.
TEST(PreviewTable, RefusedStopsAreTriedByLaterCallsThreeTimesInAll) {
  PreviewTable table;
  const uint32_t token = table.BeginStart(3);
  Record(table, token, 300);
  EXPECT_TRUE(DueTokens(table, 3).empty()) << "shown";
  table.RequestStop(3);
  EXPECT_EQ(DueTokens(table, 3), std::vector<uint32_t>{token});
  table.RequestStop(3);
  EXPECT_TRUE(DueTokens(table, 3).empty()) << "in the first caller's hands";
  EXPECT_EQ(table.StopDone(token, false), PreviewTable::Stopped::kRetried);
  EXPECT_TRUE(DueTokens(table, 3).empty()) << "refused: waits for the next call";
  EXPECT_FALSE(table.TakeOldestDue());

  table.PrepareCall();
  EXPECT_EQ(OldestDueTokens(table), std::vector<uint32_t>{token}) << "any window's call";
  EXPECT_EQ(table.StopDone(token, false), PreviewTable::Stopped::kRetried);
  table.PrepareCall();
  EXPECT_EQ(DueTokens(table, 3), std::vector<uint32_t>{token});
  EXPECT_EQ(table.StopDone(token, false), PreviewTable::Stopped::kRefused);
  table.PrepareCall();
  EXPECT_TRUE(DueTokens(table, 3).empty());
  uint32_t window = 0;
  EXPECT_FALSE(table.RecordHandle(token, 301, &window)) << "gone";
  EXPECT_EQ(table.Size(), 0u);
}

// A start refused while its view was due (its handle came early, a start in
// the same window replaced it) leaves nothing to stop.
TEST(PreviewTable, ARefusedStartIsNeverHandedOut) {
  PreviewTable table;
  const uint32_t refused = table.BeginStart(6);
  Record(table, refused, 600);
  const uint32_t next = table.BeginStart(6);
  table.StartFailed(refused);
  EXPECT_TRUE(DueTokens(table, 6).empty());
  EXPECT_FALSE(table.TakeOldestDue());
  EXPECT_FALSE(table.Wait(6, Awaiting::kHandlesAndStopsElsewhere, Passed()).due);
  table.StartFailed(next);
  EXPECT_EQ(table.Size(), 0u);
}

// A view in one caller's hands is waited for by the window's other callers,
// whatever they await, until its stop is answered.
TEST(PreviewTable, CallersWaitForAStopInAnotherCallersHands) {
  for (const Awaiting awaiting : {Awaiting::kStopsElsewhere, Awaiting::kHandlesAndStopsElsewhere}) {
    PreviewTable table;
    const uint32_t token = table.BeginStart(8);
    Record(table, token, 800);
    table.RequestStop(8);
    ASSERT_EQ(DueTokens(table, 8), std::vector<uint32_t>{token});
    const PreviewTable::Waited passed = table.Wait(8, awaiting, Passed());
    EXPECT_FALSE(passed.due);
    EXPECT_EQ(passed.stoppingElsewhere, 1u) << "the bound passed with the stop under way";
    table.StopDone(token, true);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(table.Wait(8, awaiting, start + std::chrono::minutes(2)).stoppingElsewhere, 0u);
    EXPECT_LT(Clock::now() - start, std::chrono::minutes(1));
  }
}

}  // namespace
