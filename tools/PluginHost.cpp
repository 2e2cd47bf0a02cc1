#include "tools/PluginHost.h"

#include <dlfcn.h>
#include <unistd.h>

#include <exception>

#include "OVI_LoginP.pb.h"
#include "OVI_LoginResponseP.pb.h"
#include "VideoMoveRequestParame.pb.h"
#include "VideoPlayRequestParam.pb.h"

namespace vestra_host {

namespace {

// A request record over bytes that outlive the call.
struct Request {
  explicit Request(std::string data) : bytes(std::move(data)) {
    buffer.iReserved = 0;
    buffer.iLength = static_cast<int32_t>(bytes.size());
    buffer.pData = bytes.data();
  }
  std::string bytes;
  ORVANTA::RequestBuffer buffer;
};

}  // namespace

std::string ProgramDirectory() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  const std::string self(path, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/'));
}

bool PluginHost::Load(const std::string& sdkPath, const std::string& pluginPath, std::string* error) {
  void* sdk = ::dlopen(sdkPath.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (sdk == nullptr) {
    *error = std::string("cannot load the SDK: ") + ::dlerror();
    return false;
  }
  windowStatus_ = reinterpret_cast<ISMSSim_WindowStatusFn>(::dlsym(sdk, ISMS_SIM_WINDOW_STATUS));
  void* plugin = ::dlopen(pluginPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    *error = std::string("cannot load the plug-in: ") + ::dlerror();
    return false;
  }
  auto create = reinterpret_cast<CreateVestraImpFn>(::dlsym(plugin, "CreateVestraImp"));
  if (create == nullptr) {
    *error = pluginPath + " has no CreateVestraImp";
    return false;
  }
  adapter_.reset(create());
  return true;
}

bool PluginHost::Init() { return adapter_->Init(); }

bool PluginHost::Login(const std::string& host, int port, const std::string& user,
                       const std::string& password) {
  ORVANTA::stLoginP login;
  login.set_szip(host);
  login.set_iport(port);
  login.set_szuser(user);
  login.set_szcode(password);
  login.set_szaccesstoken("");
  login.set_secret("");
  Request request(login.SerializeAsString());
  std::string reply;
  adapter_->Login(request.buffer, reply);
  ORVANTA::stLoginResponseP response;
  return response.ParseFromString(reply) && response.iuserhandle() == 1;
}

bool PluginHost::Logout() {
  Request request("");
  std::string reply;
  adapter_->Logout(request.buffer, reply);
  return reply == "0";
}

bool PluginHost::Catalogue(ORVANTA::VECTOR_DeviceCamera_V20* cameras, std::string* error) {
  Request request("");
  std::string reply;
  try {
    if (!adapter_->GetResourceList(request.buffer, reply)) return false;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  return cameras->ParseFromString(reply);
}

bool PluginHost::StartPreview(const std::string& camera, int64_t window) {
  ORVANTA::tagCameraPlayRequestParam_V20 play;
  play.set_pszcameraidx(camera);
  play.set_hwnd(window);
  Request request(play.SerializeAsString());
  std::string reply;
  return adapter_->StartPreview(request.buffer, reply);
}

void PluginHost::StopPreview(int64_t window) {
  Request request(std::to_string(window));
  std::string reply;
  adapter_->StopPreview(request.buffer, reply);
}

bool PluginHost::Ptz(const std::string& camera, int32_t command, int32_t action, int32_t speed) {
  ORVANTA::tagCameraMoveRequestParam_V20 move;
  move.set_szcamindexcode(camera);
  move.set_iptzcommand(command);
  move.set_iaction(action);
  move.set_ispeed(speed);
  Request request(move.SerializeAsString());
  std::string reply;
  return adapter_->ControlPtz(request.buffer, reply);
}

bool PluginHost::WindowStatus(int64_t window, uint64_t* frames, int32_t* playing) const {
  return windowStatus_ != nullptr && windowStatus_(static_cast<uint32_t>(window), frames, playing) == 0;
}

}  // namespace vestra_host
