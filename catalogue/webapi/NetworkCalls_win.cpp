// The Windows side of NetworkCalls.h and AddressText.h, on Winsock (which
// libcurl has started by the time a lookup runs).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "catalogue/webapi/AddressText.h"
#include "catalogue/webapi/NetworkCalls.h"

namespace vestra {

// Winsock versions of the address checks and socket calls, matching the POSIX file. The strlen
// check refuses text with an embedded NUL before inet_pton parses it, and only a result of 1
// counts as a valid address. The socket calls keep no state and can be called in any order.
bool IsDottedDecimalIpv4(const std::string& text) {
  in_addr address{};
  return std::strlen(text.c_str()) == text.size() && inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool IsIpv6(const std::string& text) {
  in6_addr address{};
  return std::strlen(text.c_str()) == text.size() && inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

void ShutDownConnection(curl_socket_t socket) {
  if (socket != CURL_SOCKET_BAD) shutdown(socket, SD_BOTH);
}

int LocalPort(curl_socket_t socket) {
  sockaddr_storage address{};
  // Winsock's getsockname takes an int length where POSIX takes a socklen_t.
  int length = sizeof address;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

bool HasUnreadBytes(curl_socket_t socket) {
  WSAPOLLFD watched{socket, POLLRDNORM, 0};
  // WSAPoll with a zero timeout returns at once. Readable data, hang-up or error all report true.
  return WSAPoll(&watched, 1, 0) > 0 && (watched.revents & (POLLRDNORM | POLLHUP | POLLERR)) != 0;
}

// Winsock sockets are not file descriptors, so they are closed with closesocket rather than close.
void CloseSocket(curl_socket_t socket) { closesocket(socket); }

}  // namespace vestra
