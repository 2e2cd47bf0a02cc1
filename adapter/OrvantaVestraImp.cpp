#include "adapter/OrvantaVestraImp.h"

#include <string>
#include <utility>

#include "OVI_LoginP.pb.h"
#include "OVI_LoginResponseP.pb.h"
#include "adapter/ProtobufLog.h"
#include "adapter/RequestFrame.h"
#include "adapter/Residence.h"
#include "liveview/Preview.h"
#include "sdk/ISMSSDK.h"
#include "trace/Trace.h"

namespace vestra {

bool CopyRequestBytes(const ORVANTA::RequestBuffer& request, std::string* bytes) {
  bytes->clear();
  if (request.iLength < 0 || (request.iLength > 0 && request.pData == nullptr)) return false;
  bytes->assign(request.pData == nullptr ? "" : request.pData, static_cast<size_t>(request.iLength));
  return true;
}

}  // namespace vestra

extern "C" VESTRA_EXPORT ORVANTA::IOrvantaVestraImp* CreateVestraImp() {
  return new COrvantaVestraImp();
}

// Every operation runs on an object, so the private protobuf runtime is silent
// before any of them can make it log, and the library stays loaded before any
// live view can call it back.
COrvantaVestraImp::COrvantaVestraImp()
    : m_iPort(-1), m_acceptedKeys(vestra::KeySource::kConfigured), m_traceNumber(vestra::trace::NextObjectNumber()) {
  vestra::DropProtobufLogMessages();
  vestra::StayResident();
}

// Logs nothing out and stops no live view: the SDK's state outlives the object.
COrvantaVestraImp::~COrvantaVestraImp() = default;

bool COrvantaVestraImp::Init() {
  return vestra::trace::Operation(m_traceNumber, "Init", nullptr, [this] {
    return vestra::trace::SdkCall(m_traceNumber, "ISMS_Init", [] { return ISMS_Init(); }) == 0;
  });
}

bool COrvantaVestraImp::Uninit() {
  return vestra::trace::Operation(m_traceNumber, "Uninit", nullptr, [] { return false; });
}

int64_t COrvantaVestraImp::Login(ORVANTA::RequestBuffer& request, std::string& reply) {
  return vestra::trace::Operation(m_traceNumber, "Login", &reply, [&]() -> int64_t {
    ORVANTA::stLoginP login;
    if (!vestra::ParseRequest(request, &login)) return -1;

    // The SDK takes C texts, so a value with a NUL byte reaches it cut there;
    // the reply and the cache keep the whole value. The trace shows the address
    // and the user, never the password.
    const int32_t result = vestra::trace::SdkCall(
        m_traceNumber, "ISMS_Login",
        [&] {
          return ISMS_Login(login.szip().c_str(), login.iport(), login.szuser().c_str(),
                            login.szcode().c_str());
        },
        [&](vestra::trace::Line& line) {
          line.Text("host", login.szip()).Int("port", login.iport()).Text("user", login.szuser());
        });

    // Copied first, so that running out of memory leaves the cache and the reply
    // as they were.
    std::string ip = login.szip();
    std::string user = login.szuser();
    std::string accessToken = login.szaccesstoken();
    std::string secret = login.secret();

    ORVANTA::stLoginResponseP response;
    response.set_iport(login.iport());
    response.set_szip(login.szip());
    response.set_szuser(login.szuser());
    // The password is not echoed back; the required field is present and empty.
    response.set_szcode(std::string());
    response.set_iuserhandle(result == 0 ? 1 : -1);
    // Serialized apart and handed over whole; a reply the message library
    // refuses (over 2 GB, echoing a request near that size) leaves the host's
    // reply as it was passed. Nothing below can throw.
    std::string serialized;
    const bool replied = response.SerializeToString(&serialized);

    ClearLoginInfo();
    m_szIP = std::move(ip);
    m_iPort = login.iport();
    m_szUser = std::move(user);
    m_szAccessToken = std::move(accessToken);
    m_szSecret = std::move(secret);
    if (replied) reply.swap(serialized);
    return -1;
  });
}

int64_t COrvantaVestraImp::Logout(ORVANTA::RequestBuffer& /*request*/, std::string& reply) {
  return vestra::trace::Operation(m_traceNumber, "Logout", &reply, [&]() -> int64_t {
    // Live views the host stopped before their play handle was known go while
    // the login that started them still holds.
    vestra::StopLiveViewsDue(m_traceNumber);
    const int32_t result = vestra::trace::SdkCall(m_traceNumber, "ISMS_Logout", [] { return ISMS_Logout(); });
    reply = result == 0 ? "0" : "-1";
    return 0;
  });
}

void COrvantaVestraImp::ClearLoginInfo() {
  m_szIP.clear();
  m_iPort = -1;
  m_szUser.clear();
  m_szAccessToken.clear();
  m_szSecret.clear();
  m_acceptedKeys = vestra::KeySource::kConfigured;
  m_webApiLists = vestra::SiteLists();
}
