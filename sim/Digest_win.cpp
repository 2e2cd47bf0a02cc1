// The digests and the random generator on Windows' CNG (bcrypt.dll).
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "sim/Digest.h"

namespace vestra_sim {

namespace {

// Empty when CNG fails or the text is too long for one call.
std::string DigestHex(const wchar_t* name, ULONG size, const std::string& text) {
  // BCryptHash takes a ULONG length, so a text longer than that could not be passed whole and is
  // refused rather than cut.
  if (text.size() > 0xffffffffu) return "";
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  // A provider is opened and closed on each call; nothing is kept between calls.
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, name, nullptr, 0))) return "";
  std::vector<unsigned char> digest(size);
  // BCryptHash's input parameter is declared non-const, so the text's bytes are passed through a
  // const_cast.
  auto* input = reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
  const bool hashed = BCRYPT_SUCCESS(BCryptHash(algorithm, nullptr, 0, input,
                                                static_cast<ULONG>(text.size()), digest.data(), size));
  // The provider is closed whether or not the hash succeeded, before the result is chosen.
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return hashed ? HexOf(digest.data(), digest.size()) : "";
}

}  // namespace

std::string Md5Hex(const std::string& text) { return DigestHex(BCRYPT_MD5_ALGORITHM, 16, text); }

std::string Sha256Hex(const std::string& text) { return DigestHex(BCRYPT_SHA256_ALGORITHM, 32, text); }

std::string RandomHex(int bytes) {
  std::vector<unsigned char> buffer(static_cast<size_t>(bytes));
  // A null algorithm handle together with BCRYPT_USE_SYSTEM_PREFERRED_RNG draws from the system's
  // preferred generator without opening a provider.
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buffer.data(), static_cast<ULONG>(bytes),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return "";
  }
  return HexOf(buffer.data(), buffer.size());
}

}  // namespace vestra_sim
