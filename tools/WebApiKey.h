// vestra-host webapi-key HOST:PORT: the certificate an HTTPS web API shows,
// its key's pin in the form VESTRA_WEBAPI_PINNED_KEYS takes, and whether the
// CA file (VESTRA_WEBAPI_CA_FILE) or the system's store trusts it. Sends no
// request, no key and no token: TLS handshakes only.
#ifndef VESTRA_TOOLS_WEBAPIKEY_H_
#define VESTRA_TOOLS_WEBAPIKEY_H_

#include <string>

namespace vestra_host {

// "sha256//" and the base64 of the SHA-256 of the DER SubjectPublicKeyInfo
// of certificate (one PEM certificate); empty when it is not one.
std::string PinOf(const std::string& pemCertificate);

// Whether text is HOST:PORT as webapi-key takes it: a host (an IPv6 address
// in brackets), a colon and a port, nothing else.
bool IsHostAndPort(const std::string& text);

// Connects to hostAndPort (HOST:PORT, an IPv6 address in brackets) twice:
// once to read the certificate whatever it is, once to check it as the
// plug-in would (CA file, else the system's store). Writes the report to
// *report. Returns false, with the cause in *report, when no TLS handshake
// could be made.
bool WebApiKeyReport(const std::string& hostAndPort, std::string* report);

}  // namespace vestra_host

#endif  // VESTRA_TOOLS_WEBAPIKEY_H_
