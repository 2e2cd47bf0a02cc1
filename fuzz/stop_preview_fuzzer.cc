// StopPreview as a host calls it, with a live view recorded in one window.
// Input: one byte for the SDK (bit 0: the stop is refused), then the request
// bytes, the decimal text of a window.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "VideoPlayRequestParam.pb.h"
#include "fuzz/FuzzHost.h"
#include "tests/sdk_double/SdkDouble.h"

namespace {

using sdkdouble::Fn;
using vestra_fuzz::Check;

constexpr uint32_t kWindow = 42;

std::unique_ptr<ORVANTA::IOrvantaVestraImp> g_adapter;
std::string g_startRequest;
// Live views of earlier inputs whose stop the SDK refused: the plug-in tries
// them again after a pause, in whichever later call. The SDK, reset since,
// then takes the stop, and the view is gone.
std::set<std::string> g_refusedEarlier;

bool Stop(const std::string& text) {
  ORVANTA::RequestBuffer request{0, static_cast<int32_t>(text.size()), text.data()};
  std::string reply = vestra_fuzz::kPassedReply;
  const bool answer = g_adapter->StopPreview(request, reply);
  Check(reply == vestra_fuzz::kPassedReply, "StopPreview never writes the reply");
  return answer;
}

// Starts a live view in kWindow and has the SDK report its play handle.
uint32_t ShowInWindow() {
  ORVANTA::RequestBuffer start{0, static_cast<int32_t>(g_startRequest.size()),
                               g_startRequest.data()};
  std::string reply;
  Check(g_adapter->StartPreview(start, reply), "a live view starts in the window");
  const std::optional<uint32_t> playHandle = sdkdouble::LastPlayHandle(kWindow);
  Check(playHandle.has_value() && sdkdouble::ReportHere(*playHandle),
        "the SDK reports a play handle for the window");
  return *playHandle;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vestra_fuzz::Initialize();
  g_adapter = vestra_fuzz::NewAdapter();
  ORVANTA::tagCameraPlayRequestParam_V20 play;
  play.set_pszcameraidx("cam-1");
  play.set_hwnd(kWindow);
  g_startRequest = play.SerializeAsString();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool refused = (data[0] & 1) != 0;
  ORVANTA::RequestBuffer request = vestra_fuzz::RequestOver(data + 1, size - 1);
  sdkdouble::Reset();
  const uint32_t playHandle = ShowInWindow();
  if (refused) sdkdouble::EndView(playHandle, 7);
  const std::string handle = std::to_string(playHandle);

  const auto start = std::chrono::steady_clock::now();
  std::string reply = vestra_fuzz::kPassedReply;
  const bool answer = vestra_fuzz::Silently([&] { return g_adapter->StopPreview(request, reply); });
  Check(!answer, "StopPreview answers false");
  Check(reply == vestra_fuzz::kPassedReply, "StopPreview never writes the reply");
  size_t stopped = 0;
  for (const sdkdouble::Call& stop : sdkdouble::CallsOf(Fn::kStopPreview)) {
    if (stop.args[0] == handle) {
      ++stopped;
      continue;
    }
    Check(g_refusedEarlier.erase(stop.args[0]) == 1,
          "the SDK is asked to stop only the live view recorded for a window, or one whose stop it refused");
  }
  Check(stopped <= 1, "a live view is stopped once");

  // Leaves no view of this input in the table but one whose stop was refused,
  // which is not tried again within its pause.
  sdkdouble::Reset();
  Stop(std::to_string(kWindow));
  size_t stoppedAgain = 0;
  for (const sdkdouble::Call& stop : sdkdouble::CallsOf(Fn::kStopPreview)) {
    if (stop.args[0] == handle) {
      ++stoppedAgain;
    } else {
      g_refusedEarlier.erase(stop.args[0]);
    }
  }
  const bool withinPause = std::chrono::steady_clock::now() - start < std::chrono::seconds(1);
  if (stopped == 0 || !refused) {
    Check(stoppedAgain == 1 - stopped, "an accepted stop removes the window's entry");
  } else if (withinPause) {
    Check(stoppedAgain == 0, "a refused stop is not tried again within its pause");
  }
  if (stopped == 1 && refused && stoppedAgain == 0) g_refusedEarlier.insert(handle);
  return 0;
}
