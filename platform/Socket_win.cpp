// Winsock, started once per process on first use and never cleaned up (other
// users of Winsock in the process count their own starts).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

#include "platform/Socket.h"

namespace vestra_platform {

namespace {

// The function-local static runs WSAStartup only once, even when many threads call it. A failure
// is remembered, so every later call fails too.
bool Started() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// Native and Handle are inverses. kNoSocket, which is -1, widens through intptr_t to all one bits,
// the value of INVALID_SOCKET.
SOCKET Native(int socket) { return static_cast<SOCKET>(static_cast<intptr_t>(socket)); }
int Handle(SOCKET socket) { return socket == INVALID_SOCKET ? kNoSocket : static_cast<int>(socket); }

// select rather than WSAPoll: WSAPoll does not report a failed connect.
bool WaitFor(int socket, bool write, int timeoutMs) {
  // Winsock's select ignores its first argument. The failed set is where a failed connect shows
  // up.
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(Native(socket), &ready);
  FD_SET(Native(socket), &failed);
  // For example, 2500 ms gives 2 seconds and 500000 microseconds.
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // Only one of the read and write sets is passed, while errors on the socket also end the wait
  // through failed.
  return ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &limit) > 0;
}

// WSA_FLAG_NO_HANDLE_INHERIT keeps started programs from inheriting the socket;
// WSA_FLAG_OVERLAPPED matches the sockets that socket() creates.
SOCKET NewSocket(int family, int type, int protocol) {
  return ::WSASocketW(family, type, protocol, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

// Both binds keep other sockets off the port even when they ask to share it.
int BindLoopbackAgain(int port, int backlog, int* bound) {
  if (!Started()) return kNoSocket;
  const SOCKET s = NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kNoSocket;
  // SO_EXCLUSIVEADDRUSE has to be set before bind for it to keep other sockets off the port.
  const BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  // getsockname reads back the port that was chosen when port was 0.
  int length = sizeof address;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (backlog > 0 && ::listen(s, backlog) != 0) ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  *bound = ntohs(address.sin_port);
  return Handle(s);
}

// Port 0, so each call gets a fresh ephemeral port.
int BindLoopback(int backlog, int* port) { return BindLoopbackAgain(0, backlog, port); }

int Accept(int listener) {
  const SOCKET s = ::accept(Native(listener), nullptr, nullptr);
  // accept takes no flags, so inheritance is turned off on the new handle afterwards.
  if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return Handle(s);
}

int Connect(const std::string& host, int port, int timeoutMs, std::string* error) {
  if (!Started()) {
    *error = "Winsock did not start";
    return kNoSocket;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // Winsock's getaddrinfo sets the Winsock last error, which LastErrorText reads.
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    *error = "cannot resolve " + host + ": " + LastErrorText();
    return kNoSocket;
  }
  SOCKET s = INVALID_SOCKET;
  *error = "cannot connect to " + host + ":" + service;
  for (addrinfo* a = found; a != nullptr && s == INVALID_SOCKET; a = a->ai_next) {
    s = NewSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    // The socket is made non-blocking before connect, so connect returns WSAEWOULDBLOCK at once
    // and the wait below bounds it by timeoutMs.
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    int rc = ::connect(s, a->ai_addr, static_cast<int>(a->ai_addrlen));
    if (rc != 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) {
      // Left as WSAETIMEDOUT when select times out.
      int soError = WSAETIMEDOUT;
      if (WaitFor(Handle(s), true, timeoutMs)) {
        int len = sizeof soError;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
      }
      rc = soError == 0 ? 0 : -1;
      // Stored so that LastErrorText below reports the result of the connect.
      if (soError != 0) ::WSASetLastError(soError);
    }
    if (rc != 0) {
      *error += ": " + LastErrorText();
      ::closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  ::freeaddrinfo(found);
  // When no address connects, s is INVALID_SOCKET and becomes kNoSocket.
  return Handle(s);
}

void SetNoDelay(int socket) {
  const BOOL on = TRUE;
  ::setsockopt(Native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

void SetResetOnClose(int socket) {
  const linger abort{1, 0};
  ::setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
               sizeof abort);
}

bool WaitReadable(int socket, int timeoutMs) { return WaitFor(socket, false, timeoutMs); }
bool WaitWritable(int socket, int timeoutMs) { return WaitFor(socket, true, timeoutMs); }

// Winsock raises no signal on a broken connection; sizes are ints there.
long Send(int socket, const char* data, size_t size) {
  // Capped at 0x40000000 so the size fits in an int. A larger buffer moves over several calls,
  // each returning what it moved.
  const int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  const int n = ::send(Native(socket), data, chunk, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

long Recv(int socket, char* data, size_t size) {
  const int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  const int n = ::recv(Native(socket), data, chunk, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

bool LastCallWouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

std::string LastErrorText() {
  const int code = ::WSAGetLastError();
  char text[256] = {};
  const DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string message(text, length);
  // Trailing CR, LF and full stops of the system message are dropped. When no text remains, the
  // result is "error" followed by the numeric code.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
    message.pop_back();
  return message.empty() ? "error " + std::to_string(code) : message;
}

void ShutDown(int socket) { ::shutdown(Native(socket), SD_BOTH); }

void Close(int socket) { ::closesocket(Native(socket)); }

// Thread names are left to the debugger there.
void NameThread(std::thread&, const char*) {}

}  // namespace vestra_platform
