// minimal-host: loads the installed Vestra device adapter and runs one short
// session against a VMS: login, the camera catalogue, logout.
//
//   VESTRA_PASSWORD=... minimal-host ADDRESS PORT USER [PLUGIN]
//
// PLUGIN defaults to the installed plug-in that find_package(VestraAdapter)
// found. The plug-in needs the platform's SDK, libISMSSDK.so, on the loader's
// search path; to try it with the simulated SDK of vestra-adapter-tools, set
// LD_LIBRARY_PATH to its private directory (.../vestra/sim).
// Exit status: 0 done, 1 an operation failed, 2 usage, 3 the plug-in does not load.
#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <vestra/IOrvantaVestraImp.h>

#include "MonitorData.pb.h"
#include "OVI_LoginP.pb.h"
#include "OVI_LoginResponseP.pb.h"

namespace {

// The request record over bytes that outlive the call: the plug-in copies
// them and never keeps the pointer.
ORVANTA::RequestBuffer Request(const std::string& bytes) {
  return ORVANTA::RequestBuffer{0, static_cast<int32_t>(bytes.size()), bytes.data()};
}

// Text from the VMS with control characters replaced, for the terminal.
std::string Printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  errno = 0;
  const long port = argc >= 4 ? std::strtol(argv[2], &end, 10) : 0;
  const char* password = std::getenv("VESTRA_PASSWORD");
  if (argc < 4 || argc > 5 || errno != 0 || *end != '\0' || port < 1 || port > 65535 || password == nullptr) {
    std::fprintf(stderr, "usage: VESTRA_PASSWORD=... minimal-host ADDRESS PORT USER [PLUGIN]\n");
    return 2;
  }
  const char* pluginPath = argc == 5 ? argv[4] : VESTRA_PLUGIN_PATH;

  // RTLD_LOCAL keeps the plug-in's symbols to itself. Once loaded the plug-in
  // stays resident; the host never unloads it.
  void* plugin = dlopen(pluginPath, RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::fprintf(stderr, "minimal-host: %s\n", dlerror());
    return 3;
  }
  auto create = reinterpret_cast<CreateVestraImpFn>(dlsym(plugin, "CreateVestraImp"));
  if (create == nullptr) {
    std::fprintf(stderr, "minimal-host: %s exports no CreateVestraImp\n", pluginPath);
    return 3;
  }
  // The host owns the adapter and deletes it through the interface.
  std::unique_ptr<ORVANTA::IOrvantaVestraImp> adapter(create());
  std::printf("plug-in    %s\n", pluginPath);
  if (!adapter->Init()) {
    std::fprintf(stderr, "minimal-host: the SDK did not start\n");
    return 1;
  }

  // Login always returns -1; the reply's iUserHandle tells: 1 logged in.
  ORVANTA::stLoginP login;
  login.set_szip(argv[1]);
  login.set_iport(static_cast<int32_t>(port));
  login.set_szuser(argv[3]);
  login.set_szcode(password);
  login.set_szaccesstoken("");
  login.set_secret("");
  std::string bytes = login.SerializeAsString();
  ORVANTA::RequestBuffer request = Request(bytes);
  std::string reply;
  adapter->Login(request, reply);
  ORVANTA::stLoginResponseP loggedIn;
  if (!loggedIn.ParseFromString(reply) || loggedIn.iuserhandle() != 1) {
    std::printf("login      refused\n");
    return 1;
  }
  std::printf("login      ok\n");

  // The catalogue: every camera with its path through the VMS's tree, whose
  // levels are separated by "//".
  int status = 0;
  bytes.clear();
  request = Request(bytes);
  reply.clear();
  ORVANTA::VECTOR_DeviceCamera_V20 cameras;
  if (adapter->GetResourceList(request, reply) && cameras.ParseFromString(reply)) {
    std::printf("catalogue  %d cameras\n", cameras.vecdevicecamera_size());
    for (int i = 0; i < cameras.vecdevicecamera_size() && i < 5; ++i) {
      const ORVANTA::tagDeviceCamera_V20& camera = cameras.vecdevicecamera(i);
      std::printf("           %s  %s  [%s]\n", Printable(camera.szpath()).c_str(),
                  Printable(camera.szchannelname()).c_str(),
                  Printable(camera.szchannelindex()).c_str());
    }
  } else {
    std::printf("catalogue  failed\n");
    status = 1;
  }

  // Logout always returns 0; the reply text "0" means logged out.
  reply.clear();
  adapter->Logout(request, reply);
  std::printf("logout     %s\n", reply == "0" ? "ok" : "failed");
  if (reply != "0") status = 1;
  adapter->Uninit();
  return status;
}
