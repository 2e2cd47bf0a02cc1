// Composition of a camera's path through the organisation tree.
#ifndef VESTRA_CATALOGUE_CAMERAPATH_H_
#define VESTRA_CATALOGUE_CAMERAPATH_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace ORVANTA {
class tagDeviceCamera_V20;
class VECTOR_ControlUnitInfo_V20;
class VECTOR_RegionInfo_V20;
}  // namespace ORVANTA

namespace vestra {

// An index of the codes of one catalogue's control units and regions, built
// once so that composing a camera's path costs time in proportion to the
// length of the path, not to the sizes of the lists.
//
// The tree keeps references into both lists: they must outlive it and must
// not change while it exists. It never changes after construction, so any
// number of threads may use one tree at the same time.
class OrganisationTree {
 public:
  // Indexes the two lists. Takes time and memory linear in their sizes.
  OrganisationTree(const ORVANTA::VECTOR_ControlUnitInfo_V20& controlUnits,
                   const ORVANTA::VECTOR_RegionInfo_V20& regions);

  OrganisationTree(const OrganisationTree&) = delete;
  OrganisationTree& operator=(const OrganisationTree&) = delete;

  // Composes a camera's path from the index (declared below).
  friend void ComposeCameraPath(ORVANTA::tagDeviceCamera_V20& camera,
                                const OrganisationTree& tree);

 private:
  // Open-addressed hash table from a code to the first and the last position
  // holding it. It views the codes in the lists rather than copying them.
  class CodeIndex {
   public:
    // Makes room for up to `codes` distinct codes.
    explicit CodeIndex(size_t codes);

    // Records that `position` holds `code`. Positions must be added in
    // increasing order; (*next)[p] of the previous position p holding the
    // code is set to `position`.
    void Add(std::string_view code, int position, std::vector<int>* next);

    // The first and the last position holding `code`, or -1 when none does.
    int First(std::string_view code) const { return slots_[SlotOf(code)].first; }
    int Last(std::string_view code) const { return slots_[SlotOf(code)].last; }

   private:
    struct Slot {
      std::string_view code;
      int first = -1;  // -1 while the slot is free
      int last = -1;
    };

    // The slot holding `code`, or the free slot where it belongs.
    size_t SlotOf(std::string_view code) const;

    std::vector<Slot> slots_;  // a power of two, at least twice the codes
  };

  // Calls visit(name) for each name on the path of the region at `position`,
  // innermost first: the order in which the names are prepended.
  template <typename Visit>
  void VisitPath(int position, Visit&& visit) const;

  const ORVANTA::VECTOR_ControlUnitInfo_V20* controlUnits_;
  const ORVANTA::VECTOR_RegionInfo_V20* regions_;

  // Positions are indices into the lists; -1 means none. For each element:
  // the next position with the same szOrganizationCode, and the first
  // position whose szOrganizationCode equals the element's parent code (and,
  // for control units, its szIndexCode).
  std::vector<int> regionNext_, regionParent_, regionControlUnit_;
  std::vector<int> unitNext_, unitParent_, unitByIndexCode_;
  // The last region holding a code is the one whose path a camera takes.
  CodeIndex regionCodes_;
};

// Sets camera's szPath to the names above it, outermost first, joined by "//":
// the control units of its region, the parent regions, then the region that
// holds the camera (the region whose code equals the camera's
// szParentOrganizationCode; the last one in list order when several do).
//
// A region points at its parent region by szParentOrganizationCode and at its
// control unit by szIndexCode; a control unit points at its parent by
// szParentOrganizationCode, and past that parent the climb follows the
// parent's szIndexCode. Codes compare as exact byte strings.
//
// Every climb ends at the first unit it meets a second time, so parent cycles,
// a region that is its own parent and control units with empty codes cannot
// make it run on; each unit adds its name at most once per climb. The field is
// always set, empty when no region matches. The lists are only read.
//
// Indexes both lists on every call; to compose the paths of many cameras,
// build one OrganisationTree and use it for all of them.
void ComposeCameraPath(ORVANTA::tagDeviceCamera_V20& camera,
                       const ORVANTA::VECTOR_ControlUnitInfo_V20& controlUnits,
                       const ORVANTA::VECTOR_RegionInfo_V20& regions);

// Sets camera's szPath exactly as the overload above does for the lists the
// tree indexes, in time proportional to the length of the path (one hash
// lookup of the camera's code, then array steps). Safe to call from several
// threads on one tree, each with its own camera.
void ComposeCameraPath(ORVANTA::tagDeviceCamera_V20& camera, const OrganisationTree& tree);

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_CAMERAPATH_H_
