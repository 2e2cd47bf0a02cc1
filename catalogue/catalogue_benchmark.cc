// Speed of the catalogue's parts, on the plug-in's own schema classes: the
// signing digest and path composition on a wide tree.
//
//   build/catalogue/catalogue_benchmark [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "MonitorData.pb.h"
#include "catalogue/CameraPath.h"
#include "catalogue/Md5.h"

namespace {

void BM_Md5Token(benchmark::State& state) {
  // The size of a typical signed text: path, body and secret.
  const std::string signedText(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    CMd5 md5;
    md5.Update(signedText);
    benchmark::DoNotOptimize(md5.HexDigest());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Md5Token)->Arg(240)->Arg(64 * 1024);

// A campus of 10 control units, each with 20 buildings of 10 floors.
void BM_ComposeCameraPath(benchmark::State& state) {
  ORVANTA::VECTOR_ControlUnitInfo_V20 units;
  ORVANTA::VECTOR_RegionInfo_V20 regions;
  for (int u = 0; u < 10; ++u) {
    auto* unit = units.add_veccontroluinfo();
    unit->set_szorganizationcode("u" + std::to_string(u));
    unit->set_szname("Unit " + std::to_string(u));
    for (int b = 0; b < 20; ++b) {
      const std::string building = "b" + std::to_string(u) + "." + std::to_string(b);
      auto* region = regions.add_vecregioninfo();
      region->set_szorganizationcode(building);
      region->set_szname("Building " + building);
      region->set_szparentorganizationcode(unit->szorganizationcode());
      region->set_szindexcode(unit->szorganizationcode());
      for (int f = 0; f < 10; ++f) {
        auto* floor = regions.add_vecregioninfo();
        floor->set_szorganizationcode(building + "." + std::to_string(f));
        floor->set_szname("Floor " + std::to_string(f));
        floor->set_szparentorganizationcode(building);
        floor->set_szindexcode(unit->szorganizationcode());
      }
    }
  }
  ORVANTA::tagDeviceCamera_V20 camera;
  camera.set_szparentorganizationcode("b9.19.9");  // the last floor listed
  for (auto _ : state) {
    vestra::ComposeCameraPath(camera, units, regions);
    benchmark::DoNotOptimize(camera.szpath());
  }
}
BENCHMARK(BM_ComposeCameraPath);

}  // namespace

BENCHMARK_MAIN();
