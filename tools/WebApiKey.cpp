/*
 * Prints what a TLS server shows of itself and the pin the plug-in can be given for it.
 * WebApiKeyReport checks HOST:PORT, then has Connect make two handshakes with no request: the
 * first reads the certificate without checking it, and the second checks it with the system's
 * store or VESTRA_WEBAPI_CA_FILE. PinOf takes the certificate's PEM from the first handshake,
 * decodes its base64, walks the DER with ReadElement down to the SubjectPublicKeyInfo, and hashes
 * that. The result is written in libcurl's "sha256//" form. curl_global_init and
 * curl_global_cleanup bracket both handshakes.
 */
#include "tools/WebApiKey.h"

#include <curl/curl.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/Digest.h"

namespace vestra_host {

namespace {

// The base64 alphabet, read both ways: an index gives a character in Base64, and FromBase64 turns
// a character back into its position.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Encodes three bytes at a time into four characters, then pads the tail. A 4-byte input leaves
// one byte after the loop, which becomes two characters and "==".
std::string Base64(const std::string& bytes) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64[(n >> shift) & 63];
  }
  // One leftover byte fills only 8 bits of 24, so it takes two characters and two pads.
  if (i + 1 == bytes.size()) {
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    out += std::string{kBase64[n >> 18], kBase64[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += std::string{kBase64[n >> 18], kBase64[(n >> 12) & 63], kBase64[(n >> 6) & 63], '='};
  }
  return out;
}

// The base64 between a PEM certificate's armour lines; empty when malformed.
std::string FromBase64(const std::string& text) {
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    // Padding ends the data, and anything after it is ignored.
    if (c == '=') break;
    if (c == '\r' || c == '\n' || c == ' ') continue;
    // Any character outside the alphabet, other than line breaks and spaces, makes the whole
    // decode fail with an empty result.
    const char* at = std::char_traits<char>::find(kBase64, 64, c);
    if (at == nullptr) return std::string();
    bits = (bits << 6) | static_cast<uint32_t>(at - kBase64);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 255);
      out += static_cast<char>((bits >> 8) & 255);
      out += static_cast<char>(bits & 255);
      bits = 0;
      count = 0;
    }
  }
  // Two characters leave 12 bits, of which the top 8 are a byte. Three characters leave 18 bits,
  // which give two bytes, taken at shifts 10 and 2.
  if (count == 2) out += static_cast<char>((bits >> 4) & 255);
  if (count == 3) {
    out += static_cast<char>((bits >> 10) & 255);
    out += static_cast<char>((bits >> 2) & 255);
  }
  return out;
}

// One DER element at der[*at]: its tag, and where its contents start and end.
struct Element {
  uint8_t tag = 0;
  size_t start = 0;
  size_t end = 0;
};

// Reads tag and length without going past limit. A length byte below 0x80 is the length itself.
// 0x82 followed by 0x01 0x00 means 256 content bytes starting at at + 4. Long forms of more than 4
// length bytes, or with a count of 0, are refused.
bool ReadElement(const std::string& der, size_t at, size_t limit, Element* element) {
  if (at + 2 > limit) return false;
  element->tag = static_cast<uint8_t>(der[at]);
  size_t length = static_cast<uint8_t>(der[at + 1]);
  size_t start = at + 2;
  if (length & 0x80) {
    const size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4 || start + bytes > limit) return false;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = (length << 8) | static_cast<uint8_t>(der[start + i]);
    start += bytes;
  }
  // Compares against limit - start rather than start + length, so a huge length cannot wrap
  // around. start never exceeds limit here.
  if (length > limit - start) return false;
  element->start = start;
  element->end = start + length;
  return true;
}

// The whole DER SubjectPublicKeyInfo of a certificate; empty when it cannot
// be found.
std::string SubjectPublicKeyInfo(const std::string& der) {
  // The certificate and its tbs part must both be SEQUENCEs (0x30). The fields are then read one
  // after another inside tbs.
  Element certificate, tbs, field;
  if (!ReadElement(der, 0, der.size(), &certificate) || certificate.tag != 0x30) return std::string();
  if (!ReadElement(der, certificate.start, certificate.end, &tbs) || tbs.tag != 0x30) return std::string();
  size_t at = tbs.start;
  // [0] version (when present), serial number, signature, issuer, validity,
  // subject, then the key.
  for (int index = 0; at < tbs.end; ++index) {
    if (!ReadElement(der, at, tbs.end, &field)) return std::string();
    // A first field that is not the [0] version tag means the version is absent, so the index is
    // moved up by one to keep the key at index 6.
    if (index == 0 && field.tag != 0xA0) ++index;
    // Returns the key's whole element, tag and length included, since the pin hashes all of it.
    if (index == 6) return field.tag == 0x30 ? der.substr(at, field.end - at) : std::string();
    at = field.end;
  }
  return std::string();
}

// Reads two hex digits per byte. An odd trailing digit is dropped.
std::string BytesOfHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  }
  return bytes;
}

// A field of the server's certificate as libcurl reports it ("Subject",
// "Issuer", "Start date", ...); empty when absent.
std::string Field(const curl_slist* fields, const std::string& name) {
  // Matches "name:" at the start of each line, so "Subject:CN=a" gives "CN=a".
  for (; fields != nullptr; fields = fields->next) {
    const std::string line = fields->data;
    if (line.compare(0, name.size() + 1, name + ":") == 0) return line.substr(name.size() + 1);
  }
  return std::string();
}

struct Handshake {
  CURLcode result = CURLE_OK;
  std::string error;
  std::string subject, issuer, names, from, until, pem;
};

// One TLS handshake with url, and no request: read (the certificate, checked
// or not) or check (as the plug-in checks it, with caFile when not empty).
Handshake Connect(const std::string& url, bool check, const std::string& caFile) {
  Handshake made;
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    made.result = CURLE_OUT_OF_MEMORY;
    made.error = "libcurl could not start";
    return made;
  }
  // libcurl writes its detailed message here. Connect prefers it to the generic text for the
  // result code.
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  // Stops after the TLS handshake, so no HTTP request goes out.
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy setting makes libcurl ignore proxy variables and connect straight to the
  // server.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (check) {
    if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  } else {
    // Reading what the server shows, to print it: nothing is sent over this
    // connection, nothing trusted.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    // Certificate details are asked for only on the reading handshake, the one that fills subject,
    // names and PEM.
    curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L);
  }
  made.result = curl_easy_perform(easy);
  // Set even on success, where the buffer is empty and the text is libcurl's text for CURLE_OK.
  made.error = error[0] != '\0' ? error : curl_easy_strerror(made.result);
  curl_certinfo* info = nullptr;
  if (!check && made.result == CURLE_OK && curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) == CURLE_OK &&
      info != nullptr && info->num_of_certs > 0) {
    // certinfo[0] is the first certificate of the chain, the one the server presents as its own.
    const curl_slist* fields = info->certinfo[0];
    made.subject = Field(fields, "Subject");
    made.issuer = Field(fields, "Issuer");
    made.names = Field(fields, "X509v3 Subject Alternative Name");
    made.from = Field(fields, "Start date");
    made.until = Field(fields, "Expire date");
    made.pem = Field(fields, "Cert");
  }
  curl_easy_cleanup(easy);
  return made;
}

// An unset variable and an empty one both come back empty, and callers treat both as not
// configured.
std::string Setting(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

// Pins the certificate in the PEM text between the first BEGIN and END armour lines. An input that
// lacks them, holds them in the wrong order or holds no readable key yields empty.
std::string PinOf(const std::string& pemCertificate) {
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const size_t start = pemCertificate.find(begin);
  const size_t end = pemCertificate.find("-----END CERTIFICATE-----");
  if (start == std::string::npos || end == std::string::npos || end < start) return std::string();
  const std::string key =
      SubjectPublicKeyInfo(FromBase64(pemCertificate.substr(start + begin.size(), end - start - begin.size())));
  if (key.empty()) return std::string();
  // Hashes the key's DER with SHA-256, turns Sha256Hex's hex text back into bytes, and writes
  // those bytes as base64 after libcurl's "sha256//" prefix.
  return "sha256//" + Base64(BytesOfHex(vestra_sim::Sha256Hex(key)));
}

bool IsHostAndPort(const std::string& text) {
  // The last colon splits off the port, so "[::1]:443" gives host "[::1]".
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || text.find_first_of("/?#@ \t\r\n") != std::string::npos) {
    return false;
  }
  const std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  // colon > 0 here, so host is never empty and front() is defined.
  const bool bracketed = host.front() == '[' && host.back() == ']';
  if (!bracketed && host.find_first_of("[]:") != std::string::npos) return false;
  // At most 5 digits keeps strtol in range. "00080" passes as port 80, and "0" or "70000" fails
  // the range check.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const long number = std::strtol(port.c_str(), nullptr, 10);
  return number >= 1 && number <= 65535;
}

// Returns false only for malformed input or a failed reading handshake. A certificate that is not
// trusted still yields true, with a report that says so.
bool WebApiKeyReport(const std::string& hostAndPort, std::string* report) {
  if (!IsHostAndPort(hostAndPort)) {
    *report = "webapi-key takes HOST:PORT (an IPv6 address in brackets)\n";
    return false;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = "https://" + hostAndPort + "/";
  const Handshake read = Connect(url, false, std::string());
  if (read.result != CURLE_OK) {
    *report = "no TLS handshake with " + hostAndPort + ": " + read.error + "\n";
    curl_global_cleanup();
    return false;
  }
  // Reads the pin from the unchecked handshake, so the key is shown even when the server's
  // certificate is not trusted.
  const std::string pin = PinOf(read.pem);
  const std::string caFile = Setting("VESTRA_WEBAPI_CA_FILE");
  // The second handshake checks as the plug-in does. Only its result and error are used.
  const Handshake checked = Connect(url, true, caFile);
  curl_global_cleanup();
  const std::string store = caFile.empty() ? "the system's store" : "VESTRA_WEBAPI_CA_FILE \"" + caFile + "\"";
  std::string& out = *report;
  out = "server:   " + hostAndPort + "\n";
  out += "subject:  " + read.subject + "\n";
  out += "issuer:   " + read.issuer + "\n";
  out += "names:    " + (read.names.empty() ? std::string("(none)") : read.names) + "\n";
  out += "valid:    from " + read.from + " until " + read.until + "\n";
  out += "pin:      " + (pin.empty() ? std::string("(the certificate's key could not be read)") : pin) + "\n";
  out += checked.result == CURLE_OK ? "trusted:  yes, by " + store + ", for the host " +
                                          hostAndPort.substr(0, hostAndPort.rfind(':')) + "\n"
                                    : "trusted:  no, not by " + store + ": " + checked.error + "\n";
  const std::string pins = Setting("VESTRA_WEBAPI_PINNED_KEYS");
  // The pin is looked for as a substring of the whole variable, so a list of several pins matches
  // when any one of them is this pin.
  if (!pins.empty() && !pin.empty()) {
    out += std::string("pinned:   ") +
           (pins.find(pin) != std::string::npos ? "yes, among" : "no, not among") + " VESTRA_WEBAPI_PINNED_KEYS\n";
  }
  if (!pin.empty()) out += "to pin:   VESTRA_WEBAPI_PINNED_KEYS='" + pin + "'\n";
  return true;
}

}  // namespace vestra_host
