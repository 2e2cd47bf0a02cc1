// Where the web API is and how its server is trusted: the settings
// VESTRA_WEBAPI_URL, VESTRA_WEBAPI_CA_FILE and VESTRA_WEBAPI_PINNED_KEYS, read
// and checked, and the messages that name them when a connection fails for
// what they say. Pure rules; nothing is sent or logged here. Safe from any
// thread.
#ifndef VESTRA_CATALOGUE_WEBAPIADDRESS_H_
#define VESTRA_CATALOGUE_WEBAPIADDRESS_H_

#include <cstdint>
#include <string>

namespace vestra {

inline constexpr char kWebApiUrlSetting[] = "VESTRA_WEBAPI_URL";
inline constexpr char kWebApiCaFileSetting[] = "VESTRA_WEBAPI_CA_FILE";
inline constexpr char kWebApiPinsSetting[] = "VESTRA_WEBAPI_PINNED_KEYS";
inline constexpr char kDefaultWebApiUrl[] = "http://{address}:{port}";

// How the server of an https web API is trusted. Either way TLS 1.2 at least.
struct WebApiTrust {
  // A PEM bundle of the certificates trusted instead of the system's store;
  // empty: the system's store.
  std::string caFile;
  // libcurl's form, "sha256//BASE64;sha256//BASE64": a server whose public
  // key is one of these is accepted, one whose key is none of them refused.
  // Without a CA file the pin replaces the certificate's chain and host name
  // check; with one, both must hold. Empty: no pin.
  std::string pinnedKeys;
};

// A VESTRA_WEBAPI_URL template: scheme ("http" or "https"), host (a DNS name,
// an IPv4 address, an IPv6 address in brackets, or "{address}", the login's
// address) and port (1..65535, or "{port}", the login's port; the scheme's
// own, 80 or 443, when left out). Nothing else: no user, path (but one final
// "/"), query or fragment. The scheme is read in any letter case.
class WebApiAddress {
 public:
  // The default, http://{address}:{port}.
  WebApiAddress();

  // False, with *error saying what is wrong, for a text that is not such a
  // template. White space around it is ignored; an empty text is the default.
  bool Parse(const std::string& text, std::string* error);

  bool Https() const { return m_https; }
  const char* Scheme() const { return m_https ? "https" : "http"; }
  // The template as read (without white space around it).
  const std::string& Text() const { return m_text; }

  // "scheme://host:port" for the login's address and port: the host as
  // UrlHost (AddressText.h) writes the address. Empty with *error set when
  // the template takes the login's address and it names no one host in one
  // way, or its port and it is out of range.
  std::string Origin(const std::string& loginAddress, int32_t loginPort, std::string* error) const;

  // The template with https (or http) as its scheme: the value to set when
  // the server spoke the other.
  std::string WithScheme(bool https) const;

 private:
  std::string m_text = kDefaultWebApiUrl;
  bool m_https = false;
  std::string m_host;  // empty: the login's address
  int32_t m_port = 0;  // 0: the login's port
};

// Where the web API is, as the settings say.
struct WebApiPlace {
  WebApiAddress address;
  WebApiTrust trust;
  // Not empty when a setting is unusable: the message that fails the call,
  // naming the setting and what is wrong with it. The place is then the
  // default's, never used.
  std::string error;
};

// Reads VESTRA_WEBAPI_URL, VESTRA_WEBAPI_CA_FILE (a readable file) and
// VESTRA_WEBAPI_PINNED_KEYS (one or more "sha256//" and the base64 of 32
// bytes, separated by ';', white space around each ignored). A CA file or
// pins with an http:// URL are unusable: they would protect nothing.
WebApiPlace WebApiPlaceFromEnvironment();

// Why a TLS connection failed, as libcurl tells it.
enum class TlsFault {
  kNone,
  kUntrusted,      // the certificate's chain, host name or dates were refused
  kPinMismatch,    // the server's key is none of the pins
  kNoTls,          // https to a server that did not complete a TLS handshake
  kCaFileUnusable, // the CA file could not be loaded
  kTlsOnPlainPort, // http to a port that speaks TLS
};

// The https origin ("https://host:port") that reply, a redirect, sends a
// plain http web API's lookup to: the value VESTRA_WEBAPI_URL takes. Empty
// when place is https, reply is no redirect, or its Location is no https URL
// of a host and port that a template takes.
struct LookupReply;
std::string RedirectedToHttps(const LookupReply& reply, const WebApiPlace& place);

// The message of a call failed for fault at origin: the cause (libcurl's
// detail in parentheses) and the setting to change.
std::string TlsFailureText(TlsFault fault, const std::string& detail, const std::string& origin,
                           const WebApiPlace& place);

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_WEBAPIADDRESS_H_
