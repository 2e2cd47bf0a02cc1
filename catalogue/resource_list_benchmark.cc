// Speed of GetResourceList end to end through the loaded plug-in, with the SDK
// double and the loopback web API: cameras per second and the web-API
// connections each call opens.
//
//   build/catalogue/resource_list_benchmark [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "OVI_LoginP.pb.h"
#include "tests/sdk_double/SdkDouble.h"
#include "tests/support/Plugin.h"
#include "tests/webapi_standin/WebApiStandIn.h"

namespace {

void BM_GetResourceList(benchmark::State& state) {
  const int cameras = static_cast<int>(state.range(0));
  sdkdouble::Reset();
  std::vector<CameraRecord> records;
  for (int i = 0; i < cameras; ++i) {
    records.push_back(sdkdouble::MakeCamera("cam-" + std::to_string(i), "Camera", 1, "dev", "r"));
  }
  sdkdouble::SetCameras(records);
  sdkdouble::SetRegions({sdkdouble::MakeRegion("r", "Floor", "", "u")});
  sdkdouble::SetControlUnits({sdkdouble::MakeControlUnit("u", "Campus", "")});

  webapi_standin::WebApiStandIn webApi;
  webApi.SetResponder([](const webapi_standin::Received&) {
    return webapi_standin::Reply{200, webapi_standin::CameraListBody("7")};
  });
  auto adapter = vestra_test::NewAdapter();
  ORVANTA::stLoginP login;
  login.set_szip("127.0.0.1");
  login.set_iport(webApi.port());
  login.set_szuser("operator");
  login.set_szcode("");
  login.set_szaccesstoken("");
  login.set_secret("");
  vestra_test::Request loginRequest(login.SerializeAsString());
  std::string reply;
  // The login reply goes unchecked; the login only stores the loopback address and port the
  // lookups use.
  adapter->Login(loginRequest.buffer, reply);

  vestra_test::Request request("");
  // Connections are counted from here, so only those accepted during timed calls go into the
  // counter.
  const int connectionsBefore = webApi.AcceptedConnections();
  for (auto _ : state) {
    if (!adapter->GetResourceList(request.buffer, reply)) state.SkipWithError("GetResourceList failed");
  }
  // For example, 10 iterations at 400 cameras give 4000 items, which benchmark reports as cameras
  // per second.
  state.SetItemsProcessed(state.iterations() * cameras);
  state.counters["connections/call"] =
      static_cast<double>(webApi.AcceptedConnections() - connectionsBefore) /
      static_cast<double>(state.iterations());
  // Reset clears the double's records so the next argument's run starts empty.
  sdkdouble::Reset();
}
BENCHMARK(BM_GetResourceList)->Arg(400)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
