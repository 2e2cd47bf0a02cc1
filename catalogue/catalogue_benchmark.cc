// Speed of the catalogue's parts, on the plug-in's own schema classes: the
// signing digest, and path composition through an indexed organisation tree.
//
//   build/catalogue/catalogue_benchmark [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <string>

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

struct Catalogue {
  ORVANTA::VECTOR_ControlUnitInfo_V20 units;
  ORVANTA::VECTOR_RegionInfo_V20 regions;
};

void AddUnit(Catalogue* c, const std::string& code, const std::string& name,
             const std::string& parent) {
  auto* unit = c->units.add_veccontroluinfo();
  unit->set_szorganizationcode(code);
  unit->set_szname(name);
  unit->set_szparentorganizationcode(parent);
}

void AddRegion(Catalogue* c, const std::string& code, const std::string& name,
               const std::string& parent) {
  auto* region = c->regions.add_vecregioninfo();
  region->set_szorganizationcode(code);
  region->set_szname(name);
  region->set_szparentorganizationcode(parent);
  region->set_szindexcode("cu");
}

// The camera's floor lies three regions deep (site, building, floor) under a
// control unit with a parent; `others` more buildings stand beside its own and
// come first in the list, so a scan would pass them all.
Catalogue MakeCatalogue(int others) {
  Catalogue c;
  AddUnit(&c, "group", "Group", "");
  AddUnit(&c, "cu", "Campus", "group");
  for (int i = 0; i < others; ++i) {
    AddRegion(&c, "b" + std::to_string(i), "Building " + std::to_string(i), "site");
  }
  AddRegion(&c, "site", "Site", "");
  AddRegion(&c, "building", "Building", "site");
  AddRegion(&c, "floor", "Floor", "building");
  return c;
}

constexpr char kFloorPath[] = "Group//Campus//Site//Building//Floor";

// One camera's path from a tree built beforehand: the cost per camera.
void BM_ComposePathThroughTree(benchmark::State& state) {
  const Catalogue c = MakeCatalogue(static_cast<int>(state.range(0)));
  const vestra::OrganisationTree tree(c.units, c.regions);
  ORVANTA::tagDeviceCamera_V20 camera;
  camera.set_szparentorganizationcode("floor");
  for (auto _ : state) {
    vestra::ComposeCameraPath(camera, tree);
    benchmark::DoNotOptimize(camera.szpath());
  }
  if (camera.szpath() != kFloorPath) state.SkipWithError("wrong path");
  state.counters["regions"] = c.regions.vecregioninfo_size();
}
BENCHMARK(BM_ComposePathThroughTree)->ArgName("others")->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);

// Indexing the lists, once per catalogue call; per_region is the time per
// region listed.
void BM_BuildOrganisationTree(benchmark::State& state) {
  const Catalogue c = MakeCatalogue(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const vestra::OrganisationTree tree(c.units, c.regions);
    benchmark::DoNotOptimize(&tree);
  }
  const int regions = c.regions.vecregioninfo_size();
  state.counters["regions"] = regions;
  state.counters["per_region"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * regions,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildOrganisationTree)->ArgName("others")->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
