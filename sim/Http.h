// The small HTTP/1.1 subset spoken between the simulated VMS and its clients:
// requests with a Content-Length body (no chunked transfer), responses with a
// Content-Length body. Used by the server, the simulated SDK and the tests.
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

struct HttpResponse {
  int status = 0;
  std::string body;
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

// Sends one POST to host:port and reads the whole response, on a connection of
// its own that is closed before returning. headers are extra "Name: value"
// lines, each ending in "\r\n". False, with *error set, when the server cannot
// be reached, the exchange breaks, takes longer than timeoutMs, or the response
// is malformed. Blocking; safe to call from any thread.
bool Post(const std::string& host, int port, const std::string& target, const std::string& body,
          const std::string& headers, int timeoutMs, HttpResponse* response, std::string* error);

}  // namespace vestra_sim

#endif  // VESTRA_SIM_HTTP_H_
