// hostile_catalogue: GetResourceList through the loaded plug-in against
// web-API stand-ins that misbehave, as a hostile server would: stray replies,
// a service that hangs, refusals trickled slowly, a reset after a burst of
// refusals. For each profile it prints the catalogues that failed, the ids
// that came back wrong (another camera's, or 0 for a known camera) and the
// longest call. Each profile runs in a child process of its own, stopped
// after --cap seconds (shown as "> cap"), so that a plug-in that hangs for
// minutes still yields a table.
//
//   hostile_catalogue [--plugin PATH] [--cap S] [--only NAME]
//
// --plugin loads another build of the plug-in (an earlier one, to compare).
// Linux only; run by hand, never by CI (several minutes).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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
  long wrongIds = 0;
  double longestSeconds = 0;
  std::string lastError;
};

// Runs `runs` catalogues of `cameras` cameras at server, with the settings
// given as environment variables (unset afterwards).
Tally Catalogues(WebApiStandIn& server, int cameras, int runs,
                 const std::vector<std::pair<const char*, const char*>>& settings) {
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
    records.push_back(sdkdouble::MakeCamera("cam-" + std::to_string(i), "Camera", 1, "dev", "r"));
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
        if (list.vecdevicecamera(i).ichannelid() != IdOf(i)) ++tally.wrongIds;
      }
    } catch (const std::exception& e) {
      ++tally.failed;
      tally.lastError = e.what();
    }
    tally.longestSeconds =
        std::max(tally.longestSeconds, std::chrono::duration<double>(Clock::now() - start).count());
  }
  for (const auto& setting : settings) unsetenv(setting.first);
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
    char line[512];
    std::snprintf(line, sizeof line, "%d of %d failed, %ld wrong ids, longest %.1f s%s%s", t.failed,
                  t.catalogues, t.wrongIds, t.longestSeconds, t.lastError.empty() ? "" : "; last error: ",
                  t.lastError.substr(0, 80).c_str());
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
  char text[512] = {};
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
      std::fprintf(stderr, "usage: hostile_catalogue [--plugin PATH] [--cap S] [--only NAME]\n");
      return 2;
    }
  }
  std::printf("hostile_catalogue: plug-in %s, each profile capped at %lld s\n", g_pluginPath.c_str(),
              static_cast<long long>(cap.count()));
  for (const Profile& profile : Profiles()) {
    if (!only.empty() && only != profile.name) continue;
    std::printf("%-28s %s\n", profile.name, profile.what);
    std::fflush(stdout);
    const std::string result = RunCapped(profile, cap);
    std::printf("%-28s   %s\n", "", result.empty() ? ("> " + std::to_string(cap.count()) + " s, stopped").c_str()
                                                   : result.c_str());
    std::fflush(stdout);
  }
  return 0;
}
