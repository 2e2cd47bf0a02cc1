/*
 * Tests vestra::ReadAllPages against ScriptedSdk, a callable SDK that logs each page number asked
 * for and serves pages from a script. Each ReadCase gives a script, the page-number mode, the
 * expected ListEnd, the pages asked for and how many records reach the sink. The callable also
 * checks that every request has page size kPageSize and iReserved 0, and that the result comes
 * preset with page 1 and iReserved2 -1. A last test checks that every record of a page starts as a
 * copy of the blank record passed in.
 */
#include "catalogue/PageReader.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// answer is returned as the SDK's result when it is nonzero. Otherwise servedPageNo and count are
// written into the PageResult.
struct Page {
  int32_t answer;
  int32_t servedPageNo;
  int32_t count;
};

// Serves the scripted pages in order; record i of a page carries its page
// number in iLevel. Past the script it serves empty pages.
struct ScriptedSdk {
  std::vector<Page> pages;
  // The page numbers asked for, in call order. Its size minus one also picks the script entry to
  // serve.
  std::vector<int32_t> asked;
  int32_t operator()(PageRequest* request, PageResult* result, ControlUnitRecord* records) {
    asked.push_back(request->iPageNo);
    EXPECT_EQ(request->iPageSize, vestra::kPageSize);
    EXPECT_EQ(request->iReserved, 0);
    // ReadAllPages must reset the result before every call, not only the first one.
    EXPECT_EQ(result->iPageNo, 1);
    EXPECT_EQ(result->iReserved2, -1);
    const size_t index = asked.size() - 1;
    // Past the script, the result keeps the values ReadAllPages preset. In EmptyPageEnds, that is
    // the empty page 3 that ends the list.
    if (index >= pages.size()) return 0;
    const Page& page = pages[index];
    if (page.answer != 0) return page.answer;
    result->iPageNo = page.servedPageNo;
    result->iCount = page.count;
    // The cap keeps a count of 401 or more from writing past the page array. A negative count
    // writes nothing.
    for (int32_t i = 0; i < std::min(page.count, vestra::kPageSize); ++i) {
      records[i].iLevel = request->iPageNo;
    }
    return 0;
  }
};

struct ReadCase {
  const char* name;
  std::vector<Page> pages;
  vestra::PageNumbers pageNumbers;
  vestra::ListEnd expectedEnd;
  std::vector<int32_t> expectedAsked;
  size_t expectedTaken;
};

class ReadAllPages : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadAllPages, StopsWhereTheListEnds) {
  const ReadCase& c = GetParam();
  // With std::ref, ReadAllPages calls this object, so asked can be read afterwards.
  ScriptedSdk sdk{c.pages, {}};
  std::vector<int32_t> taken;
  // The 5 bounds the page count: EndlessListStopsAtTheBound asks for pages 1 to 5 and then fails.
  const vestra::ListEnd end = vestra::ReadAllPages(
      ControlUnitRecord{}, c.pageNumbers, 5, std::ref(sdk),
      [&taken](const ControlUnitRecord& record) { taken.push_back(record.iLevel); });
  EXPECT_EQ(end, c.expectedEnd);
  EXPECT_EQ(sdk.asked, c.expectedAsked);
  EXPECT_EQ(taken.size(), c.expectedTaken);
}

using vestra::ListEnd;
using vestra::PageNumbers;

// Trace for EmptyPageEnds: a full page of 400 leads to a request for page 2, which has 3 records.
// Page 3 lies past the script and ends the list, so 403 records are taken. In the compared case,
// page 2 comes back numbered 1 and is dropped; in the ignored case it is kept, giving 4.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ReadAllPages,
    ::testing::Values(
        ReadCase{"EmptyPageEnds", {{0, 1, 400}, {0, 2, 3}}, PageNumbers::kCompared,
                 ListEnd::kComplete, {1, 2, 3}, 403},
        ReadCase{"OtherPageNumberEndsWhenCompared", {{0, 1, 2}, {0, 1, 2}}, PageNumbers::kCompared,
                 ListEnd::kComplete, {1, 2}, 2},
        ReadCase{"OtherPageNumberIsTakenWhenIgnored", {{0, 1, 2}, {0, 1, 2}}, PageNumbers::kIgnored,
                 ListEnd::kComplete, {1, 2, 3}, 4},
        ReadCase{"SdkErrorFails", {{0, 1, 2}, {-7, 0, 0}}, PageNumbers::kIgnored, ListEnd::kFailed,
                 {1, 2}, 2},
        ReadCase{"CountAbovePageSizeFails", {{0, 1, 401}}, PageNumbers::kIgnored, ListEnd::kFailed,
                 {1}, 0},
        ReadCase{"NegativeCountFails", {{0, 1, -1}}, PageNumbers::kIgnored, ListEnd::kFailed, {1},
                 0},
        ReadCase{"EndlessListStopsAtTheBound",
                 {{0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}, {0, 5, 1}, {0, 6, 1}},
                 PageNumbers::kIgnored, ListEnd::kFailed, {1, 2, 3, 4, 5}, 5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadAllPagesRecords, EveryRecordStartsAsTheBlank) {
  CameraRecord blank{};
  blank.iState = 12;
  std::vector<int32_t> states;
  // Bound 1 and kIgnored give a single page whose count of 2 is read without any page-number
  // check.
  vestra::ReadAllPages(
      blank, PageNumbers::kIgnored, 1,
      [](PageRequest*, PageResult* result, CameraRecord* records) {
        EXPECT_EQ(records[0].szName[0], '\0');
        // The last slot also holds 12, so the blank is copied into the whole array, not only the
        // counted records.
        EXPECT_EQ(records[vestra::kPageSize - 1].iState, 12);
        records[1].iState = 3;
        result->iCount = 2;
        return 0;
      },
      [&states](const CameraRecord& record) { states.push_back(record.iState); });
  EXPECT_EQ(states, (std::vector<int32_t>{12, 3}));
}

}  // namespace
