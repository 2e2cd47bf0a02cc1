#include "catalogue/webapi/CodeLists.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "catalogue/webapi/CameraIdLookup.h"

namespace {

using vestra::CodeLists;
using vestra::SiteLists;
using Site = SiteLists::Site;
using Clock = CodeLists::Clock;

TEST(CodeLists, TheSettingReadsAutoOneOrASize) {
  const struct {
    const char* value;
    size_t size;
  } cases[] = {{"auto", 0}, {"1", 1}, {" 2 ", 2}, {"100", 100}, {"101", 0}, {"0", 0}, {"-5", 0}, {"1e2", 0},
               {"", 0},     {"0100", 100}};
  for (const auto& c : cases) {
    setenv("VESTRA_WEBAPI_CODES_PER_LOOKUP", c.value, 1);
    EXPECT_EQ(vestra::WebApiSettingsFromEnvironment().codesPerLookup, c.size) << "\"" << c.value << "\"";
  }
  unsetenv("VESTRA_WEBAPI_CODES_PER_LOOKUP");
  EXPECT_EQ(vestra::WebApiSettingsFromEnvironment().codesPerLookup, 0u);
}

TEST(CodeLists, OnlyPlainCodesGoInAList) {
  EXPECT_TRUE(CodeLists::Listable("cam-7"));
  EXPECT_FALSE(CodeLists::Listable(""));
  EXPECT_FALSE(CodeLists::Listable("a,b"));
  EXPECT_FALSE(CodeLists::Listable(","));
}

// One probe decides until the next Login; refused for pace, it is tried
// again once its wait is over, three probes at most.
TEST(CodeLists, TheProbeDecidesForTheLogin) {
  const Clock::time_point now = Clock::now();
  CodeLists taken(0, SiteLists());
  EXPECT_EQ(taken.Size(), 1u);
  ASSERT_TRUE(taken.ProbeWanted(now));
  taken.ProbeSent();
  EXPECT_FALSE(taken.ProbeWanted(now)) << "one probe at a time";
  taken.ProbeTaken();
  EXPECT_EQ(taken.Size(), vestra::kMostCodesPerLookup);
  EXPECT_EQ(taken.Memory().site, Site::kTakesLists);
  EXPECT_EQ(CodeLists(0, taken.Memory()).Size(), vestra::kMostCodesPerLookup) << "the next call remembers";

  CodeLists refused(0, SiteLists());
  refused.ProbeSent();
  refused.ProbeNotTaken();
  EXPECT_EQ(refused.Size(), 1u);
  EXPECT_FALSE(CodeLists(0, refused.Memory()).ProbeWanted(now));

  CodeLists paced(0, SiteLists());
  for (int probe = 1; probe <= vestra::kMostListProbes; ++probe) {
    ASSERT_TRUE(paced.ProbeWanted(now + std::chrono::seconds(probe))) << probe;
    paced.ProbeSent();
    paced.ProbeRefusedForPace(now + std::chrono::seconds(probe) + std::chrono::milliseconds(500));
    EXPECT_FALSE(paced.ProbeWanted(now + std::chrono::seconds(probe))) << "not before its wait";
    EXPECT_EQ(paced.Size(), 1u);
  }
  EXPECT_FALSE(CodeLists(0, paced.Memory()).ProbeWanted(now + std::chrono::hours(1))) << "three per Login";

  EXPECT_FALSE(CodeLists(1, SiteLists()).ProbeWanted(now));
  EXPECT_FALSE(CodeLists(40, SiteLists()).ProbeWanted(now));
  EXPECT_EQ(CodeLists(40, SiteLists()).Size(), 40u) << "a size set needs no probe";
}

// The size follows what the server refuses and serves, for the call.
TEST(CodeLists, TheSizeHalvesWhenRefusedAndFollowsTheServersPage) {
  struct Step {
    enum { kRefused, kPageCut } what;
    size_t codes;
    size_t sizeAfter;
  };
  const std::vector<Step> steps = {
      {Step::kRefused, 100, 50},
      {Step::kRefused, 100, 50},  // another list of 100, sent before the first came back
      {Step::kRefused, 50, 25},   {Step::kRefused, 7, 3},  // half the refused list's length
      {Step::kPageCut, 10, 3},    {Step::kPageCut, 2, 2},  {Step::kRefused, 2, 1},
      {Step::kRefused, 2, 1},
  };
  CodeLists lists(100, SiteLists());
  for (const Step& step : steps) {
    if (step.what == Step::kRefused) {
      lists.RefusedAsList(step.codes);
    } else {
      lists.PageCut(step.codes);
    }
    EXPECT_EQ(lists.Size(), step.sizeAfter);
  }
  CodeLists paged(0, SiteLists{Site::kTakesLists, 1});
  paged.PageCut(25);
  EXPECT_EQ(paged.Size(), 25u);
}

}  // namespace
