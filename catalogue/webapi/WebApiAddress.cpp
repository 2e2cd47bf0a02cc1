/*
 * Reads and checks where the web API is and how its server is trusted, and builds the messages
 * that name those settings when a lookup fails. Parse splits a template into scheme, host and
 * port. It stores an empty host or a zero port where the template takes the login's, and Origin
 * later fills those from a login. WebApiPlaceFromEnvironment parses the URL setting and then
 * checks the CA file and pins; any failure returns the default address with an error.
 * RedirectedToHttps and TlsFailureText turn a redirect or a TLS fault into an origin or a message.
 */
#include "catalogue/webapi/WebApiAddress.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "catalogue/webapi/AddressText.h"
#include "catalogue/webapi/LookupReply.h"

namespace vestra {

namespace {

const char kAddressField[] = "{address}";
const char kPortField[] = "{port}";

// The same six characters that std::isspace accepts in the C locale, without depending on the
// current locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string Trimmed(const std::string& text) {
  size_t start = 0, end = text.size();
  while (start < end && IsSpace(text[start])) ++start;
  while (end > start && IsSpace(text[end - 1])) --end;
  return text.substr(start, end - start);
}

// Only ASCII letters change, so bytes of multi-byte UTF-8 pass through unchanged.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one holding only white space both give an empty string, which callers
  // treat as not set.
  return value == nullptr ? std::string() : Trimmed(value);
}

// A setting's value as messages show it: printable, quoted.
std::string Shown(const std::string& value) { return Quoted(PrintableText(value, 200)); }

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// "sha256//" and the base64 of 32 bytes: 43 characters and one '='.
bool IsPin(const std::string& pin) {
  static const std::string kPrefix = "sha256//";
  // The pin must be exactly 8 + 44 = 52 characters, so a 43-character body without the '=' fails
  // here.
  if (pin.size() != kPrefix.size() + 44 || pin.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  // Only the last character may be '=', and the 43 before it must all be base64 characters, so
  // "==" padding or an inner '=' is refused.
  return pin.back() == '=' && std::all_of(pin.begin() + static_cast<std::ptrdiff_t>(kPrefix.size()), pin.end() - 1,
                                          IsBase64Char);
}

// "host:port" of "scheme://host:port".
std::string Authority(const std::string& origin) {
  const size_t start = origin.find("://");
  return start == std::string::npos ? origin : origin.substr(start + 3);
}

}  // namespace

WebApiAddress::WebApiAddress() = default;

// The checks run in order: scheme, user, path, query or fragment, host and port split, host form,
// port range. Members are assigned only at the end, so a failure leaves *this as it was.
bool WebApiAddress::Parse(const std::string& text, std::string* error) {
  const std::string value = Trimmed(text);
  if (value.empty()) {
    *this = WebApiAddress();
    return true;
  }
  const size_t schemeEnd = value.find("://");
  if (schemeEnd == std::string::npos) {
    *error = "it has no scheme (http:// or https://)";
    return false;
  }
  const std::string scheme = Lower(value.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") {
    *error = "its scheme is neither http nor https";
    return false;
  }
  std::string rest = value.substr(schemeEnd + 3);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  // Any '@' after the scheme is refused, even one standing in the port.
  if (rest.find('@') != std::string::npos) {
    *error = "it names a user; the web API's address takes none";
    return false;
  }
  for (const auto& [c, what] : {std::pair<char, const char*>{'/', "a path"}, {'?', "a query"}, {'#', "a fragment"}}) {
    if (rest.find(c) != std::string::npos) {
      *error = std::string("it has ") + what + "; the web API's address is a scheme, a host and a port only";
      return false;
    }
  }
  std::string host, port;
  // A bracketed host keeps its brackets, and what follows ']' must be ':' and a non-empty port.
  // "[::1]:8080" gives "[::1]" and "8080", while "[::1]x" is refused.
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) {
      *error = "its IPv6 address has no closing bracket";
      return false;
    }
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') {
        *error = "its host is followed by something other than a port";
        return false;
      }
      port = rest.substr(close + 2);
      if (port.empty()) {
        *error = "its port is empty";
        return false;
      }
    }
  } else {
    // The first colon splits host from port, and a second colon marks an unbracketed IPv6 address.
    // "h:80" gives "h" and "80"; "::1" gives port ":1" and is refused.
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      port = rest.substr(colon + 1);
      if (port.empty() || port.find(':') != std::string::npos) {
        *error = port.empty() ? "its port is empty" : "its host holds a colon (an IPv6 address goes in brackets)";
        return false;
      }
    }
  }
  std::string fixedHost;
  // "{address}" leaves fixedHost empty, which Origin reads as the login's address. Any other host
  // must come back from UrlHost unchanged, so a host it would rewrite is refused, not altered.
  if (host != kAddressField) {
    fixedHost = UrlHost(host);
    // Bracketed as written: an IPv6 address outside brackets was refused above.
    if (host.empty() || fixedHost != host) {
      *error = host.empty() ? "it has no host"
                            : "its host is not a DNS name, an IPv4 address in dotted decimal, an IPv6 address in "
                              "brackets or {address}";
      return false;
    }
  }
  // 0 stands for "{port}", and Origin then takes the login's port.
  int32_t fixedPort = 0;
  if (port.empty()) {
    fixedPort = scheme == "https" ? 443 : 80;
  } else if (port != kPortField) {
    // Allowing at most five digits keeps atoi within int range. "080" is read as 80, "0" and
    // "65536" are refused, and "+80" fails the digit test.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::atoi(port.c_str()) < 1 || std::atoi(port.c_str()) > 65535) {
      *error = "its port is neither a number in 1..65535 nor {port}";
      return false;
    }
    fixedPort = std::atoi(port.c_str());
  }
  // m_text keeps the trimmed text as written, with its scheme's letter case and any trailing '/',
  // for messages and WithScheme.
  m_text = value;
  m_https = scheme == "https";
  m_host = fixedHost;
  m_port = fixedPort;
  return true;
}

std::string WebApiAddress::Origin(const std::string& loginAddress, int32_t loginPort, std::string* error) const {
  std::string host = m_host;
  if (host.empty()) {
    host = UrlHost(loginAddress);
    if (host.empty()) {
      *error = "the web API address is not a plain host name or address";
      return std::string();
    }
  }
  // A port from the template always lies in 1..65535, so only a login port such as 0 or 70000
  // fails here.
  const int32_t port = m_port != 0 ? m_port : loginPort;
  if (port < 1 || port > 65535) {
    *error = "the web API port is out of range";
    return std::string();
  }
  return std::string(Scheme()) + "://" + host + ":" + std::to_string(port);
}

std::string WebApiAddress::WithScheme(bool https) const {
  // m_text always holds "://", because Parse stores only texts with a scheme and the default has
  // one.
  const size_t schemeEnd = m_text.find("://");
  return std::string(https ? "https" : "http") + m_text.substr(schemeEnd);
}

// The first failing check resets the address to the default and returns with trust left empty.
WebApiPlace WebApiPlaceFromEnvironment() {
  WebApiPlace place;
  std::string error;
  const std::string url = Setting(kWebApiUrlSetting);
  if (!place.address.Parse(url, &error)) {
    place.address = WebApiAddress();
    place.error = std::string(kWebApiUrlSetting) + " " + Shown(url) + " is not usable: " + error +
                  "; it takes a scheme, a host and a port, as " + kDefaultWebApiUrl + " (the default) or " +
                  "https://{address}:443";
    return place;
  }
  const std::string caFile = Setting(kWebApiCaFileSetting);
  const std::string pins = Setting(kWebApiPinsSetting);
  // The message names the CA file when it is set, and otherwise the pins.
  if (!place.address.Https() && (!caFile.empty() || !pins.empty())) {
    place.error = std::string(caFile.empty() ? kWebApiPinsSetting : kWebApiCaFileSetting) +
                  " is set, but " + kWebApiUrlSetting + " " + Shown(place.address.Text()) +
                  " is plain http, which nothing protects; set " + kWebApiUrlSetting + " to " +
                  Shown(place.address.WithScheme(true)) + " (with the port that serves HTTPS)";
    place.address = WebApiAddress();
    return place;
  }
  // Only opening the file is tested here; a file that is not usable PEM shows later as
  // kCaFileUnusable.
  if (!caFile.empty() && !std::ifstream(caFile, std::ios::binary).good()) {
    place.error = std::string(kWebApiCaFileSetting) + " " + Shown(caFile) +
                  " cannot be read; set it to a PEM file of the certificates to trust";
    place.address = WebApiAddress();
    return place;
  }
  std::string normalised;
  size_t start = 0;
  // The pins are split on ';' and each is trimmed, so " sha256//A…= ; sha256//B…=" becomes
  // "sha256//A…=;sha256//B…=". An empty piece, such as one after a trailing ';', fails IsPin and
  // the whole setting is refused.
  while (!pins.empty()) {
    const size_t end = pins.find(';', start);
    const std::string pin = Trimmed(pins.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (!IsPin(pin)) {
      place.error = std::string(kWebApiPinsSetting) + " holds " + Shown(pin) +
                    ", which is not a pin; it takes one or more sha256//BASE64 (the base64 of 32 bytes, as "
                    "vestra-host webapi-key HOST:PORT prints it) separated by ';'";
      place.address = WebApiAddress();
      return place;
    }
    normalised += (normalised.empty() ? "" : ";") + pin;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  place.trust.caFile = caFile;
  place.trust.pinnedKeys = normalised;
  return place;
}

std::string RedirectedToHttps(const LookupReply& reply, const WebApiPlace& place) {
  // Only a 3xx reply to a plain http place can yield an origin.
  if (place.address.Https() || reply.status < 300 || reply.status >= 400) return std::string();
  const std::string& location = reply.location;
  if (Lower(location.substr(0, 8)) != "https://") return std::string();
  const size_t end = location.find_first_of("/?#", 8);
  WebApiAddress https;
  std::string error;
  const std::string origin = "https://" + location.substr(8, end == std::string::npos ? std::string::npos : end - 8);
  // Reusing Parse refuses a Location with a user or a host UrlHost would rewrite, and fills in 443
  // when no port is given.
  if (!https.Parse(origin, &error)) return std::string();
  return https.Origin(std::string(), 0, &error);
}

std::string TlsFailureText(TlsFault fault, const std::string& detail, const std::string& origin,
                           const WebApiPlace& place) {
  const std::string shownDetail = detail.empty() ? "" : " (" + PrintableText(detail, 300) + ")";
  // Authority strips the scheme, because the tool takes "host:port".
  const std::string keyTool = "vestra-host webapi-key " + Authority(origin) + " prints it";
  const std::string urlNow = std::string(kWebApiUrlSetting) + " is " + Shown(place.address.Text());
  switch (fault) {
    case TlsFault::kNone:
      break;
    case TlsFault::kUntrusted: {
      // The case is chosen by substrings of libcurl's text, checking the host name before expiry
      // and expiry before the trust store. A detail naming both "host name" and "expired" is
      // reported as a host-name fault.
      const bool hostName = detail.find("host name") != std::string::npos ||
                            detail.find("subject name") != std::string::npos ||
                            detail.find("principal name") != std::string::npos;
      const bool expired = detail.find("expired") != std::string::npos;
      const std::string what = hostName ? "does not name the host the URL names"
                               : expired ? "has expired or is not yet valid"
                               : place.trust.caFile.empty()
                                   ? "is not trusted by the system's store"
                                   : std::string("is not trusted by ") + kWebApiCaFileSetting + " " +
                                         Shown(place.trust.caFile);
      std::string change = hostName ? "set " + std::string(kWebApiUrlSetting) +
                                          " to a host name the certificate names (" + urlNow + "), or pin"
                                    : expired ? "renew it on the server, or pin"
                                              : "set " + std::string(kWebApiCaFileSetting) +
                                                    " to a PEM file holding the CA that issued it, or pin";
      return "the web API's certificate at " + origin + " " + what + shownDetail + ": " + change +
             " the server's key in " + kWebApiPinsSetting + " (" + keyTool + ")";
    }
    case TlsFault::kPinMismatch:
      return "the web API's key at " + origin + " is none of " + kWebApiPinsSetting + shownDetail +
             ": something other than the server pinned answers there, or its key has changed; if it changed "
             "on purpose, set " + kWebApiPinsSetting + " to its new pin (" + keyTool + ")";
    case TlsFault::kNoTls:
      return "no TLS handshake with " + origin + shownDetail + ": the port may serve plain HTTP; " + urlNow +
             ": set it to the port that serves HTTPS, or to " + Shown(place.address.WithScheme(false)) +
             " where the site serves its web API without TLS";
    case TlsFault::kCaFileUnusable:
      return std::string(kWebApiCaFileSetting) + " " + Shown(place.trust.caFile) + " could not be loaded" +
             shownDetail + "; set it to a PEM file of the certificates to trust";
    case TlsFault::kTlsOnPlainPort:
      return "the web API at " + origin + " speaks TLS: plain HTTP was sent to an HTTPS port; set " +
             kWebApiUrlSetting + " to " + Shown(place.address.WithScheme(true));
  }
  // kNone, and any value outside the enum, returns libcurl's detail unchanged.
  return detail;
}

}  // namespace vestra
