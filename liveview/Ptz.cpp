// PTZ: forwards the host's command to the SDK and, once accepted, follows it
// with command 1 at the same action and speed.
#include <string>

#include "VideoMoveRequestParame.pb.h"
#include "adapter/OrvantaVestraImp.h"
#include "adapter/RequestFrame.h"
#include "liveview/Preview.h"
#include "sdk/ISMSSDK.h"
#include "trace/Trace.h"

namespace {

// The command that follows every accepted command; its meaning is the SDK's.
constexpr int32_t kFollowUpCommand = 1;
// Last argument of every ISMS_PtzControl call; its meaning is the SDK's.
constexpr int32_t kPtzReserved = 0;

int32_t SendPtz(uint32_t traceObject, const ORVANTA::tagCameraMoveRequestParam_V20& move) {
  const char* camera = move.szcamindexcode().c_str();
  return vestra::trace::SdkCall(
      traceObject, "ISMS_PtzControl",
      [&] { return ISMS_PtzControl(camera, move.iptzcommand(), move.iaction(), move.ispeed(), kPtzReserved); },
      [&](vestra::trace::Line& line) {
        line.Text("camera", camera)
            .Int("command", move.iptzcommand())
            .Int("action", move.iaction())
            .Int("speed", move.ispeed());
      });
}

}  // namespace

// The reply is never written. Nothing is undone when the follow-up fails.
bool COrvantaVestraImp::ControlPtz(ORVANTA::RequestBuffer& request, std::string& /*reply*/) {
  return vestra::trace::Operation(m_traceNumber, "ControlPtz", nullptr, [&] {
    ORVANTA::tagCameraMoveRequestParam_V20 move;
    if (!vestra::ParseRequest(request, &move)) return false;
    vestra::StopLiveViewsDue(m_traceNumber);
    if (SendPtz(m_traceNumber, move) != 0) return false;
    move.set_iptzcommand(kFollowUpCommand);
    return SendPtz(m_traceNumber, move) == 0;
  });
}
