/*
 * Tests ComposeCameraPath both on the raw message lists and through a prebuilt OrganisationTree. A
 * table of hand-made trees fixes expected paths, covering duplicates, empty codes and cycles. Two
 * randomised tests compare the tree against ReferencePath, a plain linear-scan restatement of the
 * climb. Unit serves for both lists, and ControlUnits and Regions turn vectors of it into the
 * messages the code under test reads.
 */
#include "catalogue/CameraPath.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "MonitorData.pb.h"

namespace {

// For a region, indexCode names the control unit its outermost region leads to. For a unit, it is
// the key the climb follows after the first step through parent.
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

// An empty indexCode leaves the field unset rather than set empty, while Regions always sets it.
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

// Lets gtest print a failing case by its name.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

// The tree of the worked example: Group above Campus above Building A.
const std::vector<Unit> kCampus = {
    {"u0", "Group", "", ""}, {"u1", "Campus", "u0", ""}, {"u2", "Building A", "u1", ""}};

class ComposePath : public ::testing::TestWithParam<PathCase> {};

// Each case runs through the list overload and through a tree. Both must overwrite the stale path,
// writing even an empty result, and leave the input lists as built.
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

  const vestra::OrganisationTree tree(controlUnits, regions);
  ORVANTA::tagDeviceCamera_V20 indexed;
  indexed.set_szparentorganizationcode(c.cameraRegion);
  indexed.set_szpath("stale");
  vestra::ComposeCameraPath(indexed, tree);
  EXPECT_TRUE(indexed.has_szpath());
  EXPECT_EQ(indexed.szpath(), c.expected);

  // Rebuilding the lists from the case and comparing bytes shows that neither overload changed
  // them.
  EXPECT_EQ(ControlUnits(c.controlUnits).SerializeAsString(), controlUnits.SerializeAsString());
  EXPECT_EQ(Regions(c.regions).SerializeAsString(), regions.SerializeAsString());
}

// The last argument names each instance after its case's name field, which gtest needs to be
// unique and made of letters, digits and underscores.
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

// The linear scans that OrganisationTree replaces, written plainly: the
// behaviour the tree must reproduce on any lists.
int FindOther(const std::vector<Unit>& list, const std::string& code, size_t skip) {
  // Skips only the starting entry, so a region or unit that is its own parent stops at once, while
  // repeats further up are left to the caller's seen set.
  for (size_t i = 0; i < list.size(); ++i) {
    if (i != skip && list[i].code == code) return static_cast<int>(i);
  }
  return -1;
}

// Every region whose code equals cameraRegion is processed in list order and resets path, so the
// last match wins, as LaterOfTwoMatchingRegionsWins expects.
std::string ReferencePath(const std::vector<Unit>& units, const std::vector<Unit>& regions,
                          const std::string& cameraRegion) {
  std::string path;
  for (size_t r = 0; r < regions.size(); ++r) {
    if (regions[r].code != cameraRegion) continue;
    path = regions[r].name;
    std::string unitCode = regions[r].indexCode;
    std::string key = regions[r].parent;
    // The climb stops at the first repeated entry. With r1→r2→r3→r2 it adds Two and Three, meets
    // r2 again and stops, giving Three//Two//One.
    std::set<int> seen{static_cast<int>(r)};
    for (int p; (p = FindOther(regions, key, r)) >= 0 && seen.insert(p).second;) {
      path = regions[p].name + "//" + path;
      unitCode = regions[p].indexCode;
      key = regions[p].parent;
    }
    // Every unit carrying the outermost region's index code is prefixed in list order, so a later
    // match ends up outermost, giving Parent 2//Unit 2//Parent 1//Unit 1//Floor.
    for (size_t u = 0; u < units.size(); ++u) {
      if (units[u].code != unitCode) continue;
      path = units[u].name + "//" + path;
      key = units[u].parent;
      std::set<int> climbed{static_cast<int>(u)};
      // After the first step the key is the reached unit's indexCode. In
      // ControlUnitsWithEmptyCodesEnd, Campus's empty index code finds Root, whose empty code
      // finds Root again, which climbed rejects.
      for (int p; (p = FindOther(units, key, u)) >= 0 && climbed.insert(p).second;) {
        path = units[p].name + "//" + path;
        key = units[p].indexCode;
      }
    }
  }
  return path;
}

// Quotes code, parent (^) and index code (#) so that empty codes stay visible in a failure
// message.
std::string Describe(const std::vector<Unit>& units, const std::vector<Unit>& regions) {
  std::string text;
  for (const auto* list : {&units, &regions}) {
    text += list == &units ? "control units:" : "\nregions:";
    for (const Unit& u : *list) {
      text += " {'" + u.code + "' " + u.name + " ^'" + u.parent + "' #'" + u.indexCode + "'}";
    }
  }
  return text;
}

// Checks the tree against the reference for a camera in each of the codes.
void ExpectSamePaths(const std::vector<Unit>& units, const std::vector<Unit>& regions,
                     const std::vector<std::string>& cameraRegions) {
  const auto controlUnitList = ControlUnits(units);
  const auto regionList = Regions(regions);
  const vestra::OrganisationTree tree(controlUnitList, regionList);
  for (const std::string& code : cameraRegions) {
    ORVANTA::tagDeviceCamera_V20 camera;
    camera.set_szparentorganizationcode(code);
    vestra::ComposeCameraPath(camera, tree);
    ASSERT_EQ(camera.szpath(), ReferencePath(units, regions, code))
        << "camera in '" << code << "'\n" << Describe(units, regions);
  }
}

// Random lists over a few codes, so that duplicate and empty codes, regions
// that are their own parent, cycles and codes that lead nowhere are common.
TEST(OrganisationTree, MatchesTheLinearScansOnRandomLists) {
  // The empty code is one of the choices, and a round draws only from its first 1..5 codes, so
  // small rounds are dense with duplicates and empty parents.
  const std::vector<std::string> kCodes = {"", "a", "b", "c", "d"};
  // A fixed seed makes every failing round reproducible.
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    const size_t codes = 1 + random() % kCodes.size();
    const auto code = [&] { return kCodes[random() % codes]; };
    const auto name = [&](const char* prefix, size_t i) {
      return random() % 8 == 0 ? std::string() : prefix + std::to_string(i);
    };
    // Zero units or zero regions occur, exercising empty lists.
    std::vector<Unit> units(random() % 7), regions(random() % 9);
    for (size_t i = 0; i < units.size(); ++i) units[i] = {code(), name("U", i), code(), code()};
    for (size_t i = 0; i < regions.size(); ++i) regions[i] = {code(), name("R", i), code(), code()};
    // Cameras sit in every code plus one that matches no region.
    std::vector<std::string> cameraRegions = kCodes;
    cameraRegions.push_back("nowhere");
    ExpectSamePaths(units, regions, cameraRegions);
    // ASSERT_EQ in ExpectSamePaths returns only from that helper, so the loop stops here at the
    // first mismatch.
    if (HasFatalFailure()) return;
  }
}

// Builds `tail` units, then a cycle of `cycle` units (none: the last one points
// at a missing code), each pointing at the next by both of its codes.
std::vector<Unit> Chain(const std::string& prefix, int tail, int cycle) {
  // Entry i points at i+1. The last points back at entry 1+tail when there is a cycle, or at the
  // absent prefix+length otherwise. With tail 1 and cycle 2, length is 4 and the links run
  // 0→1→2→3→2.
  std::vector<Unit> chain;
  const int length = 1 + tail + cycle;
  for (int i = 0; i < length; ++i) {
    const int next = i + 1 < length ? i + 1 : (cycle == 0 ? length : 1 + tail);
    const std::string parent = prefix + std::to_string(next);
    chain.push_back({prefix + std::to_string(i), prefix + "name" + std::to_string(i), parent, parent});
  }
  return chain;
}

// Long climbs ending at the end of a chain or going round cycles of many
// lengths, in shuffled list order.
TEST(OrganisationTree, MatchesTheLinearScansOnLongChainsAndCycles) {
  std::mt19937 random(11);
  const int kLengths[] = {0, 1, 2, 3, 7, 8, 9, 31, 32, 33, 64, 100};
  for (int tail : kLengths) {
    for (int cycle : kLengths) {
      std::vector<Unit> regions = Chain("r", tail, cycle);
      // Every region names u0, so each region climb continues into the start of the unit chain.
      for (Unit& region : regions) region.indexCode = "u0";
      // Swapping tail and cycle gives the unit side the opposite shape. Parent and indexCode are
      // equal, so both climb steps follow the chain.
      std::vector<Unit> units = Chain("u", cycle, tail);
      // Shuffling parts list order from chain order.
      std::shuffle(regions.begin(), regions.end(), random);
      std::shuffle(units.begin(), units.end(), random);
      // r0 starts at the head. With tail 0, r1 starts on the cycle itself; with both 0, r1 is
      // absent and the path is empty.
      ExpectSamePaths(units, regions, {"r0", "r1"});
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
