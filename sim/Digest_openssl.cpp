// The digests and the random generator on OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "sim/Digest.h"

namespace vestra_sim {

namespace {

std::string DigestHex(const EVP_MD* type, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // One-shot digest with no engine; size receives the digest length (16 for MD5, 32 for SHA-256),
  // and any failure yields "".
  if (EVP_Digest(text.data(), text.size(), digest, &size, type, nullptr) != 1) return "";
  return HexOf(digest, size);
}

}  // namespace

std::string Md5Hex(const std::string& text) { return DigestHex(EVP_md5(), text); }

std::string Sha256Hex(const std::string& text) { return DigestHex(EVP_sha256(), text); }

std::string RandomHex(int bytes) {
  // 16 bytes give 32 hex characters; RAND_bytes reports success only with 1, so every other result
  // yields "".
  std::vector<unsigned char> buffer(static_cast<size_t>(bytes));
  if (RAND_bytes(buffer.data(), bytes) != 1) return "";
  return HexOf(buffer.data(), buffer.size());
}

}  // namespace vestra_sim
