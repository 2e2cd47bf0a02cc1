// The POSIX side of NetworkCalls.h and AddressText.h.
#include "catalogue/webapi/NetworkCalls.h"
#include "catalogue/webapi/AddressText.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vestra {

// POSIX versions of the address checks and socket calls used on libcurl's sockets. Each parser
// first compares strlen with size, so text holding a NUL byte is refused, because inet_pton stops
// reading at the first NUL. inet_pton returning 1 means the text is a complete address of that
// family. The socket calls keep no state and can be called in any order.
bool IsDottedDecimalIpv4(const std::string& text) {
  in_addr address{};
  return std::strlen(text.c_str()) == text.size() && inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsIpv6(const std::string& text) {
  in6_addr address{};
  return std::strlen(text.c_str()) == text.size() && inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

void ShutDownConnection(curl_socket_t socket) {
  // SHUT_RDWR ends both directions but leaves the descriptor open for libcurl to close. A bad
  // socket is skipped.
  if (socket != CURL_SOCKET_BAD) shutdown(socket, SHUT_RDWR);
}

int LocalPort(curl_socket_t socket) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // sockaddr_storage is large enough for either family. A failed getsockname, or a family other
  // than IPv4 or IPv6, gives -1.
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

bool HasUnreadBytes(curl_socket_t socket) {
  pollfd watched{socket, POLLIN, 0};
  // A zero timeout makes poll return at once. POLLHUP and POLLERR count as well, so a closed peer
  // reports true.
  return poll(&watched, 1, 0) > 0 && (watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

void CloseSocket(curl_socket_t socket) { close(socket); }

}  // namespace vestra
