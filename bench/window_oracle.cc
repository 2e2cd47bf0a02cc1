// window_oracle: GetResourceList through the loaded plug-in with the adaptive
// window and with the window fixed at 1, 2, 4, 8, 16, 32 and 64, against the
// same in-process web-API stand-in, per profile of server (and client): the
// time of each, the adaptive one's ratio to the best fixed one that lost no
// id, and the ids lost (known cameras answered 0 or another id). bench/window-oracle runs it, then the
// nginx profiles through bench/nginx-catalogue.
//
// A fixed window whose least possible time (cameras x mean delay / window)
// passes --skip-over seconds is not run: its column shows that least time
// after ">=". It can never be the best fixed window while a larger one is
// run.
//
// With --runs N every cell is the median of N runs, taken in turns (each run
// times the adaptive window and every fixed one once), so that a machine
// whose pace drifts weighs on every column alike; ids lost are added up.
//
// A second table, of lookup lists, times the adaptive window alone against a
// web API that takes lists of codes in sysCodes and against one that reads
// sysCodes as one code, with the exchanges each catalogue took (requests the
// stand-in received, the median and the most of the runs). The plug-in's
// VESTRA_WEBAPI_CODES_PER_LOOKUP is left as the environment sets it.
//
//   window_oracle [--only NAME] [--lists] [--skip-over S] [--runs N] [--list]
//     --only NAME  this profile alone, of either table
//     --lists      the table of lookup lists alone
//
// Linux only (fork for the busy-looping processes); run by hand, never by CI.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MonitorData.pb.h"
#include "tests/sdk_double/SdkDouble.h"
#include "tests/support/Plugin.h"
#include "tests/webapi_standin/WebApiStandIn.h"

namespace {

using Clock = std::chrono::steady_clock;
using webapi_standin::Capacity;
using webapi_standin::ListLookupReply;
using webapi_standin::Received;
using webapi_standin::Reply;
using webapi_standin::SingleCodeLookupReply;
using webapi_standin::SysCodes;
using webapi_standin::WebApiStandIn;

const size_t kFixed[] = {1, 2, 4, 8, 16, 32, 64};

int CameraNumber(const std::string& code) { return std::atoi(code.c_str() + 4); }
int IdOf(int camera) { return 1000 + camera; }

uint64_t Mix(uint64_t x) {  // splitmix64
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A number in [0, 1) for the n-th draw, the same in every run.
double Draw(uint64_t n) { return static_cast<double>(Mix(n) >> 11) / 9007199254740992.0; }

// Cameras the server does not know (answered at once with an empty list) in
// the profile that has them: one in ten, by number.
bool Unknown(int camera) { return Draw(static_cast<uint64_t>(camera) + 0x5eed) < 0.1; }

Reply Known(int camera) {
  return Reply{200, webapi_standin::CameraListBody(std::to_string(IdOf(camera)))};
}

struct Profile {
  const char* name;
  const char* what;
  int cameras;
  double meanDelayMs;   // for the least possible time of a fixed window
  double capacity = 0;  // lookups served at once, 0: no limit
  std::function<void(WebApiStandIn&)> setUp;
  bool busyLoops = false;
  bool unknowns = false;  // some cameras are rightly answered 0
};

std::vector<Profile> Profiles() {
  std::vector<Profile> profiles;
  const auto unlimited = [](int delayMs) {
    return [delayMs](WebApiStandIn& server) {
      server.SetReplyDelay(std::chrono::milliseconds(delayMs));
      server.SetResponder([](const Received& request) { return Known(CameraNumber(SysCodes(request.body))); });
    };
  };
  struct Unlimited {
    const char* name;
    const char* what;
    int cameras;
    int delayMs;
  };
  for (const Unlimited& u : {Unlimited{"unlimited-0ms-2k", "no limit, no delay", 2000, 0},
                             Unlimited{"unlimited-2ms-2k", "no limit, 2 ms", 2000, 2},
                             Unlimited{"unlimited-20ms-2k", "no limit, 20 ms", 2000, 20},
                             Unlimited{"unlimited-0ms-10k", "no limit, no delay", 10000, 0},
                             Unlimited{"unlimited-2ms-10k", "no limit, 2 ms", 10000, 2},
                             Unlimited{"unlimited-20ms-10k", "no limit, 20 ms", 10000, 20}}) {
    profiles.push_back(Profile{u.name, u.what, u.cameras, static_cast<double>(u.delayMs), 0, unlimited(u.delayMs)});
  }
  profiles.push_back(Profile{"uniform-1-10ms", "each reply after 1..10 ms (uniform, whatever the load)", 2000, 5.5, 0,
                             [](WebApiStandIn& server) {
                               auto count = std::make_shared<std::atomic<uint64_t>>(0);
                               server.SetResponder([count](const Received& request) {
                                 Reply reply = Known(CameraNumber(SysCodes(request.body)));
                                 reply.delay = std::chrono::milliseconds(1 + static_cast<int>(Draw(count->fetch_add(1)) * 10));
                                 return reply;
                               });
                             }});
  profiles.push_back(Profile{"unknowns-fast", "10 % unknown cameras answered at once, the rest after 3 ms", 2000,
                             2.7, 0,
                             [](WebApiStandIn& server) {
                               server.SetResponder([](const Received& request) {
                                 const int camera = CameraNumber(SysCodes(request.body));
                                 if (Unknown(camera)) return Reply{200, R"({"code":"0","data":{"list":[]}})"};
                                 Reply reply = Known(camera);
                                 reply.delay = std::chrono::milliseconds(3);
                                 return reply;
                               });
                             },
                             false, true});
  profiles.push_back(Profile{"capacity-4-refusing", "4 served at once after 2 ms, 503 at once over that", 2000, 2, 4,
                             [](WebApiStandIn& server) {
                               server.SetReplyDelay(std::chrono::milliseconds(2));
                               server.SetResponder([](const Received& request) { return Known(CameraNumber(SysCodes(request.body))); });
                               server.SetCapacity(Capacity{4, Capacity::Overflow::kRefuse});
                             }});
  profiles.push_back(Profile{"capacity-32-queueing", "32 served at once after 2 ms, the rest queue", 4000, 2, 32,
                             [](WebApiStandIn& server) {
                               server.SetReplyDelay(std::chrono::milliseconds(2));
                               server.SetResponder([](const Received& request) { return Known(CameraNumber(SysCodes(request.body))); });
                               server.SetCapacity(Capacity{32, Capacity::Overflow::kQueue});
                             }});
  profiles.push_back(Profile{"refused-1pc-retry-after-1", "1 % of lookups 429 Retry-After: 1, no delay", 4000, 0, 0,
                             [](WebApiStandIn& server) {
                               auto count = std::make_shared<std::atomic<uint64_t>>(0);
                               server.SetResponder([count](const Received& request) {
                                 if (Draw(count->fetch_add(1) + 0xbad) < 0.01) {
                                   return Reply{429, "", {}, nullptr, {"Retry-After: 1"}};
                                 }
                                 return Known(CameraNumber(SysCodes(request.body)));
                               });
                             }});
  profiles.push_back(Profile{"refused-none-4k", "the same 4,000 cameras without refusals", 4000, 0, 0, unlimited(0)});
  profiles.push_back(Profile{"busy-2ms-2k", "no limit, 2 ms, two busy-looping processes beside", 2000, 2, 0,
                             unlimited(2), true});
  return profiles;
}

// The id of a code the SDK double lists ("cam-N" with N below cameras); none
// for any other text, a list of codes included.
std::optional<int> IdOfCode(const std::string& code, int cameras) {
  if (code.rfind("cam-", 0) != 0) return std::nullopt;
  const int camera = CameraNumber(code);
  if (camera < 0 || camera >= cameras || code != "cam-" + std::to_string(camera)) return std::nullopt;
  return IdOf(camera);
}

// The rows of the lookup-lists table.
std::vector<Profile> ListsProfiles() {
  const auto site = [](int cameras, int delayMs, bool lists) {
    return [cameras, delayMs, lists](WebApiStandIn& server) {
      server.SetReplyDelay(std::chrono::milliseconds(delayMs));
      const auto idOf = [cameras](const std::string& code) { return IdOfCode(code, cameras); };
      server.SetResponder([idOf, lists](const Received& request) {
        return lists ? ListLookupReply(request, idOf) : SingleCodeLookupReply(request, idOf);
      });
    };
  };
  return {
      Profile{"lists-20ms-10k", "takes lists of codes, 20 ms", 10000, 20, 0, site(10000, 20, true)},
      Profile{"lists-0ms-2k", "takes lists of codes, no delay", 2000, 0, 0, site(2000, 0, true)},
      Profile{"single-code-20ms-10k", "reads sysCodes as one code, 20 ms", 10000, 20, 0, site(10000, 20, false)},
      Profile{"single-code-0ms-2k", "reads sysCodes as one code, no delay", 2000, 0, 0, site(2000, 0, false)},
  };
}

// Busy-looping processes for as long as this lives.
class BusyLoops {
 public:
  explicit BusyLoops(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t child = fork();
      if (child == 0) {
        for (volatile unsigned long spin = 0;; spin = spin + 1) {
        }
      }
      if (child > 0) m_children.push_back(child);
    }
  }
  ~BusyLoops() {
    for (const pid_t child : m_children) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> m_children;
};

struct Run {
  double seconds = 0;
  long lost = 0;  // known cameras answered 0 or another id
  bool failed = false;
  int exchanges = 0;  // requests the stand-in received
};

// One catalogue of profile.cameras cameras with the window setting given
// ("" lets it adapt).
Run Catalogue(ORVANTA::IOrvantaVestraImp& adapter, const Profile& profile, const std::string& window) {
  if (window.empty()) {
    unsetenv("VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT");
  } else {
    setenv("VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", window.c_str(), 1);
  }
  vestra_test::Request request("");
  std::string reply;
  Run run;
  const auto start = Clock::now();
  const bool ok = adapter.GetResourceList(request.buffer, reply);
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ORVANTA::VECTOR_DeviceCamera_V20 list;
  if (!ok || !list.ParseFromString(reply) || list.vecdevicecamera_size() != profile.cameras) {
    run.failed = true;
    return run;
  }
  for (const ORVANTA::tagDeviceCamera_V20& camera : list.vecdevicecamera()) {
    const int number = CameraNumber(camera.szchannelindex());
    const int expected = profile.unknowns && Unknown(number) ? 0 : IdOf(number);
    if (camera.ichannelid() != expected) ++run.lost;
  }
  return run;
}

double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The runs of one window setting: the median time, the ids lost in all of
// them, failed when any failed.
struct Cell {
  std::vector<double> seconds;
  long lost = 0;
  bool failed = false;

  void Add(const Run& run) {
    seconds.push_back(run.seconds);
    lost += run.lost;
    failed = failed || run.failed;
  }
  double Median() const { return MedianOf(seconds); }
};

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, seconds < 10 ? "%.3f" : "%.1f", seconds);
  return text;
}

// The web-API stand-in of a profile, and the SDK double's cameras cam-0 ..
// with an adapter logged in to that stand-in.
struct Bench {
  explicit Bench(const Profile& profile) {
    server.SetRecording(false);
    profile.setUp(server);
    std::vector<CameraRecord> records;
    for (int i = 0; i < profile.cameras; ++i) {
      records.push_back(sdkdouble::MakeCamera("cam-" + std::to_string(i), "Camera", 1, "dev", "r"));
    }
    sdkdouble::Reset();
    sdkdouble::SetCameras(std::move(records));
    adapter = vestra_test::NewAdapter();
    vestra_test::LogIn(*adapter, "127.0.0.1", server.port());
  }

  WebApiStandIn server;
  std::unique_ptr<ORVANTA::IOrvantaVestraImp> adapter;
};

// The lookup-lists table: the adaptive window alone, with its exchanges.
// Returns the rows that failed.
int ListsTable(const std::string& only, int runs) {
  const std::vector<Profile> profiles = ListsProfiles();
  if (!only.empty() && std::none_of(profiles.begin(), profiles.end(),
                                    [&only](const Profile& profile) { return only == profile.name; }))
    return 0;
  const char* const setting = std::getenv("VESTRA_WEBAPI_CODES_PER_LOOKUP");
  std::printf("\nlookup lists: adaptive window, VESTRA_WEBAPI_CODES_PER_LOOKUP %s; exchanges: requests the "
              "stand-in received per catalogue, the median (the most)\n",
              setting != nullptr ? setting : "unset");
  std::printf("%-26s %6s | %8s | %14s | %10s | %s\n", "profile", "cams", "seconds", "exchanges", "per camera",
              "ids lost");
  std::fflush(stdout);
  int failures = 0;
  for (const Profile& profile : profiles) {
    if (!only.empty() && only != profile.name) continue;
    Bench bench(profile);
    Cell cell;
    std::vector<double> exchanges;
    for (int run = 0; run < runs; ++run) {
      const int before = bench.server.RequestsReceived();
      cell.Add(Catalogue(*bench.adapter, profile, ""));
      exchanges.push_back(bench.server.RequestsReceived() - before);
    }
    if (cell.failed) ++failures;
    const double median = MedianOf(exchanges);
    char counted[32];
    std::snprintf(counted, sizeof counted, "%.0f (%.0f)", median, *std::max_element(exchanges.begin(), exchanges.end()));
    std::printf("%-26s %6d | %8s | %14s | %10.4f | %ld\n", profile.name, profile.cameras,
                cell.failed ? "failed" : Seconds(cell.Median()).c_str(), counted, median / profile.cameras,
                cell.lost);
    std::fflush(stdout);
  }
  return failures;
}

// The table of windows: the adaptive window and every fixed one. Returns the
// rows that failed.
int WindowsTable(const std::string& only, double skipOver, int runs) {
  const std::vector<Profile> profiles = Profiles();
  if (!only.empty() && std::none_of(profiles.begin(), profiles.end(),
                                    [&only](const Profile& profile) { return only == profile.name; }))
    return 0;
  std::printf("  fixed windows whose least time (N x delay / W) passes %.0f s are not run: \">=\" that time\n",
              skipOver);
  std::printf("%-26s %6s | %8s |", "profile", "cams", "adaptive");
  for (const size_t window : kFixed) std::printf(" %7s", ("w=" + std::to_string(window)).c_str());
  std::printf(" | %6s | %5s | %s\n", "best", "ratio", "ids lost (adaptive / fixed)");
  std::fflush(stdout);

  int failures = 0;
  for (const Profile& profile : profiles) {
    if (!only.empty() && only != profile.name) continue;
    Bench bench(profile);
    ORVANTA::IOrvantaVestraImp* const adapter = bench.adapter.get();
    std::optional<BusyLoops> busy;
    if (profile.busyLoops) busy.emplace(2);

    const auto leastTime = [&profile](size_t window) {
      const double served = profile.capacity > 0 ? std::min<double>(window, profile.capacity) : window;
      return profile.cameras * profile.meanDelayMs / 1000 / served;
    };
    Cell adaptive;
    std::vector<Cell> fixedCells(std::size(kFixed));
    for (int run = 0; run < runs; ++run) {
      adaptive.Add(Catalogue(*adapter, profile, ""));
      for (size_t i = 0; i < std::size(kFixed); ++i) {
        if (leastTime(kFixed[i]) <= skipOver) fixedCells[i].Add(Catalogue(*adapter, profile, std::to_string(kFixed[i])));
      }
    }
    busy.reset();
    std::string cells;
    double best = 0;
    long fixedLost = 0;
    bool anyFailed = adaptive.failed;
    for (size_t i = 0; i < std::size(kFixed); ++i) {
      const Cell& fixed = fixedCells[i];
      char cell[32];
      if (fixed.seconds.empty()) {
        std::snprintf(cell, sizeof cell, " >=%5.0f", leastTime(kFixed[i]));
      } else {
        anyFailed = anyFailed || fixed.failed;
        fixedLost += fixed.lost;
        // A window that loses ids is no answer to compare with.
        if (!fixed.failed && fixed.lost == 0 && (best == 0 || fixed.Median() < best)) best = fixed.Median();
        std::snprintf(cell, sizeof cell, " %7s", fixed.failed ? "failed" : Seconds(fixed.Median()).c_str());
      }
      cells += cell;
    }
    if (anyFailed) ++failures;
    char ratio[16] = "-";
    if (best > 0 && !adaptive.failed) std::snprintf(ratio, sizeof ratio, "%.2fx", adaptive.Median() / best);
    std::printf("%-26s %6d | %8s |%s | %6s | %5s | %ld / %ld\n", profile.name, profile.cameras,
                adaptive.failed ? "failed" : Seconds(adaptive.Median()).c_str(), cells.c_str(),
                best > 0 ? Seconds(best).c_str() : "-", ratio, adaptive.lost, fixedLost);
    std::fflush(stdout);
  }
  unsetenv("VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT");
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  std::string only;
  bool listsOnly = false;
  double skipOver = 8;
  int runs = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (arg == "--lists") {
      listsOnly = true;
    } else if (arg == "--skip-over" && i + 1 < argc) {
      skipOver = std::atof(argv[++i]);
    } else if (arg == "--runs" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      runs = std::atoi(argv[++i]);
    } else if (arg == "--list") {
      for (const Profile& profile : Profiles()) std::printf("%-26s %s\n", profile.name, profile.what);
      for (const Profile& profile : ListsProfiles()) std::printf("%-26s %s\n", profile.name, profile.what);
      return 0;
    } else {
      std::fprintf(stderr, "usage: window_oracle [--only NAME] [--lists] [--skip-over S] [--runs N] [--list]\n");
      return 2;
    }
  }
  unsetenv("VESTRA_TRACE");
  std::printf("window_oracle: plug-in %s, %u CPUs; %s, seconds of GetResourceList\n",
              vestra_test::PluginPath(), std::thread::hardware_concurrency(),
              runs == 1 ? "one run per cell" : ("the median of " + std::to_string(runs) + " runs per cell").c_str());
  int failures = 0;
  if (!listsOnly) failures += WindowsTable(only, skipOver, runs);
  failures += ListsTable(only, runs);
  sdkdouble::Reset();
  return failures == 0 ? 0 : 1;
}
