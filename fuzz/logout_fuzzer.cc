// Logout as a host calls it. Input: one byte for the SDK (bit 0: the logout is
// refused), then the request bytes, which are not read.
#include <cstdint>
#include <string>

#include "fuzz/FuzzHost.h"
#include "tests/sdk_double/SdkDouble.h"

namespace {

using sdkdouble::Fn;
using vestra_fuzz::Check;

std::unique_ptr<ORVANTA::IOrvantaVestraImp> g_adapter;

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
  if (refused) sdkdouble::QueueResult(Fn::kLogout, 7);

  std::string reply = vestra_fuzz::kPassedReply;
  const int64_t result = vestra_fuzz::Silently([&] { return g_adapter->Logout(request, reply); });
  Check(result == 0, "Logout answers 0");
  Check(reply == (refused ? "-1" : "0"), "the reply is the SDK's verdict as text");
  Check(sdkdouble::Calls().size() == 1, "one ISMS_Logout call, nothing else");
  return 0;
}
