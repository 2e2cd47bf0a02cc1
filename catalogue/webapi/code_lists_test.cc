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

// The size follows what the server has shown it takes: a refusal of a list
// no longer than one answered is the list's own (a code in it), and a size
// lowered by refusals grows back when a list as long is answered; a page cut
// bounds it whatever is answered later.
TEST(CodeLists, TheSizeFollowsTheListsAnswered) {
  struct Step {
    enum { kAnswered, kRefused, kPageCut } what;
    size_t codes;
    size_t sizeAfter;
  };
  const std::vector<Step> steps = {
      {Step::kAnswered, 2, 100},  // the probe
      {Step::kRefused, 100, 50},  {Step::kAnswered, 100, 100},  // another list of 100 answered: it grows back
      {Step::kRefused, 100, 100},  // a code of it, not its length
      {Step::kRefused, 50, 100},   {Step::kRefused, 160, 100},  // longer than the setting allows
      {Step::kPageCut, 20, 20},    {Step::kAnswered, 100, 20},  // a page cut holds
      {Step::kRefused, 100, 20},
  };
  CodeLists lists(0, SiteLists{Site::kTakesLists, 1});
  for (const Step& step : steps) {
    switch (step.what) {
      case Step::kAnswered:
        lists.Answered(step.codes);
        break;
      case Step::kRefused:
        lists.RefusedAsList(step.codes);
        break;
      case Step::kPageCut:
        lists.PageCut(step.codes);
        break;
    }
    EXPECT_EQ(lists.Size(), step.sizeAfter);
  }
  // Silent: an eighth at once, never below the longest answered; no longer
  // than one answered, silent on its own account.
  CodeLists silent(0, SiteLists{Site::kTakesLists, 1});
  silent.Answered(2);
  silent.Silent(100);
  EXPECT_EQ(silent.Size(), 12u);
  silent.Silent(100);
  EXPECT_EQ(silent.Size(), 12u);
  silent.Answered(12);
  silent.Silent(12);
  EXPECT_EQ(silent.Size(), 12u);
  silent.Silent(40);
  EXPECT_EQ(silent.Size(), 12u);
  // Refused beyond the longest answered: down to half, never below it.
  CodeLists bounded(40, SiteLists());
  bounded.Answered(30);
  bounded.RefusedAsList(40);
  EXPECT_EQ(bounded.Size(), 30u);
  bounded.Answered(40);
  EXPECT_EQ(bounded.Size(), 40u) << "never past the setting";
  bounded.Answered(100);
  EXPECT_EQ(bounded.Size(), 40u) << "never past the setting";
}

// A probe answered with fewer entries than its codes asks those left out
// alone: their answers decide. Each known: no lists; one unknown while an
// entry named the other code: lists; both unknown, or one with neither
// named: nothing said, and another probe goes once it may.
TEST(CodeLists, TheProbesWitnessesDecide) {
  const Clock::time_point now = Clock::now();
  const struct {
    const char* name;
    size_t witnesses;
    bool otherNamed;
    std::vector<bool> known;
    Site site;
  } cases[] = {
      {"left out and known", 1, true, {true}, Site::kSingleCodes},
      {"left out and unknown", 1, true, {false}, Site::kTakesLists},
      {"neither named, both known", 2, false, {true, true}, Site::kSingleCodes},
      {"neither named, one unknown", 2, false, {true, false}, Site::kUnsure},
      {"neither named, the other unknown", 2, false, {false, true}, Site::kUnsure},
      {"neither named, both unknown", 2, false, {false, false}, Site::kUnsure},
  };
  for (const auto& c : cases) {
    CodeLists lists(0, SiteLists());
    lists.ProbeSent();
    lists.ProbeAskedAlone(c.witnesses, c.otherNamed);
    for (const bool known : c.known) {
      EXPECT_TRUE(lists.Probing()) << c.name << ": decided before every witness answered";
      EXPECT_FALSE(lists.ProbeWanted(now)) << c.name;
      lists.WitnessAnswered(known);
    }
    EXPECT_FALSE(lists.Probing()) << c.name;
    EXPECT_EQ(lists.Memory().site, c.site) << c.name;
    EXPECT_EQ(lists.ProbeWanted(now), c.site == Site::kUnsure) << c.name << ": probed again";
    EXPECT_EQ(lists.Size(), c.site == Site::kTakesLists ? vestra::kMostCodesPerLookup : 1u) << c.name;
  }
  // Unsaid probes count among the Login's.
  CodeLists unsaid(0, SiteLists());
  for (int probe = 0; probe < vestra::kMostListProbes; ++probe) {
    ASSERT_TRUE(unsaid.ProbeWanted(now)) << probe;
    unsaid.ProbeSent();
    unsaid.ProbeAskedAlone(1, false);
    unsaid.WitnessAnswered(false);
  }
  EXPECT_FALSE(unsaid.ProbeWanted(now));
  EXPECT_EQ(unsaid.Size(), 1u);
}

}  // namespace
