// The camera-id lookup on the VMS web API: one signed POST per camera to
// http://<host>:<port>/webapi/service/vss/getPlatCameraResListBySysCodes.
//
// The request is built and sent from the calling thread; the HTTP library does
// the exchange, and reads the reply, on its own threads. Logs nothing.
#ifndef VESTRA_CATALOGUE_CAMERAIDLOOKUP_H_
#define VESTRA_CATALOGUE_CAMERAIDLOOKUP_H_

#include <cpprest/details/basic_types.h>
#include <pplx/pplxtasks.h>

#include <cstdint>
#include <memory>
#include <string>

namespace web {
namespace http {
namespace client {
class http_client;
}  // namespace client
}  // namespace http
}  // namespace web

namespace vestra {

// The web API's request path, which the token signs.
extern const char kCameraLookupPath[];

// Application key and secret for the web API: the environment variables
// VESTRA_WEBAPI_APPKEY and VESTRA_WEBAPI_SECRET when set and not empty, the
// built-in defaults otherwise. Read anew on every call.
struct WebApiCredentials {
  std::string appKey;
  std::string secret;
};
WebApiCredentials WebApiCredentialsFromEnvironment();

// One byte per code unit and back. Where utility::string_t is narrow (all but
// Windows) both are plain copies, so bytes above 0x7F pass unchanged.
utility::string_t WidenText(const std::string& text);
std::string NarrowText(const utility::string_t& text);

// Throws web::uri_exception unless host is a plain host (an IPv4 address, an
// IPv6 address in brackets or a DNS name) and port lies in 1..65535, so that
// nothing from the login request can change what the URL names.
void CheckWebApiAddress(const std::string& host, int32_t port);

// An HTTP client for one web-API address, made at the first request and kept,
// with its kept-alive connections, for the requests that follow; requests
// started through it may be in flight together. Asking for another address
// replaces it. For is called by one thread at a time, and the client must
// outlive every request started through it.
class WebApiClient {
 public:
  WebApiClient();
  ~WebApiClient();
  WebApiClient(const WebApiClient&) = delete;
  WebApiClient& operator=(const WebApiClient&) = delete;

  // The client for http://host:port. Throws web::uri_exception for an address
  // that CheckWebApiAddress refuses.
  web::http::client::http_client& For(const std::string& host, int32_t port);

 private:
  std::string m_host;
  int32_t m_port;
  std::unique_ptr<web::http::client::http_client> m_client;
};

// Looks indexCode up at host:port through client and answers the "cameraId" of
// the first entry of the reply's data.list; 0 when the status is not 200, the
// body is no JSON, data or list or the entry is missing, null or not of the
// expected kind, or the id is null.
//
// Throws, to the caller: web::uri_exception for a refused address (nothing is
// sent), web::http::http_exception for a transport failure, and Json::Exception
// when "cameraId" is a string, an array, an object or outside the int range.
int LookUpCameraId(WebApiClient& client, const std::string& host, int32_t port,
                   const std::string& indexCode);

// LookUpCameraId without the wait: sends the request and answers a task that
// yields the id, or raises the transport's or the id's exception, once the reply
// has been read. A refused address throws web::uri_exception here, before
// anything is sent. The caller must wait on the task (get or wait) before
// client goes, so that no failure goes unobserved.
pplx::task<int> StartCameraIdLookup(WebApiClient& client, const std::string& host, int32_t port,
                                    const std::string& indexCode);

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_CAMERAIDLOOKUP_H_
