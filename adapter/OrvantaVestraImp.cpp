#include "adapter/OrvantaVestraImp.h"

#include "OVI_LoginP.pb.h"
#include "OVI_LoginResponseP.pb.h"
#include "adapter/RequestFrame.h"
#include "sdk/ISMSSDK.h"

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

COrvantaVestraImp::COrvantaVestraImp() : m_iPort(-1) {}

// Logs nothing out and stops no live view: the SDK's state outlives the object.
COrvantaVestraImp::~COrvantaVestraImp() = default;

bool COrvantaVestraImp::Init() { return ISMS_Init() == 0; }

bool COrvantaVestraImp::Uninit() { return false; }

int64_t COrvantaVestraImp::Login(ORVANTA::RequestBuffer& request, std::string& reply) {
  ORVANTA::stLoginP login;
  if (!vestra::ParseRequest(request, &login)) return -1;

  // The SDK takes C texts, so a value with a NUL byte reaches it cut there;
  // the reply and the cache keep the whole value.
  const int32_t result = ISMS_Login(login.szip().c_str(), login.iport(), login.szuser().c_str(),
                                    login.szcode().c_str());

  ORVANTA::stLoginResponseP response;
  response.set_iport(login.iport());
  response.set_szip(login.szip());
  response.set_szuser(login.szuser());
  // The password is not echoed back; the required field is present and empty.
  response.set_szcode(std::string());
  response.set_iuserhandle(result == 0 ? 1 : -1);
  response.SerializeToString(&reply);

  ClearLoginInfo();
  m_szIP = login.szip();
  m_iPort = login.iport();
  m_szUser = login.szuser();
  return -1;
}

int64_t COrvantaVestraImp::Logout(ORVANTA::RequestBuffer& /*request*/, std::string& reply) {
  reply = ISMS_Logout() == 0 ? "0" : "-1";
  return 0;
}

void COrvantaVestraImp::ClearLoginInfo() {
  m_szIP.clear();
  m_iPort = -1;
  m_szUser.clear();
}
