#include "catalogue/webapi/HttpExchanges.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <new>
#include <string>
#include <utility>

#include "catalogue/webapi/NetworkCalls.h"

namespace vestra {

namespace {

// Once per process, never undone: the host may use libcurl too, and this
// libcurl counts initialisations (and takes concurrent ones safely), so a
// cleanup of the host's never pulls the library from under us, nor ours from
// under the host.
bool LibcurlInitialised() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return initialised;
}

long Milliseconds(std::chrono::seconds duration) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
}

// A socket libcurl opened and has not closed yet: our own number for it
// (descriptors are reused as soon as they are closed, ours never), its local
// port once bound (0 or -1 before it is known), by which the exchange given
// its connection finds it, and how many exchanges it has been given.
struct Socket {
  curl_socket_t socket;
  uint64_t id;
  int localPort;
  size_t exchanges;
};

// The sockets libcurl holds open, as it reports opening and closing them.
struct Connections {
  std::vector<Socket> open;
  uint64_t lastId = 0;
  bool reuseNone = false;  // see HttpExchanges::ReuseNoConnection
  bool handshaken = false;  // a TLS handshake has succeeded

  Socket* Find(uint64_t id) {
    const auto found = std::find_if(open.begin(), open.end(), [id](const Socket& s) { return s.id == id; });
    return found == open.end() ? nullptr : &*found;
  }
};


int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

void CondensedBody::Reset(size_t keep) { *this = CondensedBody(keep); }

void CondensedBody::Keep(char c) {
  ++m_size;
  if (m_kept.size() < m_keep) m_kept.push_back(c);
}

void CondensedBody::Append(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (!m_inText) {
      switch (c) {
        case '"':
          m_inText = true;
          m_condensing = m_depth == 1 && m_objectAtTop && m_valueNext;
          m_textBytes = 0;
          m_escape = Escape::kNone;
          m_afterHigh = false;
          break;
        case '{':
        case '[':
          if (m_depth == 0) m_objectAtTop = c == '{';
          if (m_depth == 1) m_valueNext = false;
          ++m_depth;
          break;
        case '}':
        case ']':
          if (m_depth > 0) --m_depth;
          break;
        case ':':
        case ',':
          if (m_depth == 1) m_valueNext = c == ':';
          break;
        default:
          break;
      }
      Keep(c);
      continue;
    }
    const bool closes = m_escape == Escape::kNone && c == '"';
    // The cut starts at the first byte past the bound that starts a
    // character or an escape, but for the low half of a surrogate pair.
    if (m_condensing && !m_cutting && !closes && m_escape == Escape::kNone && m_textBytes >= kKeptTextBytes &&
        (static_cast<unsigned char>(c) & 0xC0) != 0x80 && !(c == '\\' && m_afterHigh)) {
      m_cutting = true;
      m_textsCut = true;
    }
    switch (m_escape) {
      case Escape::kNone:
        if (c == '\\') {
          m_escape = Escape::kLetter;
        } else {
          m_afterHigh = false;
        }
        break;
      case Escape::kLetter:
        m_escape = c == 'u' ? Escape::kDigits : Escape::kNone;
        m_digits = 0;
        m_unit = 0;
        if (c != 'u') m_afterHigh = false;
        break;
      case Escape::kDigits:
        m_unit = m_unit * 16 + static_cast<unsigned>(HexValue(c));
        if (++m_digits == 4) {
          m_escape = Escape::kNone;
          m_afterHigh = m_unit >= 0xD800 && m_unit <= 0xDBFF;
        }
        break;
    }
    if (!m_cutting || closes) {
      Keep(c);
      ++m_textBytes;
    }
    if (closes) {
      m_inText = false;
      m_condensing = false;
      m_cutting = false;
    }
  }
}

struct HttpExchanges::Exchange {
  CURL* easy = nullptr;
  const HttpLimits* limits = nullptr;
  Connections* connections = nullptr;
  // The connection the exchange was given (new or kept alive), once it was:
  // its number (0 when it could not be told) and whether an earlier exchange
  // had it.
  bool connected = false;
  uint64_t connection = 0;
  bool reused = false;
  bool receivedAny = false;  // a byte since the request went out
  bool idlePassed = false;
  bool deadlineBounds = false;  // its time is what was left before its deadline
  uint64_t ticket = 0;
  std::string requestBody;
  CondensedBody body;
  size_t bodyBytes = 0;          // received
  size_t headerBytes = 0;
  long status = 0;               // the final status, once its header block has ended
  std::string retryAfter;        // of the reply whose header lines are arriving
  std::string contentType;       // the same
  std::string location;          // the same
  std::string url;
  int retryAfterLines = 0;       // its Retry-After field lines
  bool discardCutOff = false;    // a body of a status other than 200 passed a bound and was cut off
  std::chrono::steady_clock::time_point lastReceived;
  std::string boundPassed;
  char error[CURL_ERROR_SIZE] = {};

  ~Exchange() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  // Forget the last exchange; the options set at creation stay.
  void Reset(uint64_t newTicket, std::string newBody) {
    ticket = newTicket;
    requestBody = std::move(newBody);
    body.Reset(0);
    bodyBytes = 0;
    headerBytes = 0;
    connected = false;
    connection = 0;
    reused = false;
    receivedAny = false;
    idlePassed = false;
    deadlineBounds = false;
    status = 0;
    retryAfter.clear();
    contentType.clear();
    location.clear();
    retryAfterLines = 0;
    discardCutOff = false;
    lastReceived = std::chrono::steady_clock::now();
    boundPassed.clear();
    error[0] = '\0';
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    Exchange& exchange = *static_cast<Exchange*>(self);
    const size_t bytes = size * count;
    exchange.Received();
    exchange.headerBytes += bytes;
    if (exchange.headerBytes > exchange.limits->maxHeaderBytes) {
      exchange.boundPassed = "the reply's header block exceeds " +
                             std::to_string(exchange.limits->maxHeaderBytes) + " bytes";
      return 0;
    }
    const std::string line(data, bytes);
    if (line.compare(0, 5, "HTTP/") == 0) {
      exchange.retryAfter.clear();  // a new reply's status line, interim or final
      exchange.contentType.clear();
      exchange.location.clear();
      exchange.retryAfterLines = 0;
      return bytes;
    }
    const bool blockEnds = line == "\r\n" || line == "\n" || line.empty();
    if (!blockEnds) {
      exchange.NoteRetryAfter(line);
      exchange.NoteField(line, "content-type:", &exchange.contentType);
      exchange.NoteField(line, "location:", &exchange.location);
      return bytes;
    }
    long status = 0;
    curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 101) {
      exchange.boundPassed = "the server switched protocols unasked (101)";
      return 0;
    }
    if (status < 200) return bytes;  // an interim reply; the final one follows
    exchange.status = status;
    exchange.body.Reset(status == 200 ? exchange.limits->maxBodyBytes : kKeptBytesOfOtherStatuses);
    return bytes;
  }

  void Received() {
    lastReceived = std::chrono::steady_clock::now();
    receivedAny = true;
  }

  // Whether line is a field line named name (lower case, with its colon).
  static bool IsField(const std::string& line, const char* name, size_t nameLength) {
    if (line.size() < nameLength) return false;
    for (size_t i = 0; i < nameLength; ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
    }
    return true;
  }

  // The value of a field line named name (lower case, with its colon), kept
  // in *value; the last such line counts.
  static void NoteField(const std::string& line, const char* name, std::string* value) {
    const size_t nameLength = std::char_traits<char>::length(name);
    if (!IsField(line, name, nameLength)) return;
    *value = line.substr(nameLength);
    while (!value->empty() && (value->back() == '\n' || value->back() == '\r')) value->pop_back();
    while (!value->empty() && (value->front() == ' ' || value->front() == '\t')) value->erase(0, 1);
  }

  void NoteRetryAfter(const std::string& line) {
    static const char kName[] = "retry-after:";
    if (!IsField(line, kName, sizeof kName - 1)) return;
    // Several field lines combine into one list, as HTTP combines them;
    // RetryAfter reads a list as no value.
    if (retryAfterLines++ > 0) retryAfter += ",";
    retryAfter += line.substr(sizeof kName - 1);
    while (!retryAfter.empty() && (retryAfter.back() == '\n' || retryAfter.back() == '\r')) {
      retryAfter.pop_back();
    }
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    Exchange& exchange = *static_cast<Exchange*>(self);
    const size_t bytes = size * count;
    exchange.Received();
    exchange.bodyBytes += bytes;
    exchange.body.Append(data, bytes);
    const HttpLimits& limits = *exchange.limits;
    const bool condensedPast = exchange.body.Size() > limits.maxBodyBytes;
    if (!condensedPast && exchange.bodyBytes <= limits.maxReceivedBodyBytes) return bytes;
    if (exchange.status != 200) {
      // Read past so the connection can serve the next exchange; a long one
      // is cut off instead. Its start is kept: it may say why.
      exchange.discardCutOff = true;
    } else {
      exchange.boundPassed = "the reply's body exceeds " +
                             std::to_string(condensedPast ? limits.maxBodyBytes : limits.maxReceivedBodyBytes) +
                             " bytes";
    }
    return 0;
  }

  // Called once the exchange has its connection, new or kept alive, before
  // the request goes out. A kept-alive connection on which bytes have arrived
  // since its last reply is out of step with its requests, and so is every
  // kept-alive one once the server has been seen to send such bytes: it is
  // shut down, so that sending on it fails, and libcurl takes such a
  // kept-alive connection for one the server had closed: it closes it and
  // sends the request again on a new one. Only a kept-alive connection is
  // polled: a new one has carried nothing yet.
  static int OnConnection(void* self, char*, char*, int, int localPort) {
    Exchange& exchange = *static_cast<Exchange*>(self);
    exchange.connected = true;
    // Over https, the connection's handshake is done by now.
    if (exchange.url.compare(0, 8, "https://") == 0) exchange.connections->handshaken = true;
    exchange.connection = 0;
    exchange.reused = false;
    for (Socket& socket : exchange.connections->open) {
      if (socket.localPort <= 0) socket.localPort = LocalPort(socket.socket);
      if (socket.localPort != localPort) continue;
      exchange.connection = socket.id;
      exchange.reused = socket.exchanges++ > 0;
      if (!exchange.reused) break;
      if (!exchange.connections->reuseNone && HasUnreadBytes(socket.socket)) {
        exchange.connections->reuseNone = true;
      }
      if (exchange.connections->reuseNone) ShutDownConnection(socket.socket);
      break;
    }
    return CURL_PREREQFUNC_OK;
  }

  // Called by libcurl at least once a second while the exchange lasts.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Exchange& exchange = *static_cast<Exchange*>(self);
    const std::chrono::seconds idle = exchange.limits->idleTimeout;
    if (std::chrono::steady_clock::now() - exchange.lastReceived < idle) return 0;
    exchange.boundPassed = "no data received for " + std::to_string(idle.count()) + " s";
    exchange.idlePassed = true;
    return 1;
  }
};

struct HttpExchanges::Impl {
  HttpLimits limits;
  HttpSecurity security;
  Connections connections;
  CURLM* multi = nullptr;
  // The TLS sessions every exchange's connections share. Used by the one
  // thread that drives the exchanges, so it takes no lock.
  CURLSH* share = nullptr;
  bool answered = false;    // an exchange has had a whole reply
  bool probedTls = false;   // see SpeaksTls
  curl_slist* headers = nullptr;
  std::vector<std::unique_ptr<Exchange>> idle;
  std::vector<std::unique_ptr<Exchange>> inFlight;

  std::unique_ptr<Exchange> NewExchange() {
    auto exchange = std::make_unique<Exchange>();
    exchange->easy = curl_easy_init();
    if (exchange->easy == nullptr) throw std::bad_alloc();
    exchange->limits = &limits;
    exchange->connections = &connections;
    return exchange;
  }

  static int OnSocketOpened(void* self, curl_socket_t socket, curlsocktype) {
    Connections& connections = static_cast<Impl*>(self)->connections;
    try {
      connections.open.push_back(Socket{socket, ++connections.lastId, -1, 0});
    } catch (const std::bad_alloc&) {
      return CURL_SOCKOPT_ERROR;
    }
    return CURL_SOCKOPT_OK;
  }

  static int OnSocketClosed(void* self, curl_socket_t socket) {
    std::vector<Socket>& open = static_cast<Impl*>(self)->connections.open;
    open.erase(std::remove_if(open.begin(), open.end(), [socket](const Socket& s) { return s.socket == socket; }),
               open.end());
    CloseSocket(socket);
    return 0;
  }

  // Every option of an exchange, set afresh on a handle that has been reset:
  // libcurl keeps some state of a handle across its transfers (the count of
  // retries on connections found dead, which it limits), and a reset clears
  // it.
  void Configure(Exchange& exchange) {
    CURL* easy = exchange.easy;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &exchange);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange.error);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    const char* scheme = security.https ? "https" : "http";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, scheme);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, scheme);
    if (security.https) ConfigureTls(easy, security.trust);
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Milliseconds(limits.connectTimeout));
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Exchange::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &Impl::OnSocketOpened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::OnSocketClosed);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Exchange::OnConnection);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &exchange);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, exchange.requestBody.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(exchange.requestBody.size()));
  }

  // TLS 1.2 at least, and the server checked as trust says.
  static void ConfigureTls(CURL* easy, const WebApiTrust& trust) {
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!trust.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, trust.caFile.c_str());
    if (!trust.pinnedKeys.empty()) {
      curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, trust.pinnedKeys.c_str());
      // Pins without a CA file: the key pinned is what is trusted, whatever
      // certificate carries it.
      if (trust.caFile.empty()) {
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
      }
    }
  }

  // Whether host:port of url (an http URL) completes a TLS handshake, with
  // the certificate checked or not: asked once per object, no request sent.
  // A plain server may wait for the rest of a request that never comes: the
  // handshake is given 3 s at most (a TLS server answers far sooner), and
  // one that takes longer counts as no TLS.
  bool SpeaksTls(const std::string& url) {
    probedTls = true;
    const size_t hostStart = url.find("://") + 3;
    const std::string origin = "https://" + url.substr(hostStart, url.find('/', hostStart) - hostStart) + "/";
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return false;
    const long bound = (std::min)(Milliseconds(limits.connectTimeout), 3000L);
    curl_easy_setopt(easy, CURLOPT_URL, origin.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, bound);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, bound);
    const CURLcode result = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return result == CURLE_OK || result == CURLE_PEER_FAILED_VERIFICATION ||
           result == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
  }

  // Over http: the exchange broke before a status line, or was answered 400,
  // before any exchange had a whole reply: a server speaking TLS on the port
  // may have refused the plain request so.
  bool MayHaveMetTls(const Exchange& exchange, CURLcode result) const {
    if (security.https || answered || probedTls || !exchange.connected) return false;
    if (exchange.status == 400) return true;
    return exchange.status == 0 && exchange.headerBytes == 0 && !exchange.idlePassed &&
           result != CURLE_OPERATION_TIMEDOUT && exchange.boundPassed.empty();
  }

  TlsFault TlsFaultOf(CURLcode result) const {
    if (!security.https) return TlsFault::kNone;
    switch (result) {
      case CURLE_PEER_FAILED_VERIFICATION:
        return TlsFault::kUntrusted;
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        return TlsFault::kPinMismatch;
      case CURLE_SSL_CACERT_BADFILE:
        return TlsFault::kCaFileUnusable;
      case CURLE_SSL_CONNECT_ERROR:
        return connections.handshaken ? TlsFault::kNone : TlsFault::kNoTls;
      default:
        return TlsFault::kNone;
    }
  }

  HttpOutcome OutcomeOf(Exchange& exchange, CURLcode result) {
    HttpOutcome outcome;
    outcome.ticket = exchange.ticket;
    outcome.connection = exchange.connection;
    if (MayHaveMetTls(exchange, result) && SpeaksTls(exchange.url)) {
      outcome.transportFailed = true;
      outcome.connected = true;
      outcome.tlsFault = TlsFault::kTlsOnPlainPort;
      outcome.error = "the port speaks TLS";
      return outcome;
    }
    // A final status whose header block ended, and a body complete or, for
    // a status other than 200, cut off by us.
    const bool whole = exchange.status != 0 &&
                       (result == CURLE_OK || (exchange.status != 200 && exchange.discardCutOff));
    if (whole) {
      answered = true;
      outcome.connectionReused = exchange.reused;
      outcome.status = exchange.status;
      outcome.retryAfter = std::move(exchange.retryAfter);
      outcome.contentType = std::move(exchange.contentType);
      outcome.location = exchange.location.substr(0, 300);
      outcome.body = std::move(exchange.body.Kept());
      outcome.textsCut = exchange.body.TextsCut();
      return outcome;
    }
    outcome.transportFailed = true;
    outcome.tlsFault = TlsFaultOf(result);
    outcome.connected = exchange.connected;
    outcome.refused = !exchange.connected && result == CURLE_COULDNT_CONNECT;
    outcome.silent = exchange.connected && !exchange.receivedAny &&
                     (exchange.idlePassed || result == CURLE_OPERATION_TIMEDOUT);
    outcome.deadlinePassed = exchange.deadlineBounds && result == CURLE_OPERATION_TIMEDOUT;
    if (!exchange.boundPassed.empty()) {
      outcome.error = exchange.boundPassed;
    } else if (result == CURLE_OK) {
      outcome.error = "the reply ended before its header block did";
    } else if (result == CURLE_OPERATION_TIMEDOUT && exchange.connected) {
      // libcurl's own text counts body bytes only.
      outcome.error = "the exchange timed out after " + std::to_string(limits.exchangeTimeout.count()) +
                      " s with " + std::to_string(exchange.headerBytes + exchange.bodyBytes) +
                      " bytes received";
    } else if (exchange.error[0] != '\0') {
      outcome.error = exchange.error;
    } else {
      outcome.error = curl_easy_strerror(result);
    }
    return outcome;
  }

  void Retire(std::vector<std::unique_ptr<Exchange>>::iterator position) {
    curl_multi_remove_handle(multi, (*position)->easy);
    (*position)->requestBody.clear();
    (*position)->body.Reset(0);
    idle.push_back(std::move(*position));
    inFlight.erase(position);
  }

  bool CollectEnded(std::vector<HttpOutcome>* outcomes) {
    bool collected = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      const auto position =
          std::find_if(inFlight.begin(), inFlight.end(),
                       [easy = message->easy_handle](const auto& e) { return e->easy == easy; });
      if (position == inFlight.end()) continue;
      outcomes->push_back(OutcomeOf(**position, message->data.result));
      Retire(position);
      collected = true;
    }
    return collected;
  }

  // A failure of the multi interface itself ends every exchange in flight
  // with its message.
  void FailAll(CURLMcode code, std::vector<HttpOutcome>* outcomes) {
    while (!inFlight.empty()) {
      HttpOutcome outcome;
      outcome.ticket = inFlight.front()->ticket;
      outcome.transportFailed = true;
      outcome.error = curl_multi_strerror(code);
      outcomes->push_back(std::move(outcome));
      Retire(inFlight.begin());
    }
  }
};

HttpExchanges::HttpExchanges(const std::string& contentType, HttpLimits limits,
                             size_t maxConnections, HttpSecurity security)
    : m_impl(std::make_unique<Impl>()) {
  m_impl->limits = limits;
  m_impl->security = std::move(security);
  if (!LibcurlInitialised()) throw std::bad_alloc();
  m_impl->share = curl_share_init();
  if (m_impl->share == nullptr) throw std::bad_alloc();
  curl_share_setopt(m_impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  m_impl->multi = curl_multi_init();
  if (m_impl->multi == nullptr) {
    curl_share_cleanup(m_impl->share);
    throw std::bad_alloc();
  }
  curl_multi_setopt(m_impl->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  // Without a fixed size the cache shrinks with the exchanges in flight and
  // closes connections that the next exchanges would have reused.
  curl_multi_setopt(m_impl->multi, CURLMOPT_MAXCONNECTS,
                    static_cast<long>(std::max<size_t>(maxConnections, 1)));
  // libcurl's own headers that the web API has no use for are left out.
  for (const std::string& header : {"Content-Type: " + contentType, std::string("Expect:"),
                                    std::string("Accept:")}) {
    curl_slist* extended = curl_slist_append(m_impl->headers, header.c_str());
    if (extended == nullptr) {
      curl_slist_free_all(m_impl->headers);
      curl_multi_cleanup(m_impl->multi);
      curl_share_cleanup(m_impl->share);
      throw std::bad_alloc();
    }
    m_impl->headers = extended;
  }
}

HttpExchanges::~HttpExchanges() {
  AbandonAll();
  // Closes every connection (and joins any resolver thread) before the handles
  // go.
  curl_multi_cleanup(m_impl->multi);
  m_impl->idle.clear();
  // Once no handle uses it.
  curl_share_cleanup(m_impl->share);
  curl_slist_free_all(m_impl->headers);
}

void HttpExchanges::Start(uint64_t ticket, const std::string& url, std::string body,
                          ExchangeOptions options) {
  std::unique_ptr<Exchange> exchange;
  if (m_impl->idle.empty()) {
    exchange = m_impl->NewExchange();
  } else {
    exchange = std::move(m_impl->idle.back());
    m_impl->idle.pop_back();
    curl_easy_reset(exchange->easy);
  }
  // Room for every exchange to be retired without allocating.
  m_impl->idle.reserve(m_impl->idle.size() + m_impl->inFlight.size() + 1);
  m_impl->inFlight.reserve(m_impl->inFlight.size() + 1);
  exchange->Reset(ticket, std::move(body));
  exchange->url = url;
  m_impl->Configure(*exchange);
  CURL* easy = exchange->easy;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  const bool reuseNone = m_impl->connections.reuseNone;
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, options.freshConnection || reuseNone ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, reuseNone ? 1L : 0L);
  std::chrono::milliseconds timeLimit = m_impl->limits.exchangeTimeout;
  if (options.deadline != (std::chrono::steady_clock::time_point::max)()) {
    timeLimit = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                               options.deadline - std::chrono::steady_clock::now()),
                           std::chrono::milliseconds(1), timeLimit);
    exchange->deadlineBounds = timeLimit < m_impl->limits.exchangeTimeout;
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit.count()));
  if (curl_multi_add_handle(m_impl->multi, easy) != CURLM_OK) {
    m_impl->idle.push_back(std::move(exchange));
    throw std::bad_alloc();
  }
  m_impl->inFlight.push_back(std::move(exchange));
}

void HttpExchanges::Await(std::vector<HttpOutcome>* outcomes,
                          std::chrono::steady_clock::time_point until) {
  std::vector<curl_waitfd> watched;
  std::vector<Exchange*> watchedExchanges;
  while (!m_impl->inFlight.empty()) {
    int running = 0;
    const CURLMcode performed = curl_multi_perform(m_impl->multi, &running);
    if (performed != CURLM_OK) {
      m_impl->FailAll(performed, outcomes);
      return;
    }
    if (m_impl->CollectEnded(outcomes)) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    // Wakes for socket activity or libcurl's next timer, whichever comes
    // first. The connections of the exchanges are watched as well: a byte
    // arriving restarts the idle clock even when it completes no header line.
    watched.clear();
    watchedExchanges.clear();
    for (const auto& exchange : m_impl->inFlight) {
      const Socket* socket = m_impl->connections.Find(exchange->connection);
      if (socket == nullptr) continue;
      watched.push_back(curl_waitfd{socket->socket, CURL_WAIT_POLLIN, 0});
      watchedExchanges.push_back(exchange.get());
    }
    const int waitMs = static_cast<int>(std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1, 0, 1000));
    const CURLMcode polled = curl_multi_poll(m_impl->multi, watched.data(),
                                             static_cast<unsigned>(watched.size()), waitMs, nullptr);
    if (polled != CURLM_OK) {
      m_impl->FailAll(polled, outcomes);
      return;
    }
    for (size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].revents != 0) watchedExchanges[i]->Received();
    }
  }
}

void HttpExchanges::CloseConnection(const HttpOutcome& outcome) {
  if (outcome.connection == 0) return;
  if (const Socket* socket = m_impl->connections.Find(outcome.connection)) ShutDownConnection(socket->socket);
}

void HttpExchanges::ReuseNoConnection() { m_impl->connections.reuseNone = true; }

bool HttpExchanges::ReusesConnections() const { return !m_impl->connections.reuseNone; }

void HttpExchanges::AbandonAll() noexcept {
  while (!m_impl->inFlight.empty()) m_impl->Retire(m_impl->inFlight.end() - 1);
}

size_t HttpExchanges::InFlight() const { return m_impl->inFlight.size(); }

bool HttpExchanges::TlsAvailable() {
  return LibcurlInitialised() && (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_SSL) != 0;
}

size_t HttpExchanges::ConnectionsOpened() const { return static_cast<size_t>(m_impl->connections.lastId); }

}  // namespace vestra
