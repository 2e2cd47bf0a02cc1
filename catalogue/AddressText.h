// The system's parsers of numeric addresses, implemented with the socket
// calls in the platform's NetworkCalls file. Safe from any thread.
#ifndef VESTRA_CATALOGUE_ADDRESSTEXT_H_
#define VESTRA_CATALOGUE_ADDRESSTEXT_H_

#include <string>

namespace vestra {

// Whether text is an IPv4 address in strict dotted decimal (four parts of
// 0..255 without leading zeros), as the system's inet_pton reads it.
bool IsDottedDecimalIpv4(const std::string& text);

// Whether text, without brackets, is an IPv6 address as the system's
// inet_pton reads it (no zone index).
bool IsIpv6(const std::string& text);

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_ADDRESSTEXT_H_
