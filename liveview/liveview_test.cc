// Live view and PTZ through the host boundary: the plug-in loaded with dlopen,
// the SDK double as its SDK, live-view callbacks fired on the double's threads.
//
// The preview table lives as long as the process, so every test stops what it
// left in the windows it used. The table is observed the only way a host can:
// a StopPreview whose ISMS_StopPreview call names the recorded play handle; the
// double tells which live views still run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <memory>
#include <set>
#include <ostream>
#include <string>
#include <vector>

#include "VideoMoveRequestParame.pb.h"
#include "VideoPlayRequestParam.pb.h"
#include "VideoPlayResponseParam.pb.h"
#include "tests/sdk_double/SdkDouble.h"
#include "tests/support/Plugin.h"

namespace {

using sdkdouble::Fn;
using vestra_test::NewAdapter;
using vestra_test::Request;
using vestra_test::RequestOf;

using Clock = std::chrono::steady_clock;

constexpr int64_t kAbove32 = int64_t{1} << 32;

ORVANTA::tagCameraPlayRequestParam_V20 PlayRequest(int64_t hostWindow,
                                                   const std::string& camera = "cam-1") {
  ORVANTA::tagCameraPlayRequestParam_V20 play;
  play.set_iuserhandle(77);
  play.set_pszcameraidx(camera);
  play.set_hwnd(hostWindow);
  return play;
}

std::vector<std::string> StoppedHandles() {
  std::vector<std::string> handles;
  for (const auto& call : sdkdouble::CallsOf(Fn::kStopPreview)) handles.push_back(call.args[0]);
  return handles;
}

std::vector<std::string> Texts(std::initializer_list<uint32_t> values) {
  std::vector<std::string> texts;
  for (uint32_t v : values) texts.push_back(std::to_string(v));
  return texts;
}

// How many times ISMS_StopPreview was called with handle.
size_t TimesStopped(uint32_t handle) {
  size_t times = 0;
  for (const std::string& stopped : StoppedHandles()) times += stopped == std::to_string(handle);
  return times;
}

class LiveViewTest : public ::testing::Test {
 public:
  void SetUp() override { sdkdouble::Reset(); }

  // Leaves the process-wide table as the test found it: every live view the
  // SDK still runs tells its play handle, then every window used is stopped.
  void TearDown() override {
    for (uint32_t handle : sdkdouble::RunningViews()) sdkdouble::Report(handle);
    sdkdouble::Reset();
    for (uint32_t window : touched_) Stop(std::to_string(window));
    sdkdouble::Reset();
  }

  bool Start(int64_t hostWindow, std::string* reply, const std::string& camera = "cam-1",
             ORVANTA::IOrvantaVestraImp* adapter = nullptr) {
    touched_.insert(static_cast<uint32_t>(hostWindow));
    auto request = RequestOf(PlayRequest(hostWindow, camera));
    return (adapter ? adapter : adapter_.get())->StartPreview(request->buffer, *reply);
  }

  // Starts live view in hostWindow and has the SDK report playHandle for it.
  void Show(int64_t hostWindow, uint32_t playHandle,
            ORVANTA::IOrvantaVestraImp* adapter = nullptr) {
    std::string reply;
    ASSERT_TRUE(Start(hostWindow, &reply, "cam-1", adapter));
    const auto userData = sdkdouble::LastUserData(static_cast<uint32_t>(hostWindow));
    ASSERT_TRUE(userData);
    ASSERT_TRUE(sdkdouble::FireCallback(playHandle, *userData));
  }

  // Starts live view in hostWindow; the SDK's play handle of it, not yet
  // reported to the plug-in.
  uint32_t StartUnreported(int64_t hostWindow, const std::string& camera = "cam-1") {
    std::string reply;
    EXPECT_TRUE(Start(hostWindow, &reply, camera));
    return sdkdouble::LastPlayHandle(static_cast<uint32_t>(hostWindow)).value_or(0);
  }

  // StopPreview with text as request; checks the answer and that the reply
  // string is left alone.
  void Stop(const std::string& text, ORVANTA::IOrvantaVestraImp* adapter = nullptr) {
    Request request(text);
    std::string reply = "host's own";
    EXPECT_FALSE((adapter ? adapter : adapter_.get())->StopPreview(request.buffer, reply));
    EXPECT_EQ(reply, "host's own");
  }

  // Makes host calls that take a share of the due stops, a few a second,
  // until done() holds; false when it did not within a minute. A stop the SDK
  // refused is tried again only after a pause of a second or more.
  bool CallUntil(const std::function<bool()>& done) {
    const Clock::time_point end = Clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      Stop(std::to_string(kIdleWindow));
    }
    return true;
  }

  // A window no test starts a view in.
  static constexpr uint32_t kIdleWindow = 999999;

  std::unique_ptr<ORVANTA::IOrvantaVestraImp> adapter_ = NewAdapter();
  std::set<uint32_t> touched_;
};

struct StartCase {
  const char* name;
  int64_t hostWindow;
  std::string camera;
  std::string sdkWindow;
  std::string sdkCamera;
};

class StartPreviewReply : public LiveViewTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartPreviewReply, SdkGetsLow32BitsAndReplyCarriesAll64) {
  const StartCase& c = GetParam();
  std::string reply = "previous";
  ASSERT_TRUE(Start(c.hostWindow, &reply, c.camera));

  const auto calls = sdkdouble::CallsOf(Fn::kStartPreview);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(calls[0].args.begin(), calls[0].args.begin() + 4),
            (std::vector<std::string>{c.sdkCamera, c.sdkWindow, "1", "callback"}));

  ORVANTA::tagCameraPlayResponseParam_V20 response;
  ASSERT_TRUE(response.ParseFromString(reply));
  EXPECT_EQ(response.hwnd(), c.hostWindow);
  EXPECT_TRUE(response.has_pszcameraidx());
  EXPECT_EQ(response.pszcameraidx(), c.sdkCamera);
  EXPECT_FALSE(response.has_iuserhandle());
}

INSTANTIATE_TEST_SUITE_P(
    Windows, StartPreviewReply,
    ::testing::Values(StartCase{"Plain", 12, "cam-1", "12", "cam-1"},
                      StartCase{"Above32Bits", kAbove32 + 2, "cam-1", "2", "cam-1"},
                      StartCase{"Negative", -1, "cam-1", "4294967295", "cam-1"},
                      StartCase{"FullWidth", INT64_MIN + 7, "cam-1", "7", "cam-1"},
                      StartCase{"CameraCutAtNul", 3, std::string("cam\0tail", 8), "3", "cam"},
                      StartCase{"NoCamera", 4, "", "4", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveViewTest, EmptyStartRequestIsWindowZeroWithoutCamera) {
  touched_.insert(0);
  Request empty("");
  std::string reply;
  ASSERT_TRUE(adapter_->StartPreview(empty.buffer, reply));
  ASSERT_EQ(sdkdouble::CallsOf(Fn::kStartPreview).size(), 1u);
  EXPECT_EQ(sdkdouble::CallsOf(Fn::kStartPreview)[0].args[1], "0");
  ORVANTA::tagCameraPlayResponseParam_V20 response;
  ASSERT_TRUE(response.ParseFromString(reply));
  EXPECT_EQ(response.hwnd(), 0);
  EXPECT_TRUE(response.has_pszcameraidx());
}

TEST_F(LiveViewTest, UnusableRequestsCallNothingAndLeaveTheReply) {
  const std::string valid = PlayRequest(5).SerializeAsString();
  const std::vector<std::pair<const char*, ORVANTA::RequestBuffer>> records = {
      {"garbage", {0, 11, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"}},
      {"truncated", {0, static_cast<int32_t>(valid.size() - 1), valid.data()}},
      {"end-group tag", {0, 1, "\x0c"}},
      {"negative length", {0, -3, "12"}},
      {"null bytes", {0, 2, nullptr}},
  };
  for (auto [name, record] : records) {
    std::string reply = "host's own";
    EXPECT_FALSE(adapter_->StartPreview(record, reply)) << name;
    EXPECT_EQ(reply, "host's own") << name;
    EXPECT_FALSE(adapter_->ControlPtz(record, reply)) << name;
    EXPECT_EQ(reply, "host's own") << name;
  }
  EXPECT_TRUE(sdkdouble::Calls().empty());

  // An unusable StopPreview record names no window, not even window 0.
  Show(0, 900);
  sdkdouble::Reset();
  std::string reply = "host's own";
  ORVANTA::RequestBuffer negative{0, -1, "0"};
  ORVANTA::RequestBuffer nullBytes{0, 1, nullptr};
  EXPECT_FALSE(adapter_->StopPreview(negative, reply));
  EXPECT_FALSE(adapter_->StopPreview(nullBytes, reply));
  EXPECT_EQ(reply, "host's own");
  EXPECT_TRUE(sdkdouble::Calls().empty());
}

TEST_F(LiveViewTest, FailedStartLeavesTheReplyAndRecordsNothing) {
  Show(7, 700);
  sdkdouble::QueueResult(Fn::kStartPreview, 5);
  std::string reply = "host's own";
  EXPECT_FALSE(Start(7, &reply));
  EXPECT_EQ(reply, "host's own");
  EXPECT_EQ(StoppedHandles(), Texts({700})) << "the old view was stopped first";

  Stop("7");
  EXPECT_EQ(StoppedHandles(), Texts({700})) << "the stopped entry is gone";
}

struct StopCase {
  const char* name;
  std::string text;
  bool stops;
  uint32_t window;  // when it stops
};

// Windows with a recorded live view before each StopPreview, and their handles.
const std::map<uint32_t, uint32_t> kShown = {
    {0, 1000}, {1, 1001}, {2, 1002}, {12, 1012}, {0xFFFFFFFFu, 1099}};

class StopPreviewText : public LiveViewTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopPreviewText, StopsTheWindowTheNumberNames) {
  for (const auto& [window, handle] : kShown) Show(window, handle);
  const size_t before = StoppedHandles().size();

  Stop(GetParam().text);

  std::vector<std::string> stopped = StoppedHandles();
  stopped.erase(stopped.begin(), stopped.begin() + before);
  if (GetParam().stops) {
    EXPECT_EQ(stopped, Texts({kShown.at(GetParam().window)}));
  } else {
    EXPECT_TRUE(stopped.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, StopPreviewText,
    ::testing::Values(
        StopCase{"Number", "12", true, 12}, StopCase{"NumberThenLetters", "12abc", true, 12},
        StopCase{"SpaceAndPlus", " \t\n+12", true, 12}, StopCase{"Letters", "abc", true, 0},
        StopCase{"Empty", "", true, 0}, StopCase{"SignOnly", "-", true, 0},
        StopCase{"SpaceInside", "1 2", true, 1},
        StopCase{"StopsAtNul", std::string("12\0" "34", 5), true, 12},
        StopCase{"MinusOne", "-1", true, 0xFFFFFFFFu},
        StopCase{"LeadingZeros", "000000000000000000000000012", true, 12},
        StopCase{"FullHandle", "4294967298", true, 2},
        StopCase{"NegativeFullHandle", "-4294967294", true, 2},
        StopCase{"Int64Max", "9223372036854775807", true, 0xFFFFFFFFu},
        StopCase{"Int64Min", "-9223372036854775808", true, 0},
        StopCase{"JustAboveInt64", "9223372036854775808", false, 0},
        StopCase{"JustBelowInt64", "-9223372036854775809", false, 0},
        StopCase{"TwoToThe64Plus1", "18446744073709551617", false, 0},
        StopCase{"ManyDigits", "123456789012345678901234567890", false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The SDK tells a play handle only through the callback, often long after the
// start. A stop before it waits a short time for the handle and stops the view
// as soon as it is known; a handle that comes after the wait is stopped by the
// host's next call, whatever it is. Each view is stopped once.
struct LateHandleCase {
  const char* name;
  std::function<void(LiveViewTest&)> nextCall;
};

class StopBeforeTheFirstCallback : public LiveViewTest,
                                   public ::testing::WithParamInterface<LateHandleCase> {
 public:
  void CallNext() { GetParam().nextCall(*this); }
};

TEST_P(StopBeforeTheFirstCallback, HandleDuringTheStopIsStoppedThere) {
  const uint32_t handle = StartUnreported(20);
  {
    sdkdouble::DelayedReport report(handle, std::chrono::milliseconds(20));
    Stop("20");
  }
  EXPECT_EQ(StoppedHandles(), Texts({handle}));
  EXPECT_TRUE(sdkdouble::RunningViews().empty());
  ASSERT_TRUE(sdkdouble::Report(handle)) << "a late callback of the stopped view";
  CallNext();
  Stop("20");
  EXPECT_EQ(TimesStopped(handle), 1u);
  EXPECT_EQ(sdkdouble::StrayStops(), 0u);
}

TEST_P(StopBeforeTheFirstCallback, HandleLongAfterTheStopIsStoppedByTheNextCall) {
  const uint32_t handle = StartUnreported(20);
  Stop("20");
  EXPECT_TRUE(StoppedHandles().empty()) << "no handle yet";
  ASSERT_TRUE(sdkdouble::Report(handle));
  EXPECT_TRUE(StoppedHandles().empty()) << "never from the SDK's own thread";
  CallNext();
  EXPECT_EQ(TimesStopped(handle), 1u);
  EXPECT_TRUE(sdkdouble::RunningViews().empty());
  ASSERT_TRUE(sdkdouble::Report(handle));
  CallNext();
  Stop("20");
  EXPECT_EQ(TimesStopped(handle), 1u);
  EXPECT_EQ(sdkdouble::StrayStops(), 0u);
}

ORVANTA::tagCameraMoveRequestParam_V20 FullMove();

INSTANTIATE_TEST_SUITE_P(
    NextCalls, StopBeforeTheFirstCallback,
    ::testing::Values(
        LateHandleCase{"StopOfAnotherWindow", [](LiveViewTest& t) { t.Stop("21"); }},
        LateHandleCase{"StartInAnotherWindow",
                       [](LiveViewTest& t) {
                         const uint32_t other = t.StartUnreported(22);
                         EXPECT_TRUE(sdkdouble::Report(other));
                         t.Stop("22");
                       }},
        LateHandleCase{"ControlPtz",
                       [](LiveViewTest& t) {
                         auto request = RequestOf(FullMove());
                         std::string reply;
                         EXPECT_TRUE(t.adapter_->ControlPtz(request->buffer, reply));
                       }},
        LateHandleCase{"Logout",
                       [](LiveViewTest& t) {
                         Request empty("");
                         std::string reply;
                         EXPECT_EQ(t.adapter_->Logout(empty.buffer, reply), 0);
                         EXPECT_EQ(reply, "0");
                       }}),
    [](const auto& info) { return std::string(info.param.name); });

// A callback that comes before ISMS_StartPreview has even returned belongs to
// that start: the stop right after needs no wait.
TEST_F(LiveViewTest, HandleReportedBeforeTheStartReturnsIsStopped) {
  sdkdouble::SetCallbackTiming({/*earlyPercent=*/100, std::chrono::milliseconds(0), 1});
  const uint32_t handle = StartUnreported(20);
  Stop("20");
  EXPECT_EQ(StoppedHandles(), Texts({handle}));
  EXPECT_TRUE(sdkdouble::RunningViews().empty());
}

// A camera switch before the first callback of the view it replaces: the old
// view is stopped once its handle is known, the new one runs until its own
// stop, and the two handles, reported in either order, are never mixed up.
TEST_F(LiveViewTest, CameraSwitchBeforeTheFirstCallbackStopsTheReplacedView) {
  const uint32_t first = StartUnreported(23, "cam-a");
  uint32_t second = 0;
  {
    sdkdouble::DelayedReport report(first, std::chrono::milliseconds(20));
    second = StartUnreported(kAbove32 + 23, "cam-b");
  }
  EXPECT_EQ(StoppedHandles(), Texts({first})) << "stopped while the switch waited";
  EXPECT_EQ(sdkdouble::RunningViews(), std::vector<uint32_t>{second});

  ASSERT_TRUE(sdkdouble::Report(second));
  ASSERT_TRUE(sdkdouble::Report(first));
  Stop("24");
  EXPECT_EQ(sdkdouble::RunningViews(), std::vector<uint32_t>{second}) << "the new view runs on";
  Stop("23");
  EXPECT_EQ(StoppedHandles(), Texts({first, second}));
  EXPECT_TRUE(sdkdouble::RunningViews().empty());
  EXPECT_EQ(sdkdouble::StrayStops(), 0u);
}

TEST_F(LiveViewTest, CameraSwitchWhoseReplacedViewReportsLateStopsItAtTheNextCall) {
  const uint32_t first = StartUnreported(25, "cam-a");
  const uint32_t second = StartUnreported(25, "cam-b");
  const uint32_t third = StartUnreported(25, "cam-c");
  EXPECT_TRUE(StoppedHandles().empty());
  ASSERT_TRUE(sdkdouble::Report(third));
  ASSERT_TRUE(sdkdouble::Report(first));
  ASSERT_TRUE(sdkdouble::Report(second));
  Stop("26");
  EXPECT_EQ(StoppedHandles(), Texts({first, second}));
  EXPECT_EQ(sdkdouble::RunningViews(), std::vector<uint32_t>{third});
  Stop("25");
  EXPECT_EQ(StoppedHandles(), Texts({first, second, third}));
  EXPECT_EQ(sdkdouble::StrayStops(), 0u);
}

TEST_F(LiveViewTest, FirstReportedHandleIsKeptAndLaterOnesIgnored) {
  Show(21, 2100);
  const uint32_t userData = *sdkdouble::LastUserData(21);
  ASSERT_TRUE(sdkdouble::FireCallback(2101, userData));
  ASSERT_TRUE(sdkdouble::FireCallback(2102, userData));
  Stop("21");
  EXPECT_EQ(StoppedHandles(), Texts({2100}));
}

// A second start on a window, here through a handle that differs only above
// bit 31, stops the recorded view before it starts the new one.
TEST_F(LiveViewTest, SecondStartOnTheWindowStopsTheRecordedViewFirst) {
  Show(22, 2200);
  Show(kAbove32 * 5 + 22, 2201);

  const auto calls = sdkdouble::Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].fn, Fn::kStopPreview);
  EXPECT_EQ(calls[1].args[0], "2200");
  EXPECT_EQ(calls[2].fn, Fn::kStartPreview);
  EXPECT_EQ(calls[2].args[1], "22");

  Stop("22");
  EXPECT_EQ(StoppedHandles(), Texts({2200, 2201}));
}

// A stop the SDK refused is tried again after a pause of a second, not by the
// calls right after it; once it succeeded the view is gone.
TEST_F(LiveViewTest, FailedStopKeepsTheEntryForALaterTry) {
  Show(23, 2300);
  sdkdouble::QueueResult(Fn::kStopPreview, 4);
  const Clock::time_point refused = Clock::now();
  Stop("23");
  Stop("23");
  Stop("23");
  if (Clock::now() - refused < std::chrono::seconds(1)) {
    EXPECT_EQ(StoppedHandles(), Texts({2300})) << "not tried again within the pause";
  }
  ASSERT_TRUE(CallUntil([] { return StoppedHandles().size() == 2; }));
  EXPECT_GE(Clock::now() - refused, std::chrono::seconds(1));
  Stop("23");
  EXPECT_EQ(StoppedHandles(), Texts({2300, 2300}));
}

// The old view survives a failed stop-before-start and the new one is started
// anyway; the window's next stop stops the new one, a later call the old one
// after its pause, each once.
TEST_F(LiveViewTest, FailedStopBeforeStartIsTriedAgainAfterItsPause) {
  Show(24, 2400);
  sdkdouble::QueueResult(Fn::kStopPreview, 4);
  Show(24, 2401);
  EXPECT_EQ(sdkdouble::CallsOf(Fn::kStartPreview).size(), 2u);
  Stop("24");
  ASSERT_TRUE(CallUntil([] { return StoppedHandles().size() == 3; }));
  Stop("24");
  EXPECT_EQ(StoppedHandles(), Texts({2400, 2401, 2400}));
}

// The same through the SDK's own handles, the new view reporting late: both
// views end, and neither is stopped again.
TEST_F(LiveViewTest, FailedStopBeforeStartLeavesNoViewRunning) {
  const uint32_t old = StartUnreported(27);
  ASSERT_TRUE(sdkdouble::Report(old));
  sdkdouble::QueueResult(Fn::kStopPreview, 4);
  const uint32_t current = StartUnreported(27);
  EXPECT_EQ(sdkdouble::RunningViews(), (std::vector<uint32_t>{old, current}));
  {
    sdkdouble::DelayedReport report(current, std::chrono::milliseconds(20));
    Stop("27");
  }
  ASSERT_TRUE(CallUntil([] { return sdkdouble::RunningViews().empty(); }));
  EXPECT_EQ(StoppedHandles(), Texts({old, current, old}));
  Stop("27");
  EXPECT_EQ(StoppedHandles().size(), 3u);
  EXPECT_EQ(sdkdouble::StrayStops(), 0u);
}

TEST_F(LiveViewTest, AdapterObjectsShareTheTableWhichOutlivesThem) {
  auto first = NewAdapter();
  auto second = NewAdapter();
  Show(25, 2500, first.get());
  first.reset();
  EXPECT_TRUE(StoppedHandles().empty()) << "deleting an adapter stops nothing";
  Stop("25", second.get());
  EXPECT_EQ(StoppedHandles(), Texts({2500}));
}

struct PtzCase {
  const char* name;
  std::vector<int32_t> sdkResults;
  bool accepted;
  std::vector<std::vector<std::string>> calls;
};

ORVANTA::tagCameraMoveRequestParam_V20 FullMove() {
  ORVANTA::tagCameraMoveRequestParam_V20 move;
  move.set_iuserloginhandle(3);
  move.set_szcamindexcode("ptz-1");
  move.set_iptzcommand(21);
  move.set_iaction(2);
  move.set_iindex(9);
  move.set_ispeed(5);
  move.set_ipriority(8);
  move.set_imonitorid(6);
  move.add_iresvector(4);
  return move;
}

class PtzCommand : public LiveViewTest, public ::testing::WithParamInterface<PtzCase> {};

TEST_P(PtzCommand, SendsTheCommandThenCommandOne) {
  for (int32_t result : GetParam().sdkResults) sdkdouble::QueueResult(Fn::kPtzControl, result);
  auto request = RequestOf(FullMove());
  std::string reply = "host's own";
  EXPECT_EQ(adapter_->ControlPtz(request->buffer, reply), GetParam().accepted);
  EXPECT_EQ(reply, "host's own");
  std::vector<std::vector<std::string>> calls;
  for (const auto& call : sdkdouble::Calls()) {
    EXPECT_EQ(call.fn, Fn::kPtzControl);
    calls.push_back(call.args);
  }
  EXPECT_EQ(calls, GetParam().calls);
}

const std::vector<std::string> kFirst = {"ptz-1", "21", "2", "5", "0"};
const std::vector<std::string> kFollowUp = {"ptz-1", "1", "2", "5", "0"};

INSTANTIATE_TEST_SUITE_P(Results, PtzCommand,
                         ::testing::Values(PtzCase{"BothAccepted", {0, 0}, true, {kFirst, kFollowUp}},
                                           PtzCase{"FirstRefused", {7}, false, {kFirst}},
                                           PtzCase{"FollowUpRefused", {0, -1}, false,
                                                   {kFirst, kFollowUp}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LiveViewTest, PtzRequestFieldsPassUnchanged) {
  ORVANTA::tagCameraMoveRequestParam_V20 onlyCamera;
  onlyCamera.set_szcamindexcode("c");
  ORVANTA::tagCameraMoveRequestParam_V20 commandOne;
  commandOne.set_szcamindexcode(std::string("c\0d", 3));
  commandOne.set_iptzcommand(1);
  commandOne.set_iaction(1);
  commandOne.set_ispeed(-3);
  const ORVANTA::tagCameraMoveRequestParam_V20 empty;

  const std::vector<std::pair<ORVANTA::tagCameraMoveRequestParam_V20,
                              std::vector<std::vector<std::string>>>>
      cases = {
          {onlyCamera, {{"c", "0", "0", "0", "0"}, {"c", "1", "0", "0", "0"}}},
          {commandOne, {{"c", "1", "1", "-3", "0"}, {"c", "1", "1", "-3", "0"}}},
          {empty, {{"", "0", "0", "0", "0"}, {"", "1", "0", "0", "0"}}},
      };
  for (const auto& [move, expected] : cases) {
    sdkdouble::Reset();
    auto request = RequestOf(move);
    std::string reply;
    EXPECT_TRUE(adapter_->ControlPtz(request->buffer, reply));
    EXPECT_TRUE(reply.empty());
    std::vector<std::vector<std::string>> calls;
    for (const auto& call : sdkdouble::CallsOf(Fn::kPtzControl)) calls.push_back(call.args);
    EXPECT_EQ(calls, expected) << move.ShortDebugString();
  }
}

// Once the SDK has told every play handle and refuses nothing any more, one
// stop of each window ends every view the plug-in started there, and the
// calls after the pauses the views whose stops the SDK refused.
void StopEveryWindow(LiveViewTest& test, uint32_t firstWindow, uint32_t windows) {
  sdkdouble::DropQueuedResults();
  for (uint32_t window = firstWindow; window < firstWindow + windows; ++window) {
    test.Stop(std::to_string(window));
  }
  EXPECT_TRUE(test.CallUntil([] { return sdkdouble::RunningViews().empty(); }));
}

// Callbacks from several SDK threads race with starts and stops on the host
// thread, some of which the SDK refuses. Every stop names a handle the SDK
// started; afterwards the windows' stops end every view, none is stopped
// twice, and a window stopped once more calls nothing.
TEST_F(LiveViewTest, CallbacksRaceWithStartsAndStops) {
  constexpr uint32_t kWindows = 6;
  constexpr int kIterations = 600;
  auto other = NewAdapter();
  std::map<uint32_t, uint32_t> windowOfHandle;
  {
    sdkdouble::CallbackStorm storm(/*threads=*/3, /*passes=*/1000000);
    for (int i = 0; i < kIterations; ++i) {
      const uint32_t window = 30 + static_cast<uint32_t>(i) % kWindows;
      ORVANTA::IOrvantaVestraImp* adapter = i % 2 == 0 ? adapter_.get() : other.get();
      if (i % 7 == 3) sdkdouble::QueueResult(Fn::kStopPreview, 1);
      if (i % 3 == 2) {
        Stop(std::to_string(window), adapter);
        continue;
      }
      std::string reply;
      if (Start(window + (i % 5) * kAbove32, &reply, "cam-1", adapter)) {
        windowOfHandle[*sdkdouble::LastPlayHandle(window)] = window;
      }
    }
  }

  for (const std::string& handle : StoppedHandles()) {
    EXPECT_EQ(windowOfHandle.count(static_cast<uint32_t>(std::stoul(handle))), 1u) << handle;
  }
  const size_t before = StoppedHandles().size();
  for (uint32_t handle : sdkdouble::RunningViews()) sdkdouble::Report(handle);
  StopEveryWindow(*this, 30, kWindows);
  EXPECT_TRUE(sdkdouble::RunningViews().empty());
  const auto stopped = StoppedHandles();
  for (size_t i = before; i < stopped.size(); ++i) {
    EXPECT_EQ(windowOfHandle.count(static_cast<uint32_t>(std::stoul(stopped[i]))), 1u);
  }
  EXPECT_EQ(sdkdouble::StrayStops(), 0u) << "no handle stopped twice";
  for (uint32_t window = 30; window < 30 + kWindows; ++window) Stop(std::to_string(window));
  EXPECT_EQ(StoppedHandles().size(), stopped.size()) << "nothing left to stop";
}

// Hosts on several threads, each with windows of its own, start and stop live
// views at random, with starts and stops the SDK now and then refuses, while
// the SDK reports play handles early (before ISMS_StartPreview returns), soon,
// or late (after the host stopped or replaced the view) from threads of its
// own. Once every handle is told and the host has called a few more times,
// each window runs just the view last started there and not stopped (besides
// views whose stop the SDK refused); once every window is stopped, no view
// runs, and none was stopped twice.
TEST_F(LiveViewTest, RandomStartsAndStopsFromManyThreadsLeaveNoViewRunning) {
  constexpr uint32_t kFirstWindow = 100;
  constexpr uint32_t kWindowsPerHost = 6;
  constexpr int kHosts = 4;
  constexpr int kCallsPerHost = 120;
  constexpr uint32_t kWindows = kHosts * kWindowsPerHost;
  for (uint32_t window = kFirstWindow; window < kFirstWindow + kWindows; ++window) {
    touched_.insert(window);
  }
  std::vector<std::map<uint32_t, uint32_t>> shownByHost(kHosts);  // window -> play handle
  sdkdouble::SetCallbackTiming({/*earlyPercent=*/25, std::chrono::milliseconds(400), 7});
  {
    sdkdouble::CallbackStorm storm(/*threads=*/2, /*passes=*/100000000);
    std::vector<std::thread> hosts;
    for (int host = 0; host < kHosts; ++host) {
      hosts.emplace_back([host, &shown = shownByHost[static_cast<size_t>(host)]] {
        auto adapter = NewAdapter();
        std::mt19937 random(static_cast<uint32_t>(host) + 11);
        for (int call = 0; call < kCallsPerHost; ++call) {
          const uint32_t window =
              kFirstWindow + static_cast<uint32_t>(host) * kWindowsPerHost + random() % kWindowsPerHost;
          const uint32_t dice = random() % 100;
          if (dice < 4) sdkdouble::QueueResult(Fn::kStopPreview, 9);
          if (dice >= 4 && dice < 7) sdkdouble::QueueResult(Fn::kStartPreview, 9);
          shown.erase(window);
          std::string reply;
          if (dice < 40) {
            Request stop(std::to_string(window + (random() % 2) * kAbove32));
            EXPECT_FALSE(adapter->StopPreview(stop.buffer, reply));
            continue;
          }
          auto start = RequestOf(PlayRequest(window, "cam-" + std::to_string(dice)));
          if (adapter->StartPreview(start->buffer, reply)) {
            shown[window] = *sdkdouble::LastPlayHandle(window);
          }
        }
      });
    }
    for (std::thread& host : hosts) host.join();
    // Every handle the SDK still owes is told by the storm within the delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }

  // Each call takes a share of the late stops: the host calls on until one
  // has none left to make.
  for (int calls = 0; calls < 1000; ++calls) {
    const size_t before = StoppedHandles().size();
    Stop("99");
    if (StoppedHandles().size() == before) break;
  }
  for (uint32_t window = kFirstWindow; window < kFirstWindow + kWindows; ++window) {
    const auto& shown = shownByHost[(window - kFirstWindow) / kWindowsPerHost];
    const auto it = shown.find(window);
    EXPECT_EQ(sdkdouble::RunningViewsNeverRefusedIn(window),
              it == shown.end() ? std::vector<uint32_t>{} : std::vector<uint32_t>{it->second})
        << "window " << window;
  }
  StopEveryWindow(*this, kFirstWindow, kWindows);
  EXPECT_TRUE(sdkdouble::RunningViews().empty());
  EXPECT_EQ(sdkdouble::StrayStops(), 0u);
}

// Starts given up: each waited for in vain, then kept only to be stopped should
// its handle still come. However many were given up, and in whichever window,
// each is stopped once its handle comes.
TEST_F(LiveViewTest, EveryGivenUpStartIsStoppedWhenItsHandleComes) {
  // More than a table of whole records kept before (4,096), from threads that
  // overlap so that each quarter-second wait gives up many.
  constexpr int kGivenUp = 4200;
  constexpr int kThreads = 100;
  constexpr uint32_t kFirstWindow = 40;
  constexpr uint32_t kCrowdedWindow = 41;
  const uint32_t first = StartUnreported(kFirstWindow);
  Stop(std::to_string(kFirstWindow));
  touched_.insert(kCrowdedWindow);
  std::atomic<int> next{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([&] {
      auto adapter = NewAdapter();
      while (next++ < kGivenUp) {
        auto start = RequestOf(PlayRequest(kCrowdedWindow));
        std::string reply;
        EXPECT_TRUE(adapter->StartPreview(start->buffer, reply));
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  EXPECT_TRUE(StoppedHandles().empty());
  const std::vector<uint32_t> running = sdkdouble::RunningViews();
  ASSERT_EQ(running.size(), static_cast<size_t>(kGivenUp) + 1);

  for (uint32_t handle : running) {
    if (handle != first) {
      ASSERT_TRUE(sdkdouble::ReportHere(handle));
    }
  }
  Stop(std::to_string(kCrowdedWindow));
  EXPECT_EQ(sdkdouble::RunningViews(), std::vector<uint32_t>{first}) << "the crowded window's own call";
  ASSERT_TRUE(sdkdouble::Report(first));
  Stop(std::to_string(kFirstWindow));
  EXPECT_TRUE(sdkdouble::RunningViews().empty());
  EXPECT_EQ(StoppedHandles().size(), static_cast<size_t>(kGivenUp) + 1);
  EXPECT_EQ(sdkdouble::StrayStops(), 0u);
}

// A view of the window that another thread is stopping, the SDK's stop taking
// a while: StopPreview returns only once it stopped, and StartPreview starts
// the new view only then. The other thread is the window's own StopPreview, or
// a call of another window that took the view's late stop.
struct OtherStopperCase {
  const char* name;
  bool lateHandle;  // the view's handle comes after its window's stop gave it up
  std::function<void(LiveViewTest&, uint32_t window)> otherCall;
};

class AStopInAnotherThread : public LiveViewTest, public ::testing::WithParamInterface<OtherStopperCase> {
 public:
  // Shows a view in window and has another thread begin its stop; returns the
  // view's handle and the thread, whose SDK stop is under way.
  uint32_t BeginStopElsewhere(uint32_t window, std::thread* other) {
    const uint32_t handle = StartUnreported(window);
    if (GetParam().lateHandle) Stop(std::to_string(window));
    EXPECT_TRUE(sdkdouble::Report(handle));
    sdkdouble::SetStopTime(kStopTime);
    const size_t before = sdkdouble::CallsOf(Fn::kStopPreview).size();
    *other = std::thread([this, window] { GetParam().otherCall(*this, window); });
    while (sdkdouble::CallsOf(Fn::kStopPreview).size() == before) std::this_thread::yield();
    return handle;
  }

  // Far below the quarter second a call waits for its window's stops.
  static constexpr std::chrono::milliseconds kStopTime{30};
};

TEST_P(AStopInAnotherThread, StopPreviewReturnsOnceTheViewStopped) {
  std::thread other;
  const uint32_t handle = BeginStopElsewhere(50, &other);
  auto adapter = NewAdapter();
  Stop("50", adapter.get());
  const std::vector<uint32_t> running = sdkdouble::RunningViews();
  other.join();
  EXPECT_EQ(std::count(running.begin(), running.end(), handle), 0) << "returned while the view ran";
  EXPECT_EQ(TimesStopped(handle), 1u);
}

TEST_P(AStopInAnotherThread, StartPreviewStartsOnceTheOldViewStopped) {
  std::thread other;
  BeginStopElsewhere(51, &other);
  std::string reply;
  EXPECT_TRUE(Start(51, &reply, "cam-2", NewAdapter().get()));
  other.join();
  EXPECT_EQ(sdkdouble::StartsDuringAStopInTheWindow(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Stoppers, AStopInAnotherThread,
    ::testing::Values(
        OtherStopperCase{"StopPreview", false,
                         [](LiveViewTest& t, uint32_t window) { t.Stop(std::to_string(window)); }},
        OtherStopperCase{"ControlPtzTakingALateStop", true,
                         [](LiveViewTest& t, uint32_t) {
                           auto request = RequestOf(FullMove());
                           std::string reply;
                           EXPECT_TRUE(t.adapter_->ControlPtz(request->buffer, reply));
                         }}),
    [](const auto& info) { return std::string(info.param.name); });

// Two threads call on one window while the SDK's stop of its view takes
// 50 ms, 300 ms or 1 s, every handle told before its start returns: the second
// call waits for the first's stop however long it takes and for the first's
// start, so the window never shows two views at once; a StopPreview returns
// with none running, a StartPreview with its own only.
struct TwoCallersCase {
  const char* name;
  bool firstStarts;   // else the first call is StopPreview
  bool secondStarts;  // made while the first's stop is under way
  int stopMs;
};

void PrintTo(const TwoCallersCase& c, std::ostream* os) { *os << c.name << " " << c.stopMs << " ms"; }

class TwoCallersInOneWindow : public LiveViewTest, public ::testing::WithParamInterface<TwoCallersCase> {
 public:
  static constexpr uint32_t kWindow = 70;

  // StartPreview or StopPreview of kWindow through adapter, from any thread.
  static void Call(bool starts, ORVANTA::IOrvantaVestraImp& adapter, const std::string& camera) {
    std::string reply;
    if (starts) {
      auto request = RequestOf(PlayRequest(kWindow, camera));
      EXPECT_TRUE(adapter.StartPreview(request->buffer, reply));
      return;
    }
    Request request(std::to_string(kWindow));
    EXPECT_FALSE(adapter.StopPreview(request.buffer, reply));
  }
};

TEST_P(TwoCallersInOneWindow, NeverShowTwoViews) {
  const TwoCallersCase& c = GetParam();
  touched_.insert(kWindow);
  sdkdouble::SetCallbackTiming({/*earlyPercent=*/100, std::chrono::milliseconds(0), 1});
  const uint32_t shown = StartUnreported(kWindow);
  sdkdouble::SetStopTime(std::chrono::milliseconds(c.stopMs));
  auto first = NewAdapter();
  auto second = NewAdapter();
  std::thread firstCaller([&] { Call(c.firstStarts, *first, "cam-a"); });
  while (sdkdouble::CallsOf(Fn::kStopPreview).empty()) std::this_thread::yield();
  Call(c.secondStarts, *second, "cam-b");
  const std::vector<uint32_t> runningAfterSecond = sdkdouble::RunningViews();
  const std::vector<sdkdouble::Call> startsAfterSecond = sdkdouble::CallsOf(Fn::kStartPreview);
  firstCaller.join();

  EXPECT_EQ(sdkdouble::MostViewsRunningAtOnce(kWindow), 1u);
  EXPECT_EQ(std::count(runningAfterSecond.begin(), runningAfterSecond.end(), shown), 0);
  if (c.secondStarts) {
    ASSERT_FALSE(startsAfterSecond.empty());
    EXPECT_EQ(startsAfterSecond.back().args[0], "cam-b") << "the second call's start came last";
    EXPECT_EQ(runningAfterSecond, std::vector<uint32_t>{*sdkdouble::LastPlayHandle(kWindow)});
  } else {
    EXPECT_TRUE(runningAfterSecond.empty());
  }
  EXPECT_EQ(sdkdouble::RunningViews(), runningAfterSecond) << "the first call left it so";
  EXPECT_EQ(sdkdouble::StrayStops(), 0u);
}

std::vector<TwoCallersCase> TwoCallersCases() {
  std::vector<TwoCallersCase> cases;
  for (const int stopMs : {50, 300, 1000}) {
    cases.push_back({"StopThenStart", false, true, stopMs});
    cases.push_back({"StopThenStop", false, false, stopMs});
    cases.push_back({"StartThenStart", true, true, stopMs});
    cases.push_back({"StartThenStop", true, false, stopMs});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Calls, TwoCallersInOneWindow, ::testing::ValuesIn(TwoCallersCases()),
                         [](const auto& info) {
                           return std::string(info.param.name) + "_" + std::to_string(info.param.stopMs) + "ms";
                         });

// Host threads start and stop at random in shared windows, each stop in the SDK
// taking a little while, every handle told before its start returns: no
// StopPreview returns while a view of its window that ran before the call
// still runs.
TEST_F(LiveViewTest, NoStopPreviewReturnsWhileAViewOfItsWindowRuns) {
  constexpr uint32_t kFirstWindow = 200;
  constexpr uint32_t kWindows = 16;
  constexpr int kHosts = 8;
  constexpr int kCallsPerHost = 60;
  for (uint32_t window = kFirstWindow; window < kFirstWindow + kWindows; ++window) touched_.insert(window);
  sdkdouble::SetCallbackTiming({/*earlyPercent=*/100, std::chrono::milliseconds(0), 3});
  sdkdouble::SetStopTime(std::chrono::milliseconds(3));
  std::atomic<int> stops{0};
  std::atomic<int> returnedWhileRunning{0};
  std::vector<std::thread> hosts;
  for (int host = 0; host < kHosts; ++host) {
    hosts.emplace_back([&, host] {
      auto adapter = NewAdapter();
      std::mt19937 random(static_cast<uint32_t>(host) + 5);
      for (int call = 0; call < kCallsPerHost; ++call) {
        const uint32_t window = kFirstWindow + random() % kWindows;
        std::string reply;
        if (random() % 2 == 0) {
          auto start = RequestOf(PlayRequest(window));
          EXPECT_TRUE(adapter->StartPreview(start->buffer, reply));
          continue;
        }
        const std::vector<uint32_t> before = sdkdouble::RunningViewsNeverRefusedIn(window);
        Request stop(std::to_string(window));
        EXPECT_FALSE(adapter->StopPreview(stop.buffer, reply));
        ++stops;
        const std::vector<uint32_t> after = sdkdouble::RunningViews();
        for (uint32_t handle : before) {
          if (std::count(after.begin(), after.end(), handle) != 0) {
            ++returnedWhileRunning;
            break;
          }
        }
      }
    });
  }
  for (std::thread& host : hosts) host.join();
  EXPECT_GT(stops.load(), 0);
  EXPECT_EQ(returnedWhileRunning.load(), 0);
  EXPECT_EQ(sdkdouble::StrayStops(), 0u);
}

// Late handles of many windows at once: each call takes a bounded share of
// their stops, longest due first, and its own window's before any; all are
// stopped within a bounded number of calls.
TEST_F(LiveViewTest, LateStopsOfOtherWindowsAreSharedOutOldestFirst) {
  constexpr uint32_t kFirstWindow = 300;
  constexpr uint32_t kWindows = 100;
  constexpr size_t kMostPerCall = 8;
  std::vector<uint32_t> handles(kWindows);
  {
    std::vector<std::thread> hosts;
    for (uint32_t i = 0; i < kWindows; ++i) {
      touched_.insert(kFirstWindow + i);
      handles[i] = StartUnreported(kFirstWindow + i);
      hosts.emplace_back([this, i] { Stop(std::to_string(kFirstWindow + i), NewAdapter().get()); });
    }
    for (std::thread& host : hosts) host.join();
  }
  ASSERT_TRUE(StoppedHandles().empty());
  for (uint32_t handle : handles) ASSERT_TRUE(sdkdouble::Report(handle));

  // The last window's own stop takes its view first, then the share.
  const uint32_t lastWindow = kFirstWindow + kWindows - 1;
  Stop(std::to_string(lastWindow));
  std::vector<std::string> stopped = StoppedHandles();
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped[0], std::to_string(handles.back()));
  EXPECT_LE(stopped.size(), 1 + kMostPerCall);

  int calls = 1;
  while (!sdkdouble::RunningViews().empty() && calls < static_cast<int>(kWindows)) {
    const size_t before = StoppedHandles().size();
    auto request = RequestOf(FullMove());
    std::string reply;
    EXPECT_TRUE(adapter_->ControlPtz(request->buffer, reply));
    const size_t made = StoppedHandles().size() - before;
    EXPECT_GE(made, 1u) << "every call takes a share";
    EXPECT_LE(made, kMostPerCall);
    ++calls;
  }
  EXPECT_TRUE(sdkdouble::RunningViews().empty());
  stopped = StoppedHandles();
  ASSERT_EQ(stopped.size(), handles.size());
  for (size_t i = 1; i < stopped.size(); ++i) {
    EXPECT_EQ(stopped[i], std::to_string(handles[i - 1])) << "in the order their handles came";
  }
  EXPECT_EQ(sdkdouble::StrayStops(), 0u);
}

// Views whose stops the SDK refuses once, each replaced by the window's next
// start and the last stopped: each is tried once by the calls right after,
// then again once its pause has passed; the window's calls in between, a start
// among them, make no stop of them.
TEST_F(LiveViewTest, RefusedStopsAreTriedAgainOnlyAfterTheirPause) {
  constexpr int kRefused = 30;
  constexpr uint32_t kWindow = 60;
  const Clock::time_point firstTries = Clock::now();
  std::set<std::string> refused;
  for (int i = 0; i < kRefused; ++i) {
    if (i > 0) sdkdouble::QueueResult(Fn::kStopPreview, -2);
    const uint32_t handle = StartUnreported(kWindow);
    ASSERT_TRUE(sdkdouble::Report(handle));
    refused.insert(std::to_string(handle));
  }
  sdkdouble::QueueResult(Fn::kStopPreview, -2);
  for (int call = 0; call < 3; ++call) Stop(std::to_string(kWindow));
  std::string reply;
  ASSERT_TRUE(Start(kWindow, &reply));
  // On a machine so slow that a pause passed meanwhile, a view tried again
  // may have taken another's refusal: then only the end is checked.
  const bool withinPause = Clock::now() - firstTries < std::chrono::seconds(1);
  if (withinPause) {
    EXPECT_EQ(StoppedHandles().size(), static_cast<size_t>(kRefused)) << "each tried once";
  }
  ASSERT_TRUE(CallUntil([] { return sdkdouble::RunningViews().size() == 1; }));
  std::map<std::string, int> tries;
  for (const std::string& handle : StoppedHandles()) ++tries[handle];
  EXPECT_EQ(tries.size(), refused.size());
  for (const auto& [handle, count] : tries) {
    EXPECT_EQ(refused.count(handle), 1u) << handle;
    if (withinPause) {
      EXPECT_EQ(count, 2) << handle;
    }
  }
  EXPECT_EQ(sdkdouble::RunningViews(), std::vector<uint32_t>{*sdkdouble::LastPlayHandle(kWindow)})
      << "the last start's view";
  EXPECT_EQ(sdkdouble::StrayStops(), 0u);
}

}  // namespace
