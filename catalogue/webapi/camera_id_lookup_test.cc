/*
 * Runs vestra::LookUpCameraId against a WebApiStandIn HTTP server on IPv4 loopback and checks both
 * what the lookup returns and what the server recorded. Each test queues replies or sets a
 * responder, makes lookups through the fixture's shared WebApiClient, then reads server.Requests()
 * and the connection counters. The fixture clears the key and secret environment variables before
 * and after every test, so lookups sign with the defaults unless a test sets them. Separate tests
 * cover how replies are parsed, how the request is shaped and signed, connection reuse and
 * refusal, host and port checks, and number settings read from the environment.
 */
#include "catalogue/webapi/CameraIdLookup.h"

#include <cpprest/base_uri.h>
#include <cpprest/http_msg.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/webapi_standin/WebApiStandIn.h"

namespace {

using webapi_standin::CameraListBody;
using webapi_standin::Reply;
using webapi_standin::WebApiStandIn;

// Every fixture lookup goes to this host, where the WebApiStandIn listens.
const char kLoopback[] = "127.0.0.1";

// The reader's success flag is ignored. Callers check the value's type, or the member they read,
// instead.
Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::Reader().parse(text, value, false);
  return value;
}

// Wall-clock milliseconds since the epoch. This is the scale on which SendsOneSignedPost brackets
// the body's "time" field between two readings.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class LookupTest : public ::testing::Test {
 protected:
  // With both variables unset, lookups sign with the default appkey and secret; the test that sets
  // them relies on this clean start.
  void SetUp() override {
    unsetenv("VESTRA_WEBAPI_APPKEY");
    unsetenv("VESTRA_WEBAPI_SECRET");
  }
  void TearDown() override {
    // Reusing SetUp clears any variables a test set, so they cannot leak into later tests.
    SetUp();
    // Every test thus also checks that every request it caused was validly signed.
    for (const auto& request : server.Requests()) EXPECT_TRUE(request.tokenValid) << request.body;
  }

  // Looks up through the fixture's client on the fixture server's port, so requests and
  // connections reach that server.
  int LookUp(const std::string& indexCode) {
    return vestra::LookUpCameraId(client, kLoopback, server.port(), indexCode);
  }

  // Declared before client, so it is destroyed after the client.
  WebApiStandIn server;
  vestra::WebApiClient client;
};

// Whether a reply case makes the lookup return an id or throw Json::Exception.
enum class Outcome { kAnswer, kJsonError };

// The name becomes the test's suffix. The expected id is compared only for kAnswer cases.
struct ReplyCase {
  const char* name;
  Reply reply;
  Outcome outcome;
  int expected;
};

class ReplyTable : public LookupTest, public ::testing::WithParamInterface<ReplyCase> {};

// Queues exactly one reply, so each case also proves a lookup sends a single signed request
// whatever the reply.
TEST_P(ReplyTable, AnswersOrRaises) {
  const ReplyCase& c = GetParam();
  server.QueueReply(c.reply);
  if (c.outcome == Outcome::kJsonError) {
    EXPECT_THROW(LookUp("cam-1"), Json::Exception);
  } else {
    EXPECT_EQ(LookUp("cam-1"), c.expected);
  }
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(server.Requests()[0].tokenValid);
}

// depth opening brackets then as many closing ones, e.g. Nested(2) is "[[]]"; the TooDeep case
// expects 5000 levels to give 0.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A real id is truncated (12.9 gives 12), true and false give 1 and 0, and a null or missing piece
// anywhere gives 0. Any status other than 200 gives 0 even with a good body. String, array and
// object ids, and 2147483648 (one past the int range), throw Json::Exception. The body is read up
// to its first NUL: ParsedUpToNul still finds 9, while NulCutsTheJson loses the list and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyTable,
    ::testing::Values(
        ReplyCase{"FirstOfTwo", {200, R"({"data":{"list":[{"cameraId":17},{"cameraId":42}]}})"},
                  Outcome::kAnswer, 17},
        ReplyCase{"Negative", {200, CameraListBody("-5")}, Outcome::kAnswer, -5},
        ReplyCase{"IntMax", {200, CameraListBody("2147483647")}, Outcome::kAnswer, 2147483647},
        ReplyCase{"RealTruncated", {200, CameraListBody("12.9")}, Outcome::kAnswer, 12},
        ReplyCase{"True", {200, CameraListBody("true")}, Outcome::kAnswer, 1},
        ReplyCase{"False", {200, CameraListBody("false")}, Outcome::kAnswer, 0},
        ReplyCase{"NullId", {200, CameraListBody("null")}, Outcome::kAnswer, 0},
        ReplyCase{"NoId", {200, R"({"data":{"list":[{"name":"x"}]}})"}, Outcome::kAnswer, 0},
        ReplyCase{"EmptyList", {200, R"({"data":{"list":[]}})"}, Outcome::kAnswer, 0},
        ReplyCase{"NullList", {200, R"({"data":{"list":null}})"}, Outcome::kAnswer, 0},
        ReplyCase{"ListNotArray", {200, R"({"data":{"list":{"cameraId":3}}})"}, Outcome::kAnswer, 0},
        ReplyCase{"NoList", {200, R"({"data":{"total":0}})"}, Outcome::kAnswer, 0},
        ReplyCase{"NullData", {200, R"({"data":null})"}, Outcome::kAnswer, 0},
        ReplyCase{"NoData", {200, R"({"code":"0"})"}, Outcome::kAnswer, 0},
        ReplyCase{"DataNotObject", {200, R"({"data":[{"list":[{"cameraId":3}]}]})"},
                  Outcome::kAnswer, 0},
        ReplyCase{"TopLevelArray", {200, R"([{"data":{}}])"}, Outcome::kAnswer, 0},
        ReplyCase{"EntryNotObject", {200, R"({"data":{"list":[7]}})"}, Outcome::kAnswer, 0},
        ReplyCase{"NotJson", {200, "<html>busy</html>"}, Outcome::kAnswer, 0},
        ReplyCase{"EmptyBody", {200, ""}, Outcome::kAnswer, 0},
        ReplyCase{"TooDeep", {200, Nested(5000)}, Outcome::kAnswer, 0},
        ReplyCase{"ParsedUpToNul",
                  {200, CameraListBody("9") + std::string("\0{garbage", 9)}, Outcome::kAnswer, 9},
        ReplyCase{"NulCutsTheJson",
                  {200, std::string("{\"data\":\0", 9) + R"({"list":[{"cameraId":9}]}})"},
                  Outcome::kAnswer, 0},
        ReplyCase{"Status201", {201, CameraListBody("17")}, Outcome::kAnswer, 0},
        ReplyCase{"Status404", {404, CameraListBody("17")}, Outcome::kAnswer, 0},
        ReplyCase{"Status500", {500, CameraListBody("17")}, Outcome::kAnswer, 0},
        ReplyCase{"StringId", {200, CameraListBody("\"17\"")}, Outcome::kJsonError, 0},
        ReplyCase{"ArrayId", {200, CameraListBody("[17]")}, Outcome::kJsonError, 0},
        ReplyCase{"ObjectId", {200, CameraListBody("{\"v\":17}")}, Outcome::kJsonError, 0},
        ReplyCase{"IdAboveIntRange", {200, CameraListBody("2147483648")}, Outcome::kJsonError, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// With no reply queued, the lookup's result is ignored; only the request matters here.
TEST_F(LookupTest, SendsOneSignedPost) {
  const int64_t before = NowMillis();
  LookUp("cam-1");
  const int64_t after = NowMillis();

  ASSERT_EQ(server.Requests().size(), 1u);
  const webapi_standin::Received request = server.Requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/webapi/service/vss/getPlatCameraResListBySysCodes");
  // The token is the MD5 hex of path, body and secret, concatenated in that order. The secret is
  // the default because the environment is clear.
  EXPECT_EQ(request.query,
            "token=" + WebApiStandIn::Md5Hex(request.path + request.body +
                                             "6b0e4f2a91c87d35e2a4f07b13c96d58"));
  EXPECT_EQ(request.headers.at("content-type"), "application/json; charset=utf-8");
  // The length header must match the body's byte count exactly, since the token covers those
  // bytes.
  EXPECT_EQ(request.headers.at("content-length"), std::to_string(request.body.size()));
  EXPECT_EQ(request.headers.count("authorization"), 0u);
  EXPECT_EQ(request.headers.count("cookie"), 0u);

  const Json::Value body = ParseJson(request.body);
  ASSERT_TRUE(body.isObject());
  // The body carries exactly these five members and nothing else.
  EXPECT_EQ(body.getMemberNames(),
            (std::vector<std::string>{"appkey", "pageNo", "pageSize", "sysCodes", "time"}));
  EXPECT_TRUE(body["pageNo"].isInt() && body["pageNo"].asInt() == 1);
  EXPECT_TRUE(body["pageSize"].isInt() && body["pageSize"].asInt() == 100);
  EXPECT_TRUE(body["appkey"].isString() && body["appkey"].asString() == "3f9c1e7b");
  EXPECT_TRUE(body["sysCodes"].isString() && body["sysCodes"].asString() == "cam-1");
  ASSERT_TRUE(body["time"].isInt64());
  // time must lie between the readings taken just before and just after the lookup.
  EXPECT_GE(body["time"].asInt64(), before);
  EXPECT_LE(body["time"].asInt64(), after);
}

// The token covers the body exactly as sent: escapes, and bytes above 0x7F
// which go out unchanged.
TEST_F(LookupTest, TokenCoversTheEscapedAndRawBytesSent) {
  // Codes that need JSON escapes (a quote, a backslash, a tab), valid UTF-8, and the invalid bytes
  // 0xFF 0x80.
  const std::vector<std::string> codes = {"a\"b\\c", "caf\xC3\xA9", "\xFF\x80 raw", "tab\there"};
  for (const std::string& code : codes) LookUp(code);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    EXPECT_TRUE(requests[i].tokenValid) << i;
    Json::Value body;
    Json::Reader().parse(requests[i].body, body, false);
    // Each body reads back to the exact code asked, so escaping loses nothing.
    EXPECT_EQ(body["sysCodes"].asString(), codes[i]) << i;
  }
  // The raw body holds the escaped form, and the invalid bytes appear unchanged, so the token was
  // computed over the bytes actually on the wire.
  EXPECT_NE(requests[0].body.find(R"("a\"b\\c")"), std::string::npos) << requests[0].body;
  EXPECT_NE(requests[2].body.find("\xFF\x80 raw"), std::string::npos);
}

TEST_F(LookupTest, KeyAndSecretComeFromTheEnvironment) {
  // A second server that checks tokens against a different secret; the variables below are set to
  // match it.
  WebApiStandIn otherSecret("0123456789abcdef0123456789abcdef");
  setenv("VESTRA_WEBAPI_APPKEY", "feedbeef", 1);
  setenv("VESTRA_WEBAPI_SECRET", "0123456789abcdef0123456789abcdef", 1);
  vestra::LookUpCameraId(client, kLoopback, otherSecret.port(), "cam-1");
  // Empty values, not unset ones: the next lookup must still sign with the defaults, which the
  // fixture server checks.
  setenv("VESTRA_WEBAPI_APPKEY", "", 1);
  setenv("VESTRA_WEBAPI_SECRET", "", 1);
  LookUp("cam-2");

  ASSERT_EQ(otherSecret.Requests().size(), 1u);
  EXPECT_TRUE(otherSecret.Requests()[0].tokenValid);
  EXPECT_EQ(ParseJson(otherSecret.Requests()[0].body)["appkey"].asString(), "feedbeef");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(server.Requests()[0].tokenValid) << "empty settings fall back to the defaults";
  EXPECT_EQ(ParseJson(server.Requests()[0].body)["appkey"].asString(), "3f9c1e7b");
}

// A client reuses its kept-alive connections: the count stays a handful, not
// one per lookup. (The library hands a connection back to its pool on its own
// thread just after the reply is read, so now and then the next request finds
// it still busy and opens a second one.) Separate clients connect each time.
TEST_F(LookupTest, OneClientReusesItsConnections) {
  // 200 lookups in which every seventh (i = 0, 7, 14, …) gets a 404 and so returns 0, while the
  // rest return i.
  constexpr int kLookups = 200;
  for (int i = 0; i < kLookups; ++i) {
    server.QueueReply(Reply{i % 7 == 0 ? 404 : 200, CameraListBody(std::to_string(i))});
  }
  for (int i = 0; i < kLookups; ++i) ASSERT_EQ(LookUp("cam"), i % 7 == 0 ? 0 : i);
  // Reused kept-alive connections keep the count at 10 or fewer across all 200 lookups.
  EXPECT_LE(server.AcceptedConnections(), 10);

  const int shared = server.AcceptedConnections();
  // Each fresh client opens exactly one new connection, so the count rises by exactly 3.
  for (int i = 0; i < 3; ++i) {
    vestra::WebApiClient ownClient;
    vestra::LookUpCameraId(ownClient, kLoopback, server.port(), "cam");
  }
  EXPECT_EQ(server.AcceptedConnections(), shared + 3);
}

// A stray copy of a reply that arrives while its kept-alive connection is
// idle is never read as the next lookup's reply, though the reply names no
// camera: the connection is given up, and the next lookup goes out on another.
// Each lookup waits until its stray was written, however late the stand-in's
// thread runs: a stray still to come when the next request leaves cannot be
// told from its reply.
TEST_F(LookupTest, BytesArrivingOnAnIdleConnectionAreNeverReadAsAReply) {
  // Each reply names the code it was asked as the id (sysCodes "1" to "10" give ids 1 to 10) and
  // sends a stray copy 5 ms later.
  server.SetResponder([](const webapi_standin::Received& request) {
    Json::Value body;
    Json::Reader().parse(request.body, body, false);
    Reply reply{200, CameraListBody(body["sysCodes"].asString())};
    reply.strayCopyAfter = std::chrono::milliseconds(5);
    return reply;
  });
  for (int i = 1; i <= 10; ++i) {
    // A correct id proves the previous stray copy was not taken as this reply.
    EXPECT_EQ(LookUp(std::to_string(i)), i);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits up to 30 seconds for the server to write stray number i before the next lookup goes
    // out.
    while (server.StraysSent() < i && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(server.StraysSent(), i);
  }
}

// A connection refused before the server has accepted any of the client's
// fails at once. Once it has accepted one, refused connections are a passing
// state of the server (a full listen queue, a restart): tried again, then
// waited out as an outage, until the outage bound passes.
TEST_F(LookupTest, ARefusedConnectionIsTriedAgainOnlyOnceTheServerWasReached) {
  const webapi_standin::ClosedLoopbackPort closed;
  // The fixture's client has never reached any server, so the refusal throws at once and counts no
  // retries.
  EXPECT_THROW(vestra::LookUpCameraId(client, kLoopback, closed.port(), "cam-1"), web::http::http_exception);
  EXPECT_EQ(client.counts().retries, 0u);

  vestra::WebApiSettings settings;
  // A one-second outage bound keeps the retries below short.
  settings.outageBound = std::chrono::seconds(1);
  vestra::WebApiClient reached(settings);
  // The client first reaches the fixture server, which has no reply queued, so the lookup returns
  // 0.
  EXPECT_EQ(vestra::LookUpCameraId(reached, kLoopback, server.port(), "cam-1"), 0);
  try {
    vestra::LookUpCameraId(reached, kLoopback, closed.port(), "cam-2");
    ADD_FAILURE() << "the lookup did not fail";
  } catch (const web::http::http_exception& failure) {
    // Once retries and the outage bound are spent, the error text must say that connections were
    // refused.
    EXPECT_NE(std::string(failure.what()).find("connections refused"), std::string::npos) << failure.what();
  }
  // At least two retries were made and one outage was counted before the lookup gave up.
  EXPECT_GE(reached.counts().retries, 2u);
  EXPECT_EQ(reached.counts().outages, 1u);
}

// A host and port, and whether vestra::CheckWebApiAddress must accept them rather than throw
// web::uri_exception.
struct AddressCase {
  std::string host;
  int32_t port;
  bool accepted;
};

// Accepted: plain dotted quads, names with letters, digits, hyphens and underscores, IPv6
// bracketed or bare, a trailing root dot, and ports 1 to 65535. Refused: URL delimiters,
// credentials, ports in the host, white space, control and non-ASCII bytes, a NUL, a leading
// hyphen, labels over 63 bytes, IPv4 with leading zeros, hex, octal or shortened forms, an
// all-digit or "0x" hex last label, zone ids, bad IPv6 groups, and bracketed IPv4. Non-numeric
// last labels such as "vms.cafe" or "vms.0xg" pass.
TEST(WebApiAddress, OnlyPlainHostsAndPortsPass) {
  const std::vector<AddressCase> cases = {
      {"127.0.0.1", 80, true},
      {"192.0.2.255", 65535, true},
      {"vms.example.com", 1, true},
      {"VMS-01", 8080, true},
      {"site_a.local", 8080, true},
      {"[::1]", 80, true},
      {"[2001:db8::8:1]", 80, true},
      {"[::ffff:192.0.2.1]", 80, true},
      {"[1:2:3:4:5:6:7:8]", 80, true},
      {"::1", 80, true},
      {"2001:db8::8:1", 80, true},
      {"vms.example.com.", 80, true},
      {"localhost.", 80, true},
      {"", 80, false},
      {"127.0.0.1/evil", 80, false},
      {"127.0.0.1?x=1", 80, false},
      {"127.0.0.1#x", 80, false},
      {"user@127.0.0.1", 80, false},
      {"127.0.0.1:81", 80, false},
      {"127.0.0.1 ", 80, false},
      {" 127.0.0.1", 80, false},
      {"127.0.0.1\r\nX: y", 80, false},
      {"127.0.0.1\x01", 80, false},
      {std::string("127.0.0.1\0evil", 14), 80, false},
      {"h\xC3\xA9te", 80, false},
      {"300.1.2.3", 80, false},
      {"1.2.3", 80, false},
      {"a..b", 80, false},
      {"-a.b", 80, false},
      {std::string(64, 'a') + ".com", 80, false},
      {"::1%eth0", 80, false},
      {"::1 ", 80, false},
      {"[::1", 80, false},
      {"[1::2::3]", 80, false},
      {"[1:2:3:4:5:6:7:8:9]", 80, false},
      {"[::1%25eth0]", 80, false},
      {"[12345::1]", 80, false},
      {"127.0.0.010", 80, false},
      {"192.168.001.010", 80, false},
      {"0177.0.0.1", 80, false},
      {"0x7f.0.0.1", 80, false},
      {"0X7F.0.0.1", 80, false},
      {"127.0.0.0x1", 80, false},
      {"127.1", 80, false},
      {"2130706433", 80, false},
      {"0x7f000001", 80, false},
      {"0x", 80, false},
      {"vms.0x1f", 80, false},
      {"vms.42", 80, false},
      {"vms.42.", 80, false},
      {"vms.example..", 80, false},
      {".", 80, false},
      {"1.2.3.4.5", 80, false},
      {"[::ffff:127.0.0.010]", 80, false},
      {"[]", 80, false},
      {"[127.0.0.1]", 80, false},
      {"42.vms", 80, true},
      {"0x1f.vms", 80, true},
      {"vms.cafe", 80, true},
      {"vms.0xg", 80, true},
      {"[::]", 80, true},
      {"127.0.0.1", 0, false},
      {"127.0.0.1", -1, false},
      {"127.0.0.1", 65536, false},
  };
  for (const AddressCase& c : cases) {
    if (c.accepted) {
      EXPECT_NO_THROW(vestra::CheckWebApiAddress(c.host, c.port)) << c.host << ":" << c.port;
    } else {
      EXPECT_THROW(vestra::CheckWebApiAddress(c.host, c.port), web::uri_exception)
          << c.host << ":" << c.port;
    }
  }
}

// A number setting as a site writes it: white space around the number is
// read as the number; anything else that is no plain number in range means
// the default.
TEST(WebApiSettings, NumbersAsSitesWriteThem) {
  struct SettingCase {
    // A null value means the variable is unset rather than set to an empty string.
    const char* value;  // nullptr: unset
    int64_t idleSeconds;
  };
  // The idle timeout defaults to 30. Only 1 to 30 are taken ("31" and "0" give 30), surrounding
  // white space is trimmed, and signs, units, hex and overflowing digits all give the default.
  const SettingCase cases[] = {
      {nullptr, 30}, {"", 30},    {"1", 1},     {"1 ", 1},    {" 7", 7},   {"\t12\r\n", 12},
      {"  ", 30},    {"1 2", 30}, {"+5", 30},   {"-5", 30},   {"0", 30},   {"31", 30},
      {"5s", 30},    {"0x5", 30}, {"99999999999999999999", 30},
  };
  for (const SettingCase& c : cases) {
    if (c.value == nullptr) {
      unsetenv("VESTRA_WEBAPI_IDLE_TIMEOUT_S");
    } else {
      setenv("VESTRA_WEBAPI_IDLE_TIMEOUT_S", c.value, 1);
    }
    EXPECT_EQ(vestra::WebApiSettingsFromEnvironment().limits.idleTimeout.count(), c.idleSeconds)
        << '"' << (c.value == nullptr ? "(unset)" : c.value) << '"';
  }
  unsetenv("VESTRA_WEBAPI_IDLE_TIMEOUT_S");
  // Unlike the idle timeout, the longest retry wait accepts 0, here with white space around it.
  setenv("VESTRA_WEBAPI_RETRY_WAIT_MAX_S", " 0 ", 1);
  EXPECT_EQ(vestra::WebApiSettingsFromEnvironment().longestRetryWait.count(), 0);
  unsetenv("VESTRA_WEBAPI_RETRY_WAIT_MAX_S");
}

TEST_F(LookupTest, HostileAddressSendsNothing) {
  // A path with a query, a fragment, credentials, and a host followed by a NUL (10 bytes).
  const std::vector<std::string> hosts = {"127.0.0.1/x?", "127.0.0.1#", "a@127.0.0.1",
                                          std::string("127.0.0.1\0", 10)};
  for (const std::string& host : hosts) {
    EXPECT_THROW(vestra::LookUpCameraId(client, host, server.port(), "cam"), web::uri_exception);
  }
  EXPECT_THROW(vestra::LookUpCameraId(client, kLoopback, -1, "cam"), web::uri_exception);
  // Every refusal comes before any connection: the server accepted none and recorded no request.
  EXPECT_EQ(server.AcceptedConnections(), 0);
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
