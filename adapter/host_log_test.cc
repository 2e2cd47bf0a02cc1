// A host with protobuf of its own loads the plug-in, which silences its private
// protobuf runtime: the host's runtime must keep its log handler and its
// output. A program of its own, so that the plug-in's first object is made
// inside the test, after the host has set its handler.
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OVI_LoginP.pb.h"
#include "tests/sdk_double/SdkDouble.h"
#include "tests/support/Plugin.h"

namespace {

std::vector<std::string>* g_hostLog = nullptr;

void RecordHostLog(google::protobuf::LogLevel, const char*, int, const std::string& message) {
  g_hostLog->push_back(message);
}

// Has the host's runtime log one error of its own.
void HostRuntimeLogsAnError() {
  ORVANTA::stLoginP incomplete;
  EXPECT_FALSE(incomplete.ParseFromString(""));
}

TEST(HostProtobufLog, KeepsTheHostsHandlerAndOutput) {
  std::vector<std::string> hostLog;
  g_hostLog = &hostLog;
  google::protobuf::LogHandler* const defaultHandler =
      google::protobuf::SetLogHandler(&RecordHostLog);

  // The plug-in's first object in this process, used as a host does, with the
  // SDK double as its SDK.
  sdkdouble::Reset();
  {
    auto adapter = vestra_test::NewAdapter();
    vestra_test::LogIn(*adapter, "192.0.2.10", 80);
    vestra_test::Request logout("");
    std::string reply;
    adapter->Logout(logout.buffer, reply);
  }

  HostRuntimeLogsAnError();
  EXPECT_EQ(google::protobuf::SetLogHandler(defaultHandler), &RecordHostLog);
  g_hostLog = nullptr;
  ASSERT_EQ(hostLog.size(), 1u);
  EXPECT_NE(hostLog[0].find("ORVANTA.stLoginP"), std::string::npos) << hostLog[0];

  // Back on its default handler, the host's runtime prints on stderr again.
  testing::internal::CaptureStderr();
  HostRuntimeLogsAnError();
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("[libprotobuf ERROR"), std::string::npos) << printed;
  EXPECT_NE(printed.find("ORVANTA.stLoginP"), std::string::npos) << printed;
}

}  // namespace
