// ControlPtz as a host calls it. Input: one byte for the SDK (bit 0: the
// command is refused, bit 1: its follow-up is), then the request bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "VideoMoveRequestParame.pb.h"
#include "fuzz/FuzzHost.h"
#include "tests/sdk_double/SdkDouble.h"

namespace {

using sdkdouble::Fn;
using vestra_fuzz::Check;

std::unique_ptr<ORVANTA::IOrvantaVestraImp> g_adapter;

}  // namespace

// One adapter serves every input, and each run clears the SDK double's state with sdkdouble::Reset
// before its call.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vestra_fuzz::Initialize();
  g_adapter = vestra_fuzz::NewAdapter();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no SDK byte, so it is skipped.
  if (size == 0) return 0;
  const bool commandRefused = (data[0] & 1) != 0;
  const bool followUpRefused = (data[0] & 2) != 0;
  ORVANTA::RequestBuffer request = vestra_fuzz::RequestOver(data + 1, size - 1);
  sdkdouble::Reset();
  // One result is queued per SDK call, in order: first the command, then its follow-up, which is
  // sent only once the command is accepted; a nonzero result refuses the call.
  sdkdouble::QueueResult(Fn::kPtzControl, commandRefused ? 7 : 0);
  sdkdouble::QueueResult(Fn::kPtzControl, followUpRefused ? 7 : 0);

  std::string reply = vestra_fuzz::kPassedReply;
  const bool accepted = vestra_fuzz::Silently([&] { return g_adapter->ControlPtz(request, reply); });
  Check(reply == vestra_fuzz::kPassedReply, "ControlPtz never writes the reply");

  // The bytes are also parsed here, apart from the adapter, to derive the SDK calls expected.
  ORVANTA::tagCameraMoveRequestParam_V20 move;
  const bool parses = move.ParsePartialFromArray(data + 1, static_cast<int>(size - 1)) &&
                      move.IsInitialized();
  const auto calls = sdkdouble::CallsOf(Fn::kPtzControl);
  if (!parses) {
    Check(!accepted && calls.empty(), "a request that does not parse calls nothing");
    return 0;
  }
  // A refused follow-up after an accepted command still answers false.
  Check(accepted == (!commandRefused && !followUpRefused),
        "true exactly when the command and its follow-up are accepted");
  // c_str() stops the camera text at its first NUL, as in the expected first argument.
  const std::string camera = move.szcamindexcode().c_str();
  const std::string action = std::to_string(move.iaction());
  const std::string speed = std::to_string(move.ispeed());
  std::vector<sdkdouble::Call> expected = {
      {Fn::kPtzControl, {camera, std::to_string(move.iptzcommand()), action, speed, "0"}}};
  // For example, iptzcommand 21, action 2 and speed 5 expect {cam,21,2,5,0}, then {cam,1,2,5,0}
  // unless the command was refused.
  if (!commandRefused) expected.push_back({Fn::kPtzControl, {camera, "1", action, speed, "0"}});
  // Equal sizes guarantee that calls[0] exists, and calls[1] is compared only when a second call
  // was made.
  Check(calls.size() == expected.size() && calls[0].args == expected[0].args &&
            (calls.size() == 1 || calls[1].args == expected[1].args),
        "the command as asked, then command 1 at the same action and speed once accepted");
  return 0;
}
