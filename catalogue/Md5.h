// MD5 message digest (RFC 1321) with lowercase hex rendering, used to sign the
// web-API lookup. Own implementation on the standard library only.
//
// One object digests one message: Update any number of times, then HexDigest.
// Not thread-safe; an object is used by one thread at a time.
#ifndef VESTRA_CATALOGUE_MD5_H_
#define VESTRA_CATALOGUE_MD5_H_

#include <cstddef>
#include <cstdint>
#include <string>

class CMd5 {
 public:
  CMd5();

  // Adds the bytes to the message. Pieces of any sizes give the same digest as
  // the whole message in one call.
  void Update(const unsigned char* input, size_t length);
  void Update(const std::string& text);

  // The digest of every byte given so far: 32 lowercase hex characters. Taking
  // it does not end the message: a later Update continues it, and the next
  // HexDigest covers all bytes given.
  std::string HexDigest();

  // n bytes as 2n lowercase hex characters, high half of each byte first.
  static std::string BytesToHex(const unsigned char* bytes, size_t n);

 private:
  void Finish();
  void Transform(const unsigned char block[64]);

  uint32_t m_state[4];
  uint32_t m_count[2];  // message length in bits, low word first
  unsigned char m_buffer[64];
  unsigned char m_digest[16];
  bool m_finished;
};

#endif  // VESTRA_CATALOGUE_MD5_H_
