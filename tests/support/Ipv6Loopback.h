// Whether this machine has IPv6 on loopback (some containers have not), for
// tests that skip what needs ::1 where it cannot be bound. POSIX only.
#ifndef VESTRA_TESTS_SUPPORT_IPV6LOOPBACK_H_
#define VESTRA_TESTS_SUPPORT_IPV6LOOPBACK_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vestra_test {

inline bool HasIpv6Loopback() {
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (probe >= 0) ::close(probe);
  return bound;
}

}  // namespace vestra_test

#endif  // VESTRA_TESTS_SUPPORT_IPV6LOOPBACK_H_
