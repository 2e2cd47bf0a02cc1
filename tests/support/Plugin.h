// Test helpers that play the host: load the built plug-in with dlopen, create
// adapter objects through CreateVestraImp, and pass requests as the host does.
#ifndef VESTRA_TESTS_SUPPORT_PLUGIN_H_
#define VESTRA_TESTS_SUPPORT_PLUGIN_H_

#include <memory>
#include <string>

#include "adapter/IOrvantaVestraImp.h"

namespace vestra_test {

// Path of the built plug-in.
const char* PluginPath();

// The plug-in, loaded once per process (it stays resident by design). Aborts the
// test program when it cannot be loaded.
CreateVestraImpFn Factory();

// A new adapter object, deleted through the interface like a host does.
std::unique_ptr<ORVANTA::IOrvantaVestraImp> NewAdapter();

// Logs adapter in to host:port as user "operator" with a password of no
// meaning to the SDK double, as a host does before using it; answers the
// login's reply.
std::string LogIn(ORVANTA::IOrvantaVestraImp& adapter, const std::string& host, int port);
// The same, the login carrying accessToken and secret.
std::string LogIn(ORVANTA::IOrvantaVestraImp& adapter, const std::string& host, int port,
                  const std::string& accessToken, const std::string& secret);

// A host request record over bytes that outlive it.
struct Request {
  explicit Request(std::string bytes);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  std::string bytes;
  ORVANTA::RequestBuffer buffer;
};

// A request record holding message serialized, as the host builds it.
template <typename Message>
std::unique_ptr<Request> RequestOf(const Message& message) {
  return std::make_unique<Request>(message.SerializePartialAsString());
}

}  // namespace vestra_test

#endif  // VESTRA_TESTS_SUPPORT_PLUGIN_H_
