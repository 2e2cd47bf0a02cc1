/*
 * Serves the simulated VMS over libmicrohttpd. It offers a signed web API camera lookup, a
 * counters endpoint, and an SDK API with challenge-response login, session-checked list pages,
 * live view start and stop, and PTZ moves. The library calls Callbacks::OnRequest for each piece
 * of a request, and once a body is whole Handle routes it by path to one handler, whose Reply is
 * queued as a JSON response. Nonces, sessions, live views, PTZ positions and log, and lookup
 * counters are shared between the library's threads under mu_, while the SDK request count is a
 * separate atomic. Start must succeed before any request is served; Stop, which the destructor
 * also runs, ends both listeners.
 */
#include "sim/Server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_set>

#include "sim/Digest.h"

namespace vestra_sim {

namespace {

constexpr char kLookupPath[] = "/webapi/service/vss/getPlatCameraResListBySysCodes";
constexpr char kCountersPath[] = "/sim/v1/counters";
// Passed to each daemon separately, so with HTTPS on each listener has its own connection limit
// and idle timeout.
constexpr unsigned kMaxConnections = 256;
constexpr unsigned kIdleConnectionSeconds = 30;
// The library keeps a connection's request head, its read buffer and its
// reply's head in kConnectionMemoryBytes, and refuses a head that does not fit.
// Heads are held to half of it, so that every request let through has room
// for its reply.
constexpr size_t kConnectionMemoryBytes = 32 * 1024;
constexpr size_t kMaxRequestHeadBytes = 16 * 1024;
constexpr size_t kMaxRequestBodyBytes = 1024 * 1024;
// A nonce must be used within a minute of its challenge; at most kMaxNonces wait at once.
constexpr int64_t kNonceLifetimeMs = 60 * 1000;
constexpr size_t kMaxNonces = 1024;
constexpr size_t kMaxSessions = 1024;
// A session unused for this long expires, but only while it holds no live view (see Expired).
constexpr int64_t kSessionIdleMs = 30 * 60 * 1000;
constexpr size_t kMaxLiveViewsPerSession = 64;
// The PTZ log keeps the newest records; the oldest is dropped first.
constexpr size_t kMaxPtzLog = 10000;

// Nonce expiries and session idle times use the steady clock, so a change of the wall clock
// neither shortens nor stretches them.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wall-clock time, because the lookup's "time" field comes from the client's own clock.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The builders are made once: making one costs more than a small reply.
std::string Write(const Json::Value& value) {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder made;
    made["indentation"] = "";
    made["emitUTF8"] = true;
    return made;
  }();
  return Json::writeString(builder, value);
}

bool ReadObject(const std::string& text, Json::Value* value) {
  static const Json::CharReaderBuilder builder = [] {
    Json::CharReaderBuilder made;
    made["collectComments"] = false;
    return made;
  }();
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string error;
  // Valid JSON that is not an object, such as an array or a number, counts as a failure, so
  // handlers may index fields; a missing field then reads as null and fails the isString and
  // IsIntIn checks.
  return reader->parse(text.data(), text.data() + text.size(), value, &error) && value->isObject();
}

// An error reply in the web API's shape: a code and a message, no "data".
Json::Value Refusal(const char* code, const char* message) {
  Json::Value body;
  body["code"] = code;
  body["msg"] = message;
  return body;
}

Json::Value Error(const std::string& message) {
  Json::Value body;
  body["error"] = message;
  return body;
}

// Both ends inclusive: IsIntIn(v, 0, 1) accepts exactly 0 and 1, and a string such as "1" fails.
bool IsIntIn(const Json::Value& value, int64_t low, int64_t high) {
  return value.isInt64() && value.asInt64() >= low && value.asInt64() <= high;
}

}  // namespace

// One request as the handlers see it: made when its head is in, filled with
// the body as it arrives, deleted by the library's completion callback however
// the request ends. Its header and query lookups read the library's copies.
struct Server::HttpRequest {
  // The library's connection, not owned; used for the header and query lookups.
  MHD_Connection* connection;
  std::string method;
  std::string path;  // as the library decodes it, without the query
  std::string body;
  bool bodyTooLarge = false;  // past kMaxRequestBodyBytes: the rest is dropped

  // A header's value (its name in any case), or "" when absent.
  std::string Header(const char* name) const { return Value(MHD_HEADER_KIND, name); }
  // A query parameter's value as the library decodes it, or "" when absent.
  std::string QueryParam(const char* name) const { return Value(MHD_GET_ARGUMENT_KIND, name); }

 private:
  std::string Value(MHD_ValueKind kind, const char* name) const {
    const char* value = MHD_lookup_connection_value(connection, kind, name);
    // The library owns the returned text, so it is copied before returning.
    return value == nullptr ? std::string() : std::string(value);
  }
};

namespace {

// Queues a JSON reply, which the library sends from the body's own buffer and
// frees once sent.
MHD_Result Queue(MHD_Connection* connection, int status, std::string body) {
  // The reply's text moves to the heap so it outlives this call; the library frees it through the
  // callback once sent.
  auto* owned = new std::string(std::move(body));
  MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
      owned->size(), owned->data(), [](void* text) { delete static_cast<std::string*>(text); }, owned);
  if (response == nullptr) {
    // Creation failed, so the library never took the buffer and it is freed here.
    delete owned;
    return MHD_NO;
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json; charset=utf-8");
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
  // Queuing leaves the library its own reference to the response; this drops only this function's.
  MHD_destroy_response(response);
  return queued;
}

MHD_Result RefuseBody(MHD_Connection* connection) {
  return Queue(connection, 413, Write(Error("request body over 1 MiB")));
}

}  // namespace

struct Server::Callbacks {
  // The library calls this when a request's head is in, then for each piece
  // of its body, then once the body is whole, which is when the request is
  // answered. A head over its bound, or a body declared over its bound, is
  // refused before the body is read (the library then closes the connection);
  // a chunked body that grows past the bound is read to its end, dropped and
  // refused.
  static MHD_Result OnRequest(void* server, MHD_Connection* connection, const char* url, const char* method,
                              const char* /*version*/, const char* upload, size_t* uploadSize, void** state) {
    // Null on the first call for a request, the request object on every later one.
    auto* request = static_cast<HttpRequest*>(*state);
    if (request == nullptr) {
      *state = request = new HttpRequest{connection, method, url, std::string()};
      const MHD_ConnectionInfo* head =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
      // Missing head information is treated like a head over the bound.
      if (head == nullptr || head->header_size > kMaxRequestHeadBytes)
        return Queue(connection, 431, Write(Error("request head over 16 KiB")));
      const char* length =
          MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      // strtoull reads a value without digits as 0, so only a declared length above the bound is
      // refused here.
      if (length != nullptr && std::strtoull(length, nullptr, 10) > kMaxRequestBodyBytes)
        return RefuseBody(connection);
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      // Once set, the flag stays set: with 10 bytes short of the bound held, a 20-byte piece sets
      // it and every later piece is dropped.
      request->bodyTooLarge =
          request->bodyTooLarge || request->body.size() + *uploadSize > kMaxRequestBodyBytes;
      if (request->bodyTooLarge) {
        // Swapping with an empty string releases the buffer's capacity, not only its contents.
        std::string().swap(request->body);
      } else {
        request->body.append(upload, *uploadSize);
      }
      *uploadSize = 0;
      return MHD_YES;
    }
    // The call after the last piece: *uploadSize is 0 and the object already exists, so the
    // request is answered now.
    if (request->bodyTooLarge) return RefuseBody(connection);
    Server& self = *static_cast<Server*>(server);
    const int64_t started = SteadyMs();
    // The handler runs on the library's thread for this connection; the logged time covers Handle
    // alone, not the sending.
    Reply reply = self.Handle(*request);
    if (self.options_.logRequests)
      std::fprintf(stderr, "vestra-vms-sim: %s %s %d %lldms\n", request->method.c_str(),
                   request->path.c_str(), reply.status, static_cast<long long>(SteadyMs() - started));
    return Queue(connection, reply.status, std::move(reply.body));
  }

  static void OnCompleted(void* /*server*/, MHD_Connection* /*connection*/, void** state,
                          MHD_RequestTerminationCode /*why*/) {
    // Runs once for each request that got a state, whether it was answered, refused or broken off,
    // so each HttpRequest is deleted exactly once.
    delete static_cast<HttpRequest*>(*state);
    *state = nullptr;
  }
};

std::string HostAndPort(const std::string& host, int port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  // Any colon is taken as IPv6, so ("::1", 8080) gives "[::1]:8080" for the messages below.
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Server::Server(Site site, ServerOptions options) : site_(std::move(site)), options_(std::move(options)) {}

Server::~Server() { Stop(); }

bool Server::Start(std::string* error) {
  // Options are checked in turn, and the first failure sets *error and returns before anything
  // listens.
  if (options_.password.empty()) {
    *error = "no password is set for the site's users";
    return false;
  }
  if (options_.appKey.empty() || options_.appSecret.empty()) {
    *error = "the web API needs an application key and secret";
    return false;
  }
  if (options_.frameRate < 1 || options_.frameRate > 120) {
    *error = "the frame rate must lie between 1 and 120";
    return false;
  }
  // An IPv4 or an IPv6 address, in the form the SDK's login takes it. An IPv6
  // address means that address alone, not IPv4's as well.
  sockaddr_storage address{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(address);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
  // With a lookup delay, each connection gets its own thread so a sleeping lookup holds up only
  // its own connection; without one, a single internal thread polls every connection with epoll.
  unsigned flags = options_.lookupDelayMs > 0 ? MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION
                                              : MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
  if (options_.lookupDelayMs < 0 || options_.lookupDelayMs > 1000) {
    *error = "the lookup delay must lie between 0 and 1000 ms";
    return false;
  }
  // Port 0 lets the system choose one; the bound port is read back below into port_.
  const bool portOk = options_.port >= 0 && options_.port <= 65535;
  if (portOk && ::inet_pton(AF_INET, options_.address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(options_.port));
  } else if (portOk && ::inet_pton(AF_INET6, options_.address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(options_.port));
    flags |= MHD_USE_IPv6;
  } else {
    *error = "cannot listen on " + HostAndPort(options_.address, options_.port) +
             ": not an IPv4 or IPv6 address and a port";
    return false;
  }
  // Setting either TLS option turns HTTPS on, and then both are required.
  const bool tls = !options_.tlsCertificate.empty() || !options_.tlsKey.empty();
  if (tls && (options_.tlsCertificate.empty() || options_.tlsKey.empty())) {
    *error = "HTTPS needs both a certificate and a private key";
    return false;
  }
  if (tls && (options_.tlsPort < 0 || options_.tlsPort > 65535)) {
    *error = "the HTTPS port must lie between 0 and 65535";
    return false;
  }
  // Starts one daemon on address; its port, or 0 with *error set.
  const auto serve = [&](MHD_Daemon** daemon, bool https) {
    // SOCK_ADDR points at address, which the lambda captures by reference, so the TLS port written
    // into it before the second call is the one that daemon binds.
    const MHD_OptionItem common[] = {
        {MHD_OPTION_SOCK_ADDR, 0, &address},
        {MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kConnectionMemoryBytes), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, kIdleConnectionSeconds, nullptr},
        {MHD_OPTION_END, 0, nullptr},
    };
    // Cleared so that a failure which leaves errno untouched is not reported with an earlier
    // call's error.
    errno = 0;
    *daemon = https ? MHD_start_daemon(flags | MHD_USE_TLS, 0, nullptr, nullptr, &Callbacks::OnRequest, this,
                                       MHD_OPTION_ARRAY, common,
                                       MHD_OPTION_HTTPS_MEM_CERT, options_.tlsCertificate.c_str(),
                                       MHD_OPTION_HTTPS_MEM_KEY, options_.tlsKey.c_str(),
                                       MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::OnCompleted, nullptr,
                                       MHD_OPTION_END)
                    : MHD_start_daemon(flags, 0, nullptr, nullptr, &Callbacks::OnRequest, this,
                                       MHD_OPTION_ARRAY, common,
                                       MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::OnCompleted, nullptr,
                                       MHD_OPTION_END);
    const MHD_DaemonInfo* bound =
        *daemon == nullptr ? nullptr : MHD_get_daemon_info(*daemon, MHD_DAEMON_INFO_BIND_PORT);
    // No daemon, or a bound port of 0, means nothing is listening.
    if (bound == nullptr || bound->port == 0) {
      const int port = https ? options_.tlsPort : options_.port;
      *error = "cannot listen on " + HostAndPort(options_.address, port) + ": " +
               (errno != 0 ? std::strerror(errno)
                           : https ? "the HTTPS server did not start (is the certificate or the key refused?)"
                                   : "the HTTP server did not start");
      return 0;
    }
    return static_cast<int>(bound->port);
  };
  // Plain HTTP starts first; when it fails, Stop clears whatever was set up.
  port_ = serve(&daemon_, false);
  if (port_ == 0) {
    Stop();
    return false;
  }
  if (!tls) return true;
  // The family written above tells which view of address to update; both views share the same
  // storage.
  if (v4.sin_family == AF_INET) {
    v4.sin_port = htons(static_cast<uint16_t>(options_.tlsPort));
  } else {
    v6.sin6_port = htons(static_cast<uint16_t>(options_.tlsPort));
  }
  tlsPort_ = serve(&tlsDaemon_, true);
  if (tlsPort_ == 0) {
    // Also stops the plain daemon already running, so a failed Start leaves nothing listening.
    Stop();
    return false;
  }
  return true;
}

void Server::Stop() {
  // The TLS daemon stops first; each pointer is nulled so a second Stop, such as the destructor's,
  // does nothing.
  for (MHD_Daemon** daemon : {&tlsDaemon_, &daemon_}) {
    if (*daemon == nullptr) continue;
    MHD_stop_daemon(*daemon);
    *daemon = nullptr;
  }
}

Server::Reply Server::Handle(const HttpRequest& request) {
  // Every endpoint, the web API's included, takes POST alone; other methods are refused before any
  // path is looked at.
  if (request.method != "POST") return {405, Write(Error("only POST is served"))};
  // The lookup and the counters come before SDK counting and the session check: the lookup is
  // checked by its own signature and the counters need none.
  if (request.path == kLookupPath) return WebApiLookup(request);
  if (request.path == kCountersPath) return Counters();
  // Counts every /sdk/v1/ request, including challenges, logins, refused requests and unknown
  // paths.
  if (request.path.rfind("/sdk/v1/", 0) == 0) sdkRequests_.fetch_add(1, std::memory_order_relaxed);
  if (request.path == "/sdk/v1/login/challenge") return Challenge();
  if (request.path == "/sdk/v1/login") return Login(request);
  if (request.path.rfind("/sdk/v1/", 0) != 0) return {404, Write(Error("no such resource"))};
  // SessionUser also stamps the session as used now, and removes and refuses one that has idled
  // out.
  if (SessionUser(request).empty()) return {401, Write(Error("not logged in"))};
  if (request.path == "/sdk/v1/logout") return Logout(request);
  if (request.path == "/sdk/v1/controlUnits") return ListPage(request, "controlUnits");
  if (request.path == "/sdk/v1/regions") return ListPage(request, "regions");
  if (request.path == "/sdk/v1/cameras") return ListPage(request, "cameras");
  if (request.path == "/sdk/v1/preview/start") return StartPreview(request);
  if (request.path == "/sdk/v1/preview/stop") return StopPreview(request);
  if (request.path == "/sdk/v1/ptz") return Ptz(request);
  return {404, Write(Error("no such resource"))};
}

Server::Reply Server::WebApiLookup(const HttpRequest& request) {
  // Refusals are counted under mu_ together with their reply.
  const auto refuse = [this](int status, const char* code, const char* message) {
    std::lock_guard<std::mutex> lock(mu_);
    ++lookupsRefused_;
    return Reply{status, Write(Refusal(code, message))};
  };
  // The delay comes before any check, so refused lookups are delayed as well.
  if (options_.lookupDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(options_.lookupDelayMs));
  // The expected token is the lowercase MD5 hex of the path, the raw body and the secret joined
  // with nothing between them; the request's token parameter must equal it exactly.
  const std::string expected = Md5Hex(request.path + request.body + options_.appSecret);
  if (!SameText(request.QueryParam("token"), expected))
    return refuse(403, "0x02401003", "signature does not match");
  Json::Value body;
  if (!ReadObject(request.body, &body)) return refuse(400, "0x02401001", "body is not a JSON object");
  // A missing "appkey" reads as null and fails isString before any comparison.
  if (!body["appkey"].isString() || !SameText(body["appkey"].asString(), options_.appKey))
    return refuse(403, "0x02401002", "unknown application key");
  const int64_t now = WallMs();
  // The time must lie within maxClockSkewMs of the server's wall clock on either side: with a skew
  // of 5000 and now at 1,000,000, any value from 995,000 to 1,005,000 passes.
  if (!body["time"].isInt64() || body["time"].asInt64() < now - options_.maxClockSkewMs ||
      body["time"].asInt64() > now + options_.maxClockSkewMs)
    return refuse(403, "0x02401004", "request time is not current");
  if (!body["sysCodes"].isString() || !IsIntIn(body["pageNo"], 1, INT32_MAX) ||
      !IsIntIn(body["pageSize"], 1, kMaxPageSize))
    return refuse(400, "0x02401001", "sysCodes, pageNo or pageSize missing or invalid");

  const std::string sysCodes = body["sysCodes"].asString();
  // n commas mean n+1 codes, so at least kMaxPageSize commas means more codes than one page can
  // hold.
  if (!options_.singleCodeLookups && std::count(sysCodes.begin(), sysCodes.end(), ',') >= kMaxPageSize)
    return refuse(400, "0x02401001", "sysCodes lists more codes than the largest page");
  const std::vector<const Camera*> named = NamedCameras(sysCodes);
  const size_t pageSize = body["pageSize"].asUInt();
  // Paging over the cameras found: with 5 found and a pageSize of 2, pageNo 3 gives first 4 and
  // last 5, while pageNo 10 gives first 5 and last 5, an empty list with total 5.
  const size_t first = std::min(named.size(), static_cast<size_t>(body["pageNo"].asUInt() - 1) * pageSize);
  const size_t last = first + std::min(pageSize, named.size() - first);

  Json::Value list(Json::arrayValue);
  for (size_t i = first; i < last; ++i) {
    const Camera& camera = *named[i];
    Json::Value entry;
    entry["cameraId"] = camera.cameraId;
    entry["cameraIndexCode"] = camera.indexCode;
    entry["cameraName"] = camera.name;
    entry["status"] = camera.state;
    list.append(entry);
  }
  Json::Value reply;
  reply["code"] = "0";
  reply["msg"] = "success";
  // The total counts distinct cameras found, not codes asked.
  reply["data"]["total"] = Json::UInt64(named.size());
  // pageNo and pageSize are echoed back exactly as sent.
  reply["data"]["pageNo"] = body["pageNo"];
  reply["data"]["pageSize"] = body["pageSize"];
  reply["data"]["list"] = list;
  std::lock_guard<std::mutex> lock(mu_);
  ++lookupsAnswered_;
  // Counts commas plus one for each answered lookup, so unknown and repeated codes count, an empty
  // sysCodes counts as one, and in single-code mode a text with commas counts as several.
  codesAsked_ += static_cast<size_t>(std::count(sysCodes.begin(), sysCodes.end(), ',')) + 1;
  return {200, Write(reply)};
}

Server::Reply Server::Counters() const {
  Json::Value reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // lookups is the sum of answered and refused lookups.
    reply["lookups"] = Json::UInt64(lookupsAnswered_ + lookupsRefused_);
    reply["lookupsRefused"] = Json::UInt64(lookupsRefused_);
    reply["codesAsked"] = Json::UInt64(codesAsked_);
  }
  // The atomic SDK count is read outside mu_.
  reply["sdkRequests"] = Json::UInt64(SdkRequests());
  return {200, Write(reply)};
}

std::vector<const Camera*> Server::NamedCameras(const std::string& sysCodes) const {
  std::vector<const Camera*> named;
  // In single-code mode the whole sysCodes text, commas included, is one code.
  if (options_.singleCodeLookups) {
    if (const Camera* camera = site_.FindCamera(sysCodes)) named.push_back(camera);
    return named;
  }
  std::unordered_set<const Camera*> seen;
  for (size_t start = 0;;) {
    // find gives npos after the last comma, which the min turns into the text's end, so the last
    // piece is taken and ends the loop.
    const size_t comma = std::min(sysCodes.find(',', start), sysCodes.size());
    const Camera* camera = site_.FindCamera(sysCodes.substr(start, comma - start));
    // Unknown codes are skipped and repeats keep their first position: "a,b,a" gives a then b;
    // empty pieces, as in "a,,b", are looked up as empty codes.
    if (camera != nullptr && seen.insert(camera).second) named.push_back(camera);
    if (comma == sysCodes.size()) return named;
    start = comma + 1;
  }
}

Server::Reply Server::Challenge() {
  // 16 random bytes give a 32-character nonce.
  const std::string nonce = RandomHex(16);
  if (nonce.empty()) return {500, Write(Error("no random source"))};
  const int64_t now = SteadyMs();
  std::lock_guard<std::mutex> lock(mu_);
  // Only nonces whose expiry is already past are dropped here.
  for (auto it = nonces_.begin(); it != nonces_.end();)
    it = it->second < now ? nonces_.erase(it) : std::next(it);
  // Challenges need no login: refusing when full would let anyone lock logins
  // out, so the oldest nonce (earliest expiry) gives way instead.
  if (nonces_.size() >= kMaxNonces)
    nonces_.erase(std::min_element(nonces_.begin(), nonces_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; }));
  // The map holds each nonce's expiry, not its issue time.
  nonces_[nonce] = now + kNonceLifetimeMs;
  Json::Value reply;
  reply["nonce"] = nonce;
  return {200, Write(reply)};
}

Server::Reply Server::Login(const HttpRequest& request) {
  Json::Value body;
  if (!ReadObject(request.body, &body) || !body["user"].isString() || !body["nonce"].isString() ||
      !body["proof"].isString())
    return {400, Write(Error("user, nonce and proof expected"))};
  const std::string user = body["user"].asString();
  const std::string nonce = body["nonce"].asString();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The nonce is removed whether fresh or stale, and before the proof is checked, so each nonce
    // serves exactly one attempt.
    const auto found = nonces_.find(nonce);
    const bool fresh = found != nonces_.end() && found->second >= SteadyMs();
    if (found != nonces_.end()) nonces_.erase(found);
    if (!fresh) return {401, Write(Error("login refused"))};
  }
  // An unknown user and a wrong proof get the same reply, so the reply does not tell which users
  // exist.
  const bool known = std::find(site_.users.begin(), site_.users.end(), user) != site_.users.end();
  // The proof is the lowercase SHA-256 hex of nonce, user and password joined by colons, as in
  // "<nonce>:<user>:<password>".
  const std::string proof = Sha256Hex(nonce + ":" + user + ":" + options_.password);
  if (!known || !SameText(body["proof"].asString(), proof)) return {401, Write(Error("login refused"))};
  const std::string session = RandomHex(16);
  if (session.empty()) return {500, Write(Error("no random source"))};
  const int64_t now = SteadyMs();
  std::lock_guard<std::mutex> lock(mu_);
  // Hosts that end without a logout leave their sessions behind: idle ones
  // expire, and when still full the least recently used one makes room.
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = Expired(it->second, now) ? sessions_.erase(it) : std::next(it);
  // The smallest lastUse marks the least recently used session; EndSession also drops its live
  // views.
  if (sessions_.size() >= kMaxSessions)
    EndSession(std::min_element(sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) {
                 return a.second.lastUse < b.second.lastUse;
               })->first);
  // The fields are the user, the last-use time, the use stamp (uses_ grows on each login and each
  // session check, so stamps never tie) and no live views yet.
  sessions_[session] = SessionState{user, now, ++uses_, 0};
  Json::Value reply;
  reply["session"] = session;
  return {200, Write(reply)};
}

Server::Reply Server::Logout(const HttpRequest& request) {
  std::lock_guard<std::mutex> lock(mu_);
  // The session was checked in Handle; ending it also drops its live views.
  EndSession(request.Header("x-vestra-session"));
  return {200, "{}"};
}

bool Server::Expired(const SessionState& state, int64_t now) {
  // A session holding any live view never idles out: last used 31 minutes ago with no view it has
  // expired, but with one view it has not.
  return state.liveViews == 0 && now - state.lastUsedMs > kSessionIdleMs;
}

void Server::EndSession(const std::string& session) {
  // An unknown session changes nothing; a known one takes every live view that names it.
  if (sessions_.erase(session) == 0) return;
  for (auto it = live_.begin(); it != live_.end();)
    it = it->second.session == session ? live_.erase(it) : std::next(it);
}

std::string Server::SessionUser(const HttpRequest& request) {
  const int64_t now = SteadyMs();
  std::lock_guard<std::mutex> lock(mu_);
  // Without the header the lookup is for "", so the request counts as not logged in.
  const auto found = sessions_.find(request.Header("x-vestra-session"));
  if (found == sessions_.end()) return std::string();
  SessionState& state = found->second;
  // Expired sessions are removed here when touched; others wait for the next login's sweep.
  if (Expired(state, now)) {
    sessions_.erase(found);
    return std::string();
  }
  state.lastUsedMs = now;
  state.lastUse = ++uses_;
  return state.user;
}

Server::Reply Server::ListPage(const HttpRequest& request, const std::string& what) {
  Json::Value body;
  if (!ReadObject(request.body, &body) || !IsIntIn(body["pageNo"], 1, INT32_MAX) ||
      !IsIntIn(body["pageSize"], 1, kMaxPageSize))
    return {400, Write(Error("pageNo >= 1 and pageSize 1.." + std::to_string(kMaxPageSize) + " expected"))};
  const int64_t pageNo = body["pageNo"].asInt64();
  const int64_t pageSize = body["pageSize"].asInt64();
  // Any other value of what reads the cameras.
  const size_t total = what == "controlUnits" ? site_.controlUnits.size()
                       : what == "regions"    ? site_.regions.size()
                                              : site_.cameras.size();
  // Both limits fit in int64, so the product cannot overflow: with 7 items and a pageSize of 5,
  // pageNo 2 gives first 5 and last 7, and pageNo 3 gives first 7, an empty list.
  const size_t first = static_cast<size_t>(std::min<int64_t>((pageNo - 1) * pageSize, total));
  const size_t last = std::min(total, first + static_cast<size_t>(pageSize));

  Json::Value list(Json::arrayValue);
  for (size_t i = first; i < last; ++i) {
    Json::Value entry;
    if (what == "controlUnits") {
      const ControlUnit& unit = site_.controlUnits[i];
      entry["level"] = unit.level;
      entry["code"] = unit.code;
      entry["name"] = unit.name;
      entry["parentCode"] = unit.parentCode;
    } else if (what == "regions") {
      const Region& region = site_.regions[i];
      entry["level"] = region.level;
      entry["code"] = region.code;
      entry["name"] = region.name;
      entry["parentCode"] = region.parentCode;
      entry["controlUnitCode"] = region.controlUnitCode;
    } else {
      const Camera& camera = site_.cameras[i];
      // The SDK's camera fields differ in name from the web API's (indexCode and state rather than
      // cameraIndexCode and status).
      entry["indexCode"] = camera.indexCode;
      entry["name"] = camera.name;
      entry["state"] = camera.state;
      entry["deviceIndexCode"] = camera.deviceIndexCode;
      entry["regionCode"] = camera.regionCode;
    }
    list.append(entry);
  }
  Json::Value reply;
  reply["pageNo"] = Json::Int64(pageNo);
  reply["pageSize"] = Json::Int64(pageSize);
  reply["total"] = Json::UInt64(total);
  reply["list"] = list;
  return {200, Write(reply)};
}

Server::Reply Server::StartPreview(const HttpRequest& request) {
  Json::Value body;
  // Any window number from 0 to UINT32_MAX is accepted.
  if (!ReadObject(request.body, &body) || !body["camera"].isString() ||
      !IsIntIn(body["window"], 0, UINT32_MAX))
    return {400, Write(Error("camera and window expected"))};
  const Camera* camera = site_.FindCamera(body["camera"].asString());
  if (camera == nullptr) return {404, Write(Error("no such camera"))};
  // Only cameras whose state is kCameraOnline can be viewed.
  if (camera->state != kCameraOnline) return {409, Write(Error("camera is offline"))};
  const std::string session = request.Header("x-vestra-session");
  std::lock_guard<std::mutex> lock(mu_);
  // The session is looked up again under the lock, since it may have ended or been evicted after
  // Handle's check.
  const auto owner = sessions_.find(session);
  if (owner == sessions_.end()) return {401, Write(Error("not logged in"))};
  if (owner->second.liveViews >= kMaxLiveViewsPerSession) return {409, Write(Error("too many live views"))};
  // Handles skip 0 and any in use, and the counter wraps: after 0xFFFFFFFF is issued,
  // nextPlayHandle_ becomes 0 and the next view gets 1, or the next free handle above it.
  uint32_t handle = nextPlayHandle_;
  while (handle == 0 || live_.count(handle) != 0) ++handle;
  nextPlayHandle_ = handle + 1;
  // Each session's liveViews equals the number of live_ entries naming it, and StopPreview and
  // EndSession keep the two in step.
  ++owner->second.liveViews;
  live_[handle] = LiveEntry{
      LiveSession{handle, camera->indexCode, static_cast<uint32_t>(body["window"].asUInt64()), owner->second.user},
      session};
  Json::Value reply;
  reply["playHandle"] = handle;
  reply["frameRate"] = options_.frameRate;
  return {200, Write(reply)};
}

Server::Reply Server::StopPreview(const HttpRequest& request) {
  Json::Value body;
  // Handle 0 is never issued, so it is refused as malformed.
  if (!ReadObject(request.body, &body) || !IsIntIn(body["playHandle"], 1, UINT32_MAX))
    return {400, Write(Error("playHandle expected"))};
  std::lock_guard<std::mutex> lock(mu_);
  const auto found = live_.find(static_cast<uint32_t>(body["playHandle"].asUInt64()));
  if (found == live_.end()) return {404, Write(Error("no such live view"))};
  // A live view ends with its session, so its owner is still there.
  --sessions_.at(found->second.session).liveViews;
  live_.erase(found);
  return {200, "{}"};
}

Server::Reply Server::Ptz(const HttpRequest& request) {
  Json::Value body;
  // Any int32 command passes here; the switch below refuses unknown ones.
  if (!ReadObject(request.body, &body) || !body["camera"].isString() ||
      !IsIntIn(body["command"], INT32_MIN, INT32_MAX) || !IsIntIn(body["action"], 0, 1) ||
      !IsIntIn(body["speed"], 0, 7))
    return {400, Write(Error("camera, command, action 0..1 and speed 0..7 expected"))};
  const Camera* camera = site_.FindCamera(body["camera"].asString());
  if (camera == nullptr) return {404, Write(Error("no such camera"))};
  if (camera->state != kCameraOnline) return {409, Write(Error("camera is offline"))};
  if (!camera->ptz) return {409, Write(Error("camera has no pan, tilt or zoom"))};

  const int32_t command = body["command"].asInt();
  const int32_t action = body["action"].asInt();
  const int32_t speed = body["speed"].asInt();
  // Speed 0 moves as speed 1, so each move has at least one step.
  const int32_t step = std::max(speed, 1);
  std::lock_guard<std::mutex> lock(mu_);
  // A camera that has never moved starts from a default PtzPosition.
  PtzPosition position = positions_[camera->indexCode];
  // Only action 0 moves; action 1 leaves the position as it is but is still stored and logged.
  const bool moving = action == 0;
  switch (command) {
    case kPtzStop: break;
    // Zoom stays within 1..30 and tilt within -90..90, moving 5 degrees per step.
    case kPtzZoomIn: if (moving) position.zoom = std::min(position.zoom + step, 30); break;
    case kPtzZoomOut: if (moving) position.zoom = std::max(position.zoom - step, 1); break;
    case kPtzTiltUp: if (moving) position.tilt = std::min(position.tilt + 5 * step, 90); break;
    case kPtzTiltDown: if (moving) position.tilt = std::max(position.tilt - 5 * step, -90); break;
    // Pan wraps around 360: from 10 at speed 3 it goes left to (10 + 360 - 15) % 360 = 355; adding
    // 360 first keeps the sum non-negative.
    case kPtzPanLeft: if (moving) position.pan = (position.pan + 360 - 5 * step) % 360; break;
    case kPtzPanRight: if (moving) position.pan = (position.pan + 5 * step) % 360; break;
    // An unknown command returns before the position is written back or logged.
    default: return {400, Write(Error("unknown PTZ command"))};
  }
  positions_[camera->indexCode] = position;
  // At the bound the oldest record gives way to the new one.
  if (ptzLog_.size() >= kMaxPtzLog) ptzLog_.erase(ptzLog_.begin());
  ptzLog_.push_back({camera->indexCode, command, action, speed});
  Json::Value reply;
  reply["pan"] = position.pan;
  reply["tilt"] = position.tilt;
  reply["zoom"] = position.zoom;
  return {200, Write(reply)};
}

std::vector<PtzRecord> Server::PtzCommands() const {
  std::lock_guard<std::mutex> lock(mu_);
  // A copy taken under the lock, so callers read it without racing the handlers.
  return ptzLog_;
}

PtzPosition Server::PositionOf(const std::string& camera) const {
  std::lock_guard<std::mutex> lock(mu_);
  const auto found = positions_.find(camera);
  // A camera never moved reads as a default PtzPosition.
  return found == positions_.end() ? PtzPosition{} : found->second;
}

std::vector<LiveSession> Server::LiveSessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<LiveSession> sessions;
  // Only the view part of each entry is returned; the owning session stays internal.
  for (const auto& entry : live_) sessions.push_back(entry.second.view);
  return sessions;
}

size_t Server::LoggedInSessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Includes idle sessions not yet swept, since they are removed only at a login or when next
  // touched.
  return sessions_.size();
}

size_t Server::LookupsAnswered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lookupsAnswered_;
}

size_t Server::LookupsRefused() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lookupsRefused_;
}

size_t Server::CodesAsked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return codesAsked_;
}

// Relaxed order suffices: the count is read on its own and orders nothing else.
size_t Server::SdkRequests() const { return sdkRequests_.load(std::memory_order_relaxed); }

}  // namespace vestra_sim
