// A host that unloads the plug-in while a live view runs, and ends with one
// still running: the plug-in with the simulated SDK, loaded by path as a host
// loads them, against a loopback stand-in for the VMS. The SDK's live-view
// thread calls the plug-in's callback after the host has unloaded it, so the
// plug-in must still be there; and the process must end, exit status 0, with
// a view still drawing. A program of its own, so that its loads are the
// process's first.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "OVI_LoginP.pb.h"
#include "OVI_LoginResponseP.pb.h"
#include "VideoPlayRequestParam.pb.h"
#include "adapter/IOrvantaVestraImp.h"
#include "platform/SharedLibrary.h"
#include "sim/sdk/SimSdk.h"
#include "tests/webapi_standin/WebApiStandIn.h"

namespace {

using vestra_platform::Symbols;

// The simulated VMS's side of the SDK's calls: a login and live views at 100
// frames a second.
webapi_standin::Reply SdkAnswer(const webapi_standin::Received& request) {
  if (request.path == "/sdk/v1/login/challenge") return {200, R"({"nonce":"n-1"})"};
  if (request.path == "/sdk/v1/login") return {200, R"({"session":"s-1"})"};
  if (request.path == "/sdk/v1/preview/start") {
    const bool second = request.body.find("\"window\":8") != std::string::npos;
    return {200, second ? R"({"playHandle":802,"frameRate":100})" : R"({"playHandle":701,"frameRate":100})"};
  }
  return {200, "{}"};
}

std::string Serialized(const google::protobuf::Message& message) { return message.SerializeAsString(); }

bool Call(bool (ORVANTA::IOrvantaVestraImp::*operation)(ORVANTA::RequestBuffer&, std::string&),
          ORVANTA::IOrvantaVestraImp& adapter, const std::string& bytes) {
  ORVANTA::RequestBuffer request{0, static_cast<int32_t>(bytes.size()), bytes.data()};
  std::string reply;
  return (adapter.*operation)(request, reply);
}

std::string PlayRequest(int64_t window) {
  ORVANTA::tagCameraPlayRequestParam_V20 play;
  play.set_pszcameraidx("cam-1");
  play.set_hwnd(window);
  return Serialized(play);
}

class PluginUnload : public ::testing::Test {
 protected:
  void SetUp() override {
    m_vms.SetResponder(SdkAnswer);
    std::string error;
    // The SDK first, as vestra-host loads it: the plug-in's need of ISMSSDK is
    // then met by it.
    void* sdk = vestra_platform::LoadLibraryAt(VESTRA_SIM_SDK_PATH, Symbols::kGlobal, &error);
    ASSERT_NE(sdk, nullptr) << error;
    m_windowStatus =
        reinterpret_cast<ISMSSim_WindowStatusFn>(vestra_platform::FindSymbol(sdk, ISMS_SIM_WINDOW_STATUS));
    ASSERT_NE(m_windowStatus, nullptr);
  }

  // The plug-in, loaded again; the factory, or nullptr.
  CreateVestraImpFn LoadPlugin(void** library) {
    std::string error;
    *library = vestra_platform::LoadLibraryAt(VESTRA_PLUGIN_PATH, Symbols::kLocal, &error);
    EXPECT_NE(*library, nullptr) << error;
    if (*library == nullptr) return nullptr;
    return reinterpret_cast<CreateVestraImpFn>(vestra_platform::FindSymbol(*library, "CreateVestraImp"));
  }

  void LogIn(ORVANTA::IOrvantaVestraImp& adapter) {
    ORVANTA::stLoginP login;
    login.set_szip("127.0.0.1");
    login.set_iport(m_vms.port());
    login.set_szuser("operator");
    login.set_szcode("s3cret");
    login.set_szaccesstoken("");
    login.set_secret("");
    const std::string bytes = Serialized(login);
    ORVANTA::RequestBuffer request{0, static_cast<int32_t>(bytes.size()), bytes.data()};
    std::string reply;
    adapter.Login(request, reply);
    ORVANTA::stLoginResponseP response;
    ASSERT_TRUE(response.ParseFromString(reply));
    ASSERT_EQ(response.iuserhandle(), 1);
  }

  uint64_t Frames(uint32_t window, int32_t* playing = nullptr) {
    uint64_t frames = 0;
    int32_t views = 0;
    m_windowStatus(window, &frames, &views);
    if (playing != nullptr) *playing = views;
    return frames;
  }

  // Waits for the SDK to draw frames more frames into window, each a call of
  // the plug-in's callback; bounded by the test's time-out alone.
  void AwaitFrames(uint32_t window, uint64_t frames) {
    const uint64_t until = Frames(window) + frames;
    while (Frames(window) < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  webapi_standin::WebApiStandIn m_vms;
  ISMSSim_WindowStatusFn m_windowStatus = nullptr;
};

TEST_F(PluginUnload, LiveViewCallsThePluginAfterTheHostUnloadedIt) {
  void* plugin = nullptr;
  CreateVestraImpFn create = LoadPlugin(&plugin);
  ASSERT_NE(create, nullptr);
  ORVANTA::IOrvantaVestraImp* adapter = create();
  ASSERT_TRUE(adapter->Init());
  LogIn(*adapter);
  ASSERT_TRUE(Call(&ORVANTA::IOrvantaVestraImp::StartPreview, *adapter, PlayRequest(7)));
  AwaitFrames(7, 1);
  delete adapter;
  ASSERT_TRUE(vestra_platform::UnloadLibrary(plugin));

  AwaitFrames(7, 50);

  // Loaded again, it is the same library with the same table of live views: a
  // new object's stop ends the view started before the unload.
  void* again = nullptr;
  create = LoadPlugin(&again);
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(again, plugin);
  adapter = create();
  Call(&ORVANTA::IOrvantaVestraImp::StopPreview, *adapter, "7");
  int32_t playing = -1;
  Frames(7, &playing);
  EXPECT_EQ(playing, 0);

  // Left drawing: the process must still end, with status 0.
  ASSERT_TRUE(Call(&ORVANTA::IOrvantaVestraImp::StartPreview, *adapter, PlayRequest(8)));
  AwaitFrames(8, 1);
  delete adapter;
}

}  // namespace
