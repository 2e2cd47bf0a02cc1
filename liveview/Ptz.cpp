// PTZ: forwards the host's command to the SDK and, once accepted, follows it
// with command 1 at the same action and speed.
#include <string>

#include "VideoMoveRequestParame.pb.h"
#include "adapter/OrvantaVestraImp.h"
#include "adapter/RequestFrame.h"
#include "sdk/ISMSSDK.h"

namespace {

// The command that follows every accepted command; its meaning is the SDK's.
constexpr int32_t kFollowUpCommand = 1;
// Last argument of every ISMS_PtzControl call; its meaning is the SDK's.
constexpr int32_t kPtzReserved = 0;

int32_t SendPtz(const ORVANTA::tagCameraMoveRequestParam_V20& move) {
  return ISMS_PtzControl(move.szcamindexcode().c_str(), move.iptzcommand(), move.iaction(),
                         move.ispeed(), kPtzReserved);
}

}  // namespace

// The reply is never written. Nothing is undone when the follow-up fails.
bool COrvantaVestraImp::ControlPtz(ORVANTA::RequestBuffer& request, std::string& /*reply*/) {
  ORVANTA::tagCameraMoveRequestParam_V20 move;
  if (!vestra::ParseRequest(request, &move)) return false;
  if (SendPtz(move) != 0) return false;
  move.set_iptzcommand(kFollowUpCommand);
  return SendPtz(move) == 0;
}
