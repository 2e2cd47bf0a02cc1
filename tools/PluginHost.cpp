/*
 * Drives the plug-in through its adapter interface. Load opens the SDK with global symbols, then
 * the plug-in, and takes ownership of the adapter CreateVestraImp returns; every method but
 * WindowStatus dereferences that adapter, so Load must succeed first. Each call serializes a
 * host-side protobuf (or plain text) into a Request, passes its buffer with an empty reply string,
 * then reads the reply as a protobuf, a literal or not at all.
 */
#include "tools/PluginHost.h"

#include <exception>

#include "OVI_LoginP.pb.h"
#include "OVI_LoginResponseP.pb.h"
#include "VideoMoveRequestParame.pb.h"
#include "VideoPlayRequestParam.pb.h"
#include "platform/SharedLibrary.h"

namespace vestra_host {

namespace {

// A request record over bytes that outlive the call.
struct Request {
  // buffer.pData points into bytes, so a copy of a Request would still point at the original's
  // storage; each one is built and passed where it stands.
  explicit Request(std::string data) : bytes(std::move(data)) {
    buffer.iReserved = 0;
    buffer.iLength = static_cast<int32_t>(bytes.size());
    buffer.pData = bytes.data();
  }
  std::string bytes;
  ORVANTA::RequestBuffer buffer;
};

}  // namespace

std::string ProgramDirectory() { return vestra_platform::ProgramDirectory(); }

bool PluginHost::Load(const std::string& sdkPath, const std::string& pluginPath, std::string* error) {
  using vestra_platform::Symbols;
  std::string why;
  void* sdk = vestra_platform::LoadLibraryAt(sdkPath, Symbols::kGlobal, &why);
  if (sdk == nullptr) {
    *error = "cannot load the SDK: " + why;
    return false;
  }
  // A null windowStatus_ leaves WindowStatus answering false.
  windowStatus_ = reinterpret_cast<ISMSSim_WindowStatusFn>(
      vestra_platform::FindSymbol(sdk, ISMS_SIM_WINDOW_STATUS));
  void* plugin = vestra_platform::LoadLibraryAt(pluginPath, Symbols::kLocal, &why);
  if (plugin == nullptr) {
    *error = "cannot load the plug-in: " + why;
    return false;
  }
  auto create =
      reinterpret_cast<CreateVestraImpFn>(vestra_platform::FindSymbol(plugin, "CreateVestraImp"));
  if (create == nullptr) {
    *error = pluginPath + " has no CreateVestraImp";
    return false;
  }
  // The adapter is deleted through Deleter when the host goes or when Load replaces it.
  adapter_.reset(create());
  return true;
}

bool PluginHost::Init() { return adapter_->Init(); }

bool PluginHost::Login(const std::string& host, int port, const std::string& user,
                       const std::string& password, const std::string& accessToken, const std::string& secret) {
  ORVANTA::stLoginP login;
  login.set_szip(host);
  login.set_iport(port);
  login.set_szuser(user);
  login.set_szcode(password);
  login.set_szaccesstoken(accessToken);
  login.set_secret(secret);
  Request request(login.SerializeAsString());
  std::string reply;
  adapter_->Login(request.buffer, reply);
  ORVANTA::stLoginResponseP response;
  // Success needs both a parsable reply and a user handle of exactly 1.
  return response.ParseFromString(reply) && response.iuserhandle() == 1;
}

bool PluginHost::Logout() {
  Request request("");
  std::string reply;
  adapter_->Logout(request.buffer, reply);
  // Only a reply of exactly "0" counts as done.
  return reply == "0";
}

bool PluginHost::Catalogue(ORVANTA::VECTOR_DeviceCamera_V20* cameras, std::string* error) {
  Request request("");
  std::string reply;
  try {
    // A false answer leaves *error untouched; only an escaping std::exception fills it.
    if (!adapter_->GetResourceList(request.buffer, reply)) return false;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
  // An unparsable reply is false as well, again with *error untouched.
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
  // The window goes as its decimal text, not as a serialized message.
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
  // The window handle is narrowed to 32 bits for the SDK; a return of 0 means the counters were
  // filled.
  return windowStatus_ != nullptr && windowStatus_(static_cast<uint32_t>(window), frames, playing) == 0;
}

}  // namespace vestra_host
