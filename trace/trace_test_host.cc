// Plays the host for the trace tests: loads the plug-in with dlopen, with the
// SDK double as its SDK and the loopback web-API stand-in as the VMS web API,
// runs one scenario and prints what the host saw. The plug-in reads
// VESTRA_TRACE once per process, so every setting under test is a run of this
// program.
//
//   trace_test_host session       login, two catalogues (a failing region page
//                                 and cameras answered with id 0; then a
//                                 lookup whose id throws), live view, PTZ,
//                                 logout, with the secrets of trace_test_values.h
//   trace_test_host busy ROUNDS   two objects on two threads, ROUNDS rounds of
//                                 every operation each (kBusyLinesPerRound
//                                 trace lines per round and thread)
//   trace_test_host two-callers   window 7's view stopped by one object, the
//                                 SDK's stop taking a second, while another
//                                 starts a view in window 7
//   trace_test_host own-failures  one catalogue of 300 cameras: cam-007's
//                                 lookup reset every time, cam-150 answered
//                                 with a NUL byte in the reply, the others
//                                 answered
//   trace_test_host inits COUNT   COUNT calls of Init
//   trace_test_host inits COUNT GATE MORE
//                                 COUNT calls of Init, then "paused" on stdout,
//                                 then MORE calls once the file GATE exists
//   trace_test_host inits-limited BYTES COUNT
//                                 COUNT calls of Init in a process that may
//                                 not write files beyond BYTES (a write that
//                                 crosses it is cut short, as on a full disk)
//
// session prints "stand-in port P", "play handle H" and "token T" for every
// token the web API received; every other line is what the host saw (each
// operation's result and reply, then every SDK call with its arguments), so
// two runs that differ only in the trace print the same. Exit status 0 when
// every operation answered as the scenario expects.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "MonitorData.pb.h"
#include "OVI_LoginP.pb.h"
#include "OVI_LoginResponseP.pb.h"
#include "VideoMoveRequestParame.pb.h"
#include "VideoPlayRequestParam.pb.h"
#include "platform/Process.h"
#include "tests/sdk_double/SdkDouble.h"
#include "tests/support/Plugin.h"
#include "tests/webapi_standin/WebApiStandIn.h"
#include "trace/trace_test_values.h"

namespace {

using sdkdouble::Fn;
using vestra_test::Request;
using vestra_test::RequestOf;
using webapi_standin::Reply;

std::atomic<int> g_unexpected{0};

void Print(const std::string& line) { std::printf("%s\n", line.c_str()); }

void Expect(bool ok, const std::string& what) {
  if (ok) return;
  ++g_unexpected;
  std::fprintf(stderr, "trace_test_host: unexpected: %s\n", what.c_str());
}

std::string SysCodes(const webapi_standin::Received& request) {
  const std::string& body = request.body;
  const size_t key = body.find("\"sysCodes\":\"");
  if (key == std::string::npos) return "";
  const size_t start = key + 12;
  return body.substr(start, body.find('"', start) - start);
}

// cam-05 is not listed and cam-09 is refused (both id 0), cam-11 is asked to
// come back at once the first time, cam-b's id is no number; every other
// cam-NN is 4100 + NN. Runs under the stand-in's lock.
Reply Answer(const webapi_standin::Received& request) {
  const std::string code = SysCodes(request);
  static bool cam11Refused = false;
  if (code == "cam-11" && !cam11Refused) {
    cam11Refused = true;
    return Reply{503, "busy", {}, nullptr, {"Retry-After: 0"}};
  }
  if (code == "cam-05") return Reply{200, R"({"code":"0","data":{"total":0,"list":[]}})"};
  if (code == "cam-09") return Reply{404, "no such service"};
  if (code == "cam-b") return Reply{200, webapi_standin::CameraListBody("\"seven\"")};
  if (code == "cam-a" || code == "cam-c") return Reply{200, webapi_standin::CameraListBody("77")};
  return Reply{200, webapi_standin::CameraListBody(std::to_string(4100 + std::atoi(code.c_str() + 4)))};
}

std::unique_ptr<Request> LoginRequest(int port) {
  ORVANTA::stLoginP login;
  login.set_szip("127.0.0.1");
  login.set_iport(port);
  login.set_szuser("operator");
  login.set_szcode(trace_test::kPassword);
  login.set_szaccesstoken(trace_test::kAccessToken);
  login.set_secret(trace_test::kLoginSecret);
  return RequestOf(login);
}

std::unique_ptr<Request> PlayRequest(const std::string& camera, int64_t window) {
  ORVANTA::tagCameraPlayRequestParam_V20 play;
  play.set_iuserhandle(1);
  play.set_pszcameraidx(camera);
  play.set_hwnd(window);
  return RequestOf(play);
}

std::unique_ptr<Request> MoveRequest(const std::string& camera) {
  ORVANTA::tagCameraMoveRequestParam_V20 move;
  move.set_szcamindexcode(camera);
  move.set_iptzcommand(24);
  move.set_iaction(0);
  move.set_ispeed(4);
  return RequestOf(move);
}

std::string Port(int port, int standInPort) { return port == standInPort ? "PORT" : std::to_string(port); }

void PrintLoginReply(int64_t result, const std::string& reply, int standInPort) {
  ORVANTA::stLoginResponseP response;
  const bool parsed = response.ParseFromString(reply);
  Print("Login -> " + std::to_string(result) + ", reply " + std::to_string(reply.size()) +
        " bytes: handle " + std::to_string(response.iuserhandle()) + " " + response.szip() + ":" +
        Port(response.iport(), standInPort) + " " + response.szuser() + (parsed ? "" : " (unparsed)"));
}

void PrintCatalogue(const std::string& reply) {
  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  const bool parsed = cameras.ParseFromString(reply);
  Print("GetResourceList -> true, reply " + std::to_string(reply.size()) + " bytes" +
        (parsed ? "" : " (unparsed)"));
  for (const ORVANTA::tagDeviceCamera_V20& camera : cameras.vecdevicecamera()) {
    Print("  " + camera.szchannelindex() + " id " + std::to_string(camera.ichannelid()) + " path " +
          camera.szpath());
  }
}

void SetSite(const std::vector<std::string>& cameraCodes) {
  sdkdouble::SetControlUnits({sdkdouble::MakeControlUnit("u1", "Campus", ""),
                              sdkdouble::MakeControlUnit("u2", "North", "u1")});
  sdkdouble::SetRegions({sdkdouble::MakeRegion("r1", "Library", "", "u2"),
                         sdkdouble::MakeRegion("r2", "Ground Floor", "r1", "u2"),
                         sdkdouble::MakeRegion("r3", "Yard", "", "u1")});
  std::vector<CameraRecord> cameras;
  for (size_t i = 0; i < cameraCodes.size(); ++i) {
    cameras.push_back(sdkdouble::MakeCamera(cameraCodes[i], "Camera " + cameraCodes[i], 1, "dev-1",
                                            i % 2 == 0 ? "r2" : "r3"));
  }
  sdkdouble::SetCameras(std::move(cameras));
}

int Session() {
  vestra_platform::SetEnvironment("VESTRA_WEBAPI_SECRET", trace_test::kWebApiSecret);
  webapi_standin::WebApiStandIn standIn(trace_test::kWebApiSecret);
  standIn.SetResponder(Answer);
  Print("stand-in port " + std::to_string(standIn.port()));
  sdkdouble::Reset();
  std::vector<std::string> codes;
  for (int i = 1; i <= 12; ++i) codes.push_back((i < 10 ? "cam-0" : "cam-") + std::to_string(i));
  SetSite(codes);
  // The region list's second page fails; the first page's regions stay.
  sdkdouble::QueueResult(Fn::kGetRegionInfo, 0);
  sdkdouble::QueueResult(Fn::kGetRegionInfo, 17);

  auto adapter = vestra_test::NewAdapter();
  const bool initialised = adapter->Init();
  Print(std::string("Init -> ") + (initialised ? "true" : "false"));
  Expect(initialised, "Init failed");

  auto login = LoginRequest(standIn.port());
  std::string reply;
  PrintLoginReply(adapter->Login(login->buffer, reply), reply, standIn.port());

  Request empty("");
  reply.clear();
  const bool listed = adapter->GetResourceList(empty.buffer, reply);
  Expect(listed, "the first catalogue failed");
  if (listed) PrintCatalogue(reply);

  SetSite({"cam-a", "cam-b", "cam-c"});
  reply.clear();
  try {
    adapter->GetResourceList(empty.buffer, reply);
    Expect(false, "the second catalogue did not throw");
  } catch (const std::exception& e) {
    Print(std::string("GetResourceList threw: ") + e.what() + ", reply " + std::to_string(reply.size()) +
          " bytes");
  }

  auto play = PlayRequest("cam-03", 7);
  reply.clear();
  const bool started = adapter->StartPreview(play->buffer, reply);
  Print(std::string("StartPreview -> ") + (started ? "true" : "false") + ", reply " +
        std::to_string(reply.size()) + " bytes");
  const std::optional<uint32_t> handle = sdkdouble::LastPlayHandle(7);
  Expect(started && handle && sdkdouble::Report(*handle), "no live view to call back");
  Print("play handle " + std::to_string(handle.value_or(0)));

  auto move = MoveRequest("cam-03");
  reply.clear();
  const bool moved = adapter->ControlPtz(move->buffer, reply);
  Print(std::string("ControlPtz -> ") + (moved ? "true" : "false"));
  Expect(moved, "PTZ refused");

  Request stop("7");
  Print(std::string("StopPreview -> ") + (adapter->StopPreview(stop.buffer, reply) ? "true" : "false"));

  std::string logout;
  Print("Logout -> " + std::to_string(adapter->Logout(empty.buffer, logout)) + ", reply " + logout);
  Print(std::string("Uninit -> ") + (adapter->Uninit() ? "true" : "false"));

  for (const sdkdouble::Call& call : sdkdouble::Calls()) {
    std::string line = std::string("sdk ") + sdkdouble::FnName(call.fn);
    for (const std::string& arg : call.args) {
      line += " " + (arg == std::to_string(standIn.port()) ? std::string("PORT") : arg);
    }
    Print(line);
  }
  for (const webapi_standin::Received& request : standIn.Requests()) {
    Print("token " + request.query.substr(request.query.find('=') + 1));
    Expect(request.tokenValid, "a lookup's token was refused");
  }
  return g_unexpected == 0 ? 0 : 1;
}

// One thread's rounds on an adapter of its own. Its windows are its own, so
// every live view records a new play handle.
void BusyRounds(int thread, int rounds, int port) {
  auto adapter = vestra_test::NewAdapter();
  // Quotes, a backslash, control characters, UTF-8 and bytes that are not
  // UTF-8, long enough to make long lines.
  std::string camera = "cam \"quoted\" \\ \t\x01 caf\xc3\xa9 \xff\xfe end ";
  while (camera.size() < 400) camera += camera;
  Request empty("");
  for (int round = 0; round < rounds; ++round) {
    std::string reply;
    Expect(adapter->Init(), "Init failed");
    auto login = LoginRequest(port);
    adapter->Login(login->buffer, reply);
    reply.clear();
    Expect(adapter->GetResourceList(empty.buffer, reply), "a catalogue failed");
    const int64_t window = (thread + 1) * 100000 + round;
    auto play = PlayRequest(camera, window);
    Expect(adapter->StartPreview(play->buffer, reply), "StartPreview refused");
    const std::optional<uint32_t> handle = sdkdouble::LastPlayHandle(static_cast<uint32_t>(window));
    Expect(handle && sdkdouble::Report(*handle), "no callback");
    auto move = MoveRequest(camera);
    Expect(adapter->ControlPtz(move->buffer, reply), "PTZ refused");
    Request stop(std::to_string(window));
    adapter->StopPreview(stop.buffer, reply);
    adapter->Logout(empty.buffer, reply);
  }
}

int Busy(int rounds) {
  webapi_standin::WebApiStandIn standIn;
  standIn.SetRecording(false);
  standIn.SetResponder(Answer);
  sdkdouble::Reset();
  SetSite({"cam-01", "cam-02", "cam-03"});
  std::thread first(BusyRounds, 0, rounds, standIn.port());
  std::thread second(BusyRounds, 1, rounds, standIn.port());
  first.join();
  second.join();
  return g_unexpected == 0 ? 0 : 1;
}

int TwoCallers() {
  sdkdouble::Reset();
  sdkdouble::SetCallbackTiming({/*earlyPercent=*/100, std::chrono::milliseconds(0), 1});
  auto stopper = vestra_test::NewAdapter();
  auto starter = vestra_test::NewAdapter();
  std::string reply;
  auto play = PlayRequest("cam-01", 7);
  Expect(stopper->StartPreview(play->buffer, reply), "StartPreview refused");
  sdkdouble::SetStopTime(std::chrono::seconds(1));
  std::thread stopping([&] {
    Request stop("7");
    std::string none;
    stopper->StopPreview(stop.buffer, none);
  });
  while (sdkdouble::CallsOf(Fn::kStopPreview).empty()) std::this_thread::yield();
  Expect(starter->StartPreview(play->buffer, reply), "the second StartPreview refused");
  stopping.join();
  Expect(sdkdouble::MostViewsRunningAtOnce(7) == 1, "two views at once");
  return g_unexpected == 0 ? 0 : 1;
}

int OwnFailures() {
  webapi_standin::WebApiStandIn standIn;
  standIn.SetRecording(false);
  standIn.SetResponder([](const webapi_standin::Received& request) {
    const std::string code = SysCodes(request);
    if (code == "cam-007") {
      Reply reset;
      reset.script = [](webapi_standin::ReplySocket& socket) { socket.Reset(); };
      return reset;
    }
    if (code == "cam-150") return Reply{200, std::string("{\"code\":\"0\",\"msg\":\"\0\"}", 22)};
    return Reply{200, webapi_standin::NamedCameraListBody(std::to_string(4000 + std::atoi(code.c_str() + 4)), code)};
  });
  sdkdouble::Reset();
  std::vector<std::string> codes;
  for (int i = 0; i < 300; ++i) codes.push_back("cam-" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i));
  SetSite(codes);
  auto adapter = vestra_test::NewAdapter();
  std::string reply;
  auto login = LoginRequest(standIn.port());
  adapter->Login(login->buffer, reply);
  Request empty("");
  reply.clear();
  Expect(adapter->GetResourceList(empty.buffer, reply), "the catalogue failed");
  return g_unexpected == 0 ? 0 : 1;
}

int Inits(int count, const char* gate = nullptr, int more = 0) {
  sdkdouble::Reset();
  auto adapter = vestra_test::NewAdapter();
  for (int i = 0; i < count; ++i) Expect(adapter->Init(), "Init failed");
  if (gate == nullptr) return g_unexpected == 0 ? 0 : 1;
  Print("paused");
  std::fflush(stdout);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!vestra_platform::PathExists(gate) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Expect(vestra_platform::PathExists(gate), "the gate never opened");
  for (int i = 0; i < more; ++i) Expect(adapter->Init(), "Init failed");
  return g_unexpected == 0 ? 0 : 1;
}

// Files of this process may not grow beyond bytes, as on a disk that fills up.
bool LimitFileSize(const char* bytes) {
  std::string error;
  if (!vestra_platform::LimitFileSize(std::atoll(bytes), &error)) {
    std::fprintf(stderr, "trace_test_host: limiting the file size: %s\n", error.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string scenario = argc >= 2 ? argv[1] : "";
  if (scenario == "session" && argc == 2) return Session();
  if (scenario == "busy" && argc == 3) return Busy(std::atoi(argv[2]));
  if (scenario == "two-callers" && argc == 2) return TwoCallers();
  if (scenario == "own-failures" && argc == 2) return OwnFailures();
  if (scenario == "inits" && argc == 3) return Inits(std::atoi(argv[2]));
  if (scenario == "inits" && argc == 5) return Inits(std::atoi(argv[2]), argv[3], std::atoi(argv[4]));
  if (scenario == "inits-limited" && argc == 4) {
    if (!LimitFileSize(argv[2])) return 1;
    return Inits(std::atoi(argv[3]));
  }
  std::fprintf(stderr,
               "usage: trace_test_host session | busy ROUNDS | two-callers | own-failures | inits COUNT [GATE MORE] |"
               " inits-limited BYTES COUNT\n");
  return 2;
}
