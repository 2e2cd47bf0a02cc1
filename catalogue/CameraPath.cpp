#include "catalogue/CameraPath.h"

#include <cstring>
#include <functional>
#include <string>

#include "MonitorData.pb.h"

namespace vestra {
namespace {

// The first position holding a code other than `skip`, given `first`, the
// first position holding it.
int Other(int first, int skip, const std::vector<int>& next) {
  return first == skip ? next[static_cast<size_t>(first)] : first;
}

// The number of distinct positions in first, step(first), step(step(first)),
// ... before a -1 or the first position met a second time. Brent's cycle
// detection: constant memory, and steps linear in the answer, so a climb
// through a deep chain or a long cycle stays linear without any marks.
template <typename Step>
int DistinctRun(int first, const Step& step) {
  if (first < 0) return 0;
  // The hare runs ahead; the tortoise waits at each power-of-two distance.
  int tortoise = first, hare = step(first);
  int hareIndex = 1, power = 1, cycle = 1;
  while (hare != tortoise) {
    if (hare < 0) return hareIndex;  // the chain ends: no position repeats
    if (cycle == power) {
      tortoise = hare;
      power *= 2;
      cycle = 0;
    }
    hare = step(hare);
    ++cycle;
    ++hareIndex;
  }
  // The sequence cycles with period `cycle`; find the first repeated position.
  tortoise = hare = first;
  for (int i = 0; i < cycle; ++i) hare = step(hare);
  int tail = 0;
  while (tortoise != hare) {
    tortoise = step(tortoise);
    hare = step(hare);
    ++tail;
  }
  return tail + cycle;
}

// Calls visit on the positions after `from` up to the first repeat, as the
// climb meets them. Returns the last one, or `from` when there is none.
template <typename Step, typename Visit>
int Climb(int from, const Step& step, const Visit& visit) {
  for (int n = DistinctRun(step(from), step); n > 0; --n) {
    from = step(from);
    visit(from);
  }
  return from;
}

}  // namespace

OrganisationTree::CodeIndex::CodeIndex(size_t codes) {
  size_t size = 2;
  while (size < 2 * codes) size *= 2;
  slots_.resize(size);
}

size_t OrganisationTree::CodeIndex::SlotOf(std::string_view code) const {
  const size_t mask = slots_.size() - 1;
  size_t slot = std::hash<std::string_view>()(code) & mask;
  while (slots_[slot].first >= 0 && slots_[slot].code != code) slot = (slot + 1) & mask;
  return slot;
}

void OrganisationTree::CodeIndex::Add(std::string_view code, int position,
                                      std::vector<int>* next) {
  Slot& slot = slots_[SlotOf(code)];
  if (slot.first < 0) {
    slot.code = code;
    slot.first = position;
  } else {
    (*next)[static_cast<size_t>(slot.last)] = position;
  }
  slot.last = position;
}

OrganisationTree::OrganisationTree(const ORVANTA::VECTOR_ControlUnitInfo_V20& controlUnits,
                                   const ORVANTA::VECTOR_RegionInfo_V20& regions)
    : controlUnits_(&controlUnits),
      regions_(&regions),
      regionCodes_(static_cast<size_t>(regions.vecregioninfo_size())) {
  const auto indexCodes = [](const auto& list, CodeIndex* index, std::vector<int>* next) {
    next->assign(static_cast<size_t>(list.size()), -1);
    for (int i = 0; i < list.size(); ++i) index->Add(list.Get(i).szorganizationcode(), i, next);
  };
  const auto& units = controlUnits.veccontroluinfo();
  const auto& list = regions.vecregioninfo();
  CodeIndex unitCodes(static_cast<size_t>(units.size()));
  indexCodes(units, &unitCodes, &unitNext_);
  indexCodes(list, &regionCodes_, &regionNext_);

  regionParent_.reserve(static_cast<size_t>(list.size()));
  regionControlUnit_.reserve(static_cast<size_t>(list.size()));
  for (const auto& region : list) {
    regionParent_.push_back(regionCodes_.First(region.szparentorganizationcode()));
    regionControlUnit_.push_back(unitCodes.First(region.szindexcode()));
  }
  unitParent_.reserve(static_cast<size_t>(units.size()));
  unitByIndexCode_.reserve(static_cast<size_t>(units.size()));
  for (const auto& unit : units) {
    unitParent_.push_back(unitCodes.First(unit.szparentorganizationcode()));
    unitByIndexCode_.push_back(unitCodes.First(unit.szindexcode()));
  }
}

template <typename Visit>
void OrganisationTree::VisitPath(int position, Visit&& visit) const {
  const auto& regions = regions_->vecregioninfo();
  const auto& units = controlUnits_->veccontroluinfo();
  visit(regions.Get(position).szname());

  // Every step of the region climb looks for the parent anywhere but at the
  // starting region. The outermost region names the control units.
  const auto parentRegion = [&](int p) {
    return Other(regionParent_[static_cast<size_t>(p)], position, regionNext_);
  };
  const int outermost = Climb(position, parentRegion,
                              [&](int p) { visit(regions.Get(p).szname()); });

  for (int unit = regionControlUnit_[static_cast<size_t>(outermost)]; unit >= 0;
       unit = unitNext_[static_cast<size_t>(unit)]) {
    visit(units.Get(unit).szname());
    // The unit's own parent code leads to the first step, the szIndexCode of
    // each unit met to the next; none of them is the unit itself.
    const auto parentUnit = [&](int u) {
      const auto& above = u == unit ? unitParent_ : unitByIndexCode_;
      return Other(above[static_cast<size_t>(u)], unit, unitNext_);
    };
    Climb(unit, parentUnit, [&](int u) { visit(units.Get(u).szname()); });
  }
}

void ComposeCameraPath(ORVANTA::tagDeviceCamera_V20& camera, const OrganisationTree& tree) {
  std::string* path = camera.mutable_szpath();
  const int region = tree.regionCodes_.Last(camera.szparentorganizationcode());
  if (region < 0) {
    path->clear();
    return;
  }
  // The names come innermost first, the order in which a path grows by
  // prepending: measure once, then fill the path from its end.
  size_t length = 0;
  tree.VisitPath(region, [&length](const std::string& name) { length += name.size() + 2; });
  length -= 2;
  path->resize(length);
  char* const out = path->data();
  size_t end = length;
  bool innermost = true;
  tree.VisitPath(region, [&](const std::string& name) {
    if (!innermost) {
      end -= 2;
      std::memcpy(out + end, "//", 2);
    }
    innermost = false;
    end -= name.size();
    std::memcpy(out + end, name.data(), name.size());
  });
}

void ComposeCameraPath(ORVANTA::tagDeviceCamera_V20& camera,
                       const ORVANTA::VECTOR_ControlUnitInfo_V20& controlUnits,
                       const ORVANTA::VECTOR_RegionInfo_V20& regions) {
  ComposeCameraPath(camera, OrganisationTree(controlUnits, regions));
}

}  // namespace vestra
