#include "catalogue/CameraIdLookup.h"

#include <cpprest/http_client.h>
#include <cpprest/json.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <type_traits>
#include <vector>

#include "catalogue/InPlaceTasks.h"
#include "catalogue/Md5.h"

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

// The body of a response whose content has all arrived, up to its first NUL.
std::string ReplyText(const web::http::http_response& response) {
  auto body = response.body().streambuf();
  std::string text(body.in_avail(), '\0');
  text.resize(body.scopy(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  text.resize(std::min(text.find('\0'), text.size()));
  return text;
}

// The "cameraId" of the first entry of data.list; 0 when any step is missing
// or not of the expected kind. Json::Exception for an id that is no integer.
int CameraIdFromReply(const std::string& text) {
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

utility::string_t WidenText(const std::string& text) {
  if constexpr (std::is_same_v<utility::string_t, std::string>) {
    return text;
  } else {
    utility::string_t wide;
    wide.reserve(text.size());
    for (char c : text) wide.push_back(static_cast<utility::char_t>(static_cast<unsigned char>(c)));
    return wide;
  }
}

std::string NarrowText(const utility::string_t& text) {
  if constexpr (std::is_same_v<utility::string_t, std::string>) {
    return text;
  } else {
    std::string narrow;
    narrow.reserve(text.size());
    for (utility::char_t c : text) narrow.push_back(static_cast<char>(c & 0xff));
    return narrow;
  }
}

void CheckWebApiAddress(const std::string& host, int32_t port) {
  if (!IsDnsNameOrIpv4(host) && !IsBracketedIpv6(host)) {
    throw web::uri_exception("the web API address is not a plain host name or address");
  }
  if (port < 1 || port > 65535) throw web::uri_exception("the web API port is out of range");
}

WebApiClient::WebApiClient() : m_port(-1) {}

WebApiClient::~WebApiClient() = default;

web::http::client::http_client& WebApiClient::For(const std::string& host, int32_t port) {
  if (m_client == nullptr || host != m_host || port != m_port) {
    CheckWebApiAddress(host, port);
    const std::string base = "http://" + host + ":" + std::to_string(port);
    m_client.reset();
    m_client = std::make_unique<web::http::client::http_client>(web::uri(WidenText(base)));
    m_host = host;
    m_port = port;
  }
  return *m_client;
}

pplx::task<int> StartCameraIdLookup(WebApiClient& client, const std::string& host, int32_t port,
                                    const std::string& indexCode) {
  const int64_t now = MillisecondsSinceEpoch();
  web::http::client::http_client& http = client.For(host, port);
  const WebApiCredentials credentials = WebApiCredentialsFromEnvironment();

  web::json::value body;
  body[_XPLATSTR("pageNo")] = web::json::value::number(1);
  body[_XPLATSTR("pageSize")] = web::json::value::number(100);
  body[_XPLATSTR("appkey")] = web::json::value::string(WidenText(credentials.appKey));
  body[_XPLATSTR("time")] = web::json::value::number(now);
  body[_XPLATSTR("sysCodes")] = web::json::value::string(WidenText(indexCode));
  const std::string bodyText = NarrowText(body.serialize());

  CMd5 md5;
  md5.Update(kCameraLookupPath + bodyText + credentials.secret);
  const std::string token = md5.HexDigest();

  web::http::http_request request(web::http::methods::POST);
  request.set_request_uri(WidenText(std::string(kCameraLookupPath) + "?token=" + token));
  // Bytes rather than text: the library's text overloads view a char buffer
  // through a byte-buffer type, which the undefined-behaviour sanitizer rejects.
  request.headers().set_content_type(WidenText(kContentType));
  request.set_body(std::vector<unsigned char>(bodyText.begin(), bodyText.end()));

  // Value-based continuations: a failure of the exchange skips the rest and
  // reaches whoever waits on the task. Both are short and run in place.
  const pplx::task_options onCompletingThread = OnCompletingThread();
  return http.request(request).then(
      [onCompletingThread](web::http::http_response response) {
        if (response.status_code() != web::http::status_codes::OK) {
          return pplx::task_from_result(0);
        }
        return response.content_ready().then(
            [](web::http::http_response complete) { return CameraIdFromReply(ReplyText(complete)); },
            onCompletingThread);
      },
      onCompletingThread);
}

int LookUpCameraId(WebApiClient& client, const std::string& host, int32_t port,
                   const std::string& indexCode) {
  return StartCameraIdLookup(client, host, port, indexCode).get();
}

}  // namespace vestra
