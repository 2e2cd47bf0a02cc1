#include "tests/webapi_standin/WebApiStandIn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace webapi_standin {
namespace {

constexpr int kPollMillis = 50;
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

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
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
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPollMillis) > 0) return true;
  }
  return false;
}

// As WaitReadable, but also false when nothing arrives within limit.
bool WaitReadableFor(int fd, const std::atomic<bool>& stopping, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!stopping.load() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kPollMillis) > 0) return true;
  }
  return false;
}

std::thread NamedThread(std::function<void()> body) {
  std::thread thread(std::move(body));
  pthread_setname_np(thread.native_handle(), kStandInThreadName);
  return thread;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Parses the head (request line and headers, CRLF-terminated) into *request.
bool ParseHead(const std::string& head, Received* request) {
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
    if (recv(m_socket, chunk, sizeof chunk, 0) <= 0) return;
  }
}

void ReplySocket::Reset() {
  const linger abort{1, 0};
  setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// Without SO_REUSEADDR on this socket no other socket can bind the port, and
// with no listener on it the kernel answers a connection with a reset.
ClosedLoopbackPort::ClosedLoopbackPort() {
  m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_socket < 0) throw std::runtime_error("closed port: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(m_socket);
    throw std::runtime_error("closed port: bind");
  }
  m_port = ntohs(address.sin_port);
}

ClosedLoopbackPort::~ClosedLoopbackPort() { close(m_socket); }

std::string CameraListBody(const std::string& cameraIdJson) {
  return "{\"code\":\"0\",\"data\":{\"total\":1,\"list\":[{\"cameraId\":" + cameraIdJson + "}]}}";
}

std::string NamedCameraListBody(const std::string& cameraIdJson, const std::string& indexCode) {
  std::string quoted;
  for (char c : indexCode) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return "{\"code\":\"0\",\"data\":{\"total\":1,\"list\":[{\"cameraId\":" + cameraIdJson +
         ",\"cameraIndexCode\":\"" + quoted + "\"}]}}";
}

WebApiStandIn::WebApiStandIn(std::string secret) : m_secret(std::move(secret)) {
  m_listener = socket(AF_INET, SOCK_STREAM, 0);
  if (m_listener < 0) throw std::runtime_error("stand-in: socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(m_listener, 64) != 0 ||
      getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(m_listener);
    throw std::runtime_error("stand-in: bind/listen");
  }
  m_port = ntohs(address.sin_port);
  m_acceptor = NamedThread([this] { AcceptLoop(); });
}

WebApiStandIn::~WebApiStandIn() {
  m_stopping.store(true);
  m_acceptor.join();
  for (Connection& connection : m_connections) connection.thread.join();
  close(m_listener);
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

std::vector<Received> WebApiStandIn::Requests() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

std::string WebApiStandIn::Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) return "";
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

void WebApiStandIn::AcceptLoop() {
  while (WaitReadable(m_listener, m_stopping)) {
    const int connection = accept(m_listener, nullptr, nullptr);
    if (connection < 0) continue;
    // Replies go out at once rather than waiting for the client's ACK of the
    // previous segment.
    const int noDelay = 1;
    setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    m_accepted.fetch_add(1);
    JoinEndedConnections();
    auto ended = std::make_unique<std::atomic<bool>>(false);
    std::atomic<bool>* flag = ended.get();
    m_connections.push_back(Connection{NamedThread([this, connection, flag] {
                                         Serve(connection);
                                         flag->store(true);
                                       }),
                                       std::move(ended)});
  }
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

void WebApiStandIn::Serve(int connection) {
  std::string pending;
  char chunk[4096];
  for (int served = 0;; ++served) {
    const int maxRequests = m_maxRequests.load();
    if (maxRequests > 0 && served >= maxRequests) break;
    const std::chrono::milliseconds idleClose(m_idleCloseMillis.load());
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
      const bool readable = idleClose.count() > 0 && pending.empty()
                                ? WaitReadableFor(connection, m_stopping, idleClose)
                                : WaitReadable(connection, m_stopping);
      if (pending.size() > kMaxRequestBytes || !readable) {
        close(connection);
        return;
      }
      const ssize_t n = recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0) {
        close(connection);
        return;
      }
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
      const ssize_t n = recv(connection, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
    }
    if (pending.size() < headEnd + 4 + bodyLength) break;
    const auto arrived = std::chrono::steady_clock::now();
    request.body = pending.substr(headEnd + 4, bodyLength);
    pending.erase(0, headEnd + 4 + bodyLength);
    request.tokenValid = request.query == "token=" + Md5Hex(request.path + request.body + m_secret);

    const Reply reply = Answer(request);
    const std::chrono::microseconds delay =
        std::chrono::microseconds(m_replyDelayMicros.load()) + reply.delay;
    if (delay.count() > 0) std::this_thread::sleep_until(arrived + delay);
    if (reply.script) {
      ++m_repliesBegun;
      ReplySocket socket(connection, m_stopping);
      reply.script(socket);
      break;
    }
    // Status line, headers and body in one buffer: one send per reply.
    std::string response = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(reply.body.size()) + "\r\n";
    for (const std::string& header : reply.headers) response += header + "\r\n";
    response += "\r\n" + reply.body;
    ++m_repliesBegun;
    if (!SendAll(connection, response)) break;
    if (reply.strayCopyAfter.count() > 0) {
      ReplySocket socket(connection, m_stopping);
      if (!socket.Pause(reply.strayCopyAfter) || !SendAll(connection, response)) break;
    }
    if (Lower(request.headers["connection"]) == "close") break;
  }
  close(connection);
}

}  // namespace webapi_standin
