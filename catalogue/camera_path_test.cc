#include "catalogue/CameraPath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MonitorData.pb.h"

namespace {

struct Unit {
  std::string code, name, parent, indexCode;
};

struct PathCase {
  const char* name;
  std::vector<Unit> controlUnits;
  std::vector<Unit> regions;
  std::string cameraRegion;
  std::string expected;
};

ORVANTA::VECTOR_ControlUnitInfo_V20 ControlUnits(const std::vector<Unit>& units) {
  ORVANTA::VECTOR_ControlUnitInfo_V20 list;
  for (const Unit& u : units) {
    auto* unit = list.add_veccontroluinfo();
    unit->set_szorganizationcode(u.code);
    unit->set_szname(u.name);
    unit->set_szparentorganizationcode(u.parent);
    if (!u.indexCode.empty()) unit->set_szindexcode(u.indexCode);
  }
  return list;
}

ORVANTA::VECTOR_RegionInfo_V20 Regions(const std::vector<Unit>& units) {
  ORVANTA::VECTOR_RegionInfo_V20 list;
  for (const Unit& u : units) {
    auto* region = list.add_vecregioninfo();
    region->set_szorganizationcode(u.code);
    region->set_szname(u.name);
    region->set_szparentorganizationcode(u.parent);
    region->set_szindexcode(u.indexCode);
  }
  return list;
}

// The tree of the worked example: Group above Campus above Building A.
const std::vector<Unit> kCampus = {
    {"u0", "Group", "", ""}, {"u1", "Campus", "u0", ""}, {"u2", "Building A", "u1", ""}};

class ComposePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ComposePath, SetsThePath) {
  const PathCase& c = GetParam();
  const auto controlUnits = ControlUnits(c.controlUnits);
  const auto regions = Regions(c.regions);
  ORVANTA::tagDeviceCamera_V20 camera;
  camera.set_szparentorganizationcode(c.cameraRegion);
  camera.set_szpath("stale");
  vestra::ComposeCameraPath(camera, controlUnits, regions);
  EXPECT_TRUE(camera.has_szpath());
  EXPECT_EQ(camera.szpath(), c.expected);
  EXPECT_EQ(ControlUnits(c.controlUnits).SerializeAsString(), controlUnits.SerializeAsString());
  EXPECT_EQ(Regions(c.regions).SerializeAsString(), regions.SerializeAsString());
}

INSTANTIATE_TEST_SUITE_P(
    Trees, ComposePath,
    ::testing::Values(
        // The control-unit climb adds the direct parent only: past it the key is
        // the parent's empty index code.
        PathCase{"WorkedExample", kCampus, {{"r1", "Floor 2", "u2", "u2"}}, "r1",
                 "Campus//Building A//Floor 2"},
        PathCase{"RegionClimbTakesEveryLevelAndTheOutermostUnit",
                 kCampus,
                 {{"r3", "Room", "r2", "u0"}, {"r2", "Wing", "r1", "u0"}, {"r1", "Floor", "", "u2"}},
                 "r3", "Campus//Building A//Floor//Wing//Room"},
        PathCase{"NoRegions", kCampus, {}, "r1", ""},
        PathCase{"NoControlUnits", {}, {{"r2", "Wing", "r1", "u2"}, {"r1", "Floor", "", "u2"}}, "r2",
                 "Floor//Wing"},
        PathCase{"UnknownRegion", kCampus, {{"r1", "Floor", "", "u2"}}, "r9", ""},
        PathCase{"LaterOfTwoMatchingRegionsWins",
                 kCampus,
                 {{"r1", "First", "", "u1"}, {"r1", "Second", "", ""}},
                 "r1", "Second"},
        PathCase{"EveryMatchingControlUnitWithItsOwnParent",
                 {{"p1", "Parent 1", "", ""}, {"u", "Unit 1", "p1", ""}, {"p2", "Parent 2", "", ""},
                  {"u", "Unit 2", "p2", ""}},
                 {{"r1", "Floor", "", "u"}},
                 "r1", "Parent 2//Unit 2//Parent 1//Unit 1//Floor"},
        PathCase{"EmptyRegionNameLeavesTrailingSeparator", kCampus, {{"r1", "", "", "u2"}}, "r1",
                 "Campus//Building A//"},
        PathCase{"EmptyCodesMatch", {}, {{"", "Lobby", "", ""}}, "", "Lobby"},
        PathCase{"CodesAreCaseSensitive", {}, {{"R1", "Floor", "", ""}}, "r1", ""},
        PathCase{"RegionThatIsItsOwnParent", {}, {{"r1", "Floor", "r1", ""}}, "r1", "Floor"},
        PathCase{"TwoRegionCycleEnds",
                 {},
                 {{"r1", "One", "r2", ""}, {"r2", "Two", "r1", ""}},
                 "r1", "Two//One"},
        PathCase{"LongerRegionCycleEndsAtTheFirstRepeat",
                 {},
                 {{"r1", "One", "r2", ""}, {"r2", "Two", "r3", ""}, {"r3", "Three", "r2", ""}},
                 "r1", "Three//Two//One"},
        PathCase{"ControlUnitsWithEmptyCodesEnd",
                 {{"u2", "Building", "u1", ""}, {"u1", "Campus", "x", ""}, {"", "Root", "", ""},
                  {"", "Other root", "", ""}},
                 {{"r1", "Floor", "", "u2"}},
                 "r1", "Root//Campus//Building//Floor"},
        PathCase{"ControlUnitCycleEnds",
                 {{"u2", "Building", "u1", ""}, {"u1", "Campus", "", "u3"}, {"u3", "Site", "", "u1"}},
                 {{"r1", "Floor", "", "u2"}},
                 "r1", "Site//Campus//Building//Floor"},
        PathCase{"ControlUnitThatIsItsOwnParent", {{"u1", "Campus", "u1", ""}},
                 {{"r1", "Floor", "", "u1"}}, "r1", "Campus//Floor"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
