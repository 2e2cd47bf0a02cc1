/*
 * POSIX sockets behind the platform interface. Every socket is created with SOCK_CLOEXEC, so
 * started programs do not inherit it. Both bind functions go through BindLoopbackTo, and both
 * waits go through WaitFor. Connect walks the resolved addresses with a non-blocking connect and a
 * poll. Send, Recv and poll retry calls cut short by a signal, and failures leave errno set for
 * LastCallWouldBlock and LastErrorText.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Socket.h"

namespace vestra_platform {

namespace {

bool WaitFor(int socket, short events, int timeoutMs) {
  pollfd p{socket, events, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeoutMs);
  } while (n < 0 && errno == EINTR);
  // A result of 0 is a timeout. POLLERR or POLLHUP also count as ready, since any returned event
  // makes n positive.
  return n > 0;
}

}  // namespace

namespace {

// A socket bound to 127.0.0.1:port, listening when backlog > 0; with reuse,
// it may take a port whose closed connections still linger.
int BindLoopbackTo(int port, bool reuse, int backlog, int* bound) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return kNoSocket;
  if (reuse) {
    // SO_REUSEADDR lets bind take a port still held by closed connections in TIME_WAIT.
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a port; getsockname then reads the chosen port into *bound.
  address.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (backlog > 0 && ::listen(s, backlog) != 0) ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(s);
    return kNoSocket;
  }
  *bound = ntohs(address.sin_port);
  return s;
}

}  // namespace

int BindLoopback(int backlog, int* port) { return BindLoopbackTo(0, false, backlog, port); }

int BindLoopbackAgain(int port, int backlog, int* bound) { return BindLoopbackTo(port, true, backlog, bound); }

int Accept(int listener) {
  const int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  return s < 0 ? kNoSocket : s;
}

int Connect(const std::string& host, int port, int timeoutMs, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    *error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
    return kNoSocket;
  }
  int s = kNoSocket;
  *error = "cannot connect to " + host + ":" + service;
  // Stops at the first address that connects. Each failed address appends its reason, giving for
  // example "cannot connect to h:80: Connection refused".
  for (addrinfo* a = found; a != nullptr && s < 0; a = a->ai_next) {
    // A socket that connects stays non-blocking for its caller.
    s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (s < 0) continue;
    int rc = ::connect(s, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      // Stays ETIMEDOUT when poll times out; otherwise SO_ERROR gives the result of the connect,
      // with 0 for success.
      int soError = ETIMEDOUT;
      if (WaitFor(s, POLLOUT, timeoutMs)) {
        socklen_t len = sizeof soError;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len);
      }
      rc = soError == 0 ? 0 : -1;
      // Copied into errno so that strerror below reports the real cause.
      if (soError != 0) errno = soError;
    }
    if (rc != 0) {
      *error += std::string(": ") + std::strerror(errno);
      ::close(s);
      s = kNoSocket;
    }
  }
  ::freeaddrinfo(found);
  return s;
}

void SetNoDelay(int socket) {
  const int on = 1;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void SetResetOnClose(int socket) {
  // Linger on with a zero timeout: close discards unsent data and sends a reset.
  const linger abort{1, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

bool WaitReadable(int socket, int timeoutMs) { return WaitFor(socket, POLLIN, timeoutMs); }
bool WaitWritable(int socket, int timeoutMs) { return WaitFor(socket, POLLOUT, timeoutMs); }

long Send(int socket, const char* data, size_t size) {
  ssize_t n;
  do {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    n = ::send(socket, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

long Recv(int socket, char* data, size_t size) {
  ssize_t n;
  do {
    n = ::recv(socket, data, size, 0);
  } while (n < 0 && errno == EINTR);
  return static_cast<long>(n);
}

// Both values are checked because POSIX allows them to differ.
bool LastCallWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

std::string LastErrorText() { return std::strerror(errno); }

void ShutDown(int socket) { ::shutdown(socket, SHUT_RDWR); }

void Close(int socket) { ::close(socket); }

// Linux refuses names longer than 15 bytes, and the thread then keeps its old name.
void NameThread(std::thread& thread, const char* name) {
  ::pthread_setname_np(thread.native_handle(), name);
}

}  // namespace vestra_platform
