/*
 * Turns raw digest or random bytes into lowercase hex for the digest back ends, and compares two
 * texts, such as tokens and proofs, without stopping at the first differing byte.
 */
#include "sim/Digest.h"

namespace vestra_sim {

std::string HexOf(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    // High nibble first, so the byte 0x3a becomes "3a" and every byte adds exactly two characters.
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences are OR-ed together rather than returned early, so the loop always runs the full
  // length whatever position first differs.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace vestra_sim
