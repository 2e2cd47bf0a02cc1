// Address texts: the system's parsers of numeric addresses (implemented with
// the socket calls in the platform's NetworkCalls file) and the host of the
// web API's URL made from the login's address. Safe from any thread.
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

// The host of an http URL that names the host the address names, and only it,
// for address as a site writes it for the SDK's login: an IPv4 address in
// strict dotted decimal and a DNS name as they are, an IPv6 address in
// brackets whether written with them or without. A DNS name is made of
// letters, digits, '-' and '_' in dot-separated labels of 1 to 63 characters
// that neither start nor end with '-', the last of which is not a number (all
// digits, or "0x" and hex digits: URL parsers read such a host as an IPv4
// address in octal, hexadecimal or fewer parts); it may end with one dot, as a
// fully qualified name. Empty for anything else: other IPv4 notations, a zone
// index, white space, a port, a path, or anything a URL would read otherwise.
std::string UrlHost(const std::string& address);

}  // namespace vestra

#endif  // VESTRA_CATALOGUE_ADDRESSTEXT_H_
