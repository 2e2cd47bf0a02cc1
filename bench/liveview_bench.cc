// liveview_bench: what a StartPreview or StopPreview costs the host through
// the loaded plug-in (the SDK double as its SDK, every play handle reported
// on the calling thread before the window's stop), next to the two tables a
// long-running host leaves behind:
//
//   lost-in-window  a window in which one start's play handle never came,
//                   the view replaced by the next start of the window: every
//                   later start and stop in that window is timed
//   views-elsewhere VIEWS windows each showing a view whose handle never came
//                   (a video wall of offline cameras); the starts and stops
//                   of one empty window are timed
//
// Prints, per case, the calls timed and their microseconds per call (median,
// 90th percentile, most). --plugin loads another build of the plug-in, such
// as one of an earlier revision, for a before-and-after comparison.
//
//   liveview_bench [--calls N] [--views N] [--plugin PATH]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VideoPlayRequestParam.pb.h"
#include "platform/SharedLibrary.h"
#include "tests/sdk_double/SdkDouble.h"
#include "tests/support/Plugin.h"

namespace {

using Clock = std::chrono::steady_clock;

CreateVestraImpFn LoadFactory(const std::string& path) {
  std::string error;
  void* library = vestra_platform::LoadLibraryAt(path, vestra_platform::Symbols::kLocal, &error);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), error.c_str());
    std::exit(2);
  }
  auto factory = reinterpret_cast<CreateVestraImpFn>(vestra_platform::FindSymbol(library, "CreateVestraImp"));
  if (factory == nullptr) {
    std::fprintf(stderr, "no CreateVestraImp in %s\n", path.c_str());
    std::exit(2);
  }
  return factory;
}

class Host {
 public:
  explicit Host(CreateVestraImpFn factory) : m_adapter(factory()) {}

  // StartPreview into window; the SDK's play handle of the view, 0 when the
  // start failed.
  uint32_t Start(uint32_t window) {
    ORVANTA::tagCameraPlayRequestParam_V20 play;
    play.set_iuserhandle(1);
    play.set_pszcameraidx("cam-1");
    play.set_hwnd(window);
    auto request = vestra_test::RequestOf(play);
    std::string reply;
    if (!m_adapter->StartPreview(request->buffer, reply)) return 0;
    return sdkdouble::LastPlayHandle(window).value_or(0);
  }

  void Stop(uint32_t window) {
    vestra_test::Request request(std::to_string(window));
    std::string reply;
    m_adapter->StopPreview(request.buffer, reply);
  }

 private:
  std::unique_ptr<ORVANTA::IOrvantaVestraImp> m_adapter;
};

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Print(const char* name, std::vector<double> perCall) {
  std::sort(perCall.begin(), perCall.end());
  const auto at = [&](double share) { return perCall[static_cast<size_t>(share * (perCall.size() - 1))]; };
  std::printf("%-16s %6zu calls  median %10.1f us  p90 %10.1f us  most %10.1f us\n", name, perCall.size(),
              at(0.5), at(0.9), perCall.back());
}

// Starts, reports and stops a view in window `calls` / 2 times, timing each
// start and each stop.
std::vector<double> TimeStartsAndStops(Host& host, uint32_t window, int calls) {
  std::vector<double> perCall;
  for (int i = 0; i < calls / 2; ++i) {
    Clock::time_point start = Clock::now();
    const uint32_t handle = host.Start(window);
    perCall.push_back(Microseconds(Clock::now() - start));
    if (handle == 0 || !sdkdouble::ReportHere(handle)) {
      std::fprintf(stderr, "the start in window %u failed\n", window);
      std::exit(1);
    }
    start = Clock::now();
    host.Stop(window);
    perCall.push_back(Microseconds(Clock::now() - start));
  }
  return perCall;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 40;
  int views = 100000;
  std::string plugin = vestra_test::PluginPath();
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--calls") == 0 && hasValue) {
      calls = std::max(2, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--views") == 0 && hasValue) {
      views = std::max(0, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--plugin") == 0 && hasValue) {
      plugin = argv[++i];
    } else {
      std::fprintf(stderr, "usage: liveview_bench [--calls N] [--views N] [--plugin PATH]\n");
      return 2;
    }
  }
  Host host(LoadFactory(plugin));
  std::printf("plug-in %s\n", plugin.c_str());

  // A start whose handle never comes, replaced by the window's next start.
  constexpr uint32_t kLostWindow = 1;
  host.Start(kLostWindow);
  host.Start(kLostWindow);
  Print("lost-in-window", TimeStartsAndStops(host, kLostWindow, calls));

  constexpr uint32_t kWallFrom = 1000000;
  for (int i = 0; i < views; ++i) host.Start(kWallFrom + static_cast<uint32_t>(i));
  std::printf("(%d windows showing a view without handle)\n", views);
  Print("views-elsewhere", TimeStartsAndStops(host, 2, calls));
  return 0;
}
