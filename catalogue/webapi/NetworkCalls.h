// The few operating-system calls the lookups make on libcurl's sockets, kept
// with the address parsers (AddressText.h) in one file per platform
// (NetworkCalls_posix.cpp). Safe from any thread.
#ifndef VESTRA_CATALOGUE_NETWORKCALLS_H_
#define VESTRA_CATALOGUE_NETWORKCALLS_H_

#include <curl/curl.h>

namespace vestra {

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
