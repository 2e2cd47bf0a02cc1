// The few operating-system network calls the lookups make themselves, kept in
// one place per platform (NetworkCalls_posix.cpp). Safe from any thread.
#ifndef VESTRA_CATALOGUE_NETWORKCALLS_H_
#define VESTRA_CATALOGUE_NETWORKCALLS_H_

#include <curl/curl.h>

#include <string>

namespace vestra {

// Whether text is an IPv4 address in strict dotted decimal (four parts of
// 0..255 without leading zeros), as the system's inet_pton reads it.
bool IsDottedDecimalIpv4(const std::string& text);

// Whether text, without brackets, is an IPv6 address as the system's
// inet_pton reads it (no zone index).
bool IsIpv6(const std::string& text);

// Ends both directions of a connection that libcurl holds, without closing
// the socket, which stays libcurl's.
void ShutDownConnection(curl_socket_t socket);

// The local port a connected socket is bound to; -1 when it cannot be told.
int LocalPort(curl_socket_t socket);

// Whether bytes (or the peer's close) wait to be read on socket, without
// reading them.
bool HasUnreadBytes(curl_socket_t socket);

// Closes a socket libcurl hands back (its close-socket callback).
void CloseSocket(curl_socket_t socket);

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_NETWORKCALLS_H_
