#include "catalogue/webapi/AddressText.h"

#include <algorithm>
#include <vector>

namespace vestra {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

// The URL standard's "ends in a number": a last label of decimal digits only,
// or of "0x" followed by hex digits only. URL parsers, libcurl's among them,
// read such a host as an IPv4 address in one of several notations.
bool EndsInANumber(const std::string& label) {
  if (!label.empty() && std::all_of(label.begin(), label.end(), IsDigit)) return true;
  return label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X') &&
         std::all_of(label.begin() + 2, label.end(), IsHexDigit);
}

// A DNS name without its final dot, as UrlHost describes it.
bool IsDnsName(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  const std::vector<std::string> labels = Split(text, '.');
  for (const std::string& label : labels) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    if (!std::all_of(label.begin(), label.end(), [](char c) { return IsAlnum(c) || c == '-' || c == '_'; })) {
      return false;
    }
  }
  return !EndsInANumber(labels.back());
}

}  // namespace

std::string UrlHost(const std::string& address) {
  if (IsDottedDecimalIpv4(address)) return address;
  if (IsIpv6(address)) return "[" + address + "]";
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']' &&
      IsIpv6(address.substr(1, address.size() - 2))) {
    return address;
  }
  const bool fullyQualified = !address.empty() && address.back() == '.';
  if (IsDnsName(fullyQualified ? address.substr(0, address.size() - 1) : address)) return address;
  return "";
}

}  // namespace vestra
