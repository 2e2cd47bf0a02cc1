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

// A deadline already passed: the wait gives up at once.
Clock::time_point Passed() { return Clock::now() - std::chrono::seconds(1); }

// WaitForHandles with a deadline two minutes away, which must not be waited
// for: the window has nothing to wait for.
PreviewTable::Waited WaitOrFail(PreviewTable& table, uint32_t window) {
  const Clock::time_point start = Clock::now();
  const PreviewTable::Waited waited = table.WaitForHandles(window, start + std::chrono::minutes(2));
  EXPECT_LT(Clock::now() - start, std::chrono::minutes(1)) << "the table waited for nothing";
  return waited;
}

std::vector<uint32_t> DueTokens(PreviewTable& table) {
  std::vector<uint32_t> tokens;
  for (const PreviewTable::Due& due : table.TakeDue()) tokens.push_back(due.token);
  return tokens;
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
  EXPECT_EQ(table.AbandonedCount(), 0u);
  const PreviewTable::Waited first = table.WaitForHandles(7, Clock::now() + std::chrono::milliseconds(20));
  EXPECT_FALSE(first.due);
  EXPECT_EQ(first.dropped, 0u);
  EXPECT_EQ(table.AbandonedCount(), 1u);
  EXPECT_FALSE(WaitOrFail(table, 7).due);

  // Later starts and stops of the window wait only for their own views.
  for (uint32_t round = 1; round <= 3; ++round) {
    Record(table, table.BeginStart(7), 700 + round);
    table.RequestStop(7);
    EXPECT_TRUE(WaitOrFail(table, 7).due) << "the view stopped";
    for (const PreviewTable::Due& due : table.TakeDue()) table.StopDone(due.token, true);
    EXPECT_FALSE(WaitOrFail(table, 7).due);
  }
  EXPECT_EQ(table.Size(), 1u) << "the lost view only";

  // The lost view's handle comes after all: it is due at once, and stopped.
  EXPECT_EQ(Record(table, lost, 799), 7u);
  EXPECT_EQ(table.AbandonedCount(), 0u);
  const std::vector<PreviewTable::Due> due = table.TakeDue();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].token, lost);
  EXPECT_EQ(due[0].playHandle, 799u);
  table.StopDone(lost, true);
  EXPECT_EQ(table.Size(), 0u);
}

// Beyond the bound the oldest abandoned views go: their handles are ignored,
// the others' still reach them.
TEST(PreviewTable, KeepsAtMostTheBoundOfAbandonedViewsDroppingTheOldest) {
  PreviewTable table(3);
  std::vector<uint32_t> tokens;
  for (int i = 0; i < 6; ++i) tokens.push_back(table.BeginStart(9));
  // Five replaced views wait for their handles; the sixth is shown.
  const PreviewTable::Waited waited = table.WaitForHandles(9, Passed());
  EXPECT_EQ(waited.dropped, 2u);
  EXPECT_EQ(table.AbandonedCount(), 3u);
  EXPECT_EQ(table.Size(), 4u);
  uint32_t window = 0;
  EXPECT_FALSE(table.RecordHandle(tokens[0], 900, &window)) << "dropped";
  EXPECT_FALSE(table.RecordHandle(tokens[1], 901, &window)) << "dropped";
  Record(table, tokens[3], 903);
  Record(table, tokens[2], 902);
  EXPECT_EQ(DueTokens(table), (std::vector<uint32_t>{tokens[2], tokens[3]})) << "oldest start first";

  // Abandoned views of other windows count towards the same bound: with
  // tokens[4] there are three, the fourth drops it.
  EXPECT_EQ(table.AbandonedCount(), 1u);
  for (uint32_t window : {10u, 11u, 12u}) {
    table.BeginStart(window);
    table.BeginStart(window);
    EXPECT_EQ(table.WaitForHandles(window, Passed()).dropped, window == 12 ? 1u : 0u) << window;
  }
  EXPECT_EQ(table.AbandonedCount(), 3u);
  EXPECT_FALSE(table.RecordHandle(tokens[4], 904, &window)) << "the oldest, dropped";
}

// Abandoned views whose handles come late, again and again: the table keeps
// nothing of them once they are stopped.
TEST(PreviewTable, LateHandlesLeaveNothingBehind) {
  PreviewTable table(8);
  uint32_t shown = table.BeginStart(5);
  for (uint32_t round = 0; round < 10000; ++round) {
    const uint32_t replaced = shown;
    shown = table.BeginStart(5);
    table.WaitForHandles(5, Passed());
    Record(table, replaced, round);
    for (const PreviewTable::Due& due : table.TakeDue()) table.StopDone(due.token, true);
  }
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.AbandonedCount(), 0u);
}

// A refused stop keeps the view; the window's next stop or start hands it out
// again, and a view in another caller's hands is not handed out twice.
TEST(PreviewTable, RefusedStopsAreHandedOutAgainByTheWindowsNextCall) {
  PreviewTable table;
  const uint32_t token = table.BeginStart(3);
  Record(table, token, 300);
  EXPECT_TRUE(DueTokens(table).empty()) << "shown";
  table.RequestStop(3);
  EXPECT_EQ(DueTokens(table), std::vector<uint32_t>{token});
  table.RequestStop(3);
  EXPECT_TRUE(DueTokens(table).empty()) << "in the first caller's hands";
  table.StopDone(token, false);
  EXPECT_TRUE(DueTokens(table).empty()) << "refused: waits for the window's next call";
  table.RequestStop(4);
  EXPECT_TRUE(DueTokens(table).empty()) << "another window's call";
  const uint32_t next = table.BeginStart(3);
  EXPECT_EQ(DueTokens(table), std::vector<uint32_t>{token});
  table.StopDone(token, true);
  uint32_t window = 0;
  EXPECT_FALSE(table.RecordHandle(token, 301, &window)) << "stopped: gone";
  table.StartFailed(next);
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
  EXPECT_TRUE(DueTokens(table).empty());
  EXPECT_FALSE(table.WaitForHandles(6, Passed()).due);
  table.StartFailed(next);
  EXPECT_EQ(table.Size(), 0u);
}

}  // namespace
