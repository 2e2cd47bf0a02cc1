/*
 * Tests the site model: loading the example campus and building camera paths, refusing sites whose
 * links or records are broken, reporting files that cannot be read, and generating large sites
 * repeatably from a seed. The example loader is shared by every test that needs a valid starting
 * point, and each validation case begins from a fresh copy of that example with exactly one thing
 * broken.
 */
#include "sim/Site.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace vestra_sim {
namespace {

// A failed load marks the calling test as failed but does not stop it, so the partly filled site
// is still returned.
Site Example() {
  Site site;
  std::string error;
  EXPECT_TRUE(Site::Load(VESTRA_SIM_EXAMPLE_SITE, &site, &error)) << error;
  return site;
}

TEST(SiteTest, ExampleCampusLoadsWithNestedRegions) {
  const Site site = Example();
  EXPECT_EQ(site.name, "Northfield University");
  EXPECT_EQ(site.controlUnits.size(), 4u);
  EXPECT_GE(site.cameras.size(), 90u);
  std::set<int32_t> levels;
  for (const Region& region : site.regions) levels.insert(region.level);
  EXPECT_EQ(levels, (std::set<int32_t>{1, 2, 3}));

  const Camera* camera = site.FindCamera("NFU-CAM-0001");
  ASSERT_NE(camera, nullptr);
  // The expected value shows the site name followed by each enclosing region down to the camera's
  // own, joined with "//".
  EXPECT_EQ(site.PathOf(*camera), "Northfield University//North Campus//Library//Ground Floor//Main Entrance");
  EXPECT_EQ(site.FindCamera("NFU-CAM-9999"), nullptr);
}

TEST(SiteTest, ValidationRefusesBrokenLinks) {
  const std::vector<std::pair<const char*, std::function<void(Site&)>>> cases = {
      {"duplicate camera", [](Site& s) { s.cameras.push_back(s.cameras[0]); }},
      {"camera in a missing region", [](Site& s) { s.cameras[0].regionCode = "nowhere"; }},
      {"zero camera id", [](Site& s) { s.cameras[0].cameraId = 0; }},
      {"repeated camera id", [](Site& s) { s.cameras[1].cameraId = s.cameras[0].cameraId; }},
      {"region of a missing unit", [](Site& s) { s.regions[0].controlUnitCode = "nowhere"; }},
      {"region cycle", [](Site& s) {
         // The two regions name each other as parent. The second also gets the first's control
         // unit, so the loop is the fault that Validate has to find.
         s.regions[0].parentCode = s.regions[1].code;
         s.regions[1].parentCode = s.regions[0].code;
         s.regions[1].controlUnitCode = s.regions[0].controlUnitCode;
       }},
      {"unit cycle", [](Site& s) { s.controlUnits[0].parentCode = s.controlUnits[1].code; }},
      {"name too long for the record", [](Site& s) { s.cameras[0].name.assign(256, 'x'); }},
      {"code too long for the record", [](Site& s) { s.regions[0].code.assign(64, 'x'); }},
      {"no users", [](Site& s) { s.users.clear(); }},
  };
  // Each case is applied to a new example, so faults never add up. A case passes only if Validate
  // both refuses the site and fills in an error.
  for (const auto& [what, breakIt] : cases) {
    Site site = Example();
    breakIt(site);
    std::string error;
    EXPECT_FALSE(site.Validate(&error)) << what;
    EXPECT_FALSE(error.empty()) << what;
  }
}

TEST(SiteTest, LoadReportsUnreadableFiles) {
  Site site;
  std::string error;
  EXPECT_FALSE(Site::Load("/nonexistent/site.json", &site, &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos);
}

TEST(SiteTest, GeneratedSiteIsCompleteAndRepeatable) {
  const Site site = Site::Generate(20000, 42);
  ASSERT_EQ(site.cameras.size(), 20000u);
  std::string error;
  // Validate is called on a mutable copy because site is const.
  Site copy = site;
  EXPECT_TRUE(copy.Validate(&error)) << error;
  const Site again = Site::Generate(20000, 42);
  ASSERT_EQ(again.regions.size(), site.regions.size());
  // The same camera count and seed must give the same regions, name by name.
  for (size_t i = 0; i < site.regions.size(); ++i) EXPECT_EQ(again.regions[i].name, site.regions[i].name);
  EXPECT_EQ(site.PathOf(site.cameras[0]).find("Estate Operations//District 1//"), 0u);
  // Seed 43 must change the first region's name or the first camera's name. Joining the two
  // strings lets a change in either one count.
  EXPECT_NE(Site::Generate(20000, 43).regions[0].name + Site::Generate(20000, 43).cameras[0].name,
            site.regions[0].name + site.cameras[0].name);
}

}  // namespace
}  // namespace vestra_sim
