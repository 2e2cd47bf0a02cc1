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
// and what becomes of views whose stop is not plain (counts, and the times of
// the calls that pay for them):
//
//   given-up-window     GIVEN-UP starts in one window whose handles come only
//                       after they were given up: the views still running
//                       after each of the window's next three StopPreview
//   given-up-elsewhere  window 1's view given up, then GIVEN-UP others in
//                       other windows; window 1's handle comes: its view after
//                       the next StopPreview of window 1
//   two-stoppers        two threads stop one window, the SDK's stop taking
//                       300 ms: the calls that returned while the view ran
//   two-callers         two threads call on one window (a stop then a
//                       start, two stops, two starts, a start then a stop),
//                       the second while the SDK's stop for the first takes
//                       300 ms or 1 s: the runs in which the window showed
//                       two views at once, and the second call's time
//   stop-storm          8 threads start and stop at random in 16 windows: the
//                       StopPreview calls that returned while a view of their
//                       window, running before the call, still ran
//   late-NxMms          N views given up in N windows, then every handle at
//                       once, each stop taking M ms: ControlPtz calls until
//                       every view is stopped, and their times
//   refused-stops       300 views of one window ended by themselves, the SDK
//                       refusing their stops: the stop calls of each of the
//                       window's next starts
//   arrivals            ARRIVALS starts given up in as many windows, then
//                       every handle at once on one SDK thread while another
//                       host thread starts and stops a window of its own: the
//                       longest callback and host call meanwhile; then the
//                       first ControlPtz, and another thread's StartPreview
//                       made during it
//
// Prints, per timed case, the calls timed and their microseconds per call
// (median, 90th percentile, most). --plugin loads another build of the
// plug-in, such as one of an earlier revision, for a before-and-after
// comparison; --only runs one row.
//
//   liveview_bench [--calls N] [--views N] [--given-up N] [--arrivals N] [--only ROW] [--plugin PATH]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VideoMoveRequestParame.pb.h"
#include "VideoPlayRequestParam.pb.h"
#include "platform/SharedLibrary.h"
#include "tests/sdk_double/SdkDouble.h"
#include "tests/support/Plugin.h"

namespace {

using Clock = std::chrono::steady_clock;

// Host threads that give views up at once: each start or stop waits a quarter
// second for a handle that does not come.
constexpr int kGiveUpThreads = 100;
// The same for the arrivals row, whose hundreds of thousands would take the
// fewer threads a quarter of an hour.
constexpr int kArrivalThreads = 1000;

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

  void Ptz() {
    ORVANTA::tagCameraMoveRequestParam_V20 move;
    move.set_szcamindexcode("ptz-1");
    move.set_iptzcommand(21);
    auto request = vestra_test::RequestOf(move);
    std::string reply;
    m_adapter->ControlPtz(request->buffer, reply);
  }

 private:
  std::unique_ptr<ORVANTA::IOrvantaVestraImp> m_adapter;
};

double Microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void Print(const char* name, std::vector<double> perCall) {
  if (perCall.empty()) perCall.push_back(0);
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

// ---- rows on views that are given up, stopped late, stopped twice or refused

// Runs body(i) for i in [0, count) on `threads` threads of their own, each
// taking the next i; a host whose calls overlap.
void OnThreads(int threads, int count, const std::function<void(int)>& body) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < count; i = next++) body(i);
    });
  }
  for (std::thread& thread : pool) thread.join();
}

bool Running(uint32_t handle) {
  const std::vector<uint32_t> running = sdkdouble::RunningViews();
  return std::binary_search(running.begin(), running.end(), handle);
}

size_t StopCalls() { return sdkdouble::CallsOf(sdkdouble::Fn::kStopPreview).size(); }

// Starts `count` views in `window` whose handles do not come, from many
// threads at once: each start gives up the window's older views after its
// wait. Every view but the last is then a given-up start.
void GiveUpInWindow(CreateVestraImpFn factory, uint32_t window, int count) {
  Host host(factory);
  OnThreads(kGiveUpThreads, count, [&](int) { host.Start(window); });
}

// Starts a view in each of `count` windows from firstWindow on and stops it
// before its handle comes: each stop gives its view up after its wait.
void GiveUpInWindows(CreateVestraImpFn factory, uint32_t firstWindow, int count, int threads = kGiveUpThreads) {
  Host host(factory);
  OnThreads(threads, count, [&](int i) {
    host.Start(firstWindow + static_cast<uint32_t>(i));
    host.Stop(firstWindow + static_cast<uint32_t>(i));
  });
}

// N starts in one window given up, then every handle arrives: the views still
// running after each of the window's next StopPreview calls.
void GivenUpInWindow(CreateVestraImpFn factory, int count) {
  sdkdouble::Reset();
  constexpr uint32_t kWindow = 3000000;
  GiveUpInWindow(factory, kWindow, count + 1);
  const std::vector<uint32_t> handles = sdkdouble::RunningViews();
  for (uint32_t handle : handles) sdkdouble::ReportHere(handle);
  Host host(factory);
  std::printf("%-16s %6d starts given up in one window, then every handle: running after StopPreview 1..3:", "given-up-window",
              count);
  for (int call = 0; call < 3; ++call) {
    host.Stop(kWindow);
    std::printf(" %zu", sdkdouble::RunningViews().size());
  }
  std::printf("\n");
}

// Window 1's view given up, then N others in other windows; window 1's handle
// comes: is its view stopped by the next StopPreview of window 1?
void GivenUpElsewhere(CreateVestraImpFn factory, int count) {
  sdkdouble::Reset();
  constexpr uint32_t kWindow = 1;
  Host host(factory);
  const uint32_t first = host.Start(kWindow);
  host.Stop(kWindow);
  GiveUpInWindows(factory, 4000000, count);
  sdkdouble::ReportHere(first);
  host.Stop(kWindow);
  std::printf("%-16s window 1's view given up, then %d elsewhere, its handle comes: after StopPreview(1) it %s\n",
              "given-up-elsewhere", count, Running(first) ? "RUNS" : "is stopped");
  for (uint32_t handle : sdkdouble::RunningViews()) sdkdouble::ReportHere(handle);
  for (int i = 0; i < count; ++i) host.Stop(4000000 + static_cast<uint32_t>(i));
}

// Two threads stop one window whose SDK stop takes 300 ms, the second 100 ms
// after the first's stop began: the StopPreview calls that returned while the
// view still ran.
void TwoStoppers(CreateVestraImpFn factory, int rounds) {
  sdkdouble::Reset();
  sdkdouble::SetStopTime(std::chrono::milliseconds(300));
  constexpr uint32_t kWindow = 5;
  Host first(factory), second(factory);
  int whileRunning = 0;
  std::vector<double> secondMs;
  for (int round = 0; round < rounds; ++round) {
    const uint32_t handle = first.Start(kWindow);
    sdkdouble::ReportHere(handle);
    const size_t before = StopCalls();
    std::atomic<int> returnedRunning{0};
    std::thread a([&] {
      first.Stop(kWindow);
      returnedRunning += Running(handle);
    });
    while (StopCalls() == before) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Clock::time_point start = Clock::now();
    second.Stop(kWindow);
    secondMs.push_back(Microseconds(Clock::now() - start) / 1000);
    returnedRunning += Running(handle);
    a.join();
    whileRunning += returnedRunning;
  }
  std::sort(secondMs.begin(), secondMs.end());
  std::printf("%-16s %d rounds, SDK stop 300 ms, second StopPreview 100 ms into the first's stop: %d returned while the view ran; second call median %.1f ms\n",
              "two-stoppers", rounds, whileRunning, secondMs[secondMs.size() / 2]);
  sdkdouble::SetStopTime(std::chrono::milliseconds(0));
}

// 8 host threads start and stop views at random in 16 windows, the SDK's stop
// taking 5 ms, every handle told before its start returns: the StopPreview
// calls that returned while a view of their window, running before the call,
// still ran.
void StopStorm(CreateVestraImpFn factory, int callsPerThread) {
  sdkdouble::Reset();
  sdkdouble::SetCallbackTiming({/*earlyPercent=*/100, std::chrono::milliseconds(0), 1});
  sdkdouble::SetStopTime(std::chrono::milliseconds(5));
  constexpr uint32_t kFirstWindow = 6000;
  constexpr uint32_t kWindows = 16;
  std::atomic<int> stops{0}, whileRunning{0};
  OnThreads(8, 8, [&](int thread) {
    Host host(factory);
    std::mt19937 random(static_cast<uint32_t>(thread) + 1);
    for (int call = 0; call < callsPerThread; ++call) {
      const uint32_t window = kFirstWindow + random() % kWindows;
      if (random() % 2 == 0) {
        host.Start(window);
        continue;
      }
      const std::vector<uint32_t> before = sdkdouble::RunningViewsNeverRefusedIn(window);
      host.Stop(window);
      ++stops;
      for (uint32_t handle : before) {
        if (Running(handle)) {
          ++whileRunning;
          break;
        }
      }
    }
  });
  std::printf("%-16s 8 threads, 16 windows, SDK stop 5 ms: %d of %d StopPreview calls returned with a view of their window still running\n",
              "stop-storm", whileRunning.load(), stops.load());
  sdkdouble::SetStopTime(std::chrono::milliseconds(0));
  Host host(factory);
  for (uint32_t window = kFirstWindow; window < kFirstWindow + kWindows; ++window) host.Stop(window);
}

// `count` views given up in as many windows, then every handle at once, the
// SDK's stop taking stopMs: each ControlPtz call's time until no view runs.
void LateStops(CreateVestraImpFn factory, int count, int stopMs) {
  sdkdouble::Reset();
  GiveUpInWindows(factory, 7000000, count);
  sdkdouble::SetStopTime(std::chrono::milliseconds(stopMs));
  for (uint32_t handle : sdkdouble::RunningViews()) sdkdouble::ReportHere(handle);
  Host host(factory);
  std::vector<double> perCall;
  while (!sdkdouble::RunningViews().empty() && perCall.size() < 100000) {
    const Clock::time_point start = Clock::now();
    host.Ptz();
    perCall.push_back(Microseconds(Clock::now() - start));
  }
  char name[32];
  std::snprintf(name, sizeof name, "late-%dx%dms", count, stopMs);
  std::printf("%-16s ControlPtz until all %d late views stopped: %zu calls;", name, count, perCall.size());
  Print("", perCall);
  sdkdouble::SetStopTime(std::chrono::milliseconds(0));
}

// `count` views of one window end by themselves, and the SDK refuses their
// stops (-2): the ISMS_StopPreview calls each of the next StartPreview calls
// of the window makes, and the most any one handle was tried.
void RefusedStops(CreateVestraImpFn factory, int count) {
  sdkdouble::Reset();
  constexpr uint32_t kWindow = 8000000;
  Host host(factory);
  for (int i = 0; i < count; ++i) {
    const uint32_t handle = host.Start(kWindow);
    sdkdouble::ReportHere(handle);
    sdkdouble::EndView(handle, -2);
  }
  std::printf("%-16s %d views ended, their stops refused: stop calls of the next StartPreview calls:", "refused-stops",
              count);
  for (int call = 0; call < 5; ++call) {
    const size_t before = StopCalls();
    sdkdouble::ReportHere(host.Start(kWindow));
    std::printf(" %zu", StopCalls() - before);
  }
  std::map<std::string, int> tries;
  int most = 0;
  for (const auto& call : sdkdouble::CallsOf(sdkdouble::Fn::kStopPreview)) most = std::max(most, ++tries[call.args[0]]);
  std::printf("; most tries of one handle %d\n", most);
  host.Stop(kWindow);
}

// Two host threads call on one window, the second once the SDK's stop of the
// window's view for the first is under way, every handle told before its
// start returns: per kind of pair and stop time, the runs in which the window
// showed two views at once, and the second call's median time.
void TwoCallers(CreateVestraImpFn factory, int rounds) {
  struct Pair {
    const char* name;
    bool firstStarts;
    bool secondStarts;
  };
  constexpr uint32_t kWindow = 9;
  const Pair pairs[] = {{"stop, start", false, true},
                        {"stop, stop", false, false},
                        {"start, start", true, true},
                        {"start, stop", true, false}};
  for (const int stopMs : {300, 1000}) {
    for (const Pair& pair : pairs) {
      int twoViews = 0;
      std::vector<double> secondMs;
      for (int round = 0; round < rounds; ++round) {
        sdkdouble::Reset();
        sdkdouble::SetCallbackTiming({/*earlyPercent=*/100, std::chrono::milliseconds(0), 1});
        Host first(factory), second(factory);
        first.Start(kWindow);
        sdkdouble::SetStopTime(std::chrono::milliseconds(stopMs));
        const auto call = [&](Host& host, bool starts) {
          if (starts) {
            host.Start(kWindow);
          } else {
            host.Stop(kWindow);
          }
        };
        std::thread firstCaller([&] { call(first, pair.firstStarts); });
        while (StopCalls() == 0) std::this_thread::yield();
        const Clock::time_point start = Clock::now();
        call(second, pair.secondStarts);
        secondMs.push_back(Microseconds(Clock::now() - start) / 1000);
        firstCaller.join();
        twoViews += sdkdouble::MostViewsRunningAtOnce(kWindow) > 1;
        sdkdouble::SetStopTime(std::chrono::milliseconds(0));
        second.Stop(kWindow);
      }
      std::sort(secondMs.begin(), secondMs.end());
      std::printf("%-16s SDK stop %4d ms, %-12s: two views at once in %d of %d runs; second call median %.1f ms\n",
                  "two-callers", stopMs, pair.name, twoViews, rounds, secondMs[secondMs.size() / 2]);
    }
  }
}

// `count` starts given up in as many windows, then every handle at once on
// this thread (one SDK thread) while another host thread starts and stops a
// window of its own; then the first ControlPtz, and another thread's
// StartPreview of an unrelated window made while it runs.
void Arrivals(CreateVestraImpFn factory, int count) {
  sdkdouble::Reset();
  constexpr uint32_t kFirstWindow = 9000000;
  constexpr uint32_t kOtherWindow = 8999999;
  const Clock::time_point setUp = Clock::now();
  GiveUpInWindows(factory, kFirstWindow, count, kArrivalThreads);
  const double setUpS = Microseconds(Clock::now() - setUp) / 1e6;
  const std::vector<uint32_t> handles = sdkdouble::RunningViews();

  std::atomic<bool> arriving{true};
  double mostHostMs = 0;
  std::thread otherHost([&] {
    Host host(factory);
    while (arriving) {
      const Clock::time_point start = Clock::now();
      sdkdouble::ReportHere(host.Start(kOtherWindow));
      host.Stop(kOtherWindow);
      mostHostMs = std::max(mostHostMs, Microseconds(Clock::now() - start) / 1000);
    }
  });
  double mostCallbackMs = 0;
  const Clock::time_point arrivals = Clock::now();
  for (const uint32_t handle : handles) {
    const Clock::time_point start = Clock::now();
    sdkdouble::ReportHere(handle);
    mostCallbackMs = std::max(mostCallbackMs, Microseconds(Clock::now() - start) / 1000);
  }
  const double arrivalsMs = Microseconds(Clock::now() - arrivals) / 1000;
  arriving = false;
  otherHost.join();

  Host ptz(factory), starter(factory);
  std::atomic<bool> ptzBegun{false};
  double startMs = 0;
  std::thread startDuring([&] {
    while (!ptzBegun) std::this_thread::yield();
    const Clock::time_point start = Clock::now();
    sdkdouble::ReportHere(starter.Start(kOtherWindow));
    startMs = Microseconds(Clock::now() - start) / 1000;
  });
  ptzBegun = true;
  const Clock::time_point start = Clock::now();
  ptz.Ptz();
  const double ptzMs = Microseconds(Clock::now() - start) / 1000;
  startDuring.join();
  std::printf("%-16s %zu starts given up (set up in %.0f s), then every handle: arrivals %.0f ms, longest callback "
              "%.2f ms, another host's start and stop at most %.2f ms meanwhile; first ControlPtz %.2f ms, a "
              "StartPreview on another thread during it %.2f ms\n",
              "arrivals", handles.size(), setUpS, arrivalsMs, mostCallbackMs, mostHostMs, ptzMs, startMs);
  starter.Stop(kOtherWindow);
  while (!sdkdouble::RunningViews().empty()) {
    for (int call = 0; call < 10000; ++call) ptz.Ptz();
  }
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 40;
  int views = 100000;
  int givenUp = 10000;
  int arrivals = 300000;
  std::string only;
  std::string plugin = vestra_test::PluginPath();
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--calls") == 0 && hasValue) {
      calls = std::max(2, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--views") == 0 && hasValue) {
      views = std::max(0, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--given-up") == 0 && hasValue) {
      givenUp = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--arrivals") == 0 && hasValue) {
      arrivals = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && hasValue) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--plugin") == 0 && hasValue) {
      plugin = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: liveview_bench [--calls N] [--views N] [--given-up N] [--arrivals N] [--only ROW] "
                   "[--plugin PATH]\n");
      return 2;
    }
  }
  const CreateVestraImpFn factory = LoadFactory(plugin);
  const auto runs = [&](const char* row) { return only.empty() || only == row; };
  std::printf("plug-in %s\n", plugin.c_str());

  if (runs("lost-in-window") || runs("views-elsewhere")) {
    Host host(factory);
    // A start whose handle never comes, replaced by the window's next start.
    constexpr uint32_t kLostWindow = 1;
    host.Start(kLostWindow);
    host.Start(kLostWindow);
    Print("lost-in-window", TimeStartsAndStops(host, kLostWindow, calls));

    constexpr uint32_t kWallFrom = 1000000;
    for (int i = 0; i < views; ++i) host.Start(kWallFrom + static_cast<uint32_t>(i));
    std::printf("(%d windows showing a view without handle)\n", views);
    Print("views-elsewhere", TimeStartsAndStops(host, 2, calls));
    for (uint32_t handle : sdkdouble::RunningViews()) sdkdouble::ReportHere(handle);
    host.Stop(kLostWindow);
    for (int i = 0; i < views; ++i) host.Stop(kWallFrom + static_cast<uint32_t>(i));
  }
  if (runs("given-up-window")) GivenUpInWindow(factory, givenUp);
  if (runs("given-up-elsewhere")) GivenUpElsewhere(factory, givenUp);
  if (runs("two-stoppers")) TwoStoppers(factory, 6);
  if (runs("stop-storm")) StopStorm(factory, 200);
  if (runs("late-500x20ms")) LateStops(factory, 500, 20);
  if (runs("late-200x50ms")) LateStops(factory, 200, 50);
  if (runs("refused-stops")) RefusedStops(factory, 300);
  if (runs("two-callers")) TwoCallers(factory, 4);
  if (runs("arrivals")) Arrivals(factory, arrivals);
  return 0;
}
