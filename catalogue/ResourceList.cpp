// GetResourceList and the two operations it calls for every camera.
#include "MonitorData.pb.h"
#include "adapter/OrvantaVestraImp.h"
#include "catalogue/CameraIdLookup.h"
#include "catalogue/CameraPath.h"
#include "catalogue/OverlappedLookups.h"
#include "catalogue/PageReader.h"
#include "sdk/ISMSSDK.h"
#include "sdk/RecordText.h"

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

  // Built once here, so that a camera's path costs time in proportion to its
  // depth rather than to the sizes of the two lists.
  const vestra::OrganisationTree tree(controlUnits, regions);

  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  // One client for all lookups of this call: its kept-alive connections serve
  // every camera, and close when the call returns. Lookups overlap up to the
  // client's limit; each page's lookups are collected before the next page is
  // asked for, so the SDK sees the calls of a sequential catalogue, and a
  // failed lookup ends the call before the next page. Declared after the
  // cameras, the lookups end before the cameras go.
  vestra::WebApiClient webApi;
  vestra::OverlappedLookups lookups(
      webApi,
      [this, &webApi](uint64_t ticket, const std::string& indexCode) {
        QueryCameraId(webApi, ticket, indexCode);
      },
      webApi.LookupsInFlight());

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
        lookups.Add(camera->szchannelindex(), [camera](int id) { camera->set_ichannelid(id); });
        ComposeCameraPath(*camera, tree);
      },
      [&lookups] { lookups.Finish(); });
  if (end != vestra::ListEnd::kComplete) return false;
  // Serialized apart and handed over whole, so that a catalogue the message
  // library refuses (over 2 GB) leaves the host's reply as it was passed.
  std::string serialized;
  if (!cameras.SerializeToString(&serialized)) return false;
  reply.swap(serialized);
  return true;
}

void COrvantaVestraImp::ComposeCameraPath(ORVANTA::tagDeviceCamera_V20& camera,
                                          const vestra::OrganisationTree& tree) {
  vestra::ComposeCameraPath(camera, tree);
}

void COrvantaVestraImp::QueryCameraId(vestra::WebApiClient& client, uint64_t ticket,
                                      const std::string& indexCode) {
  client.StartLookup(ticket, m_szIP, m_iPort, indexCode);
}
