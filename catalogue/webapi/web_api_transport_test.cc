// The web-API lookups of GetResourceList against servers that misbehave, as a
// host meets them: through the plug-in loaded with dlopen, the SDK double and
// the loopback stand-in scripting its replies byte by byte.
#include <cpprest/http_msg.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cpprest/base_uri.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MonitorData.pb.h"
#include "tests/sdk_double/SdkDouble.h"
#include "tests/support/Plugin.h"
#include "tests/support/ProcessCounts.h"
#include "tests/webapi_standin/WebApiStandIn.h"

namespace {

using webapi_standin::CameraListBody;
using webapi_standin::NamedCameraListBody;
using webapi_standin::ConnectionPolicy;
using webapi_standin::Received;
using webapi_standin::Reply;
using webapi_standin::ReplySocket;
using webapi_standin::WebApiStandIn;

constexpr auto kStandIn = webapi_standin::kStandInThreadName;

std::string CameraCode(int i) { return "cam-" + std::to_string(i); }

std::string SysCodes(const Received& request) {
  Json::Value body;
  Json::Reader().parse(request.body, body, false);
  return body["sysCodes"].asString();
}

int CameraNumber(const Received& request) { return std::stoi(SysCodes(request).substr(4)); }

Reply IdFromCode(const Received& request) {
  return Reply{200, CameraListBody(std::to_string(1000 + CameraNumber(request)))};
}

void SetCameras(int count) {
  std::vector<CameraRecord> cameras;
  for (int i = 0; i < count; ++i) {
    cameras.push_back(sdkdouble::MakeCamera(CameraCode(i), "Camera", 1, "dev", "r"));
  }
  sdkdouble::SetCameras(std::move(cameras));
}

class WebApiTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These cases script the web API request by request, one code per
    // lookup, as a site without lists is asked once its probe has gone;
    // the probe and lists have a suite of their own.
    setenv("VESTRA_WEBAPI_CODES_PER_LOOKUP", "1", 1);
    sdkdouble::Reset();
    server.SetResponder(IdFromCode);
    adapter = vestra_test::NewAdapter();
    LogIn("127.0.0.1");
  }
  void TearDown() override {
    for (const char* name : {"VESTRA_WEBAPI_CONNECT_TIMEOUT_S", "VESTRA_WEBAPI_IDLE_TIMEOUT_S",
                             "VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S", "VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT",
                             "VESTRA_WEBAPI_RETRY_WAIT_MAX_S", "VESTRA_WEBAPI_CODES_PER_LOOKUP"}) {
      unsetenv(name);
    }
  }

  void LogIn(const std::string& host) { vestra_test::LogIn(*adapter, host, server.port()); }

  // The catalogue's camera ids, in camera order; throws what the call throws.
  std::vector<int> CameraIds() {
    vestra_test::Request request("");
    std::string reply;
    EXPECT_TRUE(adapter->GetResourceList(request.buffer, reply));
    ORVANTA::VECTOR_DeviceCamera_V20 cameras;
    EXPECT_TRUE(cameras.ParseFromString(reply));
    std::vector<int> ids;
    for (const auto& camera : cameras.vecdevicecamera()) ids.push_back(camera.ichannelid());
    return ids;
  }

  static std::vector<int> ExpectedIds(int count) {
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) ids.push_back(1000 + i);
    return ids;
  }

  WebApiStandIn server;
  std::unique_ptr<ORVANTA::IOrvantaVestraImp> adapter;
};

// --- Hostile replies ------------------------------------------------------

const std::string kHead200 = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";

// Sends piece over and over until the client goes.
std::function<void(ReplySocket&)> Endless(std::string head, std::string piece) {
  return [head, piece](ReplySocket& socket) {
    if (!socket.Send(head)) return;
    while (socket.Send(piece)) {
    }
  };
}

struct HostileCase {
  const char* name;
  std::function<void(ReplySocket&)> script;  // for camera 1
  const char* error;  // part of the transport's message; null: camera 1 answers 0
};

class HostileServer : public WebApiTransportTest, public ::testing::WithParamInterface<HostileCase> {};

// Camera 1 of three meets the hostile reply. Each case ends within its bounds
// (set short here), as the transport's failure or with id 0, and leaves no
// thread, socket or memory behind.
TEST_P(HostileServer, EndsWithinItsBoundsAndLeavesNothingBehind) {
  const HostileCase& c = GetParam();
  setenv("VESTRA_WEBAPI_CONNECT_TIMEOUT_S", "2", 1);
  setenv("VESTRA_WEBAPI_IDLE_TIMEOUT_S", "1", 1);
  setenv("VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S", "3", 1);
  const auto script = c.script;
  server.SetResponder([script](const Received& request) {
    Reply reply = IdFromCode(request);
    if (CameraNumber(request) == 1) reply.script = script;
    return reply;
  });
  SetCameras(3);
  const int threadsBefore = vestra_test::ThreadsExcept(kStandIn);
  vestra_test::ResetPeakMemory();
  const size_t memoryBefore = vestra_test::PeakMemoryBytes();
  const auto start = std::chrono::steady_clock::now();

  if (c.error == nullptr) {
    EXPECT_EQ(CameraIds(), (std::vector<int>{1000, 0, 1002}));
  } else {
    try {
      CameraIds();
      ADD_FAILURE() << "the catalogue answered";
    } catch (const web::http::http_exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      // Where the text counts the bytes received, the header block counts.
      EXPECT_EQ(std::string(e.what()).find(" 0 bytes received"), std::string::npos) << e.what();
    }
  }

  const auto took = std::chrono::steady_clock::now() - start;
  // A broken exchange goes out again on a fresh connection, 3 tries in all.
  EXPECT_LT(took, std::chrono::seconds(3 * 3 + 5)) << "the exchange bound per try plus slack";
  EXPECT_LT(vestra_test::PeakMemoryBytes() - memoryBefore, size_t{64} << 20);
  EXPECT_EQ(vestra_test::ThreadsExcept(kStandIn), threadsBefore);
  EXPECT_EQ(vestra_test::ClientSocketsTo(server.port()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, HostileServer,
    ::testing::Values(
        HostileCase{"NoAnswerAfterAccept", [](ReplySocket& s) { s.AwaitClientClose(); },
                    "no data received"},
        HostileCase{"HeadersThenSilence",
                    [](ReplySocket& s) {
                      if (s.Send(kHead200 + "Content-Length: 100\r\n\r\n")) s.AwaitClientClose();
                    },
                    "no data received"},
        HostileCase{"BodyTrickledPastTheOverallBound",
                    [](ReplySocket& s) {
                      if (!s.Send(kHead200 + "Content-Length: 100000\r\n\r\n")) return;
                      while (s.Send(" ") && s.Pause(std::chrono::milliseconds(100))) {
                      }
                    },
                    "timed out"},
        HostileCase{"TwoMiBBody",
                    [](ReplySocket& s) {
                      s.Send(kHead200 + "Content-Length: 2097152\r\n\r\n" + std::string(2 << 20, ' '));
                    },
                    "body exceeds"},
        HostileCase{"EndlessBody", Endless(kHead200 + "\r\n", std::string(64 << 10, ' ')),
                    "body exceeds"},
        // One endless text costs no memory, and is read only so far.
        HostileCase{"EndlessMessage", Endless(kHead200 + "\r\n{\"msg\":\"", std::string(64 << 10, 'x')),
                    "body exceeds"},
        HostileCase{"EndlessChunkedBody",
                    Endless(kHead200 + "Transfer-Encoding: chunked\r\n\r\n",
                            "10000\r\n" + std::string(64 << 10, ' ') + "\r\n"),
                    "body exceeds"},
        HostileCase{"Non200WithEndlessBody",
                    Endless("HTTP/1.1 500 Internal Server Error\r\n\r\n", std::string(64 << 10, 'x')),
                    nullptr},
        HostileCase{"ResetMidBody",
                    [](ReplySocket& s) {
                      if (!s.Send(kHead200 + "Content-Length: 1000\r\n\r\n{\"data\":")) return;
                      s.Pause(std::chrono::milliseconds(50));
                      s.Reset();
                    },
                    "reset"},
        HostileCase{"EndlessHeaderBlock",
                    Endless("HTTP/1.1 200 OK\r\n", "X-Padding: " + std::string(100, 'a') + "\r\n"),
                    "header block exceeds"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// --- Connections the server ends ----------------------------------------

struct DroppedCase {
  const char* name;
  ConnectionPolicy policy;
  std::chrono::milliseconds pageDelay;  // of every camera page after the first
};

class DroppedConnections : public WebApiTransportTest,
                           public ::testing::WithParamInterface<DroppedCase> {};

// A kept-alive connection that the server has closed, unannounced, is replaced
// without failing anything.
TEST_P(DroppedConnections, NeverFailTheCatalogue) {
  const DroppedCase& c = GetParam();
  server.SetConnectionPolicy(c.policy);
  server.SetRecording(false);
  constexpr int kCameras = 1000;
  SetCameras(kCameras);
  for (int page = 2; page <= 4; ++page) {
    sdkdouble::PageOverride slow;
    slow.delay = c.pageDelay;
    sdkdouble::QueuePageOverride(sdkdouble::Fn::kGetCameraInfo, c.pageDelay.count() > 0 ? slow : sdkdouble::PageOverride{});
  }
  EXPECT_EQ(CameraIds(), ExpectedIds(kCameras));
  EXPECT_EQ(vestra_test::ClientSocketsTo(server.port()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, DroppedConnections,
    ::testing::Values(
        DroppedCase{"ClosesAfterEveryReply", {1, {}}, {}},
        DroppedCase{"ServesFiftyRequestsPerConnection", {50, {}}, {}},
        DroppedCase{"IdleTimeoutShorterThanAPage", {0, std::chrono::milliseconds(100)},
                    std::chrono::milliseconds(300)}),
    [](const ::testing::TestParamInfo<DroppedCase>& info) { return info.param.name; });

// --- Threads ----------------------------------------------------------------

// Against an address the lookups run on the calling thread alone: the host
// never sees a thread of the plug-in's, during the call or after it.
TEST_F(WebApiTransportTest, NoThreadAtAllAgainstAnAddress) {
  const int before = vestra_test::ThreadsExcept(kStandIn);
  std::atomic<int> most{0};
  server.SetResponder([&most](const Received& request) {
    const int now = vestra_test::ThreadsExcept(kStandIn);
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    return IdFromCode(request);
  });
  SetCameras(50);
  EXPECT_EQ(CameraIds(), ExpectedIds(50));
  EXPECT_EQ(most.load(), before);
  EXPECT_EQ(vestra_test::ThreadsExcept(kStandIn), before);
}

// A name is resolved on a short-lived thread, which is gone when the call
// returns.
TEST_F(WebApiTransportTest, NoThreadOutlivesTheCallAgainstAName) {
  LogIn("localhost");
  const int before = vestra_test::ThreadsExcept(kStandIn);
  SetCameras(20);
  EXPECT_EQ(CameraIds(), ExpectedIds(20));
  // A joined thread can linger in /proc for a moment after its join.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (vestra_test::ThreadsExcept(kStandIn) != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(vestra_test::ThreadsExcept(kStandIn), before);
  EXPECT_EQ(vestra_test::ClientSocketsTo(server.port()), 0);
}

// The in-flight setting fixes the window: 1 is one connection, one lookup
// after another, 8 is eight. Values outside 1..64 mean the default, a window
// that starts at 8 and doubles per window's worth of answers while nothing
// says the server is full (200 lookups: to 64 when nothing disturbs it).
TEST_F(WebApiTransportTest, LookupsInFlightSetting) {
  SetCameras(40);
  setenv("VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", "1", 1);
  EXPECT_EQ(CameraIds(), ExpectedIds(40));
  EXPECT_EQ(server.AcceptedConnections(), 1);
  server.SetReplyDelay(std::chrono::milliseconds(5));
  setenv("VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", "8", 1);
  int before = server.AcceptedConnections();
  EXPECT_EQ(CameraIds(), ExpectedIds(40));
  EXPECT_EQ(server.AcceptedConnections() - before, 8);
  SetCameras(200);
  for (const char* value : {"0", "65", "8x", "-3", "99999999999999999999"}) {
    setenv("VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", value, 1);
    before = server.AcceptedConnections();
    EXPECT_EQ(CameraIds(), ExpectedIds(200)) << value;
    // The window adapts: its first answer grows it past 8 whatever the
    // timing (the fast start), and it never passes 64.
    const int connections = server.AcceptedConnections() - before;
    EXPECT_GT(connections, 8) << value;
    EXPECT_LE(connections, 64) << value;
  }
}

// --- Replies for this request, and whole --------------------------------

// Counts each camera's requests, on the stand-in's threads; read once the
// catalogue has returned.
class TriesPerCamera {
 public:
  // The number of this request among its camera's, from 1.
  int Count(const Received& request) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ++m_tries[CameraNumber(request)];
  }
  std::map<int, int> Tries() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tries;
  }

 private:
  mutable std::mutex m_mutex;
  std::map<int, int> m_tries;
};

// Each camera's reply names it, as the simulated VMS's do.
Reply NamedIdFromCode(const Received& request) {
  return Reply{200, NamedCameraListBody(std::to_string(1000 + CameraNumber(request)), SysCodes(request))};
}

// A copy of a reply a few milliseconds after it, on the same kept-alive
// connection, would shift every later reply on it by one. Every camera still
// gets its own id: the copy is read as the next request's reply only to be
// refused as naming another camera, and that lookup goes out again on a
// fresh connection.
TEST_F(WebApiTransportTest, AStrayCopyOfAReplyNeverGivesACameraAnotherCamerasId) {
  constexpr int kCameras = 400;
  server.SetResponder([](const Received& request) {
    Reply reply = NamedIdFromCode(request);
    if (CameraNumber(request) % 50 == 7) reply.strayCopyAfter = std::chrono::milliseconds(5);
    return reply;
  });
  server.SetReplyDelay(std::chrono::microseconds(500));
  SetCameras(kCameras);
  for (int run = 0; run < 3; ++run) EXPECT_EQ(CameraIds(), ExpectedIds(kCameras)) << run;
  for (const Received& request : server.Requests()) EXPECT_TRUE(request.tokenValid);
}

struct StrayCase {
  const char* name;
  const char* lookupsInFlight;  // the setting: "0" lets the window adapt
  bool strayNamesNoCamera;      // otherwise the stray is a copy of the reply
};

class Strays : public WebApiTransportTest, public ::testing::WithParamInterface<StrayCase> {};

// Every reply is followed 1 ms later, on its connection, by a stray: a copy
// of it, or a reply naming no camera. Whatever the window, the catalogue
// completes and every camera keeps its own id: a stray read as a reply is
// told by the camera it names, or by naming none from a server that names
// them, and from then on no connection carries a second request.
TEST_P(Strays, AfterEveryReplyNeverCostACameraItsId) {
  const StrayCase& c = GetParam();
  setenv("VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", c.lookupsInFlight, 1);
  const bool nameless = c.strayNamesNoCamera;
  server.SetResponder([nameless](const Received& request) {
    Reply reply = NamedIdFromCode(request);
    reply.strayCopyAfter = std::chrono::milliseconds(1);
    if (nameless) reply.strayBody = CameraListBody("7");
    return reply;
  });
  server.SetRecording(false);
  constexpr int kCameras = 400;
  SetCameras(kCameras);
  for (int run = 0; run < 3; ++run) EXPECT_EQ(CameraIds(), ExpectedIds(kCameras)) << run;
  EXPECT_EQ(vestra_test::ClientSocketsTo(server.port()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, Strays,
    ::testing::Values(StrayCase{"CopiesWindowAt8", "8", false}, StrayCase{"CopiesWindowAt64", "64", false},
                      StrayCase{"CopiesWindowAdapting", "0", false},
                      StrayCase{"NamelessWindowAt8", "8", true}, StrayCase{"NamelessWindowAt64", "64", true},
                      StrayCase{"NamelessWindowAdapting", "0", true}),
    [](const ::testing::TestParamInfo<StrayCase>& info) { return info.param.name; });

// An unknown camera answered with an empty list by a server that names the
// cameras it knows is asked once more on a fresh connection, and keeps its 0.
TEST_F(WebApiTransportTest, AnEmptyAnswerFromAServerThatNamesCamerasStands) {
  auto tries = std::make_shared<TriesPerCamera>();
  server.SetResponder([tries](const Received& request) {
    tries->Count(request);
    if (CameraNumber(request) % 10 == 3) return Reply{200, "{\"data\":{\"list\":[]}}"};
    return NamedIdFromCode(request);
  });
  setenv("VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", "1", 1);
  constexpr int kCameras = 40;
  SetCameras(kCameras);
  std::vector<int> expected = ExpectedIds(kCameras);
  for (int i = 3; i < kCameras; i += 10) expected[i] = 0;
  EXPECT_EQ(CameraIds(), expected);
  for (const auto& [camera, count] : tries->Tries()) EXPECT_LE(count, camera % 10 == 3 ? 2 : 1) << camera;
}

// Ten refusals at once spend the retry budget; an exchange broken just after
// is still tried again, and the catalogue completes with every id.
TEST_F(WebApiTransportTest, ABrokenExchangeIsTriedAgainWhateverRefusalsSpent) {
  auto tries = std::make_shared<TriesPerCamera>();
  server.SetResponder([tries](const Received& request) {
    const int n = tries->Count(request);
    const int camera = CameraNumber(request);
    if (camera < 10 && n == 1) return Reply{503, "", {}, nullptr, {"Retry-After: 1"}};
    Reply reply = IdFromCode(request);
    if (camera == 10 && n == 1) reply.script = [](ReplySocket& s) { s.Reset(); };
    return reply;
  });
  setenv("VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", "16", 1);
  SetCameras(11);
  EXPECT_EQ(CameraIds(), ExpectedIds(11));
}

struct CutOffCase {
  const char* name;
  std::function<void(ReplySocket&)> script;
};

// Replies that end before they are whole, for camera 1 of three: on the first
// try only, the lookup goes out again and the catalogue completes with every
// id; on every try, the catalogue fails with the transport's error. Never is
// such a reply taken as an answer (id 0 and success).
class CutOffReplies : public WebApiTransportTest,
                      public ::testing::WithParamInterface<std::tuple<CutOffCase, bool>> {};

TEST_P(CutOffReplies, AreNeverAnAnswer) {
  const CutOffCase& c = std::get<0>(GetParam());
  const bool everyTry = std::get<1>(GetParam());
  setenv("VESTRA_WEBAPI_IDLE_TIMEOUT_S", "2", 1);
  auto tries = std::make_shared<TriesPerCamera>();
  const auto script = c.script;
  server.SetResponder([script, tries, everyTry](const Received& request) {
    Reply reply = IdFromCode(request);
    const int n = tries->Count(request);
    if (CameraNumber(request) == 1 && (everyTry || n == 1)) reply.script = script;
    return reply;
  });
  SetCameras(3);
  if (everyTry) {
    EXPECT_THROW(CameraIds(), web::http::http_exception);
    EXPECT_EQ(tries->Tries()[1], 3);
  } else {
    EXPECT_EQ(CameraIds(), ExpectedIds(3));
    EXPECT_EQ(tries->Tries()[1], 2);
  }
  EXPECT_EQ(vestra_test::ClientSocketsTo(server.port()), 0);
}

const std::string kBody1001 = CameraListBody("1001");

INSTANTIATE_TEST_SUITE_P(
    Replies, CutOffReplies,
    ::testing::Combine(
        ::testing::Values(
            CutOffCase{"StatusLineThenClose", [](ReplySocket& s) { s.Send("HTTP/1.1 200 OK\r\n"); }},
            CutOffCase{"CloseInsideAHeaderLine",
                       [](ReplySocket& s) { s.Send(kHead200 + "Content-Len"); }},
            CutOffCase{"CloseBeforeTheBlankLine",
                       [](ReplySocket& s) { s.Send(kHead200 + "Content-Length: 10\r\n"); }},
            CutOffCase{"InterimReplyThenClose",
                       [](ReplySocket& s) { s.Send("HTTP/1.1 100 Continue\r\n\r\n"); }},
            CutOffCase{"InterimReplyThenAStatusLine",
                       [](ReplySocket& s) { s.Send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"); }},
            CutOffCase{"ShortBody",
                       [](ReplySocket& s) {
                         s.Send(kHead200 + "Content-Length: " + std::to_string(kBody1001.size() + 10) +
                                "\r\n\r\n" + kBody1001);
                       }},
            CutOffCase{"ChunkedWithoutItsLastChunk",
                       [](ReplySocket& s) {
                         char size[16];
                         std::snprintf(size, sizeof size, "%zx", kBody1001.size());
                         s.Send(kHead200 + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + kBody1001 +
                                "\r\n");
                       }},
            CutOffCase{"SwitchingProtocolsUnasked",
                       [](ReplySocket& s) {
                         s.Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n" +
                                kHead200 + "Content-Length: " + std::to_string(kBody1001.size()) + "\r\n\r\n" +
                                kBody1001);
                         s.AwaitClientClose();
                       }},
            CutOffCase{"ResetMidReply",
                       [](ReplySocket& s) {
                         if (!s.Send(kHead200 + "Content-Length: 1000\r\n\r\n{\"data\":")) return;
                         s.Pause(std::chrono::milliseconds(20));
                         s.Reset();
                       }}),
        ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "EveryTry" : "FirstTry");
    });

// The idle bound runs from the last byte received: a header line dripped a
// byte every 0.4 s for 4.4 s passes a 2 s idle bound on its first try.
TEST_F(WebApiTransportTest, IdleBoundRunsFromTheLastByteInsideAHeaderLine) {
  setenv("VESTRA_WEBAPI_IDLE_TIMEOUT_S", "2", 1);
  setenv("VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", "1", 1);
  auto tries = std::make_shared<TriesPerCamera>();
  server.SetResponder([tries](const Received& request) {
    Reply reply = IdFromCode(request);
    tries->Count(request);
    const std::string body = reply.body;
    reply.script = [body](ReplySocket& s) {
      if (!s.Send(kHead200)) return;
      for (char c : std::string("X-S: 0123\r\n")) {
        if (!s.Send(std::string(1, c)) || !s.Pause(std::chrono::milliseconds(400))) return;
      }
      s.Send("Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    return reply;
  });
  SetCameras(1);
  EXPECT_EQ(CameraIds(), ExpectedIds(1));
  EXPECT_EQ(tries->Tries()[0], 1);
}

// An address text names one host or is refused before anything is sent.
enum class AddressOutcome {
  kReachesTheStandIn,
  kGoesOut,  // not refused: the resolver or the connection decide (the stand-in listens on IPv4 only)
  kRefused,
};

struct AddressCase {
  const char* host;
  AddressOutcome outcome;
};

TEST_F(WebApiTransportTest, AnAddressTextNamesOneHostOrNothingIsSent) {
  constexpr AddressOutcome kReaches = AddressOutcome::kReachesTheStandIn, kGoesOut = AddressOutcome::kGoesOut,
                           kRefused = AddressOutcome::kRefused;
  const std::vector<AddressCase> cases = {
      {"127.0.0.1", kReaches},     {"localhost", kReaches},      {"localhost.", kGoesOut},
      {"::1", kGoesOut},           {"[::1]", kGoesOut},          {"127.0.0.010", kRefused},
      {"127.000.000.001", kRefused}, {"0177.0.0.1", kRefused},   {"0x7f.0.0.1", kRefused},
      {"0x7F.1", kRefused},        {"127.1", kRefused},          {"2130706433", kRefused},
      {"0x7f000001", kRefused},    {"127.0.0.0x1", kRefused},    {"localhost.0x1", kRefused},
      {"localhost.1", kRefused},   {"1.2.3.4.5", kRefused},      {"127.0.0.1.", kRefused},
      {"[::ffff:127.0.0.010]", kRefused}, {"[::1%lo]", kRefused}, {"127.0.0.1 ", kRefused},
      {"::1%lo", kRefused},        {"localhost..", kRefused},    {"localhost.1.", kRefused},
  };
  SetCameras(2);
  for (const AddressCase& c : cases) {
    LogIn(c.host);
    const int before = server.AcceptedConnections();
    const size_t requests = server.Requests().size();
    vestra_test::Request request("");
    std::string reply = "untouched";
    switch (c.outcome) {
      case AddressOutcome::kReachesTheStandIn:
        EXPECT_EQ(CameraIds(), ExpectedIds(2)) << c.host;
        EXPECT_GT(server.AcceptedConnections(), before) << c.host;
        break;
      case AddressOutcome::kGoesOut:
        try {
          adapter->GetResourceList(request.buffer, reply);
        } catch (const web::uri_exception& e) {
          ADD_FAILURE() << c.host << " refused: " << e.what();
        } catch (const std::exception&) {
          // The name did not resolve here, or nothing listens at the address.
        }
        break;
      case AddressOutcome::kRefused:
        EXPECT_THROW(adapter->GetResourceList(request.buffer, reply), web::uri_exception) << c.host;
        EXPECT_EQ(reply, "untouched");
        EXPECT_EQ(server.AcceptedConnections(), before) << c.host;
        EXPECT_EQ(server.Requests().size(), requests) << c.host;
        break;
    }
  }
}

// --- A service that stops answering ----------------------------------------

struct HangCase {
  const char* name;
  bool refusalJustBefore;  // the last answer is a 503 asking for 10 s
};

class HangingService : public WebApiTransportTest, public ::testing::WithParamInterface<HangCase> {};

// After 300 answers the service accepts connections and answers nothing. The
// call fails with the transport's error as soon as two exchanges in a row
// have passed the idle bound without a byte, instead of trying each lookup
// left alone: the service receives few requests after it hung, however many
// cameras were left. A lookup waiting to be tried again changes nothing.
TEST_P(HangingService, EndsTheCallAtOnce) {
  const HangCase& c = GetParam();
  setenv("VESTRA_WEBAPI_IDLE_TIMEOUT_S", "1", 1);
  constexpr int kAnswered = 300;
  auto count = std::make_shared<std::atomic<int>>(0);
  const bool refusal = c.refusalJustBefore;
  server.SetResponder([count, refusal](const Received& request) {
    const int n = ++*count;
    Reply reply = IdFromCode(request);
    if (n > kAnswered) reply.script = [](ReplySocket& s) { s.AwaitClientClose(); };
    if (refusal && n == kAnswered) return Reply{503, "", {}, nullptr, {"Retry-After: 10"}};
    return reply;
  });
  server.SetRecording(false);
  SetCameras(1000);
  try {
    CameraIds();
    ADD_FAILURE() << "the catalogue answered";
  } catch (const web::http::http_exception& e) {
    EXPECT_NE(std::string(e.what()).find("stopped answering"), std::string::npos) << e.what();
  }
  // A lookup the server passed over before it hung is silent on its own and
  // goes out again: at most a second window's worth.
  EXPECT_LE(count->load() - kAnswered, 2 * 64 + 2) << "a window's worth, the passed over again, and the retries";
  EXPECT_EQ(vestra_test::ClientSocketsTo(server.port()), 0);
}

INSTANTIATE_TEST_SUITE_P(Services, HangingService,
                         ::testing::Values(HangCase{"Silent", false}, HangCase{"SilentAfterARefusal", true}),
                         [](const ::testing::TestParamInfo<HangCase>& info) { return info.param.name; });

// Each refusal of camera 1 is trickled a byte every 0.1 s over 1.8 s, never
// idle long enough to pass the idle bound: the lookup's tries together stay
// within twice the exchange bound (4 s here), and past it the lookup fails
// with the transport's error rather than going out again.
TEST_F(WebApiTransportTest, ALookupsTriesTogetherStayWithinTheirBound) {
  setenv("VESTRA_WEBAPI_IDLE_TIMEOUT_S", "1", 1);
  setenv("VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S", "2", 1);
  auto tries = std::make_shared<TriesPerCamera>();
  server.SetResponder([tries](const Received& request) {
    tries->Count(request);
    Reply reply = IdFromCode(request);
    if (CameraNumber(request) != 1) return reply;
    reply.script = [](ReplySocket& s) {
      const std::string whole = "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n";
      for (size_t i = 0; i < 18; ++i) {
        if (!s.Send(whole.substr(i * whole.size() / 18, (i + 1) * whole.size() / 18 - i * whole.size() / 18)) ||
            !s.Pause(std::chrono::milliseconds(100))) {
          return;
        }
      }
      if (s.Send("\r\n")) s.AwaitClientClose();
    };
    return reply;
  });
  SetCameras(3);
  try {
    CameraIds();
    ADD_FAILURE() << "the catalogue answered";
  } catch (const web::http::http_exception& e) {
    EXPECT_NE(std::string(e.what()).find("took longer than 4 s"), std::string::npos) << e.what();
  }
  EXPECT_LE(tries->Tries()[1], 3);
}

// --- Refusals ----------------------------------------------------------------

struct RefusalCase {
  const char* name;
  int status;
  std::vector<std::string> headers;
};

class Refusals : public WebApiTransportTest, public ::testing::WithParamInterface<RefusalCase> {};

// Cameras 2, 5 and 7 of ten are refused on their first try and answered on
// the next: every camera keeps its own id, and every request is correctly
// signed, the one sent again with it.
TEST_P(Refusals, AreTriedAgainSignedAfresh) {
  const RefusalCase& c = GetParam();
  auto tries = std::make_shared<TriesPerCamera>();
  server.SetResponder([c, tries](const Received& request) {
    const int n = tries->Count(request);
    const int camera = CameraNumber(request);
    if ((camera == 2 || camera == 5 || camera == 7) && n == 1) {
      return Reply{c.status, "{\"msg\":\"come back later\"}", {}, nullptr, c.headers};
    }
    return IdFromCode(request);
  });
  SetCameras(10);
  EXPECT_EQ(CameraIds(), ExpectedIds(10));
  const std::map<int, int> expectedTries = {{0, 1}, {1, 1}, {2, 2}, {3, 1}, {4, 1},
                                            {5, 2}, {6, 1}, {7, 2}, {8, 1}, {9, 1}};
  EXPECT_EQ(tries->Tries(), expectedTries);
  for (const Received& request : server.Requests()) EXPECT_TRUE(request.tokenValid) << request.body;
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, Refusals,
    ::testing::Values(RefusalCase{"TooManyRequestsRetryAfterZero", 429, {"Retry-After: 0"}},
                      RefusalCase{"UnavailableRetryAfterZero", 503, {"Retry-After: 0"}},
                      RefusalCase{"UnavailableRetryAfterAPastDate", 503,
                                  {"Retry-After: Sun, 06 Nov 1994 08:49:37 GMT"}},
                      RefusalCase{"UnavailableRetryAfterUnparsable", 503, {"Retry-After: soon"}},
                      RefusalCase{"Unavailable", 503, {}},
                      RefusalCase{"BadGateway", 502, {}},
                      RefusalCase{"GatewayTimeout", 504, {}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// The wait the server asks for is kept: the next try comes no sooner. The
// setting VESTRA_WEBAPI_RETRY_WAIT_MAX_S caps it.
TEST_F(WebApiTransportTest, RetryAfterIsWaitedForUpToTheSetting) {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  std::chrono::system_clock::time_point secondArrival;
  std::string retryAfter;
  server.SetResponder([&](const Received& request) {
    std::lock_guard<std::mutex> lock(mutex);
    arrivals.push_back(std::chrono::steady_clock::now());
    if (arrivals.size() == 2) secondArrival = std::chrono::system_clock::now();
    if (arrivals.size() == 1) return Reply{503, "", {}, nullptr, {"Retry-After: " + retryAfter}};
    return IdFromCode(request);
  });
  SetCameras(1);
  const auto gap = [&](const std::string& asked) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      arrivals.clear();
      retryAfter = asked;
    }
    EXPECT_EQ(CameraIds(), ExpectedIds(1));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(arrivals.size(), 2u);
    return arrivals.size() == 2 ? arrivals[1] - arrivals[0] : std::chrono::steady_clock::duration::zero();
  };

  const auto secondArrivedAt = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return secondArrival;
  };

  EXPECT_GE(gap("2"), std::chrono::seconds(2));
  // HTTP-dates three seconds ahead, in the asctime form and, lowercase, in
  // the RFC 850 form: the lookup is asked again once the date has come (the
  // wait is counted in whole milliseconds), however late the refusal was read.
  const auto dateAhead = [](const char* format, std::chrono::system_clock::time_point* at) {
    const std::time_t when = std::time(nullptr) + 3;
    *at = std::chrono::system_clock::from_time_t(when);
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, format, &parts));
  };
  std::chrono::system_clock::time_point date;
  gap(dateAhead("%a %b %e %H:%M:%S %Y", &date));
  EXPECT_GE(secondArrivedAt(), date - std::chrono::milliseconds(1));
  std::string rfc850 = dateAhead("%A, %d-%b-%y %H:%M:%S GMT", &date);
  for (char& c : rfc850) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  gap(rfc850);
  EXPECT_GE(secondArrivedAt(), date - std::chrono::milliseconds(1));
  setenv("VESTRA_WEBAPI_RETRY_WAIT_MAX_S", "1", 1);
  const auto capped = gap("10");
  EXPECT_GE(capped, std::chrono::seconds(1));
  EXPECT_LT(capped, std::chrono::seconds(10));
}

// A lookup waiting to be tried again holds up no SDK page: camera 1, refused
// with Retry-After: 2 on its first try, is asked again only after the next
// page's lookups have gone out, and still keeps its id.
TEST_F(WebApiTransportTest, ALookupWaitingToRetryHoldsUpNoPage) {
  auto tries = std::make_shared<TriesPerCamera>();
  server.SetResponder([tries](const Received& request) {
    if (CameraNumber(request) == 1 && tries->Count(request) == 1) {
      return Reply{503, "", {}, nullptr, {"Retry-After: 2"}};
    }
    return IdFromCode(request);
  });
  constexpr int kCameras = 500;  // two SDK pages
  SetCameras(kCameras);
  EXPECT_EQ(CameraIds(), ExpectedIds(kCameras));
  const std::vector<Received> requests = server.Requests();
  size_t firstOfPage2 = requests.size(), retryOfCamera1 = requests.size();
  int seenCamera1 = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const int camera = CameraNumber(requests[i]);
    if (camera >= 400) firstOfPage2 = std::min(firstOfPage2, i);
    if (camera == 1 && ++seenCamera1 == 2) retryOfCamera1 = i;
  }
  EXPECT_LT(firstOfPage2, retryOfCamera1);
}

// Two Retry-After lines in one reply ask for no wait of their own: the
// lookup comes back after its backoff, not after the 10 s each line names.
TEST_F(WebApiTransportTest, SeveralRetryAfterLinesAskForNoWait) {
  auto tries = std::make_shared<TriesPerCamera>();
  server.SetResponder([tries](const Received& request) {
    if (tries->Count(request) == 1) {
      return Reply{503, "", {}, nullptr, {"Retry-After: 10", "Retry-After: 10"}};
    }
    return IdFromCode(request);
  });
  SetCameras(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CameraIds(), ExpectedIds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_EQ(tries->Tries(), (std::map<int, int>{{0, 2}}));
}

// Every other status is an answer: id 0, with a single request (a 401 of a
// lookup sent before the server first answered is asked once more).
TEST_F(WebApiTransportTest, OtherStatusesAnswerZeroWithOneRequest) {
  const std::map<int, int> statusOf = {{1, 404}, {2, 500}, {3, 400}, {4, 201}, {5, 401}};
  auto tries = std::make_shared<TriesPerCamera>();
  server.SetResponder([statusOf, tries](const Received& request) {
    tries->Count(request);
    const auto status = statusOf.find(CameraNumber(request));
    if (status != statusOf.end()) return Reply{status->second, CameraListBody("77")};
    return IdFromCode(request);
  });
  SetCameras(7);
  EXPECT_EQ(CameraIds(), (std::vector<int>{1000, 0, 0, 0, 0, 0, 1006}));
  for (const auto& [camera, count] : tries->Tries()) EXPECT_LE(count, camera == 5 ? 2 : 1) << camera;
}

// A server that refuses everything is down: nothing but a probe goes out
// until the outage bound passes, and the call fails with what the server
// answered and for how long, never with every id 0. The same when it asks
// for the longest wait.
TEST_F(WebApiTransportTest, AServerRefusingEverythingIsAnOutageThatFailsTheCall) {
  setenv("VESTRA_WEBAPI_OUTAGE_S", "2", 1);
  for (const Reply& refusal : {Reply{503, ""}, Reply{429, "", {}, nullptr, {"Retry-After: 10"}}}) {
    server.SetResponder([refusal](const Received&) { return refusal; });
    SetCameras(2000);
    const size_t before = server.Requests().size();
    const auto start = std::chrono::steady_clock::now();
    try {
      CameraIds();
      ADD_FAILURE() << "the call did not fail";
    } catch (const web::http::http_exception& failure) {
      const std::string message = failure.what();
      EXPECT_NE(message.find("HTTP " + std::to_string(refusal.status)), std::string::npos) << message;
      EXPECT_NE(message.find("refused every lookup for"), std::string::npos) << message;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_LE(server.Requests().size() - before, 100u);
  }
  unsetenv("VESTRA_WEBAPI_OUTAGE_S");
}

// Nothing listening: the transport's exception, promptly, without retries.
TEST_F(WebApiTransportTest, NothingListeningStillFailsPromptly) {
  const webapi_standin::ClosedLoopbackPort closed;
  vestra_test::LogIn(*adapter, "127.0.0.1", closed.port());
  SetCameras(20);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(CameraIds(), web::http::http_exception);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
