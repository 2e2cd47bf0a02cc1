// The adapter object behind ORVANTA::IOrvantaVestraImp. One object per
// CreateVestraImp call; each has its own login cache, all share the process-wide
// preview table of liveview/. Not thread-safe: the host calls one object from one
// thread at a time (the SDK's live-view callback touches only the preview table).
//
// The operations are defined beside the behaviour they carry:
//   adapter/    Init, Uninit, Login, Logout, ClearLoginInfo, the factory
//   catalogue/  GetResourceList, ComposeCameraPath, QueryCameraId
//   liveview/   StartPreview, StopPreview, ControlPtz
#ifndef VESTRA_ADAPTER_ORVANTAVESTRAIMP_H_
#define VESTRA_ADAPTER_ORVANTAVESTRAIMP_H_

#include <cstdint>
#include <string>

#include "adapter/IOrvantaVestraImp.h"
#include "catalogue/webapi/CodeLists.h"
#include "catalogue/webapi/WebApiKeys.h"

namespace ORVANTA {
class tagDeviceCamera_V20;
}  // namespace ORVANTA

namespace vestra {
class OrganisationTree;
class WebApiClient;
}  // namespace vestra

class COrvantaVestraImp : public ORVANTA::IOrvantaVestraImp {
 public:
  COrvantaVestraImp();
  ~COrvantaVestraImp() override;

  COrvantaVestraImp(const COrvantaVestraImp&) = delete;
  COrvantaVestraImp& operator=(const COrvantaVestraImp&) = delete;

  bool Init() override;
  bool Uninit() override;
  int64_t Login(ORVANTA::RequestBuffer& request, std::string& reply) override;
  int64_t Logout(ORVANTA::RequestBuffer& request, std::string& reply) override;
  bool GetResourceList(ORVANTA::RequestBuffer& request, std::string& reply) override;
  bool StartPreview(ORVANTA::RequestBuffer& request, std::string& reply) override;
  bool StopPreview(ORVANTA::RequestBuffer& request, std::string& reply) override;
  bool ControlPtz(ORVANTA::RequestBuffer& request, std::string& reply) override;

  // Sets camera's szPath to its place in the organisation tree: the names of the
  // control units and regions above it, outermost first, joined by "//". Always
  // sets the field, empty when the camera's region is not listed. The tree
  // indexes the control-unit and region lists of the running GetResourceList.
  virtual void ComposeCameraPath(ORVANTA::tagDeviceCamera_V20& camera,
                                 const vestra::OrganisationTree& tree);

  // Starts the lookup of a camera's numeric id on the VMS web API at the cached
  // address and port, through the call's client, under ticket; it settles
  // through the client with the id, 0 when nothing is found, or the transport's
  // or the id's exception. An address that is not a plain host, or a port
  // outside 1..65535, throws web::uri_exception here, before anything is sent.
  // Changes nothing in the object.
  void QueryCameraId(vestra::WebApiClient& client, uint64_t ticket, const std::string& indexCode);

  // The pairs that may sign the lookups of a catalogue: the configured one,
  // and the last login's szAccessToken and secret as application key and
  // secret, the one last accepted first.
  vestra::WebApiKeyChoice WebApiKeys() const;
  // Remembers the pair the web API accepted, to sign first until the next
  // Login.
  void KeepAcceptedKeys(vestra::KeySource accepted);
  // Whether the site's web API takes lists of codes, as learnt since the
  // last Login, and what a catalogue learnt of it, kept until the next.
  const vestra::SiteLists& WebApiLists() const { return m_webApiLists; }
  void KeepWebApiLists(const vestra::SiteLists& lists) { m_webApiLists = lists; }

 private:
  // Resets the login cache to its state in a new object.
  void ClearLoginInfo();

  // Login cache: the last login request that parsed. Written only by Login;
  // GetResourceList looks camera ids up at this address and port. The password
  // is not kept: nothing reads it.
  std::string m_szIP;
  int32_t m_iPort;
  std::string m_szUser;
  // The login's szAccessToken and secret: the site's own application key and
  // secret for the web API, when it has one. The secret is never traced,
  // shown or logged.
  std::string m_szAccessToken;
  std::string m_szSecret;
  // The pair the web API last accepted since the last Login.
  vestra::KeySource m_acceptedKeys;
  // Whether the web API takes lists of codes, since the last Login.
  vestra::SiteLists m_webApiLists;

  // Names this object's lines in the opt-in trace (trace/Trace.h); fixed at
  // construction.
  const uint32_t m_traceNumber;
};

#endif  // VESTRA_ADAPTER_ORVANTAVESTRAIMP_H_
