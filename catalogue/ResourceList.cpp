// GetResourceList and the two operations it calls for every camera.
#include "MonitorData.pb.h"
#include "adapter/OrvantaVestraImp.h"
#include "catalogue/webapi/CameraIdLookup.h"
#include "catalogue/CameraPath.h"
#include "catalogue/OverlappedLookups.h"
#include "catalogue/PageReader.h"
#include "sdk/ISMSSDK.h"
#include "sdk/RecordText.h"
#include "trace/Trace.h"

namespace {

// fetch, one of the SDK's list calls, as the paging loop calls it, with an
// "sdk" trace line per page: the page and size asked for and the record count
// the SDK wrote.
template <typename Record>
auto TracedListCall(uint32_t object, const char* function,
                    int32_t (*fetch)(PageRequest*, PageResult*, Record*)) {
  return [object, function, fetch](PageRequest* request, PageResult* result, Record* records) {
    const PageRequest asked = *request;
    return vestra::trace::SdkCall(
        object, function, [&] { return fetch(request, result, records); },
        [&](vestra::trace::Line& line) {
          line.Int("page", asked.iPageNo).Int("size", asked.iPageSize).Int("count", result->iCount);
        });
  };
}

// Reads the control units, then the regions, then the cameras, and answers the
// cameras. A failed control-unit or region list only shortens the paths; a
// failed camera page fails the call with the reply untouched. With the trace
// on, a "catalogue" line sums the call up however it ends.
bool ReadCatalogue(COrvantaVestraImp& adapter, uint32_t traceObject, std::string& reply) {
  const vestra::trace::Clock::time_point started =
      vestra::trace::On() ? vestra::trace::Clock::now() : vestra::trace::Clock::time_point();

  ORVANTA::VECTOR_ControlUnitInfo_V20 controlUnits;
  vestra::ReadAllPages(ControlUnitRecord{}, vestra::PageNumbers::kCompared, vestra::kMaxPages,
                       TracedListCall(traceObject, "ISMS_GetCtrlUnitInfo", ISMS_GetCtrlUnitInfo),
                       [&controlUnits](const ControlUnitRecord& record) {
                         ORVANTA::tagControlUnitInfo_V20* unit = controlUnits.add_veccontroluinfo();
                         unit->set_szorganizationcode(vestra::RecordText(record.szCode));
                         unit->set_szparentorganizationcode(vestra::RecordText(record.szParentCode));
                         unit->set_szname(vestra::RecordText(record.szName));
                         unit->set_ilevel(record.iLevel);
                       });

  ORVANTA::VECTOR_RegionInfo_V20 regions;
  vestra::ReadAllPages(RegionRecord{}, vestra::PageNumbers::kIgnored, vestra::kMaxPages,
                       TracedListCall(traceObject, "ISMS_GetRegionInfo", ISMS_GetRegionInfo),
                       [&regions](const RegionRecord& record) {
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
  // client's window; each page's lookups are collected before the next page is
  // asked for, but for those waiting to be tried again, which settle in their
  // own place later, so the SDK sees the calls of a sequential catalogue, and a
  // failed lookup known ends the call before the next page. Declared after the
  // cameras, the lookups end before the cameras go.
  vestra::WebApiClient webApi(vestra::WebApiSettingsFromEnvironment(), traceObject, adapter.WebApiKeys(),
                              adapter.WebApiLists());
  // The pair the web API accepted signs first in the next catalogue, and what
  // was learnt of lists holds there, whatever becomes of this one.
  const vestra::trace::AtScopeExit keepKeys([&] {
    if (webApi.AcceptedKeys()) adapter.KeepAcceptedKeys(*webApi.AcceptedKeys());
    adapter.KeepWebApiLists(webApi.Lists());
  });
  vestra::OverlappedLookups lookups(
      webApi,
      [&adapter, &webApi](uint64_t ticket, const std::string& indexCode) {
        adapter.QueryCameraId(webApi, ticket, indexCode);
      },
      [&webApi] { return webApi.Capacity(); });

  const vestra::trace::AtScopeExit summary([&] {
    if (!vestra::trace::On()) return;
    const vestra::OverlappedLookups::Counts& counts = lookups.counts();
    const vestra::WebApiClient::Counts& webCounts = webApi.counts();
    vestra::trace::Line(traceObject, "catalogue")
        .Int("units", controlUnits.veccontroluinfo_size())
        .Int("regions", regions.vecregioninfo_size())
        .Int("cameras", cameras.vecdevicecamera_size())
        .Int("id_zero", static_cast<int64_t>(counts.zeroIds))
        .Int("failures", static_cast<int64_t>(counts.failures))
        .Int("max_in_flight", static_cast<int64_t>(counts.maxInFlight))
        .Int("refusals", static_cast<int64_t>(webCounts.refusals))
        .Int("retries", static_cast<int64_t>(webCounts.retries))
        .Int("out_of_tries", static_cast<int64_t>(webCounts.outOfTries))
        .Int("out_of_budget", static_cast<int64_t>(webCounts.outOfBudget))
        .Int("client_refusals", static_cast<int64_t>(webCounts.clientRefusals))
        .Int("named_otherwise", static_cast<int64_t>(webCounts.namedOtherwise))
        .Int("ambiguous", static_cast<int64_t>(webCounts.ambiguous))
        .Int("unanswered", static_cast<int64_t>(webCounts.unanswered))
        .Int("outages", static_cast<int64_t>(webCounts.outages))
        .Bool("names_in_other_case", webCounts.namesInOtherCase)
        .Text("keys", vestra::KeySourceName(webApi.Keys()))
        .Int("window_min", static_cast<int64_t>(webCounts.windowSmallest))
        .Int("window_max", static_cast<int64_t>(webCounts.windowLargest))
        .Int("window_last", static_cast<int64_t>(webCounts.windowLast))
        .Int("exchanges", static_cast<int64_t>(webCounts.exchanges))
        .Text("scheme", webApi.Scheme())
        .Int("connections", static_cast<int64_t>(webApi.ConnectionsOpened()))
        .Int("list_exchanges", static_cast<int64_t>(webCounts.listExchanges))
        .Int("largest_list", static_cast<int64_t>(webCounts.largestList))
        .Int("codes_alone_after_list", static_cast<int64_t>(webCounts.codesAloneAfterList))
        .Milliseconds("ms", vestra::trace::MillisecondsSince(started))
        .Write();
  });

  CameraRecord blankCamera{};
  blankCamera.iState = 12;
  const vestra::ListEnd end = vestra::ReadAllPages(
      blankCamera, vestra::PageNumbers::kIgnored, vestra::kMaxPages,
      TracedListCall(traceObject, "ISMS_GetCameraInfo", ISMS_GetCameraInfo),
      [&](const CameraRecord& record) {
        ORVANTA::tagDeviceCamera_V20* camera = cameras.add_vecdevicecamera();
        camera->set_istate(record.iState);
        camera->set_szchannelname(vestra::RecordText(record.szName));
        camera->set_szdeviceindex(vestra::RecordText(record.szDeviceIndexCode));
        camera->set_szchannelindex(vestra::RecordText(record.szIndexCode));
        camera->set_szparentorganizationcode(vestra::RecordText(record.szRegionCode));
        lookups.Add(camera->szchannelindex(), [camera](int id) { camera->set_ichannelid(id); });
        adapter.ComposeCameraPath(*camera, tree);
      },
      [&lookups] { lookups.FinishPage(); });
  if (end != vestra::ListEnd::kComplete) return false;
  lookups.Finish();
  // Only an entry naming a camera byte for byte answers it where another
  // camera's code is the same ignoring case.
  for (ORVANTA::tagDeviceCamera_V20& camera : *cameras.mutable_vecdevicecamera()) {
    if (webApi.NamedOnlyAsAnother(camera.szchannelindex())) camera.set_ichannelid(0);
  }
  // Zeros the server did not give fail the call beyond a small share.
  webApi.CheckUnanswered(static_cast<size_t>(cameras.vecdevicecamera_size()));
  // Serialized apart and handed over whole, so that a catalogue the message
  // library refuses (over 2 GB) leaves the host's reply as it was passed.
  std::string serialized;
  if (!cameras.SerializeToString(&serialized)) return false;
  reply.swap(serialized);
  return true;
}

}  // namespace

bool COrvantaVestraImp::GetResourceList(ORVANTA::RequestBuffer& /*request*/, std::string& reply) {
  return vestra::trace::Operation(m_traceNumber, "GetResourceList", &reply,
                                  [&] { return ReadCatalogue(*this, m_traceNumber, reply); });
}

void COrvantaVestraImp::ComposeCameraPath(ORVANTA::tagDeviceCamera_V20& camera,
                                          const vestra::OrganisationTree& tree) {
  vestra::ComposeCameraPath(camera, tree);
}

vestra::WebApiKeyChoice COrvantaVestraImp::WebApiKeys() const {
  return vestra::WebApiKeyChoice(m_szAccessToken, m_szSecret, m_acceptedKeys);
}

void COrvantaVestraImp::KeepAcceptedKeys(vestra::KeySource accepted) { m_acceptedKeys = accepted; }

void COrvantaVestraImp::QueryCameraId(vestra::WebApiClient& client, uint64_t ticket,
                                      const std::string& indexCode) {
  client.StartLookup(ticket, m_szIP, m_iPort, indexCode);
}
