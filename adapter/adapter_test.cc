// The host boundary, driven as a host drives it: the plug-in loaded with dlopen,
// the SDK test double resolved as its SDK, requests built with the host's own
// schema classes on the system protobuf.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "OVI_LoginP.pb.h"
#include "OVI_LoginResponseP.pb.h"
#include "tests/sdk_double/SdkDouble.h"
#include "platform/SharedLibrary.h"
#include "tests/support/Plugin.h"

namespace {

using sdkdouble::Fn;
using vestra_test::NewAdapter;
using vestra_test::Request;
using vestra_test::RequestOf;

// Resets the SDK double before each test, so the call counts and queued results each test checks
// start from the double's reset state.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { sdkdouble::Reset(); }
};

// Sets every field, the required szIP, szAccessToken and secret included, so that clearing one
// field yields a request that no longer parses; the password is set to show it reaches the SDK but
// not the reply.
ORVANTA::stLoginP LoginRequest() {
  ORVANTA::stLoginP login;
  login.set_iport(8443);
  login.set_szip("192.0.2.10");
  login.set_szuser("operator");
  login.set_szcode("s3cret");
  login.set_szaccesstoken("token");
  login.set_secret("secret");
  return login;
}

// A plain TEST without the fixture: the plug-in is loaded, used and unloaded three times, and each
// round must load it and resolve the factory again.
TEST(PluginImage, LoadsAgainAfterUnload) {
  for (int round = 0; round < 3; ++round) {
    std::string error;
    void* handle = vestra_platform::LoadLibraryAt(vestra_test::PluginPath(),
                                                  vestra_platform::Symbols::kLocal, &error);
    ASSERT_NE(handle, nullptr) << error;
    auto factory = reinterpret_cast<CreateVestraImpFn>(
        vestra_platform::FindSymbol(handle, "CreateVestraImp"));
    ASSERT_NE(factory, nullptr);
    ORVANTA::IOrvantaVestraImp* adapter = factory();
    Request request(LoginRequest().SerializeAsString());
    std::string reply;
    // Login returns -1 whatever the SDK answers; its verdict is only in the reply's iUserHandle.
    EXPECT_EQ(adapter->Login(request.buffer, reply), -1);
    delete adapter;
    EXPECT_TRUE(vestra_platform::UnloadLibrary(handle));
  }
}

// This test program is itself a host with its own generated stLoginP on the
// system protobuf; the plug-in registers the same file names in its private
// runtime. Loading both in one process must neither abort nor mix the pools.
TEST_F(AdapterTest, HostWithItsOwnSchemaLogsIn) {
  // The test program's own generated pool must hold ORVANTA.stLoginP under the same file name the
  // plug-in registers in its private runtime.
  const auto* hostLogin =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName("ORVANTA.stLoginP");
  ASSERT_NE(hostLogin, nullptr);
  EXPECT_EQ(hostLogin->file()->name(), "OVI_LoginP.proto");

  auto adapter = NewAdapter();
  auto request = RequestOf(LoginRequest());
  std::string reply;
  EXPECT_EQ(adapter->Login(request->buffer, reply), -1);
  ORVANTA::stLoginResponseP response;
  ASSERT_TRUE(response.ParseFromString(reply));
  // No result was queued, so the double's default Login answer is expected to count as a login.
  EXPECT_EQ(response.iuserhandle(), 1);
}

// The queued answers 0 and 3 give true and then false; the third Init finds the queue empty, and
// the test expects the double's default answer to give true.
TEST_F(AdapterTest, InitAnswersTheSdkVerdictEveryTime) {
  auto adapter = NewAdapter();
  sdkdouble::QueueResult(Fn::kInit, 0);
  sdkdouble::QueueResult(Fn::kInit, 3);
  EXPECT_TRUE(adapter->Init());
  EXPECT_FALSE(adapter->Init());
  EXPECT_FALSE(adapter->Uninit());
  EXPECT_TRUE(adapter->Init());
  EXPECT_EQ(sdkdouble::CallsOf(Fn::kInit).size(), 3u);
  EXPECT_EQ(sdkdouble::Calls().size(), 3u) << "Uninit calls nothing";
}

// Only the Login is recorded: destroying the adapter neither logs out nor stops a live view.
TEST_F(AdapterTest, DeletingTheAdapterCallsNoSdkOperation) {
  auto adapter = NewAdapter();
  auto request = RequestOf(LoginRequest());
  std::string reply;
  adapter->Login(request->buffer, reply);
  adapter.reset();
  EXPECT_EQ(sdkdouble::Calls().size(), 1u);
}

// sdkResult is what the double's ISMS_Login returns; Login maps 0 to handle 1 and any other value,
// 7 or -1 here, to -1.
struct LoginCase {
  const char* name;
  int32_t sdkResult;
  int64_t expectedHandle;
};

class LoginOutcome : public AdapterTest, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginOutcome, ReplyCarriesTheVerdictAndTheRequestWithoutPassword) {
  sdkdouble::QueueResult(Fn::kLogin, GetParam().sdkResult);
  auto adapter = NewAdapter();
  auto request = RequestOf(LoginRequest());
  // Filled in advance so the test shows the reply is replaced whole by the serialized response,
  // not appended to.
  std::string reply = "previous content";
  EXPECT_EQ(adapter->Login(request->buffer, reply), -1);

  const auto calls = sdkdouble::CallsOf(Fn::kLogin);
  ASSERT_EQ(calls.size(), 1u);
  // The double records arguments as text, so the port 8443 appears as "8443"; the password is
  // passed to the SDK although the reply leaves szCode empty.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"192.0.2.10", "8443", "operator", "s3cret"}));

  ORVANTA::stLoginResponseP response;
  ASSERT_TRUE(response.ParseFromString(reply));
  EXPECT_EQ(response.iuserhandle(), GetParam().expectedHandle);
  EXPECT_EQ(response.iport(), 8443);
  EXPECT_EQ(response.szip(), "192.0.2.10");
  EXPECT_EQ(response.szuser(), "operator");
  EXPECT_TRUE(response.has_szcode());
  EXPECT_EQ(response.szcode(), "") << "the password never travels back";
}

INSTANTIATE_TEST_SUITE_P(Verdicts, LoginOutcome,
                         ::testing::Values(LoginCase{"Accepted", 0, 1}, LoginCase{"Refused", 7, -1},
                                           LoginCase{"RefusedNegative", -1, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

// With iPort cleared the parsed message falls back to its default, which reaches the SDK as "80";
// empty szAccessToken and secret still count as present.
TEST_F(AdapterTest, LoginWithoutPortUsesAndRepliesTheDefault) {
  ORVANTA::stLoginP login = LoginRequest();
  login.clear_iport();
  login.set_szaccesstoken("");
  login.set_secret("");
  auto adapter = NewAdapter();
  auto request = RequestOf(login);
  std::string reply;
  adapter->Login(request->buffer, reply);

  ASSERT_EQ(sdkdouble::CallsOf(Fn::kLogin).size(), 1u);
  EXPECT_EQ(sdkdouble::CallsOf(Fn::kLogin)[0].args[1], "80");
  ORVANTA::stLoginResponseP response;
  ASSERT_TRUE(response.ParseFromString(reply));
  // set_iport is always called, so has_iport holds even when the value equals the default.
  EXPECT_TRUE(response.has_iport()) << "the port is set explicitly, even at its default";
  EXPECT_EQ(response.iport(), 80);
}

TEST_F(AdapterTest, LoginPassesTextsCutAtNulAndRepliesWholeBytes) {
  ORVANTA::stLoginP login = LoginRequest();
  login.set_szip(std::string("10.0.0.1\0tail", 13));
  login.set_szuser("\xC3\xA9quipe\xFF");  // not valid UTF-8: passed on as bytes
  auto adapter = NewAdapter();
  auto request = RequestOf(login);
  std::string reply;
  adapter->Login(request->buffer, reply);

  const auto calls = sdkdouble::CallsOf(Fn::kLogin);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args[0], "10.0.0.1");
  EXPECT_EQ(calls[0].args[2], "\xC3\xA9quipe\xFF");
  ORVANTA::stLoginResponseP response;
  ASSERT_TRUE(response.ParseFromString(reply));
  EXPECT_EQ(response.szip(), std::string("10.0.0.1\0tail", 13));
  EXPECT_EQ(response.szuser(), "\xC3\xA9quipe\xFF");
}

TEST_F(AdapterTest, LoginIgnoresUnknownFields) {
  // Field 99, varint 5, appended to a valid request.
  auto request = std::make_unique<Request>(LoginRequest().SerializeAsString() + "\x98\x06\x05");
  auto adapter = NewAdapter();
  std::string reply;
  adapter->Login(request->buffer, reply);
  EXPECT_EQ(sdkdouble::CallsOf(Fn::kLogin).size(), 1u);
  EXPECT_FALSE(reply.empty());
}

// Requests that must not parse: no SDK call, the reply as the host passed it.
TEST_F(AdapterTest, UnparsableLoginRequestsChangeNothing) {
  ORVANTA::stLoginP noToken = LoginRequest();
  noToken.clear_szaccesstoken();
  ORVANTA::stLoginP noSecret = LoginRequest();
  noSecret.clear_secret();
  ORVANTA::stLoginP noIp = LoginRequest();
  noIp.clear_szip();
  const std::string valid = LoginRequest().SerializeAsString();

  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"missing szAccessToken", noToken.SerializePartialAsString()},
      {"missing secret", noSecret.SerializePartialAsString()},
      {"missing szIP", noIp.SerializePartialAsString()},
      {"truncated", valid.substr(0, valid.size() - 3)},
      {"garbage", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"},
      {"end-group tag", valid + "\x0c"},
      {"NUL bytes", std::string(16, '\0')},
  };
  auto adapter = NewAdapter();
  for (const auto& [name, bytes] : cases) {
    Request request(bytes);
    std::string reply = "host's own";
    EXPECT_EQ(adapter->Login(request.buffer, reply), -1) << name;
    EXPECT_EQ(reply, "host's own") << name;
  }
  EXPECT_TRUE(sdkdouble::Calls().empty());
}

// CopyRequestBytes refuses a negative length and a null pointer with a non-zero length before
// reading, so the "abc" bytes and the null pointer are never read.
TEST_F(AdapterTest, UnusableRequestRecordsAreRefusedWithoutReadingThem) {
  auto adapter = NewAdapter();
  std::string reply = "host's own";
  ORVANTA::RequestBuffer negative{0, -5, "abc"};
  ORVANTA::RequestBuffer nullBytes{0, 40, nullptr};
  EXPECT_EQ(adapter->Login(negative, reply), -1);
  EXPECT_EQ(adapter->Login(nullBytes, reply), -1);
  EXPECT_EQ(reply, "host's own");
  EXPECT_TRUE(sdkdouble::Calls().empty());
}

TEST_F(AdapterTest, RequestBytesAreCountedNotTerminated) {
  // The record's bytes are followed by more memory that is not part of them.
  const std::string valid = LoginRequest().SerializeAsString();
  // iLength covers only the valid message; were the two extra bytes copied, parsing would fail and
  // the SDK would not be called.
  const std::string padded = valid + "\x98\x06";  // an unfinished field after the counted bytes
  ORVANTA::RequestBuffer record{0, static_cast<int32_t>(valid.size()), padded.data()};
  auto adapter = NewAdapter();
  std::string reply;
  adapter->Login(record, reply);
  EXPECT_EQ(sdkdouble::CallsOf(Fn::kLogin).size(), 1u);
}

// Logout never reads its request, so an empty one, garbage and a record with length -1 all reach
// ISMS_Logout; the queued answers 0, 9 and 0 give "0", "-1" and "0".
TEST_F(AdapterTest, LogoutRepliesTheVerdictAsText) {
  sdkdouble::QueueResult(Fn::kLogout, 0);
  sdkdouble::QueueResult(Fn::kLogout, 9);
  sdkdouble::QueueResult(Fn::kLogout, 0);
  auto adapter = NewAdapter();
  Request empty("");
  Request garbage(std::string("\xff\x00 not a message", 17));
  // A longer previous reply shows the assignment replaces it entirely rather than overwriting a
  // prefix.
  std::string reply = "a long previous reply";
  EXPECT_EQ(adapter->Logout(empty.buffer, reply), 0);
  EXPECT_EQ(reply, "0");
  EXPECT_EQ(adapter->Logout(garbage.buffer, reply), 0);
  EXPECT_EQ(reply, "-1");
  ORVANTA::RequestBuffer unusable{0, -1, nullptr};
  // Even an unusable record gets a reply and the return value 0, since nothing about the request
  // is checked.
  EXPECT_EQ(adapter->Logout(unusable, reply), 0);
  EXPECT_EQ(reply, "0");
  EXPECT_EQ(sdkdouble::CallsOf(Fn::kLogout).size(), 3u);
}

}  // namespace
