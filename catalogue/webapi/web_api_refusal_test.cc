// The web API's verdicts on the client and its ways of naming cameras, as a
// host meets them: through the plug-in loaded with dlopen, the SDK double and
// the loopback stand-in.
#include <cpprest/http_msg.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "MonitorData.pb.h"
#include "tests/sdk_double/SdkDouble.h"
#include "tests/support/Plugin.h"
#include "tests/webapi_standin/WebApiStandIn.h"

namespace {

using webapi_standin::CameraListBody;
using webapi_standin::ConnectionPolicy;
using webapi_standin::NamedCameraListBody;
using webapi_standin::Received;
using webapi_standin::Reply;
using webapi_standin::WebApiStandIn;

std::string CameraCode(int i) { return "cam-" + std::to_string(i); }

std::string SysCodes(const Received& request) {
  Json::Value body;
  Json::Reader().parse(request.body, body, false);
  return body["sysCodes"].asString();
}

int CameraNumber(const Received& request) { return std::stoi(SysCodes(request).substr(4)); }

Reply IdFromCode(const Received& request) {
  return Reply{200, NamedCameraListBody(std::to_string(1000 + CameraNumber(request)), SysCodes(request))};
}

std::vector<int> ExpectedIds(int count) {
  std::vector<int> ids;
  for (int i = 0; i < count; ++i) ids.push_back(1000 + i);
  return ids;
}

class WebApiRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These cases script the web API request by request, one code per
    // lookup, as a site without lists is asked once its probe has gone;
    // the probe and lists have a suite of their own.
    setenv("VESTRA_WEBAPI_CODES_PER_LOOKUP", "1", 1);
    sdkdouble::Reset();
    server.SetResponder(IdFromCode);
    adapter = vestra_test::NewAdapter();
    vestra_test::LogIn(*adapter, "127.0.0.1", server.port());
  }
  void TearDown() override { unsetenv("VESTRA_WEBAPI_CODES_PER_LOOKUP"); }

  static void SetCameras(int count) {
    std::vector<CameraRecord> cameras;
    for (int i = 0; i < count; ++i) {
      cameras.push_back(sdkdouble::MakeCamera(CameraCode(i), "Camera", 1, "dev", "r"));
    }
    sdkdouble::SetCameras(std::move(cameras));
  }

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

  // The message of the http_exception the call fails with, the host's reply
  // string left as it was passed.
  std::string RefusalMessage() {
    vestra_test::Request request("");
    std::string reply = "the host's own bytes";
    std::string message;
    try {
      adapter->GetResourceList(request.buffer, reply);
      ADD_FAILURE() << "the call did not fail";
    } catch (const web::http::http_exception& failure) {
      message = failure.what();
    }
    EXPECT_EQ(reply, "the host's own bytes");
    return message;
  }

  WebApiStandIn server;
  std::unique_ptr<ORVANTA::IOrvantaVestraImp> adapter;
};

struct RefusalCase {
  const char* name;
  Reply reply;
  std::vector<std::string> named;  // parts of the call's message
};

class RefusedClient : public WebApiRefusalTest, public ::testing::WithParamInterface<RefusalCase> {};

// A web API that refuses every lookup as the client's: the call fails, with
// the server's own words, after a few dozen requests of the 300 lookups.
TEST_P(RefusedClient, FailsTheCallAfterAFewRequests) {
  const RefusalCase& c = GetParam();
  server.SetResponder([c](const Received&) { return c.reply; });
  SetCameras(300);
  const std::string message = RefusalMessage();
  for (const std::string& part : c.named) EXPECT_NE(message.find(part), std::string::npos) << part << ": " << message;
  for (const char* check : {"key and secret", "clock"}) EXPECT_NE(message.find(check), std::string::npos) << message;
  EXPECT_GE(server.Requests().size(), 8u);
  EXPECT_LE(server.Requests().size(), 40u);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedClient,
    ::testing::Values(
        RefusalCase{"Status401", {401, ""}, {"HTTP 401"}},
        RefusalCase{"Status403", {403, ""}, {"HTTP 403"}},
        RefusalCase{"Status403Explained",
                    {403, R"({"code":"0x02401003","msg":"signature does not match"})"},
                    {"HTTP 403", "0x02401003", "\"signature does not match\""}},
        RefusalCase{"Status200WithAnErrorCode",
                    {200, R"({"code":"0x02401004","msg":"request time is not current\u001b[2J"})"},
                    {"HTTP 200", "0x02401004", "\"request time is not current?[2J\""}},
        RefusalCase{"Status200WithANumberCode", {200, R"({"code":17,"msg":"denied","data":{"list":[]}})"},
                    {"HTTP 200", "code \"17\"", "\"denied\""}}),
    [](const auto& info) { return std::string(info.param.name); });

// A call of fewer lookups than are judged: all of them refused, and refused
// again when asked after a pause, fail it.
TEST_F(WebApiRefusalTest, ACallOfFewLookupsAllRefusedFails) {
  server.SetResponder([](const Received&) { return Reply{403, R"({"msg":"unknown application key"})"}; });
  SetCameras(3);
  EXPECT_NE(RefusalMessage().find("unknown application key"), std::string::npos);
  EXPECT_EQ(server.Requests().size(), 6u);
}

// Once a lookup of the call has been answered, a refusal concerns its camera
// alone: 0 for it, and the call succeeds. Refusals of lookups sent before the
// first answer are asked once more.
TEST_F(WebApiRefusalTest, RefusalsOfSomeCamerasAnswerZero) {
  server.SetResponder([](const Received& request) {
    const int camera = CameraNumber(request);
    return camera >= 30 || camera < 5 ? Reply{403, R"({"msg":"no right to this camera"})"} : IdFromCode(request);
  });
  SetCameras(40);
  std::vector<int> expected = ExpectedIds(40);
  for (int i = 0; i < 40; ++i) {
    if (i >= 30 || i < 5) expected[i] = 0;
  }
  EXPECT_EQ(CameraIds(), expected);
  EXPECT_GE(server.Requests().size(), 40u);
  EXPECT_LE(server.Requests().size(), 45u);
}

// A fixed window smaller than the judged lookups still judges on them.
TEST_F(WebApiRefusalTest, ASmallWindowStillSeesEnoughRefusals) {
  setenv("VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", "2", 1);
  server.SetResponder([](const Received& request) {
    // The refusals come late, so that the answer is the third lookup to settle.
    return CameraNumber(request) == 1 ? IdFromCode(request) : Reply{401, "", std::chrono::milliseconds(20)};
  });
  SetCameras(20);
  std::vector<int> expected(20, 0);
  expected[1] = 1001;
  EXPECT_EQ(CameraIds(), expected);
  unsetenv("VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT");
}

const char kBuiltInAppKey[] = "3f9c1e7b";
const char kSiteKey[] = "site-key-7";
const char kSiteSecret[] = "site-secret-of-forty-two-characters-000000";

std::string AppKey(const Received& request) {
  Json::Value body;
  Json::Reader().parse(request.body, body, false);
  return body["appkey"].asString();
}

// A web API that checks each request's signature, as a site does, and takes
// only the pair it was given (its stand-in checks tokens with that secret).
Reply OnlyThePair(const Received& request, const std::string& appKey) {
  if (!request.tokenValid) return Reply{403, R"({"code":"0x02401003","msg":"signature does not match"})"};
  if (AppKey(request) != appKey) return Reply{403, R"({"code":"0x02401002","msg":"unknown application key"})"};
  return IdFromCode(request);
}

bool SignedWithTheLoginsPair(const Received& request) {
  return request.tokenValid && AppKey(request) == kSiteKey;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The requests signed at or after since (ms since 1970): those of the calls
// made from then on, whenever the stand-in recorded them.
std::vector<Received> SignedSince(const WebApiStandIn& server, int64_t since) {
  std::vector<Received> requests;
  for (const Received& request : server.Requests()) {
    Json::Value body;
    Json::Reader().parse(request.body, body, false);
    if (body["time"].asInt64() >= since) requests.push_back(request);
  }
  return requests;
}

// A site whose web API takes only its own keys, given at login: every id
// comes, signed with them; the next catalogue of the same object sends no
// refused request, and after its next Login the configured pair signs first
// again.
TEST(WebApiKeys, TheLoginsPairServesASiteThatTakesOnlyIt) {
  sdkdouble::Reset();
  WebApiStandIn site(kSiteSecret);
  site.SetResponder([](const Received& request) { return OnlyThePair(request, kSiteKey); });
  auto adapter = vestra_test::NewAdapter();
  vestra_test::LogIn(*adapter, "127.0.0.1", site.port(), kSiteKey, kSiteSecret);
  std::vector<CameraRecord> cameras;
  for (int i = 0; i < 60; ++i) cameras.push_back(sdkdouble::MakeCamera(CameraCode(i), "Camera", 1, "dev", "r"));
  sdkdouble::SetCameras(cameras);

  const auto cameraIds = [&] {
    vestra_test::Request request("");
    std::string reply;
    EXPECT_TRUE(adapter->GetResourceList(request.buffer, reply));
    ORVANTA::VECTOR_DeviceCamera_V20 listed;
    EXPECT_TRUE(listed.ParseFromString(reply));
    std::vector<int> ids;
    for (const auto& camera : listed.vecdevicecamera()) ids.push_back(camera.ichannelid());
    return ids;
  };
  EXPECT_EQ(cameraIds(), ExpectedIds(60));
  const std::vector<Received> first = site.Requests();
  EXPECT_FALSE(SignedWithTheLoginsPair(first.front())) << "the configured pair signs first";
  EXPECT_LE(first.size(), 60u + 40u);

  const int64_t second = NowMillis();
  EXPECT_EQ(cameraIds(), ExpectedIds(60));
  const std::vector<Received> next = SignedSince(site, second);
  EXPECT_EQ(next.size(), 60u);
  for (const Received& request : next) EXPECT_TRUE(SignedWithTheLoginsPair(request)) << request.body;

  const int64_t third = NowMillis();
  vestra_test::LogIn(*adapter, "127.0.0.1", site.port(), kSiteKey, kSiteSecret);
  EXPECT_EQ(cameraIds(), ExpectedIds(60));
  const std::vector<Received> afterLogin = SignedSince(site, third);
  EXPECT_GT(afterLogin.size(), 60u) << "a Login forgets the pair accepted: the configured one is refused first";
}

// A site that takes the configured pair while the login carries other texts:
// every request is signed as it would be without them.
TEST(WebApiKeys, TheConfiguredPairStillSignsEveryRequestWhereItIsTaken) {
  sdkdouble::Reset();
  WebApiStandIn site;
  site.SetResponder([](const Received& request) { return OnlyThePair(request, kBuiltInAppKey); });
  auto adapter = vestra_test::NewAdapter();
  vestra_test::LogIn(*adapter, "127.0.0.1", site.port(), kSiteKey, kSiteSecret);
  std::vector<CameraRecord> cameras;
  for (int i = 0; i < 60; ++i) cameras.push_back(sdkdouble::MakeCamera(CameraCode(i), "Camera", 1, "dev", "r"));
  sdkdouble::SetCameras(cameras);
  for (int call = 0; call < 2; ++call) {
    vestra_test::Request request("");
    std::string reply;
    EXPECT_TRUE(adapter->GetResourceList(request.buffer, reply));
  }
  const std::vector<Received> requests = site.Requests();
  // 60 a call, and once per Login the probe of whether the site takes lists.
  ASSERT_EQ(requests.size(), 121u);
  for (const Received& request : requests) {
    EXPECT_TRUE(request.tokenValid) << request.body;
    EXPECT_EQ(AppKey(request), kBuiltInAppKey) << request.body;
  }
}

// A web API that refuses both pairs fails the call, naming both, after a few
// dozen requests under each; the message holds neither secret.
TEST_F(WebApiRefusalTest, EveryPairRefusedFailsTheCall) {
  vestra_test::LogIn(*adapter, "127.0.0.1", server.port(), kSiteKey, kSiteSecret);
  server.SetResponder([](const Received&) { return Reply{403, R"({"msg":"signature does not match"})"}; });
  SetCameras(300);
  const std::string message = RefusalMessage();
  EXPECT_NE(message.find("signature does not match"), std::string::npos) << message;
  EXPECT_NE(message.find("configured key and with the login's"), std::string::npos) << message;
  EXPECT_EQ(message.find(kSiteSecret), std::string::npos) << message;
  EXPECT_EQ(message.find("6b0e4f2a91c87d35e2a4f07b13c96d58"), std::string::npos) << message;
  const std::vector<Received> requests = server.Requests();
  size_t underTheLoginsPair = 0;
  for (const Received& request : requests) underTheLoginsPair += AppKey(request) == kSiteKey ? 1 : 0;
  EXPECT_GE(underTheLoginsPair, 8u);
  EXPECT_GE(requests.size() - underTheLoginsPair, 8u);
  EXPECT_LE(requests.size(), 80u);
}

struct NamingCase {
  const char* name;
  // The body answering camera n, asked as code.
  std::string (*body)(int n, const std::string& code);
  bool namesTheCamera;  // whether an entry names the camera asked, letter case aside
};

class ServerNaming : public WebApiRefusalTest, public ::testing::WithParamInterface<NamingCase> {};

// An id comes only from an entry naming the camera asked for, on fresh
// connections as on kept-alive ones. Replies whose entries name only other
// cameras give no camera another's id: the call fails, saying so, rather than
// answer every camera 0.
TEST_P(ServerNaming, GivesOnlyTheAskedCamerasId) {
  const NamingCase& c = GetParam();
  for (const int requestsPerConnection : {1, 0}) {
    SCOPED_TRACE(requestsPerConnection == 1 ? "fresh connections" : "kept-alive connections");
    server.SetConnectionPolicy(ConnectionPolicy{requestsPerConnection, std::chrono::milliseconds(0)});
    server.SetResponder([c](const Received& request) {
      return Reply{200, c.body(CameraNumber(request), SysCodes(request))};
    });
    SetCameras(20);
    const size_t before = server.Requests().size();
    if (c.namesTheCamera) {
      EXPECT_EQ(CameraIds(), ExpectedIds(20));
      EXPECT_EQ(server.Requests().size() - before, 20u);
    } else {
      EXPECT_NE(RefusalMessage().find("other cameras' entries"), std::string::npos);
    }
  }
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Namings, ServerNaming,
    ::testing::Values(
        NamingCase{"OtherCase",
                   [](int n, const std::string& code) { return NamedCameraListBody(std::to_string(1000 + n), Upper(code)); },
                   true},
        NamingCase{"AskedEntrySecond",
                   [](int n, const std::string& code) {
                     return R"({"code":"0","data":{"list":[{"cameraIndexCode":"cam-x","cameraId":5},)"
                            R"({"cameraIndexCode":")" + code + R"(","cameraId":)" + std::to_string(1000 + n) + "}]}}";
                   },
                   true},
        NamingCase{"SiblingFirstThenOtherCase",
                   [](int n, const std::string& code) {
                     return R"({"code":"0","data":{"list":[{"cameraIndexCode":")" + code +
                            R"(-sib","cameraId":5},{"cameraIndexCode":")" + Upper(code) + R"(","cameraId":)" +
                            std::to_string(1000 + n) + "}]}}";
                   },
                   true},
        NamingCase{"Number",
                   [](int n, const std::string&) {
                     return R"({"code":"0","data":{"list":[{"cameraIndexCode":)" + std::to_string(n) +
                            R"(,"cameraId":)" + std::to_string(1000 + n) + "}]}}";
                   },
                   false},
        NamingCase{"ReEncoded",
                   [](int n, const std::string&) {
                     return NamedCameraListBody(std::to_string(1000 + n), "cam-\xef\xbf\xbd");
                   },
                   false},
        NamingCase{"OnlyAnotherCamera",
                   [](int n, const std::string&) { return NamedCameraListBody(std::to_string(1000 + n), "cam-x"); },
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

// The asked entry second on kept-alive connections too: it is read wherever
// it stands, with no lookup sent twice.
TEST_F(WebApiRefusalTest, TheAskedEntryIsReadWhereverItStands) {
  server.SetResponder([](const Received& request) {
    const int n = CameraNumber(request);
    return Reply{200, R"({"code":"0","data":{"list":[{"cameraIndexCode":"cam-x","cameraId":5},)"
                      R"({"cameraIndexCode":")" + SysCodes(request) + R"(","cameraId":)" +
                          std::to_string(1000 + n) + "}]}}"};
  });
  SetCameras(100);
  EXPECT_EQ(CameraIds(), ExpectedIds(100));
  EXPECT_EQ(server.Requests().size(), 100u);
}

}  // namespace
