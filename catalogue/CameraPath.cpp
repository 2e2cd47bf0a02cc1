#include "catalogue/CameraPath.h"

#include <algorithm>
#include <string>
#include <vector>

#include "MonitorData.pb.h"

namespace vestra {
namespace {

void Prepend(const std::string& name, std::string* path) { *path = name + "//" + *path; }

// Position of the first element other than `skip` whose szOrganizationCode is
// `code`, or -1.
template <typename List>
int FindByCode(const List& list, const std::string& code, int skip) {
  for (int i = 0; i < list.size(); ++i) {
    if (i != skip && list.Get(i).szorganizationcode() == code) return i;
  }
  return -1;
}

// Records position in *seen; false when it was there already.
bool FirstVisit(int position, std::vector<int>* seen) {
  if (std::find(seen->begin(), seen->end(), position) != seen->end()) return false;
  seen->push_back(position);
  return true;
}

// Prepends the regions above `start`. Returns the szIndexCode of the outermost
// region on the path: the code of the control units to add next.
std::string ClimbRegions(const ORVANTA::VECTOR_RegionInfo_V20& regions, int start,
                         std::string* path) {
  const auto& list = regions.vecregioninfo();
  std::string controlUnitCode = list.Get(start).szindexcode();
  std::string key = list.Get(start).szparentorganizationcode();
  std::vector<int> seen{start};
  for (;;) {
    const int parent = FindByCode(list, key, start);
    if (parent < 0 || !FirstVisit(parent, &seen)) break;
    const auto& region = list.Get(parent);
    Prepend(region.szname(), path);
    controlUnitCode = region.szindexcode();
    key = region.szparentorganizationcode();
  }
  return controlUnitCode;
}

// Prepends every control unit whose code is `code`, each followed by its climb.
void AddControlUnits(const ORVANTA::VECTOR_ControlUnitInfo_V20& controlUnits,
                     const std::string& code, std::string* path) {
  const auto& list = controlUnits.veccontroluinfo();
  for (int unit = 0; unit < list.size(); ++unit) {
    if (list.Get(unit).szorganizationcode() != code) continue;
    Prepend(list.Get(unit).szname(), path);
    std::string key = list.Get(unit).szparentorganizationcode();
    std::vector<int> seen{unit};
    for (;;) {
      const int parent = FindByCode(list, key, unit);
      if (parent < 0 || !FirstVisit(parent, &seen)) break;
      Prepend(list.Get(parent).szname(), path);
      key = list.Get(parent).szindexcode();
    }
  }
}

}  // namespace

void ComposeCameraPath(ORVANTA::tagDeviceCamera_V20& camera,
                       const ORVANTA::VECTOR_ControlUnitInfo_V20& controlUnits,
                       const ORVANTA::VECTOR_RegionInfo_V20& regions) {
  std::string path;
  const auto& list = regions.vecregioninfo();
  for (int region = 0; region < list.size(); ++region) {
    if (list.Get(region).szorganizationcode() != camera.szparentorganizationcode()) continue;
    path = list.Get(region).szname();
    const std::string controlUnitCode = ClimbRegions(regions, region, &path);
    AddControlUnits(controlUnits, controlUnitCode, &path);
  }
  camera.set_szpath(path);
}

}  // namespace vestra
