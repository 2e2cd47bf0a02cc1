// Composition of a camera's path through the organisation tree.
#ifndef VESTRA_CATALOGUE_CAMERAPATH_H_
#define VESTRA_CATALOGUE_CAMERAPATH_H_

namespace ORVANTA {
class tagDeviceCamera_V20;
class VECTOR_ControlUnitInfo_V20;
class VECTOR_RegionInfo_V20;
}  // namespace ORVANTA

namespace vestra {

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
void ComposeCameraPath(ORVANTA::tagDeviceCamera_V20& camera,
                       const ORVANTA::VECTOR_ControlUnitInfo_V20& controlUnits,
                       const ORVANTA::VECTOR_RegionInfo_V20& regions);

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_CAMERAPATH_H_
