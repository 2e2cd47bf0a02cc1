// StartPreview as a host calls it. Input: one byte for the SDK (bit 0: the
// live view is refused), then the request bytes. A live view that starts is
// reported by the SDK and stopped again, so the process-wide preview table is
// empty before every input.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "VideoPlayRequestParam.pb.h"
#include "VideoPlayResponseParam.pb.h"
#include "fuzz/FuzzHost.h"
#include "tests/sdk_double/SdkDouble.h"

namespace {

using sdkdouble::Fn;
using vestra_fuzz::Check;

std::unique_ptr<ORVANTA::IOrvantaVestraImp> g_adapter;

// Has the SDK report the live view started in window, then stops it through
// the plug-in by the window's decimal text, as a host does.
void ReportAndStop(int64_t hostWindow) {
  const auto window = static_cast<uint32_t>(hostWindow);
  const std::optional<uint32_t> playHandle = sdkdouble::LastPlayHandle(window);
  Check(playHandle.has_value() && sdkdouble::ReportHere(*playHandle),
        "a live view that started left the SDK a callback");

  const std::string text = std::to_string(hostWindow);
  ORVANTA::RequestBuffer stop{0, static_cast<int32_t>(text.size()), text.data()};
  std::string reply = vestra_fuzz::kPassedReply;
  Check(!vestra_fuzz::Silently([&] { return g_adapter->StopPreview(stop, reply); }),
        "StopPreview answers false");
  const auto stops = sdkdouble::CallsOf(Fn::kStopPreview);
  Check(stops.size() == 1 && stops[0].args[0] == std::to_string(*playHandle),
        "the window's text stops the live view reported for it");
  Check(sdkdouble::RunningViews().empty(), "no live view runs after its window's stop");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vestra_fuzz::Initialize();
  g_adapter = vestra_fuzz::NewAdapter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool refused = (data[0] & 1) != 0;
  ORVANTA::RequestBuffer request = vestra_fuzz::RequestOver(data + 1, size - 1);
  sdkdouble::Reset();
  if (refused) sdkdouble::QueueResult(Fn::kStartPreview, 7);

  std::string reply = vestra_fuzz::kPassedReply;
  const bool started =
      vestra_fuzz::Silently([&] { return g_adapter->StartPreview(request, reply); });

  ORVANTA::tagCameraPlayRequestParam_V20 play;
  const bool parses = play.ParsePartialFromArray(data + 1, static_cast<int>(size - 1)) &&
                      play.IsInitialized();
  const auto starts = sdkdouble::CallsOf(Fn::kStartPreview);
  Check(starts.size() == (parses ? 1u : 0u),
        "ISMS_StartPreview is called once exactly when the request parses");
  Check(sdkdouble::CallsOf(Fn::kStopPreview).empty(), "nothing to stop in an empty table");
  if (!started) {
    Check(!parses || refused, "a live view the SDK starts answers true");
    Check(reply == vestra_fuzz::kPassedReply, "a failed start leaves the reply");
    return 0;
  }
  Check(parses && !refused, "true only for a live view the SDK started");
  const std::string camera = play.pszcameraidx().c_str();
  const std::string window = std::to_string(static_cast<uint32_t>(play.hwnd()));
  Check(std::vector<std::string>(starts[0].args.begin(), starts[0].args.begin() + 4) ==
            std::vector<std::string>{camera, window, "1", "callback"},
        "the SDK gets the camera up to its first NUL and the window's low 32 bits");
  ORVANTA::tagCameraPlayResponseParam_V20 response;
  Check(response.ParsePartialFromString(reply) && response.IsInitialized(),
        "the reply parses as tagCameraPlayResponseParam_V20");
  Check(response.hwnd() == play.hwnd() && response.has_pszcameraidx() &&
            response.pszcameraidx() == camera && !response.has_iuserhandle(),
        "the reply carries the whole window handle and the camera the SDK got");
  ReportAndStop(play.hwnd());
  return 0;
}
