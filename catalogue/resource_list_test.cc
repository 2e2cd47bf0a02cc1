// GetResourceList through the host boundary: the plug-in loaded with dlopen,
// the SDK test double as its SDK, the loopback stand-in as the VMS web API.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cpprest/base_uri.h>
#include <cpprest/http_msg.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "MonitorData.pb.h"
#include "platform/Process.h"
#include "tests/sdk_double/SdkDouble.h"
#include "tests/support/Plugin.h"
#include "tests/webapi_standin/WebApiStandIn.h"

namespace {

using sdkdouble::Fn;
using vestra_test::LogIn;
using vestra_test::NewAdapter;
using vestra_test::Request;
using vestra_test::RequestOf;
using webapi_standin::CameraListBody;
using webapi_standin::Reply;
using webapi_standin::WebApiStandIn;

using Adapter = std::unique_ptr<ORVANTA::IOrvantaVestraImp>;

bool GetResourceList(ORVANTA::IOrvantaVestraImp& adapter, std::string& reply) {
  Request request("");
  return adapter.GetResourceList(request.buffer, reply);
}

std::string SysCodes(const webapi_standin::Received& request) {
  Json::Value body;
  Json::Reader().parse(request.body, body, false);
  return body["sysCodes"].asString();
}

// Answers each lookup of "cam-<n>" with camera id 1000 + n.
Reply IdFromCode(const webapi_standin::Received& request) {
  const std::string code = SysCodes(request);
  if (code.rfind("cam-", 0) != 0) return Reply{200, R"({"data":{"list":[]}})"};
  return Reply{200, CameraListBody(std::to_string(1000 + std::stoi(code.substr(4))))};
}

std::string CameraCode(int i) { return "cam-" + std::to_string(i); }

// IdFromCode, each reply held back 0 to 3 ms by its camera's number, so that
// the lookups in flight settle in another order than they started.
Reply ScatteredIdFromCode(const webapi_standin::Received& request) {
  Reply reply = IdFromCode(request);
  const std::string code = SysCodes(request);
  if (code.rfind("cam-", 0) == 0) reply.delay = std::chrono::milliseconds(std::stoi(code.substr(4)) * 7 % 4);
  return reply;
}

// The list calls made, as (function, page number asked for).
std::vector<std::pair<Fn, int>> ListCalls() {
  std::vector<std::pair<Fn, int>> calls;
  for (const sdkdouble::Call& call : sdkdouble::Calls()) {
    if (call.fn == Fn::kGetCtrlUnitInfo || call.fn == Fn::kGetRegionInfo ||
        call.fn == Fn::kGetCameraInfo) {
      EXPECT_EQ(call.args, (std::vector<std::string>{call.args[0], "400", "0", "array"}));
      calls.emplace_back(call.fn, std::stoi(call.args[0]));
    }
  }
  return calls;
}

class ResourceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These cases script the web API request by request, one code per
    // lookup, as a site without lists is asked once its probe has gone;
    // the probe and lists have a suite of their own.
    vestra_platform::SetEnvironment("VESTRA_WEBAPI_CODES_PER_LOOKUP", "1");
    sdkdouble::Reset();
    server.SetResponder(IdFromCode);
    adapter = NewAdapter();
    LogIn(*adapter, "127.0.0.1", server.port());
  }
  void TearDown() override {
    vestra_platform::SetEnvironment("VESTRA_WEBAPI_CODES_PER_LOOKUP", "");
    for (const auto& request : server.Requests()) EXPECT_TRUE(request.tokenValid) << request.body;
  }

  // The site of the worked example: Group above Campus above Building A;
  // Floor 2 in Building A, Room under Floor 2, Yard on its own.
  void SetSite() {
    sdkdouble::SetControlUnits({sdkdouble::MakeControlUnit("u1", "Campus", "u0", 1),
                                sdkdouble::MakeControlUnit("u2", "Building A", "u1", 2)});
    sdkdouble::SetRegions({sdkdouble::MakeRegion("r1", "Floor 2", "", "u2", 3),
                           sdkdouble::MakeRegion("r2", "Room", "r1", "", 4),
                           sdkdouble::MakeRegion("r3", "Yard", "", "", 5)});
  }

  static const char* RegionOf(int i) {
    static const char* const kRegions[] = {"r1", "r2", "r3"};
    return kRegions[i % 3];
  }

  static void SetCameras(int count) {
    std::vector<CameraRecord> cameras;
    for (int i = 0; i < count; ++i) {
      cameras.push_back(sdkdouble::MakeCamera(CameraCode(i), "Camera " + std::to_string(i), i % 5,
                                              "dev-" + std::to_string(i / 4), RegionOf(i)));
    }
    sdkdouble::SetCameras(std::move(cameras));
  }

  WebApiStandIn server;
  Adapter adapter;
};

ORVANTA::tagDeviceCamera_V20 ExpectedCamera(int i, const std::string& path) {
  ORVANTA::tagDeviceCamera_V20 camera;
  camera.set_ichannelid(1000 + i);
  camera.set_istate(i % 5);
  camera.set_szchannelname("Camera " + std::to_string(i));
  camera.set_szchannelindex(CameraCode(i));
  camera.set_szdeviceindex("dev-" + std::to_string(i / 4));
  camera.set_szpath(path);
  return camera;
}

TEST_F(ResourceListTest, WorkedExample) {
  SetSite();
  SetCameras(450);
  server.SetResponder(ScatteredIdFromCode);
  std::string reply = "host's own";
  ASSERT_TRUE(GetResourceList(*adapter, reply));

  EXPECT_EQ(ListCalls(), (std::vector<std::pair<Fn, int>>{{Fn::kGetCtrlUnitInfo, 1},
                                                          {Fn::kGetCtrlUnitInfo, 2},
                                                          {Fn::kGetRegionInfo, 1},
                                                          {Fn::kGetRegionInfo, 2},
                                                          {Fn::kGetCameraInfo, 1},
                                                          {Fn::kGetCameraInfo, 2},
                                                          {Fn::kGetCameraInfo, 3}}));

  // One signed lookup per camera. Several are in flight at once, so they may
  // arrive in any order.
  std::multiset<std::string> looked;
  for (const auto& request : server.Requests()) looked.insert(SysCodes(request));
  std::multiset<std::string> cameraCodes;
  for (int i = 0; i < 450; ++i) cameraCodes.insert(CameraCode(i));
  EXPECT_EQ(looked, cameraCodes);

  const std::string paths[] = {"Campus//Building A//Floor 2",
                               "Campus//Building A//Floor 2//Room", "Yard"};
  ORVANTA::VECTOR_DeviceCamera_V20 expected;
  for (int i = 0; i < 450; ++i) {
    ORVANTA::tagDeviceCamera_V20 camera = ExpectedCamera(i, paths[i % 3]);
    camera.set_szparentorganizationcode(RegionOf(i));
    *expected.add_vecdevicecamera() = camera;
  }
  // Byte equality: the seven fields and no others, in SDK order.
  EXPECT_EQ(reply, expected.SerializeAsString());

  // One client for the whole call: a connection per lookup in flight (the
  // window adapts up to 64), and now and then one more when the library hands
  // a finished connection back to its pool just after the next request was
  // started; not one per camera.
  EXPECT_LE(server.AcceptedConnections(), 64);
}

TEST_F(ResourceListTest, EmptyCatalogue) {
  std::string reply = "host's own";
  ASSERT_TRUE(GetResourceList(*adapter, reply));
  EXPECT_EQ(reply, "");
  EXPECT_EQ(ListCalls(), (std::vector<std::pair<Fn, int>>{{Fn::kGetCtrlUnitInfo, 1},
                                                          {Fn::kGetRegionInfo, 1},
                                                          {Fn::kGetCameraInfo, 1}}));
  EXPECT_EQ(server.AcceptedConnections(), 0);
}

// Index codes beyond ASCII reach the web API as the very bytes the SDK gave,
// UTF-8 or not, signed as sent, on every platform; each camera gets its own id.
TEST_F(ResourceListTest, NonAsciiIndexCodesTravelAsTheirBytes) {
  const std::vector<std::string> codes = {"caf\xC3\xA9-1", "\xE6\x91\x84\xE5\x83\x8F-2",
                                          "\xF0\x9F\x93\xB7-3", "raw\xFF\x80-4"};
  std::vector<CameraRecord> cameras;
  for (const std::string& code : codes) {
    cameras.push_back(sdkdouble::MakeCamera(code, "Camera", 1, "dev", "r3"));
  }
  sdkdouble::SetCameras(std::move(cameras));
  server.SetResponder([&codes](const webapi_standin::Received& request) {
    for (size_t i = 0; i < codes.size(); ++i) {
      const std::string sent = "\"sysCodes\":\"" + codes[i] + "\"";
      if (request.body.find(sent) != std::string::npos) {
        return Reply{200, CameraListBody(std::to_string(2000 + i))};
      }
    }
    return Reply{200, R"({"data":{"list":[]}})"};
  });
  std::string reply;
  ASSERT_TRUE(GetResourceList(*adapter, reply));
  ORVANTA::VECTOR_DeviceCamera_V20 catalogue;
  ASSERT_TRUE(catalogue.ParseFromString(reply));
  ASSERT_EQ(catalogue.vecdevicecamera_size(), 4);
  for (const ORVANTA::tagDeviceCamera_V20& camera : catalogue.vecdevicecamera()) {
    const auto at = std::find(codes.begin(), codes.end(), camera.szchannelindex());
    ASSERT_NE(at, codes.end()) << camera.szchannelindex();
    EXPECT_EQ(camera.ichannelid(), 2000 + (at - codes.begin())) << camera.szchannelindex();
  }
  EXPECT_EQ(server.Requests().size(), codes.size());  // TearDown checks every token
}

TEST_F(ResourceListTest, ExactlyOnePageOfCamerasIgnoringTheRequest) {
  SetCameras(400);
  std::string first;
  ASSERT_TRUE(GetResourceList(*adapter, first));
  const std::vector<std::pair<Fn, int>> cameraPages = {{Fn::kGetCameraInfo, 1},
                                                       {Fn::kGetCameraInfo, 2}};
  auto calls = ListCalls();
  EXPECT_EQ((std::vector<std::pair<Fn, int>>(calls.end() - 2, calls.end())), cameraPages);
  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  ASSERT_TRUE(cameras.ParseFromString(first));
  EXPECT_EQ(cameras.vecdevicecamera_size(), 400);

  // The request bytes are not read: garbage or an unusable record change nothing
  // but the lookups' time stamps.
  Request garbage(std::string("\xff\x00\x01 not a message", 18));
  ORVANTA::RequestBuffer unusable{7, -1, nullptr};
  for (ORVANTA::RequestBuffer* request : {&garbage.buffer, &unusable}) {
    std::string again;
    ASSERT_TRUE(adapter->GetResourceList(*request, again));
    EXPECT_EQ(again, first);
  }
}

TEST_F(ResourceListTest, FailedCameraPageLeavesTheReplyUntouched) {
  SetSite();
  SetCameras(450);
  sdkdouble::QueueResult(Fn::kGetCameraInfo, 0);
  sdkdouble::QueueResult(Fn::kGetCameraInfo, 5);
  std::string reply = "host's own";
  EXPECT_FALSE(GetResourceList(*adapter, reply));
  EXPECT_EQ(reply, "host's own");
  EXPECT_EQ(server.Requests().size(), 400u) << "page 1 was looked up before page 2 failed";
  EXPECT_EQ(sdkdouble::CallsOf(Fn::kGetCameraInfo).size(), 2u);
}

// A count above the page size cannot be read from the array: that page counts
// as a failed SDK call.
TEST_F(ResourceListTest, CountAbovePageSizeIsAFailedCall) {
  SetSite();
  SetCameras(3);
  sdkdouble::QueuePageOverride(Fn::kGetRegionInfo, {std::nullopt, std::nullopt, 401, false});
  std::string reply;
  ASSERT_TRUE(GetResourceList(*adapter, reply));
  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  ASSERT_TRUE(cameras.ParseFromString(reply));
  for (const auto& camera : cameras.vecdevicecamera()) EXPECT_EQ(camera.szpath(), "");
  EXPECT_EQ(sdkdouble::CallsOf(Fn::kGetRegionInfo).size(), 1u);

  sdkdouble::QueuePageOverride(Fn::kGetCameraInfo, {std::nullopt, std::nullopt, 401, false});
  reply = "host's own";
  EXPECT_FALSE(GetResourceList(*adapter, reply));
  EXPECT_EQ(reply, "host's own");
}

// Control units: a page served under another number ends the phase and is
// dropped. Regions: the served number is not compared.
TEST_F(ResourceListTest, PageNumberRules) {
  SetSite();
  SetCameras(1);
  sdkdouble::QueuePageOverride(Fn::kGetCtrlUnitInfo, {});
  sdkdouble::QueuePageOverride(Fn::kGetCtrlUnitInfo, {1, 1, std::nullopt, false});
  sdkdouble::QueuePageOverride(Fn::kGetRegionInfo, {7, std::nullopt, std::nullopt, false});
  std::string reply;
  ASSERT_TRUE(GetResourceList(*adapter, reply));

  EXPECT_EQ(ListCalls(), (std::vector<std::pair<Fn, int>>{{Fn::kGetCtrlUnitInfo, 1},
                                                          {Fn::kGetCtrlUnitInfo, 2},
                                                          {Fn::kGetRegionInfo, 1},
                                                          {Fn::kGetRegionInfo, 2},
                                                          {Fn::kGetCameraInfo, 1},
                                                          {Fn::kGetCameraInfo, 2}}));
  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  ASSERT_TRUE(cameras.ParseFromString(reply));
  ASSERT_EQ(cameras.vecdevicecamera_size(), 1);
  // Page 1's control units once: a second copy would repeat their names.
  EXPECT_EQ(cameras.vecdevicecamera(0).szpath(), "Campus//Building A//Floor 2");
}

TEST_F(ResourceListTest, FailedControlUnitOrRegionPhaseOnlyShortensPaths) {
  SetSite();
  SetCameras(3);
  struct Case {
    Fn failing;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {Fn::kGetCtrlUnitInfo, {"Floor 2", "Floor 2//Room", "Yard"}},
      {Fn::kGetRegionInfo, {"", "", ""}},
  };
  for (const Case& c : cases) {
    sdkdouble::QueueResult(c.failing, 9);
    std::string reply;
    ASSERT_TRUE(GetResourceList(*adapter, reply));
    ORVANTA::VECTOR_DeviceCamera_V20 cameras;
    ASSERT_TRUE(cameras.ParseFromString(reply));
    ASSERT_EQ(cameras.vecdevicecamera_size(), 3);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(cameras.vecdevicecamera(i).has_szpath());
      EXPECT_EQ(cameras.vecdevicecamera(i).szpath(), c.paths[i]) << sdkdouble::FnName(c.failing);
      EXPECT_EQ(cameras.vecdevicecamera(i).ichannelid(), 1000 + i);
    }
  }
}

// Texts that fill their arrays without a terminating zero are read up to the
// array's width, never past it.
TEST_F(ResourceListTest, UnterminatedTextsStopAtTheirWidth) {
  const std::string region(64, 'R');
  const std::string unit(64, 'U');
  const std::string name(256, 'N');
  const std::string code(64, 'C');
  sdkdouble::SetControlUnits({sdkdouble::MakeControlUnit(unit, name, unit)});
  sdkdouble::SetRegions({sdkdouble::MakeRegion(region, name, region, unit)});
  sdkdouble::SetCameras({sdkdouble::MakeCamera(code, name, 1, code, region)});
  std::string reply;
  ASSERT_TRUE(GetResourceList(*adapter, reply));

  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  ASSERT_TRUE(cameras.ParseFromString(reply));
  ASSERT_EQ(cameras.vecdevicecamera_size(), 1);
  const auto& camera = cameras.vecdevicecamera(0);
  EXPECT_EQ(camera.szchannelindex(), code);
  EXPECT_EQ(camera.szchannelname(), name);
  EXPECT_EQ(camera.istate(), 1);
  EXPECT_EQ(camera.szdeviceindex(), code);
  EXPECT_EQ(camera.szparentorganizationcode(), region);
  EXPECT_EQ(camera.szpath(), name + "//" + name);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(SysCodes(server.Requests()[0]), code);
}

// Records the SDK counts but never writes keep their initial values: empty
// texts (present in the reply) and the state word 12.
TEST_F(ResourceListTest, UntouchedRecordsKeepTheirInitialValues) {
  sdkdouble::QueuePageOverride(Fn::kGetCameraInfo, {std::nullopt, std::nullopt, 2, true});
  std::string reply;
  ASSERT_TRUE(GetResourceList(*adapter, reply));

  ORVANTA::tagDeviceCamera_V20 blank;
  blank.set_ichannelid(0);
  blank.set_istate(12);
  blank.set_szchannelname("");
  blank.set_szchannelindex("");
  blank.set_szdeviceindex("");
  blank.set_szparentorganizationcode("");
  blank.set_szpath("");
  ORVANTA::VECTOR_DeviceCamera_V20 expected;
  *expected.add_vecdevicecamera() = blank;
  *expected.add_vecdevicecamera() = blank;
  EXPECT_EQ(reply, expected.SerializeAsString());
  EXPECT_EQ(server.Requests().size(), 2u);
}

TEST_F(ResourceListTest, LookupFailuresReachTheHost) {
  SetCameras(2);
  server.SetResponder([](const webapi_standin::Received&) {
    return Reply{200, CameraListBody("\"17\"")};
  });
  std::string reply = "host's own";
  EXPECT_THROW(GetResourceList(*adapter, reply), Json::Exception);
  EXPECT_EQ(reply, "host's own");

  const webapi_standin::ClosedLoopbackPort closed;
  LogIn(*adapter, "127.0.0.1", closed.port());
  EXPECT_THROW(GetResourceList(*adapter, reply), web::http::http_exception);
  EXPECT_EQ(reply, "host's own");
}

// Lookups overlap, yet the error that reaches the host is the one of the
// earliest failing camera, as if they had run one after another, and it leaves
// only once every lookup has had its reply. No page is asked for after it.
// The other cameras answer 20 ms late, so that camera 5's failure is read
// before their answers let more lookups go out, however late the machine
// runs the stand-in's threads.
TEST_F(ResourceListTest, EarliestFailingCameraDecidesTheError) {
  using std::chrono::milliseconds;
  SetCameras(450);
  server.SetResponder([](const webapi_standin::Received& request) {
    const std::string code = SysCodes(request);
    if (code == CameraCode(2)) return Reply{200, CameraListBody("\"2\""), milliseconds(100)};
    if (code == CameraCode(5)) return Reply{200, CameraListBody("1000000000000")};
    if (code == CameraCode(7)) return Reply{200, CameraListBody("7"), milliseconds(200)};
    Reply reply = IdFromCode(request);
    reply.delay = milliseconds(20);
    return reply;
  });
  std::string reply = "host's own";
  try {
    GetResourceList(*adapter, reply);
    ADD_FAILURE() << "no error reached the host";
  } catch (const Json::Exception& e) {
    EXPECT_STREQ(e.what(), "Value is not convertible to Int.") << "camera 5's error, not camera 2's";
  }
  EXPECT_EQ(reply, "host's own");
  EXPECT_EQ(server.RepliesBegun(), static_cast<int>(server.Requests().size()));
  EXPECT_LT(server.Requests().size(), 100u) << "lookups went on after the failure";
  EXPECT_EQ(sdkdouble::CallsOf(Fn::kGetCameraInfo).size(), 1u);
}

// An address that is not a plain host never reaches a URL: nothing is sent.
TEST_F(ResourceListTest, HostileLoginAddressSendsNothing) {
  SetCameras(1);
  const std::string port = std::to_string(server.port());
  const std::vector<std::string> hosts = {"127.0.0.1:" + port + "/x?", "127.0.0.1:" + port + "#",
                                          "u@127.0.0.1:" + port, "127.0.0.1\r\nHost: evil"};
  for (const std::string& host : hosts) {
    LogIn(*adapter, host, server.port());
    std::string reply = "host's own";
    EXPECT_THROW(GetResourceList(*adapter, reply), web::uri_exception) << host;
    EXPECT_EQ(reply, "host's own");
  }
  EXPECT_EQ(server.AcceptedConnections(), 0);
}

// The lookups go to the address and port of the adapter's last login request
// that parsed, whatever the SDK answered to it.
TEST_F(ResourceListTest, LookupsFollowTheLoginCache) {
  SetCameras(1);
  WebApiStandIn other;
  other.SetResponder(IdFromCode);
  std::string reply;

  // A new object has no address: the lookup refuses the empty host.
  Adapter fresh = NewAdapter();
  EXPECT_THROW(GetResourceList(*fresh, reply), web::uri_exception);

  // A refused login still moves the cache.
  sdkdouble::QueueResult(Fn::kLogin, 7);
  LogIn(*adapter, "127.0.0.1", other.port());
  ASSERT_TRUE(GetResourceList(*adapter, reply));
  EXPECT_EQ(other.Requests().size(), 1u);

  // A login request that does not parse leaves it; so does logout.
  Request garbage("\xff\xff\xff");
  adapter->Login(garbage.buffer, reply);
  adapter->Logout(garbage.buffer, reply);
  ASSERT_TRUE(GetResourceList(*adapter, reply));
  EXPECT_EQ(other.Requests().size(), 2u);

  // Two objects, two caches.
  LogIn(*fresh, "127.0.0.1", server.port());
  ASSERT_TRUE(GetResourceList(*fresh, reply));
  ASSERT_TRUE(GetResourceList(*adapter, reply));
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(other.Requests().size(), 3u);
}

}  // namespace

// A catalogue whose reply the message library refuses: one over 2 GB. Such a
// reply cannot be built without holding it, so this test takes about 2.2 GB
// for a second or two: one page of cameras in the innermost of 21,000 nested
// regions with 256-byte names, which makes every camera's path 5.4 MB.
namespace {

std::vector<std::string>* g_hostLog = nullptr;

void RecordHostLog(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  g_hostLog->push_back(message);
}

TEST_F(ResourceListTest, CatalogueOver2GbLeavesTheReplyAndPrintsNothing) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under TSan the shadow of 2 GB of paths would take four times as much";
#endif
  constexpr int kRegions = 21000;
  const std::string name(256, 'n');
  std::vector<RegionRecord> regions;
  regions.reserve(kRegions);
  for (int i = 0; i < kRegions; ++i) {
    regions.push_back(sdkdouble::MakeRegion("r" + std::to_string(i), name,
                                            i == 0 ? "" : "r" + std::to_string(i - 1), ""));
  }
  sdkdouble::SetRegions(std::move(regions));
  std::vector<CameraRecord> cameras;
  for (int i = 0; i < 400; ++i) {
    cameras.push_back(sdkdouble::MakeCamera(CameraCode(i), "Camera", 1, "dev",
                                            "r" + std::to_string(kRegions - 1)));
  }
  sdkdouble::SetCameras(std::move(cameras));

  // The host's own protobuf runtime, with a handler of the host's.
  std::vector<std::string> hostLog;
  g_hostLog = &hostLog;
  google::protobuf::LogHandler* const hostHandler = google::protobuf::SetLogHandler(&RecordHostLog);
  const std::string passed("host's own\0reply, longer than a short string", 44);
  std::string reply = passed;
  testing::internal::CaptureStderr();
  const bool answered = GetResourceList(*adapter, reply);
  const std::string printed = testing::internal::GetCapturedStderr();
  google::protobuf::SetLogHandler(hostHandler);
  g_hostLog = nullptr;

  EXPECT_FALSE(answered);
  EXPECT_EQ(reply, passed);
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(hostLog.empty());
  // The whole list was read and looked up: only the serialization refused it.
  EXPECT_EQ(sdkdouble::CallsOf(Fn::kGetCameraInfo).size(), 2u);
  EXPECT_EQ(server.Requests().size(), 400u);
}

}  // namespace
