// The web-API lookups of GetResourceList against servers that misbehave, as a
// host meets them: through the plug-in loaded with dlopen, the SDK double and
// the loopback stand-in scripting its replies byte by byte.
#include <cpprest/http_msg.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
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
using webapi_standin::ConnectionPolicy;
using webapi_standin::Received;
using webapi_standin::Reply;
using webapi_standin::ReplySocket;
using webapi_standin::WebApiStandIn;

constexpr auto kStandIn = webapi_standin::kStandInThreadName;

std::string CameraCode(int i) { return "cam-" + std::to_string(i); }

// A single-code lookup's body carries one code such as "cam-7" under sysCodes; the parse result is
// not checked, so an unreadable body gives an empty string.
std::string SysCodes(const Received& request) {
  Json::Value body;
  Json::Reader().parse(request.body, body, false);
  return body["sysCodes"].asString();
}

// Skips the four characters of "cam-": "cam-17" gives 17.
int CameraNumber(const Received& request) { return std::stoi(SysCodes(request).substr(4)); }

// Camera i answers id 1000 + i, so "cam-3" gets 1003, the numbering that ExpectedIds builds.
Reply IdFromCode(const Received& request) {
  return Reply{200, CameraListBody(std::to_string(1000 + CameraNumber(request)))};
}

// The SDK double lists count cameras, "cam-0" to "cam-<count-1>", in that order, which is the
// order CameraIds returns their ids in.
void SetCameras(int count) {
  std::vector<CameraRecord> cameras;
  for (int i = 0; i < count; ++i) {
    cameras.push_back(sdkdouble::MakeCamera(CameraCode(i), "Camera", 1, "dev", "r"));
  }
  sdkdouble::SetCameras(std::move(cameras));
}

class WebApiTransportTest : public ::testing::Test {
 protected:
  // The double is reset before the adapter is made and logs in, so no cameras or page overrides of
  // an earlier test remain; every camera answers IdFromCode unless a test sets another responder.
  void SetUp() override {
    sdkdouble::Reset();
    server.SetResponder(IdFromCode);
    adapter = vestra_test::NewAdapter();
    LogIn("127.0.0.1");
  }
  void TearDown() override {
    // Each test's settings end with it, so a timeout or in-flight value set by one test never
    // reaches the next.
    for (const char* name : {"VESTRA_WEBAPI_CONNECT_TIMEOUT_S", "VESTRA_WEBAPI_IDLE_TIMEOUT_S",
                             "VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S", "VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT"}) {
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

  // Matches IdFromCode: count 3 gives {1000, 1001, 1002}.
  static std::vector<int> ExpectedIds(int count) {
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) ids.push_back(1000 + i);
    return ids;
  }

  // Declared before adapter, so the server is destroyed after the adapter and still answers while
  // the adapter shuts down.
  WebApiStandIn server;
  std::unique_ptr<ORVANTA::IOrvantaVestraImp> adapter;
};

// --- Hostile replies ------------------------------------------------------

const std::string kHead200 = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";

// Sends piece over and over until the client goes.
std::function<void(ReplySocket&)> Endless(std::string head, std::string piece) {
  // The head goes once, then piece repeats until a Send fails, which happens once the client has
  // closed the connection.
  return [head, piece](ReplySocket& socket) {
    if (!socket.Send(head)) return;
    while (socket.Send(piece)) {
    }
  };
}

struct HostileCase {
  const char* name;
  std::function<void(ReplySocket&)> script;  // for camera 1
  // With null, the case passes only when the call succeeds and camera 1 gets id 0.
  const char* error;  // part of the transport's message; null: camera 1 answers 0
};

class HostileServer : public WebApiTransportTest, public ::testing::WithParamInterface<HostileCase> {};

// Camera 1 of three meets the hostile reply. Each case ends within its bounds
// (set short here), as the transport's failure or with id 0, and leaves no
// thread, socket or memory behind.
TEST_P(HostileServer, EndsWithinItsBoundsAndLeavesNothingBehind) {
  const HostileCase& c = GetParam();
  // Bounds kept short so each case ends in seconds; the client's lookup bound is twice the
  // exchange bound, here 6 s.
  setenv("VESTRA_WEBAPI_CONNECT_TIMEOUT_S", "2", 1);
  setenv("VESTRA_WEBAPI_IDLE_TIMEOUT_S", "1", 1);
  setenv("VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S", "3", 1);
  // Captured by value, so the responder keeps its own copy of the script for as long as the server
  // holds it.
  const auto script = c.script;
  server.SetResponder([script](const Received& request) {
    Reply reply = IdFromCode(request);
    // Only camera 1's reply runs the hostile script; cameras 0 and 2 answer as usual, which shows
    // that one bad exchange does not spoil the others.
    if (CameraNumber(request) == 1) reply.script = script;
    return reply;
  });
  SetCameras(3);
  // Baselines are taken after the responder and cameras are set, so only the call itself can
  // change them.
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
    }
  }

  const auto took = std::chrono::steady_clock::now() - start;
  // 3 s exchange bound plus 5 s slack: 8 s in all.
  EXPECT_LT(took, std::chrono::seconds(3 + 5)) << "the exchange bound plus slack";
  // 64 << 20 is 64 MiB; an endless body held in memory would pass it.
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
                      // A body of 100 bytes is promised and never sent, so the client receives
                      // nothing more until its idle bound.
                      if (s.Send(kHead200 + "Content-Length: 100\r\n\r\n")) s.AwaitClientClose();
                    },
                    "no data received"},
        HostileCase{"BodyTrickledPastTheOverallBound",
                    [](ReplySocket& s) {
                      // One byte every 100 ms never leaves the connection silent for the 1 s idle
                      // bound, so only the 3 s exchange bound can end it.
                      if (!s.Send(kHead200 + "Content-Length: 100000\r\n\r\n")) return;
                      while (s.Send(" ") && s.Pause(std::chrono::milliseconds(100))) {
                      }
                    },
                    "timed out"},
        HostileCase{"TwoMiBBody",
                    [](ReplySocket& s) {
                      // 2 << 20 is 2097152 bytes, exactly the length announced, so the only
                      // failure is the size.
                      s.Send(kHead200 + "Content-Length: 2097152\r\n\r\n" + std::string(2 << 20, ' '));
                    },
                    "body exceeds"},
        HostileCase{"EndlessBody", Endless(kHead200 + "\r\n", std::string(64 << 10, ' ')),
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
                      // Part of a JSON body, then a reset instead of the rest.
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
  // A zero delay queues empty overrides, which leave those pages as they are.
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
  // Pages 2 to 4 are the pages after the first, so a delay longer than the server's idle time lets
  // kept-alive connections go stale between pages.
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
  // The highest thread count seen while any request is being answered, that is, while lookups are
  // running.
  std::atomic<int> most{0};
  server.SetResponder([&most](const Received& request) {
    const int now = vestra_test::ThreadsExcept(kStandIn);
    int seen = most.load();
    // compare_exchange_weak reloads seen when it fails, so the loop ends once the stored maximum
    // is at least now, whichever thread raised it.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    return IdFromCode(request);
  });
  SetCameras(50);
  EXPECT_EQ(CameraIds(), ExpectedIds(50));
  // The peak during the call equals the baseline, so no thread was added even for a moment.
  EXPECT_EQ(most.load(), before);
  EXPECT_EQ(vestra_test::ThreadsExcept(kStandIn), before);
}

// A name is resolved on a short-lived thread, which is gone when the call
// returns.
TEST_F(WebApiTransportTest, NoThreadOutlivesTheCallAgainstAName) {
  // Logging in again with a name instead of an address makes the client resolve it.
  LogIn("localhost");
  const int before = vestra_test::ThreadsExcept(kStandIn);
  SetCameras(20);
  EXPECT_EQ(CameraIds(), ExpectedIds(20));
  // A joined thread can linger in /proc for a moment after its join.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Polls for up to 2 s, every 10 ms.
  while (vestra_test::ThreadsExcept(kStandIn) != before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(vestra_test::ThreadsExcept(kStandIn), before);
  EXPECT_EQ(vestra_test::ClientSocketsTo(server.port()), 0);
}

// The in-flight setting: 1 is one connection, one lookup after another; values
// outside 1..64 mean the default.
TEST_F(WebApiTransportTest, LookupsInFlightSetting) {
  SetCameras(40);
  // One in flight: every lookup reuses the one kept-alive connection.
  setenv("VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", "1", 1);
  EXPECT_EQ(CameraIds(), ExpectedIds(40));
  EXPECT_EQ(server.AcceptedConnections(), 1);
  // Each value falls back to the default: 0 and 65 lie outside 1..64, "8x" and "-3" hold a
  // non-digit, and the twenty-digit number is rejected once it passes the maximum, before it can
  // overflow.
  for (const char* value : {"0", "65", "8x", "-3", "99999999999999999999"}) {
    setenv("VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", value, 1);
    const int before = server.AcceptedConnections();
    // Each reply waits 5 ms, so lookups overlap and the default window needs its 8 connections.
    server.SetReplyDelay(std::chrono::milliseconds(5));
    EXPECT_EQ(CameraIds(), ExpectedIds(40)) << value;
    EXPECT_EQ(server.AcceptedConnections() - before, 8) << value;
  }
}

}  // namespace
