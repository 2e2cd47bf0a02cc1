/*
 * Checks CMd5 against known MD5 digests: Update appends bytes, HexDigest gives the lowercase hex
 * digest of all bytes added so far, and BytesToHex formats raw bytes. The tests also fix that
 * splitting a message across Updates leaves the digest unchanged and that taking a digest does not
 * end the message.
 */
#include "catalogue/Md5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string Digest(const std::string& message) {
  CMd5 md5;
  md5.Update(message);
  return md5.HexDigest();
}

struct Vector {
  std::string message;
  const char* digest;
};

// The RFC 1321 test suite, then the lengths around the padding boundary
// (expected values from an independent MD5).
TEST(Md5, KnownDigests) {
  // 55 bytes plus the 0x80 pad byte and the 8-byte length fill one 64-byte block exactly, so 56 is
  // the first length needing a second block; 63, 64 and 65 straddle the block size.
  const std::vector<Vector> vectors = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
      {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
  };
  for (const Vector& v : vectors) {
    EXPECT_EQ(Digest(v.message), v.digest) << v.message.size() << " bytes";
  }
}

// Every way of cutting a message that spans several blocks into two or three
// Updates gives the digest of the whole.
TEST(Md5, AnySplitOfUpdatesGivesTheSameDigest) {
  std::string message;
  // 37 is odd, so i * 37 + 11 yields 150 distinct bytes, many above 0x7f, spanning more than two
  // blocks.
  for (int i = 0; i < 150; ++i) message.push_back(static_cast<char>(i * 37 + 11));
  const std::string whole = Digest(message);
  for (size_t cut = 0; cut <= message.size(); ++cut) {
    // Middle pieces of 0, 1, 63, 64 and 65 bytes give empty Updates and pieces that cross a block
    // boundary; end is clamped to the message size.
    for (size_t second : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}}) {
      const size_t end = std::min(message.size(), cut + second);
      CMd5 md5;
      md5.Update(message.substr(0, cut));
      md5.Update(message.substr(cut, end - cut));
      md5.Update(message.substr(end));
      ASSERT_EQ(md5.HexDigest(), whole) << "cut at " << cut << " and " << end;
    }
  }
  CMd5 byteByByte;
  for (char c : message) byteByByte.Update(std::string(1, c));
  EXPECT_EQ(byteByByte.HexDigest(), whole);
}

// HexDigest reads the state without ending it: asked twice it agrees, and a later Update of c
// gives the digest of abc.
TEST(Md5, UpdateAfterDigestContinuesTheMessage) {
  CMd5 md5;
  md5.Update("ab");
  EXPECT_EQ(md5.HexDigest(), Digest("ab"));
  EXPECT_EQ(md5.HexDigest(), Digest("ab"));
  md5.Update("c");
  EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, HexIsLowercaseHighHalfFirst) {
  const unsigned char bytes[] = {0x0f, 0xf0, 0x00, 0xab, 0x9c};
  EXPECT_EQ(CMd5::BytesToHex(bytes, sizeof bytes), "0ff000ab9c");
  EXPECT_EQ(CMd5::BytesToHex(bytes, 0), "");
}

}  // namespace
