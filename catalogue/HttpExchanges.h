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

// The start of the body of a status other than 200 that is kept: enough for
// a server's short explanation.
constexpr size_t kKeptBytesOfOtherStatuses = 4096;

// Bounds of one exchange. An exchange that passes one of them ends as a
// transport failure.
struct HttpLimits {
  std::chrono::seconds connectTimeout{30};
  // Nothing received for this long, from the start of the exchange or its
  // last byte received (inside a header line too).
  std::chrono::seconds idleTimeout{30};
  // The whole exchange, however the server paces it.
  std::chrono::seconds exchangeTimeout{60};
  size_t maxBodyBytes = 1 << 20;
  size_t maxHeaderBytes = 64 << 10;  // the status line and every header line
};

// How an exchange ended. It is answered only when the reply arrived whole:
// its header block to the empty line that ends it, and its body to its
// Content-Length, its last chunk, or the close that ends a body without
// either. Anything less (a close or reset before that, an interim 1xx and
// then nothing, a 101 that was never asked for) is a transport failure. The
// body of a status other than 200 is read past, only its start kept; past
// maxBodyBytes it is cut off, and the exchange still answers that status.
struct HttpOutcome {
  uint64_t ticket = 0;
  bool transportFailed = false;
  std::string error;  // transportFailed: libcurl's message, or the bound passed
  // transportFailed: whether the exchange had a connection (new or kept
  // alive), as opposed to none made (refused, unreachable, name unresolved,
  // connect bound passed).
  bool connected = false;
  long status = 0;          // otherwise: the final status
  // Status 200: the whole body, at most maxBodyBytes. Any other status: the
  // body's first kKeptBytesOfOtherStatuses at most.
  std::string body;
  std::string retryAfter;   // the final reply's Retry-After, empty when none
  bool connectionReused = false;
  // The socket of the exchange's connection, for CloseConnection (which
  // leaves it alone once libcurl has closed it); CURL_SOCKET_BAD's value when
  // the exchange had none.
  int64_t connection = -1;
};

// One multi handle with its connections. Used by one thread at a time, which
// drives every exchange from inside Await. On destruction every exchange in
// flight is ended and every connection closed: nothing of it outlives the
// object. Bytes that arrive on a kept-alive connection between exchanges are
// never read as a reply: a connection found holding unread bytes when it is
// given to an exchange, before the request goes out, is shut down and the
// exchange fails as broken.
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
  // ticket. freshConnection: on a new connection, not a kept-alive one.
  // Nothing is sent before Await. Throws std::bad_alloc when libcurl cannot
  // make a handle.
  void Start(uint64_t ticket, const std::string& url, std::string body, bool freshConnection = false);

  // Drives the exchanges until at least one has ended or until passes, then
  // appends every ended one to outcomes. Returns at once, appending nothing,
  // when none is in flight.
  void Await(std::vector<HttpOutcome>* outcomes,
             std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

  // Makes sure the connection of an ended exchange is never used again (its
  // reply was for another request). Call before the next Await.
  void CloseConnection(const HttpOutcome& outcome);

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
