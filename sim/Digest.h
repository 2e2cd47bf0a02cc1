// Digests and random tokens for the simulated VMS and the test stand-ins: on
// OpenSSL's libcrypto (Digest_openssl.cpp) or Windows' CNG (Digest_win.cpp).
#ifndef VESTRA_SIM_DIGEST_H_
#define VESTRA_SIM_DIGEST_H_

#include <cstddef>
#include <string>

namespace vestra_sim {

// Lowercase hex MD5 of text (the web API's request signature).
std::string Md5Hex(const std::string& text);

// Lowercase hex SHA-256 of text (the SDK's login proof).
std::string Sha256Hex(const std::string& text);

// bytes random bytes from the system's generator as lowercase hex; empty when
// the generator fails.
std::string RandomHex(int bytes);

// size bytes as lowercase hex.
std::string HexOf(const unsigned char* bytes, size_t size);

// Compares two texts in time that depends only on their lengths.
bool SameText(const std::string& a, const std::string& b);

}  // namespace vestra_sim

#endif  // VESTRA_SIM_DIGEST_H_
