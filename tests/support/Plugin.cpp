/*
 * Plays the host side of the plug-in for tests. Factory loads the plug-in and resolves
 * CreateVestraImp, NewAdapter calls that factory for each adapter, and LogIn serializes a login
 * message into a Request and hands its buffer to the adapter's Login. A Request's buffer points
 * into its own string, so it cannot be copied and must outlive the call that reads it.
 */
#include "tests/support/Plugin.h"

#include <cstdio>
#include <cstdlib>

#include "OVI_LoginP.pb.h"
#include "platform/SharedLibrary.h"

namespace vestra_test {

const char* PluginPath() { return VESTRA_PLUGIN_PATH; }

CreateVestraImpFn Factory() {
  // The function-local static runs the load and lookup once per process, thread-safe on first use;
  // a failure aborts, so callers never see a null factory.
  static CreateVestraImpFn factory = [] {
    std::string error;
    void* handle =
        vestra_platform::LoadLibraryAt(PluginPath(), vestra_platform::Symbols::kLocal, &error);
    if (handle == nullptr) {
      std::fprintf(stderr, "cannot load %s: %s\n", PluginPath(), error.c_str());
      std::abort();
    }
    auto fn = reinterpret_cast<CreateVestraImpFn>(
        vestra_platform::FindSymbol(handle, "CreateVestraImp"));
    if (fn == nullptr) {
      std::fprintf(stderr, "no CreateVestraImp in %s\n", PluginPath());
      std::abort();
    }
    return fn;
  }();
  return factory;
}

std::string LogIn(ORVANTA::IOrvantaVestraImp& adapter, const std::string& host, int port) {
  return LogIn(adapter, host, port, "", "");
}

std::string LogIn(ORVANTA::IOrvantaVestraImp& adapter, const std::string& host, int port,
                  const std::string& accessToken, const std::string& secret) {
  ORVANTA::stLoginP login;
  login.set_szip(host);
  login.set_iport(port);
  login.set_szuser("operator");
  login.set_szcode("s3cret");
  login.set_szaccesstoken(accessToken);
  login.set_secret(secret);
  Request request(login.SerializeAsString());
  std::string reply;
  adapter.Login(request.buffer, reply);
  return reply;
}

std::unique_ptr<ORVANTA::IOrvantaVestraImp> NewAdapter() {
  return std::unique_ptr<ORVANTA::IOrvantaVestraImp>(Factory()());
}

Request::Request(std::string bytes_) : bytes(std::move(bytes_)) {
  buffer.iReserved = 0;
  buffer.iLength = static_cast<int32_t>(bytes.size());
  buffer.pData = bytes.data();
}

}  // namespace vestra_test
