// A host for the plug-in, as a real host loads and drives it: the SDK library
// loaded first (by path, its symbols global, so that the plug-in's need for
// libISMSSDK.so is met by it), then the plug-in, then one adapter object driven
// only through ORVANTA::IOrvantaVestraImp with requests and replies built from
// the host's own schema classes. One thread at a time.
#ifndef VESTRA_TOOLS_PLUGINHOST_H_
#define VESTRA_TOOLS_PLUGINHOST_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "MonitorData.pb.h"
#include "adapter/IOrvantaVestraImp.h"
#include "sim/sdk/SimSdk.h"

namespace vestra_host {

class PluginHost {
 public:
  // Loads sdkPath, then pluginPath, and creates an adapter. False with *error
  // set when either library cannot be loaded or lacks its entry point. The
  // libraries stay loaded for the life of the process, as the plug-in demands.
  bool Load(const std::string& sdkPath, const std::string& pluginPath, std::string* error);

  bool Init();
  // True when the VMS accepted the login. accessToken and secret go in the
  // login as szAccessToken and secret: the site's own key and secret for the
  // web API, or empty.
  bool Login(const std::string& host, int port, const std::string& user, const std::string& password,
             const std::string& accessToken = "", const std::string& secret = "");
  // True when the plug-in reported the logout as done.
  bool Logout();
  // The whole catalogue; false when the plug-in answered false or an
  // unreadable reply. *error names an exception the plug-in let out.
  bool Catalogue(ORVANTA::VECTOR_DeviceCamera_V20* cameras, std::string* error);
  bool StartPreview(const std::string& camera, int64_t window);
  void StopPreview(int64_t window);
  bool Ptz(const std::string& camera, int32_t command, int32_t action, int32_t speed);

  // Frames drawn into window and live views drawing there now, when the SDK
  // lets a host see them (the simulated SDK does); false otherwise.
  bool WindowStatus(int64_t window, uint64_t* frames, int32_t* playing) const;

 private:
  struct Deleter {
    void operator()(ORVANTA::IOrvantaVestraImp* adapter) const { delete adapter; }
  };
  std::unique_ptr<ORVANTA::IOrvantaVestraImp, Deleter> adapter_;
  ISMSSim_WindowStatusFn windowStatus_ = nullptr;
};

// The directory of the running program, for default library paths.
std::string ProgramDirectory();

}  // namespace vestra_host

#endif  // VESTRA_TOOLS_PLUGINHOST_H_
