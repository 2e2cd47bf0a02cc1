// The simulated SDK's HTTP client: one POST with a JSON body per call, on
// libcurl, on a connection of its own.
#ifndef VESTRA_SIM_HTTPCLIENT_H_
#define VESTRA_SIM_HTTPCLIENT_H_

#include <cstddef>
#include <string>
#include <vector>

namespace vestra_sim {

struct HttpResponse {
  int status = 0;
  std::string body;
};

// A response body above this is refused: the server is ours, but a call's
// memory stays bounded whatever it sends.
constexpr size_t kMaxResponseBodyBytes = 16 * 1024 * 1024;

// Sends body (Content-Type: application/json) in a POST to target (path and
// optional query, starting with '/') at host:port and reads the whole response
// into *response. host is a DNS name or an IPv4 or IPv6 address, the latter
// without brackets. headers are extra "Name: value" lines without line ends.
// No proxy is used, whatever the environment names, and no redirect followed.
//
// True once a complete response has arrived, whatever its status. False, with
// *error set and *response unspecified, when host is not a host name or
// address, a header holds a line break, the server cannot be reached, the
// exchange breaks or takes longer than timeoutMs in all, the response is not
// HTTP or its body is above kMaxResponseBodyBytes.
//
// Blocking; safe to call from several threads at once; raises no signal. The
// connection and libcurl's global state taken for the call are released
// before it returns, so nothing of the call outlives it.
bool Post(const std::string& host, int port, const std::string& target, const std::string& body,
          const std::vector<std::string>& headers, int timeoutMs, HttpResponse* response,
          std::string* error);

}  // namespace vestra_sim

#endif  // VESTRA_SIM_HTTPCLIENT_H_
