// The simulated VMS: one server on one address and port that speaks both the
// VMS web API (the signed camera lookup) and the private protocol of the
// simulated SDK (login, paged lists, live-view sessions, PTZ).
//
// Private protocol: POST, JSON bodies, replies with HTTP status 200 on success.
//   /sdk/v1/login/challenge  {}                         -> {"nonce"}
//   /sdk/v1/login            {"user","nonce","proof"}   -> {"session"}
//       proof = lowercase hex SHA-256 of nonce + ":" + user + ":" + password;
//       a nonce serves one attempt within a minute; when too many are
//       outstanding the oldest gives way to a new one.
//   A session ends at logout, after half an hour without a call while it has no
//   live view, or, when too many are open at a login, as the least recently
//   used one; its live views end with it. A session holds at most 64 live views.
//   Every call below carries the session in the X-Vestra-Session header:
//   /sdk/v1/logout           {}
//   /sdk/v1/controlUnits, /sdk/v1/regions, /sdk/v1/cameras
//                            {"pageNo","pageSize"}      -> {"pageNo","pageSize","total","list"}
//   /sdk/v1/preview/start    {"camera","window"}        -> {"playHandle","frameRate"}
//   /sdk/v1/preview/stop     {"playHandle"}
//   /sdk/v1/ptz              {"camera","command","action","speed"} -> {"pan","tilt","zoom"}
//
// And one call for whoever runs the simulator, without a session:
//   /sim/v1/counters         {}  -> {"lookups","lookupsRefused","codesAsked","sdkRequests"}
//       the requests served since the start: web-API lookups (refused ones
//       included), those refused, the codes the answered ones listed, and
//       requests of the private protocol. Benches read it before and after a
//       run; it is not counted itself.
//
// With a certificate and key, the same server is served over HTTPS too, on a
// port of its own (libmicrohttpd's TLS, on GnuTLS; TLS 1.2 and 1.3): a site
// whose web API is reached at https://, its SDK's port staying plain.
//
// HTTP/1.1 comes from libmicrohttpd: keep-alive, Content-Length or chunked
// request bodies, one polling thread (epoll) for every connection. Its bounds:
// 256 connections at once (more wait to be accepted), a request head of
// at most 16 KiB (431 beyond), a body of at most 1 MiB (413 beyond), 30
// seconds idle before a connection is closed. Replies are JSON. The handlers
// run on the library's thread; the observers below may be called from any
// thread.
#ifndef VESTRA_SIM_SERVER_H_
#define VESTRA_SIM_SERVER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/Site.h"

struct MHD_Daemon;

namespace vestra_sim {

// PTZ command codes of the simulated SDK. Every successful command of the
// plug-in is followed by kPtzStop.
enum PtzCode : int32_t {
  kPtzStop = 1,
  kPtzZoomIn = 11,
  kPtzZoomOut = 12,
  kPtzTiltUp = 21,
  kPtzTiltDown = 22,
  kPtzPanLeft = 23,
  kPtzPanRight = 24,
};

// host:port as a URL writes it: an IPv6 address (any host with a colon) in
// brackets.
std::string HostAndPort(const std::string& host, int port);

struct ServerOptions {
  std::string address = "127.0.0.1";
  int port = 0;            // 0: a free port, see Server::port()
  std::string password;    // the password of every user of the site; required
  std::string appKey;      // the web API's application key
  std::string appSecret;   // the web API's signing secret
  int64_t maxClockSkewMs = 5 * 60 * 1000;  // oldest (and newest) "time" accepted
  int frameRate = 25;      // live-view frames per second the SDK is told to draw
  bool logRequests = false;  // one line per request on stderr
  // The web API's lookup reads "sysCodes" as codes separated by commas (at
  // most kMaxPageSize) and answers one entry per camera they name. Set, it
  // reads the whole text as one code, as a web API without lists does.
  bool singleCodeLookups = false;
  // PEM texts of the HTTPS port's certificate (chain) and private key; both
  // empty: no HTTPS port.
  std::string tlsCertificate;
  std::string tlsKey;
  int tlsPort = 0;  // 0: a free port, see Server::tlsPort()
  // Every web-API lookup is answered this much later, as a server across a
  // network would be (0..1000). Above 0 each connection is served by a
  // thread of its own, so that the delays of lookups on several connections
  // overlap.
  int lookupDelayMs = 0;
};

// The largest page the server serves, of the SDK's lists and of the web API's
// lookup, and so the most codes a lookup may list.
constexpr int32_t kMaxPageSize = 1000;

struct PtzRecord {
  std::string camera;
  int32_t command;
  int32_t action;
  int32_t speed;
};

struct PtzPosition {
  int32_t pan = 0;   // degrees, 0..359
  int32_t tilt = 0;  // degrees, -90..90
  int32_t zoom = 1;  // 1..30
};

struct LiveSession {
  uint32_t playHandle;
  std::string camera;
  uint32_t window;
  std::string user;
};

class Server {
 public:
  Server(Site site, ServerOptions options);
  ~Server();  // Stop()s.
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts serving on the library's thread (one for each
  // port). False with *error set when the options are unusable (one of the
  // certificate and the key without the other, or either refused), an
  // address cannot be bound or the library does not start.
  bool Start(std::string* error);

  // The port it listens on; valid after a successful Start.
  int port() const { return port_; }
  // The HTTPS port; 0 without one.
  int tlsPort() const { return tlsPort_; }

  // Stops serving: closes every connection, even one mid-request, and the
  // listening socket, and joins the library's thread. Idempotent; must not be
  // called from a request handler.
  void Stop();

  const Site& site() const { return site_; }

  // What the server has seen and holds, for tests and the log.
  std::vector<PtzRecord> PtzCommands() const;
  PtzPosition PositionOf(const std::string& camera) const;
  std::vector<LiveSession> LiveSessions() const;
  size_t LoggedInSessions() const;
  size_t LookupsAnswered() const;   // web API lookups with a valid signature
  size_t LookupsRefused() const;    // refused: signature, key, time, body or list too long
  size_t CodesAsked() const;        // codes listed in the answered lookups, empty ones included
  size_t SdkRequests() const;       // requests of the private protocol, /sdk/v1/...

 private:
  // One request as the handlers see it, and the library's callbacks that
  // gather it and send its reply (Server.cpp).
  struct HttpRequest;
  struct Callbacks;
  struct Reply {
    int status;
    std::string body;
  };

  Reply Handle(const HttpRequest& request);
  Reply WebApiLookup(const HttpRequest& request);
  // The cameras a lookup's sysCodes names, each once, in the order first
  // asked: its codes separated by commas, or the whole text as one code with
  // singleCodeLookups. Codes are compared exactly, spaces included.
  std::vector<const Camera*> NamedCameras(const std::string& sysCodes) const;
  Reply Counters() const;
  Reply Challenge();
  Reply Login(const HttpRequest& request);
  Reply Logout(const HttpRequest& request);
  Reply ListPage(const HttpRequest& request, const std::string& what);
  Reply StartPreview(const HttpRequest& request);
  Reply StopPreview(const HttpRequest& request);
  Reply Ptz(const HttpRequest& request);
  struct SessionState {
    std::string user;
    int64_t lastUsedMs;  // steady ms
    uint64_t lastUse;    // uses_ at the last use: orders uses within a millisecond
    size_t liveViews;
  };
  struct LiveEntry {
    LiveSession view;
    std::string session;  // the session that started it
  };

  // The user of the request's session, whose last use becomes now; "" when it
  // has none.
  std::string SessionUser(const HttpRequest& request);
  // Whether a session has been idle too long, with no live view to keep it.
  static bool Expired(const SessionState& state, int64_t now);
  // Ends a session and its live views. Under mu_.
  void EndSession(const std::string& session);

  const Site site_;
  const ServerOptions options_;
  // Start and Stop only.
  MHD_Daemon* daemon_ = nullptr;
  MHD_Daemon* tlsDaemon_ = nullptr;
  int port_ = 0;
  int tlsPort_ = 0;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, int64_t> nonces_;         // nonce -> expiry (steady ms)
  std::map<std::string, SessionState> sessions_;  // session -> its state
  uint64_t uses_ = 0;                             // session uses so far
  std::map<uint32_t, LiveEntry> live_;            // play handle -> live view
  uint32_t nextPlayHandle_ = 1;
  std::map<std::string, PtzPosition> positions_;
  std::vector<PtzRecord> ptzLog_;
  size_t lookupsAnswered_ = 0;
  size_t lookupsRefused_ = 0;
  size_t codesAsked_ = 0;
  // Counted on every SDK request, so kept off mu_.
  std::atomic<size_t> sdkRequests_{0};
};

}  // namespace vestra_sim

#endif  // VESTRA_SIM_SERVER_H_
