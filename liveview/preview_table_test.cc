// The preview table on its own: what it waits for, what it keeps of views
// whose play handle never came, and what it hands out to be stopped.
#include "liveview/PreviewTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "liveview/NoMemory.h"

namespace {

using Clock = std::chrono::steady_clock;
using vestra::PreviewTable;

// Every view of a window counts as begun before the caller.
constexpr uint64_t kAfterAll = std::numeric_limits<uint64_t>::max();

// A view recorded and started in window, as StartPreview makes it.
uint32_t Started(PreviewTable& table, uint32_t window) {
  const uint32_t token = table.BeginStart(window);
  table.StartDone(token, true);
  return token;
}

// Wait for handles two minutes long, which must not be waited for: the window
// has nothing to wait for.
PreviewTable::Waited WaitOrFail(PreviewTable& table, uint32_t window) {
  const Clock::time_point start = Clock::now();
  Clock::duration handleWait = std::chrono::minutes(2);
  const PreviewTable::Waited waited = table.Wait(window, kAfterAll, &handleWait);
  EXPECT_LT(Clock::now() - start, std::chrono::minutes(1)) << "the table waited for nothing";
  return waited;
}

// Gives up the views of window that await their handle.
void GiveUp(PreviewTable& table, uint32_t window) {
  Clock::duration none{};
  table.Wait(window, 0, &none);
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
  const uint32_t lost = Started(table, 7);
  Record(table, Started(table, 7), 700);
  EXPECT_EQ(table.GivenUpCount(), 0u);
  Clock::duration handleWait = std::chrono::milliseconds(20);
  const PreviewTable::Waited first = table.Wait(7, kAfterAll, &handleWait);
  EXPECT_EQ(handleWait, Clock::duration::zero()) << "spent";
  EXPECT_FALSE(first.due);
  EXPECT_EQ(table.GivenUpCount(), 1u);
  EXPECT_FALSE(WaitOrFail(table, 7).due);

  // Later starts and stops of the window wait only for their own views.
  for (uint32_t round = 1; round <= 3; ++round) {
    Record(table, Started(table, 7), 700 + round);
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
    const uint32_t first = Started(table, 1);
    table.RequestStop(1);
    GiveUp(table, 1);
    std::vector<uint32_t> tokens;
    for (uint32_t i = 0; i <= givenUp; ++i) {
      tokens.push_back(Started(table, 2));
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
  uint32_t shown = Started(table, 5);
  for (uint32_t round = 0; round < 10000; ++round) {
    const uint32_t replaced = shown;
    shown = Started(table, 5);
    GiveUp(table, 5);
    Record(table, replaced, round);
    table.PrepareCall();
    StopAll(table, 5);
  }
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.GivenUpCount(), 0u);
}

// A handle that comes for a given-up start makes it due at once, before any
// host call, whichever window it is in: the views are handed out in the order
// their handles came, and the starts whose handles never came stay given up.
struct ArrivalCase {
  const char* name;
  std::vector<uint32_t> windows;  // of the given-up starts
  std::vector<size_t> arrivals;   // the starts whose handles come, in order
};

TEST(PreviewTable, HandlesOfGivenUpStartsAreMatchedAsTheyCome) {
  const std::vector<ArrivalCase> cases = {
      {"one window", {1, 1, 1}, {0, 1, 2}},
      {"windows, in reverse", {1, 2, 3}, {2, 1, 0}},
      {"some never come", {1, 2, 1, 2}, {3, 0}},
  };
  for (const ArrivalCase& c : cases) {
    PreviewTable table;
    std::vector<uint32_t> tokens;
    for (const uint32_t window : c.windows) {
      tokens.push_back(Started(table, window));
      table.RequestStop(window);
      GiveUp(table, window);
    }
    ASSERT_EQ(table.Size(), 0u) << c.name;
    std::vector<uint32_t> arrived;
    for (const size_t start : c.arrivals) {
      EXPECT_EQ(Record(table, tokens[start], 100 + static_cast<uint32_t>(start)), c.windows[start]) << c.name;
      arrived.push_back(tokens[start]);
    }
    EXPECT_EQ(table.GivenUpCount(), c.windows.size() - c.arrivals.size()) << c.name;
    const std::vector<uint32_t> due = OldestDueTokens(table);
    EXPECT_EQ(due, arrived) << c.name;
    for (const uint32_t token : due) table.StopDone(token, true);
    EXPECT_EQ(table.Size(), 0u) << c.name;
  }
}

// Handles that come for given-up starts while no memory is left are kept in
// their records, in the order they came; the host calls then make them whole,
// at most kMostPromotedPerCall a call, and a handle that comes while some wait
// takes its turn after them.
TEST(PreviewTable, HandlesThatFindNoMemoryAreMatchedInSlices) {
  constexpr size_t kSlice = PreviewTable::kMostPromotedPerCall;
  const size_t waiting = 2 * kSlice + 10;
  PreviewTable table;
  std::vector<uint32_t> tokens;
  for (size_t i = 0; i <= waiting; ++i) {
    const uint32_t window = 1 + static_cast<uint32_t>(i % 7);
    tokens.push_back(Started(table, window));
    table.RequestStop(window);
    GiveUp(table, window);
  }
  ASSERT_EQ(table.GivenUpCount(), waiting + 1);
  vestra_test::SetNoMemory(true);
  bool recorded = true;
  uint32_t window = 0;
  for (size_t i = 0; i < waiting; ++i) recorded = table.RecordHandle(tokens[i], 100, &window) && recorded;
  vestra_test::SetNoMemory(false);
  ASSERT_TRUE(recorded);
  EXPECT_FALSE(table.TakeOldestDue()) << "nothing made whole";
  EXPECT_FALSE(table.RecordHandle(tokens[0], 101, &window)) << "a known handle is kept";
  Record(table, tokens[waiting], 100);  // memory again: after those waiting

  const struct {
    size_t first;
    size_t count;
  } slices[] = {{0, kSlice}, {kSlice, kSlice}, {2 * kSlice, 11}, {0, 0}};
  for (const auto& slice : slices) {
    table.PrepareCall();
    const std::vector<uint32_t> due = OldestDueTokens(table);
    EXPECT_EQ(due, std::vector<uint32_t>(tokens.begin() + static_cast<std::ptrdiff_t>(slice.first),
                                         tokens.begin() + static_cast<std::ptrdiff_t>(slice.first + slice.count)));
    for (const uint32_t token : due) table.StopDone(token, true);
  }
  EXPECT_EQ(table.GivenUpCount(), 0u);
  EXPECT_EQ(table.Size(), 0u);
}

// Views due in many windows are handed out one at a time, the longest due
// first; a window's own take gives its given-up starts first, then its views
// oldest start first, and a view in one caller's hands to no other.
TEST(PreviewTable, DueViewsAreHandedOutLongestDueFirst) {
  PreviewTable table;
  const uint32_t a = Started(table, 1);
  const uint32_t b = Started(table, 2);
  const uint32_t c = Started(table, 3);
  for (uint32_t window : {1u, 2u, 3u}) table.RequestStop(window);
  Record(table, c, 300);
  Record(table, a, 100);
  Record(table, b, 200);
  EXPECT_EQ(OldestDueTokens(table), (std::vector<uint32_t>{c, a, b}));
  EXPECT_FALSE(table.TakeOldestDue()) << "all in the caller's hands";
  for (uint32_t token : {a, b, c}) table.StopDone(token, true);

  const uint32_t givenUp = Started(table, 4);
  const uint32_t older = Started(table, 4);
  GiveUp(table, 4);
  const uint32_t newer = Started(table, 4);
  table.RequestStop(4);
  Record(table, newer, 402);
  Record(table, older, 401);
  Record(table, givenUp, 400);
  table.PrepareCall();
  EXPECT_EQ(DueTokens(table, 4), (std::vector<uint32_t>{givenUp, older, newer}));
  EXPECT_FALSE(table.TakeOldestDue());
}

// A start refused while its view was to be stopped (its handle came early, a
// start in the same window replaced it) leaves nothing to stop.
TEST(PreviewTable, ARefusedStartIsNeverHandedOut) {
  PreviewTable table;
  const uint32_t refused = table.BeginStart(6);
  EXPECT_FALSE(table.WaitToStart(refused).due);
  Record(table, refused, 600);
  const uint32_t next = table.BeginStart(6);
  EXPECT_TRUE(DueTokens(table, 6).empty()) << "its start under way";
  table.StartDone(refused, false);
  EXPECT_TRUE(DueTokens(table, 6).empty());
  EXPECT_FALSE(table.TakeOldestDue());
  EXPECT_FALSE(WaitOrFail(table, 6).due);
  table.StartFailed(next);
  EXPECT_EQ(table.Size(), 0u);
}

// The calls of a window take turns in the order they began: a start waits
// for the stop another caller has in hand and for the earlier start still to
// be made, however long they take, then stops what they left running; a stop
// waits for all of them. Each step below is one caller's, on a thread of its
// own where it waits; the log tells the order in which the callers went on.
TEST(PreviewTable, CallsOfAWindowTakeTurns) {
  PreviewTable table;
  const uint32_t shown = Started(table, 1);
  Record(table, shown, 100);
  const uint32_t first = table.BeginStart(1);  // replaces shown
  ASSERT_EQ(DueTokens(table, 1), std::vector<uint32_t>{shown}) << "first's stop of shown, under way";
  const uint32_t second = table.BeginStart(1);

  std::mutex logMutex;
  std::vector<std::string> log;
  const auto note = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(logMutex);
    log.push_back(line);
  };
  std::thread secondCaller([&] {
    for (;;) {
      const PreviewTable::Waited waited = table.WaitToStart(second);
      if (!waited.due) break;
      for (const PreviewTable::Due& due : table.TakeWindowDue(1)) {
        note("second stops " + std::to_string(due.playHandle));
        table.StopDone(due.token, true);
      }
    }
    note("second starts");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  note("shown stopped");
  table.StopDone(shown, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(table.WaitToStart(first).due) << "nothing of an earlier call left";
  note("first starts");
  Record(table, first, 101);
  table.StartDone(first, true);
  secondCaller.join();
  EXPECT_EQ(log, (std::vector<std::string>{"shown stopped", "first starts", "second stops 101", "second starts"}));
  table.StartDone(second, true);
}

// A view in one caller's hands, being stopped or started, is waited for by the
// window's later callers however long it takes, until the SDK answered.
TEST(PreviewTable, LaterCallersWaitForAViewInAnotherCallersHands) {
  for (const bool starting : {false, true}) {
    PreviewTable table;
    const uint32_t token = table.BeginStart(8);
    if (starting) {
      EXPECT_FALSE(table.WaitToStart(token).due);
    } else {
      table.StartDone(token, true);
      Record(table, token, 800);
    }
    const uint64_t before = table.RequestStop(8);
    if (!starting) {
      ASSERT_EQ(DueTokens(table, 8), std::vector<uint32_t>{token});
    }
    std::atomic<bool> returned{false};
    PreviewTable::Waited waited;
    std::thread waiter([&] {
      Clock::duration handleWait = std::chrono::minutes(2);
      waited = table.Wait(8, before, &handleWait);
      returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned) << "returned while the SDK was still answering";
    if (starting) {
      Record(table, token, 801);
      table.StartDone(token, true);
    } else {
      table.StopDone(token, true);
    }
    waiter.join();
    EXPECT_EQ(waited.due, starting) << "a started view to be stopped is due";
  }
}

// A refused stop is tried again only after its pause, 1 s, then 2 s, 4 s and
// 8 s, however many host calls come meanwhile; after the fifth refusal, 15 s
// after the first, the view is gone.
TEST(PreviewTable, RefusedStopsAreTriedAgainAfterEverLongerPauses) {
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  PreviewTable table([&now] { return now; });
  const uint32_t token = Started(table, 3);
  Record(table, token, 300);
  EXPECT_TRUE(DueTokens(table, 3).empty()) << "shown";
  table.RequestStop(3);
  const Clock::time_point firstTry = now;
  const std::vector<std::chrono::seconds> pauses = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                   std::chrono::seconds(4), std::chrono::seconds(8)};
  for (const std::chrono::seconds pause : pauses) {
    ASSERT_EQ(DueTokens(table, 3), std::vector<uint32_t>{token}) << pause.count();
    EXPECT_EQ(table.StopDone(token, false), PreviewTable::Stopped::kRetried);
    for (int call = 0; call < 1000; ++call) table.PrepareCall();
    EXPECT_TRUE(DueTokens(table, 3).empty()) << "calls in the same instant";
    now += pause - std::chrono::milliseconds(1);
    table.PrepareCall();
    EXPECT_FALSE(table.TakeOldestDue()) << "a millisecond before the end of the pause of " << pause.count();
    now += std::chrono::milliseconds(1);
    table.PrepareCall();
  }
  EXPECT_EQ(now - firstTry, std::chrono::seconds(15));
  ASSERT_EQ(OldestDueTokens(table), std::vector<uint32_t>{token}) << "any window's call";
  EXPECT_EQ(table.StopDone(token, false), PreviewTable::Stopped::kRefused);
  now += std::chrono::hours(1);
  table.PrepareCall();
  EXPECT_TRUE(DueTokens(table, 3).empty());
  uint32_t window = 0;
  EXPECT_FALSE(table.RecordHandle(token, 301, &window)) << "gone";
  EXPECT_EQ(table.Size(), 0u);

  // A stop refused once, then answered: the view is gone at once.
  const uint32_t other = Started(table, 4);
  Record(table, other, 400);
  table.RequestStop(4);
  ASSERT_EQ(DueTokens(table, 4), std::vector<uint32_t>{other});
  table.StopDone(other, false);
  now += std::chrono::seconds(1);
  table.PrepareCall();
  ASSERT_EQ(DueTokens(table, 4), std::vector<uint32_t>{other});
  EXPECT_EQ(table.StopDone(other, true), PreviewTable::Stopped::kErased);
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
