// The web API's URL host made from the login's address.
#include <gtest/gtest.h>

#include <string>

#include "catalogue/webapi/AddressText.h"

namespace {

// One address as a login gives it, and the URL host that vestra::UrlHost must return for it; an
// empty urlHost means the address is refused.
struct UrlHostCase {
  std::string address;
  std::string urlHost;  // empty: refused
};

// IPv6 literals come back bracketed ("::1" gives "[::1]"), and an address already in brackets
// stays as it is. A name may end in the root's dot: the accepted 63+63+63+61-letter name is 253
// characters plus dots and ends at 254, while one more letter (255) is refused. Refused too: empty
// labels, an all-digit or hex last label, a dotted quad with a trailing dot, zone ids, ports,
// paths, white space and an embedded NUL.
TEST(UrlHost, AddressesAsSitesWriteThemNameOneHost) {
  const UrlHostCase cases[] = {
      // As the SDK takes them.
      {"192.0.2.7", "192.0.2.7"},
      {"vms.example", "vms.example"},
      {"::1", "[::1]"},
      {"2001:db8::8:1", "[2001:db8::8:1]"},
      {"::ffff:192.0.2.1", "[::ffff:192.0.2.1]"},
      {"::", "[::]"},
      {"[::1]", "[::1]"},
      // Fully qualified, with the root's dot.
      {"vms.example.", "vms.example."},
      {"localhost.", "localhost."},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd') + ".",
       std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(61, 'd') + "."},
      // Still refused.
      {"", ""},
      {".", ""},
      {"..", ""},
      {"vms.example..", ""},
      {".vms.example", ""},
      {"127.0.0.1.", ""},
      {"vms.42.", ""},
      {"vms.0x1f.", ""},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
           std::string(62, 'd') + ".",
       ""},
      {"::1%lo", ""},
      {"fe80::1%eth0", ""},
      {"[::1%25lo]", ""},
      {"::1 ", ""},
      {" ::1", ""},
      {"[::1]:81", ""},
      {"::1]", ""},
      {"[::1", ""},
      {"1::2::3", ""},
      {"12345::1", ""},
      {"1:2:3:4:5:6:7:8:9", ""},
      {"::ffff:127.0.0.010", ""},
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", ""},
      {"0x7f.0.0.1", ""},
      {"vms.example:81", ""},
      {"vms.example/x", ""},
      {"vms.example. ", ""},
      {std::string("::1\0x", 5), ""},
  };
  for (const UrlHostCase& c : cases) {
    // The address is streamed into the failure message so a failing case names itself.
    EXPECT_EQ(vestra::UrlHost(c.address), c.urlHost) << "address \"" << c.address << "\"";
  }
}

}  // namespace
