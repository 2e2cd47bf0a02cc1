// End to end over real loopback sockets and threads: the built plug-in loaded
// with dlopen, the simulated SDK (linked here, so it is the libISMSSDK.so the
// plug-in resolves) and the simulated VMS serving in this process, so that the
// test sees what the server saw.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "MonitorData.pb.h"
#include "OVI_LoginP.pb.h"
#include "OVI_LoginResponseP.pb.h"
#include "VideoMoveRequestParame.pb.h"
#include "VideoPlayRequestParam.pb.h"
#include "VideoPlayResponseParam.pb.h"
#include "adapter/IOrvantaVestraImp.h"
#include "sim/Server.h"
#include "sim/sdk/SimSdk.h"
#include "tests/support/Ipv6Loopback.h"
#include "tests/webapi_standin/WebApiStandIn.h"

namespace {

constexpr char kPassword[] = "e2e-password";

CreateVestraImpFn Factory() {
  static CreateVestraImpFn factory = [] {
    void* plugin = dlopen(VESTRA_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", VESTRA_PLUGIN_PATH, dlerror());
      std::abort();
    }
    return reinterpret_cast<CreateVestraImpFn>(dlsym(plugin, "CreateVestraImp"));
  }();
  return factory;
}

struct Request {
  explicit Request(std::string data) : bytes(std::move(data)) {
    buffer = {0, static_cast<int32_t>(bytes.size()), bytes.data()};
  }
  std::string bytes;
  ORVANTA::RequestBuffer buffer;
};

// Polls condition every 10 ms for at most three seconds.
template <typename Condition>
bool Eventually(Condition condition) {
  for (int i = 0; i < 300; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Entries of a /proc/self directory: open descriptors ("fd") or threads ("task").
size_t CountOf(const char* what) {
  DIR* dir = opendir((std::string("/proc/self/") + what).c_str());
  size_t count = 0;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count - (std::string(what) == "fd");  // the directory's own descriptor
}

struct Counts {
  size_t threads;
  size_t descriptors;
  bool operator==(const Counts& other) const {
    return threads == other.threads && descriptors == other.descriptors;
  }
};

Counts Current() { return {CountOf("task"), CountOf("fd")}; }

// The thread and descriptor counts once they have stayed the same for 200 ms,
// polled every 10 ms for at most three seconds; false if they never settle.
bool Settled(Counts* counts) {
  *counts = Current();
  int unchanged = 0;
  for (int i = 0; i < 300; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const Counts now = Current();
    unchanged = now == *counts ? unchanged + 1 : 0;
    *counts = now;
    if (unchanged == 20) return true;
  }
  return false;
}

uint64_t FramesIn(uint32_t window, int32_t* playing = nullptr) {
  uint64_t frames = 0;
  int32_t live = 0;
  ISMSSim_WindowStatus(window, &frames, &live);
  if (playing != nullptr) *playing = live;
  return frames;
}

class SessionTest : public ::testing::Test {
 protected:
  void Serve(vestra_sim::Site site, const std::string& password = kPassword,
             const std::string& address = "127.0.0.1", bool singleCodeLookups = false) {
    vestra_sim::ServerOptions options;
    options.singleCodeLookups = singleCodeLookups;
    options.address = address;
    options.password = password;
    options.appKey = "3f9c1e7b";
    options.appSecret = "6b0e4f2a91c87d35e2a4f07b13c96d58";
    server_ = std::make_unique<vestra_sim::Server>(std::move(site), options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }

  void TearDown() override {
    adapter_.reset();
    if (server_) server_->Stop();
  }

  int64_t LoginHandle(int port, const std::string& password, const std::string& address = "127.0.0.1") {
    ORVANTA::stLoginP login;
    login.set_szip(address);
    login.set_iport(port);
    login.set_szuser("operator");
    login.set_szcode(password);
    login.set_szaccesstoken("");
    login.set_secret("");
    Request request(login.SerializeAsString());
    std::string reply;
    adapter_->Login(request.buffer, reply);
    ORVANTA::stLoginResponseP response;
    EXPECT_TRUE(response.ParseFromString(reply));
    return response.iuserhandle();
  }

  bool Catalogue(ORVANTA::VECTOR_DeviceCamera_V20* cameras) {
    Request request("");
    std::string reply;
    return adapter_->GetResourceList(request.buffer, reply) && cameras->ParseFromString(reply);
  }

  // The reply's cameras agree, in SDK order, with the site's.
  void ExpectCatalogueOf(const vestra_sim::Site& site, const ORVANTA::VECTOR_DeviceCamera_V20& cameras) {
    ASSERT_EQ(static_cast<size_t>(cameras.vecdevicecamera_size()), site.cameras.size());
    std::set<std::string> codes;
    for (int i = 0; i < cameras.vecdevicecamera_size(); ++i) {
      const auto& got = cameras.vecdevicecamera(i);
      const vestra_sim::Camera& want = site.cameras[static_cast<size_t>(i)];
      codes.insert(got.szchannelindex());
      EXPECT_EQ(got.szchannelindex(), want.indexCode);
      EXPECT_EQ(got.szchannelname(), want.name) << want.indexCode;
      EXPECT_EQ(got.ichannelid(), want.cameraId) << want.indexCode;
      EXPECT_EQ(got.istate(), want.state) << want.indexCode;
      EXPECT_EQ(got.szdeviceindex(), want.deviceIndexCode) << want.indexCode;
      EXPECT_EQ(got.szparentorganizationcode(), want.regionCode) << want.indexCode;
      EXPECT_EQ(got.szpath(), site.PathOf(want)) << want.indexCode;
    }
    EXPECT_EQ(codes.size(), site.cameras.size());
  }

  std::unique_ptr<vestra_sim::Server> server_;
  std::unique_ptr<ORVANTA::IOrvantaVestraImp> adapter_{Factory()()};
};

vestra_sim::Site ExampleCampus() {
  vestra_sim::Site site;
  std::string error;
  EXPECT_TRUE(vestra_sim::Site::Load(VESTRA_SIM_EXAMPLE_SITE, &site, &error)) << error;
  return site;
}

TEST_F(SessionTest, FullSessionAgainstTheExampleCampus) {
  Serve(ExampleCampus());
  const vestra_sim::Site& site = server_->site();
  ASSERT_TRUE(adapter_->Init());
  ASSERT_EQ(LoginHandle(server_->port(), kPassword), 1);

  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  ASSERT_TRUE(Catalogue(&cameras));
  ExpectCatalogueOf(site, cameras);
  struct Known {
    int index;
    const char* code;
    int id;
    const char* path;
  };
  const Known known[] = {
      {0, "NFU-CAM-0001", 4105, "Northfield University//North Campus//Library//Ground Floor//Main Entrance"},
      {81, "NFU-CAM-0082", 4512, "Northfield University//North Campus//Administration Building//Ground Floor"},
      {97, "NFU-CAM-0098", 4591, "Northfield University//Medical School//Medical Library//Ground Floor"},
  };
  for (const Known& k : known) {
    const auto& camera = cameras.vecdevicecamera(k.index);
    EXPECT_EQ(camera.szchannelindex(), k.code);
    EXPECT_EQ(camera.ichannelid(), k.id);
    EXPECT_EQ(camera.szpath(), k.path);
  }
  // The probe of lists with the first two cameras, then one list of the others.
  EXPECT_EQ(site.cameras.size(), 98u);
  EXPECT_EQ(server_->LookupsAnswered(), 2u);
  EXPECT_EQ(server_->LookupsRefused(), 0u);

  // From here on the plug-in's HTTP client is idle: every thread and socket
  // that live view and PTZ open must be gone again after the stop. The server
  // first closes its end of the catalogue's last exchanges.
  Counts before{};
  ASSERT_TRUE(Settled(&before)) << "threads and descriptors settle after the catalogue";

  // Live view in a window whose handle has bits above 31: the SDK and the
  // preview table see its low 32 bits.
  const std::string dome = "NFU-CAM-0082";
  const int64_t hostWindow = (int64_t{1} << 32) + 5;
  const uint32_t window = 5;
  ORVANTA::tagCameraPlayRequestParam_V20 play;
  play.set_pszcameraidx(dome);
  play.set_hwnd(hostWindow);
  Request start(play.SerializeAsString());
  std::string reply;
  ASSERT_TRUE(adapter_->StartPreview(start.buffer, reply));
  ORVANTA::tagCameraPlayResponseParam_V20 played;
  ASSERT_TRUE(played.ParseFromString(reply));
  EXPECT_EQ(played.hwnd(), hostWindow);
  ASSERT_EQ(server_->LiveSessions().size(), 1u);
  EXPECT_EQ(server_->LiveSessions()[0].camera, dome);
  EXPECT_EQ(server_->LiveSessions()[0].window, window);
  ASSERT_TRUE(Eventually([&] { return FramesIn(window) >= 3; })) << "the callback draws frames";

  ORVANTA::tagCameraMoveRequestParam_V20 move;
  move.set_szcamindexcode(dome);
  move.set_iptzcommand(vestra_sim::kPtzPanRight);
  move.set_ispeed(3);
  Request ptz(move.SerializeAsString());
  EXPECT_TRUE(adapter_->ControlPtz(ptz.buffer, reply));
  const std::vector<vestra_sim::PtzRecord> seen = server_->PtzCommands();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].camera, dome);
  EXPECT_EQ(seen[0].command, vestra_sim::kPtzPanRight);
  EXPECT_EQ(seen[0].speed, 3);
  EXPECT_EQ(seen[1].command, vestra_sim::kPtzStop);
  EXPECT_EQ(server_->PositionOf(dome).pan, 15);

  // StopPreview can only stop the live view if the callback recorded its
  // play handle in the preview table.
  Request stop(std::to_string(hostWindow));
  adapter_->StopPreview(stop.buffer, reply);
  EXPECT_TRUE(server_->LiveSessions().empty());
  int32_t playing = -1;
  const uint64_t framesAtStop = FramesIn(window, &playing);
  EXPECT_EQ(playing, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(FramesIn(window), framesAtStop);

  EXPECT_TRUE(Eventually([&] { return CountOf("task") == before.threads; })) << "live-view thread joined";
  EXPECT_TRUE(Eventually([&] { return CountOf("fd") == before.descriptors; })) << "no socket left open";

  // An offline camera shows nothing.
  play.set_pszcameraidx("NFU-CAM-0017");
  Request offline(play.SerializeAsString());
  EXPECT_FALSE(adapter_->StartPreview(offline.buffer, reply));
  EXPECT_TRUE(server_->LiveSessions().empty());

  Request logout("");
  adapter_->Logout(logout.buffer, reply);
  EXPECT_EQ(reply, "0");
  EXPECT_EQ(server_->LoggedInSessions(), 0u);
  EXPECT_FALSE(Catalogue(&cameras)) << "no catalogue without a login";
}

// A host closing a wall of views at once, and paging cameras through one
// window: every live view the plug-in started is stopped again, at the latest
// when the session ends.
TEST_F(SessionTest, NoLiveViewOutlivesTheSession) {
  Serve(ExampleCampus());
  ASSERT_TRUE(adapter_->Init());
  ASSERT_EQ(LoginHandle(server_->port(), kPassword), 1);
  const auto start = [&](const std::string& camera, int64_t window) {
    ORVANTA::tagCameraPlayRequestParam_V20 play;
    play.set_pszcameraidx(camera);
    play.set_hwnd(window);
    Request request(play.SerializeAsString());
    std::string reply;
    EXPECT_TRUE(adapter_->StartPreview(request.buffer, reply)) << camera << " in " << window;
  };
  const auto stop = [&](int64_t window) {
    Request request(std::to_string(window));
    std::string reply;
    EXPECT_FALSE(adapter_->StopPreview(request.buffer, reply));
  };

  for (int64_t window = 40; window < 60; ++window) start("NFU-CAM-0082", window);
  EXPECT_EQ(ISMSSim_RunningViews(), 20);
  for (int64_t window = 40; window < 60; ++window) stop(window);
  for (const char* camera : {"NFU-CAM-0001", "NFU-CAM-0082", "NFU-CAM-0098"}) start(camera, 60);
  stop(60);

  Request logout("");
  std::string reply;
  adapter_->Logout(logout.buffer, reply);
  EXPECT_EQ(reply, "0");
  EXPECT_EQ(ISMSSim_RunningViews(), 0);
  EXPECT_TRUE(server_->LiveSessions().empty());
}

// A site reached at an IPv6 address, written as the SDK takes it: the SDK's
// calls and the web API's lookups both go to ::1.
TEST_F(SessionTest, FullSessionOverIpv6) {
  if (!vestra_test::HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 on loopback here (::1 cannot be bound; see ip -6 addr show lo)";
  Serve(ExampleCampus(), kPassword, "::1");
  const vestra_sim::Site& site = server_->site();
  ASSERT_TRUE(adapter_->Init());
  ASSERT_EQ(LoginHandle(server_->port(), kPassword, "::1"), 1);
  EXPECT_EQ(server_->LoggedInSessions(), 1u);

  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  ASSERT_TRUE(Catalogue(&cameras));
  ExpectCatalogueOf(site, cameras);
  EXPECT_EQ(server_->LookupsAnswered(), 2u);

  const uint32_t window = 9;
  ORVANTA::tagCameraPlayRequestParam_V20 play;
  play.set_pszcameraidx("NFU-CAM-0082");
  play.set_hwnd(window);
  Request start(play.SerializeAsString());
  std::string reply;
  ASSERT_TRUE(adapter_->StartPreview(start.buffer, reply));
  ASSERT_EQ(server_->LiveSessions().size(), 1u);
  ASSERT_TRUE(Eventually([&] { return FramesIn(window) >= 1; })) << "the callback draws frames";
  Request stop(std::to_string(window));
  adapter_->StopPreview(stop.buffer, reply);
  EXPECT_TRUE(server_->LiveSessions().empty());

  Request logout("");
  adapter_->Logout(logout.buffer, reply);
  EXPECT_EQ(reply, "0");
  EXPECT_EQ(server_->LoggedInSessions(), 0u);
}

TEST_F(SessionTest, LoginOutcomes) {
  Serve(ExampleCampus());
  ASSERT_TRUE(adapter_->Init());
  EXPECT_EQ(LoginHandle(server_->port(), "not-the-password"), -1);
  EXPECT_EQ(server_->LoggedInSessions(), 0u);
  EXPECT_EQ(LoginHandle(server_->port(), kPassword), 1);
  EXPECT_EQ(LoginHandle(server_->port(), kPassword), 1);
  EXPECT_EQ(server_->LoggedInSessions(), 1u) << "a new login replaces the one before";
  const webapi_standin::ClosedLoopbackPort closed;
  EXPECT_EQ(LoginHandle(closed.port(), kPassword), -1);
}

// A web API without lists costs one request more than a camera each, the
// probe, and gives the same catalogue; the next catalogue sends no probe.
TEST_F(SessionTest, ASiteWithoutListsSeesOneRequestMorePerLogin) {
  Serve(vestra_sim::Site::Generate(900, 7), kPassword, "127.0.0.1", true);
  ASSERT_TRUE(adapter_->Init());
  ASSERT_EQ(LoginHandle(server_->port(), kPassword), 1);
  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  ASSERT_TRUE(Catalogue(&cameras));
  ExpectCatalogueOf(server_->site(), cameras);
  EXPECT_EQ(server_->LookupsAnswered(), 901u);
  ASSERT_TRUE(Catalogue(&cameras));
  ExpectCatalogueOf(server_->site(), cameras);
  EXPECT_EQ(server_->LookupsAnswered(), 1801u);
}

TEST_F(SessionTest, LargeGeneratedSiteArrivesComplete) {
  Serve(vestra_sim::Site::Generate(3000, 7));
  ASSERT_TRUE(adapter_->Init());
  ASSERT_EQ(LoginHandle(server_->port(), kPassword), 1);
  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  ASSERT_TRUE(Catalogue(&cameras));
  ExpectCatalogueOf(server_->site(), cameras);
  // The probe, then pages of 400 cameras in lists of 100: 398 on the first
  // page, 200 on the last.
  EXPECT_EQ(server_->LookupsAnswered(), 1u + 4u + 6u * 4u + 2u);
  Request logout("");
  std::string reply;
  adapter_->Logout(logout.buffer, reply);
  EXPECT_EQ(reply, "0");
}

}  // namespace
