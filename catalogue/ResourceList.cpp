// GetResourceList and the two operations it calls per camera.
#include "MonitorData.pb.h"
#include "adapter/OrvantaVestraImp.h"
#include "catalogue/CameraIdLookup.h"
#include "catalogue/CameraPath.h"
#include "catalogue/PageReader.h"
#include "sdk/ISMSSDK.h"
#include "sdk/RecordText.h"

namespace {

// Points the adapter's lookups at one client for as long as the scope lives,
// on every way out included.
class SharedClientScope {
 public:
  SharedClientScope(vestra::WebApiClient** slot, vestra::WebApiClient* client) : m_slot(slot) {
    *m_slot = client;
  }
  ~SharedClientScope() { *m_slot = nullptr; }
  SharedClientScope(const SharedClientScope&) = delete;
  SharedClientScope& operator=(const SharedClientScope&) = delete;

 private:
  vestra::WebApiClient** m_slot;
};

}  // namespace

// Reads the control units, then the regions, then the cameras, and answers the
// cameras. A failed control-unit or region list only shortens the paths; a
// failed camera page fails the call with the reply untouched.
bool COrvantaVestraImp::GetResourceList(ORVANTA::RequestBuffer& /*request*/, std::string& reply) {
  ORVANTA::VECTOR_ControlUnitInfo_V20 controlUnits;
  vestra::ReadAllPages(ControlUnitRecord{}, vestra::PageNumbers::kCompared, vestra::kMaxPages,
                       ISMS_GetCtrlUnitInfo, [&controlUnits](const ControlUnitRecord& record) {
                         ORVANTA::tagControlUnitInfo_V20* unit = controlUnits.add_veccontroluinfo();
                         unit->set_szorganizationcode(vestra::RecordText(record.szCode));
                         unit->set_szparentorganizationcode(vestra::RecordText(record.szParentCode));
                         unit->set_szname(vestra::RecordText(record.szName));
                         unit->set_ilevel(record.iLevel);
                       });

  ORVANTA::VECTOR_RegionInfo_V20 regions;
  vestra::ReadAllPages(RegionRecord{}, vestra::PageNumbers::kIgnored, vestra::kMaxPages,
                       ISMS_GetRegionInfo, [&regions](const RegionRecord& record) {
                         ORVANTA::tagRegionInfo_V20* region = regions.add_vecregioninfo();
                         region->set_szorganizationcode(vestra::RecordText(record.szCode));
                         region->set_szname(vestra::RecordText(record.szName));
                         region->set_szparentorganizationcode(vestra::RecordText(record.szParentCode));
                         region->set_szindexcode(vestra::RecordText(record.szControlUnitCode));
                         region->set_ilevel(record.iLevel);
                       });

  // One client for all lookups of this call: its kept-alive connection serves
  // every camera instead of one new connection (and one socket left in
  // TIME_WAIT) per camera.
  vestra::WebApiClient webApi;
  SharedClientScope sharing(&m_pSharedWebApi, &webApi);

  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  CameraRecord blankCamera{};
  blankCamera.iState = 12;
  const vestra::ListEnd end = vestra::ReadAllPages(
      blankCamera, vestra::PageNumbers::kIgnored, vestra::kMaxPages, ISMS_GetCameraInfo,
      [&](const CameraRecord& record) {
        ORVANTA::tagDeviceCamera_V20* camera = cameras.add_vecdevicecamera();
        camera->set_istate(record.iState);
        camera->set_szchannelname(vestra::RecordText(record.szName));
        camera->set_szdeviceindex(vestra::RecordText(record.szDeviceIndexCode));
        camera->set_szchannelindex(vestra::RecordText(record.szIndexCode));
        camera->set_szparentorganizationcode(vestra::RecordText(record.szRegionCode));
        camera->set_ichannelid(QueryCameraId(camera->szchannelindex()));
        ComposeCameraPath(*camera, controlUnits, regions);
      });
  if (end != vestra::ListEnd::kComplete) return false;
  return cameras.SerializeToString(&reply);
}

void COrvantaVestraImp::ComposeCameraPath(ORVANTA::tagDeviceCamera_V20& camera,
                                          const ORVANTA::VECTOR_ControlUnitInfo_V20& controlUnits,
                                          const ORVANTA::VECTOR_RegionInfo_V20& regions) {
  vestra::ComposeCameraPath(camera, controlUnits, regions);
}

// Inside GetResourceList the lookups share that call's client; a lookup on its
// own uses a client of its own.
int COrvantaVestraImp::QueryCameraId(std::string indexCode) {
  if (m_pSharedWebApi != nullptr) {
    return vestra::LookUpCameraId(*m_pSharedWebApi, m_szIP, m_iPort, indexCode);
  }
  vestra::WebApiClient ownClient;
  return vestra::LookUpCameraId(ownClient, m_szIP, m_iPort, indexCode);
}
