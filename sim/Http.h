// The small HTTP/1.1 subset the simulated VMS serves: requests with a
// Content-Length body (no chunked transfer), responses with a Content-Length
// body. Its clients use sim/HttpClient.h.
#ifndef VESTRA_SIM_HTTP_H_
#define VESTRA_SIM_HTTP_H_

#include <cstddef>
#include <map>
#include <string>

namespace vestra_sim {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target up to '?'
  std::string query;   // target after '?', empty when none
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // Value of a header (name in lower case), or "" when absent.
  std::string Header(const std::string& name) const;
  // Value of a query parameter, or "" when absent. Values are not decoded.
  std::string QueryParam(const std::string& name) const;
};

enum class ParseStatus { kIncomplete, kComplete, kBad, kTooLarge };

// Parses one request from the front of buffer. On kComplete, *request holds it
// and *consumed the number of bytes it took; the caller drops those bytes.
// kIncomplete: more bytes are needed. kBad: not a request this subset accepts.
// kTooLarge: head or body above the limits below.
ParseStatus ParseRequest(const std::string& buffer, HttpRequest* request, size_t* consumed);

constexpr size_t kMaxHeadBytes = 16 * 1024;
constexpr size_t kMaxBodyBytes = 1024 * 1024;

// host:port as a URL and the Host header write it: an IPv6 address (any host
// with a colon) in brackets.
std::string HostAndPort(const std::string& host, int port);

// The wire form of a response with a JSON body.
std::string FormatResponse(int status, const std::string& body, bool close);

}  // namespace vestra_sim

#endif  // VESTRA_SIM_HTTP_H_
