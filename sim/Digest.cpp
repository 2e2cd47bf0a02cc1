#include "sim/Digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace vestra_sim {

namespace {

std::string Hex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string DigestHex(const EVP_MD* type, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, type, nullptr) != 1) return "";
  return Hex(digest, size);
}

}  // namespace

std::string Md5Hex(const std::string& text) { return DigestHex(EVP_md5(), text); }

std::string Sha256Hex(const std::string& text) { return DigestHex(EVP_sha256(), text); }

std::string RandomHex(int bytes) {
  std::vector<unsigned char> buffer(static_cast<size_t>(bytes));
  if (RAND_bytes(buffer.data(), bytes) != 1) return "";
  return Hex(buffer.data(), buffer.size());
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace vestra_sim
