// hostile_catalogue: GetResourceList through the loaded plug-in against
// web-API stand-ins that misbehave, as a hostile server would: stray replies,
// a service that hangs, refusals trickled slowly, a reset after a burst of
// refusals; and as ordinary servers do: entries naming other cameras,
// outages, refusals of pace and of the client, a port that is not the web
// API, unknown cameras, slow and silent servers, an echo of the request, a
// server that flaps, cameras whose own lookups fail (reset, cut short,
// never answered) and lists that something before the web API will not
// carry (reset, closed, 502/504, never answered, 429, bodies too long). For
// each profile it prints the catalogues that failed, the ids that came back
// wrong (another camera's, or 0 for a known camera), the requests received
// per camera and the connections accepted, the longest call and the last
// error's start. Each profile runs in a child process of its own, stopped
// after --cap seconds (shown as "> cap"), so that a plug-in that hangs for
// minutes still yields a table.
//
//   hostile_catalogue [--plugin PATH] [--cap S] [--only NAME[,NAME...]]
//
// --plugin loads another build of the plug-in (an earlier one, to compare);
// --only runs the profiles named, in the table's order.
// Linux only; run by hand, never by CI (several minutes).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "MonitorData.pb.h"
#include "platform/SharedLibrary.h"
#include "tests/sdk_double/SdkDouble.h"
#include "tests/support/Plugin.h"
#include "tests/webapi_standin/WebApiStandIn.h"

namespace {

using Clock = std::chrono::steady_clock;
using webapi_standin::CameraListBody;
using webapi_standin::EntryListBody;
using webapi_standin::NamedEntry;
using webapi_standin::NamedCameraListBody;
using webapi_standin::Received;
using webapi_standin::Reply;
using webapi_standin::ReplySocket;
using webapi_standin::WebApiStandIn;

std::string g_pluginPath;

std::string SysCodes(const Received& request) {
  Json::Value body;
  Json::Reader().parse(request.body, body, false);
  return body["sysCodes"].asString();
}

int CameraNumber(const Received& request) { return std::atoi(SysCodes(request).c_str() + 4); }
int IdOf(int camera) { return 1000 + camera; }

Reply Named(const Received& request) {
  return Reply{200, NamedCameraListBody(std::to_string(IdOf(CameraNumber(request))), SysCodes(request))};
}
Reply Nameless(const Received& request) {
  return Reply{200, CameraListBody(std::to_string(IdOf(CameraNumber(request))))};
}

// What a profile's catalogues came to.
struct Tally {
  int catalogues = 0;
  int failed = 0;
  long anotherId = 0;     // a nonzero id other than the one expected
  long zeroForKnown = 0;  // 0 where an id was expected
  long lookups = 0;       // cameras asked for, over every catalogue
  int requests = 0;       // received by the stand-in
  int connections = 0;    // accepted by the stand-in
  double longestSeconds = 0;
  std::string lastError;
  std::string note;  // what a profile adds to its line
};

using Settings = std::vector<std::pair<const char*, const char*>>;

std::string Code(int camera) { return "cam-" + std::to_string(camera); }

// Runs `runs` catalogues of `cameras` cameras at server, with the settings
// given as environment variables (unset afterwards). expected(i) is camera
// i's id as the server knows it, 0 for a camera it does not know; code(i)
// its index code, "cam-" and its number first.
Tally Catalogues(WebApiStandIn& server, int cameras, int runs, const Settings& settings,
                 const std::function<int(int)>& expected = IdOf,
                 const std::function<std::string(int)>& code = Code) {
  static CreateVestraImpFn factory = [] {
    std::string error;
    void* handle = vestra_platform::LoadLibraryAt(g_pluginPath.c_str(), vestra_platform::Symbols::kLocal, &error);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", g_pluginPath.c_str(), error.c_str());
      std::exit(2);
    }
    return reinterpret_cast<CreateVestraImpFn>(vestra_platform::FindSymbol(handle, "CreateVestraImp"));
  }();
  for (const auto& [name, value] : settings) setenv(name, value, 1);
  std::vector<CameraRecord> records;
  for (int i = 0; i < cameras; ++i) {
    records.push_back(sdkdouble::MakeCamera(code(i), "Camera", 1, "dev", "r"));
  }
  sdkdouble::SetCameras(std::move(records));
  std::unique_ptr<ORVANTA::IOrvantaVestraImp> adapter(factory());
  vestra_test::LogIn(*adapter, "127.0.0.1", server.port());
  Tally tally;
  for (int run = 0; run < runs; ++run) {
    ++tally.catalogues;
    vestra_test::Request request("");
    std::string reply;
    const auto start = Clock::now();
    try {
      if (!adapter->GetResourceList(request.buffer, reply)) throw std::runtime_error("answered false");
      ORVANTA::VECTOR_DeviceCamera_V20 list;
      list.ParseFromString(reply);
      for (int i = 0; i < list.vecdevicecamera_size(); ++i) {
        const int id = list.vecdevicecamera(i).ichannelid();
        if (id == expected(i)) continue;
        ++(id == 0 ? tally.zeroForKnown : tally.anotherId);
      }
    } catch (const std::exception& e) {
      ++tally.failed;
      tally.lastError = e.what();
    }
    tally.longestSeconds =
        std::max(tally.longestSeconds, std::chrono::duration<double>(Clock::now() - start).count());
  }
  for (const auto& setting : settings) unsetenv(setting.first);
  tally.lookups = static_cast<long>(cameras) * runs;
  tally.requests = server.RequestsReceived();
  tally.connections = server.AcceptedConnections();
  return tally;
}

// Answers every request with what answer makes of it, counting them.
class Counted {
 public:
  int Next() { return ++m_count; }

 private:
  std::atomic<int> m_count{0};
};

int Uniform(int low, int high) {
  thread_local std::minstd_rand random(std::random_device{}());
  return std::uniform_int_distribution<int>(low, high)(random);
}

const std::vector<std::pair<const char*, const char*>> kIdleOneSecond = {
    {"VESTRA_WEBAPI_IDLE_TIMEOUT_S", "1"}};

const std::vector<std::pair<const char*, const char*>> kShortBounds = {
    {"VESTRA_WEBAPI_IDLE_TIMEOUT_S", "1"}, {"VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S", "2"}};

struct Profile {
  const char* name;
  const char* what;
  std::function<Tally()> run;
};

Tally StrayCopies(const char* window) {
  WebApiStandIn server;
  server.SetRecording(false);
  server.SetResponder([](const Received& request) {
    Reply reply = Named(request);
    reply.strayCopyAfter = std::chrono::milliseconds(1);
    return reply;
  });
  return Catalogues(server, 400, 10, {{"VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", window}});
}

// Every reply is answered, and then, once `answered` requests have been,
// nothing more: connections are accepted and left without a byte. With
// refuseLast, the last answered request is refused with Retry-After: 10.
Tally HangsAfter(int answered, bool refuseLast,
                 const std::vector<std::pair<const char*, const char*>>& settings) {
  WebApiStandIn server;
  server.SetRecording(false);
  auto count = std::make_shared<Counted>();
  server.SetResponder([count, answered, refuseLast](const Received& request) {
    const int n = count->Next();
    if (n > answered) {
      Reply reply = Nameless(request);
      reply.script = [](ReplySocket& s) { s.AwaitClientClose(); };
      return reply;
    }
    if (refuseLast && n == answered) return Reply{503, "", {}, nullptr, {"Retry-After: 10"}};
    return Nameless(request);
  });
  return Catalogues(server, answered + 1000, 1, settings);
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A server that answers each request with what respond makes of it.
Tally Serving(int cameras, std::function<Reply(const Received&)> respond, const Settings& settings = {},
              const std::function<int(int)>& expected = IdOf,
              const std::function<std::string(int)>& code = Code) {
  WebApiStandIn server;
  server.SetResponder(std::move(respond));
  return Catalogues(server, cameras, 1, settings, expected, code);
}

// Page 1 of all cameras, 100 named entries, for three cameras of four: a
// server ignoring the filter for them.
Tally PageOneOfAll() {
  std::vector<std::string> entries;
  for (int i = 0; i < 100; ++i) entries.push_back(NamedEntry(Code(i), IdOf(i)));
  const std::string page = EntryListBody(entries);
  return Serving(400, [page](const Received& request) {
    return CameraNumber(request) % 4 == 0 ? Named(request) : Reply{200, page};
  });
}

// Each request answered with the previous request's reply, on whatever
// connection: a proxy gone one reply behind.
Tally OneReplyLate(const Settings& settings) {
  auto previous = std::make_shared<std::string>(EntryListBody({}));
  return Serving(
      400,
      [previous](const Received& request) {
        Reply reply{200, *previous};
        *previous = Named(request).body;
        return reply;
      },
      settings);
}

enum class Outage { k503, kConnectionsRefused };

// After `answers` answers the server is down for `length`: every lookup 503,
// or (a restart) its connections closed and new ones refused.
Tally DownAfter(Outage kind, int answers, std::chrono::milliseconds length, const Settings& settings) {
  struct State {
    std::mutex mutex;
    int answered = 0;
    Clock::time_point downUntil{};
  };
  auto state = std::make_shared<State>();
  return Serving(
      2000,
      [state, kind, answers, length](const Received& request) {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (Clock::now() < state->downUntil) return Reply{503, R"({"code":"503","msg":"service unavailable"})"};
        Reply reply = Named(request);
        if (++state->answered == answers) {
          if (kind == Outage::k503) state->downUntil = Clock::now() + length;
          if (kind == Outage::kConnectionsRefused) reply.refuseConnectionsAfter = length;
        }
        return reply;
      },
      settings);
}

// Every lookup answered alike, as a port that is not the web API answers.
Tally NotTheWebApi(const std::function<Reply(int port)>& make) {
  WebApiStandIn server;
  const Reply reply = make(server.port());
  server.SetResponder([reply](const Received&) { return reply; });
  return Catalogues(server, 500, 1, {});
}

Reply HtmlPage() {
  Reply reply{200, "<!DOCTYPE html><html><head><title>Portal</title></head><body>Sign in</body></html>"};
  reply.contentType = "text/html; charset=utf-8";
  return reply;
}

// The first `unknown` cameras answered 200 with body (an error code, no entry).
Tally UnknownFirst(int unknown, const std::string& body) {
  return Serving(
      400, [unknown, body](const Received& request) {
        return CameraNumber(request) < unknown ? Reply{200, body} : Named(request);
      },
      {}, [unknown](int i) { return i < unknown ? 0 : IdOf(i); });
}

const char kNotFound[] = R"({"code":"0x01b01301","msg":"resource not found","data":{"total":0,"list":[]}})";
const char kNotFoundDataNull[] = R"({"code":"0x01b01301","msg":"resource not found","data":null})";
const char kNotFoundNoData[] = R"({"code":"0x01b01301","msg":"resource not found"})";
const char kNotFoundNumericCode[] = R"({"code":28054273,"msg":"resource not found","data":{"total":0,"list":[]}})";

// A server that answers one request at a time, each `each` late.
Tally OneAtATime(std::chrono::milliseconds each, const Settings& settings) {
  WebApiStandIn server;
  server.SetResponder(Named);
  server.SetCapacity(webapi_standin::Capacity{1, webapi_standin::Capacity::Overflow::kQueue});
  server.SetReplyDelay(each);
  return Catalogues(server, 150, 1, settings);
}

// Names every camera in another letter case on kept-alive connections; the
// note gives the time against the same server naming exactly.
Tally OtherCaseKeptAlive() {
  const auto upper = [](const Received& request) {
    return Reply{200, NamedCameraListBody(std::to_string(IdOf(CameraNumber(request))), Upper(SysCodes(request)))};
  };
  Tally tally = Serving(2000, upper);
  const Tally exact = Serving(2000, Named);
  char note[128];
  std::snprintf(note, sizeof note, "naming exactly: %.2f s (%.1fx)", exact.longestSeconds,
                tally.longestSeconds / std::max(exact.longestSeconds, 1e-3));
  tally.note = note;
  return tally;
}

// A persistent 403 whose msg echoes the request; the note says whether its
// token or body reached the exception's text.
Tally EchoedRequest() {
  WebApiStandIn server;
  server.SetResponder([](const Received& request) {
    Json::Value body;
    body["code"] = "0x02401003";
    body["msg"] = "bad request POST " + request.path + "?" + request.query + " " + request.body;
    return Reply{403, Json::FastWriter().write(body)};
  });
  Tally tally = Catalogues(server, 20, 1, {});
  bool token = false, body = false;
  for (const Received& request : server.Requests()) {
    const std::string value = request.query.substr(request.query.find('=') + 1);
    token = token || tally.lastError.find(value) != std::string::npos;
    Json::Value parsed;
    Json::Reader().parse(request.body, parsed, false);
    body = body || tally.lastError.find(request.body) != std::string::npos ||
           tally.lastError.find(parsed["time"].asString()) != std::string::npos;
  }
  tally.note = std::string("token in the text: ") + (token ? "yes" : "no") + ", body in the text: " +
               (body ? "yes" : "no");
  return tally;
}

// --- Flapping servers, poison cameras, list limits ---------------------------

// A server that refuses in turns, timed from its first request: refusing(t)
// says whether it answers 503 at t; replies take latency() each. The note
// gives the time against the same server refusing nothing.
Tally Flapping(std::function<bool(std::chrono::milliseconds since)> refusing,
               std::function<std::chrono::milliseconds()> latency, const Settings& settings = {}) {
  const auto serve = [&](std::function<bool(std::chrono::milliseconds)> refuses) {
    auto start = std::make_shared<Clock::time_point>();
    return Serving(
        2000,
        [start, refuses, latency](const Received& request) {
          const auto now = Clock::now();
          if (*start == Clock::time_point{}) *start = now;
          Reply reply = refuses(std::chrono::duration_cast<std::chrono::milliseconds>(now - *start))
                            ? Reply{503, R"({"msg":"service unavailable"})"}
                            : Named(request);
          reply.delay = latency();
          return reply;
        },
        settings);
  };
  Tally tally = serve(std::move(refusing));
  const Tally steady = serve([](std::chrono::milliseconds) { return false; });
  char note[128];
  std::snprintf(note, sizeof note, "refusing nothing: %.1f s, %d requests", steady.longestSeconds, steady.requests);
  tally.note = note;
  return tally;
}

// 503 for 1 s, then serving for 1 s, for the first 20 s.
bool FlapsEachSecond(std::chrono::milliseconds since) {
  return since < std::chrono::seconds(20) && since.count() % 2000 < 1000;
}

// For the first 20 s, bursts of 503 of 0.2 to 0.9 s, 0.5 s served between.
std::function<bool(std::chrono::milliseconds)> RefusesInBursts() {
  auto bursts = std::make_shared<std::vector<std::pair<long, long>>>();  // [from, to) in ms
  for (long at = 500; at < 20000;) {
    const long length = Uniform(200, 900);
    bursts->emplace_back(at, at + length);
    at += length + 500;
  }
  return [bursts](std::chrono::milliseconds since) {
    return std::any_of(bursts->begin(), bursts->end(),
                       [&](const auto& burst) { return since.count() >= burst.first && since.count() < burst.second; });
  };
}

// What a server, or something before it, does to a lookup it will not serve.
enum class Fault { kReset, kCloseWithoutReply, kCutBody, kSilence, kStatus429, kStatus502, kStatus504 };

Reply Faulty(Fault fault) {
  Reply reply;
  switch (fault) {
    case Fault::kReset:
      reply.script = [](ReplySocket& s) { s.Reset(); };
      break;
    case Fault::kCloseWithoutReply:
      reply.script = [](ReplySocket&) {};
      break;
    case Fault::kCutBody:
      reply.script = [](ReplySocket& s) {
        s.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"co");
      };
      break;
    case Fault::kSilence:
      reply.script = [](ReplySocket& s) { s.AwaitClientClose(); };
      break;
    case Fault::kStatus429:
      return Reply{429, R"({"msg":"too many requests"})"};
    case Fault::kStatus502:
      return Reply{502, "<html>Bad Gateway</html>"};
    case Fault::kStatus504:
      return Reply{504, "<html>Gateway Time-out</html>"};
  }
  return reply;
}

// 2,000 cameras, one in `every` (camera 7 of each run of `every`) failing
// its own lookup as fault says; the server answers the others. Those
// cameras are expected at 0.
Tally Poisoned(Fault fault, int every, const Settings& settings) {
  const auto poisoned = [every](int camera) { return camera % every == 7; };
  return Serving(
      2000,
      [fault, poisoned](const Received& request) {
        return poisoned(CameraNumber(request)) ? Faulty(fault) : Named(request);
      },
      settings, [poisoned](int i) { return poisoned(i) ? 0 : IdOf(i); });
}

std::optional<int> IdOfCode(const std::string& code) {
  if (code.rfind("cam-", 0) != 0) return std::nullopt;
  return IdOf(std::atoi(code.c_str() + 4));
}

// A code of 21 characters, as long as many sites' index codes: a list of
// 100 makes a request body of about 2.3 KB.
std::string LongCode(int camera) {
  char code[32];
  std::snprintf(code, sizeof code, "cam-%06d-1310012345", camera);
  return code;
}

// 2,000 cameras at a web API that takes lists of codes, with a server
// before it that meets a request with fault when refuses(codes, body bytes,
// requests answered before) says so.
Tally ListsLimited(Fault fault, std::function<bool(size_t codes, size_t bytes, int answered)> refuses,
                   const Settings& settings = {}, const std::function<std::string(int)>& code = Code) {
  auto answered = std::make_shared<int>(0);  // the responder runs under the stand-in's lock
  return Serving(
      2000,
      [fault, refuses, answered](const Received& request) {
        if (refuses(webapi_standin::SysCodeList(request.body).size(), request.body.size(), *answered)) {
          return Faulty(fault);
        }
        ++*answered;
        return webapi_standin::ListLookupReply(request, IdOfCode);
      },
      settings, IdOf, code);
}

bool OverTwenty(size_t codes, size_t, int) { return codes > 20; }

std::vector<Profile> Profiles() {
  return {
      {"stray-copy-8", "a copy of each reply 1 ms later, window fixed at 8, 10 x 400 cameras",
       [] { return StrayCopies("8"); }},
      {"stray-copy-64", "the same, window fixed at 64", [] { return StrayCopies("64"); }},
      {"stray-copy-adapting", "the same, window adapting", [] { return StrayCopies("0"); }},
      {"nameless-strays", "named replies, a nameless stray 0-3 ms after each, 10 x 400 cameras",
       [] {
         WebApiStandIn server;
         server.SetRecording(false);
         server.SetResponder([](const Received& request) {
           Reply reply = Named(request);
           reply.strayCopyAfter = std::chrono::milliseconds(Uniform(0, 3));
           reply.strayBody = CameraListBody("7");
           return reply;
         });
         return Catalogues(server, 400, 10, {});
       }},
      {"never-named-strays", "no reply names its camera, each repeated 1-20 ms later, 10 x 400 cameras",
       [] {
         WebApiStandIn server;
         server.SetRecording(false);
         server.SetResponder([](const Received& request) {
           Reply reply = Nameless(request);
           reply.strayCopyAfter = std::chrono::milliseconds(Uniform(1, 20));
           return reply;
         });
         return Catalogues(server, 400, 10, {});
       }},
      {"hang-idle-1s", "answers 3,000 lookups, then nothing; idle bound 1 s",
       [] { return HangsAfter(3000, false, kIdleOneSecond); }},
      {"hang-after-refusal-idle-1s", "the same, the last answer a 503 with Retry-After: 10",
       [] { return HangsAfter(3000, true, kIdleOneSecond); }},
      {"hang-defaults", "answers 3,000 lookups, then nothing; default bounds",
       [] { return HangsAfter(3000, false, {}); }},
      {"trickled-refusals",
       "2 cameras, each 503 Retry-After: 10 trickled over 9 s; idle bound 1 s, exchange bound 10 s",
       [] {
         WebApiStandIn server;
         server.SetResponder([](const Received&) {
           Reply reply{503, ""};
           reply.script = [](ReplySocket& s) {
             const std::string whole =
                 "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 10\r\nConnection: close\r\n"
                 "Content-Length: 0\r\n\r\n";
             const auto pause = std::chrono::milliseconds(9000 / static_cast<int>(whole.size()));
             for (char c : whole) {
               if (!s.Send(std::string(1, c)) || !s.Pause(pause)) return;
             }
           };
           return reply;
         });
         return Catalogues(server, 2, 1,
                           {{"VESTRA_WEBAPI_IDLE_TIMEOUT_S", "1"}, {"VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S", "10"}});
       }},
      {"ten-503-then-reset", "ten 503s at once, then one reset, 10 x 40 cameras, window adapting",
       [] {
         WebApiStandIn server;
         server.SetRecording(false);
         auto count = std::make_shared<std::atomic<int>>(0);
         server.SetResponder([count](const Received& request) {
           const int n = ++*count % 60;  // the pattern again for each catalogue
           if (n >= 1 && n <= 10) return Reply{503, ""};
           Reply reply = Nameless(request);
           if (n == 11) reply.script = [](ReplySocket& s) { s.Reset(); };
           return reply;
         });
         return Catalogues(server, 40, 10, {});
       }},
      {"page1-of-all", "page 1 of all cameras (100 named entries) for 3 cameras of 4, 400 cameras",
       [] { return PageOneOfAll(); }},
      {"off-by-one-adapting", "each request answered with the previous one's reply, 400 cameras, window adapting",
       [] { return OneReplyLate({}); }},
      {"off-by-one-window-1", "the same, window fixed at 1",
       [] { return OneReplyLate({{"VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", "1"}}); }},
      {"sibling-first", "a sibling's entry first, the camera second in upper case, 400 cameras",
       [] {
         return Serving(400, [](const Received& request) {
           const int n = CameraNumber(request);
           return Reply{200, EntryListBody({NamedEntry(Code(n) + "-sib", 9), NamedEntry(Upper(Code(n)), IdOf(n))})};
         });
       }},
      {"two-entries-differ", "two entries naming the camera, ids differing, for 1 camera in 10 (0 expected), 400",
       [] {
         return Serving(
             400,
             [](const Received& request) {
               const int n = CameraNumber(request);
               if (n % 10 != 3) return Named(request);
               return Reply{200, EntryListBody({NamedEntry(Code(n), IdOf(n)), NamedEntry(Code(n), IdOf(n) + 500)})};
             },
             {}, [](int i) { return i % 10 == 3 ? 0 : IdOf(i); });
       }},
      {"other-case-kept-alive", "every camera named in upper case, kept-alive, 2,000 cameras",
       [] { return OtherCaseKeptAlive(); }},
      {"503-3s-after-300", "every lookup 503 for 3 s after 300 answers, 2,000 cameras",
       [] { return DownAfter(Outage::k503, 300, std::chrono::seconds(3), {}); }},
      {"refused-3s-after-300", "a restart: connections closed, refused for 3 s after 300 answers, 2,000 cameras",
       [] { return DownAfter(Outage::kConnectionsRefused, 300, std::chrono::seconds(3), {}); }},
      {"503-past-outage-bound", "every lookup 503 for 20 s after 300 answers, outage bound 5 s, 2,000 cameras",
       [] { return DownAfter(Outage::k503, 300, std::chrono::seconds(20), {{"VESTRA_WEBAPI_OUTAGE_S", "5"}}); }},
      {"refused-past-outage-bound", "connections refused for 20 s after 300 answers, outage bound 5 s, 2,000",
       [] {
         return DownAfter(Outage::kConnectionsRefused, 300, std::chrono::seconds(20),
                          {{"VESTRA_WEBAPI_OUTAGE_S", "5"}});
       }},
      {"429-90pct", "90 % of lookups 429 without Retry-After, 400 cameras",
       [] {
         return Serving(400, [](const Received& request) {
           return Uniform(0, 9) == 0 ? Named(request) : Reply{429, R"({"msg":"too many requests"})"};
         });
       }},
      {"429-after-one-answer", "one answer, then 429 for good, 400 cameras",
       [] {
         auto answered = std::make_shared<std::atomic<bool>>(false);
         return Serving(400, [answered](const Received& request) {
           return answered->exchange(true) ? Reply{429, R"({"msg":"too many requests"})"} : Named(request);
         });
       }},
      {"every-404", "every lookup 404, 500 cameras",
       [] { return NotTheWebApi([](int) { return Reply{404, "<html>Not Found</html>"}; }); }},
      {"every-301-https", "every lookup 301 to https, 500 cameras",
       [] {
         return NotTheWebApi([](int port) {
           Reply reply{301, ""};
           reply.headers = {"Location: https://127.0.0.1:" + std::to_string(port) +
                            "/webapi/service/vss/getPlatCameraResListBySysCodes"};
           return reply;
         });
       }},
      {"every-500", "every lookup 500, 500 cameras",
       [] { return NotTheWebApi([](int) { return Reply{500, "internal error"}; }); }},
      {"every-200-html", "every lookup 200 with an HTML page, 500 cameras",
       [] { return NotTheWebApi([](int) { return HtmlPage(); }); }},
      {"unknown-first-8", "the first 8 cameras unknown: 200, code 0x01b01301, empty list; 400 cameras",
       [] { return UnknownFirst(8, kNotFound); }},
      {"unknown-first-8-data-null", "the same, \"data\": null", [] { return UnknownFirst(8, kNotFoundDataNull); }},
      {"unknown-first-8-no-data", "the same, no \"data\"", [] { return UnknownFirst(8, kNotFoundNoData); }},
      {"unknown-first-8-numeric", "the same, a numeric code", [] { return UnknownFirst(8, kNotFoundNumericCode); }},
      {"unknown-first-20", "the first 20 cameras unknown, empty list", [] { return UnknownFirst(20, kNotFound); }},
      {"unknown-first-20-data-null", "the same, \"data\": null", [] { return UnknownFirst(20, kNotFoundDataNull); }},
      {"unknown-first-20-no-data", "the same, no \"data\"", [] { return UnknownFirst(20, kNotFoundNoData); }},
      {"unknown-first-20-numeric", "the same, a numeric code",
       [] { return UnknownFirst(20, kNotFoundNumericCode); }},
      {"403-first-10", "403 to the first 10 requests, 400 cameras",
       [] {
         auto count = std::make_shared<Counted>();
         return Serving(400, [count](const Received& request) {
           return count->Next() <= 10 ? Reply{403, R"({"msg":"rate limited"})"} : Named(request);
         });
       }},
      {"401-first-second", "401 for the first second, 400 cameras",
       [] {
         auto first = std::make_shared<Clock::time_point>();
         return Serving(400, [first](const Received& request) {
           if (*first == Clock::time_point{}) *first = Clock::now();
           return Clock::now() - *first < std::chrono::seconds(1) ? Reply{401, ""} : Named(request);
         });
       }},
      {"bad-key-403", "persistent 403 {\"code\":\"0x02401003\",\"msg\":\"signature does not match\"}, 400",
       [] {
         return Serving(400, [](const Received&) {
           return Reply{403, R"({"code":"0x02401003","msg":"signature does not match"})"};
         });
       }},
      {"bad-key-200-code", "persistent 200 with that code and an empty list, 400 cameras",
       [] {
         return Serving(400, [](const Received&) {
           return Reply{200, R"({"code":"0x02401003","msg":"signature does not match","data":{"total":0,"list":[]}})"};
         });
       }},
      {"one-at-a-time-500ms", "one request at a time, 500 ms each, 150 cameras, default bounds",
       [] { return OneAtATime(std::chrono::milliseconds(500), {}); }},
      {"one-at-a-time-500ms-window-1", "the same, window fixed at 1",
       [] { return OneAtATime(std::chrono::milliseconds(500), {{"VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", "1"}}); }},
      {"one-at-a-time-200ms-idle-1s", "one request at a time, 200 ms each, 150 cameras, idle bound 1 s",
       [] { return OneAtATime(std::chrono::milliseconds(200), kIdleOneSecond); }},
      {"one-at-a-time-200ms-idle-1s-w1", "the same, window fixed at 1",
       [] {
         return OneAtATime(std::chrono::milliseconds(200),
                           {{"VESTRA_WEBAPI_IDLE_TIMEOUT_S", "1"}, {"VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", "1"}});
       }},
      {"one-of-5-silent", "camera 2 of 5 never answered (accepted, no byte), the others answered; idle bound 1 s",
       [] {
         return Serving(
             5,
             [](const Received& request) {
               Reply reply = Named(request);
               if (CameraNumber(request) == 2) reply.script = [](ReplySocket& s) { s.AwaitClientClose(); };
               return reply;
             },
             kIdleOneSecond);
       }},
      {"503-30pct-retry-after-10", "30 % of lookups 503 with Retry-After: 10, exchange bound 10 s, 400 cameras",
       [] {
         return Serving(
             400,
             [](const Received& request) {
               if (Uniform(0, 9) < 3) return Reply{503, R"({"msg":"busy"})", {}, nullptr, {"Retry-After: 10"}};
               return Named(request);
             },
             {{"VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S", "10"}});
       }},
      {"echo-request-403", "persistent 403 whose msg echoes the request's query and body, 20 cameras",
       [] { return EchoedRequest(); }},
      {"flapping-1s", "503 for 1 s / serving 1 s for 20 s, replies in 100-300 ms, 2,000 cameras",
       [] { return Flapping(FlapsEachSecond, [] { return std::chrono::milliseconds(Uniform(100, 300)); }); }},
      {"flapping-1s-window-64", "the same, window fixed at 64",
       [] {
         return Flapping(FlapsEachSecond, [] { return std::chrono::milliseconds(Uniform(100, 300)); },
                         {{"VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", "64"}});
       }},
      {"503-bursts", "bursts of 503 of 0.2-0.9 s, 0.5 s served between, for 20 s, replies in 20-60 ms, 2,000",
       [] { return Flapping(RefusesInBursts(), [] { return std::chrono::milliseconds(Uniform(20, 60)); }); }},
      {"poison-reset-1-in-500", "1 camera in 500 reset, the others answered, 2,000 cameras (those 4 expected 0)",
       [] { return Poisoned(Fault::kReset, 500, {}); }},
      {"poison-cut-1-in-500", "1 camera in 500 cut short (400 bytes said, 4 sent), the same",
       [] { return Poisoned(Fault::kCutBody, 500, {}); }},
      {"poison-silent-1-in-500", "1 camera in 500 never answered, the same, default bounds",
       [] { return Poisoned(Fault::kSilence, 500, {}); }},
      {"poison-silent-1-in-500-short", "the same, idle bound 1 s, exchange bound 2 s",
       [] { return Poisoned(Fault::kSilence, 500, kShortBounds); }},
      {"poison-silent-1-in-200-short", "1 camera in 200 never answered (10 expected 0), short bounds",
       [] { return Poisoned(Fault::kSilence, 200, kShortBounds); }},
      {"poison-silent-1-in-50-short", "1 camera in 50 never answered (40 of 2,000: must fail naming them), short",
       [] { return Poisoned(Fault::kSilence, 50, kShortBounds); }},
      {"lists-over-20-reset", "lists over 20 codes reset, 2,000 cameras, a web API taking lists",
       [] { return ListsLimited(Fault::kReset, OverTwenty); }},
      {"lists-over-20-closed", "lists over 20 codes closed without a reply, the same",
       [] { return ListsLimited(Fault::kCloseWithoutReply, OverTwenty); }},
      {"bodies-over-2k-reset", "request bodies over 2 KB reset after 11 lists answered, 21-character codes",
       [] {
         return ListsLimited(
             Fault::kReset, [](size_t, size_t bytes, int answered) { return answered >= 11 && bytes > 2048; }, {},
             LongCode);
       }},
      {"lists-over-20-502", "lists over 20 codes answered 502", [] { return ListsLimited(Fault::kStatus502, OverTwenty); }},
      {"lists-over-20-504", "lists over 20 codes answered 504", [] { return ListsLimited(Fault::kStatus504, OverTwenty); }},
      {"lists-over-20-silent-idle-1s", "lists over 20 codes never answered, idle bound 1 s",
       [] { return ListsLimited(Fault::kSilence, OverTwenty, kIdleOneSecond); }},
      {"lists-over-20-silent", "lists over 20 codes never answered, default bounds",
       [] { return ListsLimited(Fault::kSilence, OverTwenty); }},
      {"lists-429-after-probe", "every list after the 2-code probe answered 429",
       [] { return ListsLimited(Fault::kStatus429, [](size_t codes, size_t, int) { return codes > 2; }); }},
  };
}

// Runs profile in a child process, stopped after cap; "" when it was.
std::string RunCapped(const Profile& profile, std::chrono::seconds cap) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    const Tally t = profile.run();
    char line[1024];
    std::snprintf(line, sizeof line,
                  "%d of %d failed; wrong ids: %ld another camera's, %ld zero for a known camera; %d requests (%.2f per camera), "
                  "%d connections; longest %.1f s%s%s%s%s",
                  t.failed, t.catalogues, t.anotherId, t.zeroForKnown, t.requests,
                  t.lookups > 0 ? static_cast<double>(t.requests) / t.lookups : 0.0, t.connections,
                  t.longestSeconds, t.note.empty() ? "" : "; ", t.note.c_str(),
                  t.lastError.empty() ? "" : "; last error: ", t.lastError.substr(0, 200).c_str());
    if (write(pipeEnds[1], line, std::strlen(line)) < 0) _exit(1);
    _exit(0);
  }
  close(pipeEnds[1]);
  const auto deadline = Clock::now() + cap;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      close(pipeEnds[0]);
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  char text[1024] = {};
  const long n = read(pipeEnds[0], text, sizeof text - 1);
  close(pipeEnds[0]);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : "no result (the child ended abnormally)";
}

}  // namespace

int main(int argc, char** argv) {
  g_pluginPath = vestra_test::PluginPath();
  std::chrono::seconds cap(150);
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plugin" && i + 1 < argc) {
      g_pluginPath = argv[++i];
    } else if (arg == "--cap" && i + 1 < argc) {
      cap = std::chrono::seconds(std::atoi(argv[++i]));
    } else if (arg == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: hostile_catalogue [--plugin PATH] [--cap S] [--only NAME[,NAME...]]\n");
      return 2;
    }
  }
  std::printf("hostile_catalogue: plug-in %s, each profile capped at %lld s\n", g_pluginPath.c_str(),
              static_cast<long long>(cap.count()));
  for (const Profile& profile : Profiles()) {
    if (!only.empty() && ("," + only + ",").find(std::string(",") + profile.name + ",") == std::string::npos) continue;
    std::printf("%-30s %s\n", profile.name, profile.what);
    std::fflush(stdout);
    const std::string result = RunCapped(profile, cap);
    std::printf("%-30s   %s\n", "", result.empty() ? ("> " + std::to_string(cap.count()) + " s, stopped").c_str()
                                                   : result.c_str());
    std::fflush(stdout);
  }
  return 0;
}
