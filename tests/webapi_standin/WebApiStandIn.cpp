/*
 * Serves HTTP/1.1 on a loopback port. One acceptor thread takes connections and starts a named
 * thread for each, which reads request heads and bodies and answers from queued replies, then the
 * responder, then an empty list. Separate mutexes guard the replies, responder and recorded
 * requests (m_mutex), the capacity slots, the set of open sockets and the refusal state. A refusal
 * closes the listener and holds the port without listening until its deadline, then listens again.
 * The destructor sets m_stopping, which every wait polls, and joins all threads.
 */
#include "tests/webapi_standin/WebApiStandIn.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

#include <json/json.h>

#include "platform/Socket.h"
#include "sim/Digest.h"

namespace webapi_standin {
namespace {

// Every wait on a socket or a slot wakes at least this often to check m_stopping, so a stop takes
// effect within about this long.
constexpr int kPollMillis = 50;
// The acceptor's poll: how long a refusal of connections may wait to start.
constexpr int kAcceptPollMillis = 10;
// Limit on a buffered head and on a declared body; anything larger ends the connection without a
// reply.
constexpr size_t kMaxRequestBytes = 1 << 20;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Any status not listed still gets a well-formed status line, with the word "Status" as its
// reason.
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 301: return "Moved Permanently";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 429: return "Too Many Requests";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// Waits until fd is readable or the server stops. False when stopping.
bool WaitReadable(int fd, const std::atomic<bool>& stopping) {
  while (!stopping.load()) {
    if (vestra_platform::WaitReadable(fd, kPollMillis)) return true;
  }
  return false;
}

// As WaitReadable, but also false when nothing arrives within limit.
bool WaitReadableFor(int fd, const std::atomic<bool>& stopping, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stopping.load() && std::chrono::steady_clock::now() < deadline) {
    if (vestra_platform::WaitReadable(fd, kPollMillis)) return true;
  }
  return false;
}

std::thread NamedThread(std::function<void()> body) {
  std::thread thread(std::move(body));
  vestra_platform::NameThread(thread, kStandInThreadName);
  return thread;
}

// Loops because one send may write only part of the buffer; false on an error or a zero-byte send,
// with the bytes already sent left on the wire.
bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const long n = vestra_platform::Send(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Parses the head (request line and headers, CRLF-terminated) into *request.
bool ParseHead(const std::string& head, Received* request) {
  // Only the request line is required, and without a CRLF the whole head is that line. Target
  // "/a?b=1" gives path "/a" and query "b=1". Header lines without a colon are skipped, names are
  // lowercased, and a repeated header keeps its last value.
  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const size_t firstSpace = requestLine.find(' ');
  const size_t secondSpace = requestLine.find(' ', firstSpace + 1);
  if (firstSpace == std::string::npos || secondSpace == std::string::npos) return false;
  request->method = requestLine.substr(0, firstSpace);
  const std::string target = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const size_t question = target.find('?');
  request->path = target.substr(0, question);
  request->query = question == std::string::npos ? "" : target.substr(question + 1);
  // Stops once only the final CRLF is left, which Serve includes in the head it passes.
  while (lineEnd != std::string::npos && lineEnd + 2 < head.size()) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    request->headers[Lower(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  }
  return true;
}

}  // namespace

bool ReplySocket::Send(const std::string& bytes) { return !m_stopping.load() && SendAll(m_socket, bytes); }

// Sleeps in slices of at most kPollMillis so that a stop cuts the pause short: true when the whole
// duration passed, false on stopping.
bool ReplySocket::Pause(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (!m_stopping.load()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(kPollMillis)));
  }
  return false;
}

void ReplySocket::AwaitClientClose() {
  char chunk[4096];
  while (WaitReadable(m_socket, m_stopping)) {
    if (vestra_platform::Recv(m_socket, chunk, sizeof chunk) <= 0) return;
  }
}

void ReplySocket::Reset() { vestra_platform::SetResetOnClose(m_socket); }

// Without SO_REUSEADDR on this socket no other socket can bind the port, and
// with no listener on it the kernel answers a connection with a reset.
ClosedLoopbackPort::ClosedLoopbackPort() {
  m_socket = vestra_platform::BindLoopback(0, &m_port);
  if (m_socket < 0) throw std::runtime_error("closed port: bind");
}

ClosedLoopbackPort::~ClosedLoopbackPort() { vestra_platform::Close(m_socket); }

// cameraIdJson goes in verbatim as a JSON value: "7" gives a number, "\"7\"" a string.
std::string CameraListBody(const std::string& cameraIdJson) {
  return "{\"code\":\"0\",\"data\":{\"total\":1,\"list\":[{\"cameraId\":" + cameraIdJson + "}]}}";
}

std::string NamedCameraListBody(const std::string& cameraIdJson, const std::string& indexCode) {
  std::string quoted;
  // Only quotes and backslashes are escaped; every other character goes in as it is.
  for (char c : indexCode) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "{\"code\":\"0\",\"data\":{\"total\":1,\"list\":[{\"cameraId\":" + cameraIdJson +
         ",\"cameraIndexCode\":\"" + quoted + "\"}]}}";
}

std::string NamedEntry(const std::string& indexCode, int cameraId) {
  return R"({"cameraIndexCode":")" + indexCode + R"(","cameraId":)" + std::to_string(cameraId) + "}";
}

std::string EntryListBody(const std::vector<std::string>& entries) {
  std::string list;
  // total is the number of entries, so an empty vector gives total 0 and an empty list.
  for (const std::string& entry : entries) list += (list.empty() ? "" : ",") + entry;
  return R"({"code":"0","msg":"success","data":{"total":)" + std::to_string(entries.size()) +
         R"(,"list":[)" + list + "]}}";
}

// Scans the text instead of parsing JSON. It takes the characters between the first quote after
// the colon that follows the key and the next quote, so an escaped quote inside the value ends it.
// Empty when the key or a quote is missing.
std::string SysCodes(const std::string& body) {
  size_t at = body.find("\"sysCodes\"");
  if (at == std::string::npos) return "";
  at = body.find('"', body.find(':', at) + 1);
  if (at == std::string::npos) return "";
  const size_t end = body.find('"', at + 1);
  return end == std::string::npos ? "" : body.substr(at + 1, end - at - 1);
}

namespace {

// A lookup's body as a list-serving web API reads it.
struct Lookup {
  bool valid = false;  // sysCodes a string, pageNo and pageSize at least 1
  std::string sysCodes;
  uint64_t pageNo = 0;
  uint64_t pageSize = 0;
};

// The body's top-level object, null when it is not one.
Json::Value ReadObject(const std::string& body) {
  // Each call makes its own reader from the shared builder. A parse error or a non-object root
  // yields a null value, whose members read as null.
  static const Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string error;
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &error) || !root.isObject())
    return Json::Value();
  return root;
}

Lookup ReadLookup(const std::string& body) {
  const Json::Value root = ReadObject(body);
  const Json::Value& codes = root["sysCodes"];
  const Json::Value& pageNo = root["pageNo"];
  const Json::Value& pageSize = root["pageSize"];
  // isUInt64 rejects negatives, fractions, text and null, so a pageNo sent as the string "1" makes
  // the lookup invalid.
  if (!codes.isString() || !pageNo.isUInt64() || !pageSize.isUInt64() || pageNo.asUInt64() < 1 ||
      pageSize.asUInt64() < 1)
    return Lookup{};
  return Lookup{true, codes.asString(), pageNo.asUInt64(), pageSize.asUInt64()};
}

// Always returns at least one element: "" gives [""], and "a,,b" gives ["a","","b"].
std::vector<std::string> SplitAtCommas(const std::string& text) {
  std::vector<std::string> codes;
  for (size_t start = 0;;) {
    const size_t comma = std::min(text.find(',', start), text.size());
    codes.push_back(text.substr(start, comma - start));
    if (comma == text.size()) return codes;
    start = comma + 1;
  }
}

std::string WriteJson(const Json::Value& value) {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder made;
    made["indentation"] = "";
    made["emitUTF8"] = true;
    return made;
  }();
  return Json::writeString(builder, value);
}

Reply TooLongOrInvalid() {
  Json::Value body;
  body["code"] = "0x02401001";
  body["msg"] = "sysCodes, pageNo or pageSize invalid, or too many codes";
  return Reply{400, WriteJson(body)};
}

// The answer to lookup from codes, each named once in the order first asked,
// a page of at most largestPage entries.
Reply NamedEntries(const Lookup& lookup, const std::vector<std::string>& codes, const CameraIdOf& idOf,
                   size_t largestPage) {
  std::vector<std::pair<const std::string*, int>> named;
  std::set<std::string> seen;
  for (const std::string& code : codes) {
    // A duplicate code counts once, and a code that idOf does not know is left out of both the
    // page and the total.
    if (!seen.insert(code).second) continue;
    if (const std::optional<int> id = idOf(code)) named.emplace_back(&code, *id);
  }
  const uint64_t pageSize = std::min<uint64_t>(lookup.pageSize, largestPage);
  const uint64_t skipped = lookup.pageNo - 1;  // pages before the one asked
  // With 5 named entries and pageSize 2: pageNo 3 gives skipped 2, first 4 and last 5, so one
  // entry; pageNo 4 gives skipped 3 > 5/2 = 2, so first is 5 and the page is empty. The division
  // test keeps skipped * pageSize within named.size(), so a huge pageNo cannot overflow the
  // product.
  const uint64_t first =
      skipped > named.size() / pageSize ? named.size() : std::min<uint64_t>(named.size(), skipped * pageSize);
  const uint64_t last = first + std::min<uint64_t>(pageSize, named.size() - first);
  Json::Value list(Json::arrayValue);
  for (uint64_t i = first; i < last; ++i) {
    Json::Value entry;
    entry["cameraId"] = named[i].second;
    entry["cameraIndexCode"] = *named[i].first;
    list.append(entry);
  }
  Json::Value body;
  body["code"] = "0";
  body["msg"] = "success";
  body["data"]["total"] = Json::UInt64(named.size());
  // Echoes the requested pageNo and pageSize, even when largestPage made the page smaller.
  body["data"]["pageNo"] = Json::UInt64(lookup.pageNo);
  body["data"]["pageSize"] = Json::UInt64(lookup.pageSize);
  body["data"]["list"] = list;
  return Reply{200, WriteJson(body)};
}

CameraIdOf IdsIn(const std::map<std::string, int>& ids) {
  return [&ids](const std::string& code) -> std::optional<int> {
    const auto found = ids.find(code);
    if (found == ids.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace

std::vector<std::string> SysCodeList(const std::string& body) {
  const Json::Value codes = ReadObject(body)["sysCodes"];
  return codes.isString() ? SplitAtCommas(codes.asString()) : std::vector<std::string>{};
}

Reply ListLookupReply(const Received& request, const CameraIdOf& idOf, ListServing serving) {
  const Lookup lookup = ReadLookup(request.body);
  // Counts commas. With mostCodes 3, "a,b,c" (two commas) passes and "a,b,c,d" is refused;
  // mostCodes 0 refuses every lookup.
  if (!lookup.valid ||
      static_cast<size_t>(std::count(lookup.sysCodes.begin(), lookup.sysCodes.end(), ',')) >= serving.mostCodes)
    return TooLongOrInvalid();
  // A largestPage of 0 is raised to 1, which keeps the divisor in NamedEntries nonzero.
  return NamedEntries(lookup, SplitAtCommas(lookup.sysCodes), idOf, std::max<size_t>(serving.largestPage, 1));
}

Reply ListLookupReply(const Received& request, const std::map<std::string, int>& ids, ListServing serving) {
  return ListLookupReply(request, IdsIn(ids), serving);
}

Reply SingleCodeLookupReply(const Received& request, const CameraIdOf& idOf) {
  const Lookup lookup = ReadLookup(request.body);
  if (!lookup.valid) return TooLongOrInvalid();
  // The whole sysCodes string, commas included, is one code, and the page is limited only by the
  // request's own pageSize.
  return NamedEntries(lookup, {lookup.sysCodes}, idOf, lookup.pageSize);
}

Reply SingleCodeLookupReply(const Received& request, const std::map<std::string, int>& ids) {
  return SingleCodeLookupReply(request, IdsIn(ids));
}

// Port 0 lets the system choose; a failed bind throws before any thread starts.
WebApiStandIn::WebApiStandIn(std::string secret) : m_secret(std::move(secret)) {
  m_listener = vestra_platform::BindLoopbackAgain(0, 64, &m_port);
  if (m_listener < 0) throw std::runtime_error("stand-in: bind/listen");
  m_acceptor = NamedThread([this] { AcceptLoop(); });
}

WebApiStandIn::~WebApiStandIn() {
  // m_stopping comes first, so that the acceptor and every connection leave their polls. The
  // acceptor is joined before the connection threads because it is the thread that appends to
  // m_connections.
  m_stopping.store(true);
  m_acceptor.join();
  for (Connection& connection : m_connections) connection.thread.join();
  if (m_listener >= 0) vestra_platform::Close(m_listener);
  if (m_portHolder >= 0) vestra_platform::Close(m_portHolder);
}

void WebApiStandIn::QueueReply(Reply reply) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_replies.push_back(std::move(reply));
}

void WebApiStandIn::SetResponder(std::function<Reply(const Received&)> responder) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_responder = std::move(responder);
}

void WebApiStandIn::SetReplyDelay(std::chrono::microseconds delay) {
  m_replyDelayMicros.store(delay.count());
}

void WebApiStandIn::SetRecording(bool recording) { m_recording.store(recording); }

void WebApiStandIn::SetConnectionPolicy(ConnectionPolicy policy) {
  m_maxRequests.store(policy.maxRequests);
  m_idleCloseMillis.store(policy.idleClose.count());
}

// Setting the peak to the current count starts a fresh measurement under the new capacity; waking
// every waiter lets each recheck a raised limit.
void WebApiStandIn::SetCapacity(Capacity capacity) {
  {
    std::lock_guard<std::mutex> lock(m_slotMutex);
    m_capacity = capacity;
    m_peakInService = m_inService;
  }
  m_slotFreed.notify_all();
}

int WebApiStandIn::PeakInService() const {
  std::lock_guard<std::mutex> lock(m_slotMutex);
  return m_peakInService;
}

std::vector<Received> WebApiStandIn::Requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

std::string WebApiStandIn::Md5Hex(const std::string& text) { return vestra_sim::Md5Hex(text); }

void WebApiStandIn::RefuseConnectionsFor(std::chrono::milliseconds duration) {
  {
    std::unique_lock<std::mutex> lock(m_refusalMutex);
    const auto until = std::chrono::steady_clock::now() + duration;
    m_refuseUntil = m_refusing || m_refusalAsked ? std::max(m_refuseUntil, until) : until;
    m_refusalAsked = true;
    m_refusalStarted.wait(lock, [this] { return !m_refusalAsked || m_stopping.load(); });
  }
  ++m_restarts;
  ShutDownLiveConnections();
}

// Only the acceptor thread calls this, so the listener and the port holder change on that thread
// alone until the destructor joins it.
bool WebApiStandIn::Refusing() {
  std::lock_guard<std::mutex> lock(m_refusalMutex);
  if (m_refusalAsked) {
    // Nothing listens from here on; the port stays held, so that no other
    // socket takes it meanwhile.
    if (!m_refusing) {
      vestra_platform::Close(m_listener);
      int port = 0;
      m_listener = -1;
      m_portHolder = vestra_platform::BindLoopbackAgain(m_port, 0, &port);
      m_refusing = true;
    }
    m_refusalAsked = false;
    m_refusalStarted.notify_all();
  }
  // The listener is rebound before the holder is closed, and m_refusing clears only once the
  // listener exists.
  if (m_refusing && std::chrono::steady_clock::now() >= m_refuseUntil) {
    int port = 0;
    m_listener = vestra_platform::BindLoopbackAgain(m_port, 64, &port);
    if (m_listener < 0) return true;  // tried again at the next poll
    if (m_portHolder >= 0) vestra_platform::Close(m_portHolder);
    m_portHolder = -1;
    m_refusing = false;
  }
  return m_refusing;
}

// Shuts down rather than closes: each connection's thread erases its socket under m_liveMutex
// before closing it, so only descriptors that are still open are shut down here.
void WebApiStandIn::ShutDownLiveConnections() {
  std::lock_guard<std::mutex> lock(m_liveMutex);
  for (const int connection : m_live) vestra_platform::ShutDown(connection);
}

void WebApiStandIn::AcceptLoop() {
  while (!m_stopping.load()) {
    if (Refusing()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptPollMillis));
      continue;
    }
    if (!vestra_platform::WaitReadable(m_listener, kAcceptPollMillis)) continue;
    const int connection = vestra_platform::Accept(m_listener);
    if (connection < 0) continue;
    // Replies go out at once rather than waiting for the client's ACK of the
    // previous segment.
    vestra_platform::SetNoDelay(connection);
    m_accepted.fetch_add(1);
    {
      std::lock_guard<std::mutex> lock(m_liveMutex);
      m_live.insert(connection);
    }
    JoinEndedConnections();
    // The flag lives on the heap, so its address stays fixed when m_connections reallocates or is
    // swapped.
    auto ended = std::make_unique<std::atomic<bool>>(false);
    std::atomic<bool>* flag = ended.get();
    m_connections.push_back(Connection{NamedThread([this, connection, flag] {
                                         Serve(connection);
                                         {
                                           std::lock_guard<std::mutex> lock(m_liveMutex);
                                           m_live.erase(connection);
                                         }
                                         vestra_platform::Close(connection);
                                         flag->store(true);
                                       }),
                                       std::move(ended)});
  }
  // A refusal asked as the stand-in stops has nothing left to wait for.
  std::lock_guard<std::mutex> lock(m_refusalMutex);
  m_refusalStarted.notify_all();
}

// Threads of closed connections are joined as new ones arrive, so a long run
// with many short-lived connections keeps only the live threads.
void WebApiStandIn::JoinEndedConnections() {
  std::vector<Connection> live;
  for (Connection& connection : m_connections) {
    if (connection.ended->load()) {
      connection.thread.join();
    } else {
      live.push_back(std::move(connection));
    }
  }
  m_connections.swap(live);
}

// A queued reply is used once, in FIFO order, before the responder; with neither, an empty list is
// returned. The responder runs under m_mutex, so it must not call QueueReply, SetResponder or
// Requests, which take the same lock.
Reply WebApiStandIn::Answer(const Received& request) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_recording.load()) m_requests.push_back(request);
  if (!m_replies.empty()) {
    Reply reply = std::move(m_replies.front());
    m_replies.pop_front();
    return reply;
  }
  if (m_responder) return m_responder(request);
  return Reply{200, "{\"data\":{\"list\":[]}}"};
}

bool WebApiStandIn::TakeSlot() {
  std::unique_lock<std::mutex> lock(m_slotMutex);
  while (m_capacity.limit > 0 && m_inService >= m_capacity.limit) {
    if (m_capacity.overflow == Capacity::Overflow::kRefuse || m_stopping.load()) return false;
    m_slotFreed.wait_for(lock, std::chrono::milliseconds(kPollMillis));
  }
  m_peakInService = std::max(m_peakInService, ++m_inService);
  return true;
}

void WebApiStandIn::ReleaseSlot() {
  {
    std::lock_guard<std::mutex> lock(m_slotMutex);
    --m_inService;
  }
  m_slotFreed.notify_one();
}

Reply WebApiStandIn::RefuseForCapacity(const Received& request) {
  ++m_refusedForCapacity;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_recording.load()) m_requests.push_back(request);
  return Reply{503, "{\"code\":\"503\",\"msg\":\"server busy\"}"};
}

void WebApiStandIn::Serve(int connection) {
  // A request read after a restart closed the connection is never answered.
  const int restarts = m_restarts.load();
  std::string pending;
  char chunk[4096];
  for (int served = 0;; ++served) {
    const int maxRequests = m_maxRequests.load();
    // A value of 0 means unlimited; the policy is reread for each request, so a change also
    // applies to open connections.
    if (maxRequests > 0 && served >= maxRequests) break;
    const std::chrono::milliseconds idleClose(m_idleCloseMillis.load());
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      // The idle limit applies only while no byte of a next request has arrived; once part of a
      // head is buffered, only a stop ends the wait.
      const bool readable = idleClose.count() > 0 && pending.empty()
                                ? WaitReadableFor(connection, m_stopping, idleClose)
                                : WaitReadable(connection, m_stopping);
      if (pending.size() > kMaxRequestBytes || !readable) return;
      const long n = vestra_platform::Recv(connection, chunk, sizeof chunk);
      if (n <= 0) return;
      pending.append(chunk, static_cast<size_t>(n));
    }
    Received request;
    if (!ParseHead(pending.substr(0, headEnd + 2), &request)) break;
    const auto lengthHeader = request.headers.find("content-length");
    const size_t bodyLength =
        lengthHeader == request.headers.end() ? 0 : std::stoul(lengthHeader->second);
    if (bodyLength > kMaxRequestBytes) break;
    while (pending.size() < headEnd + 4 + bodyLength) {
      if (!WaitReadable(connection, m_stopping)) break;
      const long n = vestra_platform::Recv(connection, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
    }
    if (pending.size() < headEnd + 4 + bodyLength || m_restarts.load() != restarts) break;
    // Held until the reply is written, on every way out of this round.
    struct Slot {
      WebApiStandIn* holder;
      ~Slot() {
        if (holder != nullptr) holder->ReleaseSlot();
      }
    } slot{TakeSlot() ? this : nullptr};
    const auto arrived = std::chrono::steady_clock::now();
    request.body = pending.substr(headEnd + 4, bodyLength);
    pending.erase(0, headEnd + 4 + bodyLength);
    // The query must be exactly "token=" followed by Md5Hex(path + body + secret); for path "/x",
    // an empty body and secret "s", that is Md5Hex("/xs"). Any extra query parameter makes the
    // token invalid.
    request.tokenValid = request.query == "token=" + Md5Hex(request.path + request.body + m_secret);
    ++m_received;

    // The slot is taken only after the whole request is read, so waiting for bytes holds no
    // capacity; a failed take leaves holder null, and the request gets a 503.
    const bool refused = slot.holder == nullptr;
    const Reply reply = refused ? RefuseForCapacity(request) : Answer(request);
    // The delay counts from the request's arrival, so time spent in the responder is part of it;
    // refused requests are answered at once.
    const std::chrono::microseconds delay =
        refused ? std::chrono::microseconds(0)
                : std::chrono::microseconds(m_replyDelayMicros.load()) + reply.delay;
    if (delay.count() > 0) std::this_thread::sleep_until(arrived + delay);
    // A scripted reply writes to the socket itself, and the connection ends after it.
    if (reply.script) {
      ++m_repliesBegun;
      ReplySocket socket(connection, m_stopping);
      reply.script(socket);
      break;
    }
    // Status line, headers and body in one buffer: one send per reply.
    const auto response = [&reply](const std::string& body) {
      std::string bytes = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                          "\r\nContent-Type: " + reply.contentType + "\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n";
      for (const std::string& header : reply.headers) bytes += header + "\r\n";
      return bytes + "\r\n" + body;
    };
    ++m_repliesBegun;
    if (!SendAll(connection, response(reply.body))) break;
    // Sends a second copy of the response, or of strayBody when it is set, after the pause;
    // stopping ends the connection before the copy is sent.
    if (reply.strayCopyAfter.count() > 0) {
      ReplySocket socket(connection, m_stopping);
      if (!socket.Pause(reply.strayCopyAfter) ||
          !SendAll(connection, response(reply.strayBody.empty() ? reply.body : reply.strayBody))) {
        break;
      }
      ++m_straysSent;
    }
    // Starts the refusal from this connection's thread. RefuseConnectionsFor waits for the
    // acceptor and then shuts down the live connections, this one included, so the loop ends here.
    if (reply.refuseConnectionsAfter.count() > 0) {
      RefuseConnectionsFor(reply.refuseConnectionsAfter);
      break;
    }
    // Connections stay open by default; only a "close" value, in any case, ends the connection
    // after the reply.
    if (Lower(request.headers["connection"]) == "close") break;
  }
}

}  // namespace webapi_standin
