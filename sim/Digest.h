// Digests and random tokens for the simulated VMS, on OpenSSL's libcrypto.
#ifndef VESTRA_SIM_DIGEST_H_
#define VESTRA_SIM_DIGEST_H_

#include <string>

namespace vestra_sim {

// Lowercase hex MD5 of text (the web API's request signature).
std::string Md5Hex(const std::string& text);

// Lowercase hex SHA-256 of text (the SDK's login proof).
std::string Sha256Hex(const std::string& text);

// bytes random bytes from the system's generator as lowercase hex; empty when
// the generator fails.
std::string RandomHex(int bytes);

// Compares two texts in time that depends only on their lengths.
bool SameText(const std::string& a, const std::string& b);

}  // namespace vestra_sim

#endif  // VESTRA_SIM_DIGEST_H_
