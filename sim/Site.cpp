/*
 * Reads a site description from a JSON file, checks it, and builds synthetic sites from a seed.
 * Load reads each list through typed member readers, then calls Validate, which checks sizes,
 * uniqueness, references and cycles. Only when every check passes does Validate build the camera
 * index that FindCamera reads, so it must run after the camera list changes. PathOf names a
 * camera's place from its region up through its control units. Generate lays out a nested estate,
 * and the same count and seed always give the same site.
 */
#include "sim/Site.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>

namespace vestra_sim {

namespace {

// Widths of the SDK's record text arrays, terminating zero byte included.
constexpr size_t kCodeWidth = 64;
// A text fits only when it is non-empty and leaves room for the terminating zero byte: 63 bytes
// fit a code, 64 do not.
constexpr size_t kNameWidth = 256;

bool FitsCode(const std::string& code) { return !code.empty() && code.size() < kCodeWidth; }
bool FitsName(const std::string& name) { return !name.empty() && name.size() < kNameWidth; }

// Reads member key of object as a string; false when it is present but not one.
bool TextOf(const Json::Value& object, const char* key, std::string* out) {
  // A missing member reads as null and counts as success with *out untouched, so the struct's
  // default stands.
  const Json::Value& value = object[key];
  if (value.isNull()) return true;
  if (!value.isString()) return false;
  *out = value.asString();
  return true;
}

bool IntOf(const Json::Value& object, const char* key, int32_t* out) {
  const Json::Value& value = object[key];
  if (value.isNull()) return true;
  // isInt refuses fractions and numbers outside the int32 range, so such a level, state or
  // cameraId fails the load.
  if (!value.isInt()) return false;
  *out = value.asInt();
  return true;
}

// Names a list entry for error messages, for example "cameras[3]".
std::string Entry(const char* list, Json::ArrayIndex i) {
  return std::string(list) + "[" + std::to_string(i) + "]";
}

}  // namespace

bool Site::Load(const std::string& path, Site* site, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string parseError;
  // A file that parses but whose root is not an object fails here too, with parseError left empty.
  if (!Json::parseFromStream(builder, in, &root, &parseError) || !root.isObject()) {
    *error = path + " is not a JSON object: " + parseError;
    return false;
  }

  // The lists fill a local Site, which replaces *site only after Validate passes, so on failure
  // *site keeps what it held.
  Site loaded;
  const auto fail = [&](const std::string& what) {
    *error = path + ": " + what;
    return false;
  };
  if (!TextOf(root, "name", &loaded.name)) return fail("name must be a string");
  // Each of the four lists must be present as an array, even an empty one; an empty users list is
  // refused later by Validate.
  const char* lists[] = {"users", "controlUnits", "regions", "cameras"};
  for (const char* list : lists)
    if (!root[list].isArray()) return fail(std::string(list) + " must be an array");

  for (const Json::Value& user : root["users"]) {
    if (!user.isString() || user.asString().empty()) return fail("users must be non-empty strings");
    loaded.users.push_back(user.asString());
  }
  for (Json::ArrayIndex i = 0; i < root["controlUnits"].size(); ++i) {
    const Json::Value& item = root["controlUnits"][i];
    ControlUnit unit;
    if (!item.isObject() || !TextOf(item, "code", &unit.code) || !TextOf(item, "name", &unit.name) ||
        !TextOf(item, "parent", &unit.parentCode) || !IntOf(item, "level", &unit.level))
      return fail(Entry("controlUnits", i) + " has a member of the wrong type");
    loaded.controlUnits.push_back(std::move(unit));
  }
  for (Json::ArrayIndex i = 0; i < root["regions"].size(); ++i) {
    const Json::Value& item = root["regions"][i];
    Region region;
    if (!item.isObject() || !TextOf(item, "code", &region.code) ||
        !TextOf(item, "name", &region.name) || !TextOf(item, "parent", &region.parentCode) ||
        !TextOf(item, "controlUnit", &region.controlUnitCode) || !IntOf(item, "level", &region.level))
      return fail(Entry("regions", i) + " has a member of the wrong type");
    loaded.regions.push_back(std::move(region));
  }
  for (Json::ArrayIndex i = 0; i < root["cameras"].size(); ++i) {
    const Json::Value& item = root["cameras"][i];
    Camera camera;
    if (!item.isObject() || !TextOf(item, "indexCode", &camera.indexCode) ||
        !TextOf(item, "name", &camera.name) || !IntOf(item, "state", &camera.state) ||
        !TextOf(item, "device", &camera.deviceIndexCode) ||
        !TextOf(item, "region", &camera.regionCode) || !IntOf(item, "cameraId", &camera.cameraId) ||
        !(item["ptz"].isNull() || item["ptz"].isBool()))
      return fail(Entry("cameras", i) + " has a member of the wrong type");
    // asBool on an absent member gives false, so a camera without "ptz" has none.
    camera.ptz = item["ptz"].asBool();
    loaded.cameras.push_back(std::move(camera));
  }
  std::string invalid;
  if (!loaded.Validate(&invalid)) return fail(invalid);
  *site = std::move(loaded);
  return true;
}

bool Site::Validate(std::string* error) {
  const auto fail = [&](const std::string& what) {
    *error = what;
    return false;
  };
  if (users.empty()) return fail("no user may log in");

  std::unordered_map<std::string, const ControlUnit*> units;
  for (const ControlUnit& unit : controlUnits) {
    if (!FitsCode(unit.code) || !FitsName(unit.name))
      return fail("control unit '" + unit.code + "' needs a code under 64 bytes and a name under 256");
    if (!units.emplace(unit.code, &unit).second) return fail("duplicate control unit code " + unit.code);
  }
  for (const ControlUnit& unit : controlUnits) {
    size_t steps = 0;
    // Follows parents up from each unit. A chain longer than the unit count must revisit a unit.
    // With A's parent B and B's parent A, steps reaches 3, above the count of 2, and the walk ends
    // as a cycle.
    for (const ControlUnit* u = &unit; !u->parentCode.empty(); ++steps) {
      const auto parent = units.find(u->parentCode);
      if (parent == units.end())
        return fail("control unit " + u->code + " names a missing parent " + u->parentCode);
      if (steps > controlUnits.size()) return fail("control units form a cycle at " + unit.code);
      u = parent->second;
    }
  }

  std::unordered_map<std::string, const Region*> regionsByCode;
  for (const Region& region : regions) {
    if (!FitsCode(region.code) || !FitsName(region.name))
      return fail("region '" + region.code + "' needs a code under 64 bytes and a name under 256");
    if (units.count(region.code) != 0 || !regionsByCode.emplace(region.code, &region).second)
      return fail("duplicate code " + region.code);
    if (units.count(region.controlUnitCode) == 0)
      return fail("region " + region.code + " names a missing control unit " + region.controlUnitCode);
  }
  for (const Region& region : regions) {
    size_t steps = 0;
    for (const Region* r = &region;; ++steps) {
      // A region whose parent is empty or is its own control unit is a top region, and its walk
      // ends here.
      if (r->parentCode.empty() || r->parentCode == r->controlUnitCode) break;
      const auto parent = regionsByCode.find(r->parentCode);
      if (parent == regionsByCode.end())
        return fail("region " + r->code + " names a missing parent " + r->parentCode);
      // A region and its parent region must belong to the same control unit.
      if (parent->second->controlUnitCode != r->controlUnitCode)
        return fail("region " + r->code + " and its parent belong to different control units");
      if (steps > regions.size()) return fail("regions form a cycle at " + region.code);
      r = parent->second;
    }
  }

  std::unordered_map<std::string, size_t> index;
  std::set<int32_t> ids;
  for (size_t i = 0; i < cameras.size(); ++i) {
    const Camera& camera = cameras[i];
    // The device code may be empty, but it must fit the same 64-byte width as index codes.
    if (!FitsCode(camera.indexCode) || !FitsName(camera.name) ||
        camera.deviceIndexCode.size() >= kCodeWidth)
      return fail("camera '" + camera.indexCode +
                  "' needs an index code and device code under 64 bytes and a name under 256");
    if (!index.emplace(camera.indexCode, i).second)
      return fail("duplicate camera index code " + camera.indexCode);
    if (regionsByCode.count(camera.regionCode) == 0)
      return fail("camera " + camera.indexCode + " names a missing region " + camera.regionCode);
    // cameraId 0 is refused, and no two cameras may share an id.
    if (camera.cameraId == 0 || !ids.insert(camera.cameraId).second)
      return fail("camera " + camera.indexCode + " needs a unique, non-zero cameraId");
  }
  // The index is replaced only at the end, so a failed Validate leaves the previous one in place.
  cameraIndex_ = std::move(index);
  return true;
}

// Returns null for an unknown code. Otherwise it returns a pointer into cameras, found through the
// index Validate built.
const Camera* Site::FindCamera(const std::string& indexCode) const {
  const auto it = cameraIndex_.find(indexCode);
  return it == cameraIndex_.end() ? nullptr : &cameras[it->second];
}

// Uses linear searches rather than the index. Its step bounds end the walks even on cyclic data.
// Names are gathered innermost first, then reversed and joined with "//", for example "Estate
// Operations//District 1//Harbour House 1//Floor 0//East Wing".
std::string Site::PathOf(const Camera& camera) const {
  const auto regionOf = [this](const std::string& code) -> const Region* {
    for (const Region& region : regions)
      if (region.code == code) return &region;
    return nullptr;
  };
  const auto unitOf = [this](const std::string& code) -> const ControlUnit* {
    for (const ControlUnit& unit : controlUnits)
      if (unit.code == code) return &unit;
    return nullptr;
  };
  std::vector<std::string> names;
  const Region* region = regionOf(camera.regionCode);
  const Region* outermost = region;
  for (size_t steps = 0; region != nullptr && steps <= regions.size(); ++steps) {
    names.push_back(region->name);
    outermost = region;
    // The walk stops at a top region, whose parent is its control unit; an empty or unknown parent
    // also ends it with null.
    region = region->parentCode == region->controlUnitCode ? nullptr : regionOf(region->parentCode);
  }
  // The control-unit chain starts from the unit of the outermost region reached.
  const ControlUnit* unit = outermost == nullptr ? nullptr : unitOf(outermost->controlUnitCode);
  for (size_t steps = 0; unit != nullptr && steps <= controlUnits.size(); ++steps) {
    names.push_back(unit->name);
    unit = unit->parentCode.empty() ? nullptr : unitOf(unit->parentCode);
  }
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += (path.empty() ? "" : "//") + *it;
  return path;
}

// Each wing holds 6 cameras, each floor 2 wings, each building 6 floors and each district 8
// buildings, so a new district begins every 576 cameras. For i = 72, wingNo is 12, floorNo 6 and
// buildingNo 1, so a new building, floor and wing begin, but no new district.
Site Site::Generate(int cameraCount, uint32_t seed) {
  static const char* const kBuildings[] = {"Harbour", "Cedar", "Foundry", "Meridian", "Kestrel",
                                           "Lantern", "Orchard", "Quarry", "Beacon", "Willow",
                                           "Granite", "Summit", "Riverside", "Juniper", "Atlas",
                                           "Heron"};
  static const char* const kKinds[] = {"House", "Hall", "Court", "Centre", "Works", "Tower"};
  static const char* const kSpots[] = {"Corridor", "Stairwell", "Lift Lobby", "Entrance",
                                       "Loading Bay", "Server Room", "Reception", "Fire Exit",
                                       "Car Park", "Plant Room", "Kitchen", "Open Office"};
  constexpr int kCamerasPerWing = 6;
  constexpr int kWingsPerFloor = 2;
  constexpr int kFloorsPerBuilding = 6;
  constexpr int kBuildingsPerDistrict = 8;
  constexpr int kCamerasPerRecorder = 16;

  std::mt19937 random(seed);
  const auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };

  Site site;
  site.name = "Generated estate (" + std::to_string(cameraCount) + " cameras, seed " +
              std::to_string(seed) + ")";
  site.users = {"operator"};
  // The root unit that every generated district names as its parent.
  site.controlUnits.push_back({1, "gen-cu-root", "Estate Operations", ""});

  std::string district, building, floor, wing;
  int districts = 0, buildings = 0, floors = 0, wings = 0;
  // A count of zero or less still yields one camera, and so one district, building, floor and
  // wing.
  for (int i = 0; i < std::max(cameraCount, 1); ++i) {
    if (i % kCamerasPerWing == 0) {
      const int wingNo = i / kCamerasPerWing;
      if (wingNo % kWingsPerFloor == 0) {
        const int floorNo = wingNo / kWingsPerFloor;
        if (floorNo % kFloorsPerBuilding == 0) {
          const int buildingNo = floorNo / kFloorsPerBuilding;
          if (buildingNo % kBuildingsPerDistrict == 0) {
            district = "gen-cu-" + std::to_string(++districts);
            site.controlUnits.push_back(
                {2, district, "District " + std::to_string(districts), "gen-cu-root"});
          }
          building = "gen-b-" + std::to_string(++buildings);
          site.regions.push_back({1, building,
                                  std::string(kBuildings[pick(std::size(kBuildings))]) + " " +
                                      kKinds[pick(std::size(kKinds))] + " " +
                                      std::to_string(buildings),
                                  district, district});
        }
        floor = "gen-f-" + std::to_string(++floors);
        site.regions.push_back(
            {2, floor, "Floor " + std::to_string(floorNo % kFloorsPerBuilding), building, district});
      }
      wing = "gen-w-" + std::to_string(++wings);
      site.regions.push_back({3, wing, wingNo % 2 == 0 ? "East Wing" : "West Wing", floor, district});
    }
    Camera camera;
    char code[32];
    // Gives codes such as "GEN-C-0000001", well inside the 32-byte buffer.
    std::snprintf(code, sizeof code, "GEN-C-%07d", i + 1);
    camera.indexCode = code;
    camera.name = std::string(kSpots[pick(std::size(kSpots))]) + " " + std::to_string(i % kCamerasPerWing + 1);
    // About one camera in 25 is offline and about one in 6 has PTZ, drawn in a fixed order so the
    // seed decides them.
    camera.state = pick(25) == 0 ? kCameraOffline : kCameraOnline;
    // Every 16 consecutive cameras share a recorder: cameras 0 to 15 give GEN-NVR-00001.
    std::snprintf(code, sizeof code, "GEN-NVR-%05d", i / kCamerasPerRecorder + 1);
    camera.deviceIndexCode = code;
    camera.regionCode = wing;
    // Ids start at 100001 and rise by one, so they are unique and non-zero, as Validate requires.
    camera.cameraId = 100001 + i;
    camera.ptz = pick(6) == 0;
    site.cameras.push_back(std::move(camera));
  }
  std::string error;
  // Validate is called to build the camera index that FindCamera needs.
  site.Validate(&error);
  return site;
}

}  // namespace vestra_sim
