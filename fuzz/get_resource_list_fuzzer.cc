// GetResourceList as a host calls it, over a small fixed catalogue and the
// loopback web-API stand-in. The request bytes are not read, so every input
// gets the same reply. Input: one byte for the SDK (bit 0: the first camera
// page fails), then the request bytes.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/FuzzHost.h"
#include "tests/sdk_double/SdkDouble.h"
#include "tests/support/Plugin.h"
#include "tests/webapi_standin/WebApiStandIn.h"

namespace {

using sdkdouble::Fn;
using vestra_fuzz::Check;

std::unique_ptr<webapi_standin::WebApiStandIn> g_webApi;
std::unique_ptr<ORVANTA::IOrvantaVestraImp> g_adapter;
std::string g_catalogue;  // the reply every input must get

void SetCatalogue() {
  sdkdouble::SetControlUnits({sdkdouble::MakeControlUnit("u1", "Campus", "")});
  sdkdouble::SetRegions({sdkdouble::MakeRegion("r1", "Library", "", "u1"),
                         sdkdouble::MakeRegion("r2", "Ground Floor", "r1", "")});
  sdkdouble::SetCameras({sdkdouble::MakeCamera("cam-1", "Entrance", 1, "dev-1", "r2"),
                         sdkdouble::MakeCamera("cam-2", "Desk", 0, "dev-1", "r1")});
}

bool GetResourceList(ORVANTA::RequestBuffer& request, std::string& reply) {
  return vestra_fuzz::Silently([&] { return g_adapter->GetResourceList(request, reply); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vestra_fuzz::Initialize();
  g_webApi = std::make_unique<webapi_standin::WebApiStandIn>();
  g_webApi->SetRecording(false);
  g_webApi->SetResponder([](const webapi_standin::Received&) {
    webapi_standin::Reply reply;
    reply.body = webapi_standin::CameraListBody("4105");
    return reply;
  });

  g_adapter = vestra_fuzz::NewAdapter();
  vestra_test::LogIn(*g_adapter, "127.0.0.1", g_webApi->port());

  SetCatalogue();
  ORVANTA::RequestBuffer empty{0, 0, nullptr};
  Check(GetResourceList(empty, g_catalogue) && !g_catalogue.empty(),
        "the fixed catalogue is answered");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool pageFails = (data[0] & 1) != 0;
  ORVANTA::RequestBuffer request = vestra_fuzz::RequestOver(data + 1, size - 1);
  sdkdouble::Reset();
  SetCatalogue();
  if (pageFails) sdkdouble::QueueResult(Fn::kGetCameraInfo, 7);

  std::string reply = vestra_fuzz::kPassedReply;
  const bool answered = GetResourceList(request, reply);
  if (pageFails) {
    Check(!answered && reply == vestra_fuzz::kPassedReply,
          "a failed camera page answers false and leaves the reply");
  } else {
    Check(answered && reply == g_catalogue, "the request bytes change nothing in the reply");
  }
  return 0;
}
