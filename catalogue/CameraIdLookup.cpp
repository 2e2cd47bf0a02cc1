#include "catalogue/CameraIdLookup.h"

#include <cpprest/base_uri.h>
#include <cpprest/http_msg.h>
#include <cpprest/json.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "catalogue/Md5.h"
#include "trace/Trace.h"

namespace vestra {

const char kCameraLookupPath[] = "/webapi/service/vss/getPlatCameraResListBySysCodes";

namespace {

const char kDefaultAppKey[] = "3f9c1e7b";
const char kDefaultSecret[] = "6b0e4f2a91c87d35e2a4f07b13c96d58";
// The body goes out as the very bytes that were signed, with the charset
// stated.
const char kContentType[] = "application/json; charset=utf-8";

std::string Setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

// A plain decimal number in min..max, or fallback.
int64_t NumberSetting(const char* name, int64_t min, int64_t max, int64_t fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  int64_t number = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || number > max) return fallback;
    number = number * 10 + (*c - '0');
  }
  return number >= min && number <= max ? number : fallback;
}

std::chrono::seconds BoundSetting(const char* name, std::chrono::seconds fallback) {
  return std::chrono::seconds(NumberSetting(name, 1, fallback.count(), fallback.count()));
}

int64_t MillisecondsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

bool IsIpv4(const std::string& text) {
  const std::vector<std::string> parts = Split(text, '.');
  if (parts.size() != 4) return false;
  for (const std::string& part : parts) {
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (!IsDigit(c)) return false;
    }
    if (std::stoi(part) > 255) return false;
  }
  return true;
}

// Letters, digits, '-' and '_' in dot-separated labels of 1 to 63 characters
// that neither start nor end with '-'; a name of digits and dots only must be
// an IPv4 address.
bool IsDnsNameOrIpv4(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  bool onlyDigits = true;
  for (const std::string& label : Split(text, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!IsAlnum(c) && c != '-' && c != '_') return false;
      onlyDigits = onlyDigits && IsDigit(c);
    }
  }
  return !onlyDigits || IsIpv4(text);
}

// Counts the 16-bit groups of one side of "::"; -1 when malformed. An IPv4
// tail counts as two groups and is allowed only at the very end.
int Ipv6Groups(const std::string& side, bool mayEndInIpv4) {
  if (side.empty()) return 0;
  const std::vector<std::string> groups = Split(side, ':');
  int count = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    const std::string& group = groups[i];
    if (mayEndInIpv4 && i + 1 == groups.size() && group.find('.') != std::string::npos) {
      if (!IsIpv4(group)) return -1;
      count += 2;
      continue;
    }
    if (group.empty() || group.size() > 4) return -1;
    for (char c : group) {
      if (!IsHexDigit(c)) return -1;
    }
    ++count;
  }
  return count;
}

bool IsBracketedIpv6(const std::string& text) {
  if (text.size() < 4 || text.front() != '[' || text.back() != ']') return false;
  const std::string inner = text.substr(1, text.size() - 2);
  const size_t gap = inner.find("::");
  if (gap == std::string::npos) return Ipv6Groups(inner, true) == 8;
  if (inner.find("::", gap + 1) != std::string::npos) return false;
  const int head = Ipv6Groups(inner.substr(0, gap), false);
  const int tail = Ipv6Groups(inner.substr(gap + 2), true);
  return head >= 0 && tail >= 0 && head + tail <= 7;
}

// A reply nested deeper than the parser's limit fails the parse like any other
// malformed body (the parser reports that one by throwing).
bool ParseReply(const std::string& text, Json::Value* root) {
  try {
    return Json::Reader().parse(text, *root, true);
  } catch (const Json::Exception&) {
    return false;
  }
}

// The "cameraId" of the first entry of data.list in the body up to its first
// NUL; 0 when any step is missing
// or not of the expected kind. Json::Exception for an id that is no integer.
int CameraIdFromReply(std::string text) {
  text.resize(std::min(text.find('\0'), text.size()));
  Json::Value root;
  if (!ParseReply(text, &root) || !root.isObject()) return 0;
  const Json::Value& data = root["data"];
  if (!data.isObject()) return 0;
  const Json::Value& list = data["list"];
  if (!list.isArray() || list.empty()) return 0;
  const Json::Value& first = list[0];
  if (!first.isObject()) return 0;
  return first["cameraId"].asInt();
}

}  // namespace

WebApiCredentials WebApiCredentialsFromEnvironment() {
  return WebApiCredentials{Setting("VESTRA_WEBAPI_APPKEY", kDefaultAppKey),
                           Setting("VESTRA_WEBAPI_SECRET", kDefaultSecret)};
}

namespace {

// Where utility::string_t is UTF-16, UTF-8 is decoded and encoded again, so
// that the body carries the index code's very bytes, as where it is narrow. A
// byte that begins no well-formed UTF-8 sequence (a stray continuation byte,
// an overlong form, a surrogate's encoding, a truncated sequence, 0xF5 to
// 0xFF) becomes the unpaired low surrogate 0xDC00 + byte, which no UTF-8 text
// decodes to, and NarrowText turns such a code unit back into that byte.
// Templates, so that only the branch of the build's string type is compiled.
template <typename StringT>
StringT Widened(const std::string& text) {
  if constexpr (std::is_same_v<StringT, std::string>) {
    return text;
  } else {
    StringT wide;
    wide.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
      const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
      const unsigned char lead = byte(i);
      size_t length = 0;
      char32_t point = 0;
      unsigned char low = 0x80;  // the range of the second byte
      unsigned char high = 0xBF;
      if (lead < 0x80) {
        length = 1;
        point = lead;
      } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1F;
      } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
      } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
      }
      bool wellFormed = length > 0 && i + length <= text.size();
      for (size_t k = 1; wellFormed && k < length; ++k) {
        const unsigned char next = byte(i + k);
        wellFormed = k == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
        point = (point << 6) | (next & 0x3F);
      }
      if (!wellFormed) {
        wide.push_back(static_cast<typename StringT::value_type>(0xDC00 | lead));
        ++i;
        continue;
      }
      if (point >= 0x10000) {
        point -= 0x10000;
        wide.push_back(static_cast<typename StringT::value_type>(0xD800 | (point >> 10)));
        wide.push_back(static_cast<typename StringT::value_type>(0xDC00 | (point & 0x3FF)));
      } else {
        wide.push_back(static_cast<typename StringT::value_type>(point));
      }
      i += length;
    }
    return wide;
  }
}

// The reverse of WidenText. An unpaired surrogate that WidenText does not make
// (it never reaches here) becomes U+FFFD.
template <typename StringT>
std::string Narrowed(const StringT& text) {
  if constexpr (std::is_same_v<StringT, std::string>) {
    return text;
  } else {
    std::string narrow;
    narrow.reserve(text.size());
    const auto put = [&](char32_t byte) { narrow.push_back(static_cast<char>(byte)); };
    for (size_t i = 0; i < text.size(); ++i) {
      char32_t point = static_cast<char16_t>(text[i]);
      if (point >= 0xD800 && point <= 0xDBFF && i + 1 < text.size() &&
          static_cast<char16_t>(text[i + 1]) >= 0xDC00 && static_cast<char16_t>(text[i + 1]) <= 0xDFFF) {
        point = 0x10000 + ((point - 0xD800) << 10) + (static_cast<char16_t>(text[++i]) - 0xDC00);
      } else if (point >= 0xDC80 && point <= 0xDCFF) {
        put(point & 0xFF);
        continue;
      } else if (point >= 0xD800 && point <= 0xDFFF) {
        point = 0xFFFD;
      }
      if (point < 0x80) {
        put(point);
      } else if (point < 0x800) {
        put(0xC0 | (point >> 6));
        put(0x80 | (point & 0x3F));
      } else if (point < 0x10000) {
        put(0xE0 | (point >> 12));
        put(0x80 | ((point >> 6) & 0x3F));
        put(0x80 | (point & 0x3F));
      } else {
        put(0xF0 | (point >> 18));
        put(0x80 | ((point >> 12) & 0x3F));
        put(0x80 | ((point >> 6) & 0x3F));
        put(0x80 | (point & 0x3F));
      }
    }
    return narrow;
  }
}

}  // namespace

utility::string_t WidenText(const std::string& text) { return Widened<utility::string_t>(text); }

std::string NarrowText(const utility::string_t& text) { return Narrowed(text); }

void CheckWebApiAddress(const std::string& host, int32_t port) {
  if (!IsDnsNameOrIpv4(host) && !IsBracketedIpv6(host)) {
    throw web::uri_exception("the web API address is not a plain host name or address");
  }
  if (port < 1 || port > 65535) throw web::uri_exception("the web API port is out of range");
}

WebApiSettings WebApiSettingsFromEnvironment() {
  WebApiSettings settings;
  settings.lookupsInFlight = static_cast<size_t>(NumberSetting(
      "VESTRA_WEBAPI_LOOKUPS_IN_FLIGHT", 1, 64, static_cast<int64_t>(kLookupsInFlight)));
  HttpLimits& limits = settings.limits;
  limits.connectTimeout = BoundSetting("VESTRA_WEBAPI_CONNECT_TIMEOUT_S", limits.connectTimeout);
  limits.idleTimeout = BoundSetting("VESTRA_WEBAPI_IDLE_TIMEOUT_S", limits.idleTimeout);
  limits.exchangeTimeout = BoundSetting("VESTRA_WEBAPI_EXCHANGE_TIMEOUT_S", limits.exchangeTimeout);
  return settings;
}

WebApiClient::WebApiClient(const WebApiSettings& settings, uint32_t traceObject)
    : m_lookupsInFlight(settings.lookupsInFlight),
      m_traceObject(traceObject),
      m_exchanges(kContentType, settings.limits, settings.lookupsInFlight) {}

void WebApiClient::StartLookup(uint64_t ticket, const std::string& host, int32_t port,
                               const std::string& indexCode) {
  const int64_t now = MillisecondsSinceEpoch();
  CheckWebApiAddress(host, port);
  const WebApiCredentials credentials = WebApiCredentialsFromEnvironment();

  web::json::value body;
  body[_XPLATSTR("pageNo")] = web::json::value::number(1);
  body[_XPLATSTR("pageSize")] = web::json::value::number(100);
  body[_XPLATSTR("appkey")] = web::json::value::string(WidenText(credentials.appKey));
  body[_XPLATSTR("time")] = web::json::value::number(now);
  body[_XPLATSTR("sysCodes")] = web::json::value::string(WidenText(indexCode));
  std::string bodyText = NarrowText(body.serialize());

  CMd5 md5;
  md5.Update(kCameraLookupPath + bodyText + credentials.secret);
  const std::string url = "http://" + host + ":" + std::to_string(port) + kCameraLookupPath +
                          "?token=" + md5.HexDigest();
  if (trace::On()) TraceStart(ticket, indexCode);
  // The body goes out as the very bytes that were signed.
  m_exchanges.Start(ticket, url, std::move(bodyText));
}

void WebApiClient::AwaitSettled(std::vector<SettledLookup>* settled) {
  std::vector<HttpOutcome> outcomes;
  m_exchanges.Await(&outcomes);
  for (HttpOutcome& outcome : outcomes) {
    SettledLookup lookup{outcome.ticket, 0, nullptr};
    if (outcome.transportFailed) {
      lookup.failure = std::make_exception_ptr(web::http::http_exception(outcome.error));
    } else if (outcome.status == 200) {
      try {
        lookup.id = CameraIdFromReply(std::move(outcome.body));
      } catch (...) {
        lookup.failure = std::current_exception();
      }
    }
    if (!m_traced.empty()) TraceSettled(outcome, lookup);
    settled->push_back(std::move(lookup));
  }
}

void WebApiClient::AbandonAll() noexcept {
  m_exchanges.AbandonAll();
  m_traced.clear();
}

// Without memory for the record the lookup goes untraced.
void WebApiClient::TraceStart(uint64_t ticket, const std::string& indexCode) noexcept {
  try {
    m_traced[ticket] = TracedLookup{indexCode, std::chrono::steady_clock::now()};
  } catch (const std::bad_alloc&) {
  }
}

void WebApiClient::TraceSettled(const HttpOutcome& outcome, const SettledLookup& lookup) noexcept {
  const auto traced = m_traced.find(outcome.ticket);
  if (traced == m_traced.end()) return;
  if (trace::On()) {
    trace::Line line(m_traceObject, "lookup");
    line.Text("camera", traced->second.indexCode);
    if (!outcome.transportFailed) line.Int("status", outcome.status);
    if (lookup.failure == nullptr) {
      line.Int("id", lookup.id);
    } else {
      try {
        std::rethrow_exception(lookup.failure);
      } catch (const std::exception& failure) {
        line.Text("error", failure.what());
      } catch (...) {
        line.Text("error", "(not a std::exception)");
      }
    }
    line.Bool("reused", outcome.connectionReused)
        .Milliseconds("ms", trace::MillisecondsSince(traced->second.started))
        .Write();
  }
  m_traced.erase(traced);
}

int LookUpCameraId(WebApiClient& client, const std::string& host, int32_t port,
                   const std::string& indexCode) {
  client.StartLookup(0, host, port, indexCode);
  std::vector<SettledLookup> settled;
  while (settled.empty()) client.AwaitSettled(&settled);
  if (settled.front().failure != nullptr) std::rethrow_exception(settled.front().failure);
  return settled.front().id;
}

}  // namespace vestra
