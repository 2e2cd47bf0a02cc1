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

#include "catalogue/webapi/WebApiAddress.h"

namespace vestra {

// The start of the body of a status other than 200 that is kept: enough for
// a server's short explanation.
constexpr size_t kKeptBytesOfOtherStatuses = 4096;

// Of each text that is the value of a member of a body's top-level JSON
// object, the bytes kept (see CondensedBody).
constexpr size_t kKeptTextBytes = 1024;

// A reply's body as it is kept while it arrives: byte for byte, but that each
// text that is the value of a member of the top-level JSON object (a "msg" a
// server may fill with megabytes) keeps only its first kKeptTextBytes or a
// few more, cut where the rest still reads as JSON (never inside an escape,
// a UTF-8 character or a pair of surrogate escapes), so that the short
// members after it (a "code") are kept however long it is. Of that condensed
// body, the first `keep` bytes are kept and the rest only counted. Any bytes
// may come; nothing of them is judged here.
class CondensedBody {
 public:
  explicit CondensedBody(size_t keep = 0) : m_keep(keep) {}
  // Forgets what came, to keep the first keep bytes of the next body.
  void Reset(size_t keep);
  // Takes the body's next size bytes.
  void Append(const char* data, size_t size);
  // The condensed body's first `keep` bytes.
  std::string& Kept() { return m_kept; }
  // The condensed body's length, kept or not.
  size_t Size() const { return m_size; }
  // Whether a text was cut.
  bool TextsCut() const { return m_textsCut; }

 private:
  void Keep(char c);

  size_t m_keep;
  std::string m_kept;
  size_t m_size = 0;
  bool m_textsCut = false;
  // Where the scan of the JSON is.
  size_t m_depth = 0;          // of brackets and braces open outside texts
  bool m_objectAtTop = false;  // the outermost value is an object
  bool m_valueNext = false;    // a member's ':' has come at the top level
  bool m_inText = false;
  bool m_condensing = false;   // the text is a top-level member's value
  bool m_cutting = false;      // its rest is left out
  size_t m_textBytes = 0;      // of the text, kept
  enum class Escape { kNone, kLetter, kDigits } m_escape = Escape::kNone;
  int m_digits = 0;            // of a \u escape, so far
  unsigned m_unit = 0;         // their value
  bool m_afterHigh = false;    // the last bytes end a high surrogate's escape
};

// Bounds of one exchange. An exchange that passes one of them ends as a
// transport failure.
struct HttpLimits {
  std::chrono::seconds connectTimeout{30};
  // Nothing received for this long, from the start of the exchange or its
  // last byte received (inside a header line too).
  std::chrono::seconds idleTimeout{30};
  // The whole exchange, however the server paces it.
  std::chrono::seconds exchangeTimeout{60};
  // The body as kept (CondensedBody), and as received: a long text costs
  // no memory, but is read only so far.
  size_t maxBodyBytes = 1 << 20;
  size_t maxReceivedBodyBytes = 16 << 20;
  size_t maxHeaderBytes = 64 << 10;  // the status line and every header line
};

// How an exchange ended. It is answered only when the reply arrived whole:
// its header block to the empty line that ends it, and its body to its
// Content-Length, its last chunk, or the close that ends a body without
// either. Anything less (a close or reset before that, an interim 1xx and
// then nothing, a 101 that was never asked for) is a transport failure. The
// body is kept condensed (CondensedBody); a 200 whose body passes either
// bound is a transport failure. The body of a status other than 200 is read
// past, only its start kept; past either bound it is cut off, and the
// exchange still answers that status.
struct HttpOutcome {
  uint64_t ticket = 0;
  bool transportFailed = false;
  std::string error;  // transportFailed: libcurl's message, or the bound passed
  // transportFailed: whether the exchange had a connection (new or kept
  // alive), as opposed to none made (refused, unreachable, name unresolved,
  // connect bound passed).
  bool connected = false;
  long status = 0;          // otherwise: the final status
  // The body condensed (CondensedBody). Status 200: whole, at most
  // maxBodyBytes. Any other status: its first kKeptBytesOfOtherStatuses at
  // most.
  std::string body;
  bool textsCut = false;  // a text of the body was cut
  std::string retryAfter;   // the final reply's Retry-After, empty when none
  std::string contentType;  // the final reply's Content-Type, empty when none
  // Whether the connection had carried an earlier exchange of this object.
  bool connectionReused = false;
  // transportFailed without a connection: the server refused it.
  bool refused = false;
  // transportFailed with a connection: a time bound passed with not one byte
  // received since the request went out.
  bool silent = false;
  // transportFailed: the exchange's time ran out, its time being what was
  // left before ExchangeOptions::deadline.
  bool deadlinePassed = false;
  // Our own number for the exchange's connection, given when libcurl opened
  // its socket and never given again, for CloseConnection; 0 when it had none.
  uint64_t connection = 0;
  // transportFailed: why TLS failed, or kTlsOnPlainPort; error then holds
  // libcurl's detail. kNoTls only until a TLS handshake of the object has
  // succeeded: after one, a handshake cut short is a broken exchange.
  TlsFault tlsFault = TlsFault::kNone;
  // The final reply's Location, printable, at most 300 bytes; empty when none.
  std::string location;
};

// How the exchanges of an object are carried: plain http, or https with its
// server checked as trust says (TLS 1.2 at least; the certificate's chain and
// host name checked against the CA file or the system's store, unless pins
// alone are set, whose check replaces it). Nothing turns the check off.
struct HttpSecurity {
  bool https = false;
  WebApiTrust trust;
};

// How one exchange goes out.
struct ExchangeOptions {
  bool freshConnection = false;  // on a new connection, not a kept-alive one
  // The exchange ends as a transport failure at this point, if it comes
  // before the exchange bound does.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// One multi handle with its connections. Used by one thread at a time, which
// drives every exchange from inside Await. On destruction every exchange in
// flight is ended and every connection closed: nothing of it outlives the
// object. Bytes that arrive on a kept-alive connection between exchanges are
// never read as a reply: a kept-alive connection found holding unread bytes
// when it is given to an exchange, before the request goes out, is shut down
// (libcurl then sends the request again on a new connection), and from then on
// no connection is used twice (see ReuseNoConnection).
class HttpExchanges {
 public:
  // contentType: the Content-Type of every request. Up to maxConnections
  // connections are kept alive between exchanges (at least one). No proxy is
  // taken from the environment, no redirect followed, only the scheme of
  // security is spoken (an https URL never goes out as plain http, an http URL
  // never as https), no signal is used and no "Expect: 100-continue" sent.
  // Over https the exchanges share their TLS sessions, so that a new
  // connection resumes one instead of a full handshake. Over http, the first
  // exchange that breaks before a status line, or is answered 400, before
  // any other was answered, has the port tried once for TLS (a handshake
  // alone, no request): if it speaks TLS, that exchange ends kTlsOnPlainPort.
  HttpExchanges(const std::string& contentType, HttpLimits limits, size_t maxConnections,
                HttpSecurity security = HttpSecurity());
  ~HttpExchanges();
  HttpExchanges(const HttpExchanges&) = delete;
  HttpExchanges& operator=(const HttpExchanges&) = delete;

  // Starts POSTing body to url; the outcome comes back from Await under
  // ticket. Nothing is sent before Await. Throws std::bad_alloc when libcurl
  // cannot make a handle.
  void Start(uint64_t ticket, const std::string& url, std::string body, ExchangeOptions options = {});

  // Drives the exchanges until at least one has ended or until passes, then
  // appends every ended one to outcomes. Returns at once, appending nothing,
  // when none is in flight.
  void Await(std::vector<HttpOutcome>* outcomes,
             std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

  // Makes sure the connection of an ended exchange is never used again (its
  // reply was for another request): shut down if it is still open. A socket
  // that libcurl has closed since, or one opened since under the same
  // descriptor, is left alone. Call before the next Await.
  void CloseConnection(const HttpOutcome& outcome);

  // From now on every exchange goes out on a new connection that is closed
  // after it: the server has sent bytes no request asked for, which on a
  // kept-alive connection could be read as the next request's reply.
  void ReuseNoConnection();
  bool ReusesConnections() const;

  // Ends every exchange in flight at once, reporting none of them.
  void AbandonAll() noexcept;

  size_t InFlight() const;

  // Connections opened so far, each with its TLS handshake over https.
  size_t ConnectionsOpened() const;

  // Whether the libcurl the plug-in runs on speaks TLS.
  static bool TlsAvailable();

 private:
  struct Exchange;
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_HTTPEXCHANGES_H_
