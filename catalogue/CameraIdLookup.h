// The camera-id lookup on the VMS web API: one signed POST per camera to
// http://<host>:<port>/webapi/service/vss/getPlatCameraResListBySysCodes.
//
// Lookups are carried by HttpExchanges on the calling thread; this unit says
// what is sent and how the reply is read. Logs nothing.
#ifndef VESTRA_CATALOGUE_CAMERAIDLOOKUP_H_
#define VESTRA_CATALOGUE_CAMERAIDLOOKUP_H_

#include <cpprest/details/basic_types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue/HttpExchanges.h"
#include "catalogue/OverlappedLookups.h"

namespace vestra {

// The web API's request path, which the token signs.
extern const char kCameraLookupPath[];

// Application key and secret for the web API: the environment variables
// VESTRA_WEBAPI_APPKEY and VESTRA_WEBAPI_SECRET when set and not empty, the
// built-in defaults otherwise. Read anew on every lookup.
struct WebApiCredentials {
  std::string appKey;
  std::string secret;
};
WebApiCredentials WebApiCredentialsFromEnvironment();

// How the lookups of one catalogue travel.
struct WebApiSettings {
  size_t lookupsInFlight = kLookupsInFlight;
  HttpLimits limits;
};
// VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT (1..64), and the bounds, which can only be
// made shorter than their defaults: VESTRA_WEBAPI_CONNECT_TIMEOUT_S (1..30),
// VESTRA_WEBAPI_IDLE_TIMEOUT_S (1..30), VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S
// (1..60). A value that is unset, not a plain decimal number or out of range
// means the default.
WebApiSettings WebApiSettingsFromEnvironment();

// The index code and the body between narrow text and cpprestsdk's
// utility::string_t. Where that is narrow (all but Windows) both are plain
// copies. Where it is UTF-16 (Windows), WidenText decodes UTF-8, carrying each
// byte that is not part of well-formed UTF-8 as the code unit 0xDC00 + byte,
// and NarrowText encodes UTF-8, turning those units back into their bytes. On
// both, NarrowText(WidenText(text)) == text for any bytes, and ASCII maps one
// to one.
utility::string_t WidenText(const std::string& text);
std::string NarrowText(const utility::string_t& text);

// Throws web::uri_exception unless host is a plain host (an IPv4 address, an
// IPv6 address in brackets or a DNS name) and port lies in 1..65535, so that
// nothing from the login request can change what the URL names.
void CheckWebApiAddress(const std::string& host, int32_t port);

// The web-API client of one catalogue call: its lookups, up to
// settings.lookupsInFlight at a time, share kept-alive connections, which all
// close when the client goes. Used by one thread. With the trace on, every
// settled lookup writes a "lookup" line under traceObject: "camera" (the index
// code), "status" (absent after a transport failure), "id" (absent after a
// failure), "error" (the failure's text), "reused" (whether the connection was
// kept alive from an earlier lookup) and "ms" (from start to settling).
class WebApiClient final : public LookupCarrier {
 public:
  explicit WebApiClient(const WebApiSettings& settings = WebApiSettingsFromEnvironment(),
                        uint32_t traceObject = 0);

  size_t LookupsInFlight() const { return m_lookupsInFlight; }

  // Starts looking indexCode up at host:port under ticket; the lookup settles
  // through AwaitSettled. Throws web::uri_exception for an address that
  // CheckWebApiAddress refuses, with nothing sent.
  void StartLookup(uint64_t ticket, const std::string& host, int32_t port,
                   const std::string& indexCode);

  // A settled lookup carries the "cameraId" of the first entry of the reply's
  // data.list; 0 when the status is not 200, the body is no JSON, data or list
  // or the entry is missing, null or not of the expected kind, or the id is
  // null. Its failure is web::http::http_exception for a transport failure
  // (with libcurl's message, or the bound the reply passed), and
  // Json::Exception when "cameraId" is a string, an array, an object or
  // outside the int range.
  void AwaitSettled(std::vector<SettledLookup>* settled) override;
  void AbandonAll() noexcept override;

 private:
  // What the trace line of a settled lookup needs from its start.
  struct TracedLookup {
    std::string indexCode;
    std::chrono::steady_clock::time_point started;
  };
  void TraceStart(uint64_t ticket, const std::string& indexCode) noexcept;
  void TraceSettled(const HttpOutcome& outcome, const SettledLookup& lookup) noexcept;

  const size_t m_lookupsInFlight;
  const uint32_t m_traceObject;
  HttpExchanges m_exchanges;
  std::unordered_map<uint64_t, TracedLookup> m_traced;  // by ticket; empty while the trace is off
};

// One lookup through client, waited for: its id, or its failure thrown.
int LookUpCameraId(WebApiClient& client, const std::string& host, int32_t port,
                   const std::string& indexCode);

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_CAMERAIDLOOKUP_H_
