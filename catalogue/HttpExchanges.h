// HTTP/1.1 POST exchanges carried by libcurl's multi interface on the calling
// thread: several in flight at once over kept-alive connections, each bounded
// in time and in the memory its reply may take. Starts no thread (a name, unlike
// an address, is resolved by libcurl on a short-lived thread of its own that is
// joined before its exchange goes on).
#ifndef VESTRA_CATALOGUE_HTTPEXCHANGES_H_
#define VESTRA_CATALOGUE_HTTPEXCHANGES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vestra {

// Bounds of one exchange. An exchange that passes one of them ends as a
// transport failure.
struct HttpLimits {
  std::chrono::seconds connectTimeout{30};
  // Nothing received for this long, from the start of the exchange or its
  // last byte received.
  std::chrono::seconds idleTimeout{30};
  // The whole exchange, however the server paces it.
  std::chrono::seconds exchangeTimeout{60};
  size_t maxBodyBytes = 1 << 20;
  size_t maxHeaderBytes = 64 << 10;  // the status line and every header line
};

// How an exchange ended. The body of a status other than 200 is read past and
// never kept (cut off past maxBodyBytes), and once such a status has arrived
// the exchange answers it, whatever happens to the rest of its reply.
struct HttpOutcome {
  uint64_t ticket = 0;
  bool transportFailed = false;
  std::string error;  // transportFailed: libcurl's message, or the bound passed
  long status = 0;    // otherwise: the final status
  std::string body;   // status 200 only: the whole body, at most maxBodyBytes
  bool connectionReused = false;
};

// One multi handle with its connections. Used by one thread at a time, which
// drives every exchange from inside Await. On destruction every exchange in
// flight is ended and every connection closed: nothing of it outlives the
// object.
class HttpExchanges {
 public:
  // contentType: the Content-Type of every request. Up to maxConnections
  // connections are kept alive between exchanges (at least one). No proxy is
  // taken from the environment, no redirect followed, only http:// is spoken,
  // no signal is used and no "Expect: 100-continue" sent.
  HttpExchanges(const std::string& contentType, HttpLimits limits, size_t maxConnections);
  ~HttpExchanges();
  HttpExchanges(const HttpExchanges&) = delete;
  HttpExchanges& operator=(const HttpExchanges&) = delete;

  // Starts POSTing body to url; the outcome comes back from Await under
  // ticket. Nothing is sent before Await. Throws std::bad_alloc when libcurl
  // cannot make a handle.
  void Start(uint64_t ticket, const std::string& url, std::string body);

  // Drives the exchanges until at least one has ended, then appends every
  // ended one to outcomes. Returns at once, appending nothing, when none is in
  // flight.
  void Await(std::vector<HttpOutcome>* outcomes);

  // Ends every exchange in flight at once, reporting none of them.
  void AbandonAll() noexcept;

  size_t InFlight() const;

 private:
  struct Exchange;
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_HTTPEXCHANGES_H_
