// Login as a host calls it. Input: one byte for the SDK (bit 0: the login is
// refused), then the request bytes.
#include <cstdint>
#include <string>

#include "OVI_LoginP.pb.h"
#include "OVI_LoginResponseP.pb.h"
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
  // With nothing queued, the login is accepted and the reply carries user handle 1; a queued
  // nonzero result refuses it, giving -1.
  if (refused) sdkdouble::QueueResult(Fn::kLogin, 7);

  std::string reply = vestra_fuzz::kPassedReply;
  // The return is -1 in every case; the SDK's verdict reaches the host only through the reply's
  // user handle.
  const int64_t result = vestra_fuzz::Silently([&] { return g_adapter->Login(request, reply); });
  Check(result == -1, "Login answers -1");

  // The host's own runtime says whether the request parses.
  ORVANTA::stLoginP login;
  // ParsePartialFromArray with IsInitialized accepts exactly what a full parse would, so a missing
  // required field counts as not parsing.
  const bool parses = login.ParsePartialFromArray(data + 1, static_cast<int>(size - 1)) &&
                      login.IsInitialized();
  Check(sdkdouble::CallsOf(Fn::kLogin).size() == (parses ? 1u : 0u),
        "ISMS_Login is called once exactly when the request parses");
  // Without a parse, ISMS_Login is not reached and the reply stays as it was passed.
  if (!parses) {
    Check(reply == vestra_fuzz::kPassedReply, "a request that does not parse leaves the reply");
    return 0;
  }
  ORVANTA::stLoginResponseP response;
  Check(response.ParsePartialFromString(reply) && response.IsInitialized(),
        "the reply parses as stLoginResponseP");
  // Port, address and user echo the request; szcode is set but empty.
  Check(response.has_iport() && response.iport() == login.iport() &&
            response.szip() == login.szip() && response.szuser() == login.szuser() &&
            response.has_szcode() && response.szcode().empty() &&
            response.iuserhandle() == (refused ? -1 : 1),
        "the reply carries the request's address, port and user and the SDK's verdict");
  return 0;
}
