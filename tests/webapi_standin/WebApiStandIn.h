// A loopback stand-in for the VMS web API, for tests. Listens on 127.0.0.1 on an
// ephemeral port and serves HTTP/1.1 with keep-alive (several requests per
// connection, each connection on a thread of its own).
//
// For every request it records the method, path, query, headers and body, and
// checks the token independently of the plug-in's MD5 (sim/Digest.h): the query
// must be exactly "token=" followed by the lowercase hex MD5 of path, body and
// secret. It answers each request with the next queued reply, or with what the
// responder makes of the request when the queue is empty, after an optional
// reply delay, and writes each reply with a single send on a TCP_NODELAY
// socket. It counts requests and accepted connections. It can also play a
// server that restarts: every connection closed, the port
// refusing connections for a while, then served again. Its threads are named
// kStandInThreadName. Every member is safe to call from any thread; the
// destructor stops the server and joins its threads.
//
// Its HTTP is written by hand on purpose, unlike the simulated VMS's and SDK's:
// the tests need replies no server library writes, cut short, stray, endless,
// reset or not HTTP at all, byte for byte as a script says.
#ifndef VESTRA_TESTS_WEBAPI_STANDIN_WEBAPISTANDIN_H_
#define VESTRA_TESTS_WEBAPI_STANDIN_WEBAPISTANDIN_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace webapi_standin {

// The connection a scripted reply writes to itself, byte by byte as it likes.
class ReplySocket {
 public:
  ReplySocket(int socket, const std::atomic<bool>& stopping) : m_socket(socket), m_stopping(stopping) {}
  // False once the client has gone or the stand-in stops.
  bool Send(const std::string& bytes);
  // Waits; false when the stand-in stops meanwhile.
  bool Pause(std::chrono::milliseconds duration);
  // Waits until the client closes the connection or the stand-in stops.
  void AwaitClientClose();
  // Makes the close that follows the script a reset instead of an orderly one.
  void Reset();

 private:
  const int m_socket;
  const std::atomic<bool>& m_stopping;
};

struct Reply {
  int status = 200;
  std::string body;  // sent byte for byte, NUL bytes included
  // Added to the reply delay for this reply alone, so that replies on
  // different connections can be made to go out in another order.
  std::chrono::milliseconds delay{0};
  // When set, writes the whole reply itself instead of status and body; the
  // connection closes after it.
  std::function<void(ReplySocket&)> script = nullptr;
  // Header lines added after Content-Length, each "Name: value" without CRLF
  // (such as "Retry-After: 2").
  std::vector<std::string> headers = {};
  // When above zero, the same reply goes out once more this long after it,
  // unasked, on the same kept-alive connection: a stray copy that a client
  // must never read as the reply to its next request.
  std::chrono::milliseconds strayCopyAfter{0};
  // When not empty, the stray carries this body instead of the reply's.
  std::string strayBody = {};
  std::string contentType = "application/json";  // the Content-Type header's value
  // When above zero, the server restarts once this reply is written (a
  // scripted one excepted), refusing connections this long, as
  // RefuseConnectionsFor does.
  std::chrono::milliseconds refuseConnectionsAfter{0};
};

// How the stand-in ends connections of its own accord, without saying so in
// a reply (as HTTP/1.1 allows).
struct ConnectionPolicy {
  int maxRequests = 0;                    // close after this many replies; 0: no limit
  std::chrono::milliseconds idleClose{0};  // close when idle this long; 0: never
};

// How many requests the stand-in serves at once, as a server with that many
// workers: a request holds a slot from its arrival (its last byte) until its
// reply is written, the reply delay included.
struct Capacity {
  enum class Overflow {
    kQueue,   // a request over the limit waits for a free slot; its delay starts then
    kRefuse,  // a request over the limit is answered 503 at once
  };
  int limit = 0;  // requests served at once; 0: no limit
  Overflow overflow = Overflow::kQueue;
};

struct Received {
  std::string method;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool tokenValid = false;
};

constexpr char kStandInThreadName[] = "webapi-standin";

// "cameraId" of a reply listing one camera.
std::string CameraListBody(const std::string& cameraIdJson);
// The same, with the entry naming its camera ("cameraIndexCode") as the
// simulated VMS does.
std::string NamedCameraListBody(const std::string& cameraIdJson, const std::string& indexCode);
// An entry of data.list naming its camera, and a reply listing such entries
// in the order given, with their total.
std::string NamedEntry(const std::string& indexCode, int cameraId);
std::string EntryListBody(const std::vector<std::string>& entries);

// The value of "sysCodes" in a lookup's body, "" when absent: read without a
// JSON parser, cheap enough for a responder that serves every request.
std::string SysCodes(const std::string& body);

// The codes a lookup's "sysCodes" lists, split at each comma and kept as
// they are, empty ones included: "a,,b" gives "a", "" and "b", one code gives
// itself. Read with a JSON parser, escapes decoded; none when the body has no
// string sysCodes.
std::vector<std::string> SysCodeList(const std::string& body);

// A camera's id by its index code; nullopt when no camera has that code.
using CameraIdOf = std::function<std::optional<int>(const std::string& code)>;

// How a web API that takes lists of codes bounds them.
struct ListServing {
  size_t mostCodes = 1000;    // a longer list is refused: 400, an error code, no "data"
  size_t largestPage = 1000;  // entries per page at most, whatever pageSize asks
};

// A lookup's answer from a web API that takes lists, as the simulated VMS
// gives it: one entry per camera the codes name ("cameraId" and
// "cameraIndexCode"), in the order asked, a repeated code answered once and a
// code without a camera (an empty one too) not at all; the entries paged by
// pageNo and pageSize, with "total" counting them all. A body without a
// string sysCodes, or without pageNo and pageSize of at least 1, is refused
// as too long a list is.
Reply ListLookupReply(const Received& request, const CameraIdOf& idOf, ListServing serving = {});
Reply ListLookupReply(const Received& request, const std::map<std::string, int>& ids, ListServing serving = {});
// The same from a web API without lists: the whole sysCodes text is one
// code, commas and all, so a list names no camera.
Reply SingleCodeLookupReply(const Received& request, const CameraIdOf& idOf);
Reply SingleCodeLookupReply(const Received& request, const std::map<std::string, int>& ids);

// A loopback port that refuses connections at once for as long as this lives:
// a socket bound to it without listening keeps other listeners off it.
class ClosedLoopbackPort {
 public:
  ClosedLoopbackPort();
  ~ClosedLoopbackPort();
  ClosedLoopbackPort(const ClosedLoopbackPort&) = delete;
  ClosedLoopbackPort& operator=(const ClosedLoopbackPort&) = delete;

  int port() const { return m_port; }

 private:
  int m_socket = -1;
  int m_port = 0;
};

class WebApiStandIn {
 public:
  // secret: the secret the tokens must be signed with.
  explicit WebApiStandIn(std::string secret = "6b0e4f2a91c87d35e2a4f07b13c96d58");
  ~WebApiStandIn();
  WebApiStandIn(const WebApiStandIn&) = delete;
  WebApiStandIn& operator=(const WebApiStandIn&) = delete;

  int port() const { return m_port; }

  void QueueReply(Reply reply);
  // Answers requests when no reply is queued (default: 200 with an empty list).
  // Runs on a connection thread under the stand-in's lock: it must not call
  // back into the stand-in.
  void SetResponder(std::function<Reply(const Received&)> responder);

  // Time between a request's last byte arriving and its reply going out (zero
  // by default). Each connection waits on its own thread without the
  // stand-in's lock, so requests on several connections wait in parallel, as
  // at a server that takes that long to answer.
  void SetReplyDelay(std::chrono::microseconds delay);

  void SetConnectionPolicy(ConnectionPolicy policy);

  // No limit by default. A request refused for want of a slot is recorded,
  // but takes no queued reply and does not reach the responder.
  void SetCapacity(Capacity capacity);
  // Requests answered 503 for want of a slot.
  int RefusedForCapacity() const { return m_refusedForCapacity.load(); }
  // The most requests served at once since the capacity was last set.
  int PeakInService() const;

  // Whether requests are kept for Requests() (on by default). Off, the
  // stand-in's memory stays flat over any number of requests.
  void SetRecording(bool recording);

  std::vector<Received> Requests() const;
  // Every request received, recorded or not, refused for capacity included.
  int RequestsReceived() const { return m_received.load(); }
  int AcceptedConnections() const { return m_accepted.load(); }

  // A restart: closes every connection and refuses new ones at once (nothing
  // listens on the port, which stays held) for duration, then listens on the
  // same port again. Returns once connections are refused. A request still
  // arriving on a closed connection is neither counted nor answered. Called
  // again meanwhile, the refusal lasts until the later end. A responder asks
  // for it through Reply::refuseConnectionsAfter.
  void RefuseConnectionsFor(std::chrono::milliseconds duration);
  // Replies whose writing has begun: a client cannot have read one that is
  // not counted yet.
  int RepliesBegun() const { return m_repliesBegun.load(); }
  // Stray copies written whole. On loopback a copy counted here already
  // waits in the client's socket: a test can wait for it instead of sleeping.
  int StraysSent() const { return m_straysSent.load(); }

  // The lowercase hex MD5 of text, computed by sim/Digest.h.
  static std::string Md5Hex(const std::string& text);

 private:
  void AcceptLoop();
  // Starts or ends a refusal of connections as asked; true while refusing.
  bool Refusing();
  void JoinEndedConnections();
  // Serves connection until either end closes it; the caller closes it.
  void Serve(int connection);
  void ShutDownLiveConnections();
  Reply Answer(const Received& request);
  // Takes a slot of the capacity, waiting for one when the overflow queues;
  // false when the request is refused one (or the stand-in stops meanwhile).
  bool TakeSlot();
  void ReleaseSlot();
  Reply RefuseForCapacity(const Received& request);

  const std::string m_secret;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_accepted{0};
  std::atomic<int> m_received{0};
  std::atomic<int> m_restarts{0};
  std::atomic<int> m_repliesBegun{0};
  std::atomic<int> m_straysSent{0};
  std::atomic<int64_t> m_replyDelayMicros{0};
  std::atomic<bool> m_recording{true};
  std::atomic<int> m_maxRequests{0};
  std::atomic<int64_t> m_idleCloseMillis{0};
  mutable std::mutex m_mutex;
  std::deque<Reply> m_replies;
  std::function<Reply(const Received&)> m_responder;
  std::vector<Received> m_requests;
  // The capacity's slots, under their own lock so that waiting for one holds
  // up nothing else.
  mutable std::mutex m_slotMutex;
  std::condition_variable m_slotFreed;
  Capacity m_capacity;
  int m_inService = 0;
  int m_peakInService = 0;
  std::atomic<int> m_refusedForCapacity{0};
  // A connection's thread and whether Serve has returned on it. Only the
  // acceptor and the destructor, after the acceptor has ended, touch these.
  struct Connection {
    std::thread thread;
    std::unique_ptr<std::atomic<bool>> ended;
  };
  std::vector<Connection> m_connections;
  std::thread m_acceptor;
  // The sockets of open connections, so that a restart can shut them down;
  // a connection's thread takes its own out before closing it.
  std::mutex m_liveMutex;
  std::set<int> m_live;
  // A refusal of connections: asked by RefuseConnectionsFor, carried out by
  // the acceptor, which alone touches m_listener and m_portHolder.
  std::mutex m_refusalMutex;
  std::condition_variable m_refusalStarted;
  bool m_refusalAsked = false;
  bool m_refusing = false;
  std::chrono::steady_clock::time_point m_refuseUntil;
  int m_portHolder = -1;
};

}  // namespace webapi_standin

#endif  // VESTRA_TESTS_WEBAPI_STANDIN_WEBAPISTANDIN_H_
