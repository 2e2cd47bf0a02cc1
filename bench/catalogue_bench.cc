// catalogue_bench: the cost of GetResourceList through the loaded plug-in,
// next to the cost of the same web-API lookups made by a minimal libcurl
// client (the raw floors), against the same in-process loopback stand-in.
//
// For each camera count and reply delay it measures, in one run:
//   catalogue  GetResourceList through the plug-in (dlopen, the SDK double
//              serving the cameras, a region tree and control units; one
//              signed lookup per camera at the stand-in)
//   floor-seq  the same lookups with one libcurl easy handle, one after the
//              other on one kept-alive connection
//   floor-8    the same lookups with libcurl multi, 8 in flight on up to 8
//              kept-alive connections
// and prints microseconds per camera, the ratios of the catalogue to each
// floor and to N x delay, CPU time and context switches per camera (and the
// catalogue's CPU over the 8-in-flight floor's), the peak memory growth of one
// catalogue call per camera, and the host's threads (all but the stand-in's)
// before, at most during and after a catalogue call. Against a stand-in of
// limited capacity (W lookups served at once; over that, a 503 at once or a
// wait for a slot) it then prints the catalogue's time against N x delay / W,
// the least a server of that capacity needs, and the ids lost (answered 0).
// A region sweep then times the catalogue over region trees of several sizes.
// Every measured call is checked (one valid lookup per camera at the
// stand-in; the catalogue's ids and paths; against limited capacity, ids 0
// are counted rather than failed, and lookups may be made more than once); a
// failed check is reported and makes the exit status 1.
//
// The trace's cost: the plug-in reads VESTRA_TRACE once per process, so the
// catalogue of the table's first camera count, without delay, is timed in
// fresh processes of this program, with the trace off and on in turn.
// Linux only (peak RSS from /proc, the processes from /proc/self/exe).
//
//   catalogue_bench [--quick] [--cameras N,...] [--delay-ms D,...]
//                   [--regions R,...] [--sweep-cameras N] [--tree-regions R]
//                   [--repeats K] [--no-table] [--no-capacity] [--no-sweep] [--no-trace]
#include <curl/curl.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "MonitorData.pb.h"
#include "tests/sdk_double/SdkDouble.h"
#include "tests/support/Plugin.h"
#include "tests/support/ProcessCounts.h"
#include "tests/webapi_standin/WebApiStandIn.h"

namespace {

using Clock = std::chrono::steady_clock;

// The plug-in reads these from the environment; the bench sets them so that
// the plug-in, the stand-in and the curl client all sign with the same secret.
const char kAppKey[] = "5d1a9e04";
const char kSecret[] = "c47f02b9e81d4a6f93b05e2d7c18a4f6";
const char kLookupPath[] = "/webapi/service/vss/getPlatCameraResListBySysCodes";
const char kContentType[] = "Content-Type: application/json; charset=utf-8";

constexpr int kInFlight = 8;
constexpr int kControlUnits = 4;
// A measurement whose first run takes longer than this is not repeated.
constexpr double kRepeatLimitSeconds = 10.0;

// ---------------------------------------------------------------- options

struct Options {
  std::vector<int> cameras{2000, 10000};
  std::vector<double> delaysMs{0, 2};
  std::vector<int> sweepRegions{1, 100, 1000, 10000};
  int sweepCameras = 2000;
  int treeRegions = 100;
  int repeats = 3;
  bool table = true;
  bool capacity = true;
  bool sweep = true;
  bool trace = true;
  // Set in a process this program starts to time the trace: the camera count.
  int traceChild = 0;
};

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: catalogue_bench [options]\n"
               "  --quick            2000 cameras, delays 0 and 2 ms, sweep over 1 and 1000\n"
               "                     regions, one run per measurement\n"
               "  --cameras N,...    camera counts of the table (default 2000,10000)\n"
               "  --delay-ms D,...   reply delays of the table in ms (default 0,2)\n"
               "  --regions R,...    region counts of the sweep (default 1,100,1000,10000)\n"
               "  --sweep-cameras N  cameras in the sweep (default 2000)\n"
               "  --tree-regions R   regions in the table's tree (default 100)\n"
               "  --repeats K        runs per measurement, median taken (default 3; 1 when\n"
               "                     the first run takes over 10 s)\n"
               "  --no-table         without the table\n"
               "  --no-capacity      without the stand-in of limited capacity\n"
               "  --no-sweep         without the region sweep\n"
               "  --no-trace         without the trace's cost (off and on, in fresh processes)\n");
}

template <typename T>
std::optional<std::vector<T>> ParseList(const std::string& text, T (*parse)(const std::string&)) {
  std::vector<T> values;
  std::stringstream stream(text);
  std::string item;
  try {
    while (std::getline(stream, item, ',')) {
      if (item.empty()) continue;
      values.push_back(parse(item));
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (values.empty()) return std::nullopt;
  return values;
}

int ParseCount(const std::string& text) {
  size_t used = 0;
  const int value = std::stoi(text, &used);
  if (used != text.size() || value < 1) throw std::invalid_argument(text);
  return value;
}

double ParseMs(const std::string& text) {
  size_t used = 0;
  const double value = std::stod(text, &used);
  if (used != text.size() || value < 0 || value > 10000) throw std::invalid_argument(text);
  return value;
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (flag == "--help" || flag == "-h") {
      Usage(stdout);
      std::exit(0);
    } else if (flag == "--quick") {
      options->cameras = {2000};
      options->delaysMs = {0, 2};
      options->sweepRegions = {1, 1000};
      options->repeats = 1;
    } else if (flag == "--no-table") {
      options->table = false;
    } else if (flag == "--no-capacity") {
      options->capacity = false;
    } else if (flag == "--no-sweep") {
      options->sweep = false;
    } else if (flag == "--no-trace") {
      options->trace = false;
    } else if (flag == "--trace-child") {
      const auto text = value();
      const auto list = text ? ParseList<int>(*text, ParseCount) : std::nullopt;
      if (!list || list->size() != 1) return false;
      options->traceChild = list->front();
    } else if (flag == "--cameras" || flag == "--regions") {
      const auto text = value();
      const auto list = text ? ParseList<int>(*text, ParseCount) : std::nullopt;
      if (!list) return false;
      (flag == "--cameras" ? options->cameras : options->sweepRegions) = *list;
    } else if (flag == "--delay-ms") {
      const auto text = value();
      const auto list = text ? ParseList<double>(*text, ParseMs) : std::nullopt;
      if (!list) return false;
      options->delaysMs = *list;
    } else if (flag == "--sweep-cameras" || flag == "--tree-regions" || flag == "--repeats") {
      const auto text = value();
      const auto list = text ? ParseList<int>(*text, ParseCount) : std::nullopt;
      if (!list || list->size() != 1) return false;
      (flag == "--sweep-cameras" ? options->sweepCameras
       : flag == "--tree-regions" ? options->treeRegions
                                  : options->repeats) = list->front();
    } else {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------- the site

uint64_t Mix(uint64_t x) {  // splitmix64
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::string Hex(uint64_t seed, size_t length) {
  std::string text;
  char digits[17];
  while (text.size() < length) {
    std::snprintf(digits, sizeof digits, "%016" PRIx64, Mix(seed));
    text += digits;
    seed = Mix(seed + 1);
  }
  return text.substr(0, length);
}

// The camera id the stand-in answers for an index code (never 0).
int IdFor(const std::string& code) {
  uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : code) hash = (hash ^ c) * 16777619u;
  return static_cast<int>(hash % 2000000000u) + 1;
}

const char* const kPlaces[] = {"Main Entrance", "Loading Bay", "Car Park Level 2", "Stairwell B",
                               "Lift Lobby", "Server Room Door", "Reception Desk", "Fire Exit North",
                               "Cafeteria", "Perimeter Fence West", "Platform 3", "Ticket Hall"};

struct Site {
  std::vector<ControlUnitRecord> units;
  std::vector<RegionRecord> regions;
  std::vector<CameraRecord> cameras;
  std::vector<std::string> codes;  // camera index codes, in list order
  std::vector<std::string> paths;  // the path each camera should get
  int levels = 0;
};

// A site of `cameras` cameras in a region tree of `regionCount` regions, three
// levels deep where there are enough regions (about 1% at the top, 10% in the
// middle, the rest at the bottom), the cameras spread round-robin over the
// deepest level; the top regions hang off three control units under one root.
Site MakeSite(int cameras, int regionCount) {
  Site site;
  std::vector<std::string> unitCodes, unitNames;
  const char* const unitLabels[kControlUnits] = {"Harbourside Transit Authority",
                                                 "North Operations Centre",
                                                 "South Operations Centre", "Depot Security"};
  for (int u = 0; u < kControlUnits; ++u) {
    unitCodes.push_back("cu" + Hex(0x4000000 + static_cast<uint64_t>(u), 20));
    unitNames.push_back(unitLabels[u]);
    site.units.push_back(sdkdouble::MakeControlUnit(unitCodes[u], unitNames[u],
                                                    u == 0 ? "" : unitCodes[0], u == 0 ? 0 : 1));
  }

  const int top = std::max(1, regionCount / 100);
  const int middle = std::min(std::max(1, regionCount / 10), regionCount - top);
  const int bottom = regionCount - top - middle;
  site.levels = 1 + (middle > 0) + (bottom > 0);
  struct Node {
    std::string code, path;
    int unit;
  };
  std::vector<Node> nodes;
  auto add = [&](int level, int index, const Node* parent) {
    Node node;
    node.code = "rg" + Hex(0x5000000 + static_cast<uint64_t>(nodes.size()), 26);
    std::string name;
    if (level == 1) name = "Site " + std::to_string(index + 1);
    if (level == 2) name = "Building " + std::to_string(index + 1);
    if (level == 3) name = "Floor " + std::to_string(index % 12 + 1) + " Zone " + std::to_string(index + 1);
    node.unit = parent ? parent->unit : 1 + index % (kControlUnits - 1);
    node.path = parent ? parent->path + "//" + name
                       : unitNames[0] + "//" + unitNames[node.unit] + "//" + name;
    site.regions.push_back(sdkdouble::MakeRegion(node.code, name, parent ? parent->code : "",
                                                 unitCodes[node.unit], level));
    nodes.push_back(node);
  };
  for (int i = 0; i < top; ++i) add(1, i, nullptr);
  for (int i = 0; i < middle; ++i) add(2, i, &nodes[i % top]);
  for (int i = 0; i < bottom; ++i) add(3, i, &nodes[top + i % middle]);

  const int firstLeaf = bottom > 0 ? top + middle : middle > 0 ? top : 0;
  const int leaves = regionCount - firstLeaf;
  for (int i = 0; i < cameras; ++i) {
    const Node& region = nodes[firstLeaf + i % leaves];
    const std::string code = Hex(0xc000000 + static_cast<uint64_t>(i), 32);
    const std::string name = std::string(kPlaces[i % 12]) + " Cam " + std::to_string(i + 1);
    site.cameras.push_back(sdkdouble::MakeCamera(code, name, 1, Hex(0xd000000 + i / 4, 32), region.code));
    site.codes.push_back(code);
    site.paths.push_back(region.path);
  }
  return site;
}

// ---------------------------------------------------------------- the stand-in

struct ServedCounts {
  std::atomic<long> served{0};
  std::atomic<long> refused{0};
  std::atomic<int> threadsPeak{0};  // the host's threads, sampled every 128th lookup
};

// Threads of the process that are not the stand-in's, as a host would count
// the plug-in's.
int HostThreads() { return vestra_test::ThreadsExcept(webapi_standin::kStandInThreadName); }

void AnswerLookups(webapi_standin::WebApiStandIn& standIn, ServedCounts& counts) {
  standIn.SetResponder([&counts](const webapi_standin::Received& request) {
    if (counts.served.fetch_add(1) % 128 == 0) {
      const int now = HostThreads();
      int peak = counts.threadsPeak.load();
      while (now > peak && !counts.threadsPeak.compare_exchange_weak(peak, now)) {
      }
    }
    if (!request.tokenValid || request.path != kLookupPath) {
      counts.refused.fetch_add(1);
      return webapi_standin::Reply{403, R"({"code":"0x02401003","msg":"token check failed"})"};
    }
    const std::string code = webapi_standin::SysCodes(request.body);
    return webapi_standin::Reply{
        200, R"({"code":"0","msg":"success","data":{"total":1,"pageNo":1,"pageSize":100,"list":[{"cameraId":)" +
                 std::to_string(IdFor(code)) + R"(,"sysCode":")" + code + R"("}]}})"};
  });
}

// ---------------------------------------------------------------- measurement

struct Sample {
  double seconds = 0;     // wall clock
  double cpuSeconds = 0;  // user + system time of the whole process
  double threadCpuSeconds = 0;  // user + system time of the calling thread
  int connections = 0;    // connections the stand-in accepted
  long switches = 0;      // context switches of the whole process
  long lost = 0;          // cameras answered 0 (where refusals are allowed)
  long refused = 0;       // lookups the stand-in answered 503 for want of capacity
};

// User + system seconds and context switches of all the process's threads.
struct ProcessUsage {
  double cpuSeconds;
  long switches;
};

// Of the whole process, or of the calling thread alone.
ProcessUsage ReadUsage(int who = RUSAGE_SELF) {
  rusage usage{};
  getrusage(who, &usage);
  return ProcessUsage{
      static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
      usage.ru_nvcsw + usage.ru_nivcsw};
}

// Wall clock, process usage, the calling thread's CPU and accepted
// connections from construction to Stop(), called on the same thread.
class Stopwatch {
 public:
  explicit Stopwatch(const webapi_standin::WebApiStandIn& standIn)
      : m_standIn(standIn),
        m_connections(standIn.AcceptedConnections()),
        m_usage(ReadUsage()),
        m_threadUsage(ReadUsage(RUSAGE_THREAD)),
        m_start(Clock::now()) {}

  Sample Stop() const {
    Sample sample;
    sample.seconds = std::chrono::duration<double>(Clock::now() - m_start).count();
    const ProcessUsage usage = ReadUsage();
    sample.cpuSeconds = usage.cpuSeconds - m_usage.cpuSeconds;
    sample.threadCpuSeconds = ReadUsage(RUSAGE_THREAD).cpuSeconds - m_threadUsage.cpuSeconds;
    sample.switches = usage.switches - m_usage.switches;
    sample.connections = m_standIn.AcceptedConnections() - m_connections;
    return sample;
  }

 private:
  const webapi_standin::WebApiStandIn& m_standIn;
  const int m_connections;
  const ProcessUsage m_usage;
  const ProcessUsage m_threadUsage;  // of the thread that made the stopwatch and stops it
  const Clock::time_point m_start;
};

// Median of the samples (the lower one of the middle two when even).
Sample Median(std::vector<Sample> samples) {
  std::sort(samples.begin(), samples.end(),
            [](const Sample& a, const Sample& b) { return a.seconds < b.seconds; });
  return samples[(samples.size() - 1) / 2];
}

// Runs `once` up to `repeats` times (once only when the first run is long) and
// answers the median; nullopt as soon as a run fails.
std::optional<Sample> Measure(int repeats, const std::function<std::optional<Sample>()>& once) {
  std::vector<Sample> samples;
  for (int i = 0; i < repeats; ++i) {
    const std::optional<Sample> sample = once();
    if (!sample) return std::nullopt;
    samples.push_back(*sample);
    if (sample->seconds > kRepeatLimitSeconds) break;
  }
  return Median(samples);
}

int g_failures = 0;

void Fail(const std::string& what) {
  ++g_failures;
  std::fprintf(stderr, "catalogue_bench: CHECK FAILED: %s\n", what.c_str());
}

class Catalogue {
 public:
  Catalogue(webapi_standin::WebApiStandIn& standIn, ServedCounts& counts)
      : m_standIn(standIn), m_counts(counts), m_adapter(vestra_test::NewAdapter()) {
    vestra_test::LogIn(*m_adapter, "127.0.0.1", standIn.port());
  }

  // Serves site through the SDK double.
  void Load(const Site& site) {
    sdkdouble::Reset();
    sdkdouble::SetControlUnits(site.units);
    sdkdouble::SetRegions(site.regions);
    sdkdouble::SetCameras(site.cameras);
    m_site = &site;
  }

  // The host's threads around the last call of Once: before, at most during
  // (sampled), after.
  struct Threads {
    int before = 0, peak = 0, after = 0;
  };
  Threads LastThreads() const { return m_threads; }

  // One timed GetResourceList; the reply is checked after the clock stops.
  std::optional<Sample> Once() { return Run(false); }

  // As Once, against a stand-in that refuses some lookups: a camera with id 0
  // counts as lost instead of failing the check, and the stand-in may have
  // served more lookups than there are cameras. Every other id must be the
  // camera's own.
  std::optional<Sample> OnceRefusable() { return Run(true); }

  // Peak RSS growth of one GetResourceList, in bytes: the peak is reset just
  // before the call and read just after it.
  std::optional<long> PeakGrowth() {
    vestra_test::Request request("");
    std::optional<long> growth;
    {
      std::string reply;
      malloc_trim(0);
      if (!vestra_test::ResetPeakMemory()) return std::nullopt;
      const size_t before = vestra_test::MemoryBytes();
      const bool ok = m_adapter->GetResourceList(request.buffer, reply);
      const size_t peak = vestra_test::PeakMemoryBytes();
      if (!ok) Fail("GetResourceList returned false");
      if (ok && before > 0 && peak > 0) growth = static_cast<long>(peak) - static_cast<long>(before);
    }
    malloc_trim(0);
    return growth;
  }

 private:
  std::optional<Sample> Run(bool refusable) {
    std::string reply;
    const long servedBefore = m_counts.served.load();
    vestra_test::Request request("");
    m_threads.before = HostThreads();
    m_counts.threadsPeak.store(m_threads.before);
    const Stopwatch stopwatch(m_standIn);
    const bool ok = m_adapter->GetResourceList(request.buffer, reply);
    Sample sample = stopwatch.Stop();
    m_threads.after = HostThreads();
    m_threads.peak = std::max(m_counts.threadsPeak.load(), m_threads.after);
    if (!ok) {
      Fail("GetResourceList returned false");
      return std::nullopt;
    }
    if (!Check(reply, m_counts.served.load() - servedBefore, refusable, &sample.lost)) return std::nullopt;
    return sample;
  }

  // *lost: the cameras with id 0, which only a refusable run allows.
  bool Check(const std::string& reply, long served, bool refusable, long* lost) {
    const Site& site = *m_site;
    const long expected = static_cast<long>(site.codes.size());
    *lost = 0;
    if (!refusable && served != expected) {
      Fail("the stand-in served " + std::to_string(served) + " lookups for " +
           std::to_string(expected) + " cameras");
      return false;
    }
    if (m_counts.refused.load() != 0) {
      Fail("the stand-in refused " + std::to_string(m_counts.refused.load()) + " lookups");
      return false;
    }
    ORVANTA::VECTOR_DeviceCamera_V20 cameras;
    if (!cameras.ParseFromString(reply) || cameras.vecdevicecamera_size() != expected) {
      Fail("the reply does not list " + std::to_string(expected) + " cameras");
      return false;
    }
    if (m_positions.size() != site.codes.size() || m_positionsOf != &site) {
      m_positions.clear();
      for (size_t i = 0; i < site.codes.size(); ++i) m_positions[site.codes[i]] = i;
      m_positionsOf = &site;
    }
    for (const ORVANTA::tagDeviceCamera_V20& camera : cameras.vecdevicecamera()) {
      const auto position = m_positions.find(camera.szchannelindex());
      if (position == m_positions.end()) {
        Fail("the reply lists an unknown camera " + camera.szchannelindex());
        return false;
      }
      if (refusable && camera.ichannelid() == 0) {
        ++*lost;
      } else if (camera.ichannelid() != IdFor(camera.szchannelindex())) {
        Fail("camera " + camera.szchannelindex() + " has id " + std::to_string(camera.ichannelid()));
        return false;
      }
      if (camera.szpath() != site.paths[position->second]) {
        Fail("camera " + camera.szchannelindex() + " has path \"" + camera.szpath() +
             "\", expected \"" + site.paths[position->second] + "\"");
        return false;
      }
    }
    if (served < expected - *lost) {
      Fail("the stand-in served " + std::to_string(served) + " lookups for " +
           std::to_string(expected - *lost) + " cameras with ids");
      return false;
    }
    return true;
  }

  webapi_standin::WebApiStandIn& m_standIn;
  ServedCounts& m_counts;
  std::unique_ptr<ORVANTA::IOrvantaVestraImp> m_adapter;
  const Site* m_site = nullptr;
  Threads m_threads;
  std::unordered_map<std::string, size_t> m_positions;
  const Site* m_positionsOf = nullptr;
};

// The lookups as a minimal client makes them: the same URL, headers and body
// shape as the plug-in, each signed with OpenSSL's MD5.
class CurlFloor {
 public:
  CurlFloor(webapi_standin::WebApiStandIn& standIn, ServedCounts& counts)
      : m_standIn(standIn), m_counts(counts) {
    m_headers = curl_slist_append(nullptr, kContentType);
    m_headers = curl_slist_append(m_headers, "Expect:");
    m_base = "http://127.0.0.1:" + std::to_string(standIn.port()) + kLookupPath + "?token=";
  }
  ~CurlFloor() { curl_slist_free_all(m_headers); }
  CurlFloor(const CurlFloor&) = delete;
  CurlFloor& operator=(const CurlFloor&) = delete;

  // One easy handle, the lookups one after the other.
  std::optional<Sample> Sequential(const std::vector<std::string>& codes) {
    Transfer transfer;
    Prepare(&transfer);
    const long servedBefore = m_counts.served.load();
    long failed = 0;
    const Stopwatch stopwatch(m_standIn);
    for (const std::string& code : codes) {
      Sign(&transfer, code);
      const CURLcode result = curl_easy_perform(transfer.easy);
      if (!Succeeded(transfer, result)) ++failed;
    }
    const Sample sample = stopwatch.Stop();
    curl_easy_cleanup(transfer.easy);
    if (!Check(failed, m_counts.served.load() - servedBefore, codes.size())) return std::nullopt;
    return sample;
  }

  // libcurl multi, kInFlight transfers at a time; a finished handle is signed
  // for the next lookup and added again, keeping its connection in the pool.
  std::optional<Sample> InFlight(const std::vector<std::string>& codes) {
    CURLM* multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(kInFlight));
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(kInFlight));
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, static_cast<long>(kInFlight));
    std::vector<Transfer> transfers(kInFlight);
    for (Transfer& transfer : transfers) Prepare(&transfer);

    const long servedBefore = m_counts.served.load();
    long failed = 0;
    size_t next = 0, done = 0;
    const Stopwatch stopwatch(m_standIn);
    for (Transfer& transfer : transfers) {
      if (next == codes.size()) break;
      Sign(&transfer, codes[next++]);
      curl_multi_add_handle(multi, transfer.easy);
    }
    while (done < codes.size()) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      bool added = false;
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
        if (!Succeeded(*transfer, result)) ++failed;
        ++done;
        curl_multi_remove_handle(multi, easy);
        if (next < codes.size()) {
          Sign(transfer, codes[next++]);
          curl_multi_add_handle(multi, easy);
          added = true;
        }
      }
      if (!added && done < codes.size()) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    const Sample sample = stopwatch.Stop();
    for (Transfer& transfer : transfers) {
      curl_multi_remove_handle(multi, transfer.easy);
      curl_easy_cleanup(transfer.easy);
    }
    curl_multi_cleanup(multi);
    if (done < codes.size()) failed += static_cast<long>(codes.size() - done);
    if (!Check(failed, m_counts.served.load() - servedBefore, codes.size())) return std::nullopt;
    return sample;
  }

 private:
  struct Transfer {
    CURL* easy = nullptr;
    std::string url;
    std::string body;
    std::string reply;
  };

  static size_t Collect(char* data, size_t size, size_t count, void* transfer) {
    static_cast<Transfer*>(transfer)->reply.append(data, size * count);
    return size * count;
  }

  void Prepare(Transfer* transfer) {
    CURL* easy = curl_easy_init();
    transfer->easy = easy;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_headers);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlFloor::Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
  }

  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  static std::string Md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex(2 * length, '0');
    for (unsigned int i = 0; i < length; ++i) {
      hex[2 * i] = kDigits[digest[i] >> 4];
      hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return hex;
  }

  // Builds and signs the lookup of code into transfer.
  void Sign(Transfer* transfer, const std::string& code) {
    transfer->body = std::string("{\"appkey\":\"") + kAppKey + "\",\"pageNo\":1,\"pageSize\":100,"
                     "\"sysCodes\":\"" + code + "\",\"time\":" + std::to_string(NowMs()) + "}";
    transfer->url = m_base + Md5Hex(kLookupPath + transfer->body + kSecret);
    transfer->reply.clear();
    curl_easy_setopt(transfer->easy, CURLOPT_URL, transfer->url.c_str());
    curl_easy_setopt(transfer->easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(transfer->body.size()));
    curl_easy_setopt(transfer->easy, CURLOPT_POSTFIELDS, transfer->body.c_str());
  }

  static bool Succeeded(const Transfer& transfer, CURLcode result) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    return result == CURLE_OK && status == 200 && transfer.reply.find("\"cameraId\"") != std::string::npos;
  }

  bool Check(long failed, long served, size_t expected) {
    if (failed != 0) {
      Fail(std::to_string(failed) + " curl lookups failed");
      return false;
    }
    if (served != static_cast<long>(expected)) {
      Fail("the stand-in served " + std::to_string(served) + " curl lookups for " +
           std::to_string(expected));
      return false;
    }
    return true;
  }

  webapi_standin::WebApiStandIn& m_standIn;
  ServedCounts& m_counts;
  curl_slist* m_headers = nullptr;
  std::string m_base;
};

// ---------------------------------------------------------------- output

std::string Fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Ratio(double value) { return Fixed(value, value < 10 ? 2 : 1) + "x"; }

std::string DelayText(double ms) { return (ms == static_cast<int>(ms) ? Fixed(ms, 0) : Fixed(ms, 2)) + " ms"; }

std::string PerCamera(const std::optional<Sample>& sample, int cameras) {
  return sample ? Fixed(sample->seconds * 1e6 / cameras, 1) : "failed";
}

std::string CpuPerCamera(const std::optional<Sample>& sample, int cameras) {
  return sample ? Fixed(sample->cpuSeconds * 1e6 / cameras, 1) : "-";
}

std::string SwitchesPerCamera(const std::optional<Sample>& sample, int cameras) {
  return sample ? Fixed(static_cast<double>(sample->switches) / cameras, 1) : "-";
}

std::string Bytes(const std::optional<long>& growth, int cameras) {
  return growth ? Fixed(static_cast<double>(*growth) / cameras, 0) : "n/a";
}

void Progress(const std::string& text) {
  std::fprintf(stderr, "catalogue_bench: %s\n", text.c_str());
}

// ---------------------------------------------------------------- the trace's cost

// What a --trace-child process measured, per camera, and the cameras it
// catalogued in all (the warm-up's included).
struct TraceRun {
  double wallUs = 0;
  double cpuUs = 0;
  double threadCpuUs = 0;  // of the thread that calls GetResourceList
  long catalogued = 0;
};

// Runs this program as a --trace-child for cameras cameras, with VESTRA_TRACE
// set to tracePath (unset when empty); its result, or nullopt.
std::optional<TraceRun> RunTraceChild(const Options& options, int cameras, const std::string& tracePath) {
  std::vector<std::string> args = {"/proc/self/exe", "--trace-child", std::to_string(cameras), "--repeats",
                                   std::to_string(options.repeats), "--tree-regions",
                                   std::to_string(options.treeRegions)};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "VESTRA_TRACE", 12) != 0) environment.push_back(*entry);
  }
  if (!tracePath.empty()) environment.push_back("VESTRA_TRACE=" + tracePath);
  std::vector<char*> argv, envp;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[256];
  ssize_t got;
  while (spawned == 0 && (got = read(out[0], buffer, sizeof buffer)) != 0) {
    if (got > 0) text.append(buffer, static_cast<size_t>(got));
    else if (errno != EINTR) break;
  }
  close(out[0]);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail("a timing process for the trace " + std::string(tracePath.empty() ? "off" : "on") + " failed");
    return std::nullopt;
  }
  TraceRun run;
  if (std::sscanf(text.c_str(), "%lf %lf %lf %ld", &run.wallUs, &run.cpuUs, &run.threadCpuUs,
                  &run.catalogued) != 4) {
    Fail("a timing process for the trace printed \"" + text + "\"");
    return std::nullopt;
  }
  return run;
}

double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[(values.size() - 1) / 2];
}

// The catalogue of cameras cameras with the trace off and on, each in a fresh
// process of `repeats` runs, alternately for 2 x repeats + 1 rounds (the
// machine's other load varies over seconds); prints the medians.
void TraceCost(const Options& options, int cameras) {
  char pattern[] = "/tmp/catalogue_bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    Fail("no directory for the trace");
    return;
  }
  const std::string dir = pattern;
  const std::string tracePath = dir + "/trace.jsonl";
  const int rounds = 2 * options.repeats + 1;
  std::vector<double> offWall, offCpu, offThread, onWall, onCpu, onThread;
  double bytesPerCamera = 0;
  for (int round = 1; round <= rounds; ++round) {
    Progress("trace off and on, round " + std::to_string(round) + " of " + std::to_string(rounds));
    const std::optional<TraceRun> off = RunTraceChild(options, cameras, "");
    std::filesystem::remove(tracePath);
    const std::optional<TraceRun> on = RunTraceChild(options, cameras, tracePath);
    if (!off || !on) break;
    offWall.push_back(off->wallUs);
    offCpu.push_back(off->cpuUs);
    offThread.push_back(off->threadCpuUs);
    onWall.push_back(on->wallUs);
    onCpu.push_back(on->cpuUs);
    onThread.push_back(on->threadCpuUs);
    std::error_code error;
    const auto bytes = std::filesystem::file_size(tracePath, error);
    if (error || bytes == 0) Fail("the trace was not written");
    else bytesPerCamera = static_cast<double>(bytes) / static_cast<double>(on->catalogued);
  }
  std::filesystem::remove_all(dir);
  if (offWall.empty()) return;
  std::printf("trace (VESTRA_TRACE): %d cameras, no delay, off and on in turn in fresh processes,\n"
              "  %zu round%s, each process's median of %d run%s per camera; the median round and,\n"
              "  less disturbed by the machine's other load, the best\n",
              cameras, offWall.size(), offWall.size() == 1 ? "" : "s", options.repeats,
              options.repeats == 1 ? "" : "s");
  std::printf("  (cpu: the whole process, stand-in included; thread: the thread calling GetResourceList)\n");
  std::printf("          | %20s %9s %9s | %18s %9s %9s\n", "median us: wall", "cpu", "thread", "best us: wall",
              "cpu", "thread");
  const auto best = [](const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); };
  const double off[6] = {MedianOf(offWall), MedianOf(offCpu), MedianOf(offThread),
                         best(offWall),     best(offCpu),     best(offThread)};
  const double on[6] = {MedianOf(onWall), MedianOf(onCpu), MedianOf(onThread),
                        best(onWall),     best(onCpu),     best(onThread)};
  std::printf("  off     | %20s %9s %9s | %18s %9s %9s\n", Fixed(off[0], 1).c_str(), Fixed(off[1], 1).c_str(),
              Fixed(off[2], 1).c_str(), Fixed(off[3], 1).c_str(), Fixed(off[4], 1).c_str(), Fixed(off[5], 1).c_str());
  std::printf("  on      | %20s %9s %9s | %18s %9s %9s\n", Fixed(on[0], 1).c_str(), Fixed(on[1], 1).c_str(),
              Fixed(on[2], 1).c_str(), Fixed(on[3], 1).c_str(), Fixed(on[4], 1).c_str(), Fixed(on[5], 1).c_str());
  std::printf("  on/off  | %20s %9s %9s | %18s %9s %9s   (target: wall at most 1.15x)\n",
              Ratio(on[0] / off[0]).c_str(), Ratio(on[1] / off[1]).c_str(), Ratio(on[2] / off[2]).c_str(),
              Ratio(on[3] / off[3]).c_str(), Ratio(on[4] / off[4]).c_str(), Ratio(on[5] / off[5]).c_str());
  std::printf("  the trace file took %s bytes per camera\n\n", Fixed(bytesPerCamera, 0).c_str());
  std::fflush(stdout);
}

// The stand-in of limited capacity, W lookups served at once, each taking the
// reply delay: the least time a catalogue of N cameras can take there is
// N x delay / W.
struct CapacityCase {
  int capacity;
  webapi_standin::Capacity::Overflow overflow;
  int cameras;
  double delayMs;
  double target;  // the most the catalogue should take, in N x delay / W
};

const CapacityCase kCapacityCases[] = {
    {4, webapi_standin::Capacity::Overflow::kRefuse, 2000, 2, 1.5},
    {32, webapi_standin::Capacity::Overflow::kQueue, 4000, 2, 1.3},
};

void CapacityTable(const Options& options, webapi_standin::WebApiStandIn& standIn, Catalogue& catalogue) {
  std::printf("limited capacity: the stand-in serves W lookups at once, each after the reply delay;\n"
              "  over W a lookup is answered 503 at once, or waits for a slot (its delay starts then)\n");
  std::printf("                              |        catalogue, s         | ids  |  503s | peak at | conn-\n");
  std::printf("   W  over W  cameras  delay  |   wall  N*D/W  ratio target | lost |       |    once | ections\n");
  std::printf("------------------------------+-----------------------------+------+-------+---------+--------\n");
  std::fflush(stdout);
  for (const CapacityCase& c : kCapacityCases) {
    const bool refuse = c.overflow == webapi_standin::Capacity::Overflow::kRefuse;
    const Site site = MakeSite(c.cameras, options.treeRegions);
    catalogue.Load(site);
    standIn.SetReplyDelay(std::chrono::microseconds(static_cast<int64_t>(c.delayMs * 1000)));
    standIn.SetCapacity(webapi_standin::Capacity{c.capacity, c.overflow});
    Progress("capacity " + std::to_string(c.capacity) + ", " + std::to_string(c.cameras) + " cameras");
    const std::optional<Sample> sample = Measure(options.repeats, [&] {
      const int refusedBefore = standIn.RefusedForCapacity();
      std::optional<Sample> once = catalogue.OnceRefusable();
      if (once) once->refused = standIn.RefusedForCapacity() - refusedBefore;
      return once;
    });
    const double least = c.cameras * c.delayMs / 1000 / c.capacity;
    std::printf("%4d  %6s  %7d  %5s  | %6s %6s %6s %6s | %4s | %5s | %7d | %6s\n", c.capacity,
                refuse ? "503" : "queue", c.cameras, DelayText(c.delayMs).c_str(),
                sample ? Fixed(sample->seconds, 2).c_str() : "-", Fixed(least, 2).c_str(),
                sample ? Ratio(sample->seconds / least).c_str() : "-", Ratio(c.target).c_str(),
                sample ? std::to_string(sample->lost).c_str() : "-",
                sample ? std::to_string(sample->refused).c_str() : "-", standIn.PeakInService(),
                sample ? std::to_string(sample->connections).c_str() : "-");
    std::fflush(stdout);
  }
  std::printf("(targets: no id lost, and at most the target ratio)\n\n");
  standIn.SetCapacity(webapi_standin::Capacity{});
  standIn.SetReplyDelay(std::chrono::microseconds(0));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    Usage(stderr);
    return 2;
  }
  setenv("VESTRA_WEBAPI_APPKEY", kAppKey, 1);
  setenv("VESTRA_WEBAPI_SECRET", kSecret, 1);
  // The table is timed without the trace; the trace's section sets it per
  // process.
  if (options.traceChild == 0) unsetenv("VESTRA_TRACE");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  {
    webapi_standin::WebApiStandIn standIn(kSecret);
    standIn.SetRecording(false);
    ServedCounts counts;
    AnswerLookups(standIn, counts);
    Catalogue catalogue(standIn, counts);
    CurlFloor curl(standIn, counts);

    if (options.traceChild > 0) {
      const Site warm = MakeSite(200, 10);
      catalogue.Load(warm);
      catalogue.Once();
      const Site site = MakeSite(options.traceChild, options.treeRegions);
      catalogue.Load(site);
      long catalogued = 200;
      const auto sample = Measure(options.repeats, [&] {
        catalogued += options.traceChild;
        return catalogue.Once();
      });
      if (sample) {
        std::printf("%.3f %.3f %.3f %ld\n", sample->seconds * 1e6 / options.traceChild,
                    sample->cpuSeconds * 1e6 / options.traceChild,
                    sample->threadCpuSeconds * 1e6 / options.traceChild, catalogued);
      }
      sdkdouble::Reset();
      return sample && g_failures == 0 ? 0 : 1;
    }

    std::printf("catalogue_bench: plug-in %s\n", vestra_test::PluginPath());
    std::printf("  web API: in-process stand-in on 127.0.0.1:%d (thread per connection, not recording)\n",
                standIn.port());
    std::printf("  %u CPUs, %s; times are wall clock, median of %d run%s (1 when a run takes over %.0f s)\n",
                std::thread::hardware_concurrency(), curl_version(), options.repeats,
                options.repeats == 1 ? "" : "s", kRepeatLimitSeconds);
    std::printf("  cpu, context switches: of the whole process (all threads, stand-in included)\n");
    std::printf("  peak B/cam = RSS growth of one GetResourceList per camera: VmHWM after the call (reset\n"
                "          just before it) minus VmRSS before it, in an untimed pass after the timed runs\n\n");
    std::fflush(stdout);

    // Loads the plug-in, starts its HTTP machinery and warms the allocator.
    {
      const Site warm = MakeSite(200, 10);
      catalogue.Load(warm);
      catalogue.Once();
      curl.Sequential(warm.codes);
    }

    if (options.table) {
      struct Row {
        int cameras;
        double delayMs;
        std::optional<Sample> cat, eight, seq;
        std::optional<long> growth;
        Catalogue::Threads threads;
      };
      std::vector<Row> rows;
      std::printf("               |     wall us per camera        |      catalogue / ...\n");
      std::printf("cameras  delay | catalogue  floor-8  floor-seq |  floor-8  floor-seq  N*delay\n");
      std::printf("---------------+-------------------------------+----------------------------\n");
      std::fflush(stdout);
      for (int cameras : options.cameras) {
        const Site site = MakeSite(cameras, options.treeRegions);
        catalogue.Load(site);
        for (double delayMs : options.delaysMs) {
          standIn.SetReplyDelay(std::chrono::microseconds(static_cast<int64_t>(delayMs * 1000)));
          const std::string label = std::to_string(cameras) + " cameras, " + DelayText(delayMs);
          Row row{cameras, delayMs, {}, {}, {}, {}, {}};
          Progress(label + ": catalogue");
          row.cat = Measure(options.repeats, [&] { return catalogue.Once(); });
          row.threads = catalogue.LastThreads();
          Progress(label + ": catalogue peak memory");
          row.growth = catalogue.PeakGrowth();
          Progress(label + ": floor, 8 in flight");
          row.eight = Measure(options.repeats, [&] { return curl.InFlight(site.codes); });
          Progress(label + ": floor, sequential");
          row.seq = Measure(options.repeats, [&] { return curl.Sequential(site.codes); });

          auto ratio = [&](const std::optional<Sample>& floor) {
            return row.cat && floor ? Ratio(row.cat->seconds / floor->seconds) : std::string("-");
          };
          const std::string overDelay = row.cat && delayMs > 0
                                            ? Ratio(row.cat->seconds / (cameras * delayMs / 1000))
                                            : std::string("-");
          std::printf("%7d %6s | %9s %8s %10s | %8s %10s %8s\n", cameras, DelayText(delayMs).c_str(),
                      PerCamera(row.cat, cameras).c_str(), PerCamera(row.eight, cameras).c_str(),
                      PerCamera(row.seq, cameras).c_str(), ratio(row.eight).c_str(),
                      ratio(row.seq).c_str(), overDelay.c_str());
          std::fflush(stdout);
          rows.push_back(row);
        }
      }
      std::printf("(%d regions in 3 levels, %d control units)\n\n", options.treeRegions, kControlUnits);
      standIn.SetReplyDelay(std::chrono::microseconds(0));

      std::printf("               |      cpu us per camera                 | context switches / camera  | connections / call  | catalogue  | host threads\n");
      std::printf("cameras  delay | catalogue  floor-8  floor-seq  cat/f-8 | catalogue  floor-8  f-seq | catalog floor-8 f-seq | peak B/cam | before peak after\n");
      std::printf("---------------+----------------------------------------+----------------------------+---------------------+------------+------------------\n");
      auto connections = [](const std::optional<Sample>& sample) {
        return sample ? std::to_string(sample->connections) : std::string("-");
      };
      for (const Row& row : rows) {
        const std::string cpuRatio =
            row.cat && row.eight && row.eight->cpuSeconds > 0
                ? Ratio(row.cat->cpuSeconds / row.eight->cpuSeconds)
                : std::string("-");
        std::printf("%7d %6s | %9s %8s %10s %8s | %9s %8s %6s | %7s %7s %5s | %10s | %6d %4d %5d\n",
                    row.cameras, DelayText(row.delayMs).c_str(),
                    CpuPerCamera(row.cat, row.cameras).c_str(),
                    CpuPerCamera(row.eight, row.cameras).c_str(),
                    CpuPerCamera(row.seq, row.cameras).c_str(), cpuRatio.c_str(),
                    SwitchesPerCamera(row.cat, row.cameras).c_str(),
                    SwitchesPerCamera(row.eight, row.cameras).c_str(),
                    SwitchesPerCamera(row.seq, row.cameras).c_str(), connections(row.cat).c_str(),
                    connections(row.eight).c_str(), connections(row.seq).c_str(),
                    Bytes(row.growth, row.cameras).c_str(), row.threads.before, row.threads.peak,
                    row.threads.after);
      }
      std::printf("\n");
      std::fflush(stdout);
    }

    if (options.capacity) CapacityTable(options, standIn, catalogue);

    if (options.trace) TraceCost(options, options.cameras.front());

    if (options.sweep) {
      const int cameras = options.sweepCameras;
      std::printf("region sweep: %d cameras, no delay, tree up to 3 levels, %d control units\n",
                  cameras, kControlUnits);
      std::printf("               |        catalogue, per camera            | catalogue\n");
      std::printf("regions levels | wall us  vs first   cpu us  ctx switches | peak B/cam\n");
      std::printf("---------------+-----------------------------------------+-----------\n");
      std::fflush(stdout);
      std::optional<double> first, last;
      int firstRegions = 0, lastRegions = 0;
      for (int regions : options.sweepRegions) {
        const Site site = MakeSite(cameras, regions);
        catalogue.Load(site);
        Progress(std::to_string(regions) + " regions");
        const auto cat = Measure(options.repeats, [&] { return catalogue.Once(); });
        const std::optional<long> growth = catalogue.PeakGrowth();
        if (cat && !first) {
          first = cat->seconds;
          firstRegions = regions;
        }
        if (cat) {
          last = cat->seconds;
          lastRegions = regions;
        }
        std::printf("%7d %6d | %7s %9s %8s %13s | %10s\n", regions, site.levels,
                    PerCamera(cat, cameras).c_str(),
                    cat && first ? Ratio(cat->seconds / *first).c_str() : "-",
                    CpuPerCamera(cat, cameras).c_str(), SwitchesPerCamera(cat, cameras).c_str(),
                    Bytes(growth, cameras).c_str());
        std::fflush(stdout);
      }
      if (first && last && lastRegions != firstRegions) {
        std::printf("catalogue time at %d regions / at %d region%s: %s\n", lastRegions, firstRegions,
                    firstRegions == 1 ? "" : "s", Ratio(*last / *first).c_str());
      }
    }
    sdkdouble::Reset();
  }
  curl_global_cleanup();
  if (g_failures > 0) {
    std::fprintf(stderr, "catalogue_bench: %d check(s) failed; the numbers above are not to be trusted\n",
                 g_failures);
    return 1;
  }
  return 0;
}
