// How the catalogue judges a web API that misbehaves in ordinary ways: entries
// naming other cameras, outages, refusals of pace and of the client, a server
// that is not the web API, unknown cameras, slow and silent servers, and one
// that echoes the request. Through the plug-in loaded with dlopen, the SDK
// double and the loopback stand-in.
#include <cpprest/http_msg.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "MonitorData.pb.h"
#include "tests/sdk_double/SdkDouble.h"
#include "tests/support/Plugin.h"
#include "tests/webapi_standin/WebApiStandIn.h"

namespace {

using Clock = std::chrono::steady_clock;
using webapi_standin::Capacity;
using webapi_standin::EntryListBody;
using webapi_standin::NamedEntry;
using webapi_standin::NamedCameraListBody;
using webapi_standin::Received;
using webapi_standin::Reply;
using webapi_standin::ReplySocket;
using webapi_standin::WebApiStandIn;
using Responder = std::function<Reply(const Received&)>;

std::string CameraCode(int i) { return "cam-" + std::to_string(i); }
int IdOf(int camera) { return 1000 + camera; }
int CameraNumber(const Received& request) { return std::stoi(webapi_standin::SysCodes(request.body).substr(4)); }

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The asked camera's own entry, named as asked.
Reply Named(const Received& request) {
  return Reply{200, NamedCameraListBody(std::to_string(IdOf(CameraNumber(request))),
                                        webapi_standin::SysCodes(request.body))};
}

constexpr char kWebApiUrl[] = "VESTRA_WEBAPI_URL";

const char* const kSettings[] = {"VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", "VESTRA_WEBAPI_IDLE_TIMEOUT_S",
                                 "VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S", "VESTRA_WEBAPI_RETRY_WAIT_MAX_S",
                                 "VESTRA_WEBAPI_OUTAGE_S"};

// What one catalogue came to: the ids, or the http_exception's message.
struct Outcome {
  bool failed = false;
  std::string message;
  std::vector<int> ids;
  double seconds = 0;
};

class HostileWebApi : public ::testing::Test {
 protected:
  void SetUp() override {
    sdkdouble::Reset();
    server.SetResponder(Named);
    adapter = vestra_test::NewAdapter();
    vestra_test::LogIn(*adapter, "127.0.0.1", server.port());
  }
  void TearDown() override {
    for (const char* name : kSettings) unsetenv(name);
  }

  static void Set(const char* name, const char* value) { setenv(name, value, 1); }

  static void SetCameras(int count) {
    std::vector<CameraRecord> cameras;
    for (int i = 0; i < count; ++i) cameras.push_back(sdkdouble::MakeCamera(CameraCode(i), "Camera", 1, "dev", "r"));
    sdkdouble::SetCameras(std::move(cameras));
  }

  Outcome Catalogue() {
    Outcome outcome;
    vestra_test::Request request("");
    std::string reply = "the host's own bytes";
    const auto start = Clock::now();
    try {
      EXPECT_TRUE(adapter->GetResourceList(request.buffer, reply));
      ORVANTA::VECTOR_DeviceCamera_V20 cameras;
      EXPECT_TRUE(cameras.ParseFromString(reply));
      for (const auto& camera : cameras.vecdevicecamera()) outcome.ids.push_back(camera.ichannelid());
    } catch (const web::http::http_exception& failure) {
      outcome.failed = true;
      outcome.message = failure.what();
      EXPECT_EQ(reply, "the host's own bytes");
    }
    outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return outcome;
  }

  // The ids of a catalogue that must succeed.
  std::vector<int> Ids() {
    const Outcome outcome = Catalogue();
    EXPECT_FALSE(outcome.failed) << outcome.message;
    return outcome.ids;
  }

  // The message of a catalogue that must fail with web::http::http_exception.
  std::string FailureMessage() {
    const Outcome outcome = Catalogue();
    EXPECT_TRUE(outcome.failed) << "the call succeeded";
    return outcome.message;
  }

  static std::vector<int> ExpectedIds(int count) {
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) ids.push_back(IdOf(i));
    return ids;
  }

  WebApiStandIn server;
  std::unique_ptr<ORVANTA::IOrvantaVestraImp> adapter;
};

// --- Entries that name other cameras ------------------------------------------

struct NamingCase {
  const char* name;
  const char* window;              // VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT; null: adapting
  std::function<Responder()> make;  // a fresh server's responder
};
void PrintTo(const NamingCase& c, std::ostream* out) { *out << c.name; }

class EntriesNamingOtherCameras : public HostileWebApi, public ::testing::WithParamInterface<NamingCase> {};

// An entry naming another camera never gives its id: each camera gets its own
// id or 0, or the call fails.
TEST_P(EntriesNamingOtherCameras, NeverGiveACameraAnotherCamerasId) {
  const NamingCase& c = GetParam();
  if (c.window != nullptr) Set("VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", c.window);
  server.SetResponder(c.make());
  SetCameras(400);
  const Outcome outcome = Catalogue();
  if (outcome.failed) return;
  ASSERT_EQ(outcome.ids.size(), 400u);
  int wrong = 0;
  for (int i = 0; i < 400; ++i) wrong += outcome.ids[i] != IdOf(i) && outcome.ids[i] != 0;
  EXPECT_EQ(wrong, 0);
}

// Page 1 of all cameras (100 entries, each named), as a server ignoring the
// filter answers.
std::string PageOneOfAll() {
  std::vector<std::string> entries;
  for (int i = 0; i < 100; ++i) entries.push_back(NamedEntry(CameraCode(i), IdOf(i)));
  return EntryListBody(entries);
}

// Each request answered with the previous request's reply, whatever the
// connection, as a proxy gone one reply behind does.
Responder OneReplyLate() {
  auto previous = std::make_shared<std::string>(EntryListBody({}));
  return [previous](const Received& request) {
    Reply reply{200, *previous};
    *previous = Named(request).body;
    return reply;
  };
}

INSTANTIATE_TEST_SUITE_P(
    Namings, EntriesNamingOtherCameras,
    ::testing::Values(
        NamingCase{"PageOneOfAllForThreeCamerasOfFour", nullptr,
                   [] {
                     const std::string page = PageOneOfAll();
                     return Responder([page](const Received& request) {
                       return CameraNumber(request) % 4 == 0 ? Named(request) : Reply{200, page};
                     });
                   }},
        NamingCase{"OneReplyLateAcrossConnectionsWindowAdapting", nullptr, OneReplyLate},
        NamingCase{"OneReplyLateAcrossConnectionsWindowOne", "1", OneReplyLate},
        NamingCase{"SiblingFirstAskedCameraSecondInAnotherCase", nullptr,
                   [] {
                     return Responder([](const Received& request) {
                       const int n = CameraNumber(request);
                       return Reply{200, EntryListBody({NamedEntry(CameraCode(n) + "-sib", 9), NamedEntry(Upper(CameraCode(n)), IdOf(n))})};
                     });
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

// Cameras named by two entries with different ids, one camera in every
// `every`.
Responder TwinsEvery(int every) {
  return [every](const Received& request) {
    const int n = CameraNumber(request);
    if (n % every != 3 % every) return Named(request);
    return Reply{200, EntryListBody({NamedEntry(CameraCode(n), IdOf(n)), NamedEntry(CameraCode(n), IdOf(n) + 500)})};
  };
}

// Two entries naming the asked camera with different ids settle nothing:
// that camera answers 0, the others their ids, and the call succeeds while
// such cameras are within the share of zeros the server did not give.
TEST_F(HostileWebApi, TwoEntriesNamingTheCameraWithDifferentIdsAnswerZero) {
  server.SetResponder(TwinsEvery(200));
  SetCameras(400);
  std::vector<int> expected = ExpectedIds(400);
  for (int i = 3; i < 400; i += 200) expected[i] = 0;
  EXPECT_EQ(Ids(), expected);
}

// Every camera named twice with different ids: no success with every id 0;
// the call fails saying why.
TEST_F(HostileWebApi, EntriesThatDisagreeBeyondTheShareFailTheCall) {
  server.SetResponder(TwinsEvery(1));
  SetCameras(400);
  const std::string message = FailureMessage();
  EXPECT_NE(message.find("400 answered with entries that disagree"), std::string::npos) << message;
}

// A server naming every camera in another letter case, on kept-alive
// connections: every id, with no lookup paid twice.
TEST_F(HostileWebApi, NamesInAnotherCaseCostNoSecondRequest) {
  server.SetResponder([](const Received& request) {
    const int n = CameraNumber(request);
    return Reply{200, NamedCameraListBody(std::to_string(IdOf(n)), Upper(CameraCode(n)))};
  });
  SetCameras(400);
  EXPECT_EQ(Ids(), ExpectedIds(400));
  EXPECT_LE(server.RequestsReceived(), 440);
}

// --- Outages ------------------------------------------------------------------

enum class Outage { k503, kConnectionsRefused };

// After `answers` answers the server is down for `length`: every lookup
// answered 503, or (a restart) its connections closed and new ones refused.
void GoDownAfter(WebApiStandIn& server, Outage kind, int answers, std::chrono::milliseconds length) {
  struct State {
    std::mutex mutex;
    int answered = 0;
    Clock::time_point downUntil{};
  };
  auto state = std::make_shared<State>();
  server.SetResponder([state, kind, answers, length](const Received& request) {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (Clock::now() < state->downUntil) return Reply{503, R"({"code":"503","msg":"service unavailable"})"};
    Reply reply = Named(request);
    if (++state->answered == answers) {
      if (kind == Outage::k503) state->downUntil = Clock::now() + length;
      if (kind == Outage::kConnectionsRefused) reply.refuseConnectionsAfter = length;
    }
    return reply;
  });
}

struct OutageCase {
  const char* name;
  Outage kind;
  const char* named;  // part of the message when the outage outlasts its bound
};
void PrintTo(const OutageCase& c, std::ostream* out) { *out << c.name; }

class ServerOutage : public HostileWebApi, public ::testing::WithParamInterface<OutageCase> {};

// A web API restarting under load, down for 3 s: waited out, every id.
TEST_P(ServerOutage, OfAFewSecondsIsWaitedOut) {
  GoDownAfter(server, GetParam().kind, 150, std::chrono::seconds(3));
  SetCameras(600);
  EXPECT_EQ(Ids(), ExpectedIds(600));
}

// Down for longer than the outage bound: the call fails, saying what the
// server answered, within the bound and a generous margin (a hang guard).
TEST_P(ServerOutage, LongerThanItsBoundFailsTheCall) {
  Set("VESTRA_WEBAPI_OUTAGE_S", "2");
  GoDownAfter(server, GetParam().kind, 150, std::chrono::seconds(30));
  SetCameras(600);
  const Outcome outcome = Catalogue();
  ASSERT_TRUE(outcome.failed) << "the call succeeded";
  EXPECT_NE(outcome.message.find(GetParam().named), std::string::npos) << outcome.message;
  EXPECT_LT(outcome.seconds, 2 + 10 + 10);
}

INSTANTIATE_TEST_SUITE_P(Outages, ServerOutage,
                         ::testing::Values(OutageCase{"EveryLookup503", Outage::k503, "503"},
                                           OutageCase{"ConnectionsRefused", Outage::kConnectionsRefused, "refused"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Down for good after 100 answers, asking for an hour's wait: the call
// fails at the outage bound, not at the wait asked for or the longest retry
// wait (10 s), and says why.
TEST_F(HostileWebApi, ARetryAfterPastTheOutageBoundIsNotWaited) {
  Set("VESTRA_WEBAPI_OUTAGE_S", "1");
  auto answered = std::make_shared<std::atomic<int>>(0);
  server.SetResponder([answered](const Received& request) {
    if (++*answered > 100) return Reply{503, R"({"msg":"maintenance"})", {}, nullptr, {"Retry-After: 3600"}};
    return Named(request);
  });
  SetCameras(300);
  const Outcome outcome = Catalogue();
  ASSERT_TRUE(outcome.failed) << "the call succeeded";
  EXPECT_NE(outcome.message.find("outage bound of 1 s"), std::string::npos) << outcome.message;
  EXPECT_LT(outcome.seconds, 1 + 6) << "a wait past the outage bound";
}

// A server flapping throughout: 503 for 1 s, then serving for 1 s, and so
// on, each reply taking 100-300 ms, with 64 lookups in flight. Its refusals
// are passing: lookups refused past their tries or the retry budget go out
// again once it answers, and every camera gets its id.
TEST_F(HostileWebApi, AFlappingServerCostsNoIds) {
  Set("VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", "64");
  struct State {
    std::mutex mutex;
    std::minstd_rand random{11};
    Clock::time_point start = Clock::now();
  };
  auto state = std::make_shared<State>();
  server.SetResponder([state](const Received& request) {
    std::lock_guard<std::mutex> lock(state->mutex);
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - state->start);
    Reply reply = since.count() % 2000 < 1000 ? Reply{503, R"({"msg":"service unavailable"})"} : Named(request);
    reply.delay = std::chrono::milliseconds(100 + state->random() % 201);
    return reply;
  });
  SetCameras(400);
  EXPECT_EQ(Ids(), ExpectedIds(400));
}

// --- Refusals of pace -----------------------------------------------------------

// One answer, then 429 for good: the call fails rather than succeeding with
// zeros, and does not hammer the server meanwhile.
TEST_F(HostileWebApi, OneAnswerThenTooManyRequestsForGoodFailsTheCall) {
  Set("VESTRA_WEBAPI_OUTAGE_S", "2");
  auto answered = std::make_shared<std::atomic<bool>>(false);
  server.SetResponder([answered](const Received& request) {
    return answered->exchange(true) ? Reply{429, R"({"msg":"too many requests"})"} : Named(request);
  });
  SetCameras(100);
  FailureMessage();
  EXPECT_LE(server.RequestsReceived(), 3 * 100);
}

// Nine lookups in ten refused with 429 and no Retry-After: no success with more
// than 1 % of the cameras at 0, and no more than 3 requests per camera.
TEST_F(HostileWebApi, MostLookupsRefusedForPaceNeverSucceedWithZeros) {
  Set("VESTRA_WEBAPI_RETRY_WAIT_MAX_S", "0");
  Set("VESTRA_WEBAPI_OUTAGE_S", "3");
  auto count = std::make_shared<int>(0);
  server.SetResponder([count](const Received& request) {
    return ++*count % 10 == 0 ? Named(request) : Reply{429, R"({"msg":"too many requests"})"};
  });
  SetCameras(200);
  const Outcome outcome = Catalogue();
  if (!outcome.failed) {
    int zeros = 0;
    for (const int id : outcome.ids) zeros += id == 0;
    EXPECT_LE(zeros, 2) << "a success with the refused cameras at 0";
  }
  EXPECT_LE(server.RequestsReceived(), 3 * 200);
}

// Nine lookups in ten refused, so that an answer frees a lookup refused past
// its tries only now and then: no lookup awaits an answer past the outage
// bound, and the call ends saying the cameras were refused to the end, rather
// than waiting on for as long as answers trickle in.
TEST_F(HostileWebApi, LookupsAwaitingAnAnswerWaitNoLongerThanTheOutageBound) {
  Set("VESTRA_WEBAPI_OUTAGE_S", "3");
  auto count = std::make_shared<std::atomic<int>>(0);
  server.SetResponder([count](const Received& request) {
    return ++*count % 10 == 0 ? Named(request) : Reply{429, R"({"msg":"too many requests"})"};
  });
  SetCameras(400);
  const Outcome outcome = Catalogue();
  ASSERT_TRUE(outcome.failed) << "a success with the refused cameras at 0";
  EXPECT_NE(outcome.message.find("refused to the end"), std::string::npos) << outcome.message;
  EXPECT_LT(outcome.seconds, 60) << "lookups awaited answers past the outage bound";
}

// --- Not the web API --------------------------------------------------------------

struct NotWebApiCase {
  const char* name;
  std::function<Reply(int port)> reply;
  const char* status;
  const char* setting = nullptr;  // the value the message has set, port appended
};
void PrintTo(const NotWebApiCase& c, std::ostream* out) { *out << c.name; }

class NotTheWebApi : public HostileWebApi, public ::testing::WithParamInterface<NotWebApiCase> {};

// A login port that is not this web API fails the call early, naming the
// status and the port, instead of answering 0 for every camera.
TEST_P(NotTheWebApi, FailsTheCallAfterAFewRequests) {
  const Reply reply = GetParam().reply(server.port());
  server.SetResponder([reply](const Received&) { return reply; });
  SetCameras(500);
  const std::string message = FailureMessage();
  EXPECT_NE(message.find(GetParam().status), std::string::npos) << message;
  EXPECT_NE(message.find(std::to_string(server.port())), std::string::npos) << message;
  if (GetParam().setting != nullptr) {
    EXPECT_NE(message.find(GetParam().setting + std::to_string(server.port()) + "\""), std::string::npos) << message;
  }
  EXPECT_EQ(message.find("token"), std::string::npos) << message;
  EXPECT_LE(server.RequestsReceived(), 16);
}

Reply HtmlPage() {
  Reply reply{200, "<!DOCTYPE html><html><head><title>Portal</title></head><body>Sign in</body></html>"};
  reply.contentType = "text/html; charset=utf-8";
  return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, NotTheWebApi,
    ::testing::Values(
        NotWebApiCase{"EveryLookupNotFound", [](int) { return Reply{404, "<html>Not Found</html>"}; }, "404"},
        NotWebApiCase{"EveryLookupRedirectedToHttps",
                      [](int port) {
                        Reply reply{301, ""};
                        reply.headers = {"Location: https://127.0.0.1:" + std::to_string(port) +
                                         "/webapi/service/vss/getPlatCameraResListBySysCodes?token=0123"};
                        return reply;
                      },
                      "301", "set VESTRA_WEBAPI_URL to \"https://127.0.0.1:"},
        NotWebApiCase{"EveryLookupAServerError", [](int) { return Reply{500, "internal error"}; }, "500"},
        NotWebApiCase{"EveryLookupAnHtmlPage", [](int) { return HtmlPage(); }, "200"}),
    [](const auto& info) { return std::string(info.param.name); });

// Too few lookups to judge the server: each 404 is that camera's answer.
TEST_F(HostileWebApi, AFewCamerasAllNotFoundAnswerZero) {
  server.SetResponder([](const Received&) { return Reply{404, ""}; });
  SetCameras(5);
  EXPECT_EQ(Ids(), std::vector<int>(5, 0));
}

// --- Unknown cameras and passing refusals ---------------------------------------

struct UnknownCase {
  std::string name;
  int unknown;       // the first cameras the web API does not know
  std::string body;  // its answer for them, 200
};
void PrintTo(const UnknownCase& c, std::ostream* out) { *out << c.name; }

class UnknownCamerasFirst : public HostileWebApi, public ::testing::WithParamInterface<UnknownCase> {};

// Unknown cameras answered with an error code and no entry are no refusal of
// the client, even when they come first: 0 for them, the others their ids.
TEST_P(UnknownCamerasFirst, AnswerZeroAndTheCallSucceeds) {
  const UnknownCase& c = GetParam();
  server.SetResponder([c](const Received& request) {
    return CameraNumber(request) < c.unknown ? Reply{200, c.body} : Named(request);
  });
  SetCameras(400);
  std::vector<int> expected = ExpectedIds(400);
  for (int i = 0; i < c.unknown; ++i) expected[i] = 0;
  EXPECT_EQ(Ids(), expected);
}

std::vector<UnknownCase> UnknownCases() {
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"EmptyList", R"({"code":"0x01b01301","msg":"resource not found","data":{"total":0,"list":[]}})"},
      {"DataNull", R"({"code":"0x01b01301","msg":"resource not found","data":null})"},
      {"NoData", R"({"code":"0x01b01301","msg":"resource not found"})"},
      {"NumericCode", R"({"code":28054273,"msg":"resource not found","data":{"total":0,"list":[]}})"},
      // A message past the body's bound before the code.
      {"LongMessageFirst", R"({"msg":"resource not found)" + std::string(2 << 20, '.') + R"(","code":"0x01b01301"})"}};
  std::vector<UnknownCase> cases;
  for (const int unknown : {8, 20}) {
    for (const auto& [name, body] : bodies) cases.push_back({"First" + std::to_string(unknown) + name, unknown, body});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Answers, UnknownCamerasFirst, ::testing::ValuesIn(UnknownCases()),
                         [](const auto& info) { return info.param.name; });

struct PassingRefusalCase {
  const char* name;
  std::function<Responder()> make;
};
void PrintTo(const PassingRefusalCase& c, std::ostream* out) { *out << c.name; }

class PassingRefusals : public HostileWebApi, public ::testing::WithParamInterface<PassingRefusalCase> {};

// A gateway refusing a first burst, or the first second, refuses no client:
// the call succeeds with every id.
TEST_P(PassingRefusals, CostNoCameraItsId) {
  server.SetResponder(GetParam().make());
  SetCameras(200);
  EXPECT_EQ(Ids(), ExpectedIds(200));
}

INSTANTIATE_TEST_SUITE_P(
    Gateways, PassingRefusals,
    ::testing::Values(
        PassingRefusalCase{"FirstTenRequestsForbidden",
                           [] {
                             auto count = std::make_shared<int>(0);
                             return Responder([count](const Received& request) {
                               return ++*count <= 10 ? Reply{403, R"({"msg":"rate limited"})"} : Named(request);
                             });
                           }},
        PassingRefusalCase{"FirstSecondUnauthorized",
                           [] {
                             auto first = std::make_shared<Clock::time_point>();
                             return Responder([first](const Received& request) {
                               if (*first == Clock::time_point{}) *first = Clock::now();
                               return Clock::now() - *first < std::chrono::seconds(1) ? Reply{401, ""} : Named(request);
                             });
                           }}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadKeyCase {
  const char* name;
  Reply reply;
};
void PrintTo(const BadKeyCase& c, std::ostream* out) { *out << c.name; }

class BadKey : public HostileWebApi, public ::testing::WithParamInterface<BadKeyCase> {};

// A key, secret or clock the web API refuses on every lookup fails the call
// with the server's message after a few requests.
TEST_P(BadKey, FailsTheCallWithTheServersMessage) {
  const Reply reply = GetParam().reply;
  server.SetResponder([reply](const Received&) { return reply; });
  SetCameras(300);
  const std::string message = FailureMessage();
  EXPECT_EQ(message.rfind("the web API refuses this client", 0), 0u) << message;
  EXPECT_NE(message.find("signature does not match"), std::string::npos) << message;
  EXPECT_NE(message.find("0x02401003"), std::string::npos) << message;
  EXPECT_LE(server.RequestsReceived(), 24);
}

// The server's refusal with a message past the body's bound, before its code.
std::string LongRefusal(const std::string& rest) {
  return R"({"msg":"signature does not match)" + std::string(2 << 20, ' ') + R"(","code":"0x02401003")" + rest + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, BadKey,
    ::testing::Values(
        BadKeyCase{"Forbidden", {403, R"({"code":"0x02401003","msg":"signature does not match"})"}},
        BadKeyCase{"ErrorCodeWithAnEmptyList",
                   {200, R"({"code":"0x02401003","msg":"signature does not match","data":{"total":0,"list":[]}})"}},
        BadKeyCase{"ForbiddenWithALongMessage", {403, LongRefusal("")}},
        BadKeyCase{"ErrorCodeWithALongMessage", {200, LongRefusal(R"(,"data":{"total":0,"list":[]})")}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Malformed replies --------------------------------------------------------------

struct MalformedCase {
  const char* name;
  std::string message;  // the reply's "msg", malformed
  const char* fault;    // part of the call's message
};
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class MalformedReplies : public HostileWebApi, public ::testing::WithParamInterface<MalformedCase> {};

// Lookups of the cameras `of` picks answered 200 with the camera's own entry
// and a malformed message; the others answered.
Responder MalformedFor(const std::string& message, std::function<bool(int camera)> of) {
  return [message, of](const Received& request) {
    const std::string code = webapi_standin::SysCodes(request.body);
    if (code.find(',') != std::string::npos || !of(CameraNumber(request))) return Named(request);
    return Reply{200, R"({"code":"0","msg":")" + message + R"(","data":{"total":1,"list":[)" +
                          NamedEntry(code, IdOf(CameraNumber(request))) + "]}}"};
  };
}

// A 200 holding what no JSON holds is the web API's answer, malformed: never
// an id, never "not the web API". A camera answered so has 0, counted in the
// share; beyond it the call fails saying "malformed reply" and why.
TEST_P(MalformedReplies, AreTheirCamerasFailureNotAWrongPort) {
  const MalformedCase& c = GetParam();
  server.SetResponder(MalformedFor(c.message, [](int camera) { return camera % 500 == 7; }));
  SetCameras(1000);
  std::vector<int> expected = ExpectedIds(1000);
  expected[7] = expected[507] = 0;
  EXPECT_EQ(Ids(), expected);

  server.SetResponder(MalformedFor(c.message, [](int) { return true; }));
  SetCameras(300);
  const std::string message = FailureMessage();
  EXPECT_NE(message.find("300 answered with a malformed reply"), std::string::npos) << message;
  EXPECT_NE(message.find(c.fault), std::string::npos) << message;
  EXPECT_EQ(message.find(kWebApiUrl), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MalformedReplies,
    ::testing::Values(MalformedCase{"NulByte", std::string("ok\0", 3), "malformed reply of the web API: a NUL byte"},
                      MalformedCase{"LoneSurrogate", "ok\\ud800", "lone UTF-16 surrogate"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Slow and silent servers ------------------------------------------------------

// --- A camera whose own lookup fails ------------------------------------------------

enum class Poison { kReset, kCutBody, kSilent };

// Lookups of the cameras `of` picks fail as poison says; the others are
// answered.
Responder Poisoned(Poison poison, std::function<bool(int camera)> of) {
  return [poison, of](const Received& request) {
    Reply reply = Named(request);
    if (!of(CameraNumber(request))) return reply;
    switch (poison) {
      case Poison::kReset:
        reply.script = [](ReplySocket& socket) { socket.Reset(); };
        break;
      case Poison::kCutBody:
        reply.script = [](ReplySocket& socket) {
          socket.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 400\r\n\r\n{\"co");
        };
        break;
      case Poison::kSilent:
        reply.script = [](ReplySocket& socket) { socket.AwaitClientClose(); };
        break;
    }
    return reply;
  };
}

struct PoisonCase {
  const char* name;
  Poison poison;
  bool denseFails;  // one camera in 50 fails the call naming one of them
};
void PrintTo(const PoisonCase& c, std::ostream* out) { *out << c.name; }

class PoisonCameras : public HostileWebApi, public ::testing::WithParamInterface<PoisonCase> {};

// One camera in 500 whose lookup is reset, cut short or never answered while
// the server answers the others: that camera's failure alone. It has 0 and
// the call succeeds; beyond the share of cameras without an id (reset or
// cut short) the call fails naming such a camera, never saying the server
// stopped answering.
TEST_P(PoisonCameras, CostTheirOwnIdsOnly) {
  Set("VESTRA_WEBAPI_IDLE_TIMEOUT_S", "1");
  Set("VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S", "2");
  server.SetResponder(Poisoned(GetParam().poison, [](int camera) { return camera % 500 == 7; }));
  SetCameras(1000);
  std::vector<int> expected = ExpectedIds(1000);
  expected[7] = expected[507] = 0;
  EXPECT_EQ(Ids(), expected);
  if (!GetParam().denseFails) return;

  server.SetResponder(Poisoned(GetParam().poison, [](int camera) { return camera % 50 == 7; }));
  SetCameras(400);
  const std::string message = FailureMessage();
  EXPECT_NE(message.find("8 whose own lookup failed"), std::string::npos) << message;
  std::smatch first;
  ASSERT_TRUE(std::regex_search(message, first, std::regex("the first \"cam-([0-9]+)\""))) << message;
  EXPECT_EQ(std::stoi(first[1]) % 50, 7) << message;
  EXPECT_EQ(message.find("stopped answering"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Poisons, PoisonCameras,
                         ::testing::Values(PoisonCase{"Reset", Poison::kReset, true},
                                           PoisonCase{"CutBody", Poison::kCutBody, true},
                                           PoisonCase{"Silent", Poison::kSilent, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Cameras never answered while the server answers the others, as dense as
// one in 50: each silence is its camera's own, however many of them time out
// together. Above the share the call fails naming those cameras, never
// saying the server stopped answering; within it (one in 200) they have 0
// and the others their ids.
TEST_F(HostileWebApi, ManySilentCamerasAreNotASilentServer) {
  Set("VESTRA_WEBAPI_IDLE_TIMEOUT_S", "1");
  Set("VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S", "2");
  server.SetResponder(Poisoned(Poison::kSilent, [](int camera) { return camera % 50 == 7; }));
  SetCameras(500);
  const std::string message = FailureMessage();
  EXPECT_NE(message.find("10 whose own lookup failed"), std::string::npos) << message;
  EXPECT_EQ(message.find("stopped answering"), std::string::npos) << message;

  server.SetResponder(Poisoned(Poison::kSilent, [](int camera) { return camera % 200 == 7; }));
  SetCameras(2000);
  std::vector<int> expected = ExpectedIds(2000);
  for (int i = 7; i < 2000; i += 200) expected[i] = 0;
  EXPECT_EQ(Ids(), expected);
}

// A web API that hangs after 300 answers, accepting connections and reading
// requests but answering none: the call fails within about twice the idle
// bound (1 s here), saying the server stopped answering and naming the bound.
TEST_F(HostileWebApi, AHungServerIsJudgedInAboutOneIdleBound) {
  Set("VESTRA_WEBAPI_IDLE_TIMEOUT_S", "1");
  auto answered = std::make_shared<std::atomic<int>>(0);
  server.SetResponder([answered](const Received& request) {
    Reply reply = Named(request);
    if (++*answered > 300) reply.script = [](ReplySocket& socket) { socket.AwaitClientClose(); };
    return reply;
  });
  SetCameras(1000);
  const Outcome outcome = Catalogue();
  ASSERT_TRUE(outcome.failed) << "the call succeeded";
  EXPECT_NE(outcome.message.find("stopped answering"), std::string::npos) << outcome.message;
  EXPECT_NE(outcome.message.find("idle bound of 1 s"), std::string::npos) << outcome.message;
  EXPECT_LT(outcome.seconds, 4) << "a bound passed several times over";
}

// A server answering one request at a time, 200 ms each, with the idle bound
// at 1 s: lookups queued at the server are not silence.
TEST_F(HostileWebApi, OneRequestAtATimeWithinTheIdleBoundIsServed) {
  Set("VESTRA_WEBAPI_IDLE_TIMEOUT_S", "1");
  server.SetCapacity(Capacity{1, Capacity::Overflow::kQueue});
  server.SetReplyDelay(std::chrono::milliseconds(200));
  SetCameras(20);
  EXPECT_EQ(Ids(), ExpectedIds(20));
}

// One camera of five never answered while the others are: the call fails
// with that lookup's time-out, not as a web API that stopped answering.
TEST_F(HostileWebApi, OneSilentLookupIsNotASilentServer) {
  Set("VESTRA_WEBAPI_IDLE_TIMEOUT_S", "1");
  server.SetResponder([](const Received& request) {
    Reply reply = Named(request);
    if (CameraNumber(request) == 2) reply.script = [](ReplySocket& socket) { socket.AwaitClientClose(); };
    return reply;
  });
  SetCameras(5);
  const std::string message = FailureMessage();
  EXPECT_EQ(message.find("stopped answering"), std::string::npos) << message;
}

// Refusals asking for a wait that passes a lookup's bound end that lookup as
// out of tries, never as a time-out that did not happen.
TEST_F(HostileWebApi, ARefusalsWaitIsNoTimeOut) {
  Set("VESTRA_WEBAPI_RETRY_WAIT_MAX_S", "1");
  Set("VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S", "1");
  auto random = std::make_shared<std::minstd_rand>(7);
  server.SetResponder([random](const Received& request) {
    if ((*random)() % 10 < 3) {
      return Reply{503, R"({"msg":"busy"})", {}, nullptr, {"Retry-After: 10"}};
    }
    return Named(request);
  });
  SetCameras(100);
  const Outcome outcome = Catalogue();
  EXPECT_EQ(outcome.message.find("timed out"), std::string::npos) << outcome.message;
}

// --- The server's words -----------------------------------------------------------

// A server that echoes each request in its refusal: neither the token nor the
// body reaches the exception's text.
TEST_F(HostileWebApi, AnEchoedRequestStaysOutOfTheMessage) {
  server.SetResponder([](const Received& request) {
    Json::Value body;
    body["code"] = "0x02401003";
    body["msg"] = "bad request POST " + request.path + "?" + request.query + " " + request.body;
    return Reply{403, Json::FastWriter().write(body)};
  });
  SetCameras(20);
  const std::string message = FailureMessage();
  const std::vector<Received> requests = server.Requests();
  ASSERT_FALSE(requests.empty());
  for (const Received& request : requests) {
    const std::string token = request.query.substr(request.query.find('=') + 1);
    ASSERT_EQ(token.size(), 32u) << request.query;
    EXPECT_EQ(message.find(token), std::string::npos) << message;
    EXPECT_EQ(message.find(request.body), std::string::npos) << message;
    Json::Value body;
    ASSERT_TRUE(Json::Reader().parse(request.body, body, false));
    EXPECT_EQ(message.find(body["time"].asString()), std::string::npos) << "the body's time: " << message;
  }
}

}  // namespace
